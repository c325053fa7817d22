/*
 * Checks a signal that holds at most one pending permit. Repeated raises merge into that one
 * permit, and try_take, wait_for and take_async each consume it. An async waiter registered while
 * nothing is pending is called by the next raise, which then leaves no permit behind.
 */
#include "morvane/agent/scan/catalog_change_signal.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

namespace morvane::agent {
namespace {

TEST(CatalogChangeSignal, RaisesBeforeATakeCountOnce) {
  CatalogChangeSignal signal;
  EXPECT_FALSE(signal.try_take());
  signal.raise();
  signal.raise();
  EXPECT_TRUE(signal.try_take());
  EXPECT_FALSE(signal.try_take());
  // A zero wait with nothing pending returns false immediately.
  EXPECT_FALSE(signal.wait_for(std::chrono::milliseconds(0)));
}

TEST(CatalogChangeSignal, ARaiseDuringABlockedWaitWakesIt) {
  CatalogChangeSignal signal;
  // The latch makes sure the waiter thread has started before raise. The waiter must get the
  // permit whether raise lands before or during its wait.
  std::latch waiting(1);
  bool woke = false;
  std::thread waiter([&] {
    waiting.count_down();
    woke = signal.wait_for(std::chrono::minutes(1));
  });
  waiting.wait();
  signal.raise();
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_FALSE(signal.try_take());  // the waiter consumed the permit
}

TEST(CatalogChangeSignal, AnAsyncWaiterGetsAPendingPermitOrTheNextRaise) {
  CatalogChangeSignal signal;
  int calls = 0;
  signal.raise();
  signal.take_async([&] { ++calls; });
  EXPECT_EQ(calls, 1);  // the pending permit
  signal.take_async([&] { ++calls; });
  EXPECT_EQ(calls, 1);
  signal.raise();
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(signal.try_take());  // handed over, not left pending
  signal.raise();
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(signal.try_take());  // no waiter: the raise is kept
}

}  // namespace
}  // namespace morvane::agent
