// The processing engine: reader threads check each planned file on disk and
// bring its bytes into memory (or stream them through BLAKE3), worker
// threads compute what the plan asks for, and the calling thread commits the
// results in batches. A memory budget bounds the bytes held, two work-slot
// gates bound the readers and workers working at once, and two bounded
// queues connect the stages. Every thread ends before the engine returns.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/database/database.h"
#include "morvane/catalog/processing/processing_context.h"
#include "morvane/catalog/processing/processing_plan.h"

namespace morvane::catalog {

// (files committed by this flush, counters) after every committer round.
using EngineProgress = std::function<void(std::uint64_t, const ProcessingCounters&)>;

// Runs the planned files. Returns the committer's first error, else
// success (also when cancelled: what was committed stays committed).
CatalogResult<void> run_processing_engine(Database& db, const std::vector<PlannedFile>& planned,
                                          const ProcessingContext& context, const EngineSettings& settings,
                                          const CancelFlag& cancel, ProcessingCounters& counters,
                                          const EngineProgress& progress);

// Adds `count` to the run-wide committed count and reports
// (committed, total, counters) to the scan's sink.
void report_engine_progress(std::uint64_t& committed, std::uint64_t count, std::uint64_t total,
                            const ProcessingCounters& counters, const ProcessingProgress& sink);

}  // namespace morvane::catalog
