/*
 * Turns a FileRecord into an ordered JSON object with camelCase keys, and reads one back.
 * serialize_file_record writes every key in a fixed order. Missing optional values and non-finite
 * numbers become JSON null, and the vault mark comes from vault_mark_json. decode_file_record runs
 * the same key names through kFileRecordFields, where each entry pairs a key with a presence rule
 * (required, defaulted or optional) and a lambda that fills one FileRecord member.
 * base::read_json_record applies those entries. A record that passes through serialization uses
 * the same keys on both sides.
 */
#include "morvane/catalog/file_records/file_record_json.h"

#include <array>
#include <cmath>

#include "morvane/base/json/record_reader.h"
#include "morvane/catalog/file_records/vault_mark.h"

namespace morvane::catalog {
namespace {

using Json = nlohmann::ordered_json;

// Example: an empty optional gives null. A gps_alt of NaN or infinity also gives null, because
// JSON numbers cannot hold such values. 12.5 stays 12.5.
template <class T>
Json optional_value(const std::optional<T>& value) {
  if (!value) return Json();
  if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(*value)) return Json();
  }
  return Json(*value);
}

using base::read_json_field;
using P = base::FieldPresence;
using J = nlohmann::json;

// Any error from read_vault_mark is passed on unchanged. r.vault is set only when the mark reads
// successfully.
base::FieldRead read_vault(const J& value, FileRecord& r) {
  auto mark = read_vault_mark(value);
  if (!mark) return std::unexpected(std::move(mark.error()));
  r.vault = std::move(*mark);
  return {};
}

// Declaration order: the order of the array form and of the page's keys.
constexpr std::array<base::JsonField<FileRecord>, 47> kFileRecordFields{{
    {"id", P::required, [](const J& v, FileRecord& r) { return read_json_field(v, r.id); }},
    {"uuid", P::defaulted, [](const J& v, FileRecord& r) { return read_json_field(v, r.uuid); }},
    {"sourceId", P::required, [](const J& v, FileRecord& r) { return read_json_field(v, r.source_id); }},
    {"relPath", P::required, [](const J& v, FileRecord& r) { return read_json_field(v, r.rel_path); }},
    {"fullPath", P::required, [](const J& v, FileRecord& r) { return read_json_field(v, r.full_path); }},
    {"name", P::required, [](const J& v, FileRecord& r) { return read_json_field(v, r.name); }},
    {"ext", P::required, [](const J& v, FileRecord& r) { return read_json_field(v, r.ext); }},
    {"kind", P::required, [](const J& v, FileRecord& r) { return read_json_field(v, r.kind); }},
    {"size", P::required, [](const J& v, FileRecord& r) { return read_json_field(v, r.size); }},
    {"mtimeMs", P::required, [](const J& v, FileRecord& r) { return read_json_field(v, r.mtime_ms); }},
    {"availability", P::required, [](const J& v, FileRecord& r) { return read_json_field(v, r.availability); }},
    {"takenAt", P::optional, [](const J& v, FileRecord& r) { return read_json_field(v, r.metadata.taken_at); }},
    {"takenSource", P::optional, [](const J& v, FileRecord& r) { return read_json_field(v, r.metadata.taken_source); }},
    {"width", P::optional, [](const J& v, FileRecord& r) { return read_json_field(v, r.metadata.width); }},
    {"height", P::optional, [](const J& v, FileRecord& r) { return read_json_field(v, r.metadata.height); }},
    {"orientation", P::optional, [](const J& v, FileRecord& r) { return read_json_field(v, r.metadata.orientation); }},
    {"durationSecs", P::optional, [](const J& v, FileRecord& r) { return read_json_field(v, r.metadata.duration_secs); }},
    {"make", P::optional, [](const J& v, FileRecord& r) { return read_json_field(v, r.metadata.make); }},
    {"model", P::optional, [](const J& v, FileRecord& r) { return read_json_field(v, r.metadata.model); }},
    {"lens", P::optional, [](const J& v, FileRecord& r) { return read_json_field(v, r.metadata.lens); }},
    {"iso", P::optional, [](const J& v, FileRecord& r) { return read_json_field(v, r.metadata.iso); }},
    {"fNumber", P::optional, [](const J& v, FileRecord& r) { return read_json_field(v, r.metadata.f_number); }},
    {"exposureTime", P::optional, [](const J& v, FileRecord& r) { return read_json_field(v, r.metadata.exposure_time); }},
    {"focalLength", P::optional, [](const J& v, FileRecord& r) { return read_json_field(v, r.metadata.focal_length); }},
    {"flash", P::optional, [](const J& v, FileRecord& r) { return read_json_field(v, r.metadata.flash); }},
    {"subjectDistance", P::optional, [](const J& v, FileRecord& r) { return read_json_field(v, r.metadata.subject_distance); }},
    {"gpsLat", P::optional, [](const J& v, FileRecord& r) { return read_json_field(v, r.metadata.gps_lat); }},
    {"gpsLon", P::optional, [](const J& v, FileRecord& r) { return read_json_field(v, r.metadata.gps_lon); }},
    {"gpsAlt", P::optional, [](const J& v, FileRecord& r) { return read_json_field(v, r.metadata.gps_alt); }},
    {"gpsImgDirection", P::optional, [](const J& v, FileRecord& r) { return read_json_field(v, r.metadata.gps_img_direction); }},
    {"gpsImgDirectionRef", P::optional, [](const J& v, FileRecord& r) { return read_json_field(v, r.metadata.gps_img_direction_ref); }},
    {"originalFileName", P::optional, [](const J& v, FileRecord& r) { return read_json_field(v, r.metadata.original_file_name); }},
    {"sequenceNumber", P::optional, [](const J& v, FileRecord& r) { return read_json_field(v, r.metadata.sequence_number); }},
    {"cameraSerialNumber", P::optional, [](const J& v, FileRecord& r) { return read_json_field(v, r.metadata.camera_serial_number); }},
    {"imageUniqueId", P::optional, [](const J& v, FileRecord& r) { return read_json_field(v, r.metadata.image_unique_id); }},
    {"software", P::optional, [](const J& v, FileRecord& r) { return read_json_field(v, r.metadata.software); }},
    {"colorSpace", P::optional, [](const J& v, FileRecord& r) { return read_json_field(v, r.metadata.color_space); }},
    {"contentIdentifier", P::optional, [](const J& v, FileRecord& r) { return read_json_field(v, r.metadata.content_identifier); }},
    {"mimeType", P::optional, [](const J& v, FileRecord& r) { return read_json_field(v, r.metadata.mime_type); }},
    {"quality", P::optional, [](const J& v, FileRecord& r) { return read_json_field(v, r.metadata.quality); }},
    {"metaState", P::required, [](const J& v, FileRecord& r) { return read_json_field(v, r.meta_state); }},
    {"metaError", P::optional, [](const J& v, FileRecord& r) { return read_json_field(v, r.metadata.error); }},
    {"scannedAt", P::required, [](const J& v, FileRecord& r) { return read_json_field(v, r.scanned_at); }},
    {"missingAt", P::optional, [](const J& v, FileRecord& r) { return read_json_field(v, r.missing_at); }},
    {"contentHash", P::optional, [](const J& v, FileRecord& r) { return read_json_field(v, r.content_hash); }},
    {"hashVerifiedAt", P::optional, [](const J& v, FileRecord& r) { return read_json_field(v, r.hash_verified_at); }},
    {"vault", P::optional, read_vault},
}};

}  // namespace

// Every key is written even when its value is empty, so a reader always finds the same key set.
// ordered_json keeps them in insertion order. Required members are copied as they are, including
// an empty uuid. Optional members go through optional_value.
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
  // metaState and scannedAt are written directly, matching their required entries in
  // kFileRecordFields.
  out["metaState"] = r.meta_state;
  out["metaError"] = optional_value(m.error);
  out["scannedAt"] = r.scanned_at;
  out["missingAt"] = optional_value(r.missing_at);
  out["contentHash"] = optional_value(r.content_hash);
  out["hashVerifiedAt"] = optional_value(r.hash_verified_at);
  // Without a vault mark the key is still present, with a null value.
  out["vault"] = r.vault ? vault_mark_json(*r.vault) : Json();
  return out;
}

// Takes an unordered nlohmann::json. Key order in the input does not matter, since each key is
// looked up through the field table. Failures come back as a message string, not a CatalogError.
std::expected<FileRecord, std::string> decode_file_record(const nlohmann::json& value) {
  return base::read_json_record<FileRecord>(value, "FileRecord", kFileRecordFields);
}

}  // namespace morvane::catalog
