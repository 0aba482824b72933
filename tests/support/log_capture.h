// A logger whose lines stay in memory, for tests that look at what was logged.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logger.h"

namespace orvik::testing {

class CaptureSink : public logging::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  /// Lines that contain `text`.
  int Count(std::string_view text) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  bool Contains(std::string_view text) const { return Count(text) > 0; }

 private:
  mutable std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

/// A debug-level text logger writing into `sink`.
inline std::shared_ptr<logging::Logger> CaptureLogger(std::shared_ptr<CaptureSink> sink) {
  return std::make_shared<logging::Logger>(logging::LogConfig{}, logging::Level::kDebug, false,
                                           std::move(sink));
}

struct TestLog {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  std::shared_ptr<logging::Logger> logger = CaptureLogger(sink);
};

}  // namespace orvik::testing
