// Tear-down help for tests that leave scans queued or running: each scan is
// asked to stop and waited for, so none outlives the store it writes to.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "morvane/agent/scan/scanner.h"
#include "wait_helpers.h"

namespace morvane::agent::testing {

inline void cancel_and_settle_scans(const Scanner& scanner, const std::vector<std::string>& folders,
                                    std::chrono::seconds limit) {
  for (const auto& folder : folders) (void)request_scan_cancellation(scanner, folder);
  for (const auto& folder : folders) {
    EXPECT_TRUE(test_support::eventually(
        [&] { return is_finished_phase(get_scan_status(scanner, folder).phase); }, limit))
        << "scan of " << folder << " did not end";
  }
}

}  // namespace morvane::agent::testing
