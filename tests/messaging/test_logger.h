// A logger that keeps its lines in memory, for tests that look at the log.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/logger.h"

namespace orvik::testing {

class MemorySink : public logging::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Contains(std::string_view text) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

struct TestLog {
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  std::shared_ptr<logging::Logger> logger =
      std::make_shared<logging::Logger>(logging::LogConfig{}, logging::Level::kDebug, false, sink);
};

}  // namespace orvik::testing
