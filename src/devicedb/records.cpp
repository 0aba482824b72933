#include "devicedb/records.h"

#include <boost/json/object.hpp>

namespace orvik::devicedb {
namespace json = boost::json;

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
  return json::object{{"id", v.id}, {"formName", v.form_name}, {"isCash", v.is_cash}};
}

json::value ToJson(const OperatorKeyInfo& v) {
  json::object o;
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
  if (v.key_info) o["keyInfo"] = ToJson(*v.key_info);
  return o;
}

json::value ToJson(const ExpiringKeyOperator& v) {
  return json::object{{"operatorName", v.operator_name},
                      {"inn", v.inn},
                      {"daysLeft", v.days_left},
                      {"endKey", v.end_key}};
}

json::value ToJson(const TaxRate& v) {
  return json::object{
      {"code", v.code}, {"letter", v.letter}, {"percent", v.percent}, {"excise", v.excise}};
}

json::value ToJson(const ShiftData& v) {
  return json::object{{"id", v.id},
                      {"startDate", v.start_date},
                      {"endDate", v.end_date},
                      {"operatorName", v.operator_name},
                      {"operatorId", v.operator_id},
                      {"lastLocalCheckNumber", v.last_local_check_number}};
}

json::value ToJson(const CheckData& v) {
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

json::value ToJson(const CheckItem& v) {
  return json::object{{"code", v.code},         {"name", v.name},   {"unitName", v.unit_name},
                      {"quantity", v.quantity}, {"price", v.price}, {"taxLetter", v.tax_letter},
                      {"uktzed", v.uktzed}};
}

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
  if (d.shift_id != 0) o["shiftId"] = d.shift_id;
  if (!d.error.empty()) o["error"] = d.error;
  o["loadedAt"] = FormatRfc3339Nano(d.loaded_at);
  o["keyDataAvailable"] = d.key_data_available;
  if (!d.expiring_key_operators.empty())
    o["expiringKeyOperators"] = ToJson(d.expiring_key_operators);
  return o;
}

}  // namespace orvik::devicedb
