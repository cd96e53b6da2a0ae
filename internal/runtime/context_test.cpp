#include "internal/runtime/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

namespace nimbora::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesGrandchildrenButNotParent) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  bool called = false;
  auto reg = grandchild.OnCancel([&](const Error& why) {
    called = true;
    EXPECT_EQ(why.message(), "context canceled");
  });

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(called);
  EXPECT_FALSE(parent.Done());
  ASSERT_TRUE(grandchild.Err());
  EXPECT_EQ(grandchild.Err()->message(), "context canceled");
  EXPECT_EQ(grandchild.Err()->kind(), ErrorKind::kCanceled);
  cancel_parent();
  cancel_grandchild();
}

TEST(Context, DeadlineIsNeverLaterThanParentsAndReportsExceeded) {
  auto [parent, cancel_parent] = WithTimeout(Context::Background(), 20ms);
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_FALSE(child.Done());
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(child.Done());
  ASSERT_TRUE(child.Err());
  EXPECT_EQ(child.Err()->message(), "context deadline exceeded");
  // A cancel after the deadline passed does not change the reason.
  cancel_child();
  EXPECT_EQ(child.Err()->message(), "context deadline exceeded");
  cancel_parent();
}

TEST(Context, ChildOfEndedParentIsBornDone) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  cancel_parent();
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err()->message(), "context canceled");
  bool called = false;
  auto reg = child.OnCancel([&](const Error&) { called = true; });
  EXPECT_TRUE(called);
  cancel_child();
}

TEST(Context, DroppedRegistrationIsNotCalled) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool called = false;
  {
    auto reg = ctx.OnCancel([&](const Error&) { called = true; });
  }
  cancel();
  EXPECT_FALSE(called);
  EXPECT_FALSE(Context::Background().Done());
}

// A callback that is still running on the cancelling thread while its registration is dropped:
// the drop waits, so what the callback writes to is still there and its write is seen after.
TEST(Context, DroppedRegistrationWaitsForItsCallbackRunningElsewhere) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto written = std::make_unique<int>(0);
  std::atomic<bool> started{false};
  std::optional<Registration> reg = ctx.OnCancel([&started, target = written.get()](const Error&) {
    started = true;
    std::this_thread::sleep_for(50ms);
    *target = 1;
  });
  std::thread canceller([cancel = cancel] { cancel(); });
  while (!started) std::this_thread::yield();
  reg.reset();
  EXPECT_EQ(*written, 1);
  written.reset();
  canceller.join();
}

// A callback that drops its own registration (and one of another callback not yet run) must not
// wait for itself; the other one then never runs.
TEST(Context, CallbackMayDropRegistrationsOfItsOwnContext) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::optional<Registration> first, second;
  int runs = 0;
  first = ctx.OnCancel([&](const Error&) {
    ++runs;
    first.reset();
    second.reset();
  });
  second = ctx.OnCancel([&](const Error&) { ++runs; });
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(first);
}

}  // namespace
}  // namespace nimbora::runtime
