// Records read from the register databases: the cached summary of a register
// and the rows of its history, with their JSON forms as clients receive them.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/timefmt.h"
#include "devices/settings_ini.h"
#include "messaging/message.h"

namespace orvik::devicedb {

using devices::OperatorKeyInfo;

struct PayFormData {
  int64_t id = 0;
  std::string form_name;
  bool is_cash = false;
};

struct OperatorData {
  int64_t id = 0;
  std::string operator_name;
  std::string key_path;
  std::string inn;
  std::optional<OperatorKeyInfo> key_info;
};

struct ExpiringKeyOperator {
  std::string operator_name;
  std::string inn;
  int64_t days_left = 0;
  std::string end_key;
};

/// A list read from a table: nullopt when the table had no rows (sent as
/// null), an empty list when it could not be read.
template <typename T>
using RowList = std::optional<std::vector<T>>;

/// The cached summary of one register. Never changed once stored.
struct DeviceData {
  std::string fiscal_number;
  std::string company;
  std::string state;  ///< "online", "offline" or "error"
  int64_t offline_count = 0;
  std::string offline_since;
  int64_t reserved_numbers = 0;
  std::string last_offline_err;
  std::string shift_status;  ///< "open", "closed", "unknown" or empty
  std::string shift_start;
  int64_t shift_id = 0;
  std::string error;
  SysTime loaded_at{};
  RowList<PayFormData> pay_forms;
  RowList<OperatorData> operators;
  bool key_data_available = false;
  std::vector<ExpiringKeyOperator> expiring_key_operators;
};

using DeviceDataPtr = std::shared_ptr<const DeviceData>;

/// The summary as the message handlers see it.
struct DeviceDataView {
  std::string company;
  std::string state;
  int64_t offline_count = 0;
  std::string offline_since;
  int64_t reserved_numbers = 0;
  std::string last_offline_err;
  std::string shift_status;
  std::string shift_start;
  int64_t shift_id = 0;
  std::string error;
  RowList<PayFormData> pay_forms;
  RowList<OperatorData> operators;
  bool key_data_available = false;
};

DeviceDataView ViewOf(const DeviceData& data);

struct TaxRate {
  int64_t code = 0;
  std::string letter;
  double percent = 0;
  bool excise = false;
};

struct ShiftData {
  int64_t id = 0;
  std::string start_date;
  std::string end_date;
  std::string operator_name;
  std::string operator_id;
  int64_t last_local_check_number = 0;
};

struct CheckData {
  int64_t id = 0;
  int64_t document_type = 0;
  int64_t check_number = 0;
  std::string fiscal_number;
  std::string date_time;
  double total_sum = 0;
  std::string operator_name;
  bool is_canceled = false;
  int64_t offline_status = 0;
  std::string mac;
  int64_t shift_id = 0;
};

struct CheckItem {
  std::string code;
  std::string name;
  std::string unit_name;
  double quantity = 0;
  double price = 0;
  std::string tax_letter;
  std::string uktzed;
};

struct DeviceSearchInfo {
  std::string fiscal_number;
  std::string db_path;
  std::string company;
};

struct CheckSearchResult {
  CheckData check;
  ShiftData shift;
  DeviceSearchInfo device_info;
};

// JSON forms (keys in field order; the omission rules of each record).
boost::json::value ToJson(const PayFormData& v);
boost::json::value ToJson(const OperatorKeyInfo& v);
boost::json::value ToJson(const OperatorData& v);
boost::json::value ToJson(const ExpiringKeyOperator& v);

// The history rows, which make the large replies, are written straight into
// the reply text instead of being built as a tree first.
void WriteJson(messaging::JsonWriter& w, const TaxRate& v);
void WriteJson(messaging::JsonWriter& w, const ShiftData& v);
void WriteJson(messaging::JsonWriter& w, const CheckData& v);
void WriteJson(messaging::JsonWriter& w, const CheckItem& v);
/// A list as an array.
template <typename T>
void WriteJson(messaging::JsonWriter& w, const std::vector<T>& list) {
  w.BeginArray();
  for (const auto& item : list) WriteJson(w, item);
  w.EndArray();
}
template <typename T>
boost::json::value ToJson(const std::vector<T>& list) {
  boost::json::array a;
  a.reserve(list.size());
  for (const auto& item : list) a.push_back(ToJson(item));
  return a;
}
/// A list, or null for nullopt.
template <typename T>
boost::json::value ToJson(const std::optional<std::vector<T>>& list) {
  if (!list) return nullptr;
  return ToJson(*list);
}

// Payloads of the history replies. Lists of shifts and documents are null
// when empty; tax rates and receipt lines an empty list. An error only for a
// number without a JSON form (a non-finite amount read from a text column).
Result<messaging::JsonText> TaxRatesPayload(const std::string& fiscal_number,
                                            const std::vector<TaxRate>& rates);
Result<messaging::JsonText> ShiftsPayload(const std::string& fiscal_number,
                                          const std::vector<ShiftData>& shifts);
Result<messaging::JsonText> ChecksPayload(const std::string& fiscal_number, int64_t shift_id,
                                          const std::vector<CheckData>& checks);
Result<messaging::JsonText> CheckItemsPayload(const std::string& fiscal_number,
                                              const std::string& check_fiscal_number,
                                              const std::vector<CheckItem>& items);
Result<messaging::JsonText> CheckSearchPayload(const CheckSearchResult& found);

/// ChecksPayload written one document at a time, as the rows are read.
class ChecksPayloadWriter {
 public:
  ChecksPayloadWriter(const std::string& fiscal_number, int64_t shift_id);
  void Add(const CheckData& check);
  size_t count() const { return count_; }
  Result<messaging::JsonText> Finish() &&;

 private:
  messaging::JsonWriter w_;
  size_t count_ = 0;
};

/// The payload of `device.data.updated`.
boost::json::value DeviceDataUpdatedPayload(const DeviceData& data);

}  // namespace orvik::devicedb
