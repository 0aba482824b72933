#include "devices/atomic_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "devices/test_util.h"

namespace orvik::devices {
namespace {

using testing::FileNames;
using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;

TEST(AtomicWriteFileTest, ReplacesContentAndSetsMode) {
  TempDir dir;
  const std::string target = dir.File("settings.ini");
  WriteBytes(target, "old");
  ASSERT_TRUE(AtomicWriteFile(target, "new content", 0644).ok());
  EXPECT_EQ(ReadBytes(target), "new content");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(FileNames(dir.path()), std::vector<std::string>{"settings.ini"});

  // A target that does not exist yet is created.
  ASSERT_TRUE(AtomicWriteFile(dir.File("fresh.ini"), "", 0600).ok());
  EXPECT_EQ(ReadBytes(dir.File("fresh.ini")), "");
}

TEST(AtomicWriteFileTest, FailuresLeaveTargetAndNoTempFile) {
  TempDir dir;
  // No folder to create the temporary file in.
  Status st = AtomicWriteFile(dir.File("missing/settings.ini"), "x", 0644);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message().rfind("failed to create temp file: ", 0), 0u);

  // The rename fails because the target is a non-empty folder.
  const std::string target = dir.File("busy");
  WriteBytes(target + "/inside", "keep");
  st = AtomicWriteFile(target, "x", 0644);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message().rfind("failed to rename temp file to " + target + ": ", 0), 0u)
      << st.error().Message();
  EXPECT_EQ(ReadBytes(target + "/inside"), "keep");
  EXPECT_EQ(FileNames(dir.path()), std::vector<std::string>{"busy"});
}

// A process killed at any moment while replacing the file never leaves the
// target half-written: it holds the complete old or the complete new bytes,
// and whatever is left over is a temporary file, never the target.
TEST(AtomicWriteFileTest, KilledWriterNeverLeavesAPartialTarget) {
  TempDir dir;
  const std::string target = dir.File("settings.ini");
  // Different sizes and fill bytes, so any mixture or truncation shows.
  const std::string initial(100 * 1024, 'I');
  const std::string a(300 * 1024, 'A');
  const std::string b(200 * 1024, 'B');
  WriteBytes(target, initial);

  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_us(0, 6000);
  constexpr int kRuns = 300;
  int runs_with_leftover_temp = 0;
  int runs_with_new_content = 0;

  for (int run = 0; run < kRuns; ++run) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i) {
        if (!AtomicWriteFile(target, (i % 2) ? b : a, 0644).ok()) _exit(3);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed on its own, run " << run;

    const std::string now = ReadBytes(target);
    ASSERT_TRUE(now == initial || now == a || now == b)
        << "run " << run << ": target has " << now.size() << " bytes";
    if (now != initial) ++runs_with_new_content;

    for (const auto &name : FileNames(dir.path())) {
      if (name == "settings.ini") continue;
      ASSERT_EQ(name.rfind(std::string(kAtomicTempPrefix), 0), 0u) << name;
      ASSERT_TRUE(name.ends_with(kAtomicTempSuffix)) << name;
      ++runs_with_leftover_temp;
      std::filesystem::remove(dir.File(name));
    }
  }
  RecordProperty("runs_with_leftover_temp", runs_with_leftover_temp);
  RecordProperty("runs_with_new_content", runs_with_new_content);
  // The kills landed both between and inside replacements.
  EXPECT_GT(runs_with_new_content, 0);
  EXPECT_GT(runs_with_leftover_temp, 0);
}

}  // namespace
}  // namespace orvik::devices
