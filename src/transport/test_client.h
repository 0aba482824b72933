// A small blocking HTTP and WebSocket client over loopback sockets, used by
// the integration tests and the benchmarks (not by the program itself). Every
// object owns its own network context and is used from one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace orvik::transport {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 0;
  HeaderList headers;
  std::string body;
  /// The first value of header `name` (case-insensitive), "" when absent.
  std::string Header(std::string_view name) const;
};

/// One request on a fresh connection.
Result<HttpReply> HttpFetch(const std::string& host, int port, const std::string& method,
                            const std::string& target, const HeaderList& headers = {},
                            const std::string& body = {},
                            std::chrono::milliseconds timeout = std::chrono::seconds(5));

/// Sends raw bytes and returns whatever the server answers until it closes
/// the connection or the time runs out.
Result<std::string> RawExchange(const std::string& host, int port, const std::string& bytes,
                                std::chrono::milliseconds timeout = std::chrono::seconds(5));

/// A plain TCP connection for tests that speak the protocol by hand (an
/// opening handshake written as text, frames that are never answered).
class RawConnection {
 public:
  /// `receive_buffer` > 0 sets SO_RCVBUF before connecting.
  static Result<std::unique_ptr<RawConnection>> Connect(const std::string& host, int port,
                                                        int receive_buffer = 0);
  ~RawConnection();

  Status Write(std::string_view bytes);
  /// The bytes that arrive within `timeout` ("" when none did). Once the peer
  /// has closed the connection (end of stream or reset) it fails with
  /// kBrokenPipe.
  Result<std::string> ReadSome(std::chrono::milliseconds timeout);

 private:
  struct Impl;
  RawConnection();
  std::unique_ptr<Impl> impl_;
};

class WsTestClient {
 public:
  struct Options {
    std::string path = "/ws";
    HeaderList headers;      ///< extra handshake headers (Origin, ...)
    int receive_buffer = 0;  ///< SO_RCVBUF before connecting; 0 = default
    std::chrono::milliseconds timeout = std::chrono::seconds(5);
  };

  static Result<std::unique_ptr<WsTestClient>> Connect(const std::string& host, int port,
                                                       const Options& options);
  static Result<std::unique_ptr<WsTestClient>> Connect(const std::string& host, int port) {
    return Connect(host, port, Options());
  }
  ~WsTestClient();

  /// Sends one text frame.
  Status Send(std::string_view text);
  /// The next data frame's text. Times out with kDeadlineExceeded; a close
  /// from the server fails with "closed" (see CloseCode) and kBrokenPipe.
  Result<std::string> Read(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  /// The code of the close frame received (-1 when none; 0 for an empty body).
  int CloseCode() const { return close_code_; }
  /// Sends a close frame (normal closure) and waits briefly for the reply.
  void Close();
  /// Drops the TCP connection without a close frame.
  void Abort();

 private:
  struct Impl;
  WsTestClient();
  std::unique_ptr<Impl> impl_;
  int close_code_ = -1;
};

}  // namespace orvik::transport
