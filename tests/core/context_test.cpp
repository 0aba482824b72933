#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace orvik {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenButNotParents) {
  Context root = Context::Background();
  Context child = root.WithCancel();
  Context grandchild = child.WithTimeout(1h);
  EXPECT_FALSE(grandchild.Done());
  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(root.Done());
  ASSERT_TRUE(grandchild.Err().has_value());
  EXPECT_TRUE(grandchild.Err()->Is(ErrorKind::kCancelled));
  EXPECT_EQ(grandchild.Err()->Message(), "context canceled");
}

TEST(ContextTest, ChildOfCancelledParentIsBornCancelled) {
  Context root = Context::Background().WithCancel();
  root.Cancel();
  EXPECT_TRUE(root.WithTimeout(1h).Done());
}

TEST(ContextTest, DeadlineIsTheEarlierOfParentAndChild) {
  Context parent = Context::Background().WithTimeout(50ms);
  Context child = parent.WithTimeout(1h);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_TRUE(child.WaitFor(5s));  // returns at the parent's deadline, long before 5 s
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_TRUE(child.Err()->Is(ErrorKind::kDeadlineExceeded));
  EXPECT_EQ(child.Err()->Message(), "context deadline exceeded");
  EXPECT_EQ(*child.Remaining(), Context::Clock::duration::zero());
}

TEST(ContextTest, WaitForWakesOnCancelFromAnotherThread) {
  Context ctx = Context::Background().WithCancel();
  std::thread t([ctx] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  EXPECT_TRUE(ctx.WaitFor(10s));
  t.join();
}

TEST(ContextTest, WaitForTimesOutWithoutCancel) {
  Context ctx = Context::Background().WithCancel();
  EXPECT_FALSE(ctx.WaitFor(10ms));
  EXPECT_FALSE(ctx.Err().has_value());
}

TEST(ContextTest, OnCancelRunsOnceAndNotAfterUnregister) {
  Context ctx = Context::Background().WithCancel();
  std::atomic<int> fired{0}, dropped{0};
  auto keep = ctx.OnCancel([&] { fired++; });
  {
    auto gone = ctx.OnCancel([&] { dropped++; });
  }
  ctx.Cancel();
  ctx.Cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(dropped, 0);
  // Registering on a cancelled context runs the callback at once.
  auto late = ctx.OnCancel([&] { fired++; });
  EXPECT_EQ(fired, 2);
}

}  // namespace
}  // namespace orvik
