// Structured logging: a message plus key-value attributes, written as text
// lines (key=value) or JSON lines, to standard output, a file, or both.
//
// Every record carries time, level, msg, then the call's attributes in call
// order. The one process-wide default Logger (the only global of the program)
// is set by Init and reached with Default().
//
// Thread safety: a Logger may be used from any thread; one lock inside the
// sink serialises each record so lines never interleave.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/timefmt.h"

namespace orvik::logging {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

/// A value of an attribute. Durations print as Go-style text in the text form
/// and as integer nanoseconds in the JSON form, as error values print as their
/// message.
struct Value {
  using Duration = std::chrono::nanoseconds;
  std::variant<std::nullptr_t, std::string, int64_t, uint64_t, double, bool, Duration, SysTime> v;

  Value() : v(nullptr) {}
  Value(std::string s) : v(std::move(s)) {}                     // NOLINT: implicit by design
  Value(std::string_view s) : v(std::string(s)) {}              // NOLINT
  Value(const char* s) : v(std::string(s)) {}                   // NOLINT
  Value(bool b) : v(b) {}                                       // NOLINT
  Value(int i) : v(static_cast<int64_t>(i)) {}                  // NOLINT
  Value(long i) : v(static_cast<int64_t>(i)) {}                 // NOLINT
  Value(long long i) : v(static_cast<int64_t>(i)) {}            // NOLINT
  Value(unsigned i) : v(static_cast<uint64_t>(i)) {}            // NOLINT
  Value(unsigned long i) : v(static_cast<uint64_t>(i)) {}       // NOLINT
  Value(unsigned long long i) : v(static_cast<uint64_t>(i)) {}  // NOLINT
  Value(double d) : v(d) {}                                     // NOLINT
  Value(const Error& e) : v(e.Message()) {}                     // NOLINT
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> d)  // NOLINT
      : v(std::chrono::duration_cast<Duration>(d)) {}
  Value(SysTime t) : v(t) {}  // NOLINT
};

struct Attr {
  std::string key;
  Value value;
};
using Attrs = std::initializer_list<Attr>;

/// The settings a logger was built from, in configuration order.
struct LogConfig {
  std::string level;
  std::string format;
  std::string output;
  std::string file_path;
  int max_size = 0;
  int max_backups = 0;
  int max_age = 0;
};

/// Where formatted lines go. Implementations serialise writes themselves.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
};

class Logger {
 public:
  /// Builds a logger; never fails (an unusable file falls back to stdout).
  static std::shared_ptr<Logger> New(const LogConfig& config);
  /// A logger writing to `sink`, for tests; `clock` replaces the wall clock.
  Logger(LogConfig config, Level min_level, bool json, std::shared_ptr<Sink> sink,
         std::function<SysTime()> clock = nullptr);

  void Debug(std::string_view msg, Attrs attrs = {}) const { Log(Level::kDebug, msg, attrs); }
  void Info(std::string_view msg, Attrs attrs = {}) const { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, Attrs attrs = {}) const { Log(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, Attrs attrs = {}) const { Log(Level::kError, msg, attrs); }
  /// Logs at debug level; used to trace long operations.
  void DebugOperation(std::string_view msg, Attrs attrs = {}) const {
    Log(Level::kDebug, msg, attrs);
  }
  void Log(Level level, std::string_view msg, Attrs attrs) const;
  void Log(Level level, std::string_view msg, const std::vector<Attr>& attrs) const;
  bool Enabled(Level level) const { return level >= min_level_; }

  const LogConfig& config() const { return config_; }

  /// Formats one record (without the line feed); exposed for tests.
  std::string Format(SysTime t, Level level, std::string_view msg, const Attr* attrs,
                     size_t n) const;

 private:
  LogConfig config_;
  Level min_level_;
  bool json_;
  std::shared_ptr<Sink> sink_;
  std::function<SysTime()> clock_;
};

/// Parses the configured level text (exact, case-sensitive); unknown → info.
Level ParseLevel(std::string_view text);

/// New, then make it the process-wide default.
std::shared_ptr<Logger> Init(const LogConfig& config);
/// Init, then log "Logger initialized" with level, format and output.
std::shared_ptr<Logger> MustInit(const LogConfig& config);
/// Logs "Logger shutdown" through the default, if one is set.
void Shutdown();
/// The process-wide default. Before Init it writes text lines to stderr.
Logger& Default();
/// Replaces the process-wide default (tests, Init).
void SetDefault(std::shared_ptr<Logger> logger);

}  // namespace orvik::logging
