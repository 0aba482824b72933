// The production driver against the fake script host: real processes, real
// pipes, the search-path lookup of "cscript.exe", the line protocol byte for byte.
#include "fiscal/windows_ole_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/encoding.h"
#include "fiscal/fake_host.h"
#include "fiscal/olexml.h"
#include "fiscal/worker_protocol.h"
#include "platform/process.h"

namespace orvik::fiscal {
namespace {

using namespace std::chrono_literals;
using testing::FakeHost;
using testing::MemorySink;
using testing::ProcessAlive;

// The fiscal number used in every request; StatusDoc builds its status document so request lines
// can be compared exactly.
constexpr const char* kFn = "4000123456";

std::string StatusDoc(const std::string& fn = kFn) { return olexml::StatusRequestXML(fn); }

// Fixture around one FakeHost directory. Options points the client at the fake class and the
// script directory, shortens the supervisor period, and swaps the client's clock for base_ plus
// offset_ns_, so Advance moves cooldown time without sleeping.
class BridgeTest : public ::testing::Test {
 protected:
  WindowsOLEClientOptions Options() {
    WindowsOLEClientOptions o;
    o.class_name = "Fake.Fiscal";
    o.script_dir = host_.dir();
    o.startup_timeout = 5s;
    o.supervisor_period = 50ms;
    o.quit_grace = 2s;
    // offset_ns_ is atomic because the clock may be read from the supervisor while the test thread
    // advances it.
    o.now = [this] { return base_ + std::chrono::nanoseconds(offset_ns_.load()); };
    return o;
  }

  // A construction failure is recorded with its message and null is returned.
  std::shared_ptr<WindowsOLEClient> NewClient(WindowsOLEClientOptions o) {
    auto client = NewWindowsOLEClient(logger_, std::move(o));
    EXPECT_TRUE(client.ok()) << (client.ok() ? "" : client.error().Message());
    return client.ok() ? *client : nullptr;
  }
  std::shared_ptr<WindowsOLEClient> NewClient() { return NewClient(Options()); }

  // Only the injected clock moves; wall-clock waits are unaffected.
  void Advance(std::chrono::nanoseconds d) { offset_ns_ += d.count(); }

  // A fresh deadline context for tests in which the call has to give up.
  static Context Timeout(std::chrono::milliseconds d) {
    return Context::Background().WithTimeout(d);
  }

  FakeHost host_;
  // All client log lines land here; tests count substrings in them.
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  std::shared_ptr<logging::Logger> logger_ = testing::TestLogger(sink_);
  std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
  std::atomic<int64_t> offset_ns_{0};
  Context bg_ = Context::Background();
};

// A status query takes two exchanges: GETCURRENTSTATUS with the status document, then STATUSBAR
// with the same document to fetch the text that ParseShiftStatusXML reads. The fake logs each
// request line, so the bytes can be compared exactly.
TEST_F(BridgeTest, ShiftStatusExchangeIsByteExact) {
  host_.SetScenario(
      "on STATUSBAR text <Status Err='0' ShiftNumber='12' LocalCheckNumber='41' "
      "Cashier='Іваненко' ShiftStart='01.03.2025 10:15:30' Offline='0' CashBalance='1234,50'/>");
  auto client = NewClient();
  auto status = client->GetShiftStatus(bg_, kFn);
  ASSERT_TRUE(status.ok()) << status.error().Message();
  EXPECT_EQ(status->fiscal_number, kFn);
  EXPECT_TRUE(status->shift_open);
  EXPECT_EQ(status->shift_number, 12);
  EXPECT_EQ(status->local_check_number, 41);
  EXPECT_EQ(status->cashier, "Іваненко");
  EXPECT_EQ(status->cash_balance, 123450);
  EXPECT_EQ(status->error, "");
  EXPECT_EQ(host_.Requests(), (std::vector<std::string>{"GETCURRENTSTATUS " + StatusDoc(),
                                                        "STATUSBAR " + StatusDoc()}));
  // The class name reaches the worker once, when it starts.
  EXPECT_EQ(host_.Count("CLASS Fake.Fiscal"), 1u);

  // The worker stays and serves the next command.
  ASSERT_TRUE(client->GetShiftStatus(bg_, kFn).ok());
  // The second call reuses the worker, so there is still one START and one start log line.
  EXPECT_EQ(host_.Count("START "), 1u);
  EXPECT_EQ(sink_->Count("OLE worker started"), 1u);
}

// Each way the worker can fail to come up becomes an OLE-not-ready error with a 30-second retry
// hint: a COM init error, an unexpected first line, EOF, or silence past startup_timeout. The
// message shows the layers from the outside in: the operation with retry, the start, the not-ready
// wrapper with its seconds, and then the reason.
TEST_F(BridgeTest, StartupFailuresPutTheDriverInCooldown) {
  struct Case {
    std::string name;
    std::string scenario;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"com init error", "init error Об'єкт не створено",
       "worker COM init failed: Об'єкт не створено"},
      {"garbage line", "init line Microsoft (R) Windows Script Host",
       "unexpected worker startup response: \"Microsoft (R) Windows Script Host\""},
      {"exit without output", "init exit 0", "worker startup read error: EOF"},
      {"silent", "init silent", "worker startup timed out after 300ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;  // a fresh log per case
    host.SetScenario(c.scenario);
    auto o = Options();
    o.script_dir = host.dir();
    o.startup_timeout = 300ms;
    auto client = NewClient(o);
    auto started = std::chrono::steady_clock::now();
    auto status = client->GetShiftStatus(bg_, kFn);
    // The silent case is bounded by the 300 ms startup timeout set above, not the default 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    ASSERT_FALSE(status.ok());
    const Error& err = status.error();
    EXPECT_TRUE(IsOLENotReady(err));
    EXPECT_EQ(err.RetryInSeconds(), 30);
    EXPECT_EQ(err.Message(),
              "OLE GETCURRENTSTATUS failed after retry: failed to start worker: OLE not ready, "
              "retry in 30 seconds: " +
                  c.reason);
    // Not retried, and the failed process is gone.
    EXPECT_EQ(host.Count("START "), 1u);
    for (int pid : host.StartedPids()) EXPECT_FALSE(ProcessAlive(pid));
    // No worker pid is kept after a failed start.
    EXPECT_FALSE(client->WorkerPid().has_value());
    EXPECT_TRUE(client->Close().ok());
  }
}

// PATH points only at the fake's directory, so the lookup of cscript.exe fails. The process error
// is wrapped as a not-ready error, so a missing script host also puts the driver into cooldown.
TEST_F(BridgeTest, ScriptHostMissingFromTheSearchPath) {
  const char* path = std::getenv("PATH");
  std::string saved = path != nullptr ? path : "";
  ::setenv("PATH", host_.dir().c_str(), 1);  // no cscript.exe there
  auto client = NewClient();
  auto r = client->GetShiftStatus(bg_, kFn);
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsOLENotReady(r.error()));
  EXPECT_EQ(r.error().Message(),
            "OLE GETCURRENTSTATUS failed after retry: failed to start worker: OLE not ready, retry "
            "in 30 seconds: failed to start worker: exec: \"cscript.exe\": executable file not "
            "found in $PATH");
}

// The cooldown runs on the injected clock and lasts 30 s from the failure. After 10 s, 20 remain.
// After a further 19.6 s, 0.4 s remain: the hint reads 1 while the message text says 0. At exactly
// 30 s the next call starts a worker and logs the recovery with the earlier reason.
TEST_F(BridgeTest, CooldownArithmeticWithInjectedClock) {
  host_.SetScenario("init error Немає COM");
  auto client = NewClient();
  auto first = client->ReportX(bg_, kFn);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().RetryInSeconds(), 30);
  EXPECT_EQ(host_.Count("START "), 1u);

  Advance(10s);
  // A different operation is refused as well, still carrying the reason from the first failure.
  auto second = client->OpenShift(bg_, kFn, "123");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().RetryInSeconds(), 20);
  EXPECT_NE(second.error().Message().find("retry in 20 seconds: worker COM init failed: Немає COM"),
            std::string::npos);
  EXPECT_EQ(host_.Count("START "), 1u);  // no start during the cooldown

  Advance(19600ms);  // 0.4 s left
  auto third = client->GetCheckPreview(bg_, kFn, "1", 0);
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().RetryInSeconds(), 1);
  EXPECT_NE(third.error().Message().find("retry in 0 seconds"), std::string::npos);
  EXPECT_EQ(host_.Count("START "), 1u);

  host_.SetScenario("");
  Advance(400ms);  // 30 s after the failure: a new start
  auto fourth = client->GetShiftStatus(bg_, kFn);
  ASSERT_TRUE(fourth.ok()) << fourth.error().Message();
  EXPECT_EQ(host_.Count("START "), 2u);
  EXPECT_EQ(sink_->Count("OLE worker recovered after cooldown"), 1u);
  EXPECT_EQ(sink_->Count("previous_reason=\"worker COM init failed: Немає COM\""), 1u);
}

// All twelve client operations run during one cooldown. Each must fail at once with a not-ready
// error and a retry hint and log exactly one 'will retry' warning, and none may start a process
// beyond the first.
TEST_F(BridgeTest, EveryOperationFailsAtOnceDuringCooldown) {
  host_.SetScenario("init error x");
  auto client = NewClient();
  SaleRequest sale;
  sale.fiscal_number = kFn;
  // Each entry wraps its call so that results of different types reduce to an optional error.
  std::vector<std::pair<std::string, std::function<std::optional<Error>()>>> ops = {
      {"status",
       [&] {
         auto r = client->GetShiftStatus(bg_, kFn);
         return r.ok() ? std::nullopt : std::optional(r.error());
       }},
      {"open",
       [&] {
         auto r = client->OpenShift(bg_, kFn, "1");
         return r.ok() ? std::nullopt : std::optional(r.error());
       }},
      {"sale",
       [&] {
         auto r = client->RegisterSale(bg_, sale);
         return r.ok() ? std::nullopt : std::optional(r.error());
       }},
      {"cash",
       [&] {
         auto r = client->CashInOut(bg_, kFn, 1, 0);
         return r.ok() ? std::nullopt : std::optional(r.error());
       }},
      {"x",
       [&] {
         auto r = client->ReportX(bg_, kFn);
         return r.ok() ? std::nullopt : std::optional(r.error());
       }},
      {"z",
       [&] {
         auto r = client->ReportZ(bg_, kFn);
         return r.ok() ? std::nullopt : std::optional(r.error());
       }},
      {"period",
       [&] {
         auto r = client->ReportPeriod(bg_, kFn, "2025-01-01", "2025-01-31");
         return r.ok() ? std::nullopt : std::optional(r.error());
       }},
      {"preview",
       [&] {
         auto r = client->GetCheckPreview(bg_, kFn, "1", 0);
         return r.ok() ? std::nullopt : std::optional(r.error());
       }},
      {"url",
       [&] {
         auto r = client->GetCheckCloudURL(bg_, kFn, "1", 0);
         return r.ok() ? std::nullopt : std::optional(r.error());
       }},
      {"balance",
       [&] {
         auto r = client->GetMessageBalance(bg_, kFn, "1");
         return r.ok() ? std::nullopt : std::optional(r.error());
       }},
      {"send",
       [&] {
         auto r = client->SendMessage(bg_, kFn, "1", "380");
         return r.ok() ? std::nullopt : std::optional(r.error());
       }},
      {"operator",
       [&] {
         auto r = client->AddOperator(bg_, kFn, "n", "p", "pw", "1");
         return r.ok() ? std::nullopt : std::optional(r.error());
       }},
  };
  for (auto& [name, op] : ops) {
    size_t warnings = sink_->Count("will retry");
    auto err = op();
    ASSERT_TRUE(err.has_value()) << name;
    EXPECT_TRUE(IsOLENotReady(*err)) << name;
    EXPECT_TRUE(err->RetryInSeconds().has_value()) << name;
    EXPECT_EQ(sink_->Count("will retry"), warnings + 1) << name << ": exactly one attempt";
  }
  EXPECT_EQ(host_.Count("START "), 1u);
}

// The retry hint is found through a wrapping Error. It truncates to whole seconds but gives at
// least 1 for any positive wait: 400 ms gives 1, 29.9 s gives 29, and 0 gives 0. The message text
// truncates without that minimum, so 400 ms reads as 0 seconds.
TEST_F(BridgeTest, RetryInSecondsRules) {
  struct Case {
    std::chrono::nanoseconds retry_in;
    int seconds;
    std::string text;
  };
  std::vector<Case> cases = {
      {400ms, 1, "OLE not ready, retry in 0 seconds: r"},
      {29900ms, 29, "OLE not ready, retry in 29 seconds: r"},
      {30s, 30, "OLE not ready, retry in 30 seconds: r"},
      {0s, 0, "OLE not ready, retry in 0 seconds: r"},
  };
  for (const auto& c : cases) {
    Error e = Error::Wrap("outer", NewOLENotReadyError(c.retry_in, "r"));
    EXPECT_EQ(e.RetryInSeconds(), c.seconds);
    EXPECT_EQ(e.Cause()->Message(), c.text);
    EXPECT_TRUE(IsOLENotReady(e));
  }
}

// Four ways a reply can fail to finish in time: no answer, a late answer, a line without its line
// feed, and a reply without the end marker. Each must end near the 300 ms deadline with a deadline
// error, not a not-ready one, and the worker process must be killed.
TEST_F(BridgeTest, DeadlineKillsTheWorkerAndTheNextCommandStartsAtOnce) {
  struct Case {
    std::string name;
    std::string rule;
  };
  std::vector<Case> cases = {
      {"no answer", "once GETCURRENTSTATUS hang"},
      {"slow answer", "once GETCURRENTSTATUS delay 5000 reply OK=True"},
      {"line that never ends", "once GETCURRENTSTATUS raw OK=True and no line feed"},
      {"answer without end marker", "once GETCURRENTSTATUS raw OK=True\\r\\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    host.SetScenario(c.rule);
    auto o = Options();
    o.script_dir = host.dir();
    auto client = NewClient(o);
    auto started = std::chrono::steady_clock::now();
    auto status = client->GetShiftStatus(Timeout(300ms), kFn);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    ASSERT_FALSE(status.ok());
    EXPECT_TRUE(status.error().Is(ErrorKind::kDeadlineExceeded));
    EXPECT_FALSE(IsOLENotReady(status.error()));
    EXPECT_EQ(status.error().Message(),
              "OLE GETCURRENTSTATUS failed after retry: command timed out: context deadline "
              "exceeded");
    // The client drops the worker, and its process no longer exists.
    EXPECT_FALSE(client->WorkerPid().has_value());
    ASSERT_EQ(host.StartedPids().size(), 1u);
    EXPECT_FALSE(ProcessAlive(host.StartedPids()[0]));

    // No cooldown after a kill: the next command starts a new worker.
    auto again = client->GetShiftStatus(bg_, kFn);
    ASSERT_TRUE(again.ok()) << again.error().Message();
    // A second START with no wait shows that a kill leaves no cooldown behind.
    EXPECT_EQ(host.StartedPids().size(), 2u);
    EXPECT_TRUE(client->Close().ok());
  }
}

// A cancel 200 ms in ends the wait on a hanging reply with kCancelled and drops the worker, just
// as a deadline does.
TEST_F(BridgeTest, CancelledCallerStopsWaiting) {
  host_.SetScenario("once GETCURRENTSTATUS hang");
  auto client = NewClient();
  Context ctx = Context::Background().WithCancel();
  // ctx is captured by copy, and Cancel on the copy still reaches the call below, so copies share
  // their cancel state.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  auto status = client->GetShiftStatus(ctx, kFn);
  canceller.join();
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().Is(ErrorKind::kCancelled));
  EXPECT_FALSE(client->WorkerPid().has_value());
}

// A worker that crashes or exits during its first reply is replaced once. The second worker
// answers both steps, one warning is logged, and the first process is gone.
TEST_F(BridgeTest, BrokenExchangeIsRetriedOnAFreshWorker) {
  for (std::string action : {"crash", "exit"}) {
    SCOPED_TRACE(action);
    FakeHost host;
    // The 'once' rule hits only the first GETCURRENTSTATUS, so the retry on the new worker gets
    // the default reply.
    host.SetScenario("once GETCURRENTSTATUS " + action + "\non STATUSBAR text ShiftNumber='7'");
    auto o = Options();
    o.script_dir = host.dir();
    // sink_ is shared by both cases, so the warning count is compared as a difference.
    size_t warnings = sink_->Count("OLE GETCURRENTSTATUS call failed, will retry");
    auto client = NewClient(o);
    auto status = client->GetShiftStatus(bg_, kFn);
    ASSERT_TRUE(status.ok()) << status.error().Message();
    EXPECT_EQ(status->shift_number, 7);
    EXPECT_EQ(host.StartedPids().size(), 2u);
    EXPECT_EQ(host.Commands(),
              (std::vector<std::string>{"GETCURRENTSTATUS", "GETCURRENTSTATUS", "STATUSBAR"}));
    EXPECT_EQ(sink_->Count("OLE GETCURRENTSTATUS call failed, will retry"), warnings + 1);
    EXPECT_FALSE(ProcessAlive(host.StartedPids()[0]));
    EXPECT_TRUE(client->Close().ok());
  }
}

// When every GETCURRENTSTATUS crashes, both attempts break and the call fails with kBrokenPipe
// rather than a not-ready error. Each call makes two STARTs, and the next call makes two more, so
// a broken pipe sets no cooldown.
TEST_F(BridgeTest, BrokenPipeTwiceFailsWithoutCooldown) {
  host_.SetScenario("on GETCURRENTSTATUS crash");
  auto client = NewClient();
  auto status = client->GetShiftStatus(bg_, kFn);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().Message(),
            "OLE GETCURRENTSTATUS failed after retry: worker response error (pipe broken): worker "
            "read error: EOF");
  EXPECT_TRUE(status.error().Is(ErrorKind::kBrokenPipe));
  EXPECT_FALSE(IsOLENotReady(status.error()));
  EXPECT_EQ(sink_->Count("attempt=1"), 1u);
  EXPECT_EQ(sink_->Count("attempt=2"), 1u);
  EXPECT_EQ(host_.Count("START "), 2u);
  (void)client->GetShiftStatus(bg_, kFn);
  EXPECT_EQ(host_.Count("START "), 4u);  // a broken pipe never blocks new starts
}

// A COM error from FISCALRECEIPT is the register's answer, not a transport failure: the result is
// ok, success is false and the text is the error, with no STATUSBAR follow-up and no retry.
TEST_F(BridgeTest, RegisterErrorIsAResultWithoutFollowUpOrRetry) {
  host_.SetScenario("on FISCALRECEIPT comerror Помилка");
  auto client = NewClient();
  SaleRequest sale;
  sale.fiscal_number = kFn;
  auto result = client->RegisterSale(bg_, sale);
  ASSERT_TRUE(result.ok());
  EXPECT_FALSE(result->success);
  EXPECT_EQ(result->error, "Помилка");
  EXPECT_EQ(host_.Commands(), std::vector<std::string>{"FISCALRECEIPT"});
}

// OK=False from OPENSHIFT is not an error, and the shift number still comes from STATUSBAR. A COM
// error or an Err in the STATUSBAR text becomes the result's error, and an ERR reply to OPENSHIFT
// stops before STATUSBAR. In every case success is true exactly when error is empty.
TEST_F(BridgeTest, StatusUnitReplies) {
  struct Case {
    std::string name;
    std::string scenario;
    std::vector<std::string> commands;
    std::string error;  // register error in the result
    // Expected shift number, which stays 0 when the reply has none or reports an error.
    int64_t shift = 0;
  };
  std::vector<Case> cases = {
      {"OK=False still asks STATUSBAR",
       "on OPENSHIFT reply OK=False\non STATUSBAR text Err='0' ShiftNumber='3'",
       {"OPENSHIFT", "STATUSBAR"},
       "",
       3},
      {"STATUSBAR com error",
       "on STATUSBAR comerror Немає зв'язку",
       {"OPENSHIFT", "STATUSBAR"},
       "Немає зв'язку",
       0},
      {"error in the text",
       "on STATUSBAR text Err='5' ErrHelp='Зміна вже відкрита'",
       {"OPENSHIFT", "STATUSBAR"},
       "Err=5: Зміна вже відкрита",
       0},
      {"plain reply lines",
       "on STATUSBAR lines ShiftNumber='4'|Err='0'",
       {"OPENSHIFT", "STATUSBAR"},
       "",
       4},
      {"empty text", "on STATUSBAR reply HEX=", {"OPENSHIFT", "STATUSBAR"}, "", 0},
      {"Windows-1251 error text",
       "on OPENSHIFT reply ERR=\\xCF\\xEE\\xEC\\xE8\\xEB\\xEA\\xE0",
       {"OPENSHIFT"},
       "Помилка",
       0},
      {"unknown command reply",
       "on OPENSHIFT reply ERR=Unknown command",
       {"OPENSHIFT"},
       "Unknown command",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    host.SetScenario(c.scenario);
    auto o = Options();
    o.script_dir = host.dir();
    auto client = NewClient(o);
    auto r = client->OpenShift(bg_, kFn, "2345678901");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->error, c.error);
    EXPECT_EQ(r->success, c.error.empty());
    EXPECT_EQ(r->shift_number, c.shift);
    EXPECT_EQ(host.Commands(), c.commands);
    // The first request is the OPENSHIFT document for the given operator.
    EXPECT_EQ(host.Requests()[0], "OPENSHIFT " + olexml::OpenShiftXML(kFn, "2345678901"));
    EXPECT_TRUE(client->Close().ok());
  }
}

// An empty reply fails the call but not the exchange: CASHINOUT is sent twice to the same worker,
// with one START. An empty STATUSBAR after GETCURRENTSTATUS fails the status query in the same
// way.
TEST_F(BridgeTest, EmptyRepliesAreBridgeFailures) {
  host_.SetScenario("on CASHINOUT empty");
  auto client = NewClient();
  auto r = client->CashInOut(bg_, kFn, 100, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "OLE CASHINOUT failed after retry: empty response from CASHINOUT");
  EXPECT_EQ(host_.Commands(), (std::vector<std::string>{"CASHINOUT", "CASHINOUT"}));
  EXPECT_EQ(host_.Count("START "), 1u);  // the exchange itself worked: the worker stays

  host_.SetScenario("on STATUSBAR empty");
  // A new client and a new worker for the second scenario.
  EXPECT_TRUE(client->Close().ok());
  client = NewClient();
  auto s = client->GetShiftStatus(bg_, kFn);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(),
            "OLE GETCURRENTSTATUS failed after retry: empty STATUSBAR response after "
            "GETCURRENTSTATUS");
}

// OK=False and a COM error fail the report without a STATUSBAR step. After a successful report, an
// empty or failing STATUSBAR still leaves success true, and only a COM error is noted in error.
// Lines come back sorted, and a stray first line ahead of OK=True is read as a False report.
TEST_F(BridgeTest, ReportUnit) {
  struct Case {
    std::string name;
    std::string scenario;
    bool success;
    std::vector<std::string> lines;
    std::string error;
    std::vector<std::string> commands;
  };
  std::vector<Case> cases = {
      {"OK=False", "on REPORTX reply OK=False", false, {}, "Report returned False", {"REPORTX"}},
      {"com error",
       "on REPORTX comerror Зміна не відкрита",
       false,
       {},
       "Зміна не відкрита",
       {"REPORTX"}},
      {"empty STATUSBAR", "on STATUSBAR empty", true, {}, "", {"REPORTX", "STATUSBAR"}},
      {"STATUSBAR error",
       "on STATUSBAR comerror збій",
       true,
       {},
       "Report succeeded but StatusBarXML failed: збій",
       {"REPORTX", "STATUSBAR"}},
      {"lines",
       "on STATUSBAR text <r L2='Б' L1='А' CheckID='5' FN='4'/>",
       true,
       {"А", "Б"},
       "",
       {"REPORTX", "STATUSBAR"}},
      {"no lines", "on STATUSBAR text <r Err='0'/>", true, {}, "", {"REPORTX", "STATUSBAR"}},
      {"stray line first",
       "on REPORTX lines junk|OK=True",
       false,
       {},
       "Report returned False",
       {"REPORTX"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    host.SetScenario(c.scenario);
    auto o = Options();
    o.script_dir = host.dir();
    auto client = NewClient(o);
    auto r = client->ReportX(bg_, kFn);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->success, c.success);
    EXPECT_EQ(r->lines, c.lines);
    EXPECT_EQ(r->error, c.error);
    // loaded_at is set on every outcome, failures included.
    EXPECT_NE(r->loaded_at, SysTime{});
    EXPECT_EQ(host.Commands(), c.commands);
    EXPECT_EQ(host.Requests()[0], "REPORTX " + StatusDoc());
    EXPECT_TRUE(client->Close().ok());
  }
}

// Each report takes two exchanges, so the two report documents are requests 0 and 2. The date
// rewrite applies to each date separately: the ten-character start is rewritten, and the shorter
// end goes as written.
TEST_F(BridgeTest, ReportDocuments) {
  host_.SetScenario("on STATUSBAR text <r L1='Z' CheckID='77' FN='400'/>");
  auto client = NewClient();
  auto z = client->ReportZ(bg_, kFn);
  ASSERT_TRUE(z.ok());
  EXPECT_EQ(z->check_id, "77");
  EXPECT_EQ(z->fn, "400");
  auto p = client->ReportPeriod(bg_, kFn, "2025-03-01", "1.3.2025");
  ASSERT_TRUE(p.ok());
  auto req = host_.Requests();
  ASSERT_EQ(req.size(), 4u);
  EXPECT_EQ(req[0], "REPORTZ " + olexml::ZReportXML(kFn));
  EXPECT_NE(req[0].find("Operatorid=\"\""), std::string::npos);
  EXPECT_EQ(req[2], "REPORTPERIOD " + olexml::PeriodReportXML(kFn, "2025-03-01", "1.3.2025"));
  EXPECT_NE(req[2].find("StartDate=\"01032025\" EndDate=\"1.3.2025\""), std::string::npos);
}

// GETCHECK answers FOUND, and the lines are fetched from STATUSBAR only after FOUND=1. A FOUND
// other than 1, or a STATUSBAR without lines, gives ok status with found false and an error text.
TEST_F(BridgeTest, PreviewThroughTheWorker) {
  host_.SetScenario(
      "on GETCHECK reply FOUND=1\non STATUSBAR text <r L1='Чек &amp; Ко' L2='Сума' CL='2' "
      "CheckID='9' FN='400'/>");
  auto client = NewClient();
  auto found = client->GetCheckPreview(bg_, kFn, "9", 1);
  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_TRUE(found->found);
  EXPECT_EQ(found->lines, (std::vector<std::string>{"Чек & Ко", "Сума"}));
  // CL gives the count here, and the entities in the lines come back decoded.
  EXPECT_EQ(found->line_count, 2);
  EXPECT_EQ(found->check_id, "9");
  EXPECT_EQ(found->fn, "400");
  // Always type 0 for the look-up, whatever type was asked for.
  EXPECT_EQ(host_.Requests()[0], "GETCHECK " + olexml::CheckLookupXML(kFn, "9", 0));
  EXPECT_TRUE(client->Close().ok());

  host_.SetScenario("");
  client = NewClient();
  auto missing = client->GetCheckPreview(bg_, kFn, "9", 0);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->found);
  EXPECT_EQ(missing->error, "Check not found");
  EXPECT_NE(missing->loaded_at, SysTime{});
  EXPECT_TRUE(client->Close().ok());

  host_.SetScenario("on GETCHECK reply FOUND=1\non STATUSBAR text <r Err='0'/>");
  client = NewClient();
  auto no_lines = client->GetCheckPreview(bg_, kFn, "9", 0);
  ASSERT_TRUE(no_lines.ok());
  EXPECT_FALSE(no_lines->found);
  EXPECT_EQ(no_lines->error, "No receipt lines found in StatusBarXML response");
}

// Unlike a FISCALRECEIPT COM error, a COM error from GETCHECK fails the call: it is sent twice,
// and both failures log the retry warning.
TEST_F(BridgeTest, PreviewComErrorIsAnErrorTriedTwice) {
  host_.SetScenario("on GETCHECK comerror Чек не знайдено");
  auto client = NewClient();
  auto r = client->GetCheckPreview(bg_, kFn, "9", 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "OLE worker error: OLE worker failed after retry: GetCheck COM error: Чек не знайдено");
  EXPECT_EQ(host_.Commands(), (std::vector<std::string>{"GETCHECK", "GETCHECK"}));
  EXPECT_EQ(sink_->Count("OLE worker call failed, will retry"), 2u);
}

// The native path is not available here: the result is kUnsupported, no worker is started, and one
// warning line is logged.
TEST_F(BridgeTest, NativePreviewIsUnavailableHere) {
  auto o = Options();
  o.use_native_ole = true;
  auto client = NewClient(o);
  auto r = client->GetCheckPreview(bg_, kFn, "9", 0);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrorKind::kUnsupported));
  EXPECT_EQ(r.error().Message().rfind("native OLE error: ", 0), 0u);
  EXPECT_EQ(host_.Count("START "), 0u);
  EXPECT_EQ(sink_->Count("Native OLE GetCheck failed"), 1u);
}

// SendMessage and GetMessageBalance both send SENDMESSAGE followed by STATUSBAR, with message type
// 3 plus a destination and type 4 without one, so their documents are requests 0 and 2.
TEST_F(BridgeTest, MessageUnit) {
  host_.SetScenario("on STATUSBAR text <r Err='0' Remainder='12'/>");
  auto client = NewClient();
  auto sent = client->SendMessage(bg_, kFn, "9", "380501234567");
  ASSERT_TRUE(sent.ok());
  EXPECT_TRUE(sent->success);
  EXPECT_EQ(sent->info, "Залишок повідомлень: 12");
  auto balance = client->GetMessageBalance(bg_, kFn, "9");
  ASSERT_TRUE(balance.ok());
  EXPECT_EQ(balance->balance, "12");
  auto req = host_.Requests();
  ASSERT_EQ(req.size(), 4u);
  EXPECT_EQ(req[0], "SENDMESSAGE " + olexml::SendMessageXML(kFn, "9", "3", "380501234567"));
  EXPECT_EQ(req[2], "SENDMESSAGE " + olexml::SendMessageXML(kFn, "9", "4", ""));
  EXPECT_TRUE(client->Close().ok());

  // For GetCheckCloudURL, OK=False still reads the URL but reports it as not found. An empty or
  // failing STATUSBAR keeps found true and sets an error, while a COM error from GETCLOUDURL gives
  // found false.
  struct Case {
    std::string name, scenario;
    bool found;
    std::string url, error;
  };
  std::vector<Case> cases = {
      {"no URL", "on STATUSBAR text <r Err='0'/>", false, "", ""},
      {"URL", "on STATUSBAR text <r Err='0' url='https://c/1'/>", true, "https://c/1", ""},
      {"OK=False", "on GETCLOUDURL reply OK=False\non STATUSBAR text <r URL='u'/>", false, "u", ""},
      {"empty STATUSBAR", "on STATUSBAR empty", true, "", "empty StatusBarXML response"},
      {"STATUSBAR error", "on STATUSBAR comerror e", true, "", "StatusBarXML: e"},
      {"com error", "on GETCLOUDURL comerror нема", false, "", "нема"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    host.SetScenario(c.scenario);
    auto o = Options();
    o.script_dir = host.dir();
    auto cl = NewClient(o);
    auto url = cl->GetCheckCloudURL(bg_, kFn, "9", 2);
    ASSERT_TRUE(url.ok()) << url.error().Message();
    EXPECT_EQ(url->found, c.found);
    EXPECT_EQ(url->url, c.url);
    EXPECT_EQ(url->error, c.error);
    // The requested type, 2 here, goes into the look-up document unchanged, unlike the preview.
    EXPECT_EQ(host.Requests()[0], "GETCLOUDURL " + olexml::CheckLookupXML(kFn, "9", 2));
    EXPECT_TRUE(cl->Close().ok());
  }
}

// The result comes from the STATUSBAR text after ADDOPERATOR, and a COM error at either step fails
// the call.
TEST_F(BridgeTest, AddOperatorUnit) {
  host_.SetScenario(
      "on STATUSBAR text <r Err='0' UpDate='1' AddNewOperator='Петренко П.' INN='2345678901'/>");
  auto client = NewClient();
  auto ok =
      client->AddOperator(bg_, kFn, "Петренко П.", "C:\\Keys\\k.dat", "s3cr3t-pass", "2345678901");
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->updated);
  EXPECT_EQ(ok->name, "Петренко П.");
  EXPECT_EQ(ok->inn, "2345678901");
  EXPECT_EQ(sink_->Count("AddOperator result"), 1u);
  EXPECT_TRUE(client->Close().ok());

  host_.SetScenario("on ADDOPERATOR comerror Невірний пароль");
  client = NewClient();
  auto failed = client->AddOperator(bg_, kFn, "n", "k", "s3cr3t-pass", "1");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(),
            "OLE AddOperator failed after retry: AddOperator COM error: Невірний пароль");
  EXPECT_TRUE(client->Close().ok());

  host_.SetScenario("on STATUSBAR comerror збій");
  client = NewClient();
  failed = client->AddOperator(bg_, kFn, "n", "k", "s3cr3t-pass", "1");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(),
            "OLE AddOperator failed after retry: StatusBarXML COM error after AddOperator: збій");
  // The key password never reaches the log.
  for (const auto& line : sink_->Lines()) EXPECT_EQ(line.find("s3cr3t-pass"), std::string::npos);
}

// A request line that fits Windows-1251 is sent converted, so the fake logs the converted bytes. A
// line with characters outside that code page is sent as UTF-8 unchanged.
TEST_F(BridgeTest, RequestLinesTravelInWindows1251) {
  auto client = NewClient();
  SaleRequest sale;
  sale.fiscal_number = kFn;
  sale.number = 5;
  sale.uuid = "u1";
  // The guillemets and the numero sign exist in Windows-1251, so this whole line converts.
  sale.items.push_back({"1", "Хліб «Київський» №1", 1000, 3250, 3250, 1, "", ""});
  sale.payments.push_back({1, 3250});
  ASSERT_TRUE(client->RegisterSale(bg_, sale).ok());
  std::string doc = olexml::FiscalReceiptXML(sale);
  auto cp = Utf8ToCp1251("FISCALRECEIPT " + doc);
  ASSERT_TRUE(cp.ok());
  EXPECT_EQ(host_.Requests()[0], *cp);
  EXPECT_EQ(Cp1251ToUtf8(host_.Requests()[0]), "FISCALRECEIPT " + doc);

  // A character Windows-1251 cannot hold: the line goes as UTF-8.
  sale.items[0].name = "Чай 中国";
  ASSERT_TRUE(client->RegisterSale(bg_, sale).ok());
  // Index 2, because each successful sale is FISCALRECEIPT followed by STATUSBAR.
  EXPECT_EQ(host_.Requests()[2], "FISCALRECEIPT " + olexml::FiscalReceiptXML(sale));
}

// The reader must accept bare LF line ends and a CR doubled before LF. The STATUSBAR text arrives
// as HEX= followed by its UTF-16 hex form, as HexEncodeUtf16 produces.
TEST_F(BridgeTest, ReplyLinesWithoutCrOrWithExtraCr) {
  // Inside a raw rule the escaped \\n and \\r are the bytes the fake writes, while the real
  // newline separates the two rules.
  host_.SetScenario(
      "on GETCURRENTSTATUS raw OK=True\\n<<<EOD>>>\\n\n"
      "on STATUSBAR raw " +
      HexEncodeUtf16("ShiftNumber='8'").insert(0, "HEX=") + "\\r\\r\\n<<<EOD>>>\\r\\n");
  auto client = NewClient();
  auto status = client->GetShiftStatus(bg_, kFn);
  ASSERT_TRUE(status.ok()) << status.error().Message();
  EXPECT_EQ(status->shift_number, 8);
}

// Three concurrent callers share one worker. Each status query's two exchanges must stay together
// rather than interleave, and the 100 ms delay keeps the first exchange open while the others
// arrive.
TEST_F(BridgeTest, OneExchangeAtATime) {
  host_.SetScenario(
      "on GETCURRENTSTATUS delay 100 reply OK=True\non STATUSBAR text ShiftNumber='1'");
  auto client = NewClient();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] { ok += client->GetShiftStatus(bg_, kFn).ok() ? 1 : 0; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 3);
  EXPECT_EQ(host_.Commands(),
            (std::vector<std::string>{"GETCURRENTSTATUS", "STATUSBAR", "GETCURRENTSTATUS",
                                      "STATUSBAR", "GETCURRENTSTATUS", "STATUSBAR"}));
  EXPECT_EQ(host_.Count("START "), 1u);
}

// Collects (up, reason) pairs from the status callback, which can run on another thread. WaitFor
// blocks until n events have arrived or the limit passes, and Events returns a copy taken under
// the lock.
class StatusEvents {
 public:
  OLEStatusCallback Callback() {
    return [this](bool up, const std::string& reason) {
      std::lock_guard<std::mutex> lock(mu_);
      events_.emplace_back(up, reason);
      // notify_all after each event lets any waiter re-check its own count.
      cv_.notify_all();
    };
  }
  bool WaitFor(size_t n, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return events_.size() >= n; });
  }
  std::vector<std::pair<bool, std::string>> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;  // guards events_
  std::condition_variable cv_;
  std::vector<std::pair<bool, std::string>> events_;
};

// The supervisor reports changes, not ticks: one up event while the worker lives, one down event
// carrying the start error once the worker dies and cannot restart, and one up event after the
// injected clock passes the cooldown.
TEST_F(BridgeTest, SupervisorReportsUpOnceThenDownOnceThenUp) {
  auto client = NewClient();
  StatusEvents events;
  client->SetStatusCallback(events.Callback());
  client->StartSupervisor();
  ASSERT_TRUE(events.WaitFor(1));
  std::this_thread::sleep_for(250ms);  // several more ticks while the worker lives
  EXPECT_EQ(events.Events(), (std::vector<std::pair<bool, std::string>>{{true, ""}}));
  EXPECT_EQ(host_.Count("START "), 1u);

  // The worker is lost and cannot be started again.
  host_.SetScenario("init error COM зник");
  // The worker is killed from outside, and the status call finds it dead and fails to restart it
  // under the new scenario.
  int pid = client->WorkerPid().value();
  ::kill(pid, SIGKILL);
  (void)client->GetShiftStatus(bg_, kFn);
  ASSERT_TRUE(events.WaitFor(2));
  // The extra wait lets a duplicate down event show up in the size check.
  std::this_thread::sleep_for(150ms);
  auto got = events.Events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], std::make_pair(false, std::string("worker COM init failed: COM зник")));

  // The COM server is back once the cooldown has run out.
  host_.SetScenario("");
  // 31 s clears the 30 s cooldown, so a later supervisor tick starts the worker and reports up.
  Advance(31s);
  ASSERT_TRUE(events.WaitFor(3));
  std::this_thread::sleep_for(150ms);
  got = events.Events();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2], std::make_pair(true, std::string()));
  EXPECT_TRUE(client->Close().ok());
}

// A worker that never came up is not reported down; the first event is the up after the cooldown.
TEST_F(BridgeTest, FailedFirstStartReportsNothing) {
  host_.SetScenario("init error нема");
  auto client = NewClient();
  StatusEvents events;
  client->SetStatusCallback(events.Callback());
  client->StartSupervisor();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(events.Events().empty());
  EXPECT_EQ(host_.Count("START "), 1u);  // ticks during the cooldown start nothing

  host_.SetScenario("");
  Advance(30s);
  ASSERT_TRUE(events.WaitFor(1));
  EXPECT_EQ(events.Events(), (std::vector<std::pair<bool, std::string>>{{true, ""}}));
  EXPECT_TRUE(client->Close().ok());
}

// Close sends QUIT, the worker exits with 0 and the script file is removed; later calls fail
// without starting a worker.
TEST_F(BridgeTest, CloseQuitsTheWorkerAndDeletesTheScript) {
  auto client = NewClient();
  StatusEvents events;
  client->SetStatusCallback(events.Callback());
  client->StartSupervisor();
  ASSERT_TRUE(events.WaitFor(1));
  std::string script = client->ScriptPath();
  EXPECT_TRUE(std::filesystem::exists(script));
  int pid = client->WorkerPid().value();
  ASSERT_TRUE(client->Close().ok());
  EXPECT_FALSE(std::filesystem::exists(script));
  EXPECT_FALSE(ProcessAlive(pid));
  EXPECT_EQ(host_.Count("REQ QUIT"), 1u);
  EXPECT_EQ(host_.Count("EXIT 0"), 1u);
  EXPECT_TRUE(client->Close().ok());  // idempotent
  auto after = client->GetShiftStatus(bg_, kFn);
  EXPECT_FALSE(after.ok());
  EXPECT_EQ(host_.Count("START "), 1u);
}

// SIGSTOP keeps the worker alive but unable to read QUIT, so Close has to wait out quit_grace, 200
// ms here, and then kill it.
TEST_F(BridgeTest, CloseKillsAWorkerThatIgnoresQuit) {
  auto o = Options();
  o.quit_grace = 200ms;
  auto client = NewClient(o);
  host_.SetScenario("");
  ASSERT_TRUE(client->GetShiftStatus(bg_, kFn).ok());
  int pid = client->WorkerPid().value();
  ::kill(pid, SIGSTOP);  // stopped: it will never read QUIT
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(client->Close().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_FALSE(ProcessAlive(pid));
}

// Construction overwrites any existing script file, takes cscript.exe from PATH when the bitness
// is empty, and starts no worker. A directory that cannot be written and an unknown bitness both
// fail construction.
TEST_F(BridgeTest, NewClientWritesTheScript) {
  std::string path = host_.dir() + "/ole-worker.vbs";
  { std::ofstream(path) << "old content"; }
  auto client = NewClient();
  EXPECT_EQ(client->ScriptPath(), path);
  EXPECT_EQ(client->CscriptPath(), "cscript.exe");
  std::ifstream in(path, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, WorkerScriptText());
  EXPECT_EQ(host_.Count("START "), 0u);  // no worker until asked
  EXPECT_EQ(sink_->Count("Windows OLE client initialized"), 1u);
  EXPECT_EQ(sink_->Count("cscript_path=cscript.exe"), 1u);

  auto o = Options();
  o.script_dir = host_.dir() + "/missing/folder";
  auto bad = NewWindowsOLEClient(logger_, o);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("failed to write VBS worker script: ", 0), 0u);

  o = Options();
  o.cscript_bitness = "86";
  bad = NewWindowsOLEClient(logger_, o);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "unknown cscript bitness \"86\" (want \"32\", \"64\", or empty)");
}

// With SystemRoot unset, '32' looks under C:\Windows\SysWOW64 and fails when the file is missing,
// while an empty bitness needs no file. The bitness is quoted in the error with its inner quote
// escaped.
TEST(ResolveCscriptPath, Bitness) {
  const char* saved = std::getenv("SystemRoot");
  std::string saved_value = saved != nullptr ? saved : "";
  ::unsetenv("SystemRoot");
  EXPECT_EQ(ResolveCscriptPath("").value(), "cscript.exe");
  auto r32 = ResolveCscriptPath("32");
  ASSERT_FALSE(r32.ok());
  std::string want32 =
      platform::JoinPath(platform::JoinPath("C:\\Windows", "SysWOW64"), "cscript.exe");
  EXPECT_EQ(r32.error().Message().rfind("cscript.exe not found at " + want32 + ": ", 0), 0u);
  auto r86 = ResolveCscriptPath("86");
  ASSERT_FALSE(r86.ok());
  EXPECT_EQ(r86.error().Message(),
            "unknown cscript bitness \"86\" (want \"32\", \"64\", or empty)");
  EXPECT_EQ(ResolveCscriptPath("x\"y").error().Message(),
            "unknown cscript bitness \"x\\\"y\" (want \"32\", \"64\", or empty)");

  FakeHost host;
  // A fake System32 under SystemRoot satisfies '64', but '32' still fails because no SysWOW64 copy
  // exists.
  std::filesystem::create_directories(host.dir() + "/System32");
  { std::ofstream(host.dir() + "/System32/cscript.exe") << "x"; }
  ::setenv("SystemRoot", host.dir().c_str(), 1);
  EXPECT_EQ(ResolveCscriptPath("64").value(), host.dir() + "/System32/cscript.exe");
  EXPECT_FALSE(ResolveCscriptPath("32").ok());
  // SystemRoot is restored as it was, including unset.
  if (saved != nullptr) {
    ::setenv("SystemRoot", saved_value.c_str(), 1);
  } else {
    ::unsetenv("SystemRoot");
  }
}

// The detection looks for a file of a fixed name in PRRO32 and PRRO64 under the root. An empty
// root or a missing file gives an empty result, and a directory of that name does not count.
TEST(DetectPRROBitness, Folders) {
  FakeHost host;
  std::string root = host.dir() + "/prro";
  EXPECT_EQ(DetectPRROBitness(""), "");
  EXPECT_EQ(DetectPRROBitness(root), "");
  std::filesystem::create_directories(root + "/PRRO32/Tarvel.dll");  // a folder does not count
  EXPECT_EQ(DetectPRROBitness(root), "");
  std::filesystem::create_directories(root + "/PRRO64");
  { std::ofstream(root + "/PRRO64/Tarvel.dll") << "x"; }
  EXPECT_EQ(DetectPRROBitness(root), "64");
  std::filesystem::remove(root + "/PRRO32/Tarvel.dll");
  { std::ofstream(root + "/PRRO32/Tarvel.dll") << "x"; }
  EXPECT_EQ(DetectPRROBitness(root), "32");  // both present: 32 wins
}

}  // namespace
}  // namespace orvik::fiscal
