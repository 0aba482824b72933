#include "http/routes.h"

#include "http/api.h"
#include "http/static_files.h"

namespace orvik::http {

Router BuildRouter(const config::Config& config, std::shared_ptr<logging::Logger> logger,
                   std::span<const EmbeddedFile> files) {
  Router router;
  router.Handle("GET", "/api/v1/health",
                [](const Request&) { return HandleHealth(std::chrono::system_clock::now()); });
  router.Handle("GET", "/api/v1/support", [support = config.support](const Request&) {
    return HandleSupportContacts(support);
  });
  router.HandleUpgrade(std::string(kWebSocketPath));

  logger->Debug("Setting up static file server");
  auto tree = FileTree::Open(files);
  if (tree.ok()) {
    logger->Debug("Static files loaded successfully");
    // Shared so every copy of the handler held by the router uses one tree.
    auto shared = std::make_shared<const FileTree>(std::move(*tree));
    router.Handle("GET", "/*", SpaHandler(shared, logger));
  } else {
    logger->Error("Failed to load embedded files", {{"error", tree.error()}});
    router.Handle("GET", "/*", MissingStaticFiles);
  }
  return router;
}

}  // namespace orvik::http
