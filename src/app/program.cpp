/*
 * Adapts the application to the service wrapper's start and stop hooks. Start creates a
 * cancellable context that lives until Stop or destruction, logs where the configuration came
 * from, builds the App and starts it. It may also start one background thread that opens the
 * browser after a short delay. Stop shuts the App down with the same context, then cancels it and
 * joins that thread. The destructor repeats the cancel and join, so the thread is never left
 * running when the Program goes away.
 */
#include "app/program.h"

#include <filesystem>

#include <fmt/format.h>

#include "core/os.h"
#include "platform/browser.h"

namespace orvik::app {

inline constexpr const char* kVersion = "1.0.0";

Program::Program(std::shared_ptr<config::Config> cfg, std::shared_ptr<logging::Logger> log,
                 Options options)
    : cfg_(std::move(cfg)), log_(std::move(log)), options_(std::move(options)) {}

Program::~Program() {
  // Cancelling before the join lets a browser thread still in its 500 ms wait finish early instead
  // of delaying destruction.
  if (ctx_) ctx_->Cancel();
  if (browser_.joinable()) browser_.join();
}

Status Program::Start() {
  ctx_ = Context::Background().WithCancel();
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  log_->Info("ORVIK Application starting",
             {{"version", kVersion},
              {"config_path", options_.config_path},
              {"config_source", options_.loaded_from},
              {"working_dir", ec ? std::string("<unknown>") : cwd.string()},
              {"interactive", options_.interactive},
              {"pid", os::ProcessId()}});
  // Any source other than "file" means the file was not read, and the stat error, if any, is
  // logged with the attempted path.
  if (options_.loaded_from != "file") {
    log_->Warn(
        "Config file not found, using environment variables and defaults",
        {{"attempted_path", options_.config_path},
         {"file_error", options_.file_error ? options_.file_error->Message() : std::string()}});
  }

  auto app = InitializeApp(*ctx_, cfg_, log_, options_.no_browser);
  // If InitializeApp fails, app_ stays empty and Stop skips the App shutdown.
  if (!app.ok()) return Error::Wrap("initialize application", app.error());
  app_ = std::move(app.value());

  if (auto st = app_->Start(*ctx_); !st.ok()) return Error::Wrap("start application", st.error());

  if (options_.interactive && !options_.no_browser && !cfg_->server.no_browser) {
    // The browser opens only when all three hold: the program is interactive, the -no-browser flag
    // is off, and server.no_browser is off. The thread gets its own copy of the context and the
    // port.
    browser_ = std::thread(&Program::OpenBrowserAfterDelay, this, *ctx_, cfg_->server.port);
  }
  return OkStatus();
}

void Program::OpenBrowserAfterDelay(Context ctx, int port) {
  // A true result from WaitFor ends the thread without opening anything; after a Stop, the
  // cancelled context leads here.
  if (ctx.WaitFor(std::chrono::milliseconds(500))) return;
  std::string url = fmt::format("http://localhost:{}", port);
  log_->Debug("Opening browser", {{"url", url}});
  if (auto st = platform::OpenBrowser(url); !st.ok()) {
    log_->Warn("Failed to open browser", {{"error", st.error()}, {"url", url}});
    log_->Info("Please open browser manually", {{"url", url}});
    return;
  }
  log_->Debug("Browser opened successfully");
}

Status Program::Stop() {
  log_->Info("Shutdown signal received, shutting down gracefully...");
  if (app_) {
    // A shutdown error is only logged; Stop still cancels, joins and returns OK.
    if (auto st = app_->Shutdown(*ctx_); !st.ok())
      log_->Error("Error during shutdown", {{"error", st.error()}});
  }
  // Cancellation comes after the App has shut down, and the join follows so the browser thread has
  // ended before Stop returns.
  if (ctx_) ctx_->Cancel();
  if (browser_.joinable()) browser_.join();
  log_->Info("Application stopped successfully");
  return OkStatus();
}

}  // namespace orvik::app
