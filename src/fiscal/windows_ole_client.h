// WindowsOLEClient: the production fiscal driver.
//
// It drives the Tarvel fiscal COM server through a worker process: the
// script host `cscript` running ole-worker.vbs (written beside the
// executable by the constructor, deleted by Close). At most one worker runs
// at a time. Each operation takes `mu_`, makes sure a worker runs, sends its
// command and the STATUSBAR follow-up and reads the replies, then releases
// `mu_`, so the COM server only ever sees one request at a time.
//
// Worker lifecycle:
//  - Idle: no worker, no failure recorded (also after a kill). The next
//    command or supervisor tick starts one.
//  - Running: answers commands. A failed exchange closes and drops it; a
//    caller's deadline kills it (the next command starts a new one at once).
//  - Cooling down: the last start failed less than `retry_cooldown` ago;
//    every command fails at once with the not-ready error (IsOLENotReady)
//    carrying the seconds to wait, without trying a start.
//  - Closed: after Close.
//
// The supervisor (StartSupervisor) ticks at once and then every 15 s: it
// starts a worker when none runs and reports changes between up and down to
// the status callback, from its own thread, never holding `mu_`. The state
// starts as down, so a first start that fails reports nothing.
//
// Threads: callers' threads run the operations; one thread per exchange
// reads the worker's reply (so that the caller can stop waiting at its
// deadline; the caller always joins it before releasing `mu_`); the
// supervisor thread; the in-process preview runs on a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "fiscal/ole_client.h"
#include "logging/logger.h"

namespace orvik::platform {
class ChildProcess;
}

namespace orvik::fiscal {

/// "cscript.exe" (looked up on the search path) for an empty bitness;
/// <SystemRoot>\SysWOW64\cscript.exe for "32" and
/// <SystemRoot>\System32\cscript.exe for "64", which must exist (SystemRoot
/// defaults to C:\Windows); any other value is refused.
Result<std::string> ResolveCscriptPath(const std::string& bitness);

/// "32" when <prro_path>\PRRO32\Tarvel.dll is a file, else "64" when
/// <prro_path>\PRRO64\Tarvel.dll is, else "" (also for an empty path).
std::string DetectPRROBitness(const std::string& prro_path);

struct WindowsOLEClientOptions {
  /// ProgID of the fiscal COM server.
  std::string class_name = "TarvelServer.ClassFiscal";
  /// The configured OLE time limit; only logged (limits arrive as deadlines).
  std::chrono::nanoseconds timeout = std::chrono::seconds(10);
  /// Working directory of the worker (the Tarvel data folder); empty keeps
  /// ours.
  std::string tarvel_path;
  /// Receipt preview in-process instead of through the worker.
  bool use_native_ole = false;
  /// How long a failed start blocks new starts.
  std::chrono::nanoseconds retry_cooldown = std::chrono::seconds(30);
  /// "", "32" or "64"; see ResolveCscriptPath.
  std::string cscript_bitness;

  /// Folder the worker script is written to; empty means the executable's.
  std::string script_dir;
  /// Limit of the start-up handshake.
  std::chrono::nanoseconds startup_timeout = std::chrono::seconds(15);
  /// Period of the supervisor ticks.
  std::chrono::nanoseconds supervisor_period = std::chrono::seconds(15);
  /// How long Close and a failed exchange wait for a worker told to quit
  /// before killing it.
  std::chrono::milliseconds quit_grace = std::chrono::seconds(10);
  /// Clock for the cooldown arithmetic; empty means steady_clock::now.
  std::function<std::chrono::steady_clock::time_point()> now;
};

class WindowsOLEClient final : public OLEClient, public OLESupervisor {
 public:
  /// Prefer NewWindowsOLEClient, which also resolves the script host.
  WindowsOLEClient(std::shared_ptr<logging::Logger> logger, WindowsOLEClientOptions options,
                   std::string script_path, std::string cscript_path);
  ~WindowsOLEClient() override;

  WindowsOLEClient(const WindowsOLEClient&) = delete;
  WindowsOLEClient& operator=(const WindowsOLEClient&) = delete;

  // OLEClient
  Result<AddOperatorResult> AddOperator(const Context& ctx, const std::string& fiscal_number,
                                        const std::string& operator_name,
                                        const std::string& key_path,
                                        const std::string& key_password,
                                        const std::string& inn) override;
  Result<CashOpResult> CashInOut(const Context& ctx, const std::string& fiscal_number,
                                 int64_t sum_in, int64_t sum_out) override;
  /// Stops the supervisor, tells the worker to quit and waits for it, deletes
  /// the script file. Always succeeds; safe to call more than once.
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

  // OLESupervisor
  void SetStatusCallback(OLEStatusCallback callback) override;
  void StartSupervisor() override;

  /// Path of the written worker script.
  const std::string& ScriptPath() const { return script_path_; }
  /// Script host that is started.
  const std::string& CscriptPath() const { return cscript_path_; }
  /// Process id of the running worker, if any (for diagnostics and tests).
  std::optional<int> WorkerPid();

 private:
  class Worker;
  struct StatusReply {
    std::string text;
    std::optional<std::string> register_error;
  };
  struct LookupReply {
    bool found = false;
    std::string text;
  };
  // A receipt-delivery command (cloud link, message, balance): its own OK=True
  // and either the status bar text or the error shown to the user.
  struct DeliveryReply {
    bool ok = false;
    std::optional<std::string> error;
    std::string status_text;
  };

  // Worker handling; all with mu_ held.
  Status EnsureWorker();
  Result<std::unique_ptr<Worker>> StartWorker();
  Result<std::vector<std::string>> SendCommandCtx(const Context& ctx, const std::string& line);
  void KillWorker();
  void CloseWorker();

  void SuperviseLoop();
  void SuperviseTick();

  // The command units; each takes mu_ for its whole exchange.
  Result<StatusReply> RunStatusCommand(const Context& ctx, const std::string& fiscal_number,
                                       const std::string& command, const std::string& document);
  Result<DeliveryReply> RunDeliveryCommand(const Context& ctx, const std::string& fiscal_number,
                                           const std::string& command, const std::string& document);
  Result<ReportResult> DoReportCall(const Context& ctx, const std::string& fiscal_number,
                                    const std::string& command, const std::string& document);
  Result<LookupReply> DoWorkerCall(const Context& ctx, const std::string& fiscal_number,
                                   const std::string& check_fiscal_number);
  Result<CheckPreviewData> NativeGetCheckPreview(const Context& ctx,
                                                 const std::string& device_fiscal_number,
                                                 const std::string& check_fiscal_number);

  template <typename T, typename Unit>
  Result<T> WithRetry(const Context& ctx, const std::string& warning,
                      const std::string& final_context, const std::string& command, Unit unit);

  std::chrono::steady_clock::time_point Now() const;

  const std::shared_ptr<logging::Logger> logger_;
  const WindowsOLEClientOptions options_;
  const std::string script_path_;
  const std::string cscript_path_;

  // Guards worker_, last_failed_at_, last_fail_reason_, status_callback_,
  // last_reported_up_ and closed_, and is held for every exchange with the
  // worker, so that the worker never sees two requests at once.
  std::mutex mu_;
  std::unique_ptr<Worker> worker_;
  std::optional<std::chrono::steady_clock::time_point> last_failed_at_;
  std::string last_fail_reason_;
  OLEStatusCallback status_callback_;
  bool last_reported_up_ = false;
  bool closed_ = false;

  // Guards supervisor_stop_ and supervisor_; supervisor_cv_ wakes the
  // supervisor early when it must stop.
  std::mutex supervisor_mu_;
  std::condition_variable supervisor_cv_;
  bool supervisor_stop_ = false;
  std::thread supervisor_;
};

/// Builds the production driver: finds the running executable, resolves the
/// script host, writes ole-worker.vbs (into `options.script_dir`, or beside
/// the executable when that is empty) and logs "Windows OLE client
/// initialized". Starts no worker. Errors: "failed to get executable path:
/// ...", the ResolveCscriptPath error, "failed to write VBS worker script:
/// ...".
Result<std::shared_ptr<WindowsOLEClient>> NewWindowsOLEClient(
    std::shared_ptr<logging::Logger> logger, WindowsOLEClientOptions options);

/// The same with the arguments in the order the wiring has them.
Result<std::shared_ptr<WindowsOLEClient>> NewWindowsOLEClient(
    std::shared_ptr<logging::Logger> logger, const std::string& class_name,
    std::chrono::nanoseconds timeout, const std::string& tarvel_path, bool use_native_ole,
    std::chrono::nanoseconds retry_cooldown, const std::string& cscript_bitness);

}  // namespace orvik::fiscal
