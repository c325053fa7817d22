// Timing spans, per-file collectors and the statistics they feed. Counters
// are independent atomics (a concurrent report may see a span counted in
// `count` but not yet in `total_ns`: accepted); lists sit under their own
// mutexes and are bounded.
#include "morvane/catalog/scan_control/scan_timing.h"

#include <algorithm>
#include <limits>

#include "morvane/base/text/utf8.h"
#include "morvane/catalog/scan_control/scan_context.h"

namespace morvane::catalog {

namespace {

// Indexed by TimingStage value, so the order must match the enum order. stage_name and
// timing_stage_from_name both rely on position.
constexpr std::array<std::string_view, kTimingStageCount> kStageNames = {
    "paused",
    "walk",
    "scan.planning",
    "scan.relations",
    "scan.prune_locations",
    "scan.touch_source",
    "reader.stat",
    "reader.budget_wait",
    "reader.file",
    "reader.hash_stream",
    "reader.queue_send",
    "worker.queue_wait",
    "worker.result_send",
    "metadata.session_wait",
    "metadata.exiftool",
    "hash.memory",
    "picture.decode",
    "picture.raw_preview",
    "fingerprint.perceptual",
    "fingerprint.sscd_crop",
    "fingerprint.sscd_embed",
    "fingerprint.dino_lock_wait",
    "fingerprint.dino_infer",
    "thumbnail.write",
    "thumbnail.ensure",
    "video.probe",
    "video.frames",
    "video.describe",
    "video.thumbnail",
    "commit.wait_results",
    "commit.gate_wait",
    "commit.write",
    "commit.checkpoint",
    "commit.progress",
    "rpc.get_state",
    "rpc.list_folders",
    "rpc.pull_table",
    "rpc.locate_file",
    "rpc.authorize",
    "ui.overview",
};

// The file record that this thread's spans charge their time to.
thread_local std::shared_ptr<TimingCollector> t_collector;

struct Elapsed {
  std::uint64_t ns;
  std::uint64_t ms;
  std::uint64_t secs;
};

// Splits the interval into whole seconds and leftover nanoseconds, so the total saturates at the
// uint64 maximum instead of wrapping. For example, 3.5 s gives ns 3,500,000,000, ms 3500 and secs
// 3. A zero or backwards interval gives all zeros.
Elapsed elapsed_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  if (to <= from) return {0, 0, 0};
  auto d = to - from;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto sub_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs).count();
  auto s = static_cast<std::uint64_t>(secs.count());
  auto n = static_cast<std::uint64_t>(sub_ns);
  std::uint64_t ns;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (s > (kMax - n) / 1'000'000'000ull) {
    ns = kMax;
  } else {
    ns = s * 1'000'000'000ull + n;
  }
  return {ns, s * 1000 + n / 1'000'000, s};
}

// Lock-free maximum: on failure compare_exchange_weak reloads cur, and the loop stops once the
// stored value is at least value.
void raise_to(std::atomic<std::uint64_t>& target, std::uint64_t value) {
  std::uint64_t cur = target.load(std::memory_order_relaxed);
  while (value > cur && !target.compare_exchange_weak(cur, value, std::memory_order_relaxed)) {
  }
}

std::size_t index_of(TimingStage stage) { return static_cast<std::size_t>(stage); }

}  // namespace

// Out-of-range stage values give an empty view instead of reading past the array.
std::string_view stage_name(TimingStage stage) {
  auto i = index_of(stage);
  return i < kTimingStageCount ? kStageNames[i] : std::string_view{};
}

// Linear search over the names; an unknown name gives nullopt.
std::optional<TimingStage> timing_stage_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kTimingStageCount; ++i) {
    if (kStageNames[i] == name) return static_cast<TimingStage>(i);
  }
  return std::nullopt;
}

// These stages measure waiting, not work, so finish_span never lists them as slow spans, however
// long they last.
bool is_wait_stage(TimingStage stage) {
  switch (stage) {
    case TimingStage::Paused:
    case TimingStage::ReaderBudgetWait:
    case TimingStage::ReaderQueueSend:
    case TimingStage::WorkerQueueWait:
    case TimingStage::WorkerResultSend:
    case TimingStage::MetadataSessionWait:
    case TimingStage::FingerprintDinoLockWait:
    case TimingStage::CommitWaitResults:
      return true;
    default:
      return false;
  }
}

// Returns the first bucket whose bound exceeds ms. Values at or above every bound fall into the
// last bucket.
std::size_t histogram_bucket(std::uint64_t ms) {
  for (std::size_t i = 0; i < kHistogramBoundsMs.size(); ++i) {
    if (ms < kHistogramBoundsMs[i]) return i;
  }
  return kHistogramBuckets - 1;
}

TimingCollector::TimingCollector(std::string p, std::string e, std::int64_t size,
                                 std::chrono::steady_clock::time_point s)
    : path(std::move(p)), ext(std::move(e)), start(s), size_bytes(size) {}

// A negative value means no span has marked a stage on this record yet.
std::optional<TimingStage> TimingCollector::current_stage() const {
  int v = current_stage_.load(std::memory_order_relaxed);
  if (v < 0) return std::nullopt;
  return static_cast<TimingStage>(v);
}

std::uint64_t TimingCollector::stage_ns(TimingStage stage) const {
  return stage_ns_[index_of(stage)].load(std::memory_order_relaxed);
}

// Takes over the other span's owner and start and clears them on the source, so the source's
// destructor records nothing.
TimingSpan::TimingSpan(TimingSpan&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      collector_(std::move(other.collector_)),
      stage_(other.stage_),
      start_(std::exchange(other.start_, std::nullopt)) {}

// Finishes the span this one held before taking over the other, so the old span is still counted.
TimingSpan& TimingSpan::operator=(TimingSpan&& other) noexcept {
  if (this != &other) {
    if (owner_ != nullptr) owner_->finish_span(*this);
    owner_ = std::exchange(other.owner_, nullptr);
    collector_ = std::move(other.collector_);
    stage_ = other.stage_;
    start_ = std::exchange(other.start_, std::nullopt);
  }
  return *this;
}

// Because the span finishes on destruction, an early return or an exception still records it.
TimingSpan::~TimingSpan() { finish(); }

// finish_span clears start_, so a second finish, or the destructor after finish, records nothing.
void TimingSpan::finish() {
  if (owner_ != nullptr) owner_->finish_span(*this);
}

// Also drops the owner and the collector, so the destructor does nothing and the file record is no
// longer kept alive by this span.
void TimingSpan::end() {
  finish();
  owner_ = nullptr;
  collector_.reset();
}

ScanTiming::ScanTiming(const base::Clock& clock) : clock_(clock) {}

// The activity text is set even when timing is off. A disabled span has no owner and no start, so
// finishing it records nothing.
TimingSpan ScanTiming::start_span(TimingStage stage) {
  set_current_activity(stage_name(stage));
  TimingSpan span;
  span.stage_ = stage;
  if (!enabled()) return span;
  stages_[index_of(stage)].active.fetch_add(1, std::memory_order_relaxed);
  span.collector_ = t_collector;
  // Marks the file record's current stage, which active_files reports.
  if (span.collector_) span.collector_->current_stage_.store(static_cast<int>(stage), std::memory_order_relaxed);
  span.owner_ = this;
  span.start_ = clock_.now();
  return span;
}

// start_ is cleared first, so each span is counted once.
void ScanTiming::finish_span(TimingSpan& span) {
  if (!span.start_) return;
  auto start = *span.start_;
  span.start_.reset();
  auto e = elapsed_between(start, clock_.now());
  auto& st = stages_[index_of(span.stage_)];
  st.active.fetch_sub(1, std::memory_order_relaxed);
  st.count.fetch_add(1, std::memory_order_relaxed);
  st.total_ns.fetch_add(e.ns, std::memory_order_relaxed);
  raise_to(st.max_ns, e.ns);
  st.histogram[histogram_bucket(e.ms)].fetch_add(1, std::memory_order_relaxed);
  // Charges the span's time to its file record, for the per-stage breakdown in record_file.
  if (span.collector_) span.collector_->stage_ns_[index_of(span.stage_)].fetch_add(e.ns, std::memory_order_relaxed);
  // Non-wait spans of five seconds or more are kept, up to kMaxSlowSpans; any beyond that are only
  // counted as dropped.
  if (e.secs >= 5 && !is_wait_stage(span.stage_)) {
    std::lock_guard lock(slow_mutex_);
    if (slow_spans_.size() >= kMaxSlowSpans) {
      slow_spans_dropped_.fetch_add(1, std::memory_order_relaxed);
    } else {
      slow_spans_.push_back(SlowSpan{span.collector_ ? span.collector_->path : std::string(),
                                     std::string(stage_name(span.stage_)), e.ms,
                                     span.collector_ ? span.collector_->size_bytes : 0});
    }
  }
}

std::shared_ptr<TimingCollector> ScanTiming::begin_file(std::string_view path, std::string_view ext,
                                                        std::int64_t size) {
  // Returns null when timing is off; finish_file then ignores it.
  if (!enabled()) return nullptr;
  // The last holder to let go of an unfinished record closes it: items
  // dropped from a cancelled scan's queues are closed as they are destroyed.
  std::shared_ptr<TimingCollector> collector(
      new TimingCollector(std::string(path), base::ascii_lower(ext), size, clock_.now()),
      [this](TimingCollector* c) {
        // finished_ makes sure each record is written once, whether by finish_file or by this
        // deleter.
        if (!c->finished_.exchange(true)) record_file(*c, "cancelled");
        delete c;
      });
  std::lock_guard lock(active_mutex_);
  // Expired entries are pruned on each call, so the list holds only live records.
  std::erase_if(active_, [](const std::weak_ptr<TimingCollector>& w) { return w.expired(); });
  active_.push_back(collector);
  return collector;
}

void ScanTiming::finish_file(std::shared_ptr<TimingCollector> collector, std::string_view outcome) {
  // A null record, or one already finished, is ignored.
  if (!collector || collector->finished_.exchange(true)) return;
  {
    std::lock_guard lock(active_mutex_);
    std::erase_if(active_, [&](const std::weak_ptr<TimingCollector>& w) {
      // owner_before being false in both directions means the same control block, so this removes
      // the finished record's own entry.
      return w.expired() || (!w.owner_before(collector) && !collector.owner_before(w));
    });
  }
  record_file(*collector, outcome);
}

void ScanTiming::record_file(const TimingCollector& collector, std::string_view outcome) {
  auto e = elapsed_between(collector.start, clock_.now());

  std::lock_guard lock(files_mutex_);
  // Statistics are created lazily; take_file_statistics leaves files_ null again.
  if (!files_) files_ = std::make_unique<FileStatistics>();
  auto& kind = files_->by_ext[collector.ext];
  kind.count += 1;
  // Sizes of zero or below add no bytes.
  if (collector.size_bytes > 0) kind.bytes += static_cast<std::uint64_t>(collector.size_bytes);
  kind.total_ms += e.ms;
  kind.max_ms = std::max(kind.max_ms, e.ms);
  kind.histogram[histogram_bucket(e.ms)] += 1;

  bool failed = outcome != "ok";
  bool slow = e.secs >= 5;
  // A file can enter the top list while the list is short, or when it beat some kept entry.
  bool top = files_->slowest.size() < kMaxSlowestFiles ||
             std::any_of(files_->slowest.begin(), files_->slowest.end(),
                         [&](const SlowFile& f) { return f.total_ms < e.ms; });
  // Only failed files (any outcome other than "ok"), slow ones (five seconds or more) and top-list
  // contenders get a detailed record.
  if (!top && !failed && !slow) return;

  SlowFile file;
  file.path = collector.path;
  file.ext = collector.ext;
  file.outcome = std::string(outcome);
  for (std::size_t i = 0; i < kTimingStageCount; ++i) {
    auto ns = collector.stage_ns_[i].load(std::memory_order_relaxed);
    // Stages under 1 ms are left out. The stable sort orders the rest longest first and keeps enum
    // order among ties.
    if (ns >= 1'000'000) file.stages_ms.emplace_back(std::string(kStageNames[i]), ns / 1'000'000);
  }
  std::stable_sort(file.stages_ms.begin(), file.stages_ms.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  file.size_bytes = collector.size_bytes;
  file.total_ms = e.ms;

  if (failed || slow) {
    // The notable list is capped at kMaxNotableFiles; overflow is only counted.
    if (files_->notable.size() >= kMaxNotableFiles) {
      files_->slow_files_dropped += 1;
    } else {
      files_->notable.push_back(file);
    }
  }
  // Insert, sort descending, then trim back to kMaxSlowestFiles; this drops the fastest entry,
  // which may be the new one.
  if (top) {
    files_->slowest.push_back(std::move(file));
    std::stable_sort(files_->slowest.begin(), files_->slowest.end(),
                     [](const SlowFile& a, const SlowFile& b) { return a.total_ms > b.total_ms; });
    if (files_->slowest.size() > kMaxSlowestFiles) files_->slowest.resize(kMaxSlowestFiles);
  }
}

void ScanTiming::count_cloud_placeholder() {
  if (enabled()) cloud_placeholders_.fetch_add(1, std::memory_order_relaxed);
}

// Counters are exchanged to zero, so each snapshot covers the time since the previous one. active
// is only read, because its spans are still open.
std::array<StageSnapshot, kTimingStageCount> ScanTiming::snapshot_stage_stats() {
  std::array<StageSnapshot, kTimingStageCount> out;
  for (std::size_t i = 0; i < kTimingStageCount; ++i) {
    auto& st = stages_[i];
    out[i].count = st.count.exchange(0, std::memory_order_relaxed);
    out[i].total_ns = st.total_ns.exchange(0, std::memory_order_relaxed);
    out[i].max_ns = st.max_ns.exchange(0, std::memory_order_relaxed);
    out[i].active = st.active.load(std::memory_order_relaxed);
    for (std::size_t b = 0; b < kHistogramBuckets; ++b) {
      out[i].histogram[b] = st.histogram[b].exchange(0, std::memory_order_relaxed);
    }
  }
  return out;
}

std::unique_ptr<FileStatistics> ScanTiming::take_file_statistics() {
  std::lock_guard lock(files_mutex_);
  return std::move(files_);
}

// Resets the dropped and cloud-placeholder counters together with the list, so the next read
// covers only new events.
SlowSpans ScanTiming::take_slow_spans() {
  SlowSpans out;
  {
    std::lock_guard lock(slow_mutex_);
    out.spans.swap(slow_spans_);
  }
  out.dropped = slow_spans_dropped_.exchange(0, std::memory_order_relaxed);
  out.cloud_placeholders_at_read = cloud_placeholders_.exchange(0, std::memory_order_relaxed);
  return out;
}

std::vector<ActiveFile> ScanTiming::active_files() const {
  auto now = clock_.now();
  // Declared first so it is let go last, after the lock: the last reference
  // of a dropped record closes it, which takes the file statistics' mutex.
  std::vector<std::shared_ptr<TimingCollector>> alive;
  std::vector<ActiveFile> out;
  std::lock_guard lock(active_mutex_);
  alive.reserve(active_.size());
  for (const auto& w : active_) {
    // lock() keeps each record alive while its fields are read, and finished records are skipped.
    if (auto c = w.lock(); c && !c->finished_.load()) alive.push_back(std::move(c));
  }
  out.reserve(alive.size());
  for (const auto& c : alive) {
    out.push_back(ActiveFile{c->path, c->ext, c->size_bytes, elapsed_between(c->start, now).ms, c->current_stage()});
  }
  return out;
}

ScanTiming& scan_timing() {
  // Default-constructed and never deleted.
  static ScanTiming* timing = new ScanTiming();  // never destroyed: spans may close during exit
  return *timing;
}

void set_scan_timing_enabled(bool on) { scan_timing().set_enabled(on); }
bool scan_timing_enabled() { return scan_timing().enabled(); }

// The setting wins. Otherwise the environment variable must be exactly "1".
bool scan_timing_wanted(bool timing_logs_setting, const base::EnvLookup& env) {
  if (timing_logs_setting) return true;
  auto v = env("MORVANE_SCAN_TIMING");
  return v && *v == "1";
}

TimingSpan start_timing_span(TimingStage stage) { return scan_timing().start_span(stage); }

void finish_timing_span(TimingSpan& span) { span.finish(); }

void end_timing_span(TimingSpan& span) { span.end(); }

// Spans started on this thread after this call charge their time to this record. The thread also
// keeps the record alive until it is replaced.
void set_thread_collector(std::shared_ptr<TimingCollector> collector) { t_collector = std::move(collector); }
std::shared_ptr<TimingCollector> thread_collector() { return t_collector; }

std::shared_ptr<TimingCollector> begin_file_timing(std::string_view path, std::string_view ext, std::int64_t size) {
  return scan_timing().begin_file(path, ext, size);
}

void finish_file_timing(std::shared_ptr<TimingCollector> collector, std::string_view outcome) {
  scan_timing().finish_file(std::move(collector), outcome);
}

void count_cloud_placeholder() { scan_timing().count_cloud_placeholder(); }

}  // namespace morvane::catalog
