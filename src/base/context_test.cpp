/*
 * Checks that cancellation travels from parent to child, that the earlier deadline wins, and that
 * contexts outlive their sources.
 */
#include "base/context.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace tavik {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context c;
  EXPECT_FALSE(c.Err().has_value());
  EXPECT_FALSE(c.Remaining().has_value());
}

TEST(ContextTest, CancelReachesChildrenAndDeadlinesCombine) {
  CancelSource parent;
  CancelSource child(parent.context());
  Context ctx = child.context().WithTimeout(1h);
  EXPECT_FALSE(ctx.Done());
  parent.Cancel();
  ASSERT_TRUE(ctx.Err().has_value());
  // The hour has not run out, so the end must come from the parent through the child's link.
  EXPECT_TRUE(Is(*ctx.Err(), ErrCanceled));
}

TEST(ContextTest, DeadlineGivesDeadlineExceeded) {
  Context past = Context().WithDeadline(Context::Clock::now() - 1ms);
  ASSERT_TRUE(past.Err().has_value());
  EXPECT_TRUE(Is(*past.Err(), ErrDeadlineExceeded));
  // Clamped to zero rather than the negative time since the deadline.
  EXPECT_EQ(*past.Remaining(), Context::Clock::duration::zero());
  // The earlier deadline wins.
  Context later = past.WithTimeout(1h);
  EXPECT_TRUE(later.Done());
}

TEST(ContextTest, ChildOutlivingParentSourceIsSafe) {
  Context ctx;
  {
    CancelSource parent;
    CancelSource child(parent.context());
    ctx = child.context();
  }
  // Destroying a source is not a stop request, so the context stays open.
  EXPECT_FALSE(ctx.Done());
}

}  // namespace
}  // namespace tavik
