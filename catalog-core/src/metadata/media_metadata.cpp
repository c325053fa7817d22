// From ExifTool's JSON answer to a MediaMetadata record.
//
// Each field has one tag (or a tag and its fallback), a type and a range;
// a tag that is missing, of the wrong shape or out of range leaves its
// field absent and never fails the read. Only an answer that is not one
// JSON array is an error.
#include "morvane/catalog/metadata/media_metadata.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "morvane/base/text/utf8.h"
#include "morvane/catalog/metadata/capture_time.h"
#include "morvane/catalog/exiftool/exiftool_session.h"
#include "morvane/catalog/metadata/tag_values.h"

namespace morvane::catalog {
namespace {

// Drops an infinite or NaN value so that it reads as absent. An absent value passes through
// unchanged.
std::optional<double> finite(std::optional<double> v) {
  if (v && !std::isfinite(*v)) return std::nullopt;
  return v;
}

// Keeps a value only inside the closed range [lo, hi]. When hi is HUGE_VAL, positive infinity
// still passes. For example, a latitude of 91 becomes absent and one of -90 is kept.
std::optional<double> in_range(std::optional<double> v, double lo, double hi) {
  if (v && *v >= lo && *v <= hi) return v;  // NaN fails both comparisons
  return std::nullopt;
}

std::optional<std::string> text_or(const nlohmann::json& tags, std::string_view first, std::string_view second) {
  if (auto v = value_text(tags, first)) return v;
  return value_text(tags, second);
}

// The first tag counts only when it is finite. Otherwise the second tag's value is returned
// exactly as value_number gives it.
std::optional<double> number_or(const nlohmann::json& tags, std::string_view first, std::string_view second) {
  if (auto v = finite(value_number(tags, first))) return v;
  return value_number(tags, second);
}

// substr clamps to the string's length, so a string shorter than the prefix compares unequal
// instead of throwing.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

MediaMetadata metadata_from_tags(const nlohmann::json& tags) {
  MediaMetadata m;
  const auto mime = value_text(tags, "MIMEType");
  // A missing MIMEType counts as not a video. The flag is passed on to read_capture_time.
  const bool is_video = mime && starts_with(*mime, "video/");

  // Without a capture time, taken_at and taken_source stay unset, so apply_file_mtime_capture_time
  // can fill them later.
  if (auto capture = read_capture_time(tags, is_video)) {
    m.taken_at = capture->taken_at;
    m.taken_source = std::move(capture->taken_source);
  }
  // ExifImageWidth is used when ImageWidth is absent or not finite. The value is rounded to the
  // nearest integer, e.g. 4031.6 becomes 4032.
  m.width = round_to_i64(number_or(tags, "ImageWidth", "ExifImageWidth"));
  m.height = round_to_i64(number_or(tags, "ImageHeight", "ExifImageHeight"));
  // Orientation is kept only when it rounds to a whole number from 1 to 8; 0 or 9 leave it absent.
  if (auto o = round_to_i64(value_number(tags, "Orientation")); o && *o >= 1 && *o <= 8) m.orientation = o;
  // A negative duration is dropped. Positive infinity is kept, because the upper bound is
  // HUGE_VAL.
  m.duration_secs = in_range(value_number(tags, "Duration"), 0.0, HUGE_VAL);
  m.make = value_text(tags, "Make");
  m.model = value_text(tags, "Model");
  m.lens = text_or(tags, "LensModel", "LensID");
  m.iso = round_to_i64(value_number(tags, "ISO"));
  m.f_number = value_number(tags, "FNumber");
  m.exposure_time = value_number(tags, "ExposureTime");
  m.focal_length = value_number(tags, "FocalLength");
  m.flash = value_text(tags, "Flash");
  m.subject_distance = in_range(value_number(tags, "SubjectDistance"), 0.0, HUGE_VAL);
  m.gps_lat = in_range(value_number(tags, "GPSLatitude"), -90.0, 90.0);
  m.gps_lon = in_range(value_number(tags, "GPSLongitude"), -180.0, 180.0);
  m.gps_alt = value_number(tags, "GPSAltitude");
  m.gps_img_direction = in_range(value_number(tags, "GPSImgDirection"), 0.0, 360.0);
  m.gps_img_direction_ref = value_text(tags, "GPSImgDirectionRef");
  m.original_file_name = value_text(tags, "OriginalFileName");
  m.sequence_number = round_to_i64(number_or(tags, "SequenceNumber", "ImageNumber"));
  m.camera_serial_number = text_or(tags, "CameraSerialNumber", "SerialNumber");
  m.image_unique_id = value_text(tags, "ImageUniqueID");
  m.software = value_text(tags, "Software");
  m.color_space = value_text(tags, "ColorSpace");
  m.content_identifier = value_text(tags, "ContentIdentifier");
  // The MIME type is stored as ExifTool gave it; estimate_quality lowercases its own copy.
  m.mime_type = mime;
  m.error = value_text(tags, "Error");
  // This must come last, because estimate_quality reads the width, height, duration and MIME type
  // already set on m.
  m.quality = estimate_quality(tags, m);
  return m;
}

// Tries the following in order: a lossless type, the JPEG estimate, raw or DNG types, a TIFF
// compression code, a Quality tag, and finally a size-per-pixel formula. The first one that gives
// an answer wins.
std::optional<double> estimate_quality(const nlohmann::json& tags, const MediaMetadata& record) {
  const std::string mime = record.mime_type ? base::ascii_lower(*record.mime_type) : std::string();

  if (mime == "image/png" || mime == "image/bmp" || mime == "image/gif") return 100.0;
  if (mime == "image/jpeg") {
    // A JPEG without a finite JPEGQualityEstimate falls through to the Quality tag and then the
    // size formula.
    if (const auto q = finite(value_number(tags, "JPEGQualityEstimate"))) return std::clamp(*q, 0.0, 100.0);
  }
  if (starts_with(mime, "image/x-") || mime == "image/dng") return 100.0;
  if (mime == "image/tiff") {
    const auto c = round_to_i64(value_number(tags, "Compression"));
    // A TIFF whose Compression is one of these codes scores 100. Any other code falls through to
    // the later checks.
    if (c && (*c == 1 || *c == 5 || *c == 8 || *c == 32746 || *c == 32773 || *c == 32946)) return 100.0;
  }
  if (const auto q = in_range(value_number(tags, "Quality"), 0.0, 100.0)) return q;

  const auto size = value_number(tags, "FileSize");
  // A zero or negative file size, or a missing dimension, gives no estimate.
  if (!size || !(*size > 0) || !record.width || !record.height) return std::nullopt;
  const double pixels = static_cast<double>(*record.width) * static_cast<double>(*record.height);
  if (!(pixels > 0)) return std::nullopt;
  // Example: 2,000,000 bytes over 4000×3000 = 12,000,000 pixels gives 16,000,000 / 12,000,000 ≈
  // 1.333 bits per pixel.
  const double bits_per_pixel = *size * 8.0 / pixels;

  double x = 0;
  if (starts_with(mime, "video/")) {
    if (!record.duration_secs || !(*record.duration_secs > 0)) return std::nullopt;
    // For a video, x is the bits per pixel divided by the duration in seconds and then by 5.
    x = bits_per_pixel / *record.duration_secs / 5.0;
  } else if (mime == "image/heic" || mime == "image/heif" || mime == "image/avif" || mime == "image/heic-sequence" ||
             mime == "image/heif-sequence") {
    x = bits_per_pixel / 0.55;
  } else if (mime == "image/webp") {
    x = bits_per_pixel / 0.8;
  } else {
    // Continuing the example for any other type: 1.333 / 1.2 ≈ 1.111.
    x = bits_per_pixel / 1.2;
  }
  // Computes 100·(1−e^−x), rounded to one decimal. With x = 1.111, e^−x ≈ 0.3292, giving 67.08,
  // which rounds to 67.1. x = 0 gives 0, and a large x approaches 100.
  const double estimate = std::round(100.0 * (1.0 - std::exp(-x)) * 10.0) / 10.0;
  if (!std::isfinite(estimate)) return std::nullopt;
  return std::clamp(estimate, 0.0, 100.0);
}

CatalogResult<nlohmann::json> parse_exiftool_array(std::string_view text) {
  text = base::trim_unicode_whitespace(text);
  // An answer that does not start with '[' is rejected before parsing, so a JSON object or scalar
  // never reaches the parser.
  if (text.empty() || text.front() != '[') {
    return std::unexpected(CatalogError::json("expected a JSON array from exiftool"));
  }
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(CatalogError::json(e.what()));
  }
}

CatalogResult<std::optional<MediaMetadata>> parse_exiftool_answer(std::string_view answer) {
  // An empty or whitespace-only answer is a success with no record, not an error.
  if (base::trim_unicode_whitespace(answer).empty()) return std::optional<MediaMetadata>{};
  auto doc = parse_exiftool_array(answer);
  if (!doc) return std::unexpected(std::move(doc.error()));
  // An empty array also means no record. When the array has several elements, only the first one
  // is read.
  if (doc->empty()) return std::optional<MediaMetadata>{};
  return std::optional<MediaMetadata>{metadata_from_tags((*doc)[0])};
}

CatalogResult<std::optional<MediaMetadata>> read_exiftool_metadata(ExifToolSession& session, std::string_view path) {
  auto answer = run_exiftool_request(session, path);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return parse_exiftool_answer(*answer);
}

MediaMetadata apply_file_mtime_capture_time(MediaMetadata metadata, std::int64_t mtime_ms) {
  if (metadata.taken_at) return metadata;
  std::int64_t secs = mtime_ms / 1000;
  // Rounds the seconds toward negative infinity. For example, -1500 ms divides to -1, the
  // remainder -500 is negative, so secs becomes -2 and taken_at is -2000. For 1500 ms, taken_at is
  // 1000.
  if (mtime_ms % 1000 < 0) --secs;  // toward negative infinity
  metadata.taken_at = secs * 1000;
  // The closing stages' grouping query tests for this exact text to spot capture times that came
  // from the file's modification time.
  metadata.taken_source = "file_mtime";
  return metadata;
}

}  // namespace morvane::catalog
