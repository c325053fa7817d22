// Per-file work of a processing worker (see the header).
//
// Invariants: a borrowed ExifTool instance always goes back to the pool
// before its answer is looked at; the file's budget reservation ends on every
// path out of process_one_file; a planned thumbnail starts from a clean slate
// (outdated images and stale markers of the file are removed first), because
// the catalogue's record, not the store, says whether it is current.
#include "morvane/catalog/processing/file_work.h"

#include <cmath>

#include <fmt/format.h>

#include "morvane/catalog/decoding/decode_routes.h"
#include "morvane/catalog/inference/descriptor_input.h"
#include "morvane/catalog/inference/dino_hash.h"
#include "morvane/catalog/fingerprint/perceptual_hash.h"
#include "morvane/catalog/processing/thumbnail_results.h"
#include "morvane/catalog/video/video_descriptor.h"
#include "morvane/catalog/video/video_frames.h"
#include "morvane/catalog/video/video_probe.h"

namespace morvane::catalog {

std::string choose_file_outcome(const std::optional<std::string>& read_error, const FileWorkResult& result) {
  if (read_error) return fmt::format("read_failed: {}", *read_error);
  if (result.stale) return std::string(kStaleOutcome);
  if (result.unreadable) return "unreadable";
  if (result.metadata_failed) return "metadata_failed";
  if (result.fingerprint_failed) return "fingerprint_failed";
  if (result.thumbnail_error) return "thumbnail_failed";
  return "ok";
}

ExifToolPool::ExifToolPool(const std::optional<ExifToolCommand>& command, std::uint32_t instances) {
  if (!command) return;
  for (std::uint32_t i = 0; i < std::max(instances, 1u); ++i) idle_.push_back(std::make_unique<ExifToolSession>(*command));
}

ExifToolPool::~ExifToolPool() = default;

std::unique_ptr<ExifToolSession> ExifToolPool::take(const std::function<bool()>& stop) {
  std::unique_lock lock(mutex_);
  while (idle_.empty()) {
    if (stop && stop()) return nullptr;
    returned_.wait_for(lock, std::chrono::milliseconds(100));
  }
  auto session = std::move(idle_.back());
  idle_.pop_back();
  return session;
}

void ExifToolPool::give_back(std::unique_ptr<ExifToolSession> session) {
  {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(session));
  }
  returned_.notify_one();
}

std::size_t ExifToolPool::idle() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

unsigned video_frame_parallelism(std::uint32_t readers) { return readers == 0 ? 1u : std::min(readers, 4u); }

namespace {

bool usable_duration(const std::optional<double>& d) { return d && std::isfinite(*d) && *d > 0.0; }

ThumbnailRequest thumbnail_request_for(const FileRecord& file, std::optional<double> duration) {
  ThumbnailRequest r;
  r.duration_secs = duration;
  r.uuid = file.uuid;
  r.path = file.full_path;
  r.ext = file.ext;
  r.availability = file.availability;
  r.file_id = file.id;
  r.mtime_ms = file.mtime_ms;
  r.is_video = is_video_kind(file.kind);
  return r;
}

}  // namespace

FileWorkResult process_one_file(LoadedFile item, const WorkerContext& worker) {
  const PlannedFile& planned = *item.planned;
  const FileRecord& file = *planned.file;
  const ProcessingContext& ctx = *worker.context;
  FileWorkResult result;
  result.stale = item.stale;
  result.is_video = is_video_kind(file.kind);

  const std::uint64_t reservation = static_cast<std::uint64_t>(std::max<std::int64_t>(file.size, 0));
  bool holds_budget = item.bytes.has_value();
  auto give_back_budget = [&] {
    if (holds_budget && worker.budget) release_memory_budget(*worker.budget, reservation);
    holds_budget = false;
  };
  struct Finish {
    std::function<void()> f;
    ~Finish() { f(); }
  } finish{[&] {
    item.bytes.reset();
    give_back_budget();
  }};

  if (item.stale) return result;
  auto stopping = [] { return scan_cancel_requested(); };

  std::optional<double> known_duration = file.duration_secs;
  if (planned.needs_metadata) {
    std::unique_ptr<ExifToolSession> session;
    {
      auto span = start_timing_span(TimingStage::MetadataSessionWait);
      session = worker.exiftool ? worker.exiftool->take(stopping) : nullptr;
    }
    if (!session) return result;
    CatalogResult<std::optional<MediaMetadata>> read = std::optional<MediaMetadata>{};
    {
      auto span = start_timing_span(TimingStage::MetadataExiftool);
      read = read_exiftool_metadata(*session, file.full_path);
    }
    worker.exiftool->give_back(std::move(session));
    MediaMetadata metadata;
    if (!read) {
      metadata.error = fmt::format("exiftool failed: {}", read.error().to_string());
    } else if (!*read) {
      metadata.error = "exiftool returned no record for this file";
    } else {
      metadata = std::move(**read);
    }
    metadata = apply_file_mtime_capture_time(std::move(metadata), file.mtime_ms);
    std::string state = "ok";
    if (metadata.error) {
      record_file_error_text(ctx.error_sink, "metadata", file.full_path, *metadata.error);
      result.metadata_failed = true;
      state = "error";
    }
    if (metadata.duration_secs) known_duration = metadata.duration_secs;
    result.metadata = MetadataUpdate{std::move(metadata), std::move(state)};
  }
  if (stopping()) return result;

  if (planned.needs_hash) {
    FingerprintEntry entry{"blake3", std::nullopt};
    if (item.read_error) {
      record_file_error_text(ctx.error_sink, "content", file.full_path, *item.read_error);
      result.unreadable = true;
    } else if (item.bytes) {
      auto span = start_timing_span(TimingStage::HashMemory);
      const auto digest = blake3_digest(*item.bytes);
      entry.value = std::vector<std::uint8_t>(digest.begin(), digest.end());
    } else if (item.stream_digest) {
      entry.value = std::vector<std::uint8_t>(item.stream_digest->begin(), item.stream_digest->end());
    } else {
      result.unreadable = true;
    }
    result.fingerprints.push_back(std::move(entry));
  }

  if (!ctx.media_settings || stopping()) return result;
  const MediaSettings& media = *ctx.media_settings;
  const bool fingerprints_wanted = planned.needs_fingerprints && !result.unreadable;
  const bool thumbnail_wanted = planned.needs_thumbnail;
  ThumbnailRequest request = thumbnail_request_for(file, usable_duration(known_duration) ? known_duration
                                                                                         : file.duration_secs);
  // A stop or a missing outside tool is no property of the file: remember
  // no failure for it.
  auto transient = [&] { return stopping() || worker.ffmpeg_missing; };
  auto recordable = [&] { return !transient(); };
  if (thumbnail_wanted) remove_thumbnail_files(media.thumbnail_folder, file.uuid);

  if (!result.is_video) {
    std::optional<CatalogResult<DecodedImage>> decoded;
    if (fingerprints_wanted || thumbnail_wanted) {
      auto span = start_timing_span(TimingStage::PictureDecode);
      std::optional<std::span<const std::uint8_t>> content;
      if (item.bytes) content = std::span<const std::uint8_t>(*item.bytes);
      decoded = decode_image(file.full_path, content, file.ext, false);
    }
    // The bytes are no longer needed: give their budget back before the
    // slower steps.
    item.bytes.reset();
    give_back_budget();
    if (decoded && *decoded) {
      if (stopping()) return result;
      const DecodedImage& picture = **decoded;
      if (thumbnail_wanted) {
        auto span = start_timing_span(TimingStage::ThumbnailWrite);
        auto written = write_still_thumbnail(media.thumbnail_folder, request, picture, media.thumbnail_format,
                                             media.thumbnail_quality);
        if (!written) record_file_error(media.error_sink, "thumbnail", file.full_path, written.error());
      }
      if (fingerprints_wanted) {
        PerceptualHashes hashes;
        {
          auto span = start_timing_span(TimingStage::FingerprintPerceptual);
          hashes = compute_perceptual_hashes(picture);
        }
        auto entries = perceptual_fingerprint_entries(hashes);
        const bool any = std::any_of(entries.begin(), entries.end(), [](const auto& e) { return e.value.has_value(); });
        for (auto& e : entries) result.fingerprints.push_back(std::move(e));
        if (media.sscd_loaded()) {
          auto span = start_timing_span(TimingStage::FingerprintSscdCrop);
          DecodedImage crop = prepare_descriptor_input(picture);
          result.sscd_input = std::vector<std::uint8_t>(crop.bytes().begin(), crop.bytes().end());
          result.sscd_prepared = true;
        }
        if (media.dino_active()) {
          auto hash = compute_dino_hashes(*media.models->dino, picture);
          if (hash) {
            result.fingerprints.push_back({"dinohash", std::vector<std::uint8_t>(hash->begin(), hash->end())});
          } else {
            record_file_error(media.error_sink, "dino", file.full_path, hash.error());
            result.fingerprints.push_back({"dinohash", std::nullopt});
          }
        }
        (any ? result.fingerprinted : result.fingerprint_failed) = true;
      }
    } else if (decoded) {
      record_file_error(media.error_sink, "decode", file.full_path, decoded->error());
      if (fingerprints_wanted) {
        for (std::string_view algo : {"pdq", "p_hash", "d_hash", "wavelet", "zernike"}) {
          result.fingerprints.push_back({std::string(algo), std::nullopt});
        }
        if (media.sscd_loaded()) result.fingerprints.push_back({"sscd", std::nullopt});
        if (media.dino_active()) result.fingerprints.push_back({"dinohash", std::nullopt});
        result.fingerprint_failed = true;
      }
    }
    if (thumbnail_wanted && !stopping()) {
      auto span = start_timing_span(TimingStage::ThumbnailEnsure);
      auto outcome = ensure_still_thumbnail(media.thumbnail_folder, request, media.thumbnail_format,
                                            media.thumbnail_quality, ExistingImage::Fresh, recordable);
      end_timing_span(span);
      record_thumbnail_outcome(request, file.size, file.mtime_ms, "still", outcome, media.thumbnail_folder,
                               media.error_sink, !outcome && transient(), result);
    }
    return result;
  }

  // Video.
  item.bytes.reset();
  give_back_budget();
  const unsigned parallelism = video_frame_parallelism(worker.limits.readers);
  VideoFrames frames;
  frames.path = file.full_path;
  frames.parallelism = parallelism;
  if (fingerprints_wanted) {
    std::optional<CatalogError> failure;
    double duration = 0.0;
    if (usable_duration(known_duration)) {
      duration = *known_duration;
    } else {
      auto span = start_timing_span(TimingStage::VideoProbe);
      auto probed = probe_video_duration(file.full_path);
      if (probed) {
        duration = *probed;
      } else {
        failure = probed.error();
      }
    }
    std::optional<VideoDescriptor> described;
    if (!failure) {
      const auto moments = video_sample_moments(duration);
      CatalogResult<std::vector<FrameResult>> extracted = std::vector<FrameResult>{};
      {
        auto span = start_timing_span(TimingStage::VideoFrames);
        extracted = extract_video_frames(file.full_path, moments, parallelism);
      }
      if (!extracted) {
        failure = extracted.error();
      } else {
        for (std::size_t k = 0; k < extracted->size() && k < moments.size(); ++k) {
          if ((*extracted)[k]) frames.frames.emplace_back(moments[k], std::move(*(*extracted)[k]));
        }
        if (frames.frames.empty()) {
          failure = CatalogError::other(fmt::format("no frame of {} could be decoded", file.full_path));
        } else {
          std::vector<DecodedImage> copies;
          copies.reserve(frames.frames.size());
          for (const auto& f : frames.frames) copies.push_back(f.second.clone());
          auto span = start_timing_span(TimingStage::VideoDescribe);
          auto per_frame = describe_video_frames(copies, *media.models);
          if (!per_frame) {
            failure = per_frame.error();
          } else {
            described = aggregate_frame_descriptors(*per_frame, duration);
          }
        }
      }
    }
    if (failure) {
      record_file_error(media.error_sink, "video_fingerprint", file.full_path, *failure);
      // Without FFmpeg nothing about the video is known: store no failed
      // attempt, so the next scan with FFmpeg tries again.
      if (!worker.ffmpeg_missing) {
        if (media.sscd_loaded()) result.fingerprints.push_back({"vsscd", std::nullopt});
        if (media.dino_active()) result.fingerprints.push_back({"vdino", std::nullopt});
      }
      result.fingerprint_failed = true;
    } else {
      if (media.sscd_loaded()) {
        FingerprintEntry e{"vsscd", std::nullopt};
        if (described && described->sscd) e.value = float_vector_bytes(*described->sscd);
        result.fingerprints.push_back(std::move(e));
      }
      if (media.dino_active()) {
        FingerprintEntry e{"vdino", std::nullopt};
        if (described && described->dino) e.value = std::vector<std::uint8_t>(described->dino->begin(), described->dino->end());
        result.fingerprints.push_back(std::move(e));
      }
      result.fingerprinted = true;
    }
  }
  if (thumbnail_wanted && !stopping()) {
    request.duration_secs = usable_duration(known_duration) ? known_duration : file.duration_secs;
    auto span = start_timing_span(TimingStage::VideoThumbnail);
    auto outcome = ensure_motion_preview(media.thumbnail_folder, request, media.thumbnail_quality, frames,
                                         ExistingImage::Fresh, recordable);
    end_timing_span(span);
    record_thumbnail_outcome(request, file.size, file.mtime_ms, "motion", outcome, media.thumbnail_folder,
                             media.error_sink, !outcome && transient(), result);
  }
  return result;
}

}  // namespace morvane::catalog
