// The processing engine: reader threads check each planned file on disk and
// bring its bytes into memory (or stream them through BLAKE3 and hold a
// picture too large for memory open for its worker), worker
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

// Runs the planned files. Returns the run's first failure (a commit that
// failed, a thread that could not start, anything thrown on the committing
// thread such as by the progress sink), else success (also when cancelled:
// what was committed stays committed). A failure stops the run through its
// own stop flag: `cancel` belongs to the caller and is only read.
CatalogResult<void> run_processing_engine(Database& db, const std::vector<PlannedFile>& planned,
                                          const ProcessingContext& context, const EngineSettings& settings,
                                          const CancelFlag& cancel, ProcessingCounters& counters,
                                          const EngineProgress& progress);

// Points where tests make a run meet what the system may do to it: a file
// changing under a reader, memory running out while a picture is decoded, a
// thread the system refuses to start.
struct EngineHooks {
  // Called by a reader after it checked the file on disk and before it
  // opens it (the file may change in between in real life too).
  std::function<void(const FileRecord&)> before_read;
  // Called by a worker before it decodes a picture; may throw.
  std::function<void(const FileRecord&)> before_decode;
  // Called before each reader or worker thread of a run starts, with its
  // index in the run; a throw stands for a thread that could not start.
  std::function<void(std::size_t)> before_thread_start;
};
// Installs hooks for the runs that follow ({} removes them). Not for use
// while a run is going.
void set_engine_hooks(EngineHooks hooks);
const EngineHooks& engine_hooks();

// Adds `count` to the run-wide committed count and reports
// (committed, total, counters) to the scan's sink.
void report_engine_progress(std::uint64_t& committed, std::uint64_t count, std::uint64_t total,
                            const ProcessingCounters& counters, const ProcessingProgress& sink);

}  // namespace morvane::catalog
