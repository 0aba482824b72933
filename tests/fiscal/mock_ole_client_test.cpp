/*
 * Tests MockOLEClient, the simulated fiscal driver. Its answers are derived from the request, so
 * the same input gives the same check number and text every time. Calls wait the configured delay
 * while honouring the context's cancellation and deadline. The fixture builds a client with zero
 * delay and an in-memory log sink, so tests can inspect what was logged.
 */
#include "fiscal/mock_ole_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "fiscal/fake_host.h"

namespace orvik::fiscal {
namespace {

using namespace std::chrono_literals;
using testing::MemorySink;

class MockOLEClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  std::shared_ptr<logging::Logger> logger_ = testing::TestLogger(sink_);
  // Zero delay keeps these tests fast; DelayAndCancellation builds its own slower clients.
  MockOLEClient mock_{logger_, 0ms};
  Context bg_ = Context::Background();
};

TEST_F(MockOLEClientTest, SaleNumberIsDeterministic) {
  SaleRequest sale;
  sale.fiscal_number = "1";
  sale.uuid = "u1";
  // h = (117 * 31 + 49) * 31 + 49 = 114005
  auto a = mock_.RegisterSale(bg_, sale);
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a->success);
  // The check number is MOCK followed by the hash zero-padded to eight digits, so 114005 becomes
  // 00114005.
  EXPECT_EQ(a->check_fiscal_number, "MOCK00114005");
  auto b = mock_.RegisterSale(bg_, sale);
  EXPECT_EQ(b->check_fiscal_number, a->check_fiscal_number);
  EXPECT_EQ(b->lines, a->lines);
  // 114005 % 3 + 2 = 4 goods, rows 5, 6, 7, 0
  EXPECT_EQ(a->lines.size(), 6u + 8u + 11u);
  EXPECT_EQ(a->lines[6], "Кава розчинна 100г");
  EXPECT_EQ(a->lines[12], "Хліб білий наріз.");
  EXPECT_EQ(a->lines[4], "   ФІСКАЛЬНИЙ ЧЕК (ПРОДАЖ)");
  // The footer's sixth row, index 6 + 8 + 5 = 19, names the check number.
  EXPECT_EQ(a->lines[19], "ФН чека: MOCK00114005");

  // operation_type 1 switches the title row at index 4 to the return wording.
  sale.operation_type = 1;
  EXPECT_EQ(mock_.RegisterSale(bg_, sale)->lines[4], "   ФІСКАЛЬНИЙ ЧЕК (ПОВЕРНЕННЯ)");

  // Long inputs wrap the 64-bit hash; the number stays eight digits.
  sale.uuid = std::string(500, 'z') + "ґ";
  auto wrapped = mock_.RegisterSale(bg_, sale);
  ASSERT_EQ(wrapped->check_fiscal_number.size(), 12u);
  EXPECT_EQ(wrapped->check_fiscal_number.substr(0, 4), "MOCK");
  for (char c : wrapped->check_fiscal_number.substr(4)) EXPECT_TRUE(c >= '0' && c <= '9');
}

TEST_F(MockOLEClientTest, PreviewFoundAndNotFound) {
  // Both ids must come back not found, including "01", which differs from the found id "1" only by
  // a leading zero.
  for (const char* missing : {"9", "01"}) {
    auto r = mock_.GetCheckPreview(bg_, "400", missing, 0);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->found) << missing;
    EXPECT_EQ(r->error, "Check not found in COM object");
  }
  auto r = mock_.GetCheckPreview(bg_, "400", "1", 0);  // h = 49: three goods, rows 1, 2, 3
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->found);
  EXPECT_EQ(r->check_id, "1");
  EXPECT_EQ(r->fn, "400");
  EXPECT_EQ(r->line_count, static_cast<int64_t>(r->lines.size()));
  std::vector<std::string> want_goods = {
      "Молоко 2.5% 1л",          "  2.000 x 45.90 = 91.80", "Цукор 1кг",
      "  1.000 x 38.00 = 38.00", "Масло вершк. 82%",        "  1.000 x 89.50 = 89.50",
  };
  ASSERT_EQ(r->lines.size(), 6u + 6u + 11u);
  EXPECT_EQ(std::vector<std::string>(r->lines.begin() + 6, r->lines.begin() + 12), want_goods);
  EXPECT_EQ(r->lines[2], "    ФН ПРРО: 400");
  EXPECT_EQ(r->lines[3], std::string(32, '='));
  // The total is the sum of the three goods, 91.80 + 38.00 + 89.50 = 219.30, and the cash line
  // repeats it.
  EXPECT_EQ(r->lines[13], "СУМА:              219.30 грн");
  EXPECT_EQ(r->lines[15], "ГОТІВКА:            219.30 грн");
  EXPECT_EQ(r->lines[17], "ФН чека: 1");
  EXPECT_EQ(r->lines[18], "Касир: Демо Касир");
  EXPECT_EQ(r->lines[21], "      ДЯКУЄМО ЗА ПОКУПКУ!");
  EXPECT_EQ(mock_.GetCheckPreview(bg_, "400", "1", 1)->lines[4], "   ФІСКАЛЬНИЙ ЧЕК (ПОВЕРНЕННЯ)");
}

TEST_F(MockOLEClientTest, Reports) {
  auto x = mock_.ReportX(bg_, "400");
  ASSERT_TRUE(x.ok());
  EXPECT_TRUE(x->success);
  EXPECT_EQ(x->fn, "400");
  ASSERT_EQ(x->lines.size(), 20u);
  EXPECT_EQ(x->lines[4], "       X-ЗВІТ");
  EXPECT_EQ(x->lines[6].rfind("Дата: ", 0), 0u);
  // The date varies, so only its prefix and byte length are checked; the Cyrillic prefix is
  // multi-byte, so the length is taken from a sample string of the same format.
  EXPECT_EQ(x->lines[6].size(), std::string("Дата: 01.03.2025").size());
  EXPECT_EQ(x->lines[19], "");
  EXPECT_EQ(mock_.ReportZ(bg_, "400")->lines[4], "       Z-ЗВІТ");
  auto p = mock_.ReportPeriod(bg_, "400", "2025-03-01", "31.3.2025");
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p->lines.size(), 20u);
  // The ISO start date is rewritten as day.month.year, while the end date, already dotted, is
  // printed as given.
  EXPECT_EQ(p->lines[6], "Період: 01.03.2025 - 31.3.2025");
  EXPECT_EQ(p->lines[16], "Кількість змін:             14");
}

TEST_F(MockOLEClientTest, FixedRecords) {
  auto s = mock_.GetShiftStatus(bg_, "400");
  EXPECT_TRUE(s->shift_open);
  EXPECT_EQ(s->shift_number, 1);
  EXPECT_EQ(s->shift_start.size(), std::string("01.03.2025 10:15:30").size());
  EXPECT_EQ(mock_.OpenShift(bg_, "400", "1")->shift_number, 1);
  EXPECT_EQ(mock_.CashInOut(bg_, "400", 1, 0)->check_fiscal_number, "MOCKCASH");
  auto url = mock_.GetCheckCloudURL(bg_, "400", "9", 2);
  EXPECT_TRUE(url->found);
  EXPECT_NE(url->url.find("/check/400/9?type=2"), std::string::npos);
  EXPECT_EQ(mock_.GetMessageBalance(bg_, "400", "9")->balance, "45");
  EXPECT_EQ(mock_.SendMessage(bg_, "400", "9", "380")->info, "Залишок повідомлень: 44");
  auto op = mock_.AddOperator(bg_, "400", "Оператор", "k", "top-secret", "123");
  EXPECT_FALSE(op->updated);
  EXPECT_EQ(op->name, "Оператор");
  EXPECT_EQ(op->inn, "123");
  // The password argument passed to AddOperator must not appear in any logged line.
  for (const auto& line : sink_->Lines()) EXPECT_EQ(line.find("top-secret"), std::string::npos);
  EXPECT_TRUE(mock_.Close().ok());
}

TEST_F(MockOLEClientTest, DelayAndCancellation) {
  MockOLEClient slow(logger_, 150ms);
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(slow.GetShiftStatus(bg_, "1").ok());
  // The 150ms delay is waited in full when nothing cancels it.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);

  MockOLEClient very_slow(logger_, 10s);
  Context ctx = Context::Background().WithCancel();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  started = std::chrono::steady_clock::now();
  auto r = very_slow.ReportX(ctx, "1");
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrorKind::kCancelled));
  // Cancelling after about 50ms must cut the 10s delay short, well under 2s, and report kCancelled
  // rather than a deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

  // A 30ms deadline on the context ends the wait with kDeadlineExceeded instead.
  auto late = very_slow.OpenShift(Context::Background().WithTimeout(30ms), "1", "2");
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().Is(ErrorKind::kDeadlineExceeded));
}

}  // namespace
}  // namespace orvik::fiscal
