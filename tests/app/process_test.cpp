// Runs the real orvik executable and checks exit statuses and printed texts.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct ProcessRun {
  int status = -1;
  std::string out;
  std::string err;
};

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("orvik-proc-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Starts orvik in dir_ with `args`; when `stop_after` is set, sends SIGTERM
  // once the log shows the application started.
  ProcessRun Start(std::vector<std::string> args, std::vector<std::string> env = {},
                   bool stop_after = false) {
    fs::path out = dir_ / "out.txt", err = dir_ / "err.txt";
    std::vector<std::string> argv_s = {ORVIK_BINARY};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = {"PATH=/usr/bin:/bin",
                                      "TZ=UTC",
                                      "SERVER_PORT=0",
                                      "SERVER_HOST=127.0.0.1",
                                      "TARVEL_PATH=" + dir_.string(),
                                      "DB_DSN=" + (dir_ / "data/orvik.db").string(),
                                      "OLE_USE_MOCK=true",
                                      "OLE_MOCK_DELAY=10ms"};
    env_s.insert(env_s.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, ORVIK_BINARY, &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    if (stop_after) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (ReadAll(out).find("ORVIK Application starting") == std::string::npos &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ::kill(pid, SIGTERM);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ProcessRun r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = ReadAll(out);
    r.err = ReadAll(err);
    return r;
  }
  fs::path dir_;
};

TEST_F(ProcessTest, ExitStatusesAndTexts) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_contains;
    std::string out_contains;
  } cases[] = {
      {{"-h"}, 0, "Usage of orvik:", ""},
      {{"-nope"}, 2, "flag provided but not defined: -nope\nUsage of orvik:", ""},
      {{"-service", "pause"},
       1,
       "service pause: Failed to pause ORVIK POS Management: Unknown action pause\n",
       "msg=\"Logger initialized\""},
      {{"-service", "status"},
       1,
       "service status: the service is not installed\n",
       "msg=\"Logger initialized\""},
      {{"-service", "install"}, 1, "service install: Failed to install ORVIK POS Management: ", ""},
  };
  for (const auto& c : cases) {
    ProcessRun r = Start(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_NE(r.err.find(c.err_contains), std::string::npos) << r.err;
    EXPECT_NE(r.out.find(c.out_contains), std::string::npos) << r.out;
  }
}

TEST_F(ProcessTest, MalformedConfigFailsBeforeAnythingStarts) {
  std::ofstream(dir_ / "bad.yaml") << "server: [";
  ProcessRun r = Start({"-config", (dir_ / "bad.yaml").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Failed to load config: config file \"" + (dir_ / "bad.yaml").string() +
                            "\" exists but could not be parsed: config file parsing error: ",
                        0),
            0u)
      << r.err;
  EXPECT_EQ(r.out, "");  // logging never started
}

TEST_F(ProcessTest, RunsUntilTerminatedAndStopsInOrder) {
  ProcessRun r = Start({"-no-browser"}, {}, /*stop_after=*/true);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  auto pos = [&](const char* s) { return r.out.find(s); };
  ASSERT_NE(pos("ORVIK Application starting"), std::string::npos) << r.out;
  EXPECT_NE(pos("Config file not found, using environment variables and defaults"),
            std::string::npos);
  ASSERT_NE(pos("Shutdown signal received, shutting down gracefully..."), std::string::npos)
      << r.out;
  ASSERT_NE(pos("Application stopped successfully"), std::string::npos);
  ASSERT_NE(pos("Logger shutdown"), std::string::npos);
  EXPECT_LT(pos("ORVIK Application starting"), pos("Shutdown signal received"));
  EXPECT_LT(pos("Application stopped successfully"), pos("Logger shutdown"));
}

}  // namespace
