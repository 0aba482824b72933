/*
 * Tests the structured logger: its text and JSON line formats, level parsing and filtering, file
 * output and the fallback to standard output, and whole-line writes under concurrency. LoggerTest
 * pins TZ to a fixed offset for each test and restores it afterward. It also injects a clock so
 * timestamps are exact. CaptureSink collects output under a mutex, so a test can read back
 * everything the logger wrote.
 */
#include "logging/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace orvik::logging {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

class CaptureSink : public Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    // Appends with no separator of its own, so lines stay whole only if the logger hands over one
    // complete record per call.
    out_ += line;
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return out_;
  }

 private:
  std::mutex mu_;  // guards out_
  std::string out_;
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* t = getenv("TZ")) old_tz_ = t;
    // POSIX TZ form: a zone named EET, two hours ahead of UTC (the sign is inverted in this
    // syntax), with no daylight rule. This keeps local times the same on any host.
    setenv("TZ", "EET-2", 1);
    // tzset makes the C library re-read TZ; without it the previous zone could stay in effect.
    tzset();
  }
  void TearDown() override {
    // Restores the earlier TZ, or removes it if none was set, so later tests see the original
    // zone.
    if (old_tz_)
      setenv("TZ", old_tz_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  // 2026-12-16 10:00:00.12 local (+02:00)
  static SysTime FixedTime(milliseconds frac) {
    // The fraction is added to a whole-second instant, so each test controls the sub-second
    // digits.
    return system_clock::from_time_t(1797408000) + frac;
  }

  std::string Line(bool json, Level level, std::string_view msg, Attrs attrs,
                   milliseconds frac = 120ms) {
    auto sink = std::make_shared<CaptureSink>();
    // The last argument is the clock, and kDebug lets every level through.
    Logger log(LogConfig{}, Level::kDebug, json, sink, [frac] { return FixedTime(frac); });
    log.Log(level, msg, attrs);
    return sink->Text();
  }
  std::optional<std::string> old_tz_;
};

TEST_F(LoggerTest, TextForm) {
  // A text record is time, level and msg, followed by attributes as key=value in the order given,
  // even when a key repeats a built-in name. The fraction drops trailing zeros, so 120ms prints as
  // .12 and 0ms prints nothing. Values that are empty or contain spaces, =, quotes or newlines are
  // quoted with backslash escapes. Durations print with units, and errors print their wrapped
  // chain.
  struct Case {
    Level level;
    std::string msg;
    std::vector<Attr> attrs;
    milliseconds frac;
    std::string want;
  } cases[] = {
      {Level::kInfo,
       "Logger initialized",
       {{"level", "info"}, {"format", "text"}, {"output", "stdout"}},
       120ms,
       "time=2026-12-16T10:00:00.12+02:00 level=INFO msg=\"Logger initialized\" level=info "
       "format=text output=stdout\n"},
      {Level::kWarn, "x", {}, 0ms, "time=2026-12-16T10:00:00+02:00 level=WARN msg=x\n"},
      {Level::kError,
       "Failed",
       {{"error", Error::Wrap("open users db", Error::New("disk I/O"))}},
       0ms,
       "time=2026-12-16T10:00:00+02:00 level=ERROR msg=Failed error=\"open users db: disk I/O\"\n"},
      {Level::kDebug,
       "q",
       {{"empty", ""}, {"eq", "a=b"}, {"quote", "say \"hi\""}, {"nl", "a\nb"}},
       0ms,
       "time=2026-12-16T10:00:00+02:00 level=DEBUG msg=q empty=\"\" eq=\"a=b\" quote=\"say "
       "\\\"hi\\\"\" nl=\"a\\nb\"\n"},
      {Level::kInfo,
       "n",
       {{"port", 8080}, {"ok", true}, {"timeout", seconds(15)}, {"ratio", 1.5}, {"name", "Каса"}},
       0ms,
       "time=2026-12-16T10:00:00+02:00 level=INFO msg=n port=8080 ok=true timeout=15s ratio=1.5 "
       "name=Каса\n"},
      // A broken byte is escaped alone; the valid Cyrillic around it stays.
      {Level::kInfo,
       "b",
       {{"bell", "a\ab\x7f"}, {"mixed", "Ка\xffса"}},
       0ms,
       "time=2026-12-16T10:00:00+02:00 level=INFO msg=b bell=\"a\\ab\\x7f\" "
       "mixed=\"Ка\\xffса\"\n"},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<CaptureSink>();
    auto frac = c.frac;
    Logger log(LogConfig{}, Level::kDebug, false, sink, [frac] { return FixedTime(frac); });
    log.Log(c.level, c.msg, c.attrs);
    EXPECT_EQ(sink->Text(), c.want);
  }
}

TEST_F(LoggerTest, JsonForm) {
  // In JSON, a duration is a raw nanosecond count, so 10s becomes 10000000000. Strings use JSON
  // escapes, and the repeated level key is written as a second member.
  EXPECT_EQ(
      Line(true, Level::kInfo, "Logger initialized",
           {{"level", "info"},
            {"n", 3},
            {"timeout", seconds(10)},
            {"ok", false},
            {"msg2", "a\"b\n"}}),
      "{\"time\":\"2026-12-16T10:00:00.12+02:00\",\"level\":\"INFO\",\"msg\":\"Logger "
      "initialized\","
      "\"level\":\"info\",\"n\":3,\"timeout\":10000000000,\"ok\":false,\"msg2\":\"a\\\"b\\n\"}\n");
}

TEST_F(LoggerTest, LevelsAndFormatsFromConfiguration) {
  struct Case {
    const char* level;
    Level want;
  } cases[] = {{"debug", Level::kDebug}, {"info", Level::kInfo},  {"warn", Level::kWarn},
               {"error", Level::kError}, {"DEBUG", Level::kInfo}, {"", Level::kInfo},
               {"trace", Level::kInfo}};
  // Only the four lower-case names are recognised. Other case, an empty name or an unknown name
  // falls back to info.
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.level), c.want) << c.level;

  auto sink = std::make_shared<CaptureSink>();
  // The level argument filters records: at kWarn, Info writes nothing.
  Logger log(LogConfig{}, Level::kWarn, false, sink);
  log.Info("hidden");
  log.Warn("shown");
  EXPECT_EQ(sink->Text().find("hidden"), std::string::npos);
  EXPECT_NE(sink->Text().find("msg=shown"), std::string::npos);
}

TEST_F(LoggerTest, FileOutputAppendsAndCreatesFolders) {
  // The process id keeps the folder separate for each test process.
  fs::path dir = fs::temp_directory_path() / ("orvik-log-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::path file = dir / "a" / "b" / "orvik.log";
  {
    std::ofstream(dir / "x");  // make sure the parent can be created over an existing folder
  }
  for (int i = 0; i < 2; ++i) {
    // The fields are level, format, output, path and three numbers left at zero. The second pass
    // must append to the file, not replace it.
    auto log = Logger::New(LogConfig{"info", "json", "file", file.string(), 0, 0, 0});
    log->Info("line", {{"i", i}});
  }
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string content = ss.str();
  EXPECT_NE(content.find("\"i\":0"), std::string::npos);
  EXPECT_NE(content.find("\"i\":1"), std::string::npos);
  // The created file must be readable by everyone and writable only by its owner, which is mode
  // 0644.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  fs::remove_all(dir);
}

TEST_F(LoggerTest, UnusableLogFileFallsBackToStandardOutput) {
  fs::path dir = fs::temp_directory_path() / ("orvik-logbad-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "plainfile") << "x";
  // The folder of the log file would have to be created inside a regular file.
  const std::string path = (dir / "plainfile" / "sub" / "orvik.log").string();
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  // Both streams are captured because the failure notice may go to either. The record itself must
  // still reach standard output.
  auto log = Logger::New(LogConfig{"info", "text", "file", path, 0, 0, 0});
  log->Info("still logging");
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("msg=\"still logging\""), std::string::npos) << out;
  EXPECT_NE((err + out).find("Failed to create log directory"), std::string::npos) << err;
  fs::remove_all(dir);
}

TEST_F(LoggerTest, ConcurrentRecordsNeverInterleave) {
  auto sink = std::make_shared<CaptureSink>();
  Logger log(LogConfig{}, Level::kInfo, false, sink);
  std::vector<std::thread> threads;
  // 4 threads writing 500 records each must give exactly 2000 lines. Each line must start with
  // time= and hold the full 200-byte payload, which fails if two records share or split a line.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 500; ++i)
        log.Info("record", {{"thread", t}, {"payload", std::string(200, 'x')}});
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream lines(sink->Text());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_EQ(line.rfind("time=", 0), 0u) << line;
    ASSERT_NE(line.find(" payload=" + std::string(200, 'x')), std::string::npos);
  }
  EXPECT_EQ(count, 2000);
}

}  // namespace
}  // namespace orvik::logging
