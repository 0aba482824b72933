/*
 * Turns register records into the JSON that clients receive. Small records (pay forms, operators,
 * key info, expiring-key operators and the device summary) are built as boost::json trees. History
 * rows (tax rates, shifts, documents and receipt lines) are written straight into a
 * messaging::JsonWriter, whose starting size comes from the row count. Each payload function opens
 * an object, writes header keys such as the fiscal number, writes its list, closes the object and
 * then consumes the writer with Finish, which yields a Result. ChecksPayloadWriter keeps one
 * writer open across Add calls, so documents can be appended as rows arrive; ChecksPayload is that
 * writer fed from a vector.
 */
#include "devicedb/records.h"

#include <boost/json/object.hpp>

namespace orvik::devicedb {
namespace json = boost::json;

// Copies every field the view has. fiscal_number, loaded_at and expiring_key_operators have no
// place in the view and are dropped.
DeviceDataView ViewOf(const DeviceData& d) {
  DeviceDataView v;
  v.company = d.company;
  v.state = d.state;
  v.offline_count = d.offline_count;
  v.offline_since = d.offline_since;
  v.reserved_numbers = d.reserved_numbers;
  v.last_offline_err = d.last_offline_err;
  v.shift_status = d.shift_status;
  v.shift_start = d.shift_start;
  v.shift_id = d.shift_id;
  v.error = d.error;
  v.pay_forms = d.pay_forms;
  v.operators = d.operators;
  v.key_data_available = d.key_data_available;
  return v;
}

json::value ToJson(const PayFormData& v) {
  // All three keys are always present, with no omission rules.
  return json::object{{"id", v.id}, {"formName", v.form_name}, {"isCash", v.is_cash}};
}

json::value ToJson(const OperatorKeyInfo& v) {
  json::object o;
  // The four text fields are left out when empty, but daysLeft and status are always written, so a
  // key info with no text still gives an object with those two keys.
  if (!v.start_key.empty()) o["startKey"] = v.start_key;
  if (!v.end_key.empty()) o["endKey"] = v.end_key;
  if (!v.serial.empty()) o["serial"] = v.serial;
  if (!v.issuer.empty()) o["issuer"] = v.issuer;
  o["daysLeft"] = v.days_left;
  o["status"] = v.status;
  return o;
}

json::value ToJson(const OperatorData& v) {
  json::object o{
      {"id", v.id}, {"operatorName", v.operator_name}, {"keyPath", v.key_path}, {"inn", v.inn}};
  // Without key info the keyInfo key is left out entirely rather than written as null.
  if (v.key_info) o["keyInfo"] = ToJson(*v.key_info);
  return o;
}

json::value ToJson(const ExpiringKeyOperator& v) {
  return json::object{{"operatorName", v.operator_name},
                      {"inn", v.inn},
                      {"daysLeft", v.days_left},
                      {"endKey", v.end_key}};
}

// Every WriteJson overload writes each key followed by its value, in field order, inside one
// object of its own.
void WriteJson(messaging::JsonWriter& w, const TaxRate& v) {
  w.BeginObject();
  w.Key("code").Int(v.code);
  w.Key("letter").String(v.letter);
  w.Key("percent").Double(v.percent);
  w.Key("excise").Bool(v.excise);
  w.EndObject();
}

void WriteJson(messaging::JsonWriter& w, const ShiftData& v) {
  w.BeginObject();
  w.Key("id").Int(v.id);
  w.Key("startDate").String(v.start_date);
  w.Key("endDate").String(v.end_date);
  w.Key("operatorName").String(v.operator_name);
  w.Key("operatorId").String(v.operator_id);
  w.Key("lastLocalCheckNumber").Int(v.last_local_check_number);
  w.EndObject();
}

void WriteJson(messaging::JsonWriter& w, const CheckData& v) {
  w.BeginObject();
  w.Key("id").Int(v.id);
  w.Key("documentType").Int(v.document_type);
  w.Key("checkNumber").Int(v.check_number);
  w.Key("fiscalNumber").String(v.fiscal_number);
  w.Key("dateTime").String(v.date_time);
  w.Key("totalSum").Double(v.total_sum);
  // operatorName is left out when empty, and shiftId when it is 0, so a document with shift id 0
  // has no shiftId key at all.
  if (!v.operator_name.empty()) w.Key("operatorName").String(v.operator_name);
  w.Key("isCanceled").Bool(v.is_canceled);
  w.Key("offlineStatus").Int(v.offline_status);
  w.Key("mac").String(v.mac);
  if (v.shift_id != 0) w.Key("shiftId").Int(v.shift_id);
  w.EndObject();
}

void WriteJson(messaging::JsonWriter& w, const CheckItem& v) {
  w.BeginObject();
  w.Key("code").String(v.code);
  w.Key("name").String(v.name);
  w.Key("unitName").String(v.unit_name);
  w.Key("quantity").Double(v.quantity);
  w.Key("price").Double(v.price);
  w.Key("taxLetter").String(v.tax_letter);
  w.Key("uktzed").String(v.uktzed);
  w.EndObject();
}

namespace {

// Room for one row of each list in the reply text, so that the buffer is
// allocated once for a typical reply.
constexpr size_t kShiftBytes = 192;
constexpr size_t kCheckBytes = 256;
constexpr size_t kItemBytes = 224;
constexpr size_t kHeadBytes = 128;

}  // namespace

Result<messaging::JsonText> TaxRatesPayload(const std::string& fiscal_number,
                                            const std::vector<TaxRate>& rates) {
  // Tax rates have no named per-row size and use 80 bytes each; for example, 5 rates start the
  // writer at 128 + 400 = 528 bytes.
  messaging::JsonWriter w(kHeadBytes + rates.size() * 80);
  // The "taxRates" key is left open here, and the array written next becomes its value.
  w.BeginObject().Key("fiscalNumber").String(fiscal_number).Key("taxRates");
  WriteJson(w, rates);
  w.EndObject();
  return std::move(w).Finish();
}

Result<messaging::JsonText> ShiftsPayload(const std::string& fiscal_number,
                                          const std::vector<ShiftData>& shifts) {
  messaging::JsonWriter w(kHeadBytes + shifts.size() * kShiftBytes);
  w.BeginObject().Key("fiscalNumber").String(fiscal_number).Key("shifts");
  // An empty list becomes null, not [], unlike tax rates and receipt lines, which stay arrays.
  if (shifts.empty()) {
    w.Null();
  } else {
    WriteJson(w, shifts);
  }
  w.EndObject();
  return std::move(w).Finish();
}

// A shift of a busy shop has about a thousand documents.
ChecksPayloadWriter::ChecksPayloadWriter(const std::string& fiscal_number, int64_t shift_id)
    : w_(kHeadBytes + 1024 * kCheckBytes) {
  w_.BeginObject();
  w_.Key("fiscalNumber").String(fiscal_number);
  w_.Key("shiftId").Int(shift_id);
  // The "checks" key stays open until the first Add writes an array or Finish writes null.
  w_.Key("checks");
}

void ChecksPayloadWriter::Add(const CheckData& check) {
  // The post-increment sees 0 only on the first call, so the array is opened exactly once, before
  // the first document.
  if (count_++ == 0) w_.BeginArray();
  WriteJson(w_, check);
}

// Rvalue-qualified: call it as std::move(writer).Finish(). The writer's buffer is consumed, so the
// object must not be used afterwards.
Result<messaging::JsonText> ChecksPayloadWriter::Finish() && {
  // With no Add call the array was never opened, so null is written in its place, which matches
  // ShiftsPayload for an empty list.
  if (count_ == 0) {
    w_.Null();
  } else {
    w_.EndArray();
  }
  w_.EndObject();
  return std::move(w_).Finish();
}

Result<messaging::JsonText> ChecksPayload(const std::string& fiscal_number, int64_t shift_id,
                                          const std::vector<CheckData>& checks) {
  ChecksPayloadWriter w(fiscal_number, shift_id);
  for (const auto& c : checks) w.Add(c);
  return std::move(w).Finish();
}

Result<messaging::JsonText> CheckItemsPayload(const std::string& fiscal_number,
                                              const std::string& check_fiscal_number,
                                              const std::vector<CheckItem>& items) {
  messaging::JsonWriter w(kHeadBytes + items.size() * kItemBytes);
  w.BeginObject();
  w.Key("fiscalNumber").String(fiscal_number);
  w.Key("checkFiscalNumber").String(check_fiscal_number);
  w.Key("items");
  // Written as an array even when empty, giving [] rather than null.
  WriteJson(w, items);
  w.EndObject();
  return std::move(w).Finish();
}

Result<messaging::JsonText> CheckSearchPayload(const CheckSearchResult& found) {
  // Sized for one document and one shift, since a search reply holds a single match.
  // device_info.db_path is not sent.
  messaging::JsonWriter w(kHeadBytes + kCheckBytes + kShiftBytes);
  w.BeginObject();
  w.Key("check");
  WriteJson(w, found.check);
  w.Key("shift");
  WriteJson(w, found.shift);
  w.Key("deviceFiscalNumber").String(found.device_info.fiscal_number);
  w.Key("deviceCompany").String(found.device_info.company);
  w.EndObject();
  return std::move(w).Finish();
}

// Built as a tree. fiscalNumber, state, offlineCount, reservedNumbers, shiftStatus, loadedAt and
// keyDataAvailable are always present; the remaining keys appear only when set. pay_forms and
// operators are not part of this payload.
json::value DeviceDataUpdatedPayload(const DeviceData& d) {
  json::object o;
  o["fiscalNumber"] = d.fiscal_number;
  if (!d.company.empty()) o["company"] = d.company;
  o["state"] = d.state;
  o["offlineCount"] = d.offline_count;
  if (!d.offline_since.empty()) o["offlineSince"] = d.offline_since;
  o["reservedNumbers"] = d.reserved_numbers;
  if (!d.last_offline_err.empty()) o["lastOfflineErr"] = d.last_offline_err;
  o["shiftStatus"] = d.shift_status;
  if (!d.shift_start.empty()) o["shiftStart"] = d.shift_start;
  // A shift id of 0 is taken as no shift and left out.
  if (d.shift_id != 0) o["shiftId"] = d.shift_id;
  if (!d.error.empty()) o["error"] = d.error;
  // loaded_at is written as RFC 3339 text with fractional seconds.
  o["loadedAt"] = FormatRfc3339Nano(d.loaded_at);
  o["keyDataAvailable"] = d.key_data_available;
  // The list is left out when empty rather than sent as [].
  if (!d.expiring_key_operators.empty())
    o["expiringKeyOperators"] = ToJson(d.expiring_key_operators);
  return o;
}

}  // namespace orvik::devicedb
