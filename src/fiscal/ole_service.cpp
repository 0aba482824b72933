/*
 * Puts a time limit and user-facing Ukrainian error text on each OLEClient operation through Run,
 * then hands back the client's result. timeout_ covers shift status, preview, operator, cloud-URL
 * and message calls, and report_timeout_ covers shift opening, sales, cash operations and reports.
 * Check previews are cached as shared const records in preview_cache_, keyed by device, check and
 * type, under a shared_mutex. When the cache is full, the entry with the oldest loaded_at is
 * evicted, and ClearData empties it. The adapter classes forward to the service; the report
 * adapter converts each result into ReportResultDto, and the preview adapter copies the cached
 * record into a CheckPreview.
 */
#include "fiscal/ole_service.h"

#include <fmt/format.h>

#include "core/timefmt.h"

namespace orvik::fiscal {

OLEService::OLEService(std::shared_ptr<logging::Logger> logger, std::shared_ptr<OLEClient> client,
                       std::chrono::nanoseconds timeout, std::chrono::nanoseconds report_timeout)
    : logger_(std::move(logger)),
      client_(std::move(client)),
      timeout_(timeout),
      report_timeout_(report_timeout) {}

// Derives a context limited to limit and runs the call with it. A deadline-exceeded error becomes
// a time-out message that keeps the driver's error as its cause, and any other failure is wrapped
// as a general failure. Successes pass through untouched. duration_cast to the clock's duration
// truncates whatever the clock cannot represent.
template <typename T, typename Call>
Result<T> OLEService::Run(const Context& ctx, std::chrono::nanoseconds limit,
                          std::string_view timeout_what, std::string_view failure_what, Call call) {
  Context limited = ctx.WithTimeout(std::chrono::duration_cast<Context::Clock::duration>(limit));
  Result<T> result = call(limited);
  // Runs before the result is inspected, so the derived context is released on every path.
  limited.Cancel();  // release the derived context
  if (result.ok()) return result;
  const Error& err = result.error();
  if (err.Is(ErrorKind::kDeadlineExceeded)) {
    // The driver's error stays in the chain, so the time-out is still
    // recognisable.
    return Error::WithCause(
        fmt::format("час очікування {} вичерпано ({})", timeout_what, FormatDuration(limit)), err);
  }
  return Error::Wrap(fmt::format("помилка {}", failure_what), err);
}

Result<ShiftStatus> OLEService::GetShiftStatus(const Context& ctx,
                                               const std::string& fiscal_number) {
  return Run<ShiftStatus>(
      ctx, timeout_, "статусу зміни", "отримання статусу зміни",
      [&](const Context& c) { return client_->GetShiftStatus(c, fiscal_number); });
}

Result<ShiftOpenResult> OLEService::OpenShift(const Context& ctx, const std::string& fiscal_number,
                                              const std::string& operator_inn) {
  return Run<ShiftOpenResult>(
      ctx, report_timeout_, "відкриття зміни", "відкриття зміни",
      [&](const Context& c) { return client_->OpenShift(c, fiscal_number, operator_inn); });
}

Result<SaleResult> OLEService::RegisterSale(const Context& ctx, const SaleRequest& request) {
  return Run<SaleResult>(ctx, report_timeout_, "реєстрації чека", "реєстрації чека",
                         [&](const Context& c) { return client_->RegisterSale(c, request); });
}

Result<CashOpResult> OLEService::CashInOut(const Context& ctx, const std::string& fiscal_number,
                                           int64_t sum_in, int64_t sum_out) {
  return Run<CashOpResult>(
      ctx, report_timeout_, "службової операції", "службової операції",
      [&](const Context& c) { return client_->CashInOut(c, fiscal_number, sum_in, sum_out); });
}

// Builds a cache key from all three arguments, so "A:B:0" and "A:B:1" are cached apart. The lookup
// holds only a shared lock, and the register call runs with no lock held. Two concurrent misses
// for the same key therefore both query the register, and the later store wins. Any ok result is
// cached, including found=false, and stays until evicted or cleared; errors are never cached.
Result<std::shared_ptr<const CheckPreviewData>> OLEService::GetCheckPreview(
    const Context& ctx, const std::string& device_fiscal_number,
    const std::string& check_fiscal_number, int document_type) {
  std::string key =
      fmt::format("{}:{}:{}", device_fiscal_number, check_fiscal_number, document_type);
  {
    std::shared_lock<std::shared_mutex> lock(preview_mu_);
    auto it = preview_cache_.find(key);
    if (it != preview_cache_.end()) return it->second;
  }
  auto result = Run<CheckPreviewData>(
      ctx, timeout_, "перегляду чека", "отримання перегляду чека", [&](const Context& c) {
        return client_->GetCheckPreview(c, device_fiscal_number, check_fiscal_number,
                                        document_type);
      });
  if (!result.ok()) return result.error();
  auto stored = std::make_shared<const CheckPreviewData>(std::move(*result));
  std::unique_lock<std::shared_mutex> lock(preview_mu_);
  // Evicts only when the cache is full and the key is new; overwriting an existing key does not
  // grow the map. The scan is linear and removes the entry with the smallest loaded_at. For
  // example, with entries stamped t1 < t2, the t1 entry goes.
  if (preview_cache_.size() >= kPreviewCacheLimit &&
      preview_cache_.find(key) == preview_cache_.end()) {
    auto oldest = preview_cache_.begin();
    for (auto it = preview_cache_.begin(); it != preview_cache_.end(); ++it) {
      if (it->second->loaded_at < oldest->second->loaded_at) oldest = it;
    }
    preview_cache_.erase(oldest);
  }
  // Replaces any record another thread stored for this key after the shared-lock check. Callers
  // that already hold the older pointer keep it.
  preview_cache_[key] = stored;
  return stored;
}

Result<ReportResult> OLEService::ReportX(const Context& ctx, const std::string& fiscal_number) {
  return Run<ReportResult>(ctx, report_timeout_, "X-звіту", "формування X-звіту",
                           [&](const Context& c) { return client_->ReportX(c, fiscal_number); });
}

Result<ReportResult> OLEService::ReportZ(const Context& ctx, const std::string& fiscal_number) {
  return Run<ReportResult>(ctx, report_timeout_, "Z-звіту", "формування Z-звіту",
                           [&](const Context& c) { return client_->ReportZ(c, fiscal_number); });
}

Result<ReportResult> OLEService::ReportPeriod(const Context& ctx, const std::string& fiscal_number,
                                              const std::string& start_date,
                                              const std::string& end_date) {
  return Run<ReportResult>(ctx, report_timeout_, "періодичного звіту",
                           "формування періодичного звіту", [&](const Context& c) {
                             return client_->ReportPeriod(c, fiscal_number, start_date, end_date);
                           });
}

Result<AddOperatorResult> OLEService::AddOperator(
    const Context& ctx, const std::string& fiscal_number, const std::string& operator_name,
    const std::string& key_path, const std::string& key_password, const std::string& inn) {
  return Run<AddOperatorResult>(
      ctx, timeout_, "додавання оператора", "додавання оператора", [&](const Context& c) {
        return client_->AddOperator(c, fiscal_number, operator_name, key_path, key_password, inn);
      });
}

Result<CheckCloudURL> OLEService::GetCheckCloudURL(const Context& ctx,
                                                   const std::string& device_fiscal_number,
                                                   const std::string& check_fiscal_number,
                                                   int document_type) {
  return Run<CheckCloudURL>(ctx, timeout_, "URL чека у хмарі", "отримання URL чека у хмарі",
                            [&](const Context& c) {
                              return client_->GetCheckCloudURL(c, device_fiscal_number,
                                                               check_fiscal_number, document_type);
                            });
}

Result<MessageBalance> OLEService::GetMessageBalance(const Context& ctx,
                                                     const std::string& device_fiscal_number,
                                                     const std::string& check_fiscal_number) {
  return Run<MessageBalance>(
      ctx, timeout_, "балансу повідомлень", "отримання балансу повідомлень", [&](const Context& c) {
        return client_->GetMessageBalance(c, device_fiscal_number, check_fiscal_number);
      });
}

Result<SendMessageResult> OLEService::SendMessage(const Context& ctx,
                                                  const std::string& device_fiscal_number,
                                                  const std::string& check_fiscal_number,
                                                  const std::string& phone) {
  return Run<SendMessageResult>(
      ctx, timeout_, "надсилання повідомлення", "надсилання повідомлення", [&](const Context& c) {
        return client_->SendMessage(c, device_fiscal_number, check_fiscal_number, phone);
      });
}

// Only the cache's references are dropped. Shared pointers already returned to callers stay valid.
void OLEService::ClearData() {
  std::unique_lock<std::shared_mutex> lock(preview_mu_);
  preview_cache_ = {};
}

// Closes the client only; the preview cache is left as it is.
Status OLEService::Close() { return client_->Close(); }

size_t OLEService::PreviewCacheSize() const {
  std::shared_lock<std::shared_mutex> lock(preview_mu_);
  return preview_cache_.size();
}

// Copies every field except loaded_at, which the DTO does not carry.
ReportResultDto ToReportResultDto(const ReportResult& report) {
  ReportResultDto dto;
  dto.success = report.success;
  dto.lines = report.lines;
  dto.check_id = report.check_id;
  dto.fn = report.fn;
  dto.error = report.error;
  return dto;
}

namespace {
// Errors pass through unchanged; only successful reports are converted.
template <typename T>
Result<ReportResultDto> ToDto(const Result<T>& r) {
  if (!r.ok()) return r.error();
  return ToReportResultDto(*r);
}
}  // namespace

// The sales adapter forwards each call unchanged, including the service's time limits and error
// text.
Result<CashOpResult> OLESalesServiceAdapter::CashInOut(const Context& ctx,
                                                       const std::string& fiscal_number,
                                                       int64_t sum_in, int64_t sum_out) {
  return service_->CashInOut(ctx, fiscal_number, sum_in, sum_out);
}
Result<ShiftStatus> OLESalesServiceAdapter::GetShiftStatus(const Context& ctx,
                                                           const std::string& fiscal_number) {
  return service_->GetShiftStatus(ctx, fiscal_number);
}
Result<ShiftOpenResult> OLESalesServiceAdapter::OpenShift(const Context& ctx,
                                                          const std::string& fiscal_number,
                                                          const std::string& operator_inn) {
  return service_->OpenShift(ctx, fiscal_number, operator_inn);
}
Result<SaleResult> OLESalesServiceAdapter::RegisterSale(const Context& ctx,
                                                        const SaleRequest& request) {
  return service_->RegisterSale(ctx, request);
}

// The report adapter converts each service result to the DTO form; all other behaviour comes from
// the service.
Result<ReportResultDto> OLEReportServiceAdapter::ReportPeriod(const Context& ctx,
                                                              const std::string& fiscal_number,
                                                              const std::string& start_date,
                                                              const std::string& end_date) {
  return ToDto(service_->ReportPeriod(ctx, fiscal_number, start_date, end_date));
}
Result<ReportResultDto> OLEReportServiceAdapter::ReportX(const Context& ctx,
                                                         const std::string& fiscal_number) {
  return ToDto(service_->ReportX(ctx, fiscal_number));
}
Result<ReportResultDto> OLEReportServiceAdapter::ReportZ(const Context& ctx,
                                                         const std::string& fiscal_number) {
  return ToDto(service_->ReportZ(ctx, fiscal_number));
}
Result<SendMessageResult> OLEReportServiceAdapter::SendMessage(
    const Context& ctx, const std::string& device_fiscal_number,
    const std::string& check_fiscal_number, const std::string& phone) {
  return service_->SendMessage(ctx, device_fiscal_number, check_fiscal_number, phone);
}

Result<CheckCloudURL> OLEServiceAdapter::GetCheckCloudURL(const Context& ctx,
                                                          const std::string& device_fiscal_number,
                                                          const std::string& check_fiscal_number,
                                                          int document_type) {
  return service_->GetCheckCloudURL(ctx, device_fiscal_number, check_fiscal_number, document_type);
}
// Copies lines, found and error out of the shared cached record into a new CheckPreview; loaded_at
// is not carried over. The lines vector is copied again on every call, including cache hits.
Result<CheckPreview> OLEServiceAdapter::GetCheckPreview(const Context& ctx,
                                                        const std::string& device_fiscal_number,
                                                        const std::string& check_fiscal_number,
                                                        int document_type) {
  auto r = service_->GetCheckPreview(ctx, device_fiscal_number, check_fiscal_number, document_type);
  if (!r.ok()) return r.error();
  CheckPreview preview;
  preview.lines = (*r)->lines;
  preview.found = (*r)->found;
  preview.error = (*r)->error;
  return preview;
}
Result<MessageBalance> OLEServiceAdapter::GetMessageBalance(
    const Context& ctx, const std::string& device_fiscal_number,
    const std::string& check_fiscal_number) {
  return service_->GetMessageBalance(ctx, device_fiscal_number, check_fiscal_number);
}
Result<SendMessageResult> OLEServiceAdapter::SendMessage(const Context& ctx,
                                                         const std::string& device_fiscal_number,
                                                         const std::string& check_fiscal_number,
                                                         const std::string& phone) {
  return service_->SendMessage(ctx, device_fiscal_number, check_fiscal_number, phone);
}

// Passes the key password straight through to the service. Nothing here logs or changes it.
Result<AddOperatorResult> OLEKeyAdapter::AddOperator(
    const Context& ctx, const std::string& fiscal_number, const std::string& operator_name,
    const std::string& key_path, const std::string& key_password, const std::string& inn) {
  return service_->AddOperator(ctx, fiscal_number, operator_name, key_path, key_password, inn);
}

}  // namespace orvik::fiscal
