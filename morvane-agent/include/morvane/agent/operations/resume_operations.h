// What becomes, at start, of the work that was under way or paused when the
// agent last stopped: scans of folders still published are queued again,
// paused tracking and mesh work stays paused, everything else is closed as
// superseded.
#pragma once

#include <cstdint>
#include <string_view>

#include "morvane/agent/errors/agent_error.h"
#include "morvane/agent/operations/operation_registry.h"

namespace morvane::agent {

// The scan driver's queue as the resume sees it.
class ScanQueue {
 public:
  virtual ~ScanQueue() = default;
  // True when a scan of the folder was queued (or joined); failures are the
  // driver's to log.
  virtual bool queue_scan(std::string_view folder_id, std::string_view trigger) = 0;
};

inline constexpr std::string_view kResumedTrigger = "resumed";

// Answers the number of scans queued. Runs once, after the start-up clean-up
// and before anything else begins work.
AgentResult<std::uint64_t> resume_operations(OperationRegistry& registry, ScanQueue& scans);

}  // namespace morvane::agent
