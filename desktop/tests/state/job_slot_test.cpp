/*
 * Tests JobSlot, which runs at most one job at a time. try_claim returns an optional Claim that
 * holds the slot and a cancel flag shared with slot.flag(). The slot empties when that claim is
 * destroyed, released or left by an exception. It does not empty when a claim that was already
 * released or moved from goes away.
 */
#include "morvane/desktop/state/job_slot.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace morvane::desktop {
namespace {

TEST(StateJobSlot, OneJobAtATimeAndTheSlotEmptiesWhenItsJobEnds) {
  JobSlot slot;
  EXPECT_FALSE(slot.filled());
  EXPECT_FALSE(slot.cancel()) << "nothing to cancel in an empty slot";

  auto first = slot.try_claim();
  ASSERT_TRUE(first);
  EXPECT_TRUE(slot.filled());
  EXPECT_FALSE(slot.try_claim()) << "a second job is refused while the first runs";
  EXPECT_EQ(slot.flag(), first->flag());

  // cancel on a filled slot only raises the running claim's flag and returns true; the slot stays
  // taken until the claim itself ends.
  EXPECT_TRUE(slot.cancel());
  EXPECT_TRUE(first->cancel_requested());
  EXPECT_TRUE(slot.filled()) << "a cancelled job counts until it has ended";

  first.reset();
  EXPECT_FALSE(slot.filled());
  auto second = slot.try_claim();
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->cancel_requested()) << "every job gets a fresh flag";
}

TEST(StateJobSlot, AJobThatThrowsStillEmptiesItsSlot) {
  JobSlot slot;
  // The claim lives only inside the try block, so unwinding from the throw destroys it before the
  // check below.
  try {
    auto claim = slot.try_claim();
    ASSERT_TRUE(claim);
    throw std::runtime_error("the job failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(slot.filled());
}

TEST(StateJobSlot, AnOldClaimNeverEmptiesANewerJobsSlot) {
  JobSlot slot;
  auto first = slot.try_claim();
  ASSERT_TRUE(first);
  first->release();
  auto second = slot.try_claim();
  ASSERT_TRUE(second);
  first.reset();  // released already: must not touch the second job's registration
  EXPECT_TRUE(slot.filled());
  // Moving the claim carries the registration with it, so from here only `moved` can empty the
  // slot.
  JobSlot::Claim moved = std::move(*second);
  second.reset();
  EXPECT_TRUE(slot.filled()) << "a moved-from claim releases nothing";
  moved.release();
  EXPECT_FALSE(slot.filled());
}

}  // namespace
}  // namespace morvane::desktop
