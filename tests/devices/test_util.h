// Fixtures shared by the device tests: a temporary Tarvel folder on disk and
// a logger whose lines the test can inspect.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "logging/logger.h"

namespace orvik::devices::testing {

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
  bool Contains(std::string_view text) const {
    for (const auto &l : Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

inline std::shared_ptr<logging::Logger> TestLogger(std::shared_ptr<CaptureSink> sink = nullptr) {
  if (!sink) sink = std::make_shared<CaptureSink>();
  return std::make_shared<logging::Logger>(logging::LogConfig{}, logging::Level::kDebug, false,
                                           sink);
}

/// A fresh folder removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvik-devices-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string &path() const { return path_; }
  std::string File(const std::string &rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline void WriteBytes(const std::string &path, std::string_view bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

/// UTF-8 text converted with our own converter; fails the test when the text
/// has a character Windows-1251 lacks.
inline std::string Cp1251(std::string_view utf8) {
  auto r = Utf8ToCp1251(utf8);
  EXPECT_TRUE(r.ok()) << "not representable in Windows-1251: " << utf8;
  return r.ok() ? *r : std::string();
}

/// Names of the files directly in `folder`.
inline std::vector<std::string> FileNames(const std::string &folder) {
  std::vector<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(folder)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace orvik::devices::testing
