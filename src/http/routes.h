// The route table of the HTTP server (everything but the network side).
#pragma once

#include <memory>
#include <span>

#include "config/config.h"
#include "http/embedded_files.h"
#include "http/router.h"
#include "logging/logger.h"

namespace orvik::http {

inline constexpr std::string_view kWebSocketPath = "/ws";

/// Builds the router: GET /api/v1/health, GET /api/v1/support, GET /ws (the
/// upgrade, handled by the transport), and GET /* over the web client tree
/// `files` (or the "Static files not found" answer when the tree is empty).
Router BuildRouter(const config::Config& config, std::shared_ptr<logging::Logger> logger,
                   std::span<const EmbeddedFile> files);

}  // namespace orvik::http
