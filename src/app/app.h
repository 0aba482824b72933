// App: the running application — every long-lived component, built once by
// InitializeApp in the start hook, started by Start and torn down in order by
// Shutdown.
#pragma once

#include <memory>

#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "logging/logger.h"

namespace orvik::app {

class App {
 public:
  App(std::shared_ptr<config::Config> config, std::shared_ptr<logging::Logger> logger,
      bool no_browser);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  /// Starts the hub loop and the HTTP server (bound before this returns).
  Status Start(const Context& ctx);
  /// Stops everything in order; each step runs whatever the others did.
  Status Shutdown(const Context& ctx);

  const config::Config& config() const { return *config_; }

 private:
  friend Result<std::unique_ptr<App>> InitializeApp(const Context& ctx,
                                                    std::shared_ptr<config::Config> config,
                                                    std::shared_ptr<logging::Logger> logger,
                                                    bool no_browser);
  struct Components;

  std::shared_ptr<config::Config> config_;
  std::shared_ptr<logging::Logger> logger_;
  bool no_browser_;
  std::unique_ptr<Components> c_;
};

/// Builds the whole component graph in its fixed order.
Result<std::unique_ptr<App>> InitializeApp(const Context& ctx,
                                           std::shared_ptr<config::Config> config,
                                           std::shared_ptr<logging::Logger> logger,
                                           bool no_browser);

}  // namespace orvik::app
