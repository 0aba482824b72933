/*
 * Tests OLEService, which wraps a fiscal client, either the simulated MockOLEClient or a
 * WindowsOLEClient driving the fake script host, with per-operation time limits, Ukrainian error
 * texts and a cache of check previews. Its constructor takes a short and a long limit.
 * AllOperations lists twelve operations with the text expected when their limit expires and the
 * prefix expected on other failures. Bridge-backed tests write a scenario to FakeHost before
 * NewBridge starts the client. They then count logged requests to show which calls reached the
 * host and which were served from the cache.
 */
#include "fiscal/ole_service.h"

#include <gtest/gtest.h>

#include "fiscal/fake_host.h"
#include "fiscal/mock_ole_client.h"
#include "fiscal/windows_ole_client.h"

namespace orvik::fiscal {
namespace {

using namespace std::chrono_literals;
using testing::FakeHost;
using testing::MemorySink;

constexpr const char* kFn = "4000123456";

using Op = std::function<std::optional<Error>(OLEService&, const Context&)>;

template <typename T>
std::optional<Error> ErrOf(const Result<T>& r) {
  // Reduces any result to its error, so operations with different result types fit the one Op
  // signature.
  return r.ok() ? std::nullopt : std::optional<Error>(r.error());
}

// One row per operation; timeout_text shows which limit applies: the six queries use the first
// limit (10s), while shift opening, sales, cash operations and the three reports use the second
// (60s, printed as 1m0s).
struct OpCase {
  std::string name;
  Op op;
  std::string timeout_text;  // with the default limits 10s / 60s
  std::string failure_prefix;
};

std::vector<OpCase> AllOperations() {
  SaleRequest sale;
  sale.fiscal_number = kFn;
  return {
      {"GetShiftStatus",
       [](OLEService& s, const Context& c) { return ErrOf(s.GetShiftStatus(c, kFn)); },
       "час очікування статусу зміни вичерпано (10s)", "помилка отримання статусу зміни: "},
      {"OpenShift", [](OLEService& s, const Context& c) { return ErrOf(s.OpenShift(c, kFn, "1")); },
       "час очікування відкриття зміни вичерпано (1m0s)", "помилка відкриття зміни: "},
      {"RegisterSale",
       [sale](OLEService& s, const Context& c) { return ErrOf(s.RegisterSale(c, sale)); },
       "час очікування реєстрації чека вичерпано (1m0s)", "помилка реєстрації чека: "},
      {"CashInOut",
       [](OLEService& s, const Context& c) { return ErrOf(s.CashInOut(c, kFn, 100, 0)); },
       "час очікування службової операції вичерпано (1m0s)", "помилка службової операції: "},
      {"GetCheckPreview",
       [](OLEService& s, const Context& c) { return ErrOf(s.GetCheckPreview(c, kFn, "1", 0)); },
       "час очікування перегляду чека вичерпано (10s)", "помилка отримання перегляду чека: "},
      {"ReportX", [](OLEService& s, const Context& c) { return ErrOf(s.ReportX(c, kFn)); },
       "час очікування X-звіту вичерпано (1m0s)", "помилка формування X-звіту: "},
      {"ReportZ", [](OLEService& s, const Context& c) { return ErrOf(s.ReportZ(c, kFn)); },
       "час очікування Z-звіту вичерпано (1m0s)", "помилка формування Z-звіту: "},
      {"ReportPeriod",
       [](OLEService& s, const Context& c) {
         return ErrOf(s.ReportPeriod(c, kFn, "2025-01-01", "2025-01-31"));
       },
       "час очікування періодичного звіту вичерпано (1m0s)",
       "помилка формування періодичного звіту: "},
      {"AddOperator",
       [](OLEService& s, const Context& c) {
         return ErrOf(s.AddOperator(c, kFn, "n", "k", "p", "1"));
       },
       "час очікування додавання оператора вичерпано (10s)", "помилка додавання оператора: "},
      {"GetCheckCloudURL",
       [](OLEService& s, const Context& c) { return ErrOf(s.GetCheckCloudURL(c, kFn, "1", 0)); },
       "час очікування URL чека у хмарі вичерпано (10s)", "помилка отримання URL чека у хмарі: "},
      {"GetMessageBalance",
       [](OLEService& s, const Context& c) { return ErrOf(s.GetMessageBalance(c, kFn, "1")); },
       "час очікування балансу повідомлень вичерпано (10s)",
       "помилка отримання балансу повідомлень: "},
      {"SendMessage",
       [](OLEService& s, const Context& c) { return ErrOf(s.SendMessage(c, kFn, "1", "380")); },
       "час очікування надсилання повідомлення вичерпано (10s)",
       "помилка надсилання повідомлення: "},
  };
}

class OLEServiceTest : public ::testing::Test {
 protected:
  // Builds a WindowsOLEClient for class Fake.Fiscal with the fixture's temp folder as script
  // folder; the scenario must already be written, since the fake host reads it only when it
  // starts.
  std::shared_ptr<WindowsOLEClient> NewBridge(std::chrono::milliseconds startup = 5000ms) {
    WindowsOLEClientOptions o;
    o.class_name = "Fake.Fiscal";
    o.script_dir = host_.dir();
    o.startup_timeout = startup;
    auto c = NewWindowsOLEClient(logger_, o);
    EXPECT_TRUE(c.ok());
    return *c;
  }

  // Declared before the other members, so PATH and the scenario variable are already set when any
  // test body starts a bridge.
  FakeHost host_;
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  std::shared_ptr<logging::Logger> logger_ = testing::TestLogger(sink_);
  Context bg_ = Context::Background();
};

// The caller's own deadline ends the call: the text names the operation's
// limit in canonical duration form and the error is still a time-out.
TEST_F(OLEServiceTest, TimeoutTextsForEveryOperation) {
  // The mock's 5s delay outlasts the caller's 20ms deadline, so each call ends through the
  // caller's context, yet the message still names the service limit, not 20ms.
  auto service =
      std::make_shared<OLEService>(logger_, std::make_shared<MockOLEClient>(logger_, 5s), 10s, 60s);
  for (const auto& c : AllOperations()) {
    auto err = c.op(*service, Context::Background().WithTimeout(20ms));
    ASSERT_TRUE(err.has_value()) << c.name;
    EXPECT_EQ(err->Message(), c.timeout_text) << c.name;
    EXPECT_TRUE(err->Is(ErrorKind::kDeadlineExceeded)) << c.name;
  }
  // Timed-out previews leave nothing in the cache.
  EXPECT_EQ(service->PreviewCacheSize(), 0u);
}

TEST_F(OLEServiceTest, FailureTextsKeepTheNotReadyError) {
  // The host prints INIT_ERROR at start-up and exits with 10, so the bridge never becomes ready.
  host_.SetScenario("init error COM відсутній");
  auto service = std::make_shared<OLEService>(logger_, NewBridge(), 10s, 60s);
  for (const auto& c : AllOperations()) {
    auto err = c.op(*service, bg_);
    ASSERT_TRUE(err.has_value()) << c.name;
    // The operation prefix is followed by the bridge's own "OLE ..." text, which carries a retry
    // delay of at least one second; such failures are not time-outs.
    EXPECT_EQ(err->Message().rfind(c.failure_prefix + "OLE ", 0), 0u) << err->Message();
    EXPECT_NE(err->Message().find("OLE not ready, retry in"), std::string::npos) << c.name;
    EXPECT_TRUE(IsOLENotReady(*err)) << c.name;
    EXPECT_GE(err->RetryInSeconds().value_or(0), 1) << c.name;
    EXPECT_FALSE(err->Is(ErrorKind::kDeadlineExceeded)) << c.name;
  }
}

TEST_F(OLEServiceTest, LimitRunsOutInTheBridge) {
  // Neither command is ever answered, so only the service limits can end the calls: 300ms for the
  // sale and 200ms for the preview.
  host_.SetScenario("on FISCALRECEIPT hang\non GETCHECK hang");
  auto bridge = NewBridge();
  OLEService service(logger_, bridge, 200ms, 300ms);
  SaleRequest sale;
  sale.fiscal_number = kFn;
  auto started = std::chrono::steady_clock::now();
  auto sale_result = service.RegisterSale(bg_, sale);
  ASSERT_FALSE(sale_result.ok());
  EXPECT_EQ(sale_result.error().Message(), "час очікування реєстрації чека вичерпано (300ms)");
  EXPECT_TRUE(sale_result.error().Is(ErrorKind::kDeadlineExceeded));

  auto preview = service.GetCheckPreview(bg_, kFn, "5", 0);
  ASSERT_FALSE(preview.ok());
  EXPECT_EQ(preview.error().Message(), "час очікування перегляду чека вичерпано (200ms)");
  // Both calls together stay well below 3s, so neither waited on the host beyond its limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(service.PreviewCacheSize(), 0u);      // errors are never cached
  EXPECT_FALSE(bridge->WorkerPid().has_value());  // the worker was killed
  EXPECT_TRUE(bridge->Close().ok());
}

TEST_F(OLEServiceTest, RegisterFailuresPassThroughAsResults) {
  // The COM error is sent as ERR=HEX:...; the service decodes it into a successful result carrying
  // success false and the original text, not into an error.
  host_.SetScenario("on OPENSHIFT comerror Зміна вже відкрита");
  OLEService service(logger_, NewBridge(), 10s, 60s);
  auto r = service.OpenShift(bg_, kFn, "1");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->success);
  EXPECT_EQ(r->error, "Зміна вже відкрита");
  ASSERT_TRUE(service.Close().ok());
}

TEST_F(OLEServiceTest, PreviewCache) {
  // FOUND=1 makes the check exist, and STATUSBAR returns an attribute list that supplies its
  // lines.
  host_.SetScenario("on GETCHECK reply FOUND=1\non STATUSBAR text <r L1='рядок'/>");
  auto bridge = NewBridge();
  OLEService service(logger_, bridge, 10s, 60s);
  auto first = service.GetCheckPreview(bg_, kFn, "100", 0);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE((*first)->found);
  auto second = service.GetCheckPreview(bg_, kFn, "100", 0);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->get(), second->get());  // the same shared record
  // A repeated identical request is served from the cache, so the host saw only one GETCHECK.
  EXPECT_EQ(host_.Count("REQ GETCHECK"), 1u);

  // Another document type is another entry; the driver always asks type 0.
  ASSERT_TRUE(service.GetCheckPreview(bg_, kFn, "100", 1).ok());
  EXPECT_EQ(host_.Count("REQ GETCHECK"), 2u);

  // ClearData empties the cache, so the next identical request reaches the host again.
  service.ClearData();
  EXPECT_EQ(service.PreviewCacheSize(), 0u);
  ASSERT_TRUE(service.GetCheckPreview(bg_, kFn, "100", 0).ok());
  EXPECT_EQ(host_.Count("REQ GETCHECK"), 3u);
  EXPECT_TRUE(bridge->Close().ok());
}

TEST_F(OLEServiceTest, NotFoundIsCachedToo) {
  auto bridge = NewBridge();  // default scenario: FOUND=0
  OLEService service(logger_, bridge, 10s, 60s);
  auto a = service.GetCheckPreview(bg_, kFn, "404", 0);
  auto b = service.GetCheckPreview(bg_, kFn, "404", 0);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_FALSE((*b)->found);
  // The bridge's not-found text differs from the mock's "Check not found in COM object".
  EXPECT_EQ((*b)->error, "Check not found");
  // A negative answer is cached like a found one: the second call sent no request.
  EXPECT_EQ(host_.Count("REQ GETCHECK"), 1u);
  EXPECT_TRUE(bridge->Close().ok());
}

TEST_F(OLEServiceTest, FiftyFirstPreviewEvictsTheOldest) {
  auto bridge = NewBridge();
  OLEService service(logger_, bridge, 10s, 60s);
  // Ids 0 to 50 are all distinct, so each costs one GETCHECK, and the size must stay at or below
  // 50 throughout.
  for (int i = 0; i <= 50; ++i) {
    ASSERT_TRUE(service.GetCheckPreview(bg_, kFn, std::to_string(i), 0).ok());
    EXPECT_LE(service.PreviewCacheSize(), 50u);
  }
  EXPECT_EQ(service.PreviewCacheSize(), 50u);
  EXPECT_EQ(host_.Count("REQ GETCHECK"), 51u);
  ASSERT_TRUE(service.GetCheckPreview(bg_, kFn, "50", 0).ok());  // newest: cached
  EXPECT_EQ(host_.Count("REQ GETCHECK"), 51u);
  ASSERT_TRUE(service.GetCheckPreview(bg_, kFn, "1", 0).ok());  // still cached
  EXPECT_EQ(host_.Count("REQ GETCHECK"), 51u);
  ASSERT_TRUE(service.GetCheckPreview(bg_, kFn, "0", 0).ok());  // oldest: evicted, asked again
  EXPECT_EQ(host_.Count("REQ GETCHECK"), 52u);
  // Fetching id 0 again inserts it anew while the size stays capped at 50.
  EXPECT_EQ(service.PreviewCacheSize(), 50u);
  EXPECT_TRUE(bridge->Close().ok());
}

TEST_F(OLEServiceTest, Adapters) {
  // One STATUSBAR reply feeds several adapters: L1 and L2 become the lines, CheckID and FN the
  // check id and fiscal number, and Remainder the message balance; REPORTZ answering OK=False
  // turns into an unsuccessful report.
  host_.SetScenario(
      "on GETCHECK reply FOUND=1\n"
      "on STATUSBAR text <r L1='а' L2='б' CheckID='7' FN='400' Remainder='3' Err='0'/>\n"
      "on REPORTZ reply OK=False");
  auto bridge = NewBridge();
  auto service = std::make_shared<OLEService>(logger_, bridge, 10s, 60s);

  OLEReportServiceAdapter reports(service);
  auto x = reports.ReportX(bg_, kFn);
  ASSERT_TRUE(x.ok());
  EXPECT_TRUE(x->success);
  EXPECT_EQ(x->lines, (std::vector<std::string>{"а", "б"}));
  EXPECT_EQ(x->check_id, "7");
  EXPECT_EQ(x->fn, "400");
  auto z = reports.ReportZ(bg_, kFn);
  ASSERT_TRUE(z.ok());
  EXPECT_FALSE(z->success);
  EXPECT_TRUE(z->lines.empty());
  // A False answer yields this fixed error text and no lines.
  EXPECT_EQ(z->error, "Report returned False");

  OLEServiceAdapter queries(service);
  auto preview = queries.GetCheckPreview(bg_, kFn, "7", 0);
  ASSERT_TRUE(preview.ok());
  EXPECT_TRUE(preview->found);
  EXPECT_EQ(preview->lines, (std::vector<std::string>{"а", "б"}));
  auto balance = queries.GetMessageBalance(bg_, kFn, "7");
  ASSERT_TRUE(balance.ok());
  EXPECT_EQ(balance->balance, "3");

  OLESalesServiceAdapter sales(service);
  auto cash = sales.CashInOut(bg_, kFn, 500, 0);
  ASSERT_TRUE(cash.ok());
  EXPECT_TRUE(cash->success);
  // The cash operation's check number comes from CheckID in the status reply.
  EXPECT_EQ(cash->check_fiscal_number, "7");

  OLEKeyAdapter keys(service);
  auto op = keys.AddOperator(bg_, kFn, "n", "k", "p", "1");
  ASSERT_TRUE(op.ok());
  EXPECT_EQ(op->error, "");
  ASSERT_TRUE(service->Close().ok());
}

TEST_F(OLEServiceTest, SimulatedDriverSlowerThanTheLimit) {
  // The mock's 2s delay outruns both limits; GetShiftStatus shows the first limit, 100ms, and
  // ReportZ the second, 150ms.
  OLEService service(logger_, std::make_shared<MockOLEClient>(logger_, 2s), 100ms, 150ms);
  auto status = service.GetShiftStatus(bg_, kFn);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().Message(), "час очікування статусу зміни вичерпано (100ms)");
  auto z = service.ReportZ(bg_, kFn);
  ASSERT_FALSE(z.ok());
  EXPECT_EQ(z.error().Message(), "час очікування Z-звіту вичерпано (150ms)");
}

TEST_F(OLEServiceTest, SimulatedDriverWithinTheLimit) {
  // A 30ms delay under 2s limits lets all twelve operations succeed against the mock.
  auto service =
      std::make_shared<OLEService>(logger_, std::make_shared<MockOLEClient>(logger_, 30ms), 2s, 2s);
  for (const auto& c : AllOperations()) {
    auto err = c.op(*service, bg_);
    EXPECT_FALSE(err.has_value()) << c.name << ": " << (err ? err->Message() : "");
  }
}

}  // namespace
}  // namespace orvik::fiscal
