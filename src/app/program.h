// The program as the service wrapper sees it: a start hook that builds and
// starts the application and a stop hook that shuts it down in order.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/app.h"
#include "config/config.h"
#include "core/context.h"
#include "logging/logger.h"
#include "platform/service.h"

namespace orvik::app {

class Program final : public platform::ServiceProgram {
 public:
  struct Options {
    std::string config_path;
    std::string loaded_from;  ///< "file" or "env"
    std::optional<Error> file_error;
    bool no_browser = false;
    bool interactive = true;
  };

  Program(std::shared_ptr<config::Config> cfg, std::shared_ptr<logging::Logger> log,
          Options options);
  ~Program() override;

  /// Whether the wrapper runs us from a console (true) or as a service.
  void SetInteractive(bool interactive) { options_.interactive = interactive; }

  /// Called by the wrapper on its own thread.
  Status Start() override;
  /// Called by the wrapper on its own thread after Start succeeded (or failed).
  Status Stop() override;

 private:
  void OpenBrowserAfterDelay(Context ctx, int port);

  std::shared_ptr<config::Config> cfg_;
  std::shared_ptr<logging::Logger> log_;
  Options options_;
  std::optional<Context> ctx_;  // the program's context, cancelled by Stop
  std::unique_ptr<App> app_;
  std::thread browser_;  // the one-shot browser opener
};

}  // namespace orvik::app
