/*
 * Writes structured log records as single lines, key=value text or one JSON object each, to
 * standard output, a file, or both. Logger::New picks the sink from the configuration, Format
 * builds the line from time, level, message and attributes, and Log hands it to the sink in one
 * Write. A process-wide default set by Init or SetDefault is reached through Default, which falls
 * back to a text logger on standard error until one is set.
 */
#include "logging/logger.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "core/encoding.h"
#include "core/os.h"
#include "core/strings.h"

namespace orvik::logging {
namespace {

class FdSink : public Sink {
 public:
  // With owned set the descriptor is closed when the sink is destroyed; the shared standard-output
  // sink does not own its descriptor.
  explicit FdSink(int fd, bool owned = false) : fd_(fd), owned_(owned) {}
  ~FdSink() override {
    if (owned_) os::Close(fd_);
  }
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    (void)os::WriteAll(fd_, line);  // nowhere left to report a failing log write
  }

 private:
  // mu_ guards writes to fd_ so records never interleave.
  std::mutex mu_;
  int fd_;
  bool owned_;
};

class TeeSink : public Sink {
 public:
  TeeSink(std::shared_ptr<Sink> a, std::shared_ptr<Sink> b) : a_(std::move(a)), b_(std::move(b)) {}
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    a_->Write(line);
    b_->Write(line);
  }

 private:
  // mu_ keeps the order of records the same in both outputs.
  std::mutex mu_;
  std::shared_ptr<Sink> a_, b_;
};

std::shared_ptr<Sink> Stdout() {
  // A function-local static, so all callers share one sink and one lock around standard output.
  static auto sink = std::make_shared<FdSink>(os::StdoutFd());
  return sink;
}

// Opens the log file as described in the configuration: parents created with
// 0755, the file appended to (0644). On failure one error line goes through
// the current default logger and standard output is used instead.
std::shared_ptr<Sink> FileSink(const std::string& path) {
  std::filesystem::path p(path);
  std::filesystem::path dir = p.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (!ec) {
      // create_directories applies the umask; the folder mode is rwxr-xr-x.
      os::SetFolderMode(dir.string(), 0755);
    }
    if (ec) {
      // Runs while a new logger is being built, so this goes to the default in place at that
      // moment, the standard-error fallback on the first Init.
      Default().Error("Failed to create log directory",
                      {{"error", fmt::format("mkdir {}: {}", dir.string(), ec.message())},
                       {"path", dir.string()}});
      return Stdout();
    }
  }
  int fd = os::OpenForAppend(path);
  if (fd < 0) {
    Default().Error(
        "Failed to open log file",
        {{"error", fmt::format("open {}: {}", path, std::strerror(errno))}, {"path", path}});
    return Stdout();
  }
  return std::make_shared<FdSink>(fd, true);
}

const char* LevelName(Level l) {
  switch (l) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // Reached only for values outside the four enumerators.
  return "INFO";
}

// A text-form value needs quotes when empty or when it holds a space, a quote,
// an equals sign, or anything that is not a printable character.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  if (!IsValidUtf8(s)) return true;
  for (unsigned char c : s) {
    // c <= ' ' covers every control byte and the space; 0x7F is DEL.
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7F) return true;
  }
  return false;
}

// Quoted the way Go's strconv.Quote does it, rune by rune.
void AppendQuoted(std::string& out, std::string_view s) { out += QuoteText(s); }

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  bool valid = IsValidUtf8(s);
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else if (!valid && c >= 0x80) {
          out += "\\ufffd";
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::string FormatFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", d);
}

void AppendText(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "<nil>";
        } else if constexpr (std::is_same_v<T, std::string>) {
          if (NeedsQuoting(x))
            AppendQuoted(out, x);
          else
            out += x;
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          out += FormatFloat(x);
        } else if constexpr (std::is_same_v<T, Value::Duration>) {
          out += FormatDuration(x);
        } else if constexpr (std::is_same_v<T, SysTime>) {
          out += FormatRfc3339Nano(x);
        } else {
          out += std::to_string(x);
        }
      },
      v.v);
}

void AppendJson(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, std::string>) {
          AppendJsonString(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          if (std::isfinite(x))
            out += fmt::format("{}", x);
          else
            AppendJsonString(out, FormatFloat(x));
        } else if constexpr (std::is_same_v<T, Value::Duration>) {
          // Durations become their raw tick count in JSON, while text uses FormatDuration.
          out += std::to_string(x.count());
        } else if constexpr (std::is_same_v<T, SysTime>) {
          AppendJsonString(out, FormatRfc3339Nano(x));
        } else {
          out += std::to_string(x);
        }
      },
      v.v);
}

// mu guards the default logger pointer; the Logger itself is immutable.
std::mutex g_default_mu;
std::shared_ptr<Logger> g_default;  // set by Init; null before

}  // namespace

// Exact lower-case matches only; anything else, including "DEBUG" or "", means info.
Level ParseLevel(std::string_view text) {
  if (text == "debug") return Level::kDebug;
  if (text == "info") return Level::kInfo;
  if (text == "warn") return Level::kWarn;
  if (text == "error") return Level::kError;
  return Level::kInfo;
}

Logger::Logger(LogConfig config, Level min_level, bool json, std::shared_ptr<Sink> sink,
               std::function<SysTime()> clock)
    : config_(std::move(config)),
      min_level_(min_level),
      json_(json),
      sink_(std::move(sink)),
      clock_(clock ? std::move(clock) : [] { return std::chrono::system_clock::now(); }) {}

std::shared_ptr<Logger> Logger::New(const LogConfig& config) {
  std::shared_ptr<Sink> sink;
  // Any output other than "file" or "both" means standard output; any format other than "text",
  // including an empty one, selects JSON.
  if (config.output == "file") {
    sink = FileSink(config.file_path);
  } else if (config.output == "both") {
    sink = std::make_shared<TeeSink>(Stdout(), FileSink(config.file_path));
  } else {
    sink = Stdout();
  }
  return std::make_shared<Logger>(config, ParseLevel(config.level), config.format != "text",
                                  std::move(sink));
}

std::string Logger::Format(SysTime t, Level level, std::string_view msg, const Attr* attrs,
                           size_t n) const {
  std::string out;
  out.reserve(128);
  if (json_) {
    out += "{\"time\":";
    AppendJsonString(out, FormatRfc3339Nano(t));
    out += ",\"level\":\"";
    out += LevelName(level);
    out += "\",\"msg\":";
    AppendJsonString(out, msg);
    for (size_t i = 0; i < n; ++i) {
      out += ',';
      AppendJsonString(out, attrs[i].key);
      out += ':';
      AppendJson(out, attrs[i].value);
    }
    out += '}';
  } else {
    out += "time=";
    out += FormatRfc3339Nano(t);
    out += " level=";
    out += LevelName(level);
    out += " msg=";
    // The message is quoted like any value, so "Logger initialized" is written as msg="Logger
    // initialized" because of its space.
    AppendText(out, Value(msg));
    for (size_t i = 0; i < n; ++i) {
      out += ' ';
      if (NeedsQuoting(attrs[i].key))
        AppendQuoted(out, attrs[i].key);
      else
        out += attrs[i].key;
      out += '=';
      AppendText(out, attrs[i].value);
    }
  }
  return out;
}

void Logger::Log(Level level, std::string_view msg, Attrs attrs) const {
  // The level check precedes formatting, so disabled records build no string.
  if (!Enabled(level)) return;
  std::string line = Format(clock_(), level, msg, attrs.begin(), attrs.size());
  line += '\n';
  // One Write per record, newline included, so the sink's lock keeps each line whole.
  sink_->Write(line);
}

void Logger::Log(Level level, std::string_view msg, const std::vector<Attr>& attrs) const {
  if (!Enabled(level)) return;
  std::string line = Format(clock_(), level, msg, attrs.data(), attrs.size());
  line += '\n';
  sink_->Write(line);
}

std::shared_ptr<Logger> Init(const LogConfig& config) {
  auto logger = Logger::New(config);
  SetDefault(logger);
  return logger;
}

std::shared_ptr<Logger> MustInit(const LogConfig& config) {
  auto logger = Init(config);
  logger->Info("Logger initialized",
               {{"level", config.level}, {"format", config.format}, {"output", config.output}});
  return logger;
}

void Shutdown() {
  std::shared_ptr<Logger> l;
  {
    // The pointer is copied under the lock and used after it is released, so logging never holds
    // g_default_mu.
    std::lock_guard lock(g_default_mu);
    l = g_default;
  }
  if (l) l->Info("Logger shutdown");
}

void SetDefault(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(g_default_mu);
  g_default = std::move(logger);
}

Logger& Default() {
  static auto fallback = std::make_shared<Logger>(LogConfig{}, Level::kInfo, false,
                                                  std::make_shared<FdSink>(STDERR_FILENO));
  std::lock_guard lock(g_default_mu);
  // The pointer stays valid: loggers set as default are kept for the process's life.
  static std::vector<std::shared_ptr<Logger>> keep_alive;
  if (g_default) {
    // Each distinct logger returned is kept, so an earlier reference stays valid after SetDefault
    // replaces or clears g_default.
    if (keep_alive.empty() || keep_alive.back() != g_default) keep_alive.push_back(g_default);
    return *g_default;
  }
  return *fallback;
}

}  // namespace orvik::logging
