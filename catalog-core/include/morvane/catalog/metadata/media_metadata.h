// The typed capture metadata of one file, as ExifTool describes it.
//
// Every field is optional: absent when the tag was missing or unusable.
// Field names equal the columns of the `media_metadata` table, so the row
// writers and the readers map them one to one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "morvane/catalog/database/catalog_error.h"

namespace morvane::catalog {

class ExifToolSession;

struct MediaMetadata {
  std::optional<std::int64_t> taken_at;  // ms since 1970 UTC
  std::optional<std::string> taken_source;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::optional<std::int64_t> orientation;
  std::optional<double> duration_secs;
  std::optional<std::string> make;
  std::optional<std::string> model;
  std::optional<std::string> lens;
  std::optional<std::int64_t> iso;
  std::optional<double> f_number;
  std::optional<double> exposure_time;
  std::optional<double> focal_length;
  std::optional<std::string> flash;
  std::optional<double> subject_distance;
  std::optional<double> gps_lat;
  std::optional<double> gps_lon;
  std::optional<double> gps_alt;
  std::optional<double> gps_img_direction;
  std::optional<std::string> gps_img_direction_ref;
  std::optional<std::string> original_file_name;
  std::optional<std::int64_t> sequence_number;
  std::optional<std::string> camera_serial_number;
  std::optional<std::string> image_unique_id;
  std::optional<std::string> software;
  std::optional<std::string> color_space;
  std::optional<std::string> content_identifier;
  std::optional<std::string> mime_type;
  std::optional<double> quality;
  std::optional<std::string> error;

  bool operator==(const MediaMetadata&) const = default;
};

// Runs the fixed metadata request for `path` on the session (held
// exclusively by the caller) and parses the answer. No record (nullopt) for
// an empty answer or an empty JSON array; session errors pass unchanged.
CatalogResult<std::optional<MediaMetadata>> read_exiftool_metadata(ExifToolSession& session, std::string_view path);

// The parsing half of read_exiftool_metadata: the answer text of one
// request. Kind Json when the text is not one JSON array.
CatalogResult<std::optional<MediaMetadata>> parse_exiftool_answer(std::string_view answer);

// ExifTool's "-j" output: one JSON array, nothing but white space around
// it. Kind Json otherwise.
CatalogResult<nlohmann::json> parse_exiftool_array(std::string_view text);

// Fills the record from one ExifTool tag object (a non-object gives a
// record with every field absent).
MediaMetadata metadata_from_tags(const nlohmann::json& tags);

// The encoder-quality estimate from the tags and the record built so far
// (it reads `mime_type`, `width`, `height` and `duration_secs`).
std::optional<double> estimate_quality(const nlohmann::json& tags, const MediaMetadata& record);

// When the record has no capture time, takes the modification time rounded
// down to a whole second, with source "file_mtime".
MediaMetadata apply_file_mtime_capture_time(MediaMetadata metadata, std::int64_t mtime_ms);

}  // namespace morvane::catalog
