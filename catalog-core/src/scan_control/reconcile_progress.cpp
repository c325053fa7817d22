// Turning a long targeted reconcile into a visible operation; at most one
// operation is begun per reconcile.
#include "morvane/catalog/scan_control/reconcile_progress.h"

#include "morvane/catalog/scan_control/scan_control.h"

namespace morvane::catalog {

// Runs on each progress report. No operation is begun until the reconcile has run two seconds, or
// a "moving" report's second count reaches the moving threshold. If the registry declines to begin
// one, nothing is shown and the next report tries again.
void reconcile_progress_callback(ReconcileProgressContext& context, std::string_view stage, std::uint64_t count,
                                 std::optional<std::uint64_t> second) {
  if (!context.operation) {
    if (context.registry == nullptr) return;
    bool long_running = context.clock->now() - context.start >= std::chrono::seconds(2);
    bool many_moves = stage == "moving" && second && *second >= context.moving_threshold;
    if (!long_running && !many_moves) return;
    context.operation = context.registry->begin_operation(kReconcileOperationKind, context.folder, "files", "changes");
    if (!context.operation) return;
  }
  context.operation->update_progress(stage, count, second);
  // Blocks here while the operation is paused. An operation cancel is then copied into the
  // reconcile's own cancel flag, so the reconcile itself can stop.
  wait_while_paused(context.operation->pause_flag(), context.operation->cancel_flag());
  if (context.operation->cancel_flag().load() && context.cancel) context.cancel->store(true);
}

}  // namespace morvane::catalog
