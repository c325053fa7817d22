// Progress of a targeted reconcile (driven by change tracking). A reconcile
// becomes a visible operation only when it takes long: after 2 seconds, or
// once its "moving" stage reaches the tracker's threshold. From then on its
// progress goes to the operation, it waits while processing is paused, and a
// cancelled operation sets the reconcile's own cancel flag.
//
// The operations registry belongs to the agent; the reconcile sees it through
// the small interface below.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/base/time/clock.h"
#include "morvane/catalog/scan_control/scan_context.h"

namespace morvane::catalog {

class ReconcileOperation {
 public:
  virtual ~ReconcileOperation() = default;
  virtual void update_progress(std::string_view phase, std::uint64_t done, std::optional<std::uint64_t> total) = 0;
  // The registry's pause flag and the operation's cancel flag.
  virtual const std::atomic<bool>& pause_flag() const = 0;
  virtual const std::atomic<bool>& cancel_flag() const = 0;
};

class ReconcileOperations {
 public:
  virtual ~ReconcileOperations() = default;
  // Starts a live operation (queued), or joins a live one of the same kind
  // and folder.
  virtual std::shared_ptr<ReconcileOperation> begin_operation(std::string_view kind, std::string_view folder,
                                                              std::string_view unit, std::string_view trigger) = 0;
};

struct ReconcileProgressContext {
  ReconcileOperations* registry = nullptr;
  std::string folder;
  std::chrono::steady_clock::time_point start;
  std::uint64_t moving_threshold = 0;
  CancelFlag cancel;  // the reconcile's own
  std::shared_ptr<ReconcileOperation> operation;
  const base::Clock* clock = &base::steady_clock();
};

inline constexpr std::string_view kReconcileOperationKind = "reconcile_targeted";

void reconcile_progress_callback(ReconcileProgressContext& context, std::string_view stage, std::uint64_t count,
                                 std::optional<std::uint64_t> second);

}  // namespace morvane::catalog
