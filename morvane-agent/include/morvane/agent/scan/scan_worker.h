// The task of one queued scan: waits while the scan is paused, waits for
// the scanner's fair slot, runs the scan on the blocking pool and turns its
// outcome into the folder's ending. No thread is held while it waits.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "morvane/agent/scan/scanner.h"

namespace morvane::agent {

// Started by enqueue_scan only.
void start_scan_worker(const Scanner& scanner, std::string folder_id, std::shared_ptr<ScanControl> control);

// The failure ending with the message `message`: the folder's pending
// receipts fail with it, the event log gets it with the folder's path
// replaced by "[redacted]", the operation, the live status and the stored
// phase read "failed".
void fail_scan(const Scanner& scanner, std::string_view folder_id, const std::shared_ptr<ScanControl>& control,
               const std::string& message);

// How often a paused worker looks at its gate again.
inline constexpr std::chrono::milliseconds kPausePoll{250};

}  // namespace morvane::agent
