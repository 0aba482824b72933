// WindowsOLEClient: the worker process side (script, start-up, exchanges,
// supervisor, shutdown). The operations are in ole_operations.cpp.
#include "fiscal/windows_ole_client.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "core/encoding.h"
#include "core/timefmt.h"
#include "core/strings.h"
#include "fiscal/worker_protocol.h"
#include "platform/process.h"

namespace orvik::fiscal {

using std::chrono::steady_clock;

namespace {

// Longest reply line accepted from the worker (a result text in hex form is
// four times its length); a worker that exceeds it is treated as broken.
constexpr size_t kMaxLineBytes = 64 * 1024 * 1024;

// Trims ASCII white space, including \v, from both ends; used on the worker's first line.
std::string TrimSpaces(std::string s) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  size_t b = 0;
  while (b < s.size() && is_space(s[b])) ++b;
  size_t e = s.size();
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

}  // namespace

// One running worker process with its pipes and a buffered reader of its
// output.
class WindowsOLEClient::Worker {
 public:
  explicit Worker(std::unique_ptr<platform::ChildProcess> process) : process_(std::move(process)) {}

  int Pid() const { return process_->Pid(); }

  // Reads one line up to LF (the LF removed, nothing else). The end of the
  // output before LF is an error ("EOF").
  Result<std::string> ReadLine() {
    std::string line;
    for (;;) {
      // Bytes after an LF stay in buffer_ for the next call, so lines split across reads or packed
      // into one read both come out whole. A CR before the LF is left in place.
      if (pos_ < len_) {
        const char* start = buffer_ + pos_;
        const void* lf = std::memchr(start, '\n', len_ - pos_);
        if (lf != nullptr) {
          size_t n = static_cast<const char*>(lf) - start;
          line.append(start, n);
          pos_ += n + 1;
          return line;
        }
        line.append(start, len_ - pos_);
        pos_ = len_;
        // The limit is checked only when the buffer is drained without an LF, so a line may pass
        // it by up to one buffer's worth before failing.
        if (line.size() > kMaxLineBytes) return Error::New("line too long", ErrorKind::kBrokenPipe);
      }
      auto n = process_->Read(buffer_, sizeof(buffer_));
      if (!n.ok()) return n.error();
      // A zero-byte read means the worker closed its output mid-line.
      if (*n == 0) return Error::New("EOF", ErrorKind::kBrokenPipe);
      pos_ = 0;
      len_ = *n;
    }
  }

  // One exchange: the request line out, the reply lines (without the end
  // marker) back.
  Result<std::vector<std::string>> Send(const std::string& line) {
    // If conversion to Windows-1251 fails, the UTF-8 line is sent as is. Only an LF is appended.
    auto encoded = Utf8ToCp1251(line);
    std::string bytes = encoded.ok() ? std::move(*encoded) : line;
    bytes.push_back('\n');
    Status st = process_->Write(bytes);
    if (!st.ok()) return Error::Wrap("worker write error (pipe broken)", st.error());
    auto reply = ReadResponse();
    if (!reply.ok()) return Error::Wrap("worker response error (pipe broken)", reply.error());
    return reply;
  }

  Result<std::vector<std::string>> ReadResponse() {
    std::vector<std::string> lines;
    for (;;) {
      auto line = ReadLine();
      if (!line.ok()) return Error::Wrap("worker read error", line.error());
      std::string& l = *line;
      while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.pop_back();
      // Lines before the marker form the reply; a marker alone gives an empty reply.
      if (l == kEndMarker) return lines;
      lines.push_back(std::move(l));
    }
  }

  // Waiting after the kill reaps the process, so nothing is left running.
  void Kill() {
    process_->Kill();
    (void)process_->Wait();
  }

  // Tells the worker to quit and waits for it; a worker that does not end
  // within `grace` is killed.
  void Close(std::chrono::milliseconds grace) {
    (void)process_->Write("QUIT\n");
    process_->CloseStdin();
    if (!process_->WaitFor(grace)) Kill();
  }

  platform::ChildProcess& process() { return *process_; }

 private:
  std::unique_ptr<platform::ChildProcess> process_;
  // buffer_[pos_, len_) holds bytes that have been read but not yet consumed.
  char buffer_[4096];
  size_t pos_ = 0;
  size_t len_ = 0;
};

// The hint is in whole seconds, but a positive wait under a second rounds up to 1. So 300ms gives
// 1, and 1.7s gives 1.
Error NewOLENotReadyError(std::chrono::nanoseconds retry_in, const std::string& reason) {
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(retry_in).count();
  int seconds = static_cast<int>(whole);
  if (seconds == 0 && retry_in.count() > 0) seconds = 1;
  return Error::DriverNotReady(fmt::format("OLE not ready, retry in {} seconds: {}", whole, reason),
                               seconds);
}

// An empty bitness gives the bare name, to be found on the search path. "32" picks SysWOW64 and
// "64" picks System32 under SystemRoot, which falls back to C:\Windows when unset or empty.
Result<std::string> ResolveCscriptPath(const std::string& bitness) {
  if (bitness.empty()) return std::string("cscript.exe");
  if (bitness != "32" && bitness != "64") {
    return Error::New(fmt::format("unknown cscript bitness {} (want \"32\", \"64\", or empty)",
                                  QuoteText(bitness)));
  }
  const char* root_env = std::getenv("SystemRoot");
  std::string root = root_env != nullptr && *root_env != '\0' ? root_env : "C:\\Windows";
  std::string path = platform::JoinPath(
      platform::JoinPath(root, bitness == "32" ? "SysWOW64" : "System32"), "cscript.exe");
  if (!platform::FileExists(path)) {
    return Error::Wrap(
        fmt::format("cscript.exe not found at {}", path),
        Error::New(fmt::format("stat {}: no such file", path), ErrorKind::kNotFound));
  }
  return path;
}

// The 32-bit folder is checked first, so if both DLLs exist the result is "32".
std::string DetectPRROBitness(const std::string& prro_path) {
  if (prro_path.empty()) return "";
  auto dll = [&](const char* folder) {
    return platform::JoinPath(platform::JoinPath(prro_path, folder), "Tarvel.dll");
  };
  if (platform::FileExists(dll("PRRO32"))) return "32";
  if (platform::FileExists(dll("PRRO64"))) return "64";
  return "";
}

// The worker script is rewritten, truncating any old copy, each time a client is created. It goes
// to script_dir, or else next to the executable.
Result<std::shared_ptr<WindowsOLEClient>> NewWindowsOLEClient(
    std::shared_ptr<logging::Logger> logger, WindowsOLEClientOptions options) {
  auto exe = platform::ExecutablePath();
  if (!exe.ok()) return Error::Wrap("failed to get executable path", exe.error());
  auto cscript = ResolveCscriptPath(options.cscript_bitness);
  if (!cscript.ok()) return cscript.error();
  std::string dir = options.script_dir.empty() ? platform::DirName(*exe) : options.script_dir;
  std::string script_path = platform::JoinPath(dir, std::string(kWorkerScriptName));
  {
    std::ofstream out(script_path, std::ios::binary | std::ios::trunc);
    std::string_view text = WorkerScriptText();
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) {
      return Error::Wrap("failed to write VBS worker script",
                         Error::New(fmt::format("open {}: cannot write the file", script_path)));
    }
  }
  logger->Info("Windows OLE client initialized", {{"class_name", options.class_name},
                                                  {"timeout", options.timeout},
                                                  {"work_dir", options.tarvel_path},
                                                  {"use_native_ole", options.use_native_ole},
                                                  {"cscript_path", *cscript}});
  return std::make_shared<WindowsOLEClient>(std::move(logger), std::move(options),
                                            std::move(script_path), std::move(*cscript));
}

// Options not passed here keep the defaults of WindowsOLEClientOptions.
Result<std::shared_ptr<WindowsOLEClient>> NewWindowsOLEClient(
    std::shared_ptr<logging::Logger> logger, const std::string& class_name,
    std::chrono::nanoseconds timeout, const std::string& tarvel_path, bool use_native_ole,
    std::chrono::nanoseconds retry_cooldown, const std::string& cscript_bitness) {
  WindowsOLEClientOptions options;
  options.class_name = class_name;
  options.timeout = timeout;
  options.tarvel_path = tarvel_path;
  options.use_native_ole = use_native_ole;
  options.retry_cooldown = retry_cooldown;
  options.cscript_bitness = cscript_bitness;
  return NewWindowsOLEClient(std::move(logger), std::move(options));
}

WindowsOLEClient::WindowsOLEClient(std::shared_ptr<logging::Logger> logger,
                                   WindowsOLEClientOptions options, std::string script_path,
                                   std::string cscript_path)
    : logger_(std::move(logger)),
      options_(std::move(options)),
      script_path_(std::move(script_path)),
      cscript_path_(std::move(cscript_path)) {}

// Close returns early on a second call, so an explicit Close before destruction is harmless.
WindowsOLEClient::~WindowsOLEClient() { (void)Close(); }

steady_clock::time_point WindowsOLEClient::Now() const {
  // options_.now lets the cooldown clock be replaced; it falls back to the steady clock.
  return options_.now ? options_.now() : steady_clock::now();
}

std::optional<int> WindowsOLEClient::WorkerPid() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!worker_) return std::nullopt;
  return worker_->Pid();
}

Result<std::unique_ptr<WindowsOLEClient::Worker>> WindowsOLEClient::StartWorker() {
  platform::ProcessOptions process_options;
  process_options.program = cscript_path_;
  process_options.args = {"//nologo", script_path_, options_.class_name};
  process_options.working_dir = options_.tarvel_path;
  auto process = platform::StartProcess(process_options);
  if (!process.ok()) {
    const Error& e = process.error();
    // Pipe setup errors, whose messages start with "stdin pipe" or "stdout pipe", are returned
    // without the extra wrap.
    if (e.Message().rfind("stdin pipe", 0) == 0 || e.Message().rfind("stdout pipe", 0) == 0) {
      return e;
    }
    return Error::Wrap("failed to start worker", e);
  }
  auto worker = std::make_unique<Worker>(std::move(*process));

  // The first line is read on its own thread so that the wait can end after
  // the start-up limit; a kill ends the read.
  struct Handshake {
    std::mutex mu;  // guards done and line
    std::condition_variable cv;
    bool done = false;
    std::optional<Result<std::string>> line;
  };
  auto hs = std::make_shared<Handshake>();
  Worker* w = worker.get();
  std::thread reader([w, hs] {
    auto line = w->ReadLine();
    std::lock_guard<std::mutex> lock(hs->mu);
    hs->line.emplace(line.ok() ? Result<std::string>(TrimSpaces(*line)) : line);
    hs->done = true;
    hs->cv.notify_all();
  });
  bool in_time = false;
  {
    std::unique_lock<std::mutex> lock(hs->mu);
    in_time = hs->cv.wait_for(lock, options_.startup_timeout, [&] { return hs->done; });
  }
  if (!in_time) {
    // The kill makes the reader's blocked ReadLine return, so the join below cannot hang.
    worker->Kill();
    reader.join();
    return Error::New(
        fmt::format("worker startup timed out after {}", FormatDuration(options_.startup_timeout)));
  }
  reader.join();
  const Result<std::string>& first = *hs->line;
  if (!first.ok()) {
    worker->Kill();
    return Error::Wrap("worker startup read error", first.error());
  }
  const std::string& line = *first;
  if (line.rfind("INIT_ERROR=", 0) == 0) {
    worker->Kill();
    // The 11 characters skipped are the "INIT_ERROR=" prefix.
    return Error::New("worker COM init failed: " +
                      DecodeWorkerErrorMsg(std::string_view(line).substr(11)));
  }
  if (line != "READY") {
    worker->Kill();
    return Error::New(fmt::format("unexpected worker startup response: {}", QuoteText(line)));
  }
  logger_->Debug("OLE worker started", {{"pid", worker->Pid()}});
  return worker;
}

// During the cooldown no start is attempted. Example: with a 30s cooldown and a failure 12s ago,
// this returns not-ready with 18s left. A fresh failure reports the full cooldown.
Status WindowsOLEClient::EnsureWorker() {
  if (worker_) return OkStatus();
  if (closed_) return Error::New("OLE client is closed");
  if (last_failed_at_.has_value()) {
    auto elapsed = Now() - *last_failed_at_;
    if (elapsed < options_.retry_cooldown) {
      return NewOLENotReadyError(options_.retry_cooldown - elapsed, last_fail_reason_);
    }
  }
  auto worker = StartWorker();
  if (!worker.ok()) {
    last_failed_at_ = Now();
    last_fail_reason_ = worker.error().Message();
    return NewOLENotReadyError(options_.retry_cooldown, last_fail_reason_);
  }
  if (last_failed_at_.has_value()) {
    logger_->Info("OLE worker recovered after cooldown", {{"previous_reason", last_fail_reason_}});
  }
  last_failed_at_.reset();
  last_fail_reason_.clear();
  worker_ = std::move(*worker);
  return OkStatus();
}

// Runs the exchange on its own thread and waits for it to finish, for the context's cancel, or for
// its deadline. Only one exchange may use the worker at a time.
Result<std::vector<std::string>> WindowsOLEClient::SendCommandCtx(const Context& ctx,
                                                                  const std::string& line) {
  if (!worker_) return Error::New("worker not running");
  struct Exchange {
    std::mutex mu;  // guards done and result
    std::condition_variable cv;
    bool done = false;
    std::optional<Result<std::vector<std::string>>> result;
  };
  auto ex = std::make_shared<Exchange>();
  Worker* w = worker_.get();
  std::thread task([w, ex, line] {
    auto result = w->Send(line);
    std::lock_guard<std::mutex> lock(ex->mu);
    ex->result.emplace(std::move(result));
    ex->done = true;
    ex->cv.notify_all();
  });
  // The cancel callback only wakes the waiter below; the loop then checks ctx.Done().
  auto wake = ctx.OnCancel([ex] {
    std::lock_guard<std::mutex> lock(ex->mu);
    ex->cv.notify_all();
  });
  auto deadline = ctx.Deadline();
  bool finished = false;
  {
    std::unique_lock<std::mutex> lock(ex->mu);
    for (;;) {
      // Completion is checked before cancellation, so a reply that arrives with a cancel is still
      // used.
      if (ex->done) {
        finished = true;
        break;
      }
      if (ctx.Done()) break;
      if (deadline.has_value()) {
        ex->cv.wait_until(lock, *deadline);
      } else {
        ex->cv.wait(lock);
      }
    }
  }
  if (!finished) {
    // The kill makes the task's read fail; the worker is dropped only once
    // the task has finished with it.
    worker_->Kill();
    task.join();
    worker_.reset();
    std::optional<Error> cause = ctx.Err();
    // The worker is gone, so the next EnsureWorker starts a new one. Without a recorded cause, the
    // error counts as a missed deadline.
    return Error::Wrap("command timed out", cause.value_or(Context::DeadlineExceededError()));
  }
  task.join();
  Result<std::vector<std::string>> result = std::move(*ex->result);
  // After a failed exchange the pipe state is unknown, so the worker is shut down. The next
  // EnsureWorker then restarts it.
  if (!result.ok()) CloseWorker();
  return result;
}

// Kills without asking the worker to quit; CloseWorker sends QUIT first and gives it quit_grace to
// end.
void WindowsOLEClient::KillWorker() {
  if (!worker_) return;
  worker_->Kill();
  worker_.reset();
}

void WindowsOLEClient::CloseWorker() {
  if (!worker_) return;
  worker_->Close(options_.quit_grace);
  worker_.reset();
}

void WindowsOLEClient::SetStatusCallback(OLEStatusCallback callback) {
  std::lock_guard<std::mutex> lock(mu_);
  status_callback_ = std::move(callback);
}

// At most one supervisor runs, and none starts after Close has set supervisor_stop_.
void WindowsOLEClient::StartSupervisor() {
  std::lock_guard<std::mutex> lock(supervisor_mu_);
  if (supervisor_.joinable() || supervisor_stop_) return;
  supervisor_ = std::thread([this] { SuperviseLoop(); });
}

// The first tick runs at once; after that, each wait ends early when Close sets the stop flag.
void WindowsOLEClient::SuperviseLoop() {
  for (;;) {
    SuperviseTick();
    std::unique_lock<std::mutex> lock(supervisor_mu_);
    if (supervisor_cv_.wait_for(lock, options_.supervisor_period,
                                [this] { return supervisor_stop_; })) {
      return;
    }
  }
}

// Reports only changes in state. The first tick after start reports "up" even when a worker
// already exists, because last_reported_up_ starts false. The callback runs after mu_ is released,
// so it can call back into the client.
void WindowsOLEClient::SuperviseTick() {
  OLEStatusCallback callback;
  bool report = false;
  bool up = false;
  std::string reason;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    bool was_up = last_reported_up_;
    if (worker_) {
      up = true;
      report = !was_up;
    } else {
      Status st = EnsureWorker();
      up = st.ok();
      if (!up) reason = last_fail_reason_;
      report = up != was_up;
    }
    last_reported_up_ = up;
    callback = status_callback_;
  }
  if (report && callback) callback(up, reason);
}

// The supervisor is stopped before the worker is closed, so no tick can start a new worker
// afterwards. The worker script file is then deleted.
Status WindowsOLEClient::Close() {
  {
    std::lock_guard<std::mutex> lock(supervisor_mu_);
    supervisor_stop_ = true;
  }
  supervisor_cv_.notify_all();
  if (supervisor_.joinable()) {
    if (supervisor_.get_id() == std::this_thread::get_id()) {
      supervisor_.detach();  // Close called from the status callback
    } else {
      supervisor_.join();
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return OkStatus();
  closed_ = true;
  CloseWorker();
  std::remove(script_path_.c_str());
  return OkStatus();
}

}  // namespace orvik::fiscal
