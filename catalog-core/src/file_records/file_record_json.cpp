#include "morvane/catalog/file_records/file_record_json.h"

#include <cmath>

#include "morvane/catalog/file_records/vault_mark.h"

namespace morvane::catalog {
namespace {

using Json = nlohmann::ordered_json;

template <class T>
Json optional_value(const std::optional<T>& value) {
  if (!value) return Json();
  if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(*value)) return Json();
  }
  return Json(*value);
}

}  // namespace

Json serialize_file_record(const FileRecord& r) {
  const MediaMetadata& m = r.metadata;
  Json out = Json::object();
  out["id"] = r.id;
  out["uuid"] = r.uuid;
  out["sourceId"] = r.source_id;
  out["relPath"] = r.rel_path;
  out["fullPath"] = r.full_path;
  out["name"] = r.name;
  out["ext"] = r.ext;
  out["kind"] = r.kind;
  out["size"] = r.size;
  out["mtimeMs"] = r.mtime_ms;
  out["availability"] = r.availability;
  out["takenAt"] = optional_value(m.taken_at);
  out["takenSource"] = optional_value(m.taken_source);
  out["width"] = optional_value(m.width);
  out["height"] = optional_value(m.height);
  out["orientation"] = optional_value(m.orientation);
  out["durationSecs"] = optional_value(m.duration_secs);
  out["make"] = optional_value(m.make);
  out["model"] = optional_value(m.model);
  out["lens"] = optional_value(m.lens);
  out["iso"] = optional_value(m.iso);
  out["fNumber"] = optional_value(m.f_number);
  out["exposureTime"] = optional_value(m.exposure_time);
  out["focalLength"] = optional_value(m.focal_length);
  out["flash"] = optional_value(m.flash);
  out["subjectDistance"] = optional_value(m.subject_distance);
  out["gpsLat"] = optional_value(m.gps_lat);
  out["gpsLon"] = optional_value(m.gps_lon);
  out["gpsAlt"] = optional_value(m.gps_alt);
  out["gpsImgDirection"] = optional_value(m.gps_img_direction);
  out["gpsImgDirectionRef"] = optional_value(m.gps_img_direction_ref);
  out["originalFileName"] = optional_value(m.original_file_name);
  out["sequenceNumber"] = optional_value(m.sequence_number);
  out["cameraSerialNumber"] = optional_value(m.camera_serial_number);
  out["imageUniqueId"] = optional_value(m.image_unique_id);
  out["software"] = optional_value(m.software);
  out["colorSpace"] = optional_value(m.color_space);
  out["contentIdentifier"] = optional_value(m.content_identifier);
  out["mimeType"] = optional_value(m.mime_type);
  out["quality"] = optional_value(m.quality);
  out["metaState"] = r.meta_state;
  out["metaError"] = optional_value(m.error);
  out["scannedAt"] = r.scanned_at;
  out["missingAt"] = optional_value(r.missing_at);
  out["contentHash"] = optional_value(r.content_hash);
  out["hashVerifiedAt"] = optional_value(r.hash_verified_at);
  out["vault"] = r.vault ? vault_mark_json(*r.vault) : Json();
  return out;
}

}  // namespace morvane::catalog
