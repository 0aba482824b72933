/*
 * Implements the handler-side reader interface by forwarding each call to one shared
 * DatabaseReader, passing the arguments through and returning its result unchanged. Only two calls
 * add anything: GetDeviceData turns the reader's cached record into a DeviceDataView, and
 * RefreshSingleDevice supplies the hub the adapter was built with, so the reloaded summary is
 * broadcast through it. The adapter keeps no state of its own beyond these two pointers.
 */
#include "devicedb/reader_interface.h"

#include "devicedb/database_reader.h"

namespace orvik::devicedb {

// Both pointers are moved into const members and never reseated, so every call goes to the same
// reader and hub.
DatabaseReaderAdapter::DatabaseReaderAdapter(std::shared_ptr<DatabaseReader> reader,
                                             std::shared_ptr<messaging::Hub> hub)
    : reader_(std::move(reader)), hub_(std::move(hub)) {}

std::optional<DeviceDataView> DatabaseReaderAdapter::GetDeviceData(
    const std::string& fiscal_number) {
  auto d = reader_->GetDeviceData(fiscal_number);
  // An empty result from the reader means no summary has been loaded yet for this fiscal number,
  // and the handlers get nullopt.
  if (!d) return std::nullopt;
  return ViewOf(*d);
}

void DatabaseReaderAdapter::RefreshSingleDevice(const Context& ctx, const devices::Device& device) {
  // The reload runs on the caller's thread, and hub_ is what lets the reader broadcast the new
  // summary.
  reader_->LoadSingleDeviceData(ctx, device, hub_);
}

void DatabaseReaderAdapter::UpdatePayForms(const std::string& fiscal_number,
                                           RowList<PayFormData> forms) {
  // The rows are moved in, so the caller's list is handed over to the reader.
  reader_->UpdatePayForms(fiscal_number, std::move(forms));
}

Result<std::vector<OperatorData>> DatabaseReaderAdapter::QueryOperators(
    const Context& ctx, const std::string& fiscal_number, const std::string& db_path) {
  return reader_->QueryOperators(ctx, fiscal_number, db_path);
}

Result<std::vector<TaxRate>> DatabaseReaderAdapter::QueryTaxRates(const Context& ctx,
                                                                  const std::string& db_path) {
  return reader_->QueryTaxRates(ctx, db_path);
}

Result<std::vector<ShiftData>> DatabaseReaderAdapter::QueryShifts(const Context& ctx,
                                                                  const std::string& db_path,
                                                                  const std::string& from,
                                                                  const std::string& to) {
  return reader_->QueryShifts(ctx, db_path, from, to);
}

Result<std::vector<CheckData>> DatabaseReaderAdapter::QueryChecks(const Context& ctx,
                                                                  const std::string& db_path,
                                                                  int64_t shift_id) {
  return reader_->QueryChecks(ctx, db_path, shift_id);
}

Status DatabaseReaderAdapter::ForEachCheck(const Context& ctx, const std::string& db_path,
                                           int64_t shift_id,
                                           const std::function<void(const CheckData&)>& visit) {
  // The visitor is passed by reference, so it must outlive this call.
  return reader_->ForEachCheck(ctx, db_path, shift_id, visit);
}

Result<std::vector<CheckItem>> DatabaseReaderAdapter::QueryCheckItems(const Context& ctx,
                                                                      const std::string& db_path,
                                                                      const std::string& check_fn) {
  return reader_->QueryCheckItems(ctx, db_path, check_fn);
}

Result<CheckSearchResult> DatabaseReaderAdapter::SearchCheckByFiscalNumber(
    const Context& ctx, const std::string& fiscal_number,
    const std::vector<DeviceSearchInfo>& devices) {
  return reader_->SearchCheckByFiscalNumber(ctx, fiscal_number, devices);
}

// UpdateOperator is not part of the interface, so its callers need the adapter type itself.
Status DatabaseReaderAdapter::UpdateOperator(const Context& ctx, const std::string& db_path,
                                             int64_t operator_id, const std::string& name,
                                             const std::string& inn) {
  return reader_->UpdateOperator(ctx, db_path, operator_id, name, inn);
}

}  // namespace orvik::devicedb
