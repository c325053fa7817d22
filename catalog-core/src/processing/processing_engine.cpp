// One processing run: readers, workers and the committer on the calling
// thread (see the header).
//
// Invariants: every byte reserved from the memory budget is given back
// exactly once while the run is not cancelled (by the reader for a stale or
// unreadable file, otherwise by the worker); readers never block on the
// work queue (25 ms retries), so cancellation reaches them quickly; the
// counters are touched only by the calling thread. The threads stop on the
// run's own flag, which an outside cancel reaches through a relay and a
// failure of the run sets directly, so the caller's flag never claims a
// cancel that nobody asked for. Nothing thrown leaves a thread: a reader or
// worker that throws fails the run, and every queue it was counted in still
// hears that it has gone.
#include "morvane/catalog/processing/processing_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "bounded_queue.h"
#include "morvane/base/files/unique_fd.h"
#include "morvane/base/text/utf8.h"
#include "morvane/catalog/hashing/content_hash.h"
#include "morvane/catalog/processing/file_work.h"
#include "morvane/catalog/processing/result_committer.h"
#include "morvane/catalog/scan_control/scan_control.h"
#include "morvane/catalog/scan_control/scan_timing.h"
#include "morvane/catalog/tools/tool_location.h"

namespace morvane::catalog {

namespace {

constexpr auto kRetry = std::chrono::milliseconds(25);
constexpr std::size_t kChunk = 1'048'576;
// Read buffers waiting for their next file hold at most this much.
constexpr std::size_t kMaxWaitingReadBytes = 64 * 1'048'576;
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

EngineHooks& hooks_slot() {
  static EngineHooks hooks;
  return hooks;
}

std::string exception_text() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

struct RunShared {
  const std::vector<PlannedFile>* plan = nullptr;
  const ProcessingContext* context = nullptr;
  CancelFlag cancel;  // the run's own stop flag
  ScanLimits limits;
  std::atomic<std::size_t> next{0};
  MemoryBudget* budget = nullptr;
  ReadBuffers* buffers = nullptr;
  WorkSlots* reader_slots = nullptr;
  WorkSlots* worker_slots = nullptr;
  BoundedQueue<LoadedFile>* work = nullptr;
  BoundedQueue<FileWorkResult>* results = nullptr;
  ExifToolPool* exiftool = nullptr;
  std::function<bool()> ffmpeg_missing;

  std::mutex failure_mutex;
  std::optional<CatalogError> failure;

  // Records the run's first failure and stops every thread of the run.
  void fail(CatalogError error) {
    {
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::move(error);
    }
    cancel->store(true);
  }
  std::optional<CatalogError> first_failure() {
    std::lock_guard lock(failure_mutex);
    return failure;
  }
};

// Carries an outside cancel over to the run's own flag within a few
// milliseconds.
class CancelRelay {
 public:
  CancelRelay(const CancelFlag& outside, const CancelFlag& run) {
    if (!outside) return;
    thread_ = std::jthread([outside, run](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any wake;
      std::unique_lock lock(m);
      while (!stop.stop_requested()) {
        if (outside->load()) {
          run->store(true);
          return;
        }
        wake.wait_for(lock, stop, std::chrono::milliseconds(5), [] { return false; });
      }
    });
  }

 private:
  std::jthread thread_;
};

bool cancelled(const RunShared& s) { return s.cancel && s.cancel->load(std::memory_order_relaxed); }

bool matches_plan(const struct stat& st, const FileRecord& file) {
  if (!S_ISREG(st.st_mode) || st.st_mtim.tv_sec < 0) return false;
  const std::int64_t mtime_ms =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::int64_t>(st.st_mtim.tv_nsec / 1'000'000);
  return static_cast<std::int64_t>(st.st_size) == file.size && mtime_ms == file.mtime_ms;
}

// The file still has the size and modification time it was planned with,
// and is a regular file.
bool unchanged_on_disk(const FileRecord& file) {
  struct stat st {};
  return ::lstat(file.full_path.c_str(), &st) == 0 && matches_plan(st, file);
}

// The same for the file a reader holds open.
bool open_file_unchanged(int fd, const FileRecord& file) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && matches_plan(st, file);
}

// Opened without following a final link and without blocking on a FIFO.
CatalogResult<base::UniqueFd> open_planned_file(const FileRecord& file) {
  base::UniqueFd fd(::open(file.full_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(CatalogError::io(errno, fmt::format("{}: {}", file.full_path, std::strerror(errno))));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(CatalogError::io(EINVAL, fmt::format("{}: not a regular file", file.full_path)));
  }
  return fd;
}

// Reads the file in 1 MiB chunks, never past its planned size: a file that
// grows while a scan runs cannot take more memory than was reserved for it
// (its new size makes it stale). A count that differs from the planned size
// is an error, never a shorter content to hash.
CatalogResult<std::vector<std::uint8_t>> read_whole(const FileRecord& file, ReadBuffers& buffers) {
  if (scan_cancel_requested()) return std::unexpected(CatalogError::cancelled());
  auto opened = open_planned_file(file);
  if (!opened) return std::unexpected(opened.error());
  const base::UniqueFd fd = std::move(*opened);
  const auto planned = static_cast<std::size_t>(std::max<std::int64_t>(file.size, 0));
  // Straight into the buffer the worker gets (one handed back by an earlier
  // file when there is one), a chunk per read so that a cancel is seen
  // between chunks; no bounce buffer to fill and copy.
  std::vector<std::uint8_t> content = buffers.take(planned);
  std::size_t got = 0;
  while (got < planned) {
    if (scan_cancel_requested()) return std::unexpected(CatalogError::cancelled());
    const ssize_t n = ::read(fd.get(), content.data() + got, std::min(kChunk, planned - got));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      return std::unexpected(CatalogError::io(err, fmt::format("{}: {}", file.full_path, std::strerror(err))));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  content.resize(got);
  return content;
}

CatalogError short_read_error(const FileRecord& file, std::uint64_t got) {
  return CatalogError::io(EIO, fmt::format("{}: read {} of {} bytes; the file could not be read whole",
                                           file.full_path, got, file.size));
}

void pause_between_chunks(void* ctx) {
  auto* s = static_cast<const RunShared*>(ctx);
  if (s->context->pause && s->cancel) wait_while_paused(s->context->pause, s->cancel);
}

bool file_wants_read(const PlannedFile& p, const ProcessingContext& ctx) {
  const bool video = is_video_kind(p.file->kind);
  if (!video && p.needs_fingerprints) return true;
  // The catalogue's record decides: a planned thumbnail is always made again.
  if (!video && p.needs_thumbnail && ctx.media_settings) return true;
  return p.needs_hash;
}

// A picture too large to read into memory that a worker will decode.
bool keeps_file_open(const PlannedFile& p, const ProcessingContext& ctx) {
  return !is_video_kind(p.file->kind) && ctx.media_settings && (p.needs_fingerprints || p.needs_thumbnail);
}

void read_planned_files(RunShared& s) {
  const auto& ctx = *s.context;
  while (true) {
    if (ctx.pause && s.cancel) wait_while_paused(ctx.pause, s.cancel);
    auto slot = acquire_work_slot(*s.reader_slots, *s.cancel);
    if (!slot) break;
    const std::size_t index = s.next.fetch_add(1);
    if (index >= s.plan->size() || cancelled(s)) break;
    const PlannedFile& planned = (*s.plan)[index];
    const FileRecord& file = *planned.file;

    LoadedFile item;
    item.planned = &planned;
    if (scan_timing_enabled()) {
      item.timing = begin_file_timing(file.full_path, base::ascii_lower(file.ext), file.size);
      set_thread_collector(item.timing);
    }
    InFlightRegistration reg;
    reg.unit = std::make_shared<InFlightFile>(file.full_path, file.uuid, std::max<std::int64_t>(file.size, 0));
    reg.unit->set_activity("reading");
    if (ctx.in_flight) reg.guard.emplace(ctx.in_flight, reg.unit);
    ScanContextScope scope(ScanContext{s.cancel, reg.unit});
    item.in_flight = std::move(reg);

    std::uint64_t reserved = 0;
    {
      auto span = start_timing_span(TimingStage::ReaderStat);
      item.stale = !unchanged_on_disk(file);
    }
    if (!item.stale && file_wants_read(planned, ctx)) {
      if (const auto& hook = engine_hooks().before_read) hook(file);
      const bool in_memory = !is_video_kind(file.kind) &&
                             static_cast<std::uint64_t>(std::max<std::int64_t>(file.size, 0)) <= s.limits.per_file_cap;
      bool read_ok = false;
      if (in_memory) {
        std::optional<std::uint64_t> got;
        {
          auto span = start_timing_span(TimingStage::ReaderBudgetWait);
          got = s.budget->reserve(static_cast<std::uint64_t>(std::max<std::int64_t>(file.size, 0)), *s.cancel,
                                  [] { return scan_cancel_requested(); });
        }
        if (got) {
          reserved = *got;
          auto span = start_timing_span(TimingStage::ReaderFile);
          CatalogResult<std::vector<std::uint8_t>> content = std::vector<std::uint8_t>{};
          try {
            content = read_whole(file, *s.buffers);
          } catch (const std::bad_alloc&) {
            content = std::unexpected(
                CatalogError::io(ENOMEM, fmt::format("{}: not enough memory to read the file", file.full_path)));
          }
          if (content && content->size() != static_cast<std::uint64_t>(file.size) && !scan_cancel_requested()) {
            const auto n = content->size();
            content = unchanged_on_disk(file) ? CatalogResult<std::vector<std::uint8_t>>(
                                                    std::unexpected(short_read_error(file, n)))
                                              : CatalogResult<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{});
            if (content) item.stale = true;
          }
          if (!content) {
            release_memory_budget(*s.budget, reserved);
            reserved = 0;
            // A file gone or replaced since the listing is stale, not a
            // failure of the version that was planned.
            if (!scan_cancel_requested() && !unchanged_on_disk(file)) {
              item.stale = true;
            } else {
              item.read_error = content.error().to_string();
            }
          } else if (!item.stale) {
            item.bytes = std::move(*content);
            read_ok = true;
          } else {
            release_memory_budget(*s.budget, reserved);
            reserved = 0;
          }
        }
      } else if (planned.needs_hash || keeps_file_open(planned, ctx)) {
        // Too large to hold: streamed through BLAKE3 up to its planned size
        // at most, and a picture's descriptor goes to the worker, who
        // decodes from it as it reads.
        auto span = start_timing_span(TimingStage::ReaderHashStream);
        auto opened = open_planned_file(file);
        CatalogResult<FileDigest> digest = FileDigest{};
        if (!opened) {
          digest = std::unexpected(opened.error());
        } else if (planned.needs_hash) {
          digest = hash_open_file_blake3(opened->get(), file.full_path, &pause_between_chunks, &s,
                                         static_cast<std::uint64_t>(std::max<std::int64_t>(file.size, 0)));
        } else {
          digest->size = static_cast<std::uint64_t>(std::max<std::int64_t>(file.size, 0));
        }
        if (!digest) {
          if (!scan_cancel_requested() && !unchanged_on_disk(file)) {
            item.stale = true;
          } else {
            item.read_error = digest.error().to_string();
          }
        } else if (digest->size != static_cast<std::uint64_t>(file.size)) {
          if (unchanged_on_disk(file)) {
            item.read_error = short_read_error(file, digest->size).to_string();
          } else {
            item.stale = true;
          }
        } else if (!open_file_unchanged(opened->get(), file)) {
          item.stale = true;
        } else {
          if (planned.needs_hash) item.stream_digest = digest->digest;
          if (keeps_file_open(planned, ctx)) item.open_file = std::move(*opened);
          read_ok = true;
        }
      }
      if (read_ok && !unchanged_on_disk(file)) {
        item.bytes.reset();
        item.stream_digest.reset();
        item.open_file.reset();
        if (reserved) release_memory_budget(*s.budget, reserved);
        reserved = 0;
        item.stale = true;
      }
    }

    bool sent = false;
    {
      auto span = start_timing_span(TimingStage::ReaderQueueSend);
      while (true) {
        if (cancelled(s)) break;
        const auto status = s.work->try_send(item);
        if (status == SendStatus::Sent) {
          sent = true;
          break;
        }
        if (status == SendStatus::Closed) break;
        std::this_thread::sleep_for(kRetry);
      }
    }
    set_thread_collector(nullptr);
    if (!sent) {
      if (item.timing) finish_file_timing(item.timing, "cancelled");
      // A dropped item's reservation dies with the run's budget.
      break;
    }
  }
}

void run_file_reader(RunShared& s) {
  try {
    read_planned_files(s);
  } catch (...) {
    s.fail(CatalogError::other(fmt::format("a file reader failed: {}", exception_text())));
  }
  set_thread_collector(nullptr);
  s.work->sender_done();
}

void work_on_files(RunShared& s) {
  WorkerContext worker{s.context, s.cancel, s.budget, s.exiftool, s.limits, s.buffers, s.ffmpeg_missing};
  while (true) {
    auto slot = acquire_work_slot(*s.worker_slots, *s.cancel);
    if (!slot) break;
    std::optional<LoadedFile> item;
    {
      auto span = start_timing_span(TimingStage::WorkerQueueWait);
      item = s.work->receive();
    }
    if (!item) break;
    set_thread_collector(item->timing);
    if (cancelled(s)) {
      if (item->bytes) {
        release_memory_budget(*s.budget, static_cast<std::uint64_t>(std::max<std::int64_t>(item->planned->file->size, 0)));
      }
      if (item->timing) finish_file_timing(item->timing, "cancelled");
      item.reset();
      set_thread_collector(nullptr);
      continue;  // the next slot request sees the cancellation
    }
    const PlannedFile& planned = *item->planned;
    auto timing = item->timing;
    std::optional<InFlightRegistration> reg = std::move(item->in_flight);
    const auto read_error = item->read_error;
    FileWorkResult result;
    {
      ScanContextScope scope(ScanContext{s.cancel, reg ? reg->unit : nullptr});
      result = process_one_file(std::move(*item), worker);
    }
    item.reset();
    if (reg) {
      if (reg->skip_requested()) {
        FileWorkResult skipped;
        skipped.skipped = true;
        skipped.is_video = result.is_video;
        result = std::move(skipped);
      }
      if (reg->unit) reg->unit->set_activity("waiting for catalog commit");
      result.in_flight = std::move(reg);
    }
    if (timing) finish_file_timing(timing, choose_file_outcome(read_error, result));
    if (cancelled(s)) {
      set_thread_collector(nullptr);
      break;
    }
    result.file_id = planned.file->id;
    result.size = planned.file->size;
    result.mtime_ms = planned.file->mtime_ms;
    bool stop = false;
    {
      auto span = start_timing_span(TimingStage::WorkerResultSend);
      while (true) {
        if (cancelled(s)) {
          stop = true;
          break;
        }
        const auto status = s.results->try_send(result);
        if (status == SendStatus::Sent) break;
        if (status == SendStatus::Closed) {
          stop = true;
          break;
        }
        std::this_thread::sleep_for(kRetry);
      }
    }
    set_thread_collector(nullptr);
    if (stop) break;
  }
}

void run_file_worker(RunShared& s) {
  try {
    work_on_files(s);
  } catch (...) {
    s.fail(CatalogError::other(fmt::format("a file worker failed: {}", exception_text())));
  }
  set_thread_collector(nullptr);
  s.work->receiver_done();
  s.results->sender_done();
}

}  // namespace

void report_engine_progress(std::uint64_t& committed, std::uint64_t count, std::uint64_t total,
                            const ProcessingCounters& counters, const ProcessingProgress& sink) {
  committed += count;
  if (sink) sink(committed, total, counters);
}

void set_engine_hooks(EngineHooks hooks) { hooks_slot() = std::move(hooks); }

const EngineHooks& engine_hooks() { return hooks_slot(); }

CatalogResult<void> run_processing_engine(Database& db, const std::vector<PlannedFile>& planned,
                                          const ProcessingContext& context, const EngineSettings& settings,
                                          const CancelFlag& cancel, ProcessingCounters& counters,
                                          const EngineProgress& progress) {
  if (planned.empty()) return {};
  if (cancel && cancel->load()) return {};
  const CancelFlag flag = make_cancel_flag();
  const base::Clock& clock = settings.clock ? *settings.clock : base::steady_clock();

  const std::uint32_t reader_threads = std::max(settings.readers.fast_limit, 1u);
  const std::uint32_t worker_threads = std::max(settings.workers.fast_limit, 1u);
  const std::uint32_t queue_capacity = std::max(settings.limits.workers, 1u);

  ExifToolPool exiftool(context.exiftool, std::max(settings.limits.exiftool_instances, 1u));
  MemoryBudget budget(settings.limits.memory_budget);
  // Enough waiting buffers for every thread's file, within a bound.
  ReadBuffers buffers(reader_threads + worker_threads, kMaxWaitingReadBytes);
  WorkSlots reader_slots(settings.readers.limit, settings.readers.fast_limit);
  WorkSlots worker_slots(settings.workers.limit, settings.workers.fast_limit);
  BoundedQueue<LoadedFile> work(queue_capacity, reader_threads, worker_threads);
  BoundedQueue<FileWorkResult> results(2 * static_cast<std::size_t>(queue_capacity), worker_threads, 1);

  RunShared shared;
  shared.plan = &planned;
  shared.context = &context;
  shared.cancel = flag;
  shared.limits = settings.limits;
  shared.budget = &budget;
  shared.buffers = &buffers;
  shared.reader_slots = &reader_slots;
  shared.worker_slots = &worker_slots;
  shared.work = &work;
  shared.results = &results;
  shared.exiftool = &exiftool;
  const bool has_videos =
      std::any_of(planned.begin(), planned.end(), [](const PlannedFile& p) { return is_video_kind(p.file->kind); });
  // FFmpeg is looked up for this run's scan: installed or removed since the
  // last scan counts now, and every lookup of the run shares one answer.
  // Videos need it at once. Photos need it only to judge a failure (a
  // missing tool is no fault of the file), so a worker looks it up then,
  // and photos that all succeed never wait for FFmpeg to start.
  if (has_videos) {
    const auto caller = current_scan_context();
    ScanContextScope scope(ScanContext{flag, caller ? caller->unit : nullptr});
    const bool missing = !find_ffmpeg().has_value();
    shared.ffmpeg_missing = [missing] { return missing; };
  } else if (context.media_settings) {
    shared.ffmpeg_missing = [] { return !find_ffmpeg().has_value(); };
  }

  {
    std::optional<CancelRelay> relay;
    std::vector<std::jthread> threads;
    try {
      relay.emplace(cancel, flag);
      threads.reserve(reader_threads + worker_threads);
    } catch (...) {
      return std::unexpected(CatalogError::other(fmt::format("the processing run could not start: {}", exception_text())));
    }
    // A thread that does not start still leaves the queues it was counted
    // in, so the others end; the run then stops and fails.
    auto start = [&](auto body) {
      if (shared.first_failure()) return false;
      try {
        if (const auto& hook = engine_hooks().before_thread_start) hook(threads.size());
        threads.emplace_back(body);
        return true;
      } catch (...) {
        shared.fail(CatalogError::other(fmt::format("a processing thread could not start: {}", exception_text())));
        return false;
      }
    };
    for (std::uint32_t i = 0; i < reader_threads; ++i) {
      if (!start([&shared] { run_file_reader(shared); })) work.sender_done();
    }
    for (std::uint32_t i = 0; i < worker_threads; ++i) {
      if (!start([&shared] { run_file_worker(shared); })) {
        work.receiver_done();
        results.sender_done();
      }
    }

    CommitBatch batch(context);
    // The first report goes out at once, then at most one per 100 ms; the
    // files committed in between are added to the next one.
    auto last_report = clock.now() - kProgressInterval;
    std::uint64_t unreported = 0;
    auto report = [&](bool last) {
      if (!progress) return;
      const auto now = clock.now();
      if (!last && now >= last_report && now - last_report < kProgressInterval) return;
      last_report = now;
      const std::uint64_t count = std::exchange(unreported, 0);
      progress(count, counters);
    };
    while (true) {
      typename BoundedQueue<FileWorkResult>::Received received;
      {
        auto span = start_timing_span(TimingStage::CommitWaitResults);
        received = results.receive_until(std::chrono::steady_clock::now() + std::chrono::seconds(1));
      }
      if (received.closed) break;
      if (shared.first_failure()) {
        batch.pending_results.clear();
        continue;  // drained until every worker has gone
      }
      try {
        if (received.item) batch.pending_results.push_back(std::move(*received.item));
        auto written = commit_file_results(batch, db, counters, false, *flag);
        if (!written) {
          shared.fail(written.error());
          batch.pending_results.clear();
          continue;
        }
        unreported += *written;
        auto span = start_timing_span(TimingStage::CommitProgress);
        report(false);
      } catch (...) {
        shared.fail(CatalogError::other(fmt::format("committing the results failed: {}", exception_text())));
        batch.pending_results.clear();
      }
    }
    if (!shared.first_failure()) {
      try {
        auto written = commit_file_results(batch, db, counters, true, *flag);
        if (!written) {
          shared.fail(written.error());
        } else {
          unreported += *written;
          report(true);
        }
      } catch (...) {
        shared.fail(CatalogError::other(fmt::format("committing the results failed: {}", exception_text())));
      }
    }
    batch.pending_results.clear();
    results.receiver_done();
  }  // joins every reader and worker, then the relay
  if (auto failure = shared.first_failure()) return std::unexpected(*failure);
  return {};
}

}  // namespace morvane::catalog
