/*
 * Serves HTTP requests and WebSocket connections with Boost.Beast over a fixed set of io_contexts,
 * each run by one thread. The acceptor on the first context hands each socket round-robin to a
 * context, where an HttpSession reads requests, routes them and writes answers. A route marked
 * upgrade turns the socket into a WsSession that moves frames between the peer and a
 * messaging::Client. ServerCore is shared by the server and every session and tracks live sessions
 * and in-flight requests under one mutex, which Shutdown and the destructor use to close and wait.
 * Routes, thread count and files are read only in Start.
 */
#include "transport/server.h"

#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/random.h"
#include "http/api.h"
#include "http/routes.h"
#include "http/static_files.h"
#include "messaging/client.h"

namespace orvik::transport {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

// Every socket and timer belongs to one io_context, run by exactly one
// network thread, so the concrete executor type is used throughout (no
// strands, no type-erased executors on the per-message path).
using Executor = net::io_context::executor_type;
using Socket = net::basic_stream_socket<tcp, Executor>;
using HttpStream = beast::basic_stream<tcp, Executor>;
using Timer = net::basic_waitable_timer<SteadyClock, net::wait_traits<SteadyClock>, Executor>;
using Acceptor = net::basic_socket_acceptor<tcp, Executor>;

namespace {

// Largest incoming WebSocket message, 512 KiB. Plain requests are capped at 1 MiB of headers and
// 32 MiB of body.
constexpr size_t kReadLimit = 524288;
// Limits of a plain HTTP request.
constexpr size_t kMaxHeaderBytes = 1 << 20;
constexpr size_t kMaxBodyBytes = 32 << 20;

std::string EndpointText(const tcp::endpoint& ep) {
  beast::error_code ec;
  auto addr = ep.address();
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // -1 marks a character that is not a hex digit.
  return -1;
}

// Percent-decodes a path; nullopt on a broken escape.
std::optional<std::string> DecodePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    // An escape needs two more characters, so "/a%2" fails while "/a%20b" decodes to "/a b".
    if (i + 2 >= raw.size()) return std::nullopt;
    int hi = HexValue(raw[i + 1]), lo = HexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Decoded bytes are taken as they are, so "%2F" becomes a real slash in the path.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string HttpDateNow() {
  // FormatHttpDate receives whole seconds of the system clock.
  return http::FormatHttpDate(std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count());
}

}  // namespace

// Everything a session needs of the server, shared so that sessions can
// outlive a Server call safely.
struct ServerCore {
  config::Config config;
  std::shared_ptr<logging::Logger> logger;
  std::shared_ptr<messaging::Hub> hub;
  std::shared_ptr<messaging::MessageDispatcher> dispatcher;
  http::Router router;
  std::set<std::string, std::less<>> allowed_origins;
  Server::WebSocketTimings timings;
  // Counts handler tasks and blocking-route threads. The destructor waits on it before stopping
  // the network threads.
  std::shared_ptr<messaging::TaskGroup> tasks = std::make_shared<messaging::TaskGroup>();
  http::CompressionCache compressed;  // compressed embedded files

  // Live sessions, so that shutdown can reach them.
  struct Closable {
    virtual ~Closable() = default;
    virtual void CloseFromServer() = 0;  // posts to the session's network thread
    virtual bool IsWebSocket() const = 0;
  };
  std::mutex mu;  // guards sessions, in_flight, shutting_down
  std::condition_variable cv;
  // Keyed by raw pointer so a session can remove itself from its destructor, when no shared
  // pointer to it is left. The weak pointers keep the map from holding sessions alive.
  std::unordered_map<Closable*, std::weak_ptr<Closable>> sessions;
  // Requests between BeginRequest and EndRequest.
  int in_flight = 0;
  // Set once, by Shutdown.
  bool shutting_down = false;

  void Add(Closable* raw, std::weak_ptr<Closable> weak) {
    std::lock_guard lock(mu);
    sessions.emplace(raw, std::move(weak));
  }
  void Remove(Closable* raw) {
    std::lock_guard lock(mu);
    sessions.erase(raw);
    // Wakes the destructor's wait for an empty session map.
    cv.notify_all();
  }
  // Returns strong references so callers can call CloseFromServer after the lock is released.
  // Sessions whose last owner is gone are skipped.
  std::vector<std::shared_ptr<Closable>> Live() {
    std::lock_guard lock(mu);
    std::vector<std::shared_ptr<Closable>> out;
    for (auto& [raw, weak] : sessions) {
      if (auto s = weak.lock()) out.push_back(std::move(s));
    }
    return out;
  }
};

// ---- WebSocket connection: the reader and writer of one client ----

class WsSession : public ServerCore::Closable, public std::enable_shared_from_this<WsSession> {
 public:
  // Takes over the socket of an upgraded HTTP connection. The three timers share the socket's
  // executor, so every handler of this session runs on its one network thread.
  WsSession(std::shared_ptr<ServerCore> core, Socket socket, std::string remote_addr)
      : core_(std::move(core)),
        ws_(std::move(socket)),
        remote_addr_(std::move(remote_addr)),
        read_timer_(ws_.get_executor()),
        ping_timer_(ws_.get_executor()),
        write_timer_(ws_.get_executor()) {}

  ~WsSession() override { core_->Remove(this); }

  void Start(bhttp::request<bhttp::string_body> request) {
    // Registration waits until Start because weak_from_this is empty inside the constructor.
    core_->Add(this, weak_from_this());
    request_ = std::move(request);
    // Beast's own timeouts are disabled, because the read, ping and write timers below do that
    // job.
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    ws_.read_message_max(kReadLimit);
    // With auto_fragment off each message goes out as one frame, and every frame is text.
    ws_.auto_fragment(false);
    ws_.text(true);
    // Values below 8 keep Beast's default write buffer size.
    if (core_->config.websocket.write_buffer_size >= 8) {
      ws_.write_buffer_bytes(static_cast<size_t>(core_->config.websocket.write_buffer_size));
    }
    // The upgrade request is kept in request_ because async_accept reads it after this call
    // returns.
    ws_.async_accept(request_,
                     [self = shared_from_this()](beast::error_code ec) { self->OnAccept(ec); });
  }

  bool IsWebSocket() const override { return true; }
  void CloseFromServer() override {
    // May be called from any thread, so the close is posted to the session's own executor.
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->CloseConnection(); });
  }

 private:
  // On success it creates the messaging client, wires its send notifier and handler completion
  // back to this session, and then starts the read deadline, the ping timer, the reader and the
  // writer.
  void OnAccept(beast::error_code ec) {
    if (ec) {
      core_->logger->Error("Failed to upgrade WebSocket connection",
                           {{"error", ec.message()}, {"remote_addr", remote_addr_}});
      CloseConnection();
      return;
    }
    std::string id = NewUuidV4();
    core_->logger->Debug("WebSocket connection established",
                         {{"client_id", id}, {"remote_addr", remote_addr_}});
    client_ = messaging::Client::NewConnection(id, core_->hub, core_->logger, remote_addr_);
    std::weak_ptr<WsSession> weak = shared_from_this();
    // The notifier holds only a weak pointer, so the client does not keep the session alive.
    client_->SetSendNotifier([weak] {
      if (auto s = weak.lock()) {
        // Runs at once when the producer is this connection's own reader.
        net::dispatch(s->ws_.get_executor(), [s] { s->DoWrite(); });
      }
    });
    if (!core_->hub->Register(client_)) {
      // The hub is shutting down: the writer sends a close frame at once.
      client_->CloseSend();
    }
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      // Only pongs re-arm the read deadline, not data frames, so a peer that never answers pings
      // is closed after pong_wait.
      if (kind == websocket::frame_type::pong) ArmReadDeadline();
    });
    // Once the handler is done, the client leaves the hub unless the hub's context is already
    // done. The connection is then closed on its own thread.
    client_->StartHandler(core_->dispatcher, core_->tasks,
                          [weak, client = client_, hub = core_->hub] {
                            // Every queued message has been handled.
                            if (!hub->HubContext().Done()) hub->Unregister(client);
                            if (auto s = weak.lock()) {
                              net::post(s->ws_.get_executor(), [s] { s->CloseConnection(); });
                            }
                          });
    ArmReadDeadline();
    ArmPingTimer();
    DoRead();
    // The first DoWrite sends anything queued during registration, or the close frame when
    // registration failed.
    DoWrite();
  }

  // Reader.
  void DoRead() {
    if (closed_) return;
    ws_.async_read(read_buf_, [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->OnRead(ec, n);
    });
  }

  void OnRead(beast::error_code ec, size_t n) {
    // Any read error stops the reader for good and closes the client's inbound side.
    if (ec) {
      if (ec == websocket::error::closed) {
        auto code = ws_.reason().code;
        // A going-away close and 1006, the code for a connection lost without a close frame, are
        // not logged.
        if (code != websocket::close_code::going_away && code != 1006) {
          core_->logger->Warn("WebSocket unexpected close error",
                              {{"client_id", client_->Id()},
                               {"error", "websocket: close " + std::to_string(code) + " " +
                                             std::string(ws_.reason().reason.c_str())}});
        }
      }
      reader_done_ = true;
      client_->CloseInbound();
      return;
    }
    auto data = read_buf_.cdata();
    std::string_view frame(static_cast<const char*>(data.data()), n);
    std::weak_ptr<WsSession> weak = shared_from_this();
    // OnFrame returns false to pause reading. Reading then resumes only when the client calls the
    // callback, which posts DoRead back to this thread.
    bool more = client_->OnFrame(frame, [weak] {
      if (auto s = weak.lock()) net::post(s->ws_.get_executor(), [s] { s->DoRead(); });
    });
    // The frame view points into read_buf_ and is valid only until this consume.
    read_buf_.consume(n);
    if (more) DoRead();
  }

  void ArmReadDeadline() {
    // Each expires_after cancels the previous wait, whose handler gets an error and does nothing,
    // so only the latest deadline can close the connection.
    read_timer_.expires_after(core_->timings.pong_wait);
    read_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->CloseConnection();
    });
  }

  void ArmPingTimer() {
    // A ping waits behind any write in progress, because each write's completion calls DoWrite
    // again. The timer re-arms itself until the session closes.
    ping_timer_.expires_after(core_->timings.ping_period);
    ping_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) return;
      self->ping_pending_ = true;
      self->DoWrite();
      self->ArmPingTimer();
    });
  }

  // Every frame must be written within the write wait. The timer is armed once
  // and re-armed only while writes keep going, so a busy connection does not
  // pay for a timer update per frame.
  void ArmWriteDeadline() {
    // write_started_ is refreshed for every frame, but the timer is left alone while one is
    // pending.
    write_started_ = SteadyClock::now();
    if (write_timer_armed_) return;
    write_timer_armed_ = true;
    write_timer_.expires_at(write_started_ + core_->timings.write_wait);
    write_timer_.async_wait(
        [self = shared_from_this()](beast::error_code ec) { self->OnWriteTimer(ec); });
  }

  // If the timer fires before the latest frame's own deadline, it waits again. With a 10 s write
  // wait, armed at t=0 and a new frame started at t=8, it fires at 10 and waits again until 18. It
  // stops when no write is in progress, and the next write arms it afresh.
  void OnWriteTimer(beast::error_code ec) {
    write_timer_armed_ = false;
    if (ec || closed_ || !writing_) return;
    auto deadline = write_started_ + core_->timings.write_wait;
    if (SteadyClock::now() >= deadline) return CloseConnection();
    write_timer_armed_ = true;
    write_timer_.expires_at(deadline);
    write_timer_.async_wait(
        [self = shared_from_this()](beast::error_code e) { self->OnWriteTimer(e); });
  }

  // Writer: one frame at a time; everything queued meanwhile goes into the
  // next frame, envelopes separated by line feeds.
  void DoWrite() {
    // At most one write is outstanding. Nothing is written before the client exists or after the
    // close frame.
    if (writing_ || closed_ || close_sent_ || !client_) return;
    // A pending ping goes out before any queued data.
    if (ping_pending_) {
      ping_pending_ = false;
      writing_ = true;
      ArmWriteDeadline();
      ws_.async_ping({}, [self = shared_from_this()](beast::error_code ec) {
        self->writing_ = false;
        if (ec) return self->CloseConnection();
        self->DoWrite();
      });
      return;
    }
    batch_.clear();
    if (!client_->TakeAll(batch_)) {
      // Queue closed: a close frame with an empty body, then the end.
      close_sent_ = true;
      writing_ = true;
      ArmWriteDeadline();
      // The close handshake's result is ignored, and the socket is closed either way.
      ws_.async_close(websocket::close_reason(), [self = shared_from_this()](beast::error_code) {
        self->writing_ = false;
        self->CloseConnection();
      });
      return;
    }
    // Nothing queued: the writer idles until the send notifier calls DoWrite again.
    if (batch_.empty()) return;
    // Only the first envelope's size is logged.
    first_size_ = batch_.front().size();
    if (batch_.size() == 1) {
      write_buf_.swap(batch_.front());  // a lone envelope is sent as it is
    } else {
      // The size is the envelopes plus one separator between each pair, so 10, 20 and 5 bytes give
      // 35 + 2 = 37.
      size_t total = batch_.size() - 1;
      for (const auto& e : batch_) total += e.size();
      write_buf_.clear();
      write_buf_.reserve(total);
      for (size_t i = 0; i < batch_.size(); ++i) {
        if (i > 0) write_buf_ += '\n';
        write_buf_ += batch_[i];
      }
    }
    writing_ = true;
    ArmWriteDeadline();
    // write_buf_ is a member because it must stay alive until the write completes.
    ws_.async_write(net::buffer(write_buf_), [self = shared_from_this()](beast::error_code ec,
                                                                         size_t) {
      self->writing_ = false;
      if (ec) return self->CloseConnection();
      if (self->core_->logger->Enabled(logging::Level::kDebug))
        self->core_->logger->Debug("WebSocket message sent", {{"client_id", self->client_->Id()},
                                                              {"message_size", self->first_size_}});
      self->DoWrite();
    });
  }

  void CloseConnection() {
    // Runs at most once. Cancelled timers call their handlers with an error, and closing the
    // socket makes any pending read or write complete with an error.
    if (closed_) return;
    closed_ = true;
    read_timer_.cancel();
    ping_timer_.cancel();
    write_timer_.cancel();
    beast::error_code ec;
    auto& socket = ws_.next_layer();
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
    // A reader paused on a full handler queue has no read to fail.
    if (client_) client_->CloseInbound();
  }

  std::shared_ptr<ServerCore> core_;
  websocket::stream<Socket> ws_;
  std::string remote_addr_;
  bhttp::request<bhttp::string_body> request_;
  std::shared_ptr<messaging::Client> client_;
  beast::flat_buffer read_buf_;
  Timer read_timer_;
  Timer ping_timer_;
  Timer write_timer_;
  // Start of the latest frame, from which OnWriteTimer computes the deadline.
  SteadyClock::time_point write_started_;
  bool write_timer_armed_ = false;
  std::vector<std::string> batch_;
  std::string write_buf_;
  size_t first_size_ = 0;
  bool writing_ = false;
  bool ping_pending_ = false;
  // Set once the close frame has been started, while closed_ marks the socket itself closed.
  bool close_sent_ = false;
  bool closed_ = false;
  bool reader_done_ = false;
};

// ---- Plain HTTP connection ----

class HttpSession : public ServerCore::Closable, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(std::shared_ptr<ServerCore> core, Socket socket)
      : core_(std::move(core)), stream_(std::move(socket)) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    // The peer address is read once and stays empty if the peer is already gone.
    remote_addr_ = ec ? std::string() : EndpointText(ep);
  }
  ~HttpSession() override { core_->Remove(this); }

  void Start() {
    core_->Add(this, weak_from_this());
    // The accept handler runs on the acceptor's thread while the socket belongs to another
    // context, so the first read is dispatched to the socket's own executor.
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->DoRead(); });
  }

  bool IsWebSocket() const override { return false; }
  void CloseFromServer() override {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      // Only idle connections are closed; a request in progress finishes and
      // then sees the shutdown.
      if (!self->busy_) self->Close();
    });
  }

 private:
  void DoRead() {
    {
      std::lock_guard lock(core_->mu);
      // Each read first checks the shutdown flag, so a keep-alive connection closes after its
      // answer instead of waiting for another request.
      if (core_->shutting_down) return Close();
    }
    // Each request gets a fresh parser carrying the header and body limits.
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(kMaxBodyBytes);
    auto timeout = core_->config.server.read_timeout;
    // A read timeout of zero or less means no timeout.
    if (timeout.count() > 0) {
      stream_.expires_after(std::chrono::duration_cast<SteadyClock::duration>(timeout));
    } else {
      stream_.expires_never();
    }
    bhttp::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec) {
      // Disconnects, timeouts, aborts and errors on a closed session end quietly. Any other error,
      // such as a malformed request or an exceeded limit, gets a 400 and the connection closes
      // after it.
      if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
          ec == net::error::operation_aborted || ec == net::error::connection_reset ||
          ec == net::error::eof || closed_) {
        return Close();
      }
      // A broken request: 400 and close.
      auto res = http::TextResponse(400, "400 Bad Request");
      keep_alive_ = false;
      started_ = SteadyClock::now();
      // The 400 is counted as in flight so Shutdown waits for it, and the literal "?" fills the
      // unknown method and path in the log.
      BeginRequest();
      request_.method = "?";
      request_.path = "?";
      return Respond(std::move(res));
    }
    started_ = SteadyClock::now();
    BeginRequest();
    auto& req = parser_->get();
    keep_alive_ = req.keep_alive();
    version_ = req.version();
    request_ = http::Request();
    request_.method = std::string(req.method_string());
    request_.target = std::string(req.target());
    request_.remote_addr = remote_addr_;
    for (const auto& field : req) {
      request_.headers.Add(std::string(field.name_string()), std::string(field.value()));
    }
    std::string_view target = request_.target;
    // The target splits at the first '?', so "/a%20b?x=1" gives path "/a b" and query "x=1". A
    // path that fails to decode or does not start with '/' gets a 400 and a close.
    size_t q = target.find('?');
    std::string_view raw_path = target.substr(0, q);
    if (q != std::string_view::npos) request_.query = std::string(target.substr(q + 1));
    auto path = DecodePath(raw_path);
    if (!path || path->empty() || path->front() != '/') {
      keep_alive_ = false;
      request_.path = std::string(raw_path);
      return Respond(http::TextResponse(400, "400 Bad Request"));
    }
    request_.path = std::move(*path);

    auto match = core_->router.Find(request_.method, request_.path);
    // With no route, the status from the match picks the response.
    if (match.route == nullptr) return Respond(http::Router::NoRouteResponse(match.status));
    // The upgrade check comes before the body is moved, because the parser's request is handed
    // whole to the WebSocket session.
    if (match.route->upgrade) return Upgrade();
    request_.body = std::move(req.body());
    if (match.route->blocking) {
      // Off the network threads; the answer comes back on this connection's thread.
      core_->tasks->Add();
      std::thread([self = shared_from_this(), handler = match.route->handler] {
        auto res = http::RunWithRecovery(handler, self->request_, *self->core_->logger);
        net::post(self->stream_.get_executor(),
                  [self, res = std::move(res)]() mutable { self->Respond(std::move(res)); });
        self->core_->tasks->Done();
      }).detach();
      return;
    }
    // Non-blocking handlers run inline on the network thread.
    Respond(http::RunWithRecovery(match.route->handler, request_, *core_->logger));
  }

  void BeginRequest() {
    // busy_ makes EndRequest undo exactly one increment, however often it is called.
    busy_ = true;
    std::lock_guard lock(core_->mu);
    ++core_->in_flight;
  }

  void EndRequest() {
    if (!busy_) return;
    busy_ = false;
    std::lock_guard lock(core_->mu);
    --core_->in_flight;
    // Wakes Shutdown's wait on in_flight.
    core_->cv.notify_all();
  }

  void Upgrade() {
    auto check = http::CheckWebSocketUpgrade(request_, core_->allowed_origins);
    // A refused upgrade answers with the check's refusal and closes afterwards. The origin warning
    // comes first when the origin was the reason.
    if (!check.ok) {
      if (check.origin_rejected) {
        core_->logger->Warn(
            "WebSocket upgrade rejected: origin not allowed",
            {{"origin", request_.headers.Get("Origin")}, {"remote_addr", remote_addr_}});
      }
      core_->logger->Error("Failed to upgrade WebSocket connection",
                           {{"error", check.error}, {"remote_addr", remote_addr_}});
      keep_alive_ = false;
      return Respond(std::move(check.refusal));
    }
    // The connection now belongs to the WebSocket session; the request is
    // logged here, right after the upgrade.
    stream_.expires_never();
    // After the release, closed_ keeps Close from touching the moved socket. This session ends
    // once its last handler returns.
    auto ws = std::make_shared<WsSession>(core_, stream_.release_socket(), remote_addr_);
    ws->Start(parser_->release());
    LogRequest(101, 0);
    EndRequest();
    closed_ = true;  // this object no longer owns the socket
  }

  void Respond(http::Response res) {
    // response_ owns the body while res_ only points into it with a span, so response_ must not
    // change until OnWrite. A Date header is added when the handler set none, and prepare_payload
    // sets the length from the span.
    http::Compress(request_, res, &core_->compressed);
    response_ = std::move(res);
    auto body = response_.Body();
    res_.emplace();
    res_->version(version_);
    res_->result(static_cast<unsigned>(response_.status));
    for (const auto& f : response_.headers.Fields()) res_->insert(f.name, f.value);
    if (!res_->count(bhttp::field::date)) res_->set(bhttp::field::date, HttpDateNow());
    res_->body() = bhttp::span_body<const char>::value_type(body.data(), body.size());
    res_->keep_alive(keep_alive_);
    res_->prepare_payload();
    auto timeout = core_->config.server.write_timeout;
    if (timeout.count() > 0) {
      stream_.expires_after(std::chrono::duration_cast<SteadyClock::duration>(timeout));
    } else {
      stream_.expires_never();
    }
    bhttp::async_write(stream_, *res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->OnWrite(ec);
    });
  }

  void OnWrite(beast::error_code ec) {
    // Bytes are logged as zero when the write failed.
    LogRequest(response_.status, ec ? 0 : response_.Body().size());
    EndRequest();
    // Drops the span into the old body before the next request can replace response_.
    res_.reset();
    if (ec || !keep_alive_) return Close();
    DoRead();
  }

  void LogRequest(int status, size_t bytes) {
    // Returns before building the fields when debug logging is off.
    if (!core_->logger->Enabled(logging::Level::kDebug)) return;
    core_->logger->Debug("HTTP request", {{"method", request_.method},
                                          {"path", request_.path},
                                          {"status", status},
                                          {"bytes", bytes},
                                          {"duration", SteadyClock::now() - started_},
                                          {"remote_addr", remote_addr_}});
  }

  void Close() {
    // EndRequest runs even on an already-closed session, so a request cut short still leaves
    // in_flight.
    EndRequest();
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  std::shared_ptr<ServerCore> core_;
  HttpStream stream_;
  beast::flat_buffer buffer_;
  std::string remote_addr_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  http::Request request_;
  http::Response response_;
  std::optional<bhttp::response<bhttp::span_body<const char>>> res_;
  SteadyClock::time_point started_;
  // 11 is HTTP/1.1, used when no request has been parsed yet, as for a 400 on the first request.
  unsigned version_ = 11;
  bool keep_alive_ = true;
  bool busy_ = false;
  bool closed_ = false;
};

// ---- Server ----

struct Server::Impl {
  std::shared_ptr<ServerCore> core = std::make_shared<ServerCore>();
  std::vector<http::Router::Route> extra_routes;
  // Defaults to the embedded web files, and SetWebFiles may replace them before Start.
  std::span<const http::EmbeddedFile> files = http::EmbeddedWebFiles();
  // One io_context per network thread; a connection stays on the context
  // that accepted it for its whole life. contexts[0] also owns the acceptor
  // and its retry timer, which are touched only on that thread after Start.
  std::vector<std::unique_ptr<net::io_context>> contexts;
  // Work guards keep run() from returning while a context has nothing queued.
  std::vector<net::executor_work_guard<Executor>> work;
  std::optional<Acceptor> acceptor;
  std::optional<Timer> retry_timer;
  size_t next_context = 0;  // round-robin cursor; accept handler only
  std::vector<std::thread> threads;
  // Atomic because Port may be read from any thread.
  std::atomic<int> port{0};
  int io_threads = kIoThreads;
  bool started = false;
  bool shut_down = false;

  // With 3 contexts, successive calls return contexts 0, 1, 2, 0.
  net::io_context& NextContext() { return *contexts[next_context++ % contexts.size()]; }

  void DoAccept() {
    // Each accepted socket is bound to the next context, and the next accept starts as soon as one
    // completes.
    acceptor->async_accept(NextContext(), [this](beast::error_code ec, Socket socket) {
      // An aborted accept or a closed acceptor ends the accept loop, which is how Shutdown stops
      // it.
      if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
      if (ec) {
        core->logger->Error("HTTP server error", {{"error", ec.message()}});
        // Other accept errors are retried after 100 ms rather than at once.
        retry_timer->expires_after(std::chrono::milliseconds(100));
        retry_timer->async_wait([this](beast::error_code e) {
          if (!e && acceptor->is_open()) DoAccept();
        });
        return;
      }
      beast::error_code opt_ec;
      // A failure to set TCP_NODELAY is ignored.
      socket.set_option(tcp::no_delay(true), opt_ec);
      std::make_shared<HttpSession>(core, std::move(socket))->Start();
      DoAccept();
    });
  }
};

Server::Server(const config::Config& config, std::shared_ptr<logging::Logger> logger,
               std::shared_ptr<messaging::Hub> hub,
               std::shared_ptr<messaging::MessageDispatcher> dispatcher)
    : impl_(std::make_unique<Impl>()) {
  // The config is copied into the shared core, and nothing runs until Start.
  impl_->core->config = config;
  impl_->core->logger = std::move(logger);
  impl_->core->hub = std::move(hub);
  impl_->core->dispatcher = std::move(dispatcher);
}

Server::~Server() {
  auto& core = *impl_->core;
  // If Shutdown was not called, a started server is first shut down with a 5-second limit, then
  // goes through the steps below. A server that never started has no threads to stop.
  if (impl_->started) {
    if (!impl_->shut_down)
      (void)Shutdown(Context::Background().WithTimeout(std::chrono::seconds(5)));
    // Close what is left (WebSocket connections the hub did not end), let
    // every handler task finish its current message, then stop the threads.
    for (auto& s : core.Live()) s->CloseFromServer();
    core.tasks->Wait();
    {
      std::unique_lock lock(core.mu);
      // Waits up to 2 seconds for every session to be destroyed.
      core.cv.wait_for(lock, std::chrono::seconds(2), [&] { return core.sessions.empty(); });
    }
    // Dropping the work guards and stopping the contexts ends each run(), so the joins return.
    impl_->work.clear();
    for (auto& ioc : impl_->contexts) ioc->stop();
    for (auto& t : impl_->threads) t.join();
  }
}

void Server::AddRoute(std::string method, std::string path, http::Handler handler, bool blocking) {
  // Routes are kept aside and added to the router in Start, so a route added after Start is never
  // served.
  impl_->extra_routes.push_back(
      http::Router::Route{std::move(method), std::move(path), std::move(handler), blocking, false});
}

// Values below 1 become 1. The count is read only in Start.
void Server::SetIoThreads(int n) { impl_->io_threads = n < 1 ? 1 : n; }

void Server::SetWebSocketTimings(const WebSocketTimings& timings) {
  // Sessions read these timings from the shared core whenever they arm their timers.
  impl_->core->timings = timings;
}

void Server::SetWebFiles(std::span<const http::EmbeddedFile> files) { impl_->files = files; }

// Stays 0 until Start has bound the listener.
int Server::Port() const { return impl_->port.load(); }

Status Server::Start() {
  auto& core = *impl_->core;
  // Start runs at most once and fails on a second call.
  if (impl_->started) return Error::New("HTTP server already started");
  core.router = http::BuildRouter(core.config, core.logger, impl_->files);
  for (auto& r : impl_->extra_routes) {
    core.router.Handle(r.method, r.path, r.handler, r.blocking);
  }
  core.allowed_origins = http::BuildAllowedOrigins(core.config.websocket.allowed_origins);

  const std::string address =
      core.config.server.host + ":" + std::to_string(core.config.server.port);
  // Each failure yields an error naming the address, with a "listen tcp" error as its cause.
  auto fail = [&](const std::string& cause) {
    return Error::WithCause("failed to bind " + address + ": " + cause,
                            Error::New("listen tcp " + address + ": " + cause));
  };
  beast::error_code ec;
  for (int i = 0; i < impl_->io_threads; ++i) {
    // Each context is run by exactly one thread.
    impl_->contexts.push_back(std::make_unique<net::io_context>(1));
  }
  auto& first = *impl_->contexts.front();
  // Resolution is synchronous and happens before any network thread runs.
  tcp::resolver resolver(first);
  // An empty host listens on every IPv4 address, and brackets are stripped so "[::1]" becomes
  // "::1".
  std::string host = core.config.server.host.empty() ? "0.0.0.0" : core.config.server.host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  auto results = resolver.resolve(host, std::to_string(core.config.server.port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return fail(ec ? ec.message() : "no address");
  // Only the first resolved endpoint is used.
  tcp::endpoint endpoint = results.begin()->endpoint();

  impl_->acceptor.emplace(first.get_executor());
  impl_->retry_timer.emplace(first.get_executor());
  auto& acceptor = *impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail(ec.message());
#ifndef _WIN32
  // On Windows this option would let a second process take the same port.
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
#endif
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind: " + ec.message());
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen: " + ec.message());
  // Read back from the socket, so a configured port 0 reports the port the system chose.
  impl_->port = acceptor.local_endpoint().port();

  core.logger->Info("HTTP server starting", {{"address", address}});
  impl_->started = true;
  for (auto& ioc : impl_->contexts) impl_->work.push_back(net::make_work_guard(*ioc));
  // Posting the first accept keeps the acceptor on the first context's thread from the start.
  net::post(first, [impl = impl_.get()] { impl->DoAccept(); });
  for (auto& ioc : impl_->contexts) {
    impl_->threads.emplace_back([ioc = ioc.get()] { ioc->run(); });
  }
  core.logger->Info("HTTP server started",
                    {{"url", "http://localhost:" + std::to_string(impl_->port.load())}});
  return OkStatus();
}

Status Server::Shutdown(const Context& ctx) {
  auto& core = *impl_->core;
  // Repeated calls, and calls on a server that never started, return OK.
  if (!impl_->started || impl_->shut_down) return OkStatus();
  impl_->shut_down = true;
  core.logger->Debug("Shutting down HTTP server");
  {
    std::lock_guard lock(core.mu);
    // Makes every HTTP session close at its next read.
    core.shutting_down = true;
  }
  // Stop listening (on the acceptor's thread) and wait until it is closed.
  std::promise<void> closed;
  // Capturing closed by reference works because this call waits on its future below.
  net::post(*impl_->contexts.front(), [impl = impl_.get(), &closed] {
    beast::error_code ec;
    impl->acceptor->close(ec);
    impl->retry_timer->cancel();
    closed.set_value();
  });
  closed.get_future().wait();
  // Idle keep-alive connections go now; busy ones close after their answer.
  for (auto& s : core.Live()) {
    if (!s->IsWebSocket()) s->CloseFromServer();
  }
  std::unique_lock lock(core.mu);
  // Waits in 20 ms slices so the context deadline is noticed even without a notification. On
  // expiry the error is returned while the remaining requests keep running.
  while (core.in_flight > 0) {
    if (ctx.Done()) {
      return Error::Wrap("failed to shutdown HTTP server", *ctx.Err());
    }
    core.cv.wait_for(lock, std::chrono::milliseconds(20));
  }
  lock.unlock();
  core.logger->Debug("HTTP server shut down successfully");
  return OkStatus();
}

}  // namespace orvik::transport
