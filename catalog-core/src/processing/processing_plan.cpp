// The processing plan of one folder scan. Planning only reads the catalogue
// (one primary-key lookup per file, fingerprint lookups only for files whose
// hash is current) and opens no file; the run's writes are the committer's.
#include "morvane/catalog/processing/processing_plan.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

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

CatalogResult<PlanQueries> PlanQueries::prepare(Database& db) {
  PlanQueries q;
  auto state = db.prepare(
      "SELECT (f.hashed_size=f.size AND f.hashed_mtime_ms=f.mtime_ms AND (f.content_id IS NOT NULL OR "
      "f.hash_failed=1)),          f.hash_failed, f.content_id, EXISTS(SELECT 1 FROM thumbnails t WHERE "
      "t.file_id=f.id AND t.source_size=f.size AND t.source_mtime_ms=f.mtime_ms),          (f.thumbnail_failure IS "
      "NOT NULL AND f.thumbnail_failed_size=f.size AND f.thumbnail_failed_mtime_ms=f.mtime_ms),          "
      "EXISTS(SELECT 1 FROM scan_skipped k WHERE k.file_id=f.id) FROM files f WHERE f.id=?1");
  if (!state) return std::unexpected(state.error());
  auto fingerprint =
      db.prepare("SELECT EXISTS(SELECT 1 FROM content_fingerprint WHERE content_id=?1 AND algo=?2 AND version=?3)");
  if (!fingerprint) return std::unexpected(fingerprint.error());
  auto descriptor = db.prepare(
      "SELECT EXISTS(SELECT 1 FROM content_fingerprint WHERE content_id=?1 AND algo=?2 AND version=?3 AND "
      "params=?4)");
  if (!descriptor) return std::unexpected(descriptor.error());
  q.state_ = std::move(*state);
  q.fingerprint_ = std::move(*fingerprint);
  q.descriptor_ = std::move(*descriptor);
  return q;
}

CatalogResult<FileWorkState> PlanQueries::file_state(std::int64_t file_id) {
  state_.reset();
  state_.bind(1, file_id);
  auto row = state_.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) {
    return std::unexpected(CatalogError::db(1, "query returned no rows"));
  }
  FileWorkState s;
  s.hash_current = !state_.is_null(0) && state_.column_int64(0) == 1;
  s.hash_failed = state_.column_int64(1) != 0;
  if (!state_.is_null(2)) s.content_id = state_.column_int64(2);
  s.thumbnail_current = state_.column_int64(3) != 0;
  if (!state_.is_null(4)) s.thumbnail_failure_current = state_.column_int64(4);
  s.skipped = state_.column_int64(5) != 0;
  state_.reset();
  return s;
}

CatalogResult<bool> PlanQueries::has_fingerprint(std::int64_t content_id, std::string_view algo,
                                                 const std::optional<std::string>& params) {
  Statement& q = params ? descriptor_ : fingerprint_;
  q.reset();
  q.bind(1, content_id).bind(2, algo).bind(3, std::int64_t{1});
  if (params) q.bind(4, *params);
  auto row = q.step();
  if (!row) return std::unexpected(row.error());
  const bool exists = *row && q.column_int64(0) != 0;
  q.reset();
  return exists;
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
  auto queries = PlanQueries::prepare(db);
  if (!queries) return std::unexpected(queries.error());
  const PlanConditions wanted = plan_conditions(context);
  const bool sscd_loaded = context.media_settings && context.media_settings->sscd_loaded();
  const bool dino_active = context.media_settings && context.media_settings->dino_active();

  // The loaded models' parameter texts: a descriptor row of another model
  // counts as missing.
  std::vector<std::pair<std::string_view, std::optional<std::string>>> descriptor_params;
  if (context.media_settings && context.media_settings->models) {
    for (std::string_view algo : {"sscd", "dinohash", "vsscd", "vdino"}) {
      descriptor_params.emplace_back(algo, descriptor_params_text(algo, *context.media_settings->models));
    }
  }
  auto params_for = [&](std::string_view algo) -> std::optional<std::string> {
    for (const auto& [name, text] : descriptor_params) {
      if (name == algo) return text;
    }
    return std::nullopt;
  };

  ProcessingCounters counters;
  counters.planning = true;
  std::vector<PlannedFile> plan;
  auto last_report = std::chrono::steady_clock::now();

  for (std::size_t i = 0; i < files.size(); ++i) {
    if (cancel && cancel->load()) break;
    const auto now = std::chrono::steady_clock::now();
    if (now > last_report && now - last_report >= std::chrono::milliseconds(250)) {
      if (progress) progress(i, files.size(), counters);
      last_report = now;
    }
    const FileRecord& file = files[i];
    auto state = queries->file_state(file.id);
    if (!state) return std::unexpected(state.error());
    std::optional<CatalogError> query_error;
    auto has_row = [&](std::int64_t content_id, std::string_view algo) {
      auto found = queries->has_fingerprint(content_id, algo, params_for(algo));
      if (!found) {
        query_error = found.error();
        return true;
      }
      return *found;
    };
    PlannedFile planned = decide_file_work(file, *state, wanted, sscd_loaded, dino_active, has_row);
    if (query_error) return std::unexpected(*query_error);
    if (planned.any()) plan.push_back(planned);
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
