// Test fixture around the fake script host: a temp folder holding the
// scenario, the request log and a `cscript.exe` link to the fake, put first
// on PATH so that the driver's search-path lookup finds it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "logging/logger.h"

namespace orvik::fiscal::testing {

/// Collects log records in memory.
class MemorySink : public logging::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  size_t Count(std::string_view needle) {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

inline std::shared_ptr<logging::Logger> TestLogger(std::shared_ptr<MemorySink> sink) {
  return std::make_shared<logging::Logger>(logging::LogConfig{}, logging::Level::kDebug, false,
                                           std::move(sink));
}

inline bool ProcessAlive(int pid) { return ::kill(pid, 0) == 0; }

class FakeHost {
 public:
  FakeHost() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvik-fiscal-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    bin_dir_ = dir_ + "/bin";
    std::filesystem::create_directories(bin_dir_);
    std::filesystem::create_symlink(FAKE_CSCRIPT_PATH, bin_dir_ + "/cscript.exe");
    scenario_ = dir_ + "/scenario.txt";
    log_ = dir_ + "/requests.log";
    const char* path = std::getenv("PATH");
    old_path_ = path != nullptr ? path : "";
    const char* scenario = std::getenv("FAKE_CSCRIPT_SCENARIO");
    old_scenario_ = scenario != nullptr ? scenario : "";
    ::setenv("PATH", (bin_dir_ + ":" + old_path_).c_str(), 1);
    ::setenv("FAKE_CSCRIPT_SCENARIO", scenario_.c_str(), 1);
    SetScenario("");
  }
  ~FakeHost() {
    ::setenv("PATH", old_path_.c_str(), 1);
    if (old_scenario_.empty()) {
      ::unsetenv("FAKE_CSCRIPT_SCENARIO");
    } else {
      ::setenv("FAKE_CSCRIPT_SCENARIO", old_scenario_.c_str(), 1);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  const std::string& dir() const { return dir_; }

  /// Replaces the scenario; the request log line is added automatically.
  /// Takes effect at the next start of a fake host.
  void SetScenario(const std::string& text) {
    std::ofstream out(scenario_, std::ios::binary | std::ios::trunc);
    out << "log " << log_ << "\n" << text << "\n";
  }

  /// Every line of the request log ("START <pid>", "CLASS <id>", "REQ <line>", "EXIT <code>").
  std::vector<std::string> Log() const {
    std::ifstream in(log_, std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }
  /// The request lines only, as raw bytes.
  std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    for (const auto& l : Log()) {
      if (l.rfind("REQ ", 0) == 0) out.push_back(l.substr(4));
    }
    return out;
  }
  /// The command words of the requests, in order.
  std::vector<std::string> Commands() const {
    std::vector<std::string> out;
    for (const auto& r : Requests()) out.push_back(r.substr(0, r.find(' ')));
    return out;
  }
  std::vector<int> StartedPids() const {
    std::vector<int> out;
    for (const auto& l : Log()) {
      if (l.rfind("START ", 0) == 0) out.push_back(std::atoi(l.c_str() + 6));
    }
    return out;
  }
  size_t Count(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& l : Log()) n += l.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  std::string dir_;
  std::string bin_dir_;
  std::string scenario_;
  std::string log_;
  std::string old_path_;
  std::string old_scenario_;
};

}  // namespace orvik::fiscal::testing
