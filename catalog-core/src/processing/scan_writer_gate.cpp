// Scan-side entry to the catalogue writer lock (see the header).
#include "morvane/catalog/processing/scan_writer_gate.h"

#include "morvane/catalog/processing/processing_context.h"
#include "morvane/catalog/scan_control/scan_timing.h"

namespace morvane::catalog {

// Without a lock the gate comes back empty and not cancelled, so the scan goes on unguarded. The
// wait for the lock is timed as CommitGateWait. A lock failure becomes an error, and an empty
// result from the wait marks the gate cancelled.
CatalogResult<ScanWriterGate> enter_scan_writer_gate(const std::shared_ptr<WriterLock>& lock,
                                                     const std::atomic<bool>& cancel) {
  ScanWriterGate gate;
  if (!lock) return gate;
  auto span = start_timing_span(TimingStage::CommitGateWait);
  auto taken = lock_writer_until_cancelled(lock, cancel);
  end_timing_span(span);
  if (!taken) return std::unexpected(to_catalog_other_error(taken.error()));
  if (!*taken) {
    gate.cancelled = true;
    return gate;
  }
  gate.guard = std::move(*taken);
  return gate;
}

// Turns cancellation into an error, so callers get one of three results: a guard, an empty
// optional when no lock was given, or an error.
CatalogResult<std::optional<WriterGuard>> lock_scan_writer(const std::shared_ptr<WriterLock>& lock,
                                                           const std::atomic<bool>& cancel) {
  auto gate = enter_scan_writer_gate(lock, cancel);
  if (!gate) return std::unexpected(gate.error());
  if (gate->cancelled) return std::unexpected(CatalogError::other("scan cancelled"));
  return std::move(gate->guard);
}

}  // namespace morvane::catalog
