// The history replies are written straight into text. They must be byte for
// byte what the same replies built as boost::json trees give; the trees below
// are built the way the handlers built them before, key by key.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "devicedb/records.h"
#include "messaging/message.h"

namespace orvik::devicedb {
namespace {

namespace json = boost::json;

// Reference trees are built key by key because boost::json::object keeps insertion order, and the
// direct writer must emit keys in exactly this order for the byte-for-byte comparison to hold.
json::value Tree(const TaxRate& v) {
  return json::object{
      {"code", v.code}, {"letter", v.letter}, {"percent", v.percent}, {"excise", v.excise}};
}

json::value Tree(const ShiftData& v) {
  return json::object{{"id", v.id},
                      {"startDate", v.start_date},
                      {"endDate", v.end_date},
                      {"operatorName", v.operator_name},
                      {"operatorId", v.operator_id},
                      {"lastLocalCheckNumber", v.last_local_check_number}};
}

// Key order is the six fixed keys, then operatorName only when non-empty, then isCanceled,
// offlineStatus and mac, then shiftId only when non-zero. An omitted key leaves no gap, so the
// writer must skip it at the same point.
json::value Tree(const CheckData& v) {
  json::object o{{"id", v.id},
                 {"documentType", v.document_type},
                 {"checkNumber", v.check_number},
                 {"fiscalNumber", v.fiscal_number},
                 {"dateTime", v.date_time},
                 {"totalSum", v.total_sum}};
  if (!v.operator_name.empty()) o["operatorName"] = v.operator_name;
  o["isCanceled"] = v.is_canceled;
  o["offlineStatus"] = v.offline_status;
  o["mac"] = v.mac;
  if (v.shift_id != 0) o["shiftId"] = v.shift_id;
  return o;
}

json::value Tree(const CheckItem& v) {
  return json::object{{"code", v.code},         {"name", v.name},   {"unitName", v.unit_name},
                      {"quantity", v.quantity}, {"price", v.price}, {"taxLetter", v.tax_letter},
                      {"uktzed", v.uktzed}};
}

// An empty input gives an empty array, which is the expected form for items and tax rates. The
// checks and shifts trees below put null in its place themselves.
template <typename T>
json::array TreeList(const std::vector<T>& list) {
  json::array a;
  for (const auto& v : list) a.push_back(Tree(v));
  return a;
}

// A failed result records a test failure and yields an empty string, so the comparison that
// follows also fails instead of reading an error as a value.
std::string Text(const Result<messaging::JsonText>& r) {
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? r->str() : std::string();
}

// Texts as a register database may hold them: Cyrillic, quotes, control
// characters, U+0098 and the lone Windows-1251 byte 0x98, a cut-off
// character, and plain empty texts.
const std::vector<std::string> kTexts = {"",
                                         "Кава \"Лате\" 0,3 л",
                                         "tab\there\nline\r\\end",
                                         "\x01\x1f",
                                         "U+0098 \xC2\x98 byte \x98 end",
                                         "cut \xD0",
                                         "ТОВ «Ромашка»"};
// Besides zero and ±1, these hold a value past the 32-bit range and both int64 extremes, so the
// writer's integer formatting is checked at its limits.
const std::vector<int64_t> kInts = {
    0, 1, -1, 3000000001, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()};
// Whole, fractional, negative, very large, subnormal and many-digit amounts exercise the double
// formatting; 12.0 must come out as 12, as the wire-form test below shows.
const std::vector<double> kReals = {0.0, 12.0, 1234.5, 0.1, -7.25, 1e21, 5e-324, 99999999.99};

// The accessors cycle by modulo, and callers offset the index per field to mix values. With seven
// texts, TextAt(9) is kTexts[2] and TextAt(10) is kTexts[3].
const std::string& TextAt(size_t i) { return kTexts[i % kTexts.size()]; }
int64_t IntAt(size_t i) { return kInts[i % kInts.size()]; }
double RealAt(size_t i) { return kReals[i % kReals.size()]; }

std::vector<CheckData> Checks(size_t n) {
  std::vector<CheckData> out;
  for (size_t i = 0; i < n; ++i) {
    CheckData c;
    c.id = IntAt(i);
    c.document_type = IntAt(i + 1);
    c.check_number = IntAt(i + 2);
    c.fiscal_number = TextAt(i);
    c.date_time = TextAt(i + 1);
    c.total_sum = RealAt(i);
    c.operator_name = i % 2 ? TextAt(i + 2) : "";  // omitted when empty
    // Every third row is cancelled, so both boolean values appear.
    c.is_canceled = i % 3 == 0;
    c.offline_status = IntAt(i + 3);
    c.mac = TextAt(i + 3);
    // For odd i, i % 6 is 1, 3 or 5, so IntAt(i) is 1, 3000000001 or INT64_MIN and never 0. Odd
    // rows therefore always carry shiftId, and even rows never do.
    c.shift_id = i % 2 ? IntAt(i) : 0;  // omitted when 0
    out.push_back(c);
  }
  return out;
}

std::vector<ShiftData> Shifts(size_t n) {
  std::vector<ShiftData> out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back({IntAt(i), TextAt(i), TextAt(i + 1), TextAt(i + 2), TextAt(i + 3), IntAt(i + 1)});
  }
  return out;
}

std::vector<CheckItem> Items(size_t n) {
  std::vector<CheckItem> out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back({TextAt(i), TextAt(i + 1), TextAt(i + 2), RealAt(i), RealAt(i + 1), TextAt(i + 3),
                   TextAt(i + 4)});
  }
  return out;
}

std::vector<TaxRate> Rates(size_t n) {
  std::vector<TaxRate> out;
  // Even rows have excise true and odd rows false.
  for (size_t i = 0; i < n; ++i) out.push_back({IntAt(i), TextAt(i), RealAt(i), i % 2 == 0});
  return out;
}

TEST(HistoryPayloadTest, SameTextAsTheTreeForAwkwardValues) {
  // 0 rows (null or empty list), 1 row, and enough rows to cycle through
  // every awkward value in every field.
  for (size_t n : {0, 1, 60}) {
    SCOPED_TRACE(n);
    // The top-level fiscal number also cycles with n: n = 0, 1 and 60 pick kTexts[4], kTexts[5]
    // and kTexts[1].
    const std::string fn = TextAt(n + 4);
    {
      auto list = Checks(n);
      // An empty checks list is expected as null, not [], matching the wire form asserted in the
      // next test.
      json::object tree{{"fiscalNumber", fn},
                        {"shiftId", IntAt(n + 4)},
                        {"checks", list.empty() ? json::value(nullptr) : TreeList(list)}};
      EXPECT_EQ(Text(ChecksPayload(fn, IntAt(n + 4), list)), messaging::ToJsonText(tree));
    }
    {
      auto list = Shifts(n);
      json::object tree{{"fiscalNumber", fn},
                        {"shifts", list.empty() ? json::value(nullptr) : TreeList(list)}};
      EXPECT_EQ(Text(ShiftsPayload(fn, list)), messaging::ToJsonText(tree));
    }
    {
      auto list = Items(n);
      // Items, unlike checks and shifts, stay an array even when the list is empty.
      json::object tree{
          {"fiscalNumber", fn}, {"checkFiscalNumber", TextAt(n + 5)}, {"items", TreeList(list)}};
      EXPECT_EQ(Text(CheckItemsPayload(fn, TextAt(n + 5), list)), messaging::ToJsonText(tree));
    }
    {
      auto list = Rates(n);
      json::object tree{{"fiscalNumber", fn}, {"taxRates", TreeList(list)}};
      EXPECT_EQ(Text(TaxRatesPayload(fn, list)), messaging::ToJsonText(tree));
    }
  }
  // Checks(i + 1).back() is row i, so the eight results cover both odd rows, which have
  // operatorName and shiftId, and even rows, which have neither.
  for (size_t i = 0; i < 8; ++i) {
    CheckSearchResult found{Checks(i + 1).back(), Shifts(i + 1).back(),
                            DeviceSearchInfo{TextAt(i), "/db", TextAt(i + 1)}};
    // Only the fiscal number and company of the device info appear in the expected tree.
    json::object tree{{"check", Tree(found.check)},
                      {"shift", Tree(found.shift)},
                      {"deviceFiscalNumber", found.device_info.fiscal_number},
                      {"deviceCompany", found.device_info.company}};
    EXPECT_EQ(Text(CheckSearchPayload(found)), messaging::ToJsonText(tree)) << i;
  }
}

TEST(HistoryPayloadTest, EmptyListsAndOmittedKeysInTheirWireForm) {
  EXPECT_EQ(Text(ChecksPayload("1", 5, {})), R"({"fiscalNumber":"1","shiftId":5,"checks":null})");
  EXPECT_EQ(Text(ShiftsPayload("1", {})), R"({"fiscalNumber":"1","shifts":null})");
  EXPECT_EQ(Text(CheckItemsPayload("1", "2", {})),
            R"({"fiscalNumber":"1","checkFiscalNumber":"2","items":[]})");
  EXPECT_EQ(Text(TaxRatesPayload("1", {})), R"({"fiscalNumber":"1","taxRates":[]})");
  // A default CheckData has an empty operator name and shift id 0, so neither optional key appears
  // in the expected text. The whole amount 12.0 is written as 12.
  CheckData c;
  c.id = 7;
  c.fiscal_number = "FN";
  c.total_sum = 12.0;
  // The top-level shiftId 0 is still written; only the per-check key is dropped at 0.
  EXPECT_EQ(Text(ChecksPayload("1", 0, {c})),
            R"({"fiscalNumber":"1","shiftId":0,"checks":[{"id":7,"documentType":0,)"
            R"("checkNumber":0,"fiscalNumber":"FN","dateTime":"","totalSum":12,)"
            R"("isCanceled":false,"offlineStatus":0,"mac":""}]})");
}

TEST(HistoryPayloadTest, NonFiniteAmountFailsTheReply) {
  // A text column holding "nan" or "inf" reads as a non-finite amount, which
  // JSON cannot carry: the reply cannot be written (as with the tree).
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    // One bad amount in the middle row is enough to fail the whole reply, not just that row.
    auto checks = Checks(3);
    checks[1].total_sum = bad;
    EXPECT_FALSE(ChecksPayload("1", 1, checks).ok());
    auto items = Items(2);
    items[1].price = bad;
    EXPECT_FALSE(CheckItemsPayload("1", "2", items).ok());
  }
}

}  // namespace
}  // namespace orvik::devicedb
