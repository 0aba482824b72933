/*
 * Blocking test clients built on Boost.Asio and Beast: each call starts asynchronous operations on
 * a private io_context and then drives that context from the calling thread until a completion
 * flag is set or a deadline passes. HttpFetch and RawExchange use a fresh context and connection
 * per call, while RawConnection and WsTestClient keep theirs in an Impl across calls. RunUntil
 * serves one-shot operations: on time-out it closes the socket and drains the context, so handlers
 * that capture locals by reference finish before those locals die. PendingRead instead leaves a
 * timed-out read outstanding, so the next ReadSome or Read resumes it rather than starting a
 * second one.
 */
#include "transport/test_client.h"
#include "core/strings.h"

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <optional>

namespace orvik::transport {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

namespace {

// Runs `ioc` until `done` or the time is up; on time-out cancels via
// `cancel` and lets the operation finish. True when done in time.
template <typename Cancel>
bool RunUntil(net::io_context& ioc, const bool& done, std::chrono::milliseconds timeout,
              Cancel cancel) {
  // A context that ran out of work stays stopped, so without restart the run_one_until below would
  // return at once on every call after the first.
  ioc.restart();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    ioc.run_one_until(deadline);
  }
  if (done) return true;
  // The handlers still reference `done` and error codes on the caller's stack, so after
  // cancelling, the context keeps running until they have fired; run_one returning 0 means no
  // handler is left and ends the loop.
  cancel();
  ioc.restart();
  while (!done) {
    if (ioc.run_one() == 0) break;
  }
  return false;
}

Result<tcp::endpoint> Resolve(const std::string& host, int port) {
  beast::error_code ec;
  // No name lookup is done: "localhost" becomes the IPv4 loopback literal, and any other host must
  // already be a numeric address or the call fails with "resolve <host>: <cause>".
  auto addr = net::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
  if (ec) return Error::New("resolve " + host + ": " + ec.message());
  return tcp::endpoint(addr, static_cast<unsigned short>(port));
}

// One outstanding read that survives a time-out: a later wait picks it up
// again (cancelling it would break a WebSocket stream).
struct PendingRead {
  // True from the start of a read until a Wait sees it complete; a Wait that times out leaves it
  // set.
  bool pending = false;
  bool done = false;
  beast::error_code ec;
  size_t bytes = 0;

  // Starts `initiate(handler)` unless a read is still outstanding, then runs
  // `ioc` until it completes or `timeout` passes; true when it completed.
  template <typename Initiate>
  bool Wait(net::io_context& ioc, std::chrono::milliseconds timeout, Initiate initiate) {
    // A read left over from a timed-out call is not started again; its handler still writes into
    // this object and the same buffer.
    if (!pending) {
      pending = true;
      done = false;
      initiate([this](beast::error_code e, size_t n) {
        ec = e;
        bytes = n;
        done = true;
      });
    }
    ioc.restart();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done && std::chrono::steady_clock::now() < deadline) ioc.run_one_until(deadline);
    // The read stays pending, so the next Wait only runs the context and picks up its completion.
    if (!done) return false;
    pending = false;
    return true;
  }
};

// Connects `sock` to host:port; `receive_buffer` > 0 sets SO_RCVBUF first.
Status ConnectSocket(tcp::socket& sock, const std::string& host, int port, int receive_buffer) {
  auto ep = Resolve(host, port);
  if (!ep.ok()) return ep.error();
  beast::error_code ec;
  sock.open(ep->protocol(), ec);
  if (receive_buffer > 0) {
    sock.set_option(net::socket_base::receive_buffer_size(receive_buffer), ec);
  }
  sock.connect(*ep, ec);
  if (ec) return Error::New("connect: " + ec.message());
  return OkStatus();
}

}  // namespace

// Linear scan in stored order with ASCII case folding, so the first of duplicate headers wins; an
// absent header and an empty value both give "".
std::string HttpReply::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldAscii(k, name)) return v;
  }
  return {};
}

Result<HttpReply> HttpFetch(const std::string& host, int port, const std::string& method,
                            const std::string& target, const HeaderList& headers,
                            const std::string& body, std::chrono::milliseconds timeout) {
  auto ep = Resolve(host, port);
  if (!ep.ok()) return ep.error();
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  beast::error_code ec;
  // The connect is synchronous and not bounded by `timeout`; only the write and read below are.
  stream.socket().connect(*ep, ec);
  if (ec) return Error::New("connect: " + ec.message());
  bhttp::request<bhttp::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(bhttp::field::host, host + ":" + std::to_string(port));
  // `set` replaces an existing field, so a caller-supplied Host overrides the one set above.
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  // prepare_payload adds Content-Length; a POST with an empty body therefore sends
  // "Content-Length: 0", while a GET with no body sends no length header.
  if (!body.empty() || method == "POST") req.prepare_payload();
  bhttp::response_parser<bhttp::string_body> parser;
  // 64 << 20 = 67,108,864 bytes; a larger response body fails the read.
  parser.body_limit(64 << 20);
  beast::flat_buffer buf;
  bool done = false;
  beast::error_code op_ec;
  // The read is started inside the write handler, so the response is read only after the whole
  // request went out; either failure records its code and ends the run.
  bhttp::async_write(stream, req, [&](beast::error_code e, size_t) {
    if (e) {
      op_ec = e;
      done = true;
      return;
    }
    bhttp::async_read(stream, buf, parser, [&](beast::error_code e2, size_t) {
      op_ec = e2;
      done = true;
    });
  });
  if (!RunUntil(ioc, done, timeout, [&] { stream.socket().close(); })) {
    return Error::New("timed out", ErrorKind::kDeadlineExceeded);
  }
  if (op_ec) return Error::New("http: " + op_ec.message());
  HttpReply reply;
  auto& res = parser.get();
  reply.status = static_cast<int>(res.result_int());
  // Header fields are copied in wire order with duplicates kept, which is what HttpReply::Header
  // relies on for "first value".
  for (const auto& f : res)
    reply.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  reply.body = res.body();
  return reply;
}

Result<std::string> RawExchange(const std::string& host, int port, const std::string& bytes,
                                std::chrono::milliseconds timeout) {
  auto ep = Resolve(host, port);
  if (!ep.ok()) return ep.error();
  net::io_context ioc;
  tcp::socket socket(ioc);
  beast::error_code ec;
  socket.connect(*ep, ec);
  if (ec) return Error::New("connect: " + ec.message());
  net::write(socket, net::buffer(bytes), ec);
  if (ec) return Error::New("write: " + ec.message());
  std::string out;
  std::array<char, 4096> chunk;
  bool done = false;
  // Each completion re-arms the read, so `out` accumulates every chunk until an error, normally
  // end of stream when the server closes.
  std::function<void()> read_more = [&] {
    socket.async_read_some(net::buffer(chunk), [&](beast::error_code e, size_t n) {
      // The `n` bytes are appended before the error check, so data delivered together with an
      // error is kept.
      out.append(chunk.data(), n);
      if (e) {
        done = true;
        return;
      }
      read_more();
    });
  };
  read_more();
  // The result is ignored: on time-out the bytes gathered so far are returned just as on a close,
  // not an error.
  RunUntil(ioc, done, timeout, [&] { socket.close(); });
  return out;
}

struct RawConnection::Impl {
  net::io_context ioc;
  tcp::socket socket{ioc};
  // One read returns at most these 65,536 bytes, so a larger burst needs several ReadSome calls.
  std::array<char, 65536> chunk;
  PendingRead read;
};

RawConnection::RawConnection() : impl_(std::make_unique<Impl>()) {}
RawConnection::~RawConnection() = default;

Result<std::unique_ptr<RawConnection>> RawConnection::Connect(const std::string& host, int port,
                                                              int receive_buffer) {
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<RawConnection> c(new RawConnection());
  if (auto st = ConnectSocket(c->impl_->socket, host, port, receive_buffer); !st.ok()) {
    return st.error();
  }
  return c;
}

Status RawConnection::Write(std::string_view bytes) {
  beast::error_code ec;
  // Blocks until every byte is written, with no time limit.
  net::write(impl_->socket, net::buffer(bytes.data(), bytes.size()), ec);
  if (ec) return Error::New("write: " + ec.message(), ErrorKind::kBrokenPipe);
  return OkStatus();
}

Result<std::string> RawConnection::ReadSome(std::chrono::milliseconds timeout) {
  auto& im = *impl_;
  if (!im.read.Wait(im.ioc, timeout, [&im](auto handler) {
        im.socket.async_read_some(net::buffer(im.chunk), handler);
      })) {
    // A time-out is not an error here; the read stays pending for the next call.
    return std::string();
  }
  // Bytes win over an error code; only a completion that delivered 0 bytes (end of stream, reset)
  // is reported as closed.
  if (im.read.bytes > 0) return std::string(im.chunk.data(), im.read.bytes);
  return Error::New("closed: " + im.read.ec.message(), ErrorKind::kBrokenPipe);
}

struct WsTestClient::Impl {
  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buf;
  PendingRead read;
};

WsTestClient::WsTestClient() : impl_(std::make_unique<Impl>()) {}
WsTestClient::~WsTestClient() = default;

Result<std::unique_ptr<WsTestClient>> WsTestClient::Connect(const std::string& host, int port,
                                                            const Options& options) {
  std::unique_ptr<WsTestClient> c(new WsTestClient());
  auto& ws = c->impl_->ws;
  auto& sock = beast::get_lowest_layer(ws).socket();
  if (auto st = ConnectSocket(sock, host, port, options.receive_buffer); !st.ok()) {
    return st.error();
  }
  // The header list is copied into the decorator, so it outlives `options`; each pair is set on
  // the upgrade request.
  ws.set_option(
      websocket::stream_base::decorator([headers = options.headers](websocket::request_type& req) {
        for (const auto& [k, v] : headers) req.set(k, v);
      }));
  ws.read_message_max(64 << 20);
  bool done = false;
  beast::error_code op_ec;
  websocket::response_type res;
  // The Host header is "host:port" and `options.path` is the request target; `res` receives the
  // server's answer so a refused upgrade can show its status code.
  ws.async_handshake(res, host + ":" + std::to_string(port), options.path,
                     [&](beast::error_code e) {
                       op_ec = e;
                       done = true;
                     });
  if (!RunUntil(c->impl_->ioc, done, options.timeout, [&] { sock.close(); })) {
    return Error::New("handshake timed out", ErrorKind::kDeadlineExceeded);
  }
  if (op_ec) {
    return Error::New("handshake: " + op_ec.message() + " (status " +
                      std::to_string(res.result_int()) + ")");
  }
  return c;
}

Status WsTestClient::Send(std::string_view text) {
  auto& ws = impl_->ws;
  // Marks outgoing frames as text rather than binary.
  ws.text(true);
  bool done = false;
  beast::error_code op_ec;
  ws.async_write(net::buffer(text.data(), text.size()), [&](beast::error_code e, size_t) {
    op_ec = e;
    done = true;
  });
  // Sends use a fixed 10-second limit, independent of the read timeouts.
  if (!RunUntil(impl_->ioc, done, std::chrono::seconds(10),
                [&] { beast::get_lowest_layer(ws).socket().close(); })) {
    return Error::New("write timed out", ErrorKind::kDeadlineExceeded);
  }
  if (op_ec) return Error::New("write: " + op_ec.message(), ErrorKind::kBrokenPipe);
  return OkStatus();
}

Result<std::string> WsTestClient::Read(std::chrono::milliseconds timeout) {
  auto& impl = *impl_;
  if (!impl.read.Wait(impl.ioc, timeout,
                      [&impl](auto handler) { impl.ws.async_read(impl.buf, handler); })) {
    return Error::New("read timed out", ErrorKind::kDeadlineExceeded);
  }
  if (impl.read.ec) {
    // Only a clean close frame records its code; a reset or other failure leaves CloseCode at its
    // previous value.
    if (impl.read.ec == websocket::error::closed) close_code_ = impl.ws.reason().code;
    return Error::New("closed: " + impl.read.ec.message(), ErrorKind::kBrokenPipe);
  }
  std::string text = beast::buffers_to_string(impl.buf.data());
  // Consuming exactly the message's size empties `buf`, so the next Read does not return this text
  // again.
  impl.buf.consume(impl.read.bytes);
  return text;
}

void WsTestClient::Close() {
  auto& ws = impl_->ws;
  // After the server's close, or after Abort, the stream is no longer open and Close does nothing.
  if (!ws.is_open()) return;
  bool done = false;
  // The close result is ignored; if the peer does not answer within 2 seconds the socket is simply
  // closed.
  ws.async_close(websocket::close_code::normal, [&](beast::error_code) { done = true; });
  RunUntil(impl_->ioc, done, std::chrono::seconds(2),
           [&] { beast::get_lowest_layer(ws).socket().close(); });
}

void WsTestClient::Abort() {
  beast::error_code ec;
  // The error_code overload keeps a failed close from throwing.
  beast::get_lowest_layer(impl_->ws).socket().close(ec);
}

}  // namespace orvik::transport
