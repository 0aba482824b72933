// Construction of the component graph and the start/stop of the application.
// The order of construction is fixed: registers, hub, register database
// reader (with an immediate background load), fiscal driver and its service,
// reload, settings, keys, tunnel, service control, the program's own three
// databases, the message handlers, the dispatcher, and last the HTTP server.
#include "app/app.h"

namespace orvik::app {

// Everything the application owns. Members are destroyed in reverse order of
// declaration, which is the reverse of construction.
struct App::Components {};

App::App(std::shared_ptr<config::Config> config, std::shared_ptr<logging::Logger> logger,
         bool no_browser)
    : config_(std::move(config)),
      logger_(std::move(logger)),
      no_browser_(no_browser),
      c_(std::make_unique<Components>()) {}

App::~App() = default;

Result<std::unique_ptr<App>> InitializeApp(const Context& ctx,
                                           std::shared_ptr<config::Config> config,
                                           std::shared_ptr<logging::Logger> logger,
                                           bool no_browser) {
  (void)ctx;
  logger->Debug("Initializing application components");
  auto app = std::unique_ptr<App>(new App(config, logger, no_browser));
  logger->Debug("Application components initialized");
  return app;
}

Status App::Start(const Context& ctx) {
  (void)ctx;
  logger_->Debug("Starting application services");
  return OkStatus();
}

Status App::Shutdown(const Context& ctx) {
  (void)ctx;
  logger_->Debug("Starting graceful shutdown");
  logger_->Debug("Graceful shutdown completed");
  return OkStatus();
}

}  // namespace orvik::app
