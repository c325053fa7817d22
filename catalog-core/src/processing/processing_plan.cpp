// The processing plan of one folder scan. Planning only reads the catalogue
// (one statement stepped over the folder's files for their states, then the
// full records of the files that need work, a batch by primary key in one
// statement) and opens no file; the run's writes are the committer's.
#include "morvane/catalog/processing/processing_plan.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "morvane/catalog/processing/processing_engine.h"

namespace morvane::catalog {

bool is_video_kind(std::string_view kind) { return kind == "video"; }

PlanConditions plan_conditions(const ProcessingContext& context) {
  PlanConditions c;
  c.metadata = context.exiftool.has_value() && context.metadata_enabled;
  c.fingerprints = context.media_settings.has_value() && context.fingerprints_enabled;
  c.thumbnails = context.media_settings.has_value() && context.thumbnails_enabled;
  c.hashes = context.hashes_enabled;
  return c;
}

std::vector<std::string_view> required_fingerprint_algorithms(bool is_video, bool sscd_loaded, bool dino_active) {
  std::vector<std::string_view> algos;
  if (!is_video) algos = {"pdq", "p_hash", "d_hash", "wavelet", "zernike"};
  if (sscd_loaded) algos.push_back(is_video ? "vsscd" : "sscd");
  if (dino_active) algos.push_back(is_video ? "vdino" : "dinohash");
  return algos;
}

namespace {

// Parameters ?1 .. ?4 are the descriptor algorithms' parameter texts (NULL:
// any row counts); ?5 is the folder.
constexpr int kFolderParameter = 5;
constexpr std::string_view kDescriptorAlgorithms[] = {"sscd", "dinohash", "vsscd", "vdino"};
constexpr int kDescriptorColumn = 10;  // the first of the descriptor rows made by the loaded model

// The files list_verifiable_files gives for one folder: present, not
// displaced, local, with a folder row and a metadata row.
constexpr std::string_view kFolderFiles =
    " FROM files f JOIN sources s ON s.id = f.source_id JOIN media_metadata m ON m.id = f.metadata_id "
    "WHERE f.source_id = ?5 AND f.missing_at IS NULL AND f.displaced_path IS NULL AND f.availability = 'local'";

std::uint32_t algorithm_bit(std::string_view algo) {
  for (std::size_t i = 0; i < std::size(kPlannedFingerprintAlgorithms); ++i) {
    if (kPlannedFingerprintAlgorithms[i] == algo) return 1u << i;
  }
  return 0;
}

// One row per file: its id, whether it is a video and its metadata
// pending, the state columns, the algorithms of its content's rows at
// version 1 (read from the (content, algo, version) index alone), then for
// each descriptor algorithm whether a row made by the loaded model exists
// (only asked when a model text is bound).
//
// The rows come in path order, read along the (folder, path) index: the
// listing and the processing both go by path, so the rows one file leads to
// (its own, its metadata, thumbnail and fingerprint rows) mostly lie next to
// those of the file before and the page cache serves them. In the order of
// another index of the folder each file's rows would be fresh reads.
std::string file_states_sql() {
  std::string present;
  for (std::string_view algo : kPlannedFingerprintAlgorithms) {
    present += fmt::format(" WHEN '{}' THEN {}", algo, algorithm_bit(algo));
  }
  std::string made_by_model;
  for (std::size_t i = 0; i < std::size(kDescriptorAlgorithms); ++i) {
    made_by_model += fmt::format(
        ", ?{0} IS NOT NULL AND EXISTS(SELECT 1 FROM content_fingerprint d WHERE d.content_id=f.content_id AND "
        "d.algo='{1}' AND d.version=1 AND d.params=?{0})",
        i + 1, kDescriptorAlgorithms[i]);
  }
  return "SELECT f.id, f.kind = 'video', m.state = 'pending', (f.hashed_size=f.size AND "
         "f.hashed_mtime_ms=f.mtime_ms AND (f.content_id IS NOT NULL OR f.hash_failed=1)), f.hash_failed, "
         "f.content_id, EXISTS(SELECT 1 FROM thumbnails t WHERE t.file_id=f.id AND t.source_size=f.size AND "
         "t.source_mtime_ms=f.mtime_ms), (f.thumbnail_failure IS NOT NULL AND f.thumbnail_failed_size=f.size AND "
         "f.thumbnail_failed_mtime_ms=f.mtime_ms), EXISTS(SELECT 1 FROM scan_skipped k WHERE k.file_id=f.id), "
         "ifnull((SELECT SUM(CASE cf.algo" +
         present + " ELSE 0 END) FROM content_fingerprint cf WHERE cf.content_id=f.content_id AND cf.version=1), 0)" +
         made_by_model + std::string(kFolderFiles) + " ORDER BY f.rel_path";
}

std::string file_records_sql() {
  std::string ids;
  for (std::size_t i = 0; i < PlanQueries::kBatch; ++i) ids += fmt::format("{}?{}", i == 0 ? "" : ",", i + 1);
  return std::string(kFileRecordSelect) + " WHERE f.id IN (" + ids + ")";
}

}  // namespace

bool FileWorkState::has_fingerprint(std::string_view algo) const {
  return (fingerprints_present & algorithm_bit(algo)) != 0;
}

CatalogResult<PlanQueries> PlanQueries::prepare(
    Database& db, const std::function<std::optional<std::string>(std::string_view)>& descriptor_params) {
  PlanQueries q;
  auto states = db.prepare(file_states_sql());
  if (!states) return std::unexpected(states.error());
  q.states_ = std::move(*states);
  // Exactly the files the state pass hands over, counted along the same
  // (folder, path) index: in that order the rows it reads are next to each
  // other (about a tenth of a second for 100,000 files).
  auto count = db.prepare("SELECT COUNT(*) FROM (SELECT 1" + std::string(kFolderFiles) + " ORDER BY f.rel_path)");
  if (!count) return std::unexpected(count.error());
  q.count_ = std::move(*count);
  auto records = db.prepare(file_records_sql());
  if (!records) return std::unexpected(records.error());
  q.records_ = std::move(*records);
  if (descriptor_params) {
    for (std::size_t i = 0; i < std::size(kDescriptorAlgorithms); ++i) {
      q.descriptor_params_[i] = descriptor_params(kDescriptorAlgorithms[i]);
    }
  }
  return q;
}

CatalogResult<void> PlanQueries::for_each_file_state(
    std::int64_t folder_id, const std::function<CatalogResult<void>(const FileWorkState&)>& each) {
  states_.reset();
  for (std::size_t i = 0; i < descriptor_params_.size(); ++i) states_.bind(static_cast<int>(i) + 1, descriptor_params_[i]);
  states_.bind(kFolderParameter, folder_id);
  auto read = for_each_row(states_, [&](const Statement& row) -> CatalogResult<void> {
    FileWorkState s;
    s.id = row.column_int64(0);
    s.is_video = row.column_int64(1) != 0;
    s.metadata_pending = row.column_int64(2) != 0;
    s.hash_current = !row.is_null(3) && row.column_int64(3) == 1;
    s.hash_failed = row.column_int64(4) != 0;
    if (!row.is_null(5)) s.content_id = row.column_int64(5);
    s.thumbnail_current = row.column_int64(6) != 0;
    if (!row.is_null(7)) s.thumbnail_failure_current = row.column_int64(7);
    s.skipped = row.column_int64(8) != 0;
    s.fingerprints_present = static_cast<std::uint32_t>(row.column_int64(9));
    for (std::size_t i = 0; i < descriptor_params_.size(); ++i) {
      // With a model loaded, only its own rows count.
      if (!descriptor_params_[i]) continue;
      const std::uint32_t bit = algorithm_bit(kDescriptorAlgorithms[i]);
      s.fingerprints_present &= ~bit;
      if (row.column_int64(kDescriptorColumn + static_cast<int>(i)) != 0) s.fingerprints_present |= bit;
    }
    return each(s);
  });
  // Reset at once: a statement left part-way holds its read snapshot.
  states_.reset();
  return read;
}

CatalogResult<std::uint64_t> PlanQueries::count_files(std::int64_t folder_id) {
  count_.reset();
  count_.bind(kFolderParameter, folder_id);
  auto row = count_.step();
  const std::uint64_t n = row && *row ? static_cast<std::uint64_t>(count_.column_int64(0)) : 0;
  count_.reset();
  if (!row) return std::unexpected(row.error());
  return n;
}

CatalogResult<std::vector<FileRecord>> PlanQueries::file_records(std::span<const std::int64_t> ids) {
  if (ids.size() > kBatch) return std::unexpected(CatalogError::other("too many files for one record query"));
  records_.reset();
  // Unused places are NULL, which no id equals.
  for (std::size_t i = 0; i < kBatch; ++i) {
    const int index = static_cast<int>(i) + 1;
    if (i < ids.size()) {
      records_.bind(index, ids[i]);
    } else {
      records_.bind_null(index);
    }
  }
  std::vector<FileRecord> rows;
  rows.reserve(ids.size());
  auto read = for_each_row(records_, [&](const Statement& row) -> CatalogResult<void> {
    auto record = read_file_record(row);
    if (!record) return std::unexpected(record.error());
    rows.push_back(std::move(*record));
    return {};
  });
  records_.reset();
  if (!read) return std::unexpected(read.error());
  std::sort(rows.begin(), rows.end(), [](const FileRecord& a, const FileRecord& b) { return a.id < b.id; });
  std::vector<FileRecord> out;
  out.reserve(ids.size());
  for (const std::int64_t id : ids) {
    const auto at = std::lower_bound(rows.begin(), rows.end(), id, [](const FileRecord& r, std::int64_t v) { return r.id < v; });
    if (at == rows.end() || at->id != id) return std::unexpected(CatalogError::db(1, "query returned no rows"));
    out.push_back(std::move(*at));  // the ids are distinct
  }
  return out;
}

EngineSettings photo_engine_settings(const ScanLimits& limits, std::uint32_t processors) {
  const std::uint32_t w = limits.workers, r = limits.readers;
  EngineSettings s;
  s.limits = limits;
  s.readers = {std::max(r, 1u), std::max(r, 1u)};
  s.workers = {std::max(w, 1u), std::max({processors, w, 1u})};
  return s;
}

EngineSettings video_engine_settings(const ScanLimits& limits, std::uint32_t available) {
  const std::uint32_t w = limits.workers, r = limits.readers;
  EngineSettings s;
  s.limits = limits;
  s.limits.workers = std::min(w, 2u);
  s.limits.readers = std::min(r, 2u);
  const std::uint32_t readers_limit = std::max(std::min(r, 2u), 1u);
  s.readers = {readers_limit, std::max(r, readers_limit)};
  const std::uint32_t workers_limit = std::max(std::min(w, 2u), 1u);
  const std::uint32_t p = available == 0 ? 1 : available;
  const std::uint32_t d = r == 0 ? 1 : std::min(r, 2u);
  s.workers = {workers_limit, std::max(p / d, workers_limit)};
  return s;
}

namespace {

std::uint32_t processor_count() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::uint32_t>(n) : 1;
}

std::uint32_t available_processors() {
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

}  // namespace

CatalogResult<ProcessingCounters> plan_file_work(Database& db, std::int64_t folder_id,
                                                 const ProcessingContext& context, const CancelFlag& cancel,
                                                 const ProcessingProgress& progress) {
  const bool sscd_loaded = context.media_settings && context.media_settings->sscd_loaded();
  const bool dino_active = context.media_settings && context.media_settings->dino_active();
  const PlanConditions wanted = plan_conditions(context);

  ProcessingCounters counters;
  counters.planning = true;
  std::vector<PlannedFile> plan;
  // The records the plan points into; filled once, never grown after.
  std::vector<FileRecord> records;
  {
    // The loaded models' parameter texts: a descriptor row of another model
    // counts as missing.
    const DescriptorModels* models = context.media_settings ? context.media_settings->models.get() : nullptr;
    auto queries = PlanQueries::prepare(db, [models](std::string_view algo) -> std::optional<std::string> {
      if (!models) return std::nullopt;
      return descriptor_params_text(algo, *models);
    });
    if (!queries) return std::unexpected(queries.error());

    // Only the files that need work are kept, by id and flags.
    std::vector<std::pair<std::int64_t, PlannedFile>> needing_work;
    std::uint64_t seen = 0;
    std::optional<std::uint64_t> total;  // counted only for a planning long enough to report
    auto last_report = std::chrono::steady_clock::now();
    const auto cancelled = [&cancel] { return cancel && cancel->load(); };
    auto decided = queries->for_each_file_state(folder_id, [&](const FileWorkState& state) -> CatalogResult<void> {
      if (seen++ % PlanQueries::kBatch == 0) {
        // A cancel ends the pass like an error; the files decided so far
        // are still handed on, as the caller tells a cancel by its flag.
        if (cancelled()) return std::unexpected(CatalogError::other("planning cancelled"));
        const auto now = std::chrono::steady_clock::now();
        if (progress && now > last_report && now - last_report >= std::chrono::milliseconds(250)) {
          if (!total) {
            auto counted = queries->count_files(folder_id);
            if (!counted) return std::unexpected(counted.error());
            total = *counted;
          }
          progress(seen - 1, std::max(*total, seen - 1), counters);
          last_report = now;
        }
      }
      auto has_row = [&state](std::int64_t, std::string_view algo) { return state.has_fingerprint(algo); };
      PlannedFile planned = decide_file_work(state, wanted, sscd_loaded, dino_active, has_row);
      if (planned.any()) needing_work.emplace_back(state.id, planned);
      return {};
    });
    if (!decided && !cancelled()) return std::unexpected(decided.error());

    // The records in id order, so that the sort by full path below sees the
    // files as the catalogue lists them.
    std::sort(needing_work.begin(), needing_work.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::int64_t> batch;
    batch.reserve(PlanQueries::kBatch);
    records.reserve(needing_work.size());
    plan.reserve(needing_work.size());
    for (std::size_t first = 0; first < needing_work.size() && !cancelled(); first += PlanQueries::kBatch) {
      const std::size_t end = std::min(needing_work.size(), first + PlanQueries::kBatch);
      batch.clear();
      for (std::size_t i = first; i < end; ++i) batch.push_back(needing_work[i].first);
      auto read = queries->file_records(batch);
      if (!read) return std::unexpected(read.error());
      for (std::size_t i = first; i < end; ++i) {
        records.push_back(std::move((*read)[i - first]));
        plan.push_back(needing_work[i].second);
      }
    }
    for (std::size_t i = 0; i < plan.size(); ++i) plan[i].file = &records[i];
  }

  std::stable_sort(plan.begin(), plan.end(), [](const PlannedFile& a, const PlannedFile& b) {
    return a.file->full_path < b.file->full_path;  // byte order, a prefix first
  });
  std::vector<PlannedFile> photos, videos;
  for (const auto& p : plan) (is_video_kind(p.file->kind) ? videos : photos).push_back(p);

  counters.files_total = photos.size() + videos.size();
  for (const auto& p : plan) {
    counters.metadata_total += p.needs_metadata;
    counters.fingerprints_total += p.needs_fingerprints;
    counters.thumbnails_total += p.needs_thumbnail;
    counters.algorithms[0].total += p.needs_hash;
  }
  const auto photo_fp = static_cast<std::uint64_t>(
      std::count_if(photos.begin(), photos.end(), [](const PlannedFile& p) { return p.needs_fingerprints; }));
  const auto video_fp = static_cast<std::uint64_t>(
      std::count_if(videos.begin(), videos.end(), [](const PlannedFile& p) { return p.needs_fingerprints; }));
  for (std::size_t a = 1; a <= 7; ++a) counters.algorithms[a].total = photo_fp;
  counters.algorithms[8].total = video_fp;
  counters.algorithms[9].total = video_fp;
  counters.planning = false;
  if (progress) progress(0, counters.files_total, counters);

  std::uint64_t committed = 0;
  const std::uint64_t total = counters.files_total;
  EngineProgress report = [&](std::uint64_t count, const ProcessingCounters& c) {
    report_engine_progress(committed, count, total, c, progress);
  };

  auto photo = photo_engine_settings(context.limits, processor_count());
  if (auto ran = run_processing_engine(db, photos, context, photo, cancel, counters, report); !ran) {
    return std::unexpected(ran.error());
  }
  if (cancel && cancel->load()) return counters;
  auto video = video_engine_settings(context.limits, available_processors());
  if (auto ran = run_processing_engine(db, videos, context, video, cancel, counters, report); !ran) {
    return std::unexpected(ran.error());
  }
  return counters;
}

}  // namespace morvane::catalog
