// End-to-end tests of the HTTP server and the WebSocket endpoint over real
// loopback sockets with a real WebSocket client.
#include "transport/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <deque>
#include <future>
#include <map>
#include <thread>

#include "../http/fixture_files.h"
#include "messaging/reply.h"
#include "messaging/test_logger.h"
#include "support/inflate.h"
#include "transport/test_client.h"

namespace orvik::transport {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using messaging::Client;
using messaging::ErrorCode;
using messaging::Message;

// Echoes, fails, bursts, blocks or records, by message type.
class TestDispatcher : public messaging::MessageDispatcher {
 public:
  // Keeps the logger that the reply helpers write to when a payload fails to decode or a reply
  // cannot be built.
  explicit TestDispatcher(std::shared_ptr<logging::Logger> logger) : logger_(std::move(logger)) {}

  // The block type waits on gate_ until Release and then echoes like echo, so a test controls
  // exactly when that handler returns.
  void HandleMessage(const Context&, Client& client, const Message& msg) override {
    if (msg.type == "test.command.block") {
      gate_.wait();
    }
    if (msg.type == "test.command.echo" || msg.type == "test.command.block") {
      // A failed decode has already been logged inside UnmarshalPayload, so the handler just
      // returns without a reply. The reply type follows ResponseTypeFor, so test.command.echo
      // gives test.response.echo.
      auto req = messaging::UnmarshalPayload<json::object>(*logger_, client, msg);
      if (!req) return;
      messaging::SendResponse(*logger_, client, messaging::ResponseTypeFor(msg.type),
                              json::value(req->value), req->request_id);
    } else if (msg.type == "test.command.fail") {
      // RequestIdOrEmpty gives the envelope's requestId or an empty string, so a fail sent without
      // an id still gets a reply with an empty requestId.
      messaging::SendError(*logger_, client, msg.RequestIdOrEmpty(), ErrorCode::kValidationError,
                           "Невірний запит");
    } else if (msg.type == "test.command.burst") {
      // A large reply keeps the writer busy; the three small ones queue up
      // behind it.
      messaging::SendResponse(*logger_, client, "test.response.big",
                              json::object{{"blob", std::string(2 << 20, 'x')}}, "big");
      // Request ids 0, 1 and 2 let the test check that the small replies stay in order.
      for (int i = 0; i < 3; ++i) {
        messaging::SendResponse(*logger_, client, "test.response.burst", json::object{{"n", i}},
                                std::to_string(i));
      }
    } else if (msg.type == "test.command.record") {
      // The 100 ms sleep makes handling slower than arrival, so messages are still waiting when
      // the client goes away.
      std::this_thread::sleep_for(100ms);
      std::lock_guard lock(mu_);
      recorded_.push_back(msg.RequestIdOrEmpty());
    }
  }

  // call_once guards set_value, which throws if called twice on a promise; both tests and
  // StopServer call Release.
  void Release() {
    std::call_once(released_, [&] { release_.set_value(); });
  }
  std::vector<std::string> Recorded() {
    std::lock_guard lock(mu_);
    return recorded_;
  }

 private:
  std::shared_ptr<logging::Logger> logger_;
  std::once_flag released_;
  std::promise<void> release_;
  // One shared_future lets every blocked handler wait on the same release. It is declared after
  // release_, so the promise already exists when this member is initialised.
  std::shared_future<void> gate_ = release_.get_future().share();
  std::mutex mu_;  // guards recorded_
  std::vector<std::string> recorded_;
};

// The fixture starts a Hub loop thread and a Server on a free loopback port for each test;
// StopServer takes them down in a fixed order.
class ServerTest : public ::testing::Test {
 public:
  void SetUp() override { StartServer(); }

  // Allowed origins, embedded web files, extra routes and, through the timings member, shortened
  // WebSocket limits must all be chosen before this runs.
  void StartServer(std::vector<std::string> allowed_origins = {},
                   std::optional<std::span<const http::EmbeddedFile>> files = std::nullopt,
                   std::function<void(Server&)> routes = nullptr) {
    cfg.server.host = "127.0.0.1";
    // Port 0 lets the system choose a free port; Port() gives the real one after Start.
    cfg.server.port = 0;
    cfg.server.read_timeout = 30s;
    cfg.server.write_timeout = 30s;
    cfg.websocket.read_buffer_size = 1024;
    cfg.websocket.write_buffer_size = 1024;
    cfg.websocket.allowed_origins = std::move(allowed_origins);
    hub = messaging::Hub::New(log.logger);
    dispatcher = std::make_shared<TestDispatcher>(log.logger);
    // The hub runs on its own thread until ctx is cancelled in StopServer.
    loop = std::thread([this] { hub->Run(ctx); });
    server = std::make_unique<Server>(cfg, log.logger, hub, dispatcher);
    if (files) server->SetWebFiles(*files);
    // Timings and extra routes are applied after construction and before Start.
    if (timings) server->SetWebSocketTimings(*timings);
    if (routes) routes(*server);
    auto st = server->Start();
    ASSERT_TRUE(st.ok()) << st.error().Message();
    port = server->Port();
    ASSERT_GT(port, 0);
  }

  void TearDown() override { StopServer(); }

  // Order: stop the server with a five second deadline, shut down the hub, release any blocked
  // handler, destroy the server, then cancel ctx and join the hub loop. The joinable check makes a
  // second call do nothing, since the first one joined the loop.
  void StopServer() {
    if (!loop.joinable()) return;
    if (server) (void)server->Shutdown(Context::Background().WithTimeout(5s));
    (void)hub->Shutdown();
    dispatcher->Release();  // no handler stays blocked
    server.reset();
    ctx.Cancel();
    loop.join();
  }

  // A failed connect is reported as a test failure and gives nullptr, so callers guard with
  // ASSERT_TRUE.
  std::unique_ptr<WsTestClient> Connect(WsTestClient::Options options = {}) {
    auto c = WsTestClient::Connect("127.0.0.1", port, options);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().Message());
    return c.ok() ? std::move(*c) : nullptr;
  }

  // Polls the hub's client count every 10 ms, up to 300 times (about 3 s), because registration
  // and removal finish on other threads.
  bool WaitClients(size_t n) {
    for (int i = 0; i < 300; ++i) {
      if (hub->GetClientCount() == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // The next envelope of `c`; a frame may carry several, split at line feeds.
  json::object ReadEnvelope(WsTestClient& c) {
    // Envelopes left over from an earlier frame are kept per client in pending_ and returned
    // before any new frame is read.
    auto& queue = pending_[&c];
    if (queue.empty()) {
      auto frame = c.Read();
      EXPECT_TRUE(frame.ok()) << (frame.ok() ? "" : frame.error().Message());
      // On a read failure an empty object is returned, and the caller's lookups then fail the
      // test.
      if (!frame.ok()) return {};
      size_t start = 0;
      for (;;) {
        // When no line feed remains, lf is npos and substr takes the rest of the frame as the last
        // envelope. A frame holding two envelopes gives two queue entries.
        size_t lf = frame->find('\n', start);
        queue.push_back(frame->substr(start, lf - start));
        if (lf == std::string::npos) break;
        start = lf + 1;
      }
    }
    std::string text = std::move(queue.front());
    queue.pop_front();
    return json::parse(text).as_object();
  }
  std::map<WsTestClient*, std::deque<std::string>> pending_;

  // Plain HTTP request to the test server with the headers as given; the method defaults to GET.
  Result<HttpReply> Fetch(const std::string& target, HeaderList headers = {},
                          const std::string& method = "GET") {
    return HttpFetch("127.0.0.1", port, method, target, headers);
  }

  testing::TestLog log;
  std::optional<Server::WebSocketTimings> timings;  // set before StartServer
  config::Config cfg;
  // Cancelled last in StopServer, which ends the hub loop.
  Context ctx = Context::Background().WithCancel();
  std::shared_ptr<messaging::Hub> hub;
  std::shared_ptr<TestDispatcher> dispatcher;
  std::thread loop;
  std::unique_ptr<Server> server;
  int port = 0;
};

// The request id rule from the unit tests, now through a real socket and dispatcher: the payload's
// id, then the envelope's id, then empty. A null payload decodes to an empty object and keeps the
// envelope's id.
TEST_F(ServerTest, RepliesCarryTheRightRequestId) {
  auto c = Connect();
  ASSERT_TRUE(c);
  struct Case {
    std::string frame;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"type":"test.command.echo","payload":{"fiscalNumber":"3000000001","requestId":"a"},"requestId":"b"})",
       "a"},
      {R"({"type":"test.command.echo","payload":{"fiscalNumber":"3000000001"},"requestId":"b"})",
       "b"},
      {R"({"type":"test.command.echo","payload":{"fiscalNumber":"3000000001"}})", ""},
      {R"({"type":"test.command.echo","payload":null,"requestId":"n"})", "n"},
  };
  for (const auto& cs : cases) {
    ASSERT_TRUE(c->Send(cs.frame).ok());
    auto reply = ReadEnvelope(*c);
    EXPECT_EQ(reply["type"].as_string(), "test.response.echo") << cs.frame;
    ASSERT_TRUE(reply.contains("requestId")) << cs.frame;
    EXPECT_EQ(reply["requestId"].as_string(), cs.want) << cs.frame;
  }
  // No payload at all, or one that is not an object: no reply. The ping after
  // them is answered first.
  ASSERT_TRUE(c->Send(R"({"type":"test.command.echo","requestId":"none"})").ok());
  ASSERT_TRUE(c->Send(R"({"type":"test.command.echo","payload":[1,2],"requestId":"arr"})").ok());
  ASSERT_TRUE(c->Send(R"({"type":"ping"})").ok());
  EXPECT_EQ(ReadEnvelope(*c)["type"].as_string(), "pong");
  // Nothing more arrives within 300 ms, which shows that the two bad echoes sent no reply.
  EXPECT_FALSE(c->Read(300ms).ok());
}

// The fail message has no requestId, so the error reply carries an empty one, along with the fixed
// error type and empty payload.
TEST_F(ServerTest, ErrorEnvelopeShape) {
  auto c = Connect();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(R"({"type":"test.command.fail","payload":{}})").ok());
  auto e = ReadEnvelope(*c);
  EXPECT_EQ(e["type"].as_string(), "device.response.error");
  EXPECT_EQ(e["payload"], json::object());
  ASSERT_TRUE(e.contains("requestId"));
  EXPECT_EQ(e["requestId"].as_string(), "");
  EXPECT_EQ(e["error"].at("code").as_string(), "VALIDATION_ERROR");
  EXPECT_EQ(e["error"].at("message").as_string(), "Невірний запит");
}

// The burst handler queues a 2 MiB reply (2 << 20) and then three small ones. The test reads
// frames until four envelopes have arrived, counting each line-feed-separated part as one.
TEST_F(ServerTest, RepliesQueuedWhileTheWriterIsBusyShareOneFrame) {
  auto c = Connect();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(R"({"type":"test.command.burst","payload":{}})").ok());
  std::this_thread::sleep_for(200ms);  // let everything queue behind the big reply
  std::vector<std::vector<std::string>> frames;
  size_t envelopes = 0;
  while (envelopes < 4) {
    auto frame = c->Read();
    ASSERT_TRUE(frame.ok());
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
      size_t lf = frame->find('\n', start);
      parts.push_back(frame->substr(start, lf - start));
      if (lf == std::string::npos) break;
      start = lf + 1;
    }
    envelopes += parts.size();
    frames.push_back(std::move(parts));
  }
  // The three small replies arrive together, in order, in one frame.
  const auto& last = frames.back();
  ASSERT_GE(last.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // The last three parts of the final frame, at indices size minus 3 through size minus 1, must
    // carry requestIds 0, 1 and 2.
    auto o = json::parse(last[last.size() - 3 + i]).as_object();
    EXPECT_EQ(o["type"].as_string(), "test.response.burst");
    EXPECT_EQ(o["requestId"].as_string(), std::to_string(i));
  }
}

// A non-JSON frame and a ping with a bad timestamp are logged and dropped without closing the
// connection, so only the third frame is answered. The pong has an empty payload and no requestId,
// even though the ping had one.
TEST_F(ServerTest, PingIsAnsweredBeforeAnyLoginAndMalformedFramesAreSkipped) {
  auto c = Connect();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("this is not json").ok());
  ASSERT_TRUE(c->Send(R"({"type":"ping","timestamp":"not a time"})").ok());
  ASSERT_TRUE(c->Send(R"({"type":"ping","requestId":"p1"})").ok());
  auto pong = ReadEnvelope(*c);
  EXPECT_EQ(pong["type"].as_string(), "pong");
  EXPECT_EQ(pong["payload"], json::object());
  EXPECT_FALSE(pong.contains("requestId"));
  EXPECT_TRUE(log.sink->Contains("Failed to unmarshal message"));
}

// A's first handler waits on the gate, yet B's echo and A's ping are still answered;
// TestDispatcher has no ping case, so the pong comes from elsewhere. After Release, A's two
// replies arrive in send order.
TEST_F(ServerTest, ABlockedHandlerDoesNotStallOtherClients) {
  auto a = Connect();
  auto b = Connect();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Send(R"({"type":"test.command.block","payload":{},"requestId":"slow"})").ok());
  ASSERT_TRUE(a->Send(R"({"type":"test.command.echo","payload":{},"requestId":"after"})").ok());
  // A's handler is blocked; B is served and A's pings are still answered.
  ASSERT_TRUE(b->Send(R"({"type":"test.command.echo","payload":{},"requestId":"b1"})").ok());
  EXPECT_EQ(ReadEnvelope(*b)["requestId"].as_string(), "b1");
  ASSERT_TRUE(a->Send(R"({"type":"ping"})").ok());
  EXPECT_EQ(ReadEnvelope(*a)["type"].as_string(), "pong");
  dispatcher->Release();
  // A's messages are handled in order.
  EXPECT_EQ(ReadEnvelope(*a)["requestId"].as_string(), "slow");
  EXPECT_EQ(ReadEnvelope(*a)["requestId"].as_string(), "after");
}

// Three record messages are sent and the socket is then aborted. The dispatcher must still record
// all three in order, each taking 100 ms, and the hub must drop the client.
TEST_F(ServerTest, MessagesOfAClientThatLeftAreStillHandled) {
  auto c = Connect();
  ASSERT_TRUE(c);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c->Send(R"({"type":"test.command.record","payload":{},"requestId":")" +
                        std::to_string(i) + "\"}")
                    .ok());
  }
  c->Abort();
  // Polls for up to about 3 s until all three records are in.
  for (int i = 0; i < 300 && dispatcher->Recorded().size() < 3; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(dispatcher->Recorded(), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_TRUE(WaitClients(0));
}

// The slow client has a 4096-byte receive buffer and never reads, so its send queue fills and it
// is unregistered with a log line. Meanwhile the fast client must get every one of 800 broadcasts
// of 16 KiB each.
TEST_F(ServerTest, SlowClientIsEvictedWhileOthersKeepReceivingBroadcasts) {
  WsTestClient::Options slow_options;
  slow_options.receive_buffer = 4096;
  auto slow = Connect(slow_options);  // never reads
  auto fast = Connect();
  ASSERT_TRUE(slow && fast);
  ASSERT_TRUE(WaitClients(2));
  constexpr int kBroadcasts = 800;
  std::atomic<int> received{0};
  // Several broadcasts may share a frame, so each frame counts as its line feeds plus one. The
  // reader stops after a 5 s read timeout.
  std::thread reader([&] {
    while (received < kBroadcasts) {
      auto frame = fast->Read(5s);
      if (!frame.ok()) return;
      received += 1 + static_cast<int>(std::count(frame->begin(), frame->end(), '\n'));
    }
  });
  const std::string blob(16 * 1024, 'd');
  for (int i = 0; i < kBroadcasts; ++i) {
    auto m = messaging::NewMessage("device.data.updated", json::object{{"n", i}, {"blob", blob}});
    ASSERT_TRUE(hub->Broadcast(*m).ok());
    // Keep the fast client's queue from filling up too.
    while (i - received > 100) std::this_thread::sleep_for(1ms);
  }
  reader.join();
  EXPECT_EQ(received.load(), kBroadcasts);
  // Only the fast client is still registered at the end.
  EXPECT_EQ(hub->GetClientCount(), 1u);
  EXPECT_TRUE(log.sink->Contains("WebSocket client send buffer full, unregistering"));
}

// Broadcasts are not kept for clients that join later: the first one, sent with no clients, never
// arrives.
TEST_F(ServerTest, BroadcastWithoutClientsIsLost) {
  auto m = messaging::NewMessage("reload.started", json::object{});
  ASSERT_TRUE(hub->Broadcast(*m).ok());
  auto c = Connect();
  ASSERT_TRUE(c);
  ASSERT_TRUE(WaitClients(1));
  EXPECT_FALSE(c->Read(300ms).ok());
  // A broadcast now arrives, without a requestId.
  ASSERT_TRUE(hub->Broadcast(*m).ok());
  auto b = ReadEnvelope(*c);
  EXPECT_EQ(b["type"].as_string(), "reload.started");
  EXPECT_FALSE(b.contains("requestId"));
}

// The server is shut down first and then the hub, each succeeding; afterwards each client's read
// fails and its close code is 0.
TEST_F(ServerTest, HubShutdownSendsCloseFrames) {
  std::vector<std::unique_ptr<WsTestClient>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(Connect());
  ASSERT_TRUE(WaitClients(3));
  ASSERT_TRUE(server->Shutdown(Context::Background().WithTimeout(5s)).ok());
  ASSERT_TRUE(hub->Shutdown().ok());
  for (auto& c : clients) {
    auto r = c->Read(3s);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(c->CloseCode(), 0) << "a close frame with an empty body";
  }
}

// Resetting the server without a hub shutdown must unregister every client and end all three
// connections. The reset also waits for the record handler already running, since Recorded is
// checked right after it.
TEST_F(ServerTest, DestroyingTheServerEndsRemainingConnections) {
  std::vector<std::unique_ptr<WsTestClient>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(Connect());
  ASSERT_TRUE(WaitClients(3));
  ASSERT_TRUE(
      clients[0]->Send(R"({"type":"test.command.record","payload":{},"requestId":"q"})").ok());
  // Gives the frame time to reach the dispatcher before the server is destroyed.
  std::this_thread::sleep_for(20ms);
  server.reset();  // without a hub shutdown first
  EXPECT_EQ(hub->GetClientCount(), 0u);
  EXPECT_EQ(dispatcher->Recorded(), (std::vector<std::string>{"q"}));
  for (auto& c : clients) EXPECT_FALSE(c->Read(2s).ok());
}

TEST_F(ServerTest, AFrameOverTheReadLimitEndsTheConnection) {
  auto c = Connect();
  ASSERT_TRUE(c);
  // 524288 bytes of payload text alone go past the server's frame limit. The send result is
  // ignored, because the server may drop the connection mid-send; the client then sees a broken
  // pipe and the hub unregisters it.
  std::string big =
      R"({"type":"test.command.echo","payload":{"x":")" + std::string(524288, 'a') + "\"}}";
  (void)c->Send(big);
  auto r = c->Read(3s);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error().Kind(), ErrorKind::kBrokenPipe) << r.error().Message();
  EXPECT_TRUE(WaitClients(0));
}

// Bytes FF and FE never occur in UTF-8, so the text frame is invalid. Only that connection is
// closed, and the other client still gets its pong.
TEST_F(ServerTest, InvalidUtf8InATextFrameEndsOnlyThatConnection) {
  auto bad = Connect();
  auto good = Connect();
  ASSERT_TRUE(bad && good);
  (void)bad->Send("{\"type\":\"ping\",\"x\":\"\xff\xfe\"}");
  EXPECT_FALSE(bad->Read(3s).ok());
  EXPECT_EQ(bad->CloseCode(), 1007);  // invalid frame payload data
  ASSERT_TRUE(good->Send(R"({"type":"ping"})").ok());
  EXPECT_EQ(ReadEnvelope(*good)["type"].as_string(), "pong");
}

// 200 clients connect one after another and all must register; each then pings and reads its own
// pong.
TEST_F(ServerTest, TwoHundredSimultaneousConnections) {
  std::vector<std::unique_ptr<WsTestClient>> clients;
  for (int i = 0; i < 200; ++i) {
    clients.push_back(Connect());
    ASSERT_TRUE(clients.back()) << i;
  }
  EXPECT_TRUE(WaitClients(200));
  for (auto& c : clients) ASSERT_TRUE(c->Send(R"({"type":"ping"})").ok());
  for (auto& c : clients) EXPECT_EQ(ReadEnvelope(*c)["type"].as_string(), "pong");
}

// Upgrades go through plain Fetch so the status stays visible. 101 is expected for a good
// handshake or an Origin of this host and port, 403 for a foreign or null Origin, and 400 for a
// wrong version, a missing Upgrade or no headers.
TEST_F(ServerTest, UpgradeChecks) {
  struct Case {
    HeaderList headers;
    int status;
  };
  const HeaderList kUpgrade = {{"Connection", "Upgrade"},
                               {"Upgrade", "websocket"},
                               {"Sec-WebSocket-Version", "13"},
                               {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  // Copies the base headers, removes each named header and adds it back unless the new value is
  // empty, so an empty value deletes that header.
  auto with = [&](HeaderList extra) {
    HeaderList h = kUpgrade;
    for (auto& [k, v] : extra) {
      std::erase_if(h, [&](auto& f) { return f.first == k; });
      if (!v.empty()) h.emplace_back(k, v);
    }
    return h;
  };
  const std::vector<Case> cases = {
      {with({}), 101},
      {with({{"Origin", "http://127.0.0.1:" + std::to_string(port)}}), 101},
      {with({{"Origin", "http://192.168.1.20:8080"}}), 403},
      {with({{"Origin", "null"}}), 403},
      {with({{"Sec-WebSocket-Version", "12"}}), 400},
      {with({{"Upgrade", ""}}), 400},
      {{}, 400},
  };
  for (const auto& c : cases) {
    auto r = Fetch("/ws", c.headers);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->status, c.status);
  }
  // The 403 cases leave a log line that names the reason.
  EXPECT_TRUE(log.sink->Contains("WebSocket upgrade rejected: origin not allowed"));
  // A command-line client without Origin connects.
  EXPECT_TRUE(Connect());
}

// The connection time limits, shortened so that they can be watched.
class WebSocketTimingTest : public ServerTest {
 public:
  // Skips the base fixture's automatic start, so each test can set timings first.
  void SetUp() override {}

  // Sets the timings member, which StartServer hands to SetWebSocketTimings before Start.
  void Start(std::chrono::milliseconds pong_wait, std::chrono::milliseconds ping_period,
             std::chrono::milliseconds write_wait) {
    timings = Server::WebSocketTimings{pong_wait, ping_period, write_wait};
    StartServer();
  }

  // An upgraded connection that nobody answers for: the handshake is written
  // by hand and nothing is ever sent afterwards.
  std::unique_ptr<RawConnection> RawUpgrade(std::string& after_header) {
    // Reads until the blank line that ends the response header, giving up on an error or an empty
    // read within 2 s. Bytes past the header go to after_header so that an early server frame is
    // not lost.
    auto c = RawConnection::Connect("127.0.0.1", port);
    EXPECT_TRUE(c.ok());
    if (!c.ok()) return nullptr;
    auto& conn = *c;
    EXPECT_TRUE(conn->Write("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Sec-WebSocket-Version: 13\r\n\r\n")
                    .ok());
    std::string response;
    while (response.find("\r\n\r\n") == std::string::npos) {
      auto got = conn->ReadSome(2s);
      if (!got.ok() || got->empty()) break;
      response += *got;
    }
    EXPECT_EQ(response.substr(0, 12), "HTTP/1.1 101") << response;
    size_t end = response.find("\r\n\r\n");
    after_header = end == std::string::npos ? std::string() : response.substr(end + 4);
    return std::move(conn);
  }
};

// Counts complete ping frames (opcode 9) in server-to-client bytes.
int CountPings(std::string_view bytes) {
  // bytes[i] low four bits are the opcode, and bytes[i+1] with the mask bit cleared is the payload
  // length. For example, 0x89 0x00 is a ping with no payload and moves i forward by 2.
  int pings = 0;
  size_t i = 0;
  while (i + 2 <= bytes.size()) {
    auto opcode = static_cast<unsigned char>(bytes[i]) & 0x0f;
    size_t len = static_cast<unsigned char>(bytes[i + 1]) & 0x7f;  // control frames are short
    if (opcode == 0x9) ++pings;
    i += 2 + len;
  }
  return pings;
}

// With a 250 ms ping period, a 900 ms pong wait and a peer that never answers, the server must
// close between 800 ms and 3 s after the upgrade. A read error marks the close, and at least two
// pings must have arrived by then.
TEST_F(WebSocketTimingTest, UnansweredPingsEndTheConnectionAfterThePongWait) {
  Start(/*pong_wait=*/900ms, /*ping_period=*/250ms, /*write_wait=*/10s);
  std::string bytes;
  auto raw = RawUpgrade(bytes);
  ASSERT_TRUE(raw);
  auto upgraded = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitClients(1));
  std::optional<std::chrono::steady_clock::duration> closed_after;
  while (std::chrono::steady_clock::now() - upgraded < 5s) {
    auto got = raw->ReadSome(50ms);
    if (!got.ok()) {
      closed_after = std::chrono::steady_clock::now() - upgraded;
      break;
    }
    bytes += *got;
  }
  ASSERT_TRUE(closed_after) << "the connection was never closed";
  EXPECT_GE(*closed_after, 800ms) << "closed before the pong wait ran out";
  EXPECT_LE(*closed_after, 3s);
  EXPECT_GE(CountPings(bytes), 2) << "a ping every ping period";
  EXPECT_TRUE(WaitClients(0));
}

// WsTestClient answers pings while it reads, so for 1.8 s, three pong waits of 600 ms, each Read
// only times out and the client stays registered.
TEST_F(WebSocketTimingTest, AClientThatAnswersPingsStaysConnected) {
  Start(/*pong_wait=*/600ms, /*ping_period=*/200ms, /*write_wait=*/10s);
  auto c = Connect();
  ASSERT_TRUE(c);
  ASSERT_TRUE(WaitClients(1));
  // The client answers pings while it reads; three pong waits go by.
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 1800ms) {
    auto r = c->Read(100ms);
    ASSERT_FALSE(r.ok()) << "no data frame expected: " << *r;
    ASSERT_EQ(r.error().Kind(), ErrorKind::kDeadlineExceeded) << r.error().Message();
  }
  ASSERT_TRUE(c->Send(R"({"type":"ping"})").ok());
  EXPECT_EQ(ReadEnvelope(*c)["type"].as_string(), "pong");
  EXPECT_EQ(hub->GetClientCount(), 1u);
}

// Twelve 1 MiB broadcasts go to a client that never reads. Its queue does not fill, so the stuck
// write must end the connection through the 1 s write wait, not before it and not through the
// buffer-full path. The 54 s ping period keeps pings out of the picture.
TEST_F(WebSocketTimingTest, AFrameNotWrittenWithinTheWriteWaitEndsTheConnection) {
  Start(/*pong_wait=*/60s, /*ping_period=*/54s, /*write_wait=*/1s);
  WsTestClient::Options options;
  options.receive_buffer = 4096;
  auto stuck = Connect(options);  // never reads
  ASSERT_TRUE(stuck);
  ASSERT_TRUE(WaitClients(1));
  // Far more than the socket buffers hold, in few envelopes, so that the
  // send queue never fills and only the write deadline can end it.
  const std::string blob(1 << 20, 'w');
  // No write can start before the first broadcast, so the connection may not
  // end sooner than one write wait after it.
  auto first_broadcast = std::chrono::steady_clock::now();
  for (int i = 0; i < 12; ++i) {
    auto m = messaging::NewMessage("device.data.updated", json::object{{"n", i}, {"blob", blob}});
    ASSERT_TRUE(hub->Broadcast(*m).ok());
  }
  // Waits up to 10 s after the first broadcast for the hub to drop the client.
  auto limit = first_broadcast + 10s;
  while (hub->GetClientCount() != 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(hub->GetClientCount(), 0u) << "a stuck write must end the connection";
  EXPECT_GE(std::chrono::steady_clock::now() - first_broadcast, 1s)
      << "ended before the write wait ran out";
  EXPECT_FALSE(log.sink->Contains("WebSocket client send buffer full, unregistering"));
}

// Listed origins are trimmed and lower-cased before they are compared, so the padded upper-case
// entry matches. A literal null is allowed when it is listed, and an unlisted origin still fails.
TEST(ServerOriginTest, ListedOriginsAreTrimmedAndLowerCased) {
  // A local subclass with an empty TestBody lets this plain TEST use ServerTest's helpers. gtest
  // runs no SetUp or TearDown for it, so StartServer and StopServer are called by hand.
  struct Fixture : ServerTest {
    void SetUp() override {}
    void TestBody() override {}
  } f;
  f.StartServer({"  HTTP://192.168.1.20:8080 ", "null"});
  for (std::string origin : {"http://192.168.1.20:8080", "null"}) {
    WsTestClient::Options o;
    o.headers = {{"Origin", origin}};
    EXPECT_TRUE(WsTestClient::Connect("127.0.0.1", f.port, o).ok()) << origin;
  }
  WsTestClient::Options other;
  other.headers = {{"Origin", "http://192.168.1.21:8080"}};
  EXPECT_FALSE(WsTestClient::Connect("127.0.0.1", f.port, other).ok());
  f.StopServer();
}

// ---- plain HTTP ----

class HttpServerTest : public ServerTest {
 protected:
  // Starts with the embedded fixture files and two extra routes: one that throws, for the 500
  // path, and a blocking one that takes 500 ms, for draining on shutdown.
  void SetUp() override {
    StartServer({}, std::span<const http::EmbeddedFile>(testing::kFixtureFiles), [](Server& s) {
      s.AddRoute("GET", "/api/v1/crash", [](const http::Request&) -> http::Response {
        throw std::runtime_error("handler crashed");
      });
      s.AddRoute(
          "GET", "/slow",
          [](const http::Request&) {
            std::this_thread::sleep_for(500ms);
            return http::TextResponse(200, "done");
          },
          /*blocking=*/true);
    });
  }
};

// Health returns JSON with an RFC 3339 timestamp in whole seconds (no fraction) and a trailing
// newline. The request log line is polled for up to about 1 s.
TEST_F(HttpServerTest, HealthAndSupport) {
  auto r = Fetch("/api/v1/health");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Content-Type"), "application/json");
  auto o = json::parse(r->body).as_object();
  EXPECT_EQ(o["status"].as_string(), "healthy");
  EXPECT_EQ(o["version"].as_string(), "1.0.0");
  EXPECT_TRUE(ParseRfc3339(std::string(o["timestamp"].as_string())).ok());
  EXPECT_EQ(std::string(o["timestamp"].as_string()).find('.'), std::string::npos);
  EXPECT_EQ(r->body.back(), '\n');

  // Every request is logged with its outcome (after the answer is written).
  for (int i = 0; i < 100 && !log.sink->Contains("path=/api/v1/health"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(log.sink->Contains("HTTP request"));
  EXPECT_TRUE(log.sink->Contains("path=/api/v1/health"));

  auto s = Fetch("/api/v1/support");
  ASSERT_TRUE(s.ok());
  // Contact fields are empty strings, and the body ends with a newline like the health reply.
  EXPECT_EQ(s->body, "{\"phone\":\"\",\"telegram\":\"\",\"viber\":\"\"}\n");
}

TEST_F(HttpServerTest, NotFoundAndMethodNotAllowed) {
  auto unknown = Fetch("/api/v1/unknown");
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body, "404 page not found\n");
  auto post = Fetch("/api/v1/health", {}, "POST");
  ASSERT_TRUE(post.ok());
  EXPECT_EQ(post->status, 405);
}

// Hashed bundle names get a year-long immutable cache (31536000 s), and the service worker,
// manifest and HTML get no-cache. Images are cached for a day (86400 s). Unknown paths fall back
// to index.html, and /index.html redirects to /.
TEST_F(HttpServerTest, CachingHeadersPerFileKindAndSpaFallback) {
  struct Case {
    std::string path;
    int status;
    std::string cache;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"/main-SP3SILYG.js", 200, "public, max-age=31536000, immutable",
       "text/javascript; charset=utf-8"},
      {"/manifest.webmanifest", 200, "no-cache, must-revalidate", "application/manifest+json"},
      {"/icon-192.png", 200, "public, max-age=86400", "image/png"},
      {"/", 200, "no-cache, must-revalidate", "text/html; charset=utf-8"},
      {"/some/client/route", 200, "no-cache, must-revalidate", "text/html; charset=utf-8"},
      {"/ngsw-worker.js", 200, "no-cache, must-revalidate", "text/javascript; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto r = Fetch(c.path);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(r->Header("Cache-Control"), c.cache) << c.path;
    EXPECT_EQ(r->Header("Content-Type"), c.type) << c.path;
  }
  auto shell = Fetch("/devices/3000000001");
  EXPECT_EQ(shell->body, testing::kIndexHtml);
  auto redirect = Fetch("/index.html");
  EXPECT_EQ(redirect->status, 301);
  EXPECT_EQ(redirect->Header("Location"), "/");
}

// gzip wins when both are offered, deflate is used when it is the only one offered, and no
// Accept-Encoding means no encoding. A PNG goes out uncompressed even when gzip is accepted.
TEST_F(HttpServerTest, CompressionNegotiation) {
  auto gz = Fetch("/", {{"Accept-Encoding", "gzip, deflate"}});
  ASSERT_TRUE(gz.ok());
  EXPECT_EQ(gz->Header("Content-Encoding"), "gzip");
  EXPECT_EQ(testing::Inflate(gz->body, true), testing::kIndexHtml);
  auto deflate = Fetch("/", {{"Accept-Encoding", "deflate"}});
  EXPECT_EQ(deflate->Header("Content-Encoding"), "deflate");
  auto none = Fetch("/");
  EXPECT_EQ(none->Header("Content-Encoding"), "");
  EXPECT_EQ(none->body, testing::kIndexHtml);
  auto png = Fetch("/icon-192.png", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(png->Header("Content-Encoding"), "");
}

// The range body is compared with kFixtureFiles[4], and the Content-Range total says that file is
// 60 bytes long. A repeat with its ETag or its Last-Modified date gets 304 with no body.
TEST_F(HttpServerTest, RangeAndConditionalRequests) {
  auto r = Fetch("/main-SP3SILYG.js", {{"Range", "bytes=0-9"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 206);
  EXPECT_EQ(r->body, std::string(testing::kFixtureFiles[4].data.substr(0, 10)));
  EXPECT_EQ(r->Header("Content-Range"), "bytes 0-9/60");
  auto full = Fetch("/main-SP3SILYG.js");
  auto again = Fetch("/main-SP3SILYG.js", {{"If-None-Match", full->Header("ETag")}});
  EXPECT_EQ(again->status, 304);
  EXPECT_TRUE(again->body.empty());
  auto since = Fetch("/main-SP3SILYG.js", {{"If-Modified-Since", full->Header("Last-Modified")}});
  EXPECT_EQ(since->status, 304);
}

// The thrown exception is logged with its message and turned into a 500 answer; the next request
// still succeeds.
TEST_F(HttpServerTest, AFailingHandlerAnswers500AndTheServerStaysUp) {
  auto r = Fetch("/api/v1/crash");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 500);
  EXPECT_TRUE(log.sink->Contains("handler crashed"));
  auto ok = Fetch("/api/v1/health");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->status, 200);
}

// A garbage request line and an invalid percent escape both get 400, and the server keeps serving
// afterwards.
TEST_F(HttpServerTest, BrokenRequestsAreAnswered400) {
  auto r = RawExchange("127.0.0.1", port, "GARBAGE\r\n\r\n");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->starts_with("HTTP/1.1 400")) << *r;
  auto bad_escape = Fetch("/a%zz");
  ASSERT_TRUE(bad_escape.ok());
  EXPECT_EQ(bad_escape->status, 400);
  EXPECT_EQ(Fetch("/api/v1/health")->status, 200);
}

// /slow sleeps for 500 ms and shutdown starts about 100 ms in, so Shutdown must wait at least 200
// ms. The slow request still gets done, and afterwards the port no longer accepts requests.
TEST_F(HttpServerTest, ShutdownWaitsForInFlightRequests) {
  auto slow = std::async(std::launch::async, [&] { return Fetch("/slow"); });
  std::this_thread::sleep_for(100ms);
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(server->Shutdown(Context::Background().WithTimeout(5s)).ok());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  auto r = slow.get();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->body, "done");
  // No longer listening.
  EXPECT_FALSE(Fetch("/api/v1/health").ok());
}

// A second server on the first one's port fails with a message that starts with failed to bind and
// the host and port. An unresolvable host also fails Start.
TEST(ServerStartTest, ABusyPortFailsTheStart) {
  testing::TestLog log;
  config::Config cfg;
  cfg.server.host = "127.0.0.1";
  cfg.server.port = 0;
  auto hub = messaging::Hub::New(log.logger);
  auto dispatcher = std::make_shared<TestDispatcher>(log.logger);
  Server first(cfg, log.logger, hub, dispatcher);
  ASSERT_TRUE(first.Start().ok());
  cfg.server.port = first.Port();
  Server second(cfg, log.logger, hub, dispatcher);
  auto st = second.Start();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Message().starts_with(
      "failed to bind 127.0.0.1:" + std::to_string(cfg.server.port) + ": "))
      << st.error().Message();
  cfg.server.host = "not-an-address.invalid";
  Server third(cfg, log.logger, hub, dispatcher);
  EXPECT_FALSE(third.Start().ok());
  dispatcher->Release();
}

// SetWebFiles with an empty set makes / answer 404 with a build hint, while the API and the
// WebSocket ping still work. No hub loop thread is started here.
TEST(ServerStartTest, EmptyWebTreeLeavesApiAndWebSocketWorking) {
  testing::TestLog log;
  config::Config cfg;
  cfg.server.host = "127.0.0.1";
  auto hub = messaging::Hub::New(log.logger);
  auto dispatcher = std::make_shared<TestDispatcher>(log.logger);
  Server server(cfg, log.logger, hub, dispatcher);
  server.SetWebFiles({});
  ASSERT_TRUE(server.Start().ok());
  auto r = HttpFetch("127.0.0.1", server.Port(), "GET", "/");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "Static files not found. Build the frontend first.\n");
  EXPECT_EQ(HttpFetch("127.0.0.1", server.Port(), "GET", "/api/v1/health")->status, 200);
  auto ws = WsTestClient::Connect("127.0.0.1", server.Port());
  ASSERT_TRUE(ws.ok());
  ASSERT_TRUE((*ws)->Send(R"({"type":"ping"})").ok());
  EXPECT_TRUE((*ws)->Read().ok());
  (void)server.Shutdown(Context::Background());
  (void)hub->Shutdown();
  dispatcher->Release();
}

}  // namespace
}  // namespace orvik::transport
