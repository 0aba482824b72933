/*
 * Tests the messaging Client and Hub. A Client takes inbound frames through OnFrame and answers
 * pings itself. It feeds other messages through a bounded queue to a handler task, which calls the
 * dispatcher in order. Outbound envelopes go to a bounded send queue that TakeAll drains. The Hub
 * registers clients and fans broadcasts out from its Run loop, evicting any client whose send
 * queue is full. RecordingDispatcher can be closed to stall the handler so queues fill on purpose,
 * and HubFixture runs the hub loop on its own thread for each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <condition_variable>
#include <future>
#include <thread>

#include "messaging/client.h"
#include "messaging/dispatcher.h"
#include "messaging/hub.h"
#include "messaging/reply.h"
#include "messaging/test_logger.h"

namespace orvik::messaging {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Records every message; blocks while the gate is closed.
class RecordingDispatcher : public MessageDispatcher {
 public:
  // The wait releases mu_ until Open, then records the type. notify_all lets WaitCount see the new
  // count.
  void HandleMessage(const Context&, Client&, const Message& message) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
    types_.push_back(message.type);
    cv_.notify_all();
  }
  // Only flips the flag, so a call already past its wait finishes normally.
  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns false if fewer than n types arrive within the timeout; WaitCount(0) returns at once.
  bool WaitCount(size_t n, std::chrono::milliseconds timeout = 3s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return types_.size() >= n; });
  }
  std::vector<std::string> Types() {
    std::lock_guard lock(mu_);
    return types_;
  }

 private:
  std::mutex mu_;  // guards open_, types_
  std::condition_variable cv_;
  bool open_ = true;
  std::vector<std::string> types_;
};

// The smallest well-formed envelope: a type and an empty payload object.
std::string Frame(const std::string& type) { return R"({"type":")" + type + R"(","payload":{}})"; }

struct ClientFixture : ::testing::Test {
  testing::TestLog log;
  std::shared_ptr<Hub> hub = Hub::New(log.logger);
  std::shared_ptr<RecordingDispatcher> dispatcher = std::make_shared<RecordingDispatcher>();
  std::shared_ptr<TaskGroup> tasks = std::make_shared<TaskGroup>();

  std::shared_ptr<Client> NewClient(const std::string& id) {
    // Every client is attached to the fixture hub and given the same fixed remote address.
    return Client::NewConnection(id, hub, log.logger, "127.0.0.1:1");
  }
};

TEST_F(ClientFixture, PingIsAnsweredByTheReaderAndMalformedFramesAreSkipped) {
  auto client = NewClient("c1");
  client->StartHandler(dispatcher, tasks, nullptr);
  // OnFrame returns true for a malformed frame too. The frame is logged and skipped, and the
  // reader keeps going.
  EXPECT_TRUE(client->OnFrame("not json", nullptr));
  EXPECT_TRUE(client->OnFrame(R"({"type":"ping","timestamp":"bad"})", nullptr));
  EXPECT_TRUE(client->OnFrame(R"({"type":"ping","requestId":"x"})", nullptr));
  std::vector<std::string> out;
  ASSERT_TRUE(client->TakeAll(out));
  // Of the two pings, exactly one pong is queued. It has an empty payload and no requestId.
  ASSERT_EQ(out.size(), 1u);
  auto pong = json::parse(out[0]).as_object();
  EXPECT_EQ(pong["type"].as_string(), "pong");
  EXPECT_EQ(pong["payload"], json::object());
  EXPECT_FALSE(pong.contains("requestId"));
  EXPECT_TRUE(log.sink->Contains("Failed to unmarshal message"));
  // Closing the inbound side ends the handler task, so tasks->Wait can return.
  client->CloseInbound();
  tasks->Wait();
  EXPECT_TRUE(dispatcher->Types().empty());  // pings never reach the dispatcher
}

TEST_F(ClientFixture, MessagesAreHandledInOrderAndDrainedAfterClose) {
  auto client = NewClient("c1");
  std::promise<void> drained;
  dispatcher->Close();
  // The callback fires once the handler has worked through the queue after CloseInbound; the
  // promise would throw if it were called twice.
  client->StartHandler(dispatcher, tasks, [&] { drained.set_value(); });
  for (int i = 0; i < 10; ++i)
    EXPECT_TRUE(client->OnFrame(Frame("t." + std::to_string(i)), nullptr));
  client->CloseInbound();  // the peer went away with messages still queued
  dispatcher->Open();
  ASSERT_EQ(drained.get_future().wait_for(3s), std::future_status::ready);
  std::vector<std::string> want;
  for (int i = 0; i < 10; ++i) want.push_back("t." + std::to_string(i));
  // All ten messages reached the dispatcher in arrival order, even though the inbound side closed
  // before any were handled.
  EXPECT_EQ(dispatcher->Types(), want);
  tasks->Wait();
}

TEST_F(ClientFixture, AFullHandlerQueueHoldsTheReaderUntilThereIsRoom) {
  auto client = NewClient("c1");
  dispatcher->Close();
  client->StartHandler(dispatcher, tasks, nullptr);
  // One message is taken by the blocked handler, 64 fill the queue.
  ASSERT_TRUE(client->OnFrame(Frame("m.0"), nullptr));
  // WaitCount(0) returns immediately. The sleep is what gives the handler time to take m.0 and
  // block inside the closed dispatcher.
  ASSERT_TRUE(dispatcher->WaitCount(0));
  std::this_thread::sleep_for(50ms);
  int accepted = 1;
  while (accepted < 200 && client->OnFrame(Frame("m." + std::to_string(accepted)), nullptr)) {
    ++accepted;
  }
  // The loop stops at 1 plus the capacity: m.0 sits in the handler and the queue is full. The
  // frame that returned false is held and still delivered, which is why the wait below asks for
  // accepted + 1.
  EXPECT_EQ(accepted, 1 + static_cast<int>(Client::kHandlerQueueCapacity) - 1 + 1)
      << "the frame that found the queue full is held, not accepted";
  std::promise<void> resumed;
  // The held frame was offered with a null resume; offer again is not allowed,
  // so check resumption with a fresh client below. Here: open and expect all.
  dispatcher->Open();
  // The held frame arrives as well, and every message keeps its send order.
  ASSERT_TRUE(dispatcher->WaitCount(accepted + 1));
  auto types = dispatcher->Types();
  for (size_t i = 0; i < types.size(); ++i) EXPECT_EQ(types[i], "m." + std::to_string(i));
  client->CloseInbound();
  tasks->Wait();
}

TEST_F(ClientFixture, ResumeIsCalledOnceTheHeldFrameIsQueued) {
  auto client = NewClient("c1");
  dispatcher->Close();
  client->StartHandler(dispatcher, tasks, nullptr);
  std::atomic<bool> resumed{false};
  bool more = true;
  int n = 0;
  while (more && n < 200) {
    // The loop stops at the first false. Resume must not run until the dispatcher frees room for
    // the held frame.
    more = client->OnFrame(Frame("m." + std::to_string(n++)), [&] { resumed = true; });
  }
  ASSERT_FALSE(more);
  EXPECT_FALSE(resumed.load());
  dispatcher->Open();
  // n counts every frame offered, including the held one, so all of them must reach the
  // dispatcher.
  ASSERT_TRUE(dispatcher->WaitCount(static_cast<size_t>(n)));
  EXPECT_TRUE(resumed.load());
  client->CloseInbound();
  tasks->Wait();
}

TEST_F(ClientFixture, SessionSnapshot) {
  auto client = NewClient("c1");
  EXPECT_EQ(client->User(), nullptr);
  auto user = std::make_shared<users::UserDTO>();
  user->login = "admin";
  // User and token are set together, and ClearSession below resets both.
  client->SetUser(user, "tok");
  EXPECT_EQ(client->User()->login, "admin");
  EXPECT_EQ(client->Token(), "tok");
  client->ClearSession();
  EXPECT_EQ(client->User(), nullptr);
  EXPECT_EQ(client->Token(), "");
}

TEST_F(ClientFixture, SendQueueCapacityAndClose) {
  auto client = NewClient("c1");
  // Send queues up to capacity and then reports kFull without closing. After CloseSend it reports
  // kClosed.
  for (size_t i = 0; i < Client::kSendQueueCapacity; ++i) {
    ASSERT_EQ(client->Send("x"), SendResult::kQueued);
  }
  EXPECT_EQ(client->Send("x"), SendResult::kFull);
  // Only the call that actually closes the queue returns true.
  EXPECT_TRUE(client->CloseSend());
  EXPECT_FALSE(client->CloseSend());
  EXPECT_EQ(client->Send("x"), SendResult::kClosed);
  std::vector<std::string> out;
  EXPECT_TRUE(client->TakeAll(out));  // queued envelopes still go out
  EXPECT_EQ(out.size(), Client::kSendQueueCapacity);
  out.clear();
  EXPECT_FALSE(client->TakeAll(out));  // then the close
}

TEST_F(ClientFixture, ReplyToAFullRegisteredClientEvictsIt) {
  auto client = NewClient("c1");
  ASSERT_TRUE(hub->Register(client));
  for (size_t i = 0; i < Client::kSendQueueCapacity; ++i) client->Send("x");
  // An error reply that finds the send queue full unregisters the client and closes its queue.
  SendError(*log.logger, *client, "r", ErrorCode::kTimeout, "Query timeout");
  EXPECT_EQ(hub->GetClientCount(), 0u);
  EXPECT_TRUE(client->SendClosed());
  EXPECT_TRUE(log.sink->Contains("Client send buffer full, evicting client"));
  // A virtual client is never registered: the reply is just dropped.
  auto v = Client::NewVirtual("s1", log.logger, nullptr);
  for (size_t i = 0; i < Client::kSendQueueCapacity; ++i) v->Send("x");
  SendError(*log.logger, *v, "r", ErrorCode::kTimeout, "Query timeout");
  EXPECT_FALSE(v->SendClosed());
}

struct HubFixture : ClientFixture {
  // Cancelled in TearDown so the Run loop returns before the thread is joined.
  Context ctx = Context::Background().WithCancel();
  std::thread loop;
  void SetUp() override {
    loop = std::thread([this] { hub->Run(ctx); });
  }
  void TearDown() override {
    ctx.Cancel();
    loop.join();
  }
  // Polls for up to about 3 seconds (300 × 10 ms), because delivery happens on the hub thread. It
  // returns the count it saw, for the caller to compare.
  static size_t WaitPending(Client& c, size_t n) {
    for (int i = 0; i < 300 && c.PendingSends() < n; ++i) std::this_thread::sleep_for(10ms);
    return c.PendingSends();
  }
};

TEST_F(HubFixture, BroadcastReachesEveryClientOrOnlySignedInOnes) {
  auto a = NewClient("a");
  auto b = NewClient("b");
  auto user = std::make_shared<users::UserDTO>();
  // Only b has a user, so b alone counts as authenticated.
  b->SetUser(user, "t");
  hub->Register(a);
  hub->Register(b);
  auto m = NewMessage("reload.started", json::object{});
  ASSERT_TRUE(hub->Broadcast(*m).ok());
  EXPECT_EQ(WaitPending(*a, 1), 1u);
  EXPECT_EQ(WaitPending(*b, 1), 1u);
  auto status = NewMessage("remote.response.status", json::object{{"pin", "1234"}});
  ASSERT_TRUE(hub->BroadcastToAuthenticated(*status).ok());
  EXPECT_EQ(WaitPending(*b, 2), 2u);
  // Gives the loop time to finish the fan-out before checking that a got no second message.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(a->PendingSends(), 1u);
  std::vector<std::string> out;
  b->TakeAll(out);
  // A broadcast envelope carries no requestId.
  EXPECT_FALSE(json::parse(out[0]).as_object().contains("requestId"));
}

TEST_F(HubFixture, BroadcastWithoutClientsIsLost) {
  auto m = NewMessage("reload.started", json::object{});
  ASSERT_TRUE(hub->Broadcast(*m).ok());
  auto late = NewClient("late");
  hub->Register(late);
  std::this_thread::sleep_for(100ms);
  // A broadcast sent with no clients is not kept for a client that registers later.
  EXPECT_EQ(late->PendingSends(), 0u);
}

TEST_F(HubFixture, FullClientIsRemovedByTheFanOutOthersKeepReceiving) {
  auto slow = NewClient("slow");
  auto fast = NewClient("fast");
  hub->Register(slow);
  hub->Register(fast);
  for (size_t i = 0; i < Client::kSendQueueCapacity; ++i) slow->Send("x");
  auto m = NewMessage("device.data.updated", json::object{});
  ASSERT_TRUE(hub->Broadcast(*m).ok());
  EXPECT_EQ(WaitPending(*fast, 1), 1u);
  // Eviction happens on the hub thread, so the client count is polled.
  for (int i = 0; i < 100 && hub->GetClientCount() != 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(hub->GetClientCount(), 1u);
  EXPECT_TRUE(slow->SendClosed());
  EXPECT_TRUE(log.sink->Contains("WebSocket client send buffer full, unregistering"));
  // A broadcast after the eviction still reaches the remaining client.
  ASSERT_TRUE(hub->Broadcast(*m).ok());
  EXPECT_EQ(WaitPending(*fast, 2), 2u);
}

TEST_F(HubFixture, ShutdownClosesEveryQueueAndRefusesNewClients) {
  auto a = NewClient("a");
  auto b = NewClient("b");
  hub->Register(a);
  hub->Register(b);
  ASSERT_TRUE(hub->Shutdown().ok());
  EXPECT_TRUE(a->SendClosed());
  EXPECT_TRUE(b->SendClosed());
  EXPECT_EQ(hub->GetClientCount(), 0u);
  // Register returns false once Shutdown has run.
  EXPECT_FALSE(hub->Register(NewClient("c")));
  // A broadcast after the shutdown never blocks.
  auto m = NewMessage("x", json::object{});
  EXPECT_TRUE(hub->Broadcast(*m).ok());
}

TEST_F(HubFixture, UnregisterClosesTheQueueOnce) {
  auto a = NewClient("a");
  hub->Register(a);
  hub->Unregister(a);
  EXPECT_TRUE(a->SendClosed());
  hub->Unregister(a);  // unknown now: ignored
  EXPECT_EQ(hub->GetClientCount(), 0u);
}

TEST(HubRunTest, RunReturnsWhenTheRunContextEnds) {
  testing::TestLog log;
  auto hub = Hub::New(log.logger);
  auto ctx = Context::Background().WithCancel();
  // Run is started on its own thread. Cancelling the context must make it return within two
  // seconds and log its shutdown.
  auto done = std::async(std::launch::async, [&] { hub->Run(ctx); });
  ctx.Cancel();
  EXPECT_EQ(done.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(log.sink->Contains("WebSocket Hub shutting down"));
}

}  // namespace
}  // namespace orvik::messaging
