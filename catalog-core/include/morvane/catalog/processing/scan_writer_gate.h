// The catalogue writer lock as the scan's own writers take it: per unit of
// work, by polling every 25 ms so a cancelled scan stops waiting at once,
// with the wait timed as "commit.gate_wait".
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/database/writer_lock.h"

namespace morvane::catalog {

struct ScanWriterGate {
  // Held while present; absent when the scan writes unlocked or was cancelled.
  std::optional<WriterGuard> guard;
  // The cancel flag ended the wait: write nothing.
  bool cancelled = false;
};

// No lock: an empty gate at once. A lock error comes back as Other with the
// error's display text.
CatalogResult<ScanWriterGate> enter_scan_writer_gate(const std::shared_ptr<WriterLock>& lock,
                                                     const std::atomic<bool>& cancel);

// The same for writers that end with an error when cancelled: Other
// "scan cancelled".
CatalogResult<std::optional<WriterGuard>> lock_scan_writer(const std::shared_ptr<WriterLock>& lock,
                                                           const std::atomic<bool>& cancel);

}  // namespace morvane::catalog
