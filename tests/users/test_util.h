// Helpers shared by the user tests: a temporary folder and a clock the test
// moves by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/random.h"
#include "core/timefmt.h"
#include "support/temp_dir.h"

namespace orvik::users::testing {

using ::orvik::testing::TempDir;

/// A clock that stands still until the test advances it.
class FakeClock {
 public:
  // A whole second so that the stored second-precision texts round-trip.
  FakeClock() : now_(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())) {}
  SysTime Now() const { return now_.load(); }
  void Advance(std::chrono::seconds d) { now_.store(now_.load() + d); }
  std::function<SysTime()> Func() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<SysTime> now_;
};

inline std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace orvik::users::testing
