// WindowsOLEClient: the driver operations. Each runs one command unit (a
// command and its STATUSBAR follow-up under one hold of mu_), retried once
// unless the worker is not ready, and turns the replies into a result record
// (register errors) or an error (bridge failures).
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "fiscal/olexml.h"
#include "fiscal/result_parse.h"
#include "fiscal/windows_ole_client.h"
#include "fiscal/worker_protocol.h"
#include "platform/native_com.h"

namespace orvik::fiscal {
namespace {

// substr clamps to the string's length, so a line shorter than the prefix just compares unequal
// instead of throwing. For example, "OK" checked against "ERR=" compares "OK" with "ERR=" and
// gives false.
bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The decoded text of an "ERR=" reply line.
std::string ErrText(const std::string& line) {
  // Callers pass only lines they have already matched with StartsWith(line, "ERR="), so dropping
  // the first four characters always stays in range.
  return DecodeWorkerErrorMsg(std::string_view(line).substr(4));
}

// The result text of a STATUSBAR reply.
std::string StatusBarText(const std::vector<std::string>& lines) {
  // Callers check that the reply is not empty before calling, because front() needs at least one
  // line. In the "HEX=" form only the first line is decoded as hex UTF-16 and any later lines are
  // ignored. Otherwise the lines are joined with '\n' and no newline is added at the end, so
  // {"a","b"} gives "a\nb".
  if (StartsWith(lines.front(), "HEX=")) {
    return DecodeHexUtf16(std::string_view(lines.front()).substr(4));
  }
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text.append(lines[i]);
  }
  return text;
}

// Uses the wall clock. OLEService compares these loaded_at stamps to choose which cached preview
// to evict.
SysTime WallNow() { return std::chrono::system_clock::now(); }

// Shapes a receipt look-up into the preview record.
Result<CheckPreviewData> ShapePreview(bool found, const std::string& text) {
  // Gives three outcomes. A missing receipt yields found=false with a fixed message. A parse that
  // yields no lines yields found=false with the parser's error. Anything else yields the full
  // parsed record with found=true. Only a parse failure becomes an Error. Every record that is
  // returned gets loaded_at stamped.
  CheckPreviewData data;
  if (!found) {
    data.found = false;
    data.error = "Check not found";
    data.loaded_at = WallNow();
    return data;
  }
  auto parsed = ParseStatusBarXML(text);
  if (!parsed.ok()) return Error::Wrap("failed to parse StatusBarXML response", parsed.error());
  if (parsed->lines.empty()) {
    data.found = false;
    data.error = parsed->error;
    data.loaded_at = WallNow();
    return data;
  }
  // found and loaded_at are set after the move, so they replace whatever the parsed value held in
  // those fields.
  data = std::move(*parsed);
  data.found = true;
  data.loaded_at = WallNow();
  return data;
}

}  // namespace

// Runs the unit at most twice and returns the first success unchanged. A register error packed
// into a result record counts as success here, so it is never retried. Each failure is logged with
// its attempt number, and with the command when one is given. The last error is then wrapped in
// final_context. For example, if attempt 1 fails as not-ready, the loop breaks after one warning
// and the caller gets "final_context: <error>".
template <typename T, typename Unit>
Result<T> WindowsOLEClient::WithRetry(const Context& ctx, const std::string& warning,
                                      const std::string& final_context, const std::string& command,
                                      Unit unit) {
  // The loop always runs at least once and leaves only by returning a success or after setting
  // last, so dereferencing last below is always valid.
  std::optional<Error> last;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    Result<T> result = unit();
    if (result.ok()) return result;
    last = result.error();
    if (command.empty()) {
      logger_->Warn(warning, {{"attempt", attempt}, {"error", *last}});
    } else {
      logger_->Warn(warning, {{"attempt", attempt}, {"command", command}, {"error", *last}});
    }
    // A worker that is not ready will not be tried again before its cooldown,
    // and a caller whose deadline has passed is not kept waiting for a second
    // worker start.
    if (IsOLENotReady(*last) || ctx.Done()) break;
  }
  return Error::Wrap(final_context, *last);
}

// Holds mu_ across both the command and its STATUSBAR follow-up, so no other operation can send to
// the worker between them. An "ERR=" reply at either step becomes a StatusReply with empty text
// and the decoded message. Send failures and empty replies become Errors, which WithRetry retries.
// Apart from the "ERR=" check, the first reply's content is not inspected: any other first line
// goes on to STATUSBAR.
Result<WindowsOLEClient::StatusReply> WindowsOLEClient::RunStatusCommand(
    const Context& ctx, const std::string& fiscal_number, const std::string& command,
    const std::string& document) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Status st = EnsureWorker(); !st.ok())
    return Error::Wrap("failed to start worker", st.error());
  auto reply = SendCommandCtx(ctx, command + " " + document);
  if (!reply.ok()) return reply.error();
  if (reply->empty()) return Error::New("empty response from " + command);
  // A register error on the command itself skips STATUSBAR completely.
  if (StartsWith(reply->front(), "ERR=")) return StatusReply{"", ErrText(reply->front())};
  auto status = SendCommandCtx(ctx, "STATUSBAR " + olexml::StatusRequestXML(fiscal_number));
  if (!status.ok()) return status.error();
  if (status->empty()) return Error::New("empty STATUSBAR response after " + command);
  if (StartsWith(status->front(), "ERR=")) return StatusReply{"", ErrText(status->front())};
  return StatusReply{StatusBarText(*status), std::nullopt};
}

// Branches on the first reply line. "ERR=" gives an error record. Exactly "OK=True" goes on to
// STATUSBAR and parsing. Any other line gives "Report returned False". Once the report has
// succeeded, problems in the STATUSBAR reply go into result.error while success stays true. A
// failed STATUSBAR send, however, returns an Error, so WithRetry runs the whole report command
// again.
Result<ReportResult> WindowsOLEClient::DoReportCall(const Context& ctx,
                                                    const std::string& fiscal_number,
                                                    const std::string& command,
                                                    const std::string& document) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Status st = EnsureWorker(); !st.ok())
    return Error::Wrap("failed to start worker", st.error());
  auto reply = SendCommandCtx(ctx, command + " " + document);
  if (!reply.ok()) return reply.error();
  if (reply->empty()) return Error::New("empty response from " + command);
  ReportResult result;
  const std::string& first = reply->front();
  if (StartsWith(first, "ERR=")) {
    result.error = ErrText(first);
  } else if (first == "OK=True") {
    auto status = SendCommandCtx(ctx, "STATUSBAR " + olexml::StatusRequestXML(fiscal_number));
    if (!status.ok()) return status.error();
    result.success = true;
    // An empty STATUSBAR reply leaves success true with no lines and no error.
    if (!status->empty()) {
      if (StartsWith(status->front(), "ERR=")) {
        result.error = "Report succeeded but StatusBarXML failed: " + ErrText(status->front());
      } else {
        auto parsed = ParseStatusBarXML(StatusBarText(*status));
        if (!parsed.ok()) {
          result.error = "Failed to parse report output: " + parsed.error().Message();
        } else {
          result.lines = std::move(parsed->lines);
          result.check_id = std::move(parsed->check_id);
          result.fn = std::move(parsed->fn);
        }
      }
    }
  } else {
    result.error = "Report returned False";
  }
  // Every record returned here is stamped, including the ones that carry an error.
  result.loaded_at = WallNow();
  return result;
}

// Unlike the status commands, an "ERR=" reply to GETCHECK becomes an Error, so it is retried. The
// reply must be exactly "FOUND=1". Any other non-error line means "not found" and skips STATUSBAR
// entirely.
Result<WindowsOLEClient::LookupReply> WindowsOLEClient::DoWorkerCall(
    const Context& ctx, const std::string& fiscal_number, const std::string& check_fiscal_number) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Status st = EnsureWorker(); !st.ok())
    return Error::Wrap("failed to start worker", st.error());
  auto reply = SendCommandCtx(
      ctx, "GETCHECK " + olexml::CheckLookupXML(fiscal_number, check_fiscal_number, 0));
  if (!reply.ok()) return reply.error();
  if (reply->empty()) return Error::New("empty response from GETCHECK");
  const std::string& first = reply->front();
  if (StartsWith(first, "ERR=")) return Error::New("GetCheck COM error: " + ErrText(first));
  if (first != "FOUND=1") return LookupReply{false, ""};
  auto status = SendCommandCtx(ctx, "STATUSBAR " + olexml::StatusRequestXML(fiscal_number));
  if (!status.ok()) return status.error();
  if (status->empty()) return Error::New("empty response from STATUSBAR");
  if (StartsWith(status->front(), "ERR=")) {
    return Error::New("StatusBarXML COM error: " + ErrText(status->front()));
  }
  return LookupReply{true, StatusBarText(*status)};
}

// The command passed to WithRetry is empty, so the warnings carry no "command" field; the command
// name is in the message text instead. The request XML is rebuilt on each attempt.
Result<ShiftStatus> WindowsOLEClient::GetShiftStatus(const Context& ctx,
                                                     const std::string& fiscal_number) {
  const std::string command = "GETCURRENTSTATUS";
  auto reply =
      WithRetry<StatusReply>(ctx, "OLE " + command + " call failed, will retry",
                             "OLE " + command + " failed after retry", "", [&] {
                               return RunStatusCommand(ctx, fiscal_number, command,
                                                       olexml::StatusRequestXML(fiscal_number));
                             });
  if (!reply.ok()) return reply.error();
  // A register error returns a ShiftStatus that carries the fiscal number and the error, without
  // parsing anything.
  if (reply->register_error.has_value()) {
    ShiftStatus status;
    status.fiscal_number = fiscal_number;
    status.error = *reply->register_error;
    return status;
  }
  return ParseShiftStatusXML(fiscal_number, reply->text);
}

// Same shape as GetShiftStatus: a register error becomes a record, and otherwise the STATUSBAR
// text is parsed.
Result<ShiftOpenResult> WindowsOLEClient::OpenShift(const Context& ctx,
                                                    const std::string& fiscal_number,
                                                    const std::string& operator_inn) {
  const std::string command = "OPENSHIFT";
  auto reply = WithRetry<StatusReply>(ctx, "OLE " + command + " call failed, will retry",
                                      "OLE " + command + " failed after retry", "", [&] {
                                        return RunStatusCommand(
                                            ctx, fiscal_number, command,
                                            olexml::OpenShiftXML(fiscal_number, operator_inn));
                                      });
  if (!reply.ok()) return reply.error();
  if (reply->register_error.has_value()) {
    ShiftOpenResult result;
    result.error = *reply->register_error;
    return result;
  }
  return ParseOpenShiftResult(reply->text);
}

Result<SaleResult> WindowsOLEClient::RegisterSale(const Context& ctx, const SaleRequest& request) {
  const std::string command = "FISCALRECEIPT";
  // The receipt XML is built once, outside the retried unit, so both attempts send the same
  // document.
  const std::string document = olexml::FiscalReceiptXML(request);
  auto reply = WithRetry<StatusReply>(
      ctx, "OLE " + command + " call failed, will retry", "OLE " + command + " failed after retry",
      "", [&] { return RunStatusCommand(ctx, request.fiscal_number, command, document); });
  if (!reply.ok()) return reply.error();
  if (reply->register_error.has_value()) {
    SaleResult result;
    result.error = *reply->register_error;
    return result;
  }
  return ParseSaleResult(reply->text);
}

// The sums go into the XML as given; nothing here checks their sign or whether both are set.
Result<CashOpResult> WindowsOLEClient::CashInOut(const Context& ctx,
                                                 const std::string& fiscal_number, int64_t sum_in,
                                                 int64_t sum_out) {
  const std::string command = "CASHINOUT";
  auto reply = WithRetry<StatusReply>(ctx, "OLE " + command + " call failed, will retry",
                                      "OLE " + command + " failed after retry", "", [&] {
                                        return RunStatusCommand(
                                            ctx, fiscal_number, command,
                                            olexml::CashInOutXML(fiscal_number, sum_in, sum_out));
                                      });
  if (!reply.ok()) return reply.error();
  if (reply->register_error.has_value()) {
    CashOpResult result;
    result.error = *reply->register_error;
    return result;
  }
  return ParseCashOpResult(reply->text);
}

// Passes "REPORTX" as the command, so the shared warning text can still be told apart from REPORTZ
// in the logs. The document sent is the plain status request.
Result<ReportResult> WindowsOLEClient::ReportX(const Context& ctx,
                                               const std::string& fiscal_number) {
  return WithRetry<ReportResult>(
      ctx, "OLE report call failed, will retry", "OLE report failed after retry", "REPORTX", [&] {
        return DoReportCall(ctx, fiscal_number, "REPORTX", olexml::StatusRequestXML(fiscal_number));
      });
}

Result<ReportResult> WindowsOLEClient::ReportZ(const Context& ctx,
                                               const std::string& fiscal_number) {
  // Same warning text as ReportX; only the "command" field and the Z-report XML differ.
  return WithRetry<ReportResult>(
      ctx, "OLE report call failed, will retry", "OLE report failed after retry", "REPORTZ", [&] {
        return DoReportCall(ctx, fiscal_number, "REPORTZ", olexml::ZReportXML(fiscal_number));
      });
}

Result<ReportResult> WindowsOLEClient::ReportPeriod(const Context& ctx,
                                                    const std::string& fiscal_number,
                                                    const std::string& start_date,
                                                    const std::string& end_date) {
  // Passes an empty command, so its warnings are told apart by their own message text.
  return WithRetry<ReportResult>(
      ctx, "OLE period report call failed, will retry", "OLE period report failed after retry", "",
      [&] {
        return DoReportCall(ctx, fiscal_number, "REPORTPERIOD",
                            olexml::PeriodReportXML(fiscal_number, start_date, end_date));
      });
}

// Used for delivery commands, where register errors stay in the record instead of becoming Errors.
// An "ERR=" reply to the command returns at once without STATUSBAR. Otherwise ok records whether
// the first line is exactly "OK=True", and STATUSBAR is still sent when ok is false. Only send
// failures and an empty command reply are Errors. If error is set, status_text stays empty.
Result<WindowsOLEClient::DeliveryReply> WindowsOLEClient::RunDeliveryCommand(
    const Context& ctx, const std::string& fiscal_number, const std::string& command,
    const std::string& document) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Status st = EnsureWorker(); !st.ok()) {
    return Error::Wrap("failed to start worker", st.error());
  }
  auto reply = SendCommandCtx(ctx, command + " " + document);
  if (!reply.ok()) return reply.error();
  if (reply->empty()) return Error::New("empty response from " + command);
  DeliveryReply result;
  if (StartsWith(reply->front(), "ERR=")) {
    result.error = ErrText(reply->front());
    return result;
  }
  result.ok = reply->front() == "OK=True";
  auto status = SendCommandCtx(ctx, "STATUSBAR " + olexml::StatusRequestXML(fiscal_number));
  if (!status.ok()) return status.error();
  if (status->empty()) {
    result.error = "empty StatusBarXML response";
  } else if (StartsWith(status->front(), "ERR=")) {
    result.error = "StatusBarXML: " + ErrText(status->front());
  } else {
    result.status_text = StatusBarText(*status);
  }
  return result;
}

// found copies the command's ok flag even when an error is present. The XML is built once, so a
// retry sends the same look-up.
Result<CheckCloudURL> WindowsOLEClient::GetCheckCloudURL(const Context& ctx,
                                                         const std::string& device_fiscal_number,
                                                         const std::string& check_fiscal_number,
                                                         int document_type) {
  const std::string document =
      olexml::CheckLookupXML(device_fiscal_number, check_fiscal_number, document_type);
  // The lambda captures by reference and is copied into WithRetry, which may call it twice.
  // Everything it refers to outlives that call.
  auto unit = [&]() -> Result<CheckCloudURL> {
    auto reply = RunDeliveryCommand(ctx, device_fiscal_number, "GETCLOUDURL", document);
    if (!reply.ok()) return reply.error();
    if (reply->error) {
      CheckCloudURL result;
      result.found = reply->ok;
      result.error = *reply->error;
      return result;
    }
    return ParseCheckCloudURLStatusXML(reply->status_text, reply->ok);
  };
  return WithRetry<CheckCloudURL>(ctx, "OLE GetCheckCloudurl call failed, will retry",
                                  "OLE GetCheckCloudurl failed after retry", "", unit);
}

Result<MessageBalance> WindowsOLEClient::GetMessageBalance(const Context& ctx,
                                                           const std::string& device_fiscal_number,
                                                           const std::string& check_fiscal_number) {
  // Sends the same SENDMESSAGE command as SendMessage. It differs only in the third argument and
  // in an empty phone.
  const std::string document =
      olexml::SendMessageXML(device_fiscal_number, check_fiscal_number, "4", "");
  auto unit = [&]() -> Result<MessageBalance> {
    auto reply = RunDeliveryCommand(ctx, device_fiscal_number, "SENDMESSAGE", document);
    if (!reply.ok()) return reply.error();
    // Unlike the other delivery records, a balance record gets no success or found flag on the
    // error path, only the message.
    if (reply->error) {
      MessageBalance result;
      result.error = *reply->error;
      return result;
    }
    return ParseMessageBalanceStatusXML(reply->status_text);
  };
  return WithRetry<MessageBalance>(ctx, "OLE SendMessage(balance) call failed, will retry",
                                   "OLE SendMessage(balance) failed after retry", "", unit);
}

// On the error path success copies ok. Otherwise ok is passed to the parser along with the
// STATUSBAR text.
Result<SendMessageResult> WindowsOLEClient::SendMessage(const Context& ctx,
                                                        const std::string& device_fiscal_number,
                                                        const std::string& check_fiscal_number,
                                                        const std::string& phone) {
  const std::string document =
      olexml::SendMessageXML(device_fiscal_number, check_fiscal_number, "3", phone);
  auto unit = [&]() -> Result<SendMessageResult> {
    auto reply = RunDeliveryCommand(ctx, device_fiscal_number, "SENDMESSAGE", document);
    if (!reply.ok()) return reply.error();
    if (reply->error) {
      SendMessageResult result;
      result.success = reply->ok;
      result.error = *reply->error;
      return result;
    }
    return ParseSendMessageStatusXML(reply->status_text, reply->ok);
  };
  return WithRetry<SendMessageResult>(ctx, "OLE SendMessage call failed, will retry",
                                      "OLE SendMessage failed after retry", "", unit);
}

Result<AddOperatorResult> WindowsOLEClient::AddOperator(
    const Context& ctx, const std::string& fiscal_number, const std::string& operator_name,
    const std::string& key_path, const std::string& key_password, const std::string& inn) {
  // The document holds the key password; it is never logged.
  const std::string document =
      olexml::AddOperatorXML(fiscal_number, operator_name, key_path, key_password, inn);
  // Inlines the command-plus-STATUSBAR unit under mu_ rather than using a helper. Register errors
  // at either step become Errors and are retried, and each retry resends the same document. The
  // result comes only from the STATUSBAR text.
  auto unit = [&]() -> Result<AddOperatorResult> {
    std::lock_guard<std::mutex> lock(mu_);
    if (Status st = EnsureWorker(); !st.ok()) {
      return Error::Wrap("failed to start worker", st.error());
    }
    auto reply = SendCommandCtx(ctx, "ADDOPERATOR " + document);
    if (!reply.ok()) return reply.error();
    if (reply->empty()) return Error::New("empty response from ADDOPERATOR");
    if (StartsWith(reply->front(), "ERR=")) {
      return Error::New("AddOperator COM error: " + ErrText(reply->front()));
    }
    // Only the first reply line is logged here, never the document.
    logger_->Debug("AddOperator result", {{"result", reply->front()}});
    auto status = SendCommandCtx(ctx, "STATUSBAR " + olexml::StatusRequestXML(fiscal_number));
    if (!status.ok()) return status.error();
    if (status->empty()) return Error::New("empty response from STATUSBAR after ADDOPERATOR");
    if (StartsWith(status->front(), "ERR=")) {
      return Error::New("StatusBarXML COM error after AddOperator: " + ErrText(status->front()));
    }
    return ParseAddOperatorStatusXML(StatusBarText(*status));
  };
  return WithRetry<AddOperatorResult>(ctx, "OLE AddOperator call failed, will retry",
                                      "OLE AddOperator failed after retry", "", unit);
}

// With use_native_ole set, the look-up runs in-process, with no WithRetry and without taking mu_.
// Otherwise it goes through the worker with one retry. Worker failures are wrapped twice: first by
// WithRetry and then with "OLE worker error".
Result<CheckPreviewData> WindowsOLEClient::GetCheckPreview(const Context& ctx,
                                                           const std::string& device_fiscal_number,
                                                           const std::string& check_fiscal_number,
                                                           int /*document_type*/) {
  // The register is always asked for type 0: the look-up finds the receipt
  // whatever kind of document it is.
  if (options_.use_native_ole) {
    return NativeGetCheckPreview(ctx, device_fiscal_number, check_fiscal_number);
  }
  auto lookup = WithRetry<LookupReply>(
      ctx, "OLE worker call failed, will retry", "OLE worker failed after retry", "",
      [&] { return DoWorkerCall(ctx, device_fiscal_number, check_fiscal_number); });
  if (!lookup.ok()) return Error::Wrap("OLE worker error", lookup.error());
  return ShapePreview(lookup->found, lookup->text);
}

// Runs NativeGetCheck on a detached thread and waits on a condition variable until the thread
// finishes or ctx is done. The Call state is shared through a shared_ptr, so it stays valid for
// the thread after this function has returned on cancellation. The native path makes a single
// attempt.
Result<CheckPreviewData> WindowsOLEClient::NativeGetCheckPreview(
    const Context& ctx, const std::string& device_fiscal_number,
    const std::string& check_fiscal_number) {
  logger_->Debug("Native OLE GetCheck call",
                 {{"device_fn", device_fiscal_number}, {"check_fn", check_fiscal_number}});
  struct Call {
    std::mutex mu;  // guards done and result
    std::condition_variable cv;
    bool done = false;
    // Stays empty until the thread stores its outcome. It is read only after done is seen true
    // under mu.
    std::optional<Result<platform::NativeGetCheckResult>> result;
  };
  auto call = std::make_shared<Call>();
  // The COM object lives in the apartment of one thread for the whole call;
  // if the caller stops waiting, the thread finishes on its own.
  std::thread([call, class_name = options_.class_name,
               lookup = olexml::CheckLookupXML(device_fiscal_number, check_fiscal_number, 0),
               status = olexml::StatusRequestXML(device_fiscal_number)] {
    auto result = platform::NativeGetCheck(class_name, lookup, status);
    std::lock_guard<std::mutex> lock(call->mu);
    call->result.emplace(std::move(result));
    call->done = true;
    call->cv.notify_all();
  }).detach();
  // The callback takes call->mu before notifying. Because the waiter holds mu from its ctx.Done()
  // check until it blocks in wait, a cancellation in that gap cannot slip past unseen.
  auto wake = ctx.OnCancel([call] {
    std::lock_guard<std::mutex> lock(call->mu);
    call->cv.notify_all();
  });
  auto deadline = ctx.Deadline();
  std::unique_lock<std::mutex> lock(call->mu);
  // Both conditions are checked again after every wake-up, so a spurious wake-up just waits again.
  // Without a deadline, only completion or the OnCancel notification ends the wait.
  while (!call->done && !ctx.Done()) {
    if (deadline.has_value()) {
      call->cv.wait_until(lock, *deadline);
    } else {
      call->cv.wait(lock);
    }
  }
  // The worker thread keeps running after this return and stores its result into the shared Call,
  // where nobody reads it. ctx.Err() is used when present, and otherwise a deadline-exceeded
  // error.
  if (!call->done) {
    return Error::Wrap("native OLE call cancelled",
                       ctx.Err().value_or(Context::DeadlineExceededError()));
  }
  // The result is moved out while the lock is held; the lock is then released before logging and
  // shaping, so the thread is never blocked behind them.
  Result<platform::NativeGetCheckResult> result = std::move(*call->result);
  lock.unlock();
  if (!result.ok()) {
    logger_->Warn("Native OLE GetCheck failed", {{"device_fn", device_fiscal_number},
                                                 {"check_fn", check_fiscal_number},
                                                 {"error", result.error()}});
    return Error::Wrap("native OLE error", result.error());
  }
  logger_->Debug("Native OLE GetCheck succeeded",
                 {{"device_fn", device_fiscal_number}, {"found", result->found}});
  return ShapePreview(result->found, result->text);
}

}  // namespace orvik::fiscal
