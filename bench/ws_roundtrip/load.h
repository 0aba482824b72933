// The load generator of ws_roundtrip: WebSocket clients driven by one thread
// over raw non-blocking sockets and epoll, so that the generator costs as
// little CPU as possible and the servers under test get the rest of the
// machine. Linux only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

struct PingLoadResult {
  std::vector<int64_t> latencies_us;  ///< round trips completed in the window
  double seconds = 0;                 ///< length of the measuring window
  long errors = 0;                    ///< failed connections, closes, wrong answers
  std::string first_error;
};

/// `clients` connections to ws://127.0.0.1:`port`/ws, each sending
/// {"type":"ping","payload":{}} and waiting for a text frame starting with
/// {"type":"pong" before sending the next one. Round trips are recorded after
/// `warmup` for `duration`; `at_start` and `at_end` run at the two ends of
/// that window while every connection is open. A connection that fails is
/// counted in `errors` and dropped.
PingLoadResult PingLoad(int port, int clients, std::chrono::milliseconds warmup,
                        std::chrono::milliseconds duration,
                        const std::function<void()>& at_start = nullptr,
                        const std::function<void()>& at_end = nullptr);

}  // namespace bench
