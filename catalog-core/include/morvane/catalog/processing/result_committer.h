// The one place where a processing run writes what its workers computed:
// results are gathered into batches (200 results, 16 SSCD inputs, one second,
// or the end of the run), the batch's SSCD inputs are embedded in one model
// call, and the batch is written in one transaction under the catalogue
// writer lock. Statements that belong to a file version match on its size
// and modification time, so a file that changed after planning gets no stale
// link, fingerprint, metadata or failure.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/database/database.h"
#include "morvane/catalog/processing/file_work.h"
#include "morvane/catalog/processing/processing_context.h"

namespace morvane::catalog {

inline constexpr std::size_t kCommitBatchResults = 200;
inline constexpr std::size_t kCommitBatchSscdInputs = 16;
inline constexpr auto kCommitInterval = std::chrono::seconds(1);
inline constexpr auto kCheckpointInterval = std::chrono::seconds(30);

struct CommitBatch {
  explicit CommitBatch(const ProcessingContext& ctx,
                       std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now())
      : last_flush(start), last_checkpoint(start), context(&ctx) {}

  std::vector<FileWorkResult> pending_results;
  std::chrono::steady_clock::time_point last_flush;
  std::chrono::steady_clock::time_point last_checkpoint;
  const ProcessingContext* context;
};

// Whether the pending results are due for a write.
bool commit_due(std::size_t pending, std::size_t sscd_inputs, bool final,
                std::chrono::steady_clock::duration since_last_flush);

// The params text stored with a fingerprint row of `algo`.
std::string fingerprint_params(std::string_view algo, const MediaSettings* media);

// One flush decision and, when due, one batch write. Returns the number of
// results taken out of the batch (skipped ones included), 0 when nothing
// was written (not due, cancelled, or cancelled while waiting for the lock).
CatalogResult<std::size_t> commit_file_results(CommitBatch& batch, Database& db, ProcessingCounters& counters,
                                               bool final, const std::atomic<bool>& cancel,
                                               std::chrono::steady_clock::time_point now =
                                                   std::chrono::steady_clock::now());

// "PRAGMA wal_checkpoint(TRUNCATE)" with a 200 ms busy timeout, restored to
// 10000 ms afterwards.
CatalogResult<void> checkpoint_catalog_wal(Database& db);

}  // namespace morvane::catalog
