/*
 * Checks how the end of one context reaches its relatives. The tests derive contexts from
 * Background(), end one by its cancel function or a time limit, then read Done(), Err(), a value
 * or a callback count on the others. The end and its error travel from parent to child, not
 * upwards, and the first error stays.
 */
#include "base/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;

namespace tavrel {
namespace {

TEST(Context, CancelReachesChildrenNotParent) {
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(parent);
  auto [grandchild, cancelGrand] = Context::WithCancel(child);
  cancelChild();
  EXPECT_FALSE(parent.Err().has_value());
  ASSERT_TRUE(child.Err().has_value());
  // The grandchild's own cancel function has not run yet: it got this error from the child above
  // it.
  EXPECT_TRUE(errors::Is(*grandchild.Err(), ErrCanceled));
  EXPECT_EQ(grandchild.Err()->message(), "context canceled");
  cancelParent();
  cancelGrand();
  EXPECT_TRUE(parent.Done());
  EXPECT_FALSE(Context::Background().Done());
}

TEST(Context, DeadlinePassesItsErrorToChildren) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  auto [child, cancelChild] = Context::WithCancel(ctx);
  EXPECT_FALSE(child.Done());
  // WaitFor returns as soon as the deadline fires after about 30 ms; the 5 s is only an upper
  // limit.
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_EQ(child.Err()->message(), "context deadline exceeded");
  EXPECT_TRUE(errors::Is(*ctx.Err(), ErrDeadlineExceeded));
  cancel();  // cancelling after the deadline keeps the first error
  EXPECT_TRUE(errors::Is(*ctx.Err(), ErrDeadlineExceeded));
  // A negative time-out lies in the past, so the context is done without a wait.
  auto [past, c2] = Context::WithTimeout(Context::Background(), -1s);
  EXPECT_TRUE(past.Done());
}

TEST(Context, ChildOfDoneParentIsDoneAtOnce) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto [child, c] = Context::WithCancel(parent);
  EXPECT_TRUE(child.Done());
}

TEST(Context, ValuesAreFoundThroughDerivedContexts) {
  // Keys are told apart by address: both hold 0, yet each finds its own value.
  static const int keyA = 0, keyB = 0;
  Context a = Context::WithValue(Context::Background(), &keyA, std::string("job-1"));
  auto [c, cancel] = Context::WithCancel(a);
  Context b = Context::WithValue(c, &keyB, 5);
  ASSERT_NE(b.ValueAs<std::string>(&keyA), nullptr);
  EXPECT_EQ(*b.ValueAs<std::string>(&keyA), "job-1");
  EXPECT_EQ(*b.ValueAs<int>(&keyB), 5);
  EXPECT_EQ(a.Value(&keyB), nullptr);
  cancel();
  EXPECT_TRUE(b.Done());  // value contexts share their parent's cancellation
}

TEST(Context, AfterFuncRunsOnceAndCanBeStopped) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> ran{0}, stopped{0};
  ctx.AfterFunc([&] { ++ran; });
  auto stop = ctx.AfterFunc([&] { ++stopped; });
  // The first stop removes the callback and says so; the second finds nothing left to remove.
  EXPECT_TRUE(stop());
  EXPECT_FALSE(stop());
  std::thread t([&] { cancel(); });
  t.join();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(stopped, 0);
  int late = 0;
  ctx.AfterFunc([&] { ++late; });  // already done: runs at once
  EXPECT_EQ(late, 1);
}

TEST(Context, WaitReturnsWhenCancelledFromAnotherThread) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t([c = cancel] {
    // The pause lets Wait() block first, though the test passes in either order.
    std::this_thread::sleep_for(20ms);
    c();
  });
  ctx.Wait();
  EXPECT_TRUE(ctx.Done());
  t.join();
}

}  // namespace
}  // namespace tavrel
