// The fiscal driver interface and its result records.
//
// OLEClient is how the service layer reaches the Tarvel fiscal COM server.
// WindowsOLEClient drives the server through a script-host worker process;
// MockOLEClient simulates it. Two kinds of failure are kept apart:
//  - a failure the register reports is returned inside the result record
//    (`error` / `Error` member) with no error value, and is shown to the user
//    as a normal answer;
//  - a failure of the bridge (no worker, not ready, broken pipe, time-out,
//    empty reply) is returned as an Error and no result.
// Errors caused by the caller's deadline keep ErrorKind::kDeadlineExceeded in
// their chain; a worker that cannot start yields an error of kind
// kDriverNotReady (see IsOLENotReady) carrying the seconds to wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/timefmt.h"
#include "fiscal/olexml.h"

namespace orvik::fiscal {

/// Shift state of a register (JSON keys in field order; see ToJson).
struct ShiftStatus {
  std::string fiscal_number;       ///< "fiscalNumber"
  bool shift_open = false;         ///< "shiftOpen": a shift is open (its number is not 0)
  int64_t shift_number = 0;        ///< "shiftNumber": 0 when no shift is open
  int64_t local_check_number = 0;  ///< "localCheckNumber"
  std::string cashier;             ///< "cashier", omitted when empty
  std::string shift_start;         ///< "shiftStart" as the register writes it, omitted
                                   ///< when empty
  int64_t cash_balance = 0;        ///< "cashBalance" in kopiykas
  bool offline = false;            ///< "offline"
  std::string error;  ///< "error": failure reported by the register, omitted when empty
};

struct ShiftOpenResult {
  bool success = false;      ///< "success"
  int64_t shift_number = 0;  ///< "shiftNumber"
  std::string error;         ///< "error", omitted when empty
};

struct SaleResult {
  bool success = false;             ///< "success"
  std::string check_fiscal_number;  ///< "checkFiscalNumber", omitted when empty
  std::vector<std::string> lines;   ///< "lines": the printed receipt, omitted when empty
  std::string error;                ///< "error", omitted when empty
};

struct CashOpResult {
  bool success = false;             ///< "success"
  std::string check_fiscal_number;  ///< "checkFiscalNumber", omitted when empty
  std::string error;                ///< "error", omitted when empty
};

struct CheckCloudURL {
  std::string url;     ///< "url"
  bool found = false;  ///< "found"
  std::string error;   ///< "error", omitted when empty
};

struct MessageBalance {
  std::string balance;  ///< "balance": messages left as the register writes it,
                        ///< omitted when empty
  std::string error;    ///< "error", omitted when empty
};

struct SendMessageResult {
  bool success = false;  ///< "success"
  std::string info;      ///< "info", omitted when empty
  std::string error;     ///< "error", omitted when empty
};

struct AddOperatorResult {
  bool updated = false;  ///< "updated"
  std::string inn;       ///< "inn"
  std::string name;      ///< "name"
  std::string error;     ///< "error"
};

/// A receipt preview (internal record; handlers get CheckPreview).
struct CheckPreviewData {
  std::vector<std::string> lines;
  std::string check_id;
  std::string fn;
  int64_t line_count = 0;
  bool found = false;
  std::string error;
  SysTime loaded_at{};
};

/// An X, Z or period report (internal record; handlers get ReportResultDto).
struct ReportResult {
  bool success = false;
  std::vector<std::string> lines;
  std::string check_id;
  std::string fn;
  std::string error;
  SysTime loaded_at{};
};

/// The fiscal driver. Every operation takes the caller's context first (its
/// deadline and cancellation) and is safe to call from any thread.
class OLEClient {
 public:
  virtual ~OLEClient() = default;

  virtual Result<AddOperatorResult> AddOperator(
      const Context& ctx, const std::string& fiscal_number, const std::string& operator_name,
      const std::string& key_path, const std::string& key_password, const std::string& inn) = 0;
  /// Sums in kopiykas; a sum of 0 is left out of the document.
  virtual Result<CashOpResult> CashInOut(const Context& ctx, const std::string& fiscal_number,
                                         int64_t sum_in, int64_t sum_out) = 0;
  /// Stops the driver; called once at shutdown. Never fails.
  virtual Status Close() = 0;
  virtual Result<CheckCloudURL> GetCheckCloudURL(const Context& ctx,
                                                 const std::string& device_fiscal_number,
                                                 const std::string& check_fiscal_number,
                                                 int document_type) = 0;
  virtual Result<CheckPreviewData> GetCheckPreview(const Context& ctx,
                                                   const std::string& device_fiscal_number,
                                                   const std::string& check_fiscal_number,
                                                   int document_type) = 0;
  virtual Result<MessageBalance> GetMessageBalance(const Context& ctx,
                                                   const std::string& device_fiscal_number,
                                                   const std::string& check_fiscal_number) = 0;
  virtual Result<ShiftStatus> GetShiftStatus(const Context& ctx,
                                             const std::string& fiscal_number) = 0;
  virtual Result<ShiftOpenResult> OpenShift(const Context& ctx, const std::string& fiscal_number,
                                            const std::string& operator_inn) = 0;
  virtual Result<SaleResult> RegisterSale(const Context& ctx, const SaleRequest& request) = 0;
  /// Dates as the browser sends them (YYYY-MM-DD).
  virtual Result<ReportResult> ReportPeriod(const Context& ctx, const std::string& fiscal_number,
                                            const std::string& start_date,
                                            const std::string& end_date) = 0;
  virtual Result<ReportResult> ReportX(const Context& ctx, const std::string& fiscal_number) = 0;
  virtual Result<ReportResult> ReportZ(const Context& ctx, const std::string& fiscal_number) = 0;
  /// `phone`: digits without a leading "+".
  virtual Result<SendMessageResult> SendMessage(const Context& ctx,
                                                const std::string& device_fiscal_number,
                                                const std::string& check_fiscal_number,
                                                const std::string& phone) = 0;
};

/// Receiver of the worker's up/down changes; `reason` is empty when up.
using OLEStatusCallback = std::function<void(bool up, const std::string& reason)>;

/// Offered by drivers that keep a worker alive (WindowsOLEClient); the
/// simulated driver does not offer it.
class OLESupervisor {
 public:
  virtual ~OLESupervisor() = default;
  /// Installs the receiver of up/down changes (call before StartSupervisor).
  virtual void SetStatusCallback(OLEStatusCallback callback) = 0;
  /// Starts the supervisor task and returns at once.
  virtual void StartSupervisor() = 0;
};

/// The driver-not-ready error: a start of the worker failed less than the
/// cooldown ago. Text: "OLE not ready, retry in <whole seconds> seconds:
/// <reason>". RetryInSeconds() of the error gives the whole seconds, but 1 when
/// that is 0 and `retry_in` is positive.
Error NewOLENotReadyError(std::chrono::nanoseconds retry_in, const std::string& reason);

/// True when `err` or anything it wraps is the driver-not-ready error.
inline bool IsOLENotReady(const Error& err) { return err.Is(ErrorKind::kDriverNotReady); }

}  // namespace orvik::fiscal
