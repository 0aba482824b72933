// The child-process layer the driver starts its worker with.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <thread>

#include "fiscal/fake_host.h"

namespace orvik::platform {
namespace {

using namespace std::chrono_literals;

// cscript runs the fake host's script from dir; scenario.txt in that directory tells the fake how
// to answer, and the last argument is the class name it receives.
ProcessOptions FakeOptions(const std::string& dir) {
  ProcessOptions options;
  options.program = "cscript.exe";  // found on PATH
  options.args = {"//nologo", dir + "/scenario.txt", "Fake.Fiscal"};
  return options;
}

// EOF and a read error both end the loop, so the result is whatever arrived before the pipe
// closed.
std::string ReadAll(ChildProcess& p) {
  std::string out;
  char buf[256];
  for (;;) {
    auto n = p.Read(buf, sizeof(buf));
    if (!n.ok() || *n == 0) return out;
    out.append(buf, *n);
  }
}

// The client tests expect this same text nested inside their own messages.
TEST(ChildProcess, MissingProgram) {
  ProcessOptions options;
  options.program = "orvik-no-such-program-4711";
  auto p = StartProcess(options);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Message(),
            "exec: \"orvik-no-such-program-4711\": executable file not found in $PATH");
}

TEST(ChildProcess, PipesBothWaysAndExitCode) {
  fiscal::testing::FakeHost host;
  host.SetScenario("");
  auto p = StartProcess(FakeOptions(host.dir()));
  ASSERT_TRUE(p.ok()) << p.error().Message();
  ASSERT_TRUE((*p)->Write("GETCHECK x\nQUIT\n").ok());
  // With an empty scenario the fake sends READY at start, then FOUND=0 and the end marker for
  // GETCHECK, every line ending in CRLF.
  EXPECT_EQ(ReadAll(**p), "READY\r\nFOUND=0\r\n<<<EOD>>>\r\n");
  EXPECT_EQ((*p)->Wait().value(), 0);
  EXPECT_EQ((*p)->Wait().value(), 0);  // a second wait answers at once
}

// 100000 bytes is more than the usual 64 KiB pipe buffer, so the write must reach the closed pipe;
// it has to come back as a kBrokenPipe error while the test process survives.
TEST(ChildProcess, WriteToAnEndedChildIsABrokenPipeNotASignal) {
  fiscal::testing::FakeHost host;
  host.SetScenario("init exit 7");
  auto p = StartProcess(FakeOptions(host.dir()));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(ReadAll(**p), "");
  EXPECT_EQ((*p)->Wait().value(), 7);
  Status st = (*p)->Write(std::string(100000, 'x'));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrorKind::kBrokenPipe));
}

// Kill runs from another thread and must wake the blocked Read. The exit code is reported as 128
// plus the signal number 9.
TEST(ChildProcess, KillEndsABlockedReadAndWaitFor) {
  fiscal::testing::FakeHost host;
  host.SetScenario("init silent");
  auto p = StartProcess(FakeOptions(host.dir()));
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE((*p)->WaitFor(50ms));
  std::thread killer([&] {
    std::this_thread::sleep_for(100ms);
    (*p)->Kill();
  });
  EXPECT_EQ(ReadAll(**p), "");  // returns once the child is killed
  killer.join();
  EXPECT_TRUE((*p)->WaitFor(2s));
  EXPECT_EQ((*p)->Wait().value(), 128 + 9);
  (*p)->Kill();  // harmless after the end
}

// The ChildProcess is destroyed while the child still runs; ProcessAlive afterwards shows that the
// destructor ended the child and reaped it.
TEST(ChildProcess, WorkingDirectoryAndDestructorReaps) {
  fiscal::testing::FakeHost host;
  host.SetScenario("init silent");
  ProcessOptions options = FakeOptions(host.dir());
  options.working_dir = host.dir();
  options.args[1] = "scenario.txt";  // relative to the working directory
  int pid = 0;
  {
    auto p = StartProcess(options);
    ASSERT_TRUE(p.ok());
    pid = (*p)->Pid();
    EXPECT_FALSE((*p)->WaitFor(100ms));  // found its script file and is running
  }
  EXPECT_FALSE(fiscal::testing::ProcessAlive(pid));
}

// JoinPath adds a separator only when the first part is non-empty and does not already end in one.
// FileExists is false for a directory.
TEST(Paths, JoinDirNameFileExists) {
  EXPECT_EQ(JoinPath("/a", "b"), "/a/b");
  EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(JoinPath("", "b"), "b");
  EXPECT_EQ(DirName("/a/b/c"), "/a/b");
  EXPECT_EQ(DirName("c"), "");
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe.ok());
  EXPECT_TRUE(FileExists(*exe));
  EXPECT_FALSE(FileExists(DirName(*exe)));
}

}  // namespace
}  // namespace orvik::platform
