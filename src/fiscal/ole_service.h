// OLEService: the fiscal operations as the message handlers see them.
//
// It gives every driver operation a time limit of its own (short operations
// `timeout`, operations that create fiscal documents `report_timeout`),
// turns time-outs and failures into the Ukrainian texts shown to users, and
// keeps up to 50 receipt previews. Handlers reach it through the narrow
// interfaces below, implemented by thin adapters:
//
//   OLESalesService      (sales, shifts, cash)      ← OLESalesServiceAdapter
//   OLEReportService     (X/Z/period reports, send) ← OLEReportServiceAdapter
//   OLEServiceInterface  (preview, link, balance)   ← OLEServiceAdapter
//   OLEKeyInterface      (operator registration)    ← OLEKeyAdapter
//
// Errors handlers get:
//  - a time-out: the operation's time-out text ("час очікування ... вичерпано
//    (10s)"); Is(ErrorKind::kDeadlineExceeded) is true for it;
//  - the driver not ready: "помилка ...: OLE not ready, ..."; IsOLENotReady()
//    is true and RetryInSeconds() gives the seconds to wait;
//  - any other bridge failure: "помилка ...: <driver error>".
// A failure reported by the register is not an error: it arrives inside the
// result (`error` member).
//
// Thread safety: any number of threads may call at once; the driver
// serialises its own worker commands.
#pragma once

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "fiscal/ole_client.h"
#include "logging/logger.h"

namespace orvik::fiscal {

/// A receipt preview as the handlers get it.
struct CheckPreview {
  std::vector<std::string> lines;
  bool found = false;
  std::string error;
};

/// The transfer form of a report (JSON keys: success, lines, checkId, fn,
/// error; all but success omitted when empty).
struct ReportResultDto {
  bool success = false;
  std::vector<std::string> lines;
  std::string check_id;
  std::string fn;
  std::string error;
};

/// Shift, sale and cash operations (the sales handler).
class OLESalesService {
 public:
  virtual ~OLESalesService() = default;
  virtual Result<CashOpResult> CashInOut(const Context& ctx, const std::string& fiscal_number,
                                         int64_t sum_in, int64_t sum_out) = 0;
  virtual Result<ShiftStatus> GetShiftStatus(const Context& ctx,
                                             const std::string& fiscal_number) = 0;
  virtual Result<ShiftOpenResult> OpenShift(const Context& ctx, const std::string& fiscal_number,
                                            const std::string& operator_inn) = 0;
  virtual Result<SaleResult> RegisterSale(const Context& ctx, const SaleRequest& request) = 0;
};

/// Reports and receipt delivery (the command handler).
class OLEReportService {
 public:
  virtual ~OLEReportService() = default;
  virtual Result<ReportResultDto> ReportPeriod(const Context& ctx, const std::string& fiscal_number,
                                               const std::string& start_date,
                                               const std::string& end_date) = 0;
  virtual Result<ReportResultDto> ReportX(const Context& ctx, const std::string& fiscal_number) = 0;
  virtual Result<ReportResultDto> ReportZ(const Context& ctx, const std::string& fiscal_number) = 0;
  virtual Result<SendMessageResult> SendMessage(const Context& ctx,
                                                const std::string& device_fiscal_number,
                                                const std::string& check_fiscal_number,
                                                const std::string& phone) = 0;
};

/// Receipt preview, cloud link, message balance and delivery (the query
/// handler).
class OLEServiceInterface {
 public:
  virtual ~OLEServiceInterface() = default;
  virtual Result<CheckCloudURL> GetCheckCloudURL(const Context& ctx,
                                                 const std::string& device_fiscal_number,
                                                 const std::string& check_fiscal_number,
                                                 int document_type) = 0;
  virtual Result<CheckPreview> GetCheckPreview(const Context& ctx,
                                               const std::string& device_fiscal_number,
                                               const std::string& check_fiscal_number,
                                               int document_type) = 0;
  virtual Result<MessageBalance> GetMessageBalance(const Context& ctx,
                                                   const std::string& device_fiscal_number,
                                                   const std::string& check_fiscal_number) = 0;
  virtual Result<SendMessageResult> SendMessage(const Context& ctx,
                                                const std::string& device_fiscal_number,
                                                const std::string& check_fiscal_number,
                                                const std::string& phone) = 0;
};

/// Operator registration (the key handler).
class OLEKeyInterface {
 public:
  virtual ~OLEKeyInterface() = default;
  virtual Result<AddOperatorResult> AddOperator(
      const Context& ctx, const std::string& fiscal_number, const std::string& operator_name,
      const std::string& key_path, const std::string& key_password, const std::string& inn) = 0;
};

class OLEService {
 public:
  /// Most previews kept; the oldest is evicted first.
  static constexpr size_t kPreviewCacheLimit = 50;

  OLEService(std::shared_ptr<logging::Logger> logger, std::shared_ptr<OLEClient> client,
             std::chrono::nanoseconds timeout, std::chrono::nanoseconds report_timeout);

  Result<ShiftStatus> GetShiftStatus(const Context& ctx, const std::string& fiscal_number);
  Result<ShiftOpenResult> OpenShift(const Context& ctx, const std::string& fiscal_number,
                                    const std::string& operator_inn);
  Result<SaleResult> RegisterSale(const Context& ctx, const SaleRequest& request);
  Result<CashOpResult> CashInOut(const Context& ctx, const std::string& fiscal_number,
                                 int64_t sum_in, int64_t sum_out);
  /// Answered from the cache when the same receipt and document type was
  /// previewed before (also when it was not found); the result is shared and
  /// never changed.
  Result<std::shared_ptr<const CheckPreviewData>> GetCheckPreview(
      const Context& ctx, const std::string& device_fiscal_number,
      const std::string& check_fiscal_number, int document_type);
  Result<ReportResult> ReportX(const Context& ctx, const std::string& fiscal_number);
  Result<ReportResult> ReportZ(const Context& ctx, const std::string& fiscal_number);
  Result<ReportResult> ReportPeriod(const Context& ctx, const std::string& fiscal_number,
                                    const std::string& start_date, const std::string& end_date);
  Result<AddOperatorResult> AddOperator(const Context& ctx, const std::string& fiscal_number,
                                        const std::string& operator_name,
                                        const std::string& key_path,
                                        const std::string& key_password, const std::string& inn);
  Result<CheckCloudURL> GetCheckCloudURL(const Context& ctx,
                                         const std::string& device_fiscal_number,
                                         const std::string& check_fiscal_number, int document_type);
  Result<MessageBalance> GetMessageBalance(const Context& ctx,
                                           const std::string& device_fiscal_number,
                                           const std::string& check_fiscal_number);
  Result<SendMessageResult> SendMessage(const Context& ctx, const std::string& device_fiscal_number,
                                        const std::string& check_fiscal_number,
                                        const std::string& phone);

  /// Empties the preview cache (after the register configuration is re-read).
  void ClearData();
  /// Closes the driver.
  Status Close();

  /// Number of cached previews.
  size_t PreviewCacheSize() const;

 private:
  template <typename T, typename Call>
  Result<T> Run(const Context& ctx, std::chrono::nanoseconds limit, std::string_view timeout_what,
                std::string_view failure_what, Call call);

  std::shared_ptr<logging::Logger> logger_;
  std::shared_ptr<OLEClient> client_;
  std::chrono::nanoseconds timeout_;
  std::chrono::nanoseconds report_timeout_;

  // Guards preview_cache_; held only for a look-up or an eviction plus store,
  // never during a driver call.
  mutable std::shared_mutex preview_mu_;
  std::unordered_map<std::string, std::shared_ptr<const CheckPreviewData>> preview_cache_;
};

class OLESalesServiceAdapter final : public OLESalesService {
 public:
  explicit OLESalesServiceAdapter(std::shared_ptr<OLEService> service)
      : service_(std::move(service)) {}
  Result<CashOpResult> CashInOut(const Context& ctx, const std::string& fiscal_number,
                                 int64_t sum_in, int64_t sum_out) override;
  Result<ShiftStatus> GetShiftStatus(const Context& ctx, const std::string& fiscal_number) override;
  Result<ShiftOpenResult> OpenShift(const Context& ctx, const std::string& fiscal_number,
                                    const std::string& operator_inn) override;
  Result<SaleResult> RegisterSale(const Context& ctx, const SaleRequest& request) override;

 private:
  std::shared_ptr<OLEService> service_;
};

class OLEReportServiceAdapter final : public OLEReportService {
 public:
  explicit OLEReportServiceAdapter(std::shared_ptr<OLEService> service)
      : service_(std::move(service)) {}
  Result<ReportResultDto> ReportPeriod(const Context& ctx, const std::string& fiscal_number,
                                       const std::string& start_date,
                                       const std::string& end_date) override;
  Result<ReportResultDto> ReportX(const Context& ctx, const std::string& fiscal_number) override;
  Result<ReportResultDto> ReportZ(const Context& ctx, const std::string& fiscal_number) override;
  Result<SendMessageResult> SendMessage(const Context& ctx, const std::string& device_fiscal_number,
                                        const std::string& check_fiscal_number,
                                        const std::string& phone) override;

 private:
  std::shared_ptr<OLEService> service_;
};

class OLEServiceAdapter final : public OLEServiceInterface {
 public:
  explicit OLEServiceAdapter(std::shared_ptr<OLEService> service) : service_(std::move(service)) {}
  Result<CheckCloudURL> GetCheckCloudURL(const Context& ctx,
                                         const std::string& device_fiscal_number,
                                         const std::string& check_fiscal_number,
                                         int document_type) override;
  Result<CheckPreview> GetCheckPreview(const Context& ctx, const std::string& device_fiscal_number,
                                       const std::string& check_fiscal_number,
                                       int document_type) override;
  Result<MessageBalance> GetMessageBalance(const Context& ctx,
                                           const std::string& device_fiscal_number,
                                           const std::string& check_fiscal_number) override;
  Result<SendMessageResult> SendMessage(const Context& ctx, const std::string& device_fiscal_number,
                                        const std::string& check_fiscal_number,
                                        const std::string& phone) override;

 private:
  std::shared_ptr<OLEService> service_;
};

class OLEKeyAdapter final : public OLEKeyInterface {
 public:
  explicit OLEKeyAdapter(std::shared_ptr<OLEService> service) : service_(std::move(service)) {}
  Result<AddOperatorResult> AddOperator(const Context& ctx, const std::string& fiscal_number,
                                        const std::string& operator_name,
                                        const std::string& key_path,
                                        const std::string& key_password,
                                        const std::string& inn) override;

 private:
  std::shared_ptr<OLEService> service_;
};

/// Copies a report into its transfer form (the time is dropped).
ReportResultDto ToReportResultDto(const ReportResult& report);

}  // namespace orvik::fiscal
