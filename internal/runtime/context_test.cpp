#include "internal/runtime/context.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace nimbora::runtime
