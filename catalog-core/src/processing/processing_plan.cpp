// The processing plan of one folder scan. Planning only reads the catalogue
// (one statement for each batch of files: their rows by primary key and one
// index range of fingerprint rows per content) and opens no file; the run's
// writes are the committer's.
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
// any row counts); the file ids follow from ?5.
constexpr int kFirstIdParameter = 5;
constexpr std::string_view kDescriptorAlgorithms[] = {"sscd", "dinohash", "vsscd", "vdino"};
constexpr int kDescriptorColumn = 8;  // the first of the descriptor rows made by the loaded model

std::uint32_t algorithm_bit(std::string_view algo) {
  for (std::size_t i = 0; i < std::size(kPlannedFingerprintAlgorithms); ++i) {
    if (kPlannedFingerprintAlgorithms[i] == algo) return 1u << i;
  }
  return 0;
}

// One row per file: its id, the state columns, the algorithms of its
// content's rows at version 1 (read from the (content, algo, version) index
// alone), then for each descriptor algorithm whether a row made by the
// loaded model exists (only asked when a model text is bound).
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
  std::string ids;
  for (std::size_t i = 0; i < PlanQueries::kBatch; ++i) {
    ids += fmt::format("{}?{}", i == 0 ? "" : ",", kFirstIdParameter + static_cast<int>(i));
  }
  return "SELECT f.id, (f.hashed_size=f.size AND f.hashed_mtime_ms=f.mtime_ms AND (f.content_id IS NOT NULL OR "
         "f.hash_failed=1)), f.hash_failed, f.content_id, EXISTS(SELECT 1 FROM thumbnails t WHERE "
         "t.file_id=f.id AND t.source_size=f.size AND t.source_mtime_ms=f.mtime_ms), (f.thumbnail_failure IS "
         "NOT NULL AND f.thumbnail_failed_size=f.size AND f.thumbnail_failed_mtime_ms=f.mtime_ms), "
         "EXISTS(SELECT 1 FROM scan_skipped k WHERE k.file_id=f.id), "
         "ifnull((SELECT SUM(CASE cf.algo" +
         present + " ELSE 0 END) FROM content_fingerprint cf WHERE cf.content_id=f.content_id AND cf.version=1), 0)" +
         made_by_model + " FROM files f WHERE f.id IN (" + ids + ")";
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
  if (descriptor_params) {
    for (std::size_t i = 0; i < std::size(kDescriptorAlgorithms); ++i) {
      q.descriptor_params_[i] = descriptor_params(kDescriptorAlgorithms[i]);
    }
  }
  return q;
}

CatalogResult<std::vector<FileWorkState>> PlanQueries::file_states(std::span<const std::int64_t> ids) {
  if (ids.size() > kBatch) return std::unexpected(CatalogError::other("too many files for one state query"));
  states_.reset();
  for (std::size_t i = 0; i < descriptor_params_.size(); ++i) states_.bind(static_cast<int>(i) + 1, descriptor_params_[i]);
  // Unused places are NULL, which no id equals.
  for (std::size_t i = 0; i < kBatch; ++i) {
    const int index = kFirstIdParameter + static_cast<int>(i);
    if (i < ids.size()) {
      states_.bind(index, ids[i]);
    } else {
      states_.bind_null(index);
    }
  }
  std::vector<std::pair<std::int64_t, FileWorkState>> rows;
  rows.reserve(ids.size());
  for (;;) {
    auto row = states_.step();
    if (!row) {
      states_.reset();
      return std::unexpected(row.error());
    }
    if (!*row) break;
    FileWorkState s;
    s.hash_current = !states_.is_null(1) && states_.column_int64(1) == 1;
    s.hash_failed = states_.column_int64(2) != 0;
    if (!states_.is_null(3)) s.content_id = states_.column_int64(3);
    s.thumbnail_current = states_.column_int64(4) != 0;
    if (!states_.is_null(5)) s.thumbnail_failure_current = states_.column_int64(5);
    s.skipped = states_.column_int64(6) != 0;
    s.fingerprints_present = static_cast<std::uint32_t>(states_.column_int64(7));
    for (std::size_t i = 0; i < descriptor_params_.size(); ++i) {
      // With a model loaded, only its own rows count.
      if (!descriptor_params_[i]) continue;
      const std::uint32_t bit = algorithm_bit(kDescriptorAlgorithms[i]);
      s.fingerprints_present &= ~bit;
      if (states_.column_int64(kDescriptorColumn + static_cast<int>(i)) != 0) s.fingerprints_present |= bit;
    }
    rows.emplace_back(states_.column_int64(0), s);
  }
  states_.reset();
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<FileWorkState> out;
  out.reserve(ids.size());
  for (const std::int64_t id : ids) {
    const auto at = std::lower_bound(rows.begin(), rows.end(), id, [](const auto& r, std::int64_t v) { return r.first < v; });
    if (at == rows.end() || at->first != id) return std::unexpected(CatalogError::db(1, "query returned no rows"));
    out.push_back(at->second);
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

CatalogResult<ProcessingCounters> plan_file_work(Database& db, const std::vector<FileRecord>& files,
                                                 const ProcessingContext& context, const CancelFlag& cancel,
                                                 const ProcessingProgress& progress) {
  const bool sscd_loaded = context.media_settings && context.media_settings->sscd_loaded();
  const bool dino_active = context.media_settings && context.media_settings->dino_active();
  // The loaded models' parameter texts: a descriptor row of another model
  // counts as missing.
  const DescriptorModels* models = context.media_settings ? context.media_settings->models.get() : nullptr;
  auto queries = PlanQueries::prepare(db, [models](std::string_view algo) -> std::optional<std::string> {
    if (!models) return std::nullopt;
    return descriptor_params_text(algo, *models);
  });
  if (!queries) return std::unexpected(queries.error());
  const PlanConditions wanted = plan_conditions(context);

  ProcessingCounters counters;
  counters.planning = true;
  std::vector<PlannedFile> plan;
  auto last_report = std::chrono::steady_clock::now();

  std::vector<std::int64_t> ids;
  ids.reserve(PlanQueries::kBatch);
  for (std::size_t first = 0; first < files.size(); first += PlanQueries::kBatch) {
    if (cancel && cancel->load()) break;
    const auto now = std::chrono::steady_clock::now();
    if (now > last_report && now - last_report >= std::chrono::milliseconds(250)) {
      if (progress) progress(first, files.size(), counters);
      last_report = now;
    }
    const std::size_t end = std::min(files.size(), first + PlanQueries::kBatch);
    ids.clear();
    for (std::size_t i = first; i < end; ++i) ids.push_back(files[i].id);
    auto states = queries->file_states(ids);
    if (!states) return std::unexpected(states.error());
    for (std::size_t i = first; i < end; ++i) {
      const FileWorkState& state = (*states)[i - first];
      auto has_row = [&state](std::int64_t, std::string_view algo) { return state.has_fingerprint(algo); };
      PlannedFile planned = decide_file_work(files[i], state, wanted, sscd_loaded, dino_active, has_row);
      if (planned.any()) plan.push_back(planned);
    }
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
