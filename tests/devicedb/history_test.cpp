// History queries, the receipt search and the operator update.
#include <gtest/gtest.h>

#include "devicedb/database_reader.h"
#include "test_util.h"

namespace orvik::devicedb {
namespace {

using namespace std::chrono_literals;
using testing::MakeDb;
using testing::TempDir;
using testing::TestLog;

// The members are built in declaration order. The paths a and b and the reader depend on dir and
// log, which come first, so moving them up would use a folder or logger that does not exist yet.
struct HistoryFixture : ::testing::Test {
  TempDir dir;
  TestLog log;
  std::string a = dir.File("a.db");
  std::string b = dir.File("b.db");
  std::shared_ptr<DatabaseReader> reader =
      DatabaseReader::New(log.logger, ReaderOptions{}, dir.path(), nullptr);
  Context ctx = Context::Background();

  // Shift 1 is closed. Shift 2's end is the text 'NULL', and shift 3's is a real SQL NULL. KSEF
  // rows are inserted out of id order, and one has a NULL id. The '%' and '_' fiscal numbers test
  // that the search treats them literally. Shift 99 has no SHIFTS row. CHECKBODY holds a name with
  // padding and a "~`~" tail, plus a line that is all NULLs.
  void SetUp() override {
    MakeDb(a, std::string(testing::kSchema) + R"sql(
      INSERT INTO SHIFTS VALUES (1, '2026-03-01 08:00:00', '2026-03-01 20:00:00', 'Коваленко', '1', 10),
                                (2, '2026-03-02 08:00:00', 'NULL', 'Шевчук', '2', 14),
                                (3, '2026-03-03 08:00:00', NULL, NULL, NULL, NULL);
      INSERT INTO KSEF VALUES (1, 5, 11, '100', '2026-03-02 08:00:00', 0, 0, 'm1', 2, NULL),
                              (3, 0, 13, '1397400003', '2026-03-02 09:30:00', 12.5, 2, 'm3', 2, '7'),
                              (2, 0, 12, '1397400002', '2026-03-02 09:00:00', 245.75, 0, 'm2', 2, '6'),
                              (NULL, 0, 14, '1397400004', '2026-03-02 10:00:00', 1, 0, 'm4', 2, '8'),
                              (5, 0, 1, 'a%b_c', '2026-03-01 09:00:00', 1, 0, 'm5', 1, '9'),
                              (6, 0, 2, 'axbyc', '2026-03-01 09:10:00', 1, 0, 'm6', 1, '10'),
                              (7, 0, 3, '555', '2026-03-01 09:20:00', 1, 0, 'm7', 99, '11');
      INSERT INTO CHECKBODY VALUES (2, 6, '1003', '  Молоко 2,6%  ~`~4820000000001 extra', 'шт', 2, 45.9, 'А', '0401201100'),
                                   (1, 6, '1001', 'Хліб  ', 'шт', 1, 32.5, 'А', '1905901000'),
                                   (3, 7, '1008', 'Цукор', 'кг', 1.25, 34.9, 'А', '1701990000'),
                                   (4, 6, NULL, NULL, NULL, NULL, NULL, NULL, NULL);
      INSERT INTO TAXES VALUES (2, 'Б', 0, 7), (1, 'А', 0, 20), (4, 'Г', 5, 5);
      INSERT INTO operators VALUES (1, 'Коваленко', 'k', '1111111111');
    )sql");
    // Database b repeats fiscal number 1397400002, so search order decides which register is
    // reported, and adds 777, which only b has.
    MakeDb(b, std::string(testing::kSchema) + R"sql(
      INSERT INTO SHIFTS VALUES (1, '2026-04-01 08:00:00', 'NULL', 'Інший', '1', 1);
      INSERT INTO KSEF VALUES (1, 0, 1, '1397400002', '2026-04-01 09:00:00', 1, 0, 'mb', 1, '1'),
                              (2, 0, 2, '777', '2026-04-01 09:00:00', 2, 0, 'mb2', 1, '2');
    )sql");
  }
};

TEST_F(HistoryFixture, ShiftsBetweenTextBoundsNewestFirst) {
  auto all = reader->QueryShifts(ctx, a, "2026-03-01 00:00:00", "2026-03-31 23:59:59");
  ASSERT_TRUE(all.ok()) << all.error().Message();
  ASSERT_EQ(all->size(), 3u);
  // The newest shift comes first, so id 3 leads. Its SQL NULL end reads as an empty string, while
  // shift 2 keeps the literal text "NULL".
  EXPECT_EQ((*all)[0].id, 3);
  EXPECT_EQ((*all)[0].end_date, "");  // NULL reads as empty
  EXPECT_EQ((*all)[1].end_date, "NULL");
  EXPECT_EQ((*all)[1].operator_name, "Шевчук");
  EXPECT_EQ((*all)[1].last_local_check_number, 14);
  // Equal bounds still match a shift that starts exactly at that second, so the range is inclusive
  // at both ends.
  auto exact = reader->QueryShifts(ctx, a, "2026-03-02 08:00:00", "2026-03-02 08:00:00");
  ASSERT_EQ(exact->size(), 1u);
  EXPECT_EQ((*exact)[0].id, 2);
  auto none = reader->QueryShifts(ctx, a, "2025-01-01 00:00:00", "2025-12-31 23:59:59");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(HistoryFixture, ChecksOfAShiftOldestFirstSkippingRowsWithoutId) {
  auto checks = reader->QueryChecks(ctx, a, 2);
  ASSERT_TRUE(checks.ok()) << checks.error().Message();
  // Shift 2 has four KSEF rows, but the one without an id is skipped and logged once. The rest are
  // sorted by date, not id: 08:00 (doctype 5), then 09:00 (id 2), then 09:30 (id 3).
  ASSERT_EQ(checks->size(), 3u);
  EXPECT_EQ((*checks)[0].document_type, 5);
  EXPECT_EQ((*checks)[1].fiscal_number, "1397400002");
  EXPECT_DOUBLE_EQ((*checks)[1].total_sum, 245.75);
  EXPECT_EQ((*checks)[2].offline_status, 2);
  EXPECT_EQ((*checks)[2].shift_id, 0);  // only the search fills it
  EXPECT_EQ(log.sink->Count("Failed to scan check row"), 1);
}

TEST_F(HistoryFixture, AmountsThatAreNotFiniteNumbersMakeTheirRowUnreadable) {
  // Text the C library would read as NaN or infinity, and a REAL that
  // overflowed: a reply holding any of them could not be written at all.
  std::string c = dir.File("c.db");
  // 'nan' and 'inf' are text, and 9e999 overflows to an infinite REAL. Only the '12.50' row gives
  // a finite total, and the item with 'infinity' as its quantity is dropped the same way.
  MakeDb(c, std::string(testing::kSchema) + R"sql(
    INSERT INTO KSEF VALUES (1, 0, 1, '1', '2026-03-02 09:00:00', 'nan', 0, 'm1', 2, '1'),
                            (2, 0, 2, '2', '2026-03-02 09:01:00', 'inf', 0, 'm2', 2, '2'),
                            (3, 0, 3, '3', '2026-03-02 09:02:00', 9e999, 0, 'm3', 2, '3'),
                            (4, 0, 4, '4', '2026-03-02 09:03:00', '12.50', 0, 'm4', 2, '4');
    INSERT INTO CHECKBODY VALUES (1, 4, '1', 'Хліб', 'шт', 'infinity', 10, 'А', '1'),
                                 (2, 4, '2', 'Сіль', 'шт', 1, 9.5, 'А', '2');
  )sql");
  auto checks = reader->QueryChecks(ctx, c, 2);
  ASSERT_TRUE(checks.ok()) << checks.error().Message();
  ASSERT_EQ(checks->size(), 1u);
  EXPECT_EQ((*checks)[0].fiscal_number, "4");
  EXPECT_DOUBLE_EQ((*checks)[0].total_sum, 12.5);
  // Each of the three rejected receipts logs one scan failure, while the query as a whole still
  // succeeds.
  EXPECT_EQ(log.sink->Count("Failed to scan check row"), 3);
  auto items = reader->QueryCheckItems(ctx, c, "4");
  ASSERT_TRUE(items.ok()) << items.error().Message();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].name, "Сіль");
}

TEST_F(HistoryFixture, RowsHandedOutOneByOneCarryNothingOverFromTheRowBefore) {
  // The record handed to the visitor is reused from row to row: NULLs must
  // read as empty or 0, not as the previous row's values.
  const std::string c = dir.File("c.db");
  // Row 2 has NULLs wherever row 1 has values, so any field not cleared between rows would show
  // row 1's data.
  MakeDb(c, std::string(testing::kSchema) + R"sql(
    INSERT INTO KSEF VALUES (1, 1, 1, '1397400001', '2026-05-01 09:00:00', 10, 2, 'mac-1', 4, '1'),
                            (2, NULL, NULL, NULL, '2026-05-01 09:10:00', NULL, NULL, NULL, 4, '2'),
                            (NULL, 0, 3, 'skipped', '2026-05-01 09:20:00', 1, 0, 'x', 4, '3'),
                            (4, 0, 4, '1397400004', '2026-05-01 09:30:00', 4.5, 0, '', 4, '4');
  )sql");
  std::vector<CheckData> seen;
  Status st = reader->ForEachCheck(ctx, c, 4, [&](const CheckData& ch) { seen.push_back(ch); });
  ASSERT_TRUE(st.ok()) << st.error().Message();
  // Both the visitor path and QueryChecks must skip the id-less row and leave row 2's fields empty
  // or zero.
  ASSERT_EQ(seen.size(), 3u);  // the row without an id is skipped
  EXPECT_EQ(seen[0].fiscal_number, "1397400001");
  EXPECT_EQ(seen[0].mac, "mac-1");
  EXPECT_EQ(seen[1].id, 2);
  EXPECT_EQ(seen[1].document_type, 0);
  EXPECT_EQ(seen[1].check_number, 0);
  EXPECT_EQ(seen[1].fiscal_number, "");
  EXPECT_EQ(seen[1].mac, "");
  EXPECT_EQ(seen[1].total_sum, 0);
  EXPECT_EQ(seen[1].offline_status, 0);
  EXPECT_EQ(seen[2].id, 4);
  EXPECT_EQ(seen[2].fiscal_number, "1397400004");
  EXPECT_EQ(seen[2].mac, "");
  EXPECT_EQ(seen[2].total_sum, 4.5);
  EXPECT_EQ(log.sink->Count("Failed to scan check row"), 1);
  auto listed = reader->QueryChecks(ctx, c, 4);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[1].fiscal_number, "");
  EXPECT_EQ((*listed)[2].mac, "");
}

TEST_F(HistoryFixture, ItemsOfAReceiptWithCleanedNames) {
  // Items are found through the receipt's check id and come back in line-id order. Names are
  // trimmed, and everything from "~`~" on is dropped, so the padded milk name becomes "Молоко
  // 2,6%".
  auto items = reader->QueryCheckItems(ctx, a, "1397400002");
  ASSERT_TRUE(items.ok()) << items.error().Message();
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0].name, "Хліб");
  EXPECT_EQ((*items)[1].name, "Молоко 2,6%");
  EXPECT_DOUBLE_EQ((*items)[1].quantity, 2);
  // The all-NULL line is kept, not skipped, and its fields read as empty or zero.
  EXPECT_EQ((*items)[2].code, "");  // a line of NULLs reads as empty values
  auto unknown = reader->QueryCheckItems(ctx, a, "no such receipt");
  ASSERT_TRUE(unknown.ok());
  EXPECT_TRUE(unknown->empty());
}

TEST_F(HistoryFixture, TaxRatesAndOperators) {
  auto rates = reader->QueryTaxRates(ctx, a);
  ASSERT_TRUE(rates.ok());
  // The tax rates come back in first-column order even though they were inserted as 2, 1, 4. Only
  // the row with a nonzero third value, 'Г', reads as excise.
  ASSERT_EQ(rates->size(), 3u);
  EXPECT_EQ((*rates)[0].letter, "А");
  EXPECT_DOUBLE_EQ((*rates)[0].percent, 20);
  EXPECT_FALSE((*rates)[0].excise);
  EXPECT_TRUE((*rates)[2].excise);

  // A database file that does not exist gives an error rather than an empty list.
  auto missing = reader->QueryTaxRates(ctx, dir.File("absent.db"));
  ASSERT_FALSE(missing.ok());

  // An operator id that does not exist is not an error; names with quotes
  // are stored as given.
  ASSERT_TRUE(reader->UpdateOperator(ctx, a, 42, "x", "y").ok());
  // The quotes and the SQL-like text must come back unchanged. They must not end the statement or
  // change the table, which still has its one row.
  ASSERT_TRUE(reader->UpdateOperator(ctx, a, 1, "О'Коннор'; DROP TABLE operators; --", "2").ok());
  auto ops = reader->QueryOperators(ctx, "", a);
  ASSERT_TRUE(ops.ok());
  ASSERT_EQ(ops->size(), 1u);
  EXPECT_EQ((*ops)[0].operator_name, "О'Коннор'; DROP TABLE operators; --");
  EXPECT_EQ((*ops)[0].inn, "2");
}

TEST_F(HistoryFixture, ReceiptSearch) {
  std::vector<DeviceSearchInfo> both = {{"4001", a, "Перша"}, {"4002", b, "Друга"}};
  // Blanks around the number are ignored; the first register that has it wins.
  auto found = reader->SearchCheckByFiscalNumber(ctx, "  1397400002 ", both);
  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_EQ(found->device_info.fiscal_number, "4001");
  EXPECT_EQ(found->device_info.company, "Перша");
  // shift_id is filled only by the search. Here it is 2, and the matching shift row is loaded with
  // it.
  EXPECT_EQ(found->check.shift_id, 2);
  EXPECT_EQ(found->shift.id, 2);
  EXPECT_EQ(found->shift.end_date, "NULL");
  std::vector<DeviceSearchInfo> reversed = {both[1], both[0]};
  EXPECT_EQ(
      reader->SearchCheckByFiscalNumber(ctx, "1397400002", reversed)->device_info.fiscal_number,
      "4002");
  // Found in the second register after the first had nothing.
  EXPECT_EQ(reader->SearchCheckByFiscalNumber(ctx, "777", both)->device_info.fiscal_number, "4002");

  struct Miss {
    const char* term;
    const char* similar;  // the debug count of fiscal numbers containing it
  };
  // Misses are counted against database a alone. "13974" is contained in three fiscal numbers. "%"
  // and "_" each match only the one number that holds that character, which shows they are not
  // treated as wildcards. The backslash and the quoted text match none.
  for (const Miss& m : {Miss{"13974", "similar_count=3"}, Miss{"%", "similar_count=1"},
                        Miss{"_", "similar_count=1"}, Miss{"x\\", "similar_count=0"},
                        Miss{"' OR 1=1 --", "similar_count=0"}}) {
    SCOPED_TRACE(m.term);
    TestLog l;
    // Each miss gets its own reader and log, so the similar_count line checked belongs to that one
    // search.
    auto r2 = DatabaseReader::New(l.logger, ReaderOptions{}, dir.path(), nullptr);
    auto miss = r2->SearchCheckByFiscalNumber(ctx, m.term, {both[0]});
    ASSERT_FALSE(miss.ok());
    EXPECT_EQ(miss.error().Message(),
              std::string("check with fiscal number ") + m.term + " not found in 1 device(s)");
    EXPECT_TRUE(l.sink->Contains(m.similar)) << m.similar;
  }
  // A document whose shift is missing is not found; an empty list finds nothing.
  EXPECT_FALSE(reader->SearchCheckByFiscalNumber(ctx, "555", both).ok());
  // With no registers, nothing is searched and the message counts 0 devices. 555 exists only in a
  // document whose shift 99 has no row, so it is not found either.
  auto empty = reader->SearchCheckByFiscalNumber(ctx, "555", {});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "check with fiscal number 555 not found in 0 device(s)");
  // A register without a database is skipped, not fatal.
  std::vector<DeviceSearchInfo> broken = {{"4003", dir.File("none.db"), ""}, both[1]};
  // The missing database is passed over and the number is still found in b.
  EXPECT_TRUE(reader->SearchCheckByFiscalNumber(ctx, "777", broken).ok());
}

TEST_F(HistoryFixture, QueriesStopAtTheCallersDeadline) {
  const std::string slow = dir.File("slow.db");
  // SHIFTS is an endless recursive view, so the query can only end when the 200 ms deadline
  // interrupts it.
  MakeDb(slow,
         "CREATE VIEW SHIFTS AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
         "SELECT x AS ID, 'b' AS DATEBEG, 'e' AS DATEEND, 'o' AS ONAME, '1' AS OPERATORID, "
         "0 AS LASTLOCALCHECKNUMBER FROM c;");
  Context limited = ctx.WithTimeout(200ms);
  auto started = std::chrono::steady_clock::now();
  auto r = reader->QueryShifts(limited, slow, "a", "c");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsTimeout(r.error(), limited));
  EXPECT_TRUE(r.error().Is(ErrorKind::kDeadlineExceeded)) << r.error().Message();
  // The 3 s bound shows the interrupt came near the deadline rather than after a long scan.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST(HistoryOnDemoFolder, BusiestShiftAndItsReceipts) {
  const auto& demo = testing::DemoFolder();
  ASSERT_FALSE(demo.registers.empty());
  const auto& reg = demo.registers[0];
  TestLog log;
  auto reader = DatabaseReader::New(log.logger, ReaderOptions{}, demo.tarvel_path, nullptr);
  auto checks = reader->QueryChecks(Context::Background(), reg.db_path, reg.busiest_shift_id);
  ASSERT_TRUE(checks.ok());
  // The shared generated folder records how many documents its busiest shift holds, and the query
  // must return exactly that many.
  EXPECT_EQ(static_cast<int64_t>(checks->size()), reg.busiest_shift_documents);
  for (size_t i = 1; i < checks->size(); ++i) {
    // Dates use a fixed zero-padded layout, so comparing them as text confirms oldest-first order.
    EXPECT_LE((*checks)[i - 1].date_time, (*checks)[i].date_time);
  }
  auto items =
      reader->QueryCheckItems(Context::Background(), reg.db_path, reg.last_sale_fiscal_number);
  ASSERT_TRUE(items.ok());
  EXPECT_FALSE(items->empty());
  // No returned item name may still contain the "~`~" marker, so the name cleaning also applies to
  // the generated data.
  for (const auto& it : *items) EXPECT_EQ(it.name.find("~`~"), std::string::npos);
}

}  // namespace
}  // namespace orvik::devicedb
