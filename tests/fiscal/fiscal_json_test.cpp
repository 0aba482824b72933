/*
 * Checks the JSON mapping of the fiscal request and result types. Requests are decoded from
 * payload text with messaging::DecodePayloadText. Results are serialized through
 * boost::json::value_from and compared as exact strings, so both member order and the choice of
 * which empty members are dropped are fixed by these expectations.
 */
#include "fiscal/fiscal_json.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

namespace orvik::fiscal {
namespace {

// Serializes any type that has a value_from conversion; serialize writes no whitespace, so
// expected texts must be compact and in member order.
std::string Json(const auto& v) { return boost::json::serialize(boost::json::value_from(v)); }

TEST(FiscalJson, SaleRequestDecodes) {
  SaleRequest r;
  // Wire names are camelCase while the fields are snake_case; quantity 1500 and sum 4875 arrive as
  // integers and are checked exactly as given, with no scaling applied by decoding.
  Status st = messaging::DecodePayloadText(
      R"({"fiscalNumber":"4000123456","operationType":1,"number":6,"uuid":"u-1","idCancel":"77",
          "comment":"c","items":[{"code":"1","name":"Хліб","quantity":1500,"price":3250,
          "sum":4875,"taxRate":2,"uktzed":"1905","barcode":"482"}],
          "payments":[{"id":0,"sum":4000},{"id":1,"sum":875}],
          "acquirer":{"rrn":"R1","terminalId":"T"},"requestId":"req"})",
      r);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(r.fiscal_number, "4000123456");
  EXPECT_EQ(r.operation_type, 1);
  EXPECT_EQ(r.number, 6);
  EXPECT_EQ(r.uuid, "u-1");
  EXPECT_EQ(r.id_cancel, "77");
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].name, "Хліб");
  EXPECT_EQ(r.items[0].quantity, 1500);
  EXPECT_EQ(r.items[0].tax_rate, 2);
  EXPECT_EQ(r.items[0].barcode, "482");
  ASSERT_EQ(r.payments.size(), 2u);
  EXPECT_EQ(r.payments[1].sum, 875);
  ASSERT_TRUE(r.acquirer.has_value());
  EXPECT_EQ(r.acquirer->rrn, "R1");
  EXPECT_EQ(r.acquirer->terminal_id, "T");
  EXPECT_EQ(r.request_id, "req");

  SaleRequest bad;
  // A string where a number is expected makes the whole decode fail rather than being converted.
  EXPECT_FALSE(messaging::DecodePayloadText(R"({"items":[{"price":"12"}]})", bad).ok());
  SaleRequest no_acquirer;
  // An explicit null leaves the optional acquirer empty instead of failing.
  ASSERT_TRUE(messaging::DecodePayloadText(R"({"acquirer":null})", no_acquirer).ok());
  EXPECT_FALSE(no_acquirer.acquirer.has_value());
}

TEST(FiscalJson, CashOpRequestDecodes) {
  CashOpRequest r;
  ASSERT_TRUE(messaging::DecodePayloadText(
                  R"({"fiscalNumber":"1","sumIn":10000,"sumOut":0,"requestId":"x"})", r)
                  .ok());
  EXPECT_EQ(r.sum_in, 10000);
  EXPECT_EQ(r.request_id, "x");
}

// Empty strings and empty line lists are left out, while numbers and booleans are always written,
// as the zero cashBalance and false offline show; MessageBalance with both strings empty becomes
// {}.
TEST(FiscalJson, ResultsOmitEmptyMembers) {
  EXPECT_EQ(Json(ShiftStatus{"1", false, 0, 0, "", "", 0, false, ""}),
            R"({"fiscalNumber":"1","shiftOpen":false,"shiftNumber":0,"localCheckNumber":0,)"
            R"("cashBalance":0,"offline":false})");
  EXPECT_EQ(Json(ShiftStatus{"1", true, 3, 4, "К", "s", 150, true, "e"}),
            R"({"fiscalNumber":"1","shiftOpen":true,"shiftNumber":3,"localCheckNumber":4,)"
            R"("cashier":"К","shiftStart":"s","cashBalance":150,"offline":true,"error":"e"})");
  EXPECT_EQ(Json(ShiftOpenResult{true, 2, ""}), R"({"success":true,"shiftNumber":2})");
  EXPECT_EQ(Json(SaleResult{false, "", {}, "e"}), R"({"success":false,"error":"e"})");
  EXPECT_EQ(Json(SaleResult{true, "5", {"a", "b"}, ""}),
            R"({"success":true,"checkFiscalNumber":"5","lines":["a","b"]})");
  EXPECT_EQ(Json(CashOpResult{true, "C", ""}), R"({"success":true,"checkFiscalNumber":"C"})");
  EXPECT_EQ(Json(CheckCloudURL{"", false, ""}), R"({"url":"","found":false})");
  EXPECT_EQ(Json(MessageBalance{"", ""}), R"({})");
  EXPECT_EQ(Json(SendMessageResult{true, "i", ""}), R"({"success":true,"info":"i"})");
  // AddOperatorResult is the exception: all four members are written even when empty.
  EXPECT_EQ(Json(AddOperatorResult{false, "", "", ""}),
            R"({"updated":false,"inn":"","name":"","error":""})");
  EXPECT_EQ(Json(ReportResultDto{true, {}, "", "", ""}), R"({"success":true})");
  EXPECT_EQ(Json(ReportResultDto{false, {"x"}, "7", "400", "e"}),
            R"({"success":false,"lines":["x"],"checkId":"7","fn":"400","error":"e"})");
}

}  // namespace
}  // namespace orvik::fiscal
