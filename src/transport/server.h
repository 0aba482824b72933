// The HTTP server: one listener carrying the JSON endpoints, the embedded web
// client, the WebSocket endpoint /ws and any extra routes added before Start.
//
// Threads: the server owns a small pool of network threads (kIoThreads),
// each running an event loop of its own; a connection is handed to one of
// them when accepted (round-robin) and all its socket work stays there, so a
// connection never needs a lock or a strand. Nothing blocking runs on them.
// Each WebSocket client gets its handler task (a thread of its own, see
// messaging/client.h) that calls the dispatcher. Routes added with
// `blocking = true` run on a thread of their own per request. Start and
// Shutdown are called by the application's start and stop hooks.
//
// Usage:
//   auto server = std::make_unique<transport::Server>(config, logger, hub, dispatcher);
//   server->AddRoute("GET", "/files", handler, /*blocking=*/true);  // before Start
//   if (auto st = server->Start(); !st.ok()) return st;  // bound when it returns
//   ...
//   server->Shutdown(ctx);  // stop accepting, wait for in-flight plain requests
//   hub->Shutdown();        // close frames to every WebSocket client
//   server.reset();         // ends the network threads and the handler tasks
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>

#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "http/embedded_files.h"
#include "http/router.h"
#include "logging/logger.h"
#include "messaging/dispatcher.h"
#include "messaging/hub.h"

namespace orvik::transport {

class Server {
 public:
  static constexpr int kIoThreads = 2;

  /// Time limits of a WebSocket connection.
  struct WebSocketTimings {
    /// No pong within this time after the last one (or the upgrade): closed.
    std::chrono::milliseconds pong_wait = std::chrono::seconds(60);
    /// A ping frame is sent this often; shorter than pong_wait.
    std::chrono::milliseconds ping_period = std::chrono::seconds(54);
    /// A frame still not written after this time: closed.
    std::chrono::milliseconds write_wait = std::chrono::seconds(10);
  };

  Server(const config::Config& config, std::shared_ptr<logging::Logger> logger,
         std::shared_ptr<messaging::Hub> hub,
         std::shared_ptr<messaging::MessageDispatcher> dispatcher);
  /// Closes what is left, ends the network threads and waits for every
  /// client's handler task to finish its current message.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Adds a route before Start: `method` "" answers every method. A blocking
  /// handler (file access, outbound HTTP) runs off the network threads.
  void AddRoute(std::string method, std::string path, http::Handler handler, bool blocking = false);

  /// Number of network threads (default kIoThreads); before Start.
  void SetIoThreads(int n);

  /// Replaces the WebSocket time limits (tests use short ones); before Start.
  void SetWebSocketTimings(const WebSocketTimings& timings);

  /// Replaces the embedded web client tree (tests); before Start.
  void SetWebFiles(std::span<const http::EmbeddedFile> files);

  /// Builds the router, binds "host:port" now (failure: "failed to bind
  /// <address>: <cause>") and serves in the background.
  Status Start();
  /// The bound port (useful with port 0); 0 before Start.
  int Port() const;

  /// Stops listening and waits for in-flight plain requests, bounded by
  /// `ctx`. Upgraded WebSocket connections are not waited for; they end
  /// through the hub's shutdown.
  Status Shutdown(const Context& ctx);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvik::transport
