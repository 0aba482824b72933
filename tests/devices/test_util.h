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
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "logging/logger.h"

namespace orvik::devices::testing {

using ::orvik::testing::CaptureSink;
using ::orvik::testing::TempDir;

inline std::shared_ptr<logging::Logger> TestLogger(std::shared_ptr<CaptureSink> sink = nullptr) {
  if (!sink) sink = std::make_shared<CaptureSink>();
  return std::make_shared<logging::Logger>(logging::LogConfig{}, logging::Level::kDebug, false,
                                           sink);
}

/// A fresh folder removed at the end of the test.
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
