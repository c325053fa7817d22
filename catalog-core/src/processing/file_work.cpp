// Per-file work of a processing worker (see the header).
//
// Invariants: a borrowed ExifTool instance always goes back to the pool
// before its answer is looked at; the file's budget reservation ends on every
// path out of process_one_file (HeldBytes); a planned thumbnail starts from a clean slate
// (outdated images and stale markers of the file are removed first), because
// the catalogue's record, not the store, says whether it is current.
#include "morvane/catalog/processing/file_work.h"

#include <cmath>

#include <fmt/format.h>

#include "morvane/catalog/decoding/decode_routes.h"
#include "morvane/catalog/inference/descriptor_input.h"
#include "morvane/catalog/inference/dino_hash.h"
#include "morvane/catalog/fingerprint/perceptual_hash.h"
#include "morvane/catalog/processing/processing_engine.h"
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

bool stopping() { return scan_cancel_requested(); }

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

// The file's bytes and the budget reservation they hold. Both go back once:
// as soon as no step needs the bytes any more, at the latest when the work
// on the file ends.
class HeldBytes {
 public:
  HeldBytes(LoadedFile& item, MemoryBudget* budget, ReadBuffers* buffers)
      : item_(item),
        budget_(budget),
        buffers_(buffers),
        reservation_(static_cast<std::uint64_t>(std::max<std::int64_t>(item.planned->file->size, 0))),
        held_(item.bytes.has_value()) {}
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;
  ~HeldBytes() { release(); }

  void release() {
    if (item_.bytes && buffers_) buffers_->give_back(std::move(*item_.bytes));
    item_.bytes.reset();
    item_.open_file.reset();
    if (held_ && budget_) release_memory_budget(*budget_, reservation_);
    held_ = false;
  }

 private:
  LoadedFile& item_;
  MemoryBudget* budget_;
  ReadBuffers* buffers_;
  std::uint64_t reservation_;
  bool held_;
};

// Reads the file's metadata through a pooled ExifTool instance into the
// result; a duration found there replaces the stored one. False when the
// run stops before an instance is free.
bool read_metadata(const FileRecord& file, const WorkerContext& worker, std::optional<double>& known_duration,
                   FileWorkResult& result) {
  std::unique_ptr<ExifToolSession> session;
  {
    auto span = start_timing_span(TimingStage::MetadataSessionWait);
    session = worker.exiftool ? worker.exiftool->take(stopping) : nullptr;
  }
  if (!session) return false;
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
    record_file_error_text(worker.context->error_sink, "metadata", file.full_path, *metadata.error);
    result.metadata_failed = true;
    state = "error";
  }
  if (metadata.duration_secs) known_duration = metadata.duration_secs;
  result.metadata = MetadataUpdate{std::move(metadata), std::move(state)};
  return true;
}

// The content digest: from the bytes in memory, or as the reader streamed it.
void hash_content(const LoadedFile& item, const FileRecord& file, const ProcessingContext& ctx,
                  FileWorkResult& result) {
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

bool ffmpeg_missing(const WorkerContext& worker) { return worker.ffmpeg_missing && worker.ffmpeg_missing(); }

// What the photo and the video steps share about one file.
struct MediaWork {
  const FileRecord& file;
  const WorkerContext& worker;
  const MediaSettings& media;
  ThumbnailRequest request;
  bool fingerprints_wanted = false;
  bool thumbnail_wanted = false;

  // A stop or a missing outside tool is no property of the file: no failure
  // is remembered for it.
  bool transient() const { return stopping() || ffmpeg_missing(worker); }
};

// Makes sure the file's image is there (`ensure` gets whether a failure of
// its own may be remembered) and records the outcome.
template <class Ensure>
void ensure_thumbnail(const MediaWork& work, TimingStage stage, std::string_view kind, Ensure&& ensure,
                      FileWorkResult& result) {
  if (!work.thumbnail_wanted || stopping()) return;
  const std::function<bool()> recordable = [&work] { return !work.transient(); };
  auto span = start_timing_span(stage);
  auto outcome = ensure(recordable);
  end_timing_span(span);
  record_thumbnail_outcome(work.request, work.file.size, work.file.mtime_ms, kind, outcome,
                           work.media.thumbnail_folder, work.media.error_sink, !outcome && work.transient(), result);
}

// Perceptual hashes, the SSCD input crop and the DINO hash of a decoded
// picture.
void fingerprint_picture(const MediaWork& work, const DecodedImage& picture, FileWorkResult& result) {
  const MediaSettings& media = work.media;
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
      record_file_error(media.error_sink, "dino", work.file.full_path, hash.error());
      result.fingerprints.push_back({"dinohash", std::nullopt});
    }
  }
  (any ? result.fingerprinted : result.fingerprint_failed) = true;
}

// A picture that cannot be decoded: every algorithm the plan asked for gets
// a failed attempt.
void record_undecodable_picture(const MediaWork& work, const CatalogError& error, FileWorkResult& result) {
  const MediaSettings& media = work.media;
  record_file_error(media.error_sink, "decode", work.file.full_path, error);
  if (!work.fingerprints_wanted) return;
  for (std::string_view algo : {"pdq", "p_hash", "d_hash", "wavelet", "zernike"}) {
    result.fingerprints.push_back({std::string(algo), std::nullopt});
  }
  if (media.sscd_loaded()) result.fingerprints.push_back({"sscd", std::nullopt});
  if (media.dino_active()) result.fingerprints.push_back({"dinohash", std::nullopt});
  result.fingerprint_failed = true;
}

// A photo is decoded once, for its thumbnail and its fingerprints.
void process_photo(const MediaWork& work, LoadedFile& item, HeldBytes& held, FileWorkResult& result) {
  const MediaSettings& media = work.media;
  std::optional<CatalogResult<DecodedImage>> decoded;
  if (work.fingerprints_wanted || work.thumbnail_wanted) {
    auto span = start_timing_span(TimingStage::PictureDecode);
    if (const auto& hook = engine_hooks().before_decode) hook(work.file);
    std::optional<ImageInput> content;
    if (item.bytes) {
      content = ImageInput(*item.bytes);
    } else if (item.open_file) {
      // Never read past the size the file was planned (and hashed) with.
      auto input = image_input_of_file(item.open_file->get(), work.file.full_path);
      if (!input) {
        decoded = std::unexpected(input.error());
      } else {
        content = ImageInput::file(item.open_file->get(),
                                   std::min(input->size(), static_cast<std::uint64_t>(work.file.size)));
      }
    }
    if (!decoded) decoded = decode_image(work.file.full_path, content, work.file.ext, false);
  }
  // The bytes are no longer needed: give their budget back before the
  // slower steps.
  held.release();
  if (decoded && *decoded) {
    if (stopping()) return;
    const DecodedImage& picture = **decoded;
    if (work.thumbnail_wanted) {
      auto span = start_timing_span(TimingStage::ThumbnailWrite);
      auto written = write_still_thumbnail(media.thumbnail_folder, work.request, picture, media.thumbnail_format,
                                           media.thumbnail_quality);
      if (!written) record_file_error(media.error_sink, "thumbnail", work.file.full_path, written.error());
    }
    if (work.fingerprints_wanted) fingerprint_picture(work, picture, result);
  } else if (decoded) {
    record_undecodable_picture(work, decoded->error(), result);
  }
  ensure_thumbnail(work, TimingStage::ThumbnailEnsure, "still", [&](const std::function<bool()>& recordable) {
    return ensure_still_thumbnail(media.thumbnail_folder, work.request, media.thumbnail_format,
                                  media.thumbnail_quality, ExistingImage::Fresh, recordable);
  }, result);
}

// The video descriptor from frames sampled over the duration; the decoded
// frames stay in `frames` for the motion preview.
CatalogResult<VideoDescriptor> describe_video(const MediaWork& work, const std::optional<double>& known_duration,
                                              VideoFrames& frames) {
  const FileRecord& file = work.file;
  double duration = 0.0;
  if (usable_duration(known_duration)) {
    duration = *known_duration;
  } else {
    auto span = start_timing_span(TimingStage::VideoProbe);
    auto probed = probe_video_duration(file.full_path);
    if (!probed) return std::unexpected(probed.error());
    duration = *probed;
  }
  const auto moments = video_sample_moments(duration);
  CatalogResult<std::vector<FrameResult>> extracted = std::vector<FrameResult>{};
  {
    auto span = start_timing_span(TimingStage::VideoFrames);
    extracted = extract_video_frames(file.full_path, moments, frames.parallelism);
  }
  if (!extracted) return std::unexpected(extracted.error());
  for (std::size_t k = 0; k < extracted->size() && k < moments.size(); ++k) {
    if ((*extracted)[k]) frames.frames.emplace_back(moments[k], std::move(*(*extracted)[k]));
  }
  if (frames.frames.empty()) {
    return std::unexpected(CatalogError::other(fmt::format("no frame of {} could be decoded", file.full_path)));
  }
  std::vector<DecodedImage> copies;
  copies.reserve(frames.frames.size());
  for (const auto& f : frames.frames) copies.push_back(f.second.clone());
  auto span = start_timing_span(TimingStage::VideoDescribe);
  auto per_frame = describe_video_frames(copies, *work.media.models);
  if (!per_frame) return std::unexpected(per_frame.error());
  return aggregate_frame_descriptors(*per_frame, duration);
}

void record_video_fingerprints(const MediaWork& work, const CatalogResult<VideoDescriptor>& described,
                               FileWorkResult& result) {
  const MediaSettings& media = work.media;
  if (!described) {
    record_file_error(media.error_sink, "video_fingerprint", work.file.full_path, described.error());
    // Without FFmpeg nothing about the video is known: store no failed
    // attempt, so the next scan with FFmpeg tries again.
    if (!ffmpeg_missing(work.worker)) {
      if (media.sscd_loaded()) result.fingerprints.push_back({"vsscd", std::nullopt});
      if (media.dino_active()) result.fingerprints.push_back({"vdino", std::nullopt});
    }
    result.fingerprint_failed = true;
    return;
  }
  if (media.sscd_loaded()) {
    FingerprintEntry e{"vsscd", std::nullopt};
    if (described->sscd) e.value = float_vector_bytes(*described->sscd);
    result.fingerprints.push_back(std::move(e));
  }
  if (media.dino_active()) {
    FingerprintEntry e{"vdino", std::nullopt};
    if (described->dino) e.value = std::vector<std::uint8_t>(described->dino->begin(), described->dino->end());
    result.fingerprints.push_back(std::move(e));
  }
  result.fingerprinted = true;
}

// FFmpeg reads a video from its path: the bytes in memory are not needed.
void process_video(const MediaWork& work, HeldBytes& held, const std::optional<double>& known_duration,
                   FileWorkResult& result) {
  held.release();
  VideoFrames frames;
  frames.path = work.file.full_path;
  frames.parallelism = video_frame_parallelism(work.worker.limits.readers);
  if (work.fingerprints_wanted) record_video_fingerprints(work, describe_video(work, known_duration, frames), result);
  ensure_thumbnail(work, TimingStage::VideoThumbnail, "motion", [&](const std::function<bool()>& recordable) {
    return ensure_motion_preview(work.media.thumbnail_folder, work.request, work.media.thumbnail_quality, frames,
                                 ExistingImage::Fresh, recordable);
  }, result);
}

}  // namespace

namespace {

void work_on_file(LoadedFile& item, const WorkerContext& worker, FileWorkResult& result) {
  const PlannedFile& planned = *item.planned;
  const FileRecord& file = *planned.file;
  const ProcessingContext& ctx = *worker.context;
  HeldBytes held(item, worker.budget, worker.buffers);
  if (item.stale) return;

  std::optional<double> known_duration = file.metadata.duration_secs;
  if (planned.needs_metadata && !read_metadata(file, worker, known_duration, result)) return;
  if (stopping()) return;
  if (planned.needs_hash) hash_content(item, file, ctx, result);
  if (!ctx.media_settings || stopping()) return;

  MediaWork work{.file = file,
                 .worker = worker,
                 .media = *ctx.media_settings,
                 .request = thumbnail_request_for(
                     file, usable_duration(known_duration) ? known_duration : file.metadata.duration_secs),
                 .fingerprints_wanted = planned.needs_fingerprints && !result.unreadable,
                 .thumbnail_wanted = planned.needs_thumbnail};
  if (work.thumbnail_wanted) remove_thumbnail_files(work.media.thumbnail_folder, file.uuid);
  if (result.is_video) {
    process_video(work, held, known_duration, result);
  } else {
    process_photo(work, item, held, result);
  }
}

}  // namespace

FileWorkResult process_one_file(LoadedFile item, const WorkerContext& worker) {
  const FileRecord& file = *item.planned->file;
  FileWorkResult result;
  result.stale = item.stale;
  result.is_video = is_video_kind(file.kind);
  try {
    work_on_file(item, worker, result);
  } catch (const std::exception& e) {
    // Memory running out on one huge picture (decoders throw bad_alloc) is
    // this file's failure, not the run's. Nothing is stored as a failed
    // attempt: with more memory free the next scan may succeed.
    const std::string text = dynamic_cast<const std::bad_alloc*>(&e) != nullptr
                                 ? std::string("not enough memory to process the file")
                                 : fmt::format("processing the file failed: {}", e.what());
    record_file_error_text(worker.context->error_sink, "decode", file.full_path, text);
    std::erase_if(result.fingerprints, [](const FingerprintEntry& f) { return f.algo != "blake3"; });
    result.sscd_input.reset();
    result.sscd_prepared = false;
    result.fingerprinted = false;
    if (item.planned->needs_fingerprints) result.fingerprint_failed = true;
    if (item.planned->needs_thumbnail && !result.thumbnail) {
      result.thumbnail_error = text;
      result.thumbnail_error_transient = true;
    }
  }
  return result;
}

}  // namespace morvane::catalog
