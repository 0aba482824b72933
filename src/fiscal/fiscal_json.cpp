/*
 * Converts the fiscal records to and from the JSON the browsers use. Requests (sale items,
 * payments, acquirer data, sales, cash operations) are filled key by key through the messaging
 * PayloadReader. Results are built as boost::json objects by tag_invoke overloads, which
 * boost::json::value_from finds by argument-dependent lookup. Keys appear in the order they are
 * emplaced. Optional strings go through PutIf, so an empty value produces no key at all rather
 * than "".
 */
#include "fiscal/fiscal_json.h"

#include <boost/json.hpp>

namespace orvik::fiscal {
namespace json = boost::json;

namespace {

// Adds `key` only when `v` is non-empty, so an empty string yields an absent key, never "".
void PutIf(json::object& o, std::string_view key, const std::string& v) {
  if (!v.empty()) o.emplace(key, v);
}

// Copies each receipt line into a JSON array of strings, keeping the order; the array is reserved
// to the vector's size first.
json::value Lines(const std::vector<std::string>& lines) {
  json::array a;
  a.reserve(lines.size());
  for (const auto& l : lines) a.emplace_back(l);
  return a;
}

}  // namespace

// Uses the same camelCase keys that the SaleItem encoder below writes.
void DecodePayload(messaging::PayloadReader& in, SaleItem& out) {
  in.Read("code", out.code);
  in.Read("name", out.name);
  in.Read("quantity", out.quantity);
  in.Read("price", out.price);
  in.Read("sum", out.sum);
  in.Read("taxRate", out.tax_rate);
  in.Read("uktzed", out.uktzed);
  in.Read("barcode", out.barcode);
}

void DecodePayload(messaging::PayloadReader& in, SalePayment& out) {
  in.Read("id", out.id);
  in.Read("sum", out.sum);
}

void DecodePayload(messaging::PayloadReader& in, AcquirerInfo& out) {
  in.Read("acquirerId", out.acquirer_id);
  in.Read("terminalId", out.terminal_id);
  in.Read("card", out.card);
  in.Read("paymentSystem", out.payment_system);
  in.Read("authCode", out.auth_code);
  in.Read("rrn", out.rrn);
  in.Read("receiptNo", out.receipt_no);
}

// The nested `items`, `payments` and `acquirer` fields are read with the same reader as the scalar
// fields.
void DecodePayload(messaging::PayloadReader& in, SaleRequest& out) {
  in.Read("fiscalNumber", out.fiscal_number);
  in.Read("operationType", out.operation_type);
  in.Read("number", out.number);
  in.Read("uuid", out.uuid);
  in.Read("idCancel", out.id_cancel);
  in.Read("comment", out.comment);
  in.Read("items", out.items);
  in.Read("payments", out.payments);
  in.Read("acquirer", out.acquirer);
  in.Read("requestId", out.request_id);
}

void DecodePayload(messaging::PayloadReader& in, CashOpRequest& out) {
  in.Read("fiscalNumber", out.fiscal_number);
  in.Read("sumIn", out.sum_in);
  in.Read("sumOut", out.sum_out);
  in.Read("requestId", out.request_id);
}

// The first six keys are always written, even when zero or empty; `uktzed` and `barcode` appear
// only when non-empty.
void tag_invoke(json::value_from_tag, json::value& jv, const SaleItem& v) {
  json::object o;
  o.emplace("code", v.code);
  o.emplace("name", v.name);
  o.emplace("quantity", v.quantity);
  o.emplace("price", v.price);
  o.emplace("sum", v.sum);
  o.emplace("taxRate", v.tax_rate);
  PutIf(o, "uktzed", v.uktzed);
  PutIf(o, "barcode", v.barcode);
  jv = std::move(o);
}

void tag_invoke(json::value_from_tag, json::value& jv, const SalePayment& v) {
  // Each inner pair is a string followed by a value, so boost::json builds an object with keys
  // `id` and `sum`, not an array.
  jv = {{"id", v.id}, {"sum", v.sum}};
}

void tag_invoke(json::value_from_tag, json::value& jv, const AcquirerInfo& v) {
  json::object o;
  PutIf(o, "acquirerId", v.acquirer_id);
  PutIf(o, "terminalId", v.terminal_id);
  PutIf(o, "card", v.card);
  PutIf(o, "paymentSystem", v.payment_system);
  PutIf(o, "authCode", v.auth_code);
  PutIf(o, "rrn", v.rrn);
  PutIf(o, "receiptNo", v.receipt_no);
  jv = std::move(o);
}

void tag_invoke(json::value_from_tag, json::value& jv, const SaleRequest& v) {
  json::object o;
  o.emplace("fiscalNumber", v.fiscal_number);
  o.emplace("operationType", v.operation_type);
  o.emplace("number", v.number);
  o.emplace("uuid", v.uuid);
  PutIf(o, "idCancel", v.id_cancel);
  PutIf(o, "comment", v.comment);
  // value_from on a vector gives a JSON array, and each element goes through the SaleItem or
  // SalePayment overload above.
  o.emplace("items", json::value_from(v.items));
  o.emplace("payments", json::value_from(v.payments));
  // No `acquirer` key when the optional is empty; when it is set but all its strings are empty,
  // the result is `{}`.
  if (v.acquirer.has_value()) o.emplace("acquirer", json::value_from(*v.acquirer));
  o.emplace("requestId", v.request_id);
  jv = std::move(o);
}

void tag_invoke(json::value_from_tag, json::value& jv, const CashOpRequest& v) {
  jv = {{"fiscalNumber", v.fiscal_number},
        {"sumIn", v.sum_in},
        {"sumOut", v.sum_out},
        {"requestId", v.request_id}};
}

// Numbers and flags are always written, so a closed shift shows `"shiftNumber": 0`; only cashier,
// shift start and error can be absent.
void tag_invoke(json::value_from_tag, json::value& jv, const ShiftStatus& v) {
  json::object o;
  o.emplace("fiscalNumber", v.fiscal_number);
  o.emplace("shiftOpen", v.shift_open);
  o.emplace("shiftNumber", v.shift_number);
  o.emplace("localCheckNumber", v.local_check_number);
  PutIf(o, "cashier", v.cashier);
  PutIf(o, "shiftStart", v.shift_start);
  o.emplace("cashBalance", v.cash_balance);
  o.emplace("offline", v.offline);
  PutIf(o, "error", v.error);
  jv = std::move(o);
}

void tag_invoke(json::value_from_tag, json::value& jv, const ShiftOpenResult& v) {
  json::object o;
  o.emplace("success", v.success);
  o.emplace("shiftNumber", v.shift_number);
  PutIf(o, "error", v.error);
  jv = std::move(o);
}

void tag_invoke(json::value_from_tag, json::value& jv, const SaleResult& v) {
  json::object o;
  o.emplace("success", v.success);
  PutIf(o, "checkFiscalNumber", v.check_fiscal_number);
  // `lines` is left out entirely when there are none, rather than sent as [].
  if (!v.lines.empty()) o.emplace("lines", Lines(v.lines));
  PutIf(o, "error", v.error);
  jv = std::move(o);
}

void tag_invoke(json::value_from_tag, json::value& jv, const CashOpResult& v) {
  json::object o;
  o.emplace("success", v.success);
  PutIf(o, "checkFiscalNumber", v.check_fiscal_number);
  PutIf(o, "error", v.error);
  jv = std::move(o);
}

void tag_invoke(json::value_from_tag, json::value& jv, const CheckCloudURL& v) {
  json::object o;
  o.emplace("url", v.url);
  o.emplace("found", v.found);
  PutIf(o, "error", v.error);
  jv = std::move(o);
}

void tag_invoke(json::value_from_tag, json::value& jv, const MessageBalance& v) {
  json::object o;
  PutIf(o, "balance", v.balance);
  PutIf(o, "error", v.error);
  jv = std::move(o);
}

void tag_invoke(json::value_from_tag, json::value& jv, const SendMessageResult& v) {
  json::object o;
  o.emplace("success", v.success);
  PutIf(o, "info", v.info);
  PutIf(o, "error", v.error);
  jv = std::move(o);
}

void tag_invoke(json::value_from_tag, json::value& jv, const AddOperatorResult& v) {
  // Unlike the other results, all four keys are always written here, including an empty `error`.
  jv = {{"updated", v.updated}, {"inn", v.inn}, {"name", v.name}, {"error", v.error}};
}

void tag_invoke(json::value_from_tag, json::value& jv, const ReportResultDto& v) {
  json::object o;
  o.emplace("success", v.success);
  if (!v.lines.empty()) o.emplace("lines", Lines(v.lines));
  PutIf(o, "checkId", v.check_id);
  PutIf(o, "fn", v.fn);
  PutIf(o, "error", v.error);
  jv = std::move(o);
}

}  // namespace orvik::fiscal
