// MockOLEClient: the simulated fiscal driver.
//
// Used when `use_mock` is set or the real driver cannot be created, so that
// the system runs and can be shown without the Tarvel product. Every
// operation waits the configured delay (ending early with the context's
// error when the context is cancelled or its deadline passes) and returns a
// plausible, deterministic result: the same inputs give the same receipts.
// No worker, no supervisor, no status callback. Safe for concurrent use; the
// only shared state is the logger.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fiscal/ole_client.h"
#include "logging/logger.h"

namespace orvik::fiscal {

class MockOLEClient final : public OLEClient {
 public:
  MockOLEClient(std::shared_ptr<logging::Logger> logger, std::chrono::nanoseconds delay);

  Result<AddOperatorResult> AddOperator(const Context& ctx, const std::string& fiscal_number,
                                        const std::string& operator_name,
                                        const std::string& key_path,
                                        const std::string& key_password,
                                        const std::string& inn) override;
  Result<CashOpResult> CashInOut(const Context& ctx, const std::string& fiscal_number,
                                 int64_t sum_in, int64_t sum_out) override;
  Status Close() override;
  Result<CheckCloudURL> GetCheckCloudURL(const Context& ctx,
                                         const std::string& device_fiscal_number,
                                         const std::string& check_fiscal_number,
                                         int document_type) override;
  Result<CheckPreviewData> GetCheckPreview(const Context& ctx,
                                           const std::string& device_fiscal_number,
                                           const std::string& check_fiscal_number,
                                           int document_type) override;
  Result<MessageBalance> GetMessageBalance(const Context& ctx,
                                           const std::string& device_fiscal_number,
                                           const std::string& check_fiscal_number) override;
  Result<ShiftStatus> GetShiftStatus(const Context& ctx, const std::string& fiscal_number) override;
  Result<ShiftOpenResult> OpenShift(const Context& ctx, const std::string& fiscal_number,
                                    const std::string& operator_inn) override;
  Result<SaleResult> RegisterSale(const Context& ctx, const SaleRequest& request) override;
  Result<ReportResult> ReportPeriod(const Context& ctx, const std::string& fiscal_number,
                                    const std::string& start_date,
                                    const std::string& end_date) override;
  Result<ReportResult> ReportX(const Context& ctx, const std::string& fiscal_number) override;
  Result<ReportResult> ReportZ(const Context& ctx, const std::string& fiscal_number) override;
  Result<SendMessageResult> SendMessage(const Context& ctx, const std::string& device_fiscal_number,
                                        const std::string& check_fiscal_number,
                                        const std::string& phone) override;

  /// The simulated receipt lines for (register, receipt number, document
  /// type, h): h selects how many goods (h % 3 + 2) and which rows.
  static std::vector<std::string> SimulatedReceipt(const std::string& fiscal_number,
                                                   const std::string& check_number,
                                                   int64_t document_type, uint64_t h);
  /// "MOCK" + eight digits derived from the receipt's uuid and register.
  static std::string SimulatedCheckNumber(const std::string& uuid, const std::string& fiscal_number,
                                          uint64_t* m = nullptr);

 private:
  Status Delay(const Context& ctx) const;

  std::shared_ptr<logging::Logger> logger_;
  std::chrono::nanoseconds delay_;
};

}  // namespace orvik::fiscal
