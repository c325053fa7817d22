/*
 * These tests cover the per-thread scan slot. ScanContextScope installs a ScanContext (a cancel
 * flag plus an InFlightFile) for the current thread and puts the previous one back when it ends,
 * including during exception unwinding. While a context is installed, check_cancelled fails once
 * either the cancel flag or the file's skip mark is set. With no context installed it succeeds.
 * set_current_activity writes into the installed file and does nothing outside a scope. Copies of
 * a context handed to other threads share its flag and file, and release them when they go.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "morvane/catalog/scan_control/scan_context.h"

using namespace morvane::catalog;

namespace {
// Each call yields a fresh cancel flag and a file with an empty uuid and size 10.
ScanContext make_context(const std::string& path = "a.jpg") {
  return ScanContext{make_cancel_flag(), std::make_shared<InFlightFile>(path, "", 10)};
}
}  // namespace

TEST(ScanContext, CheckCancelledFollowsTheThreadsOwnScan) {
  auto ctx = make_context();
  EXPECT_TRUE(check_cancelled());  // no scan on this thread
  {
    ScanContextScope scope(ctx);
    EXPECT_TRUE(check_cancelled());
    ctx.cancel->store(true);
    auto r = check_cancelled();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_cancelled());
    EXPECT_EQ(r.error().to_string(), "operation cancelled");

    // Another thread, outside any scan, is never cancelled by it.
    bool other_ok = false;
    // The slot is per thread, so the new thread sees no scan even while this thread's scan is
    // cancelled.
    std::thread([&] { other_ok = check_cancelled().has_value(); }).join();
    EXPECT_TRUE(other_ok);
  }
  EXPECT_TRUE(check_cancelled());  // the scope put the empty slot back

  auto skipped = make_context();
  ScanContextScope scope(skipped);
  EXPECT_TRUE(check_cancelled());
  // The skip mark alone, with the cancel flag still false, makes check_cancelled fail and
  // scan_cancel_requested report true.
  skipped.unit->skip_requested = true;
  EXPECT_FALSE(check_cancelled());
  EXPECT_TRUE(scan_cancel_requested());
}

TEST(ScanContext, HandOverRestoresOnUnwindingAndLeavesNoReference) {
  std::weak_ptr<std::atomic<bool>> weak_cancel;
  std::weak_ptr<InFlightFile> weak_unit;
  auto outer = make_context("outer");
  ScanContextScope outer_scope(outer);
  {
    auto inner = make_context("inner");
    weak_cancel = inner.cancel;
    weak_unit = inner.unit;
    // The worker captures a copy of `inner`. Once both copies are gone, the weak pointers checked
    // at the end expire, proving neither the scope nor the thread kept a reference.
    std::thread worker([ctx = inner] {
      try {
        ScanContextScope scope(ctx);
        set_current_activity("picture.decode");
        throw std::runtime_error("work failed");
      } catch (const std::runtime_error&) {
      }
      EXPECT_FALSE(current_scan_context().has_value());
    });
    worker.join();
    // The activity set on the worker lands in the same InFlightFile, because the copied context
    // shares the unit pointer.
    EXPECT_EQ(inner.unit->activity().first, "picture.decode");

    try {
      ScanContextScope scope(inner);
      EXPECT_EQ(current_scan_context()->unit->path, "inner");
      throw std::runtime_error("unwind");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(current_scan_context()->unit->path, "outer");
  }
  EXPECT_TRUE(weak_cancel.expired());
  EXPECT_TRUE(weak_unit.expired());
}

TEST(ScanContext, ActivityText) {
  set_current_activity("walk");  // outside a scan: nothing happens, nothing is made
  EXPECT_FALSE(current_scan_context().has_value());
  auto ctx = make_context();
  ScanContextScope scope(ctx);
  set_current_activity("hash.memory");
  // Setting the same text twice leaves it unchanged.
  set_current_activity("hash.memory");
  EXPECT_EQ(ctx.unit->activity().first, "hash.memory");
}
