// The JSON forms of a catalogued folder: the page's ordered record, and its
// reader for the records the agent on this computer answers. The writer and
// the reader share one field order, so a written record reads back equal.
#include <array>

#include "morvane/base/json/record_reader.h"
#include "morvane/catalog/sources/source.h"

namespace morvane::catalog {
namespace {

using base::read_json_field;
using P = base::FieldPresence;
using J = nlohmann::json;
using Out = nlohmann::ordered_json;

// An empty optional becomes JSON null, so every optional field is still written as a key, never
// left out.
template <class T>
Out optional_value(const std::optional<T>& value) {
  return value ? Out(*value) : Out();
}

// Goes through decode_source_role, so both the plain word and the single-key map form are accepted
// for "role".
base::FieldRead read_role(const J& value, Source& s) {
  auto role = decode_source_role(value);
  if (!role) return std::unexpected(std::move(role.error()));
  s.role = *role;
  return {};
}

// One entry per key that serialize_source writes, in the same order. Each reader fills one Source
// member, and read_json_record applies the presence kind. The size 27 must match the entry count,
// since a surplus entry does not compile.
constexpr std::array<base::JsonField<Source>, 27> kSourceFields{{
    {"id", P::required, [](const J& v, Source& s) { return read_json_field(v, s.id); }},
    {"path", P::required, [](const J& v, Source& s) { return read_json_field(v, s.path); }},
    {"label", P::required, [](const J& v, Source& s) { return read_json_field(v, s.label); }},
    {"addedAt", P::required, [](const J& v, Source& s) { return read_json_field(v, s.added_at); }},
    {"lastScannedAt", P::optional, [](const J& v, Source& s) { return read_json_field(v, s.last_scanned_at); }},
    {"photoCount", P::required, [](const J& v, Source& s) { return read_json_field(v, s.photo_count); }},
    {"videoCount", P::required, [](const J& v, Source& s) { return read_json_field(v, s.video_count); }},
    {"missingCount", P::required, [](const J& v, Source& s) { return read_json_field(v, s.missing_count); }},
    {"totalBytes", P::required, [](const J& v, Source& s) { return read_json_field(v, s.total_bytes); }},
    {"metaErrorCount", P::required, [](const J& v, Source& s) { return read_json_field(v, s.meta_error_count); }},
    {"cloudOnlyCount", P::required, [](const J& v, Source& s) { return read_json_field(v, s.cloud_only_count); }},
    {"indexedCount", P::required, [](const J& v, Source& s) { return read_json_field(v, s.indexed_count); }},
    {"role", P::required, read_role},
    {"logicalName", P::optional, [](const J& v, Source& s) { return read_json_field(v, s.logical_name); }},
    {"userLabel", P::optional, [](const J& v, Source& s) { return read_json_field(v, s.user_label); }},
    {"category", P::optional, [](const J& v, Source& s) { return read_json_field(v, s.category); }},
    {"kind", P::required, [](const J& v, Source& s) { return read_json_field(v, s.kind); }},
    {"agentUuid", P::optional, [](const J& v, Source& s) { return read_json_field(v, s.agent_uuid); }},
    {"remoteFolderUuid", P::optional,
     [](const J& v, Source& s) { return read_json_field(v, s.remote_folder_uuid); }},
    {"accessRoot", P::optional, [](const J& v, Source& s) { return read_json_field(v, s.access_root); }},
    {"remoteDataVersion", P::optional,
     [](const J& v, Source& s) { return read_json_field(v, s.remote_data_version); }},
    {"remoteCursor", P::optional, [](const J& v, Source& s) { return read_json_field(v, s.remote_cursor); }},
    {"lastSyncAt", P::optional, [](const J& v, Source& s) { return read_json_field(v, s.last_sync_at); }},
    {"volumeUuid", P::optional, [](const J& v, Source& s) { return read_json_field(v, s.volume_uuid); }},
    {"volumeLabel", P::optional, [](const J& v, Source& s) { return read_json_field(v, s.volume_label); }},
    {"volumeKind", P::optional, [](const J& v, Source& s) { return read_json_field(v, s.volume_kind); }},
    {"online", P::defaulted, [](const J& v, Source& s) { return read_json_field(v, s.online); }},
}};

// Only the exact lowercase words match, so "Reference" is rejected. The error message names both
// accepted words.
std::expected<FolderRole, std::string> role_of_variant(std::string_view word) {
  if (word == "reference") return FolderRole::Reference;
  if (word == "auxiliary") return FolderRole::Auxiliary;
  return std::unexpected("unknown variant `" + std::string(word) + "`, expected `reference` or `auxiliary`");
}

}  // namespace

// ordered_json keeps insertion order, so the keys come out in exactly this sequence, the one
// kSourceFields reads back.
Out serialize_source(const Source& s) {
  Out out = Out::object();
  out["id"] = s.id;
  out["path"] = s.path;
  out["label"] = s.label;
  out["addedAt"] = s.added_at;
  // Unset optionals come out as null here; they are not dropped.
  out["lastScannedAt"] = optional_value(s.last_scanned_at);
  out["photoCount"] = s.photo_count;
  out["videoCount"] = s.video_count;
  out["missingCount"] = s.missing_count;
  out["totalBytes"] = s.total_bytes;
  out["metaErrorCount"] = s.meta_error_count;
  out["cloudOnlyCount"] = s.cloud_only_count;
  out["indexedCount"] = s.indexed_count;
  // The role goes out as a bare word, which is the form the string branch of decode_source_role
  // reads.
  out["role"] = folder_role_word(s.role);
  out["logicalName"] = optional_value(s.logical_name);
  out["userLabel"] = optional_value(s.user_label);
  out["category"] = optional_value(s.category);
  out["kind"] = s.kind;
  out["agentUuid"] = optional_value(s.agent_uuid);
  out["remoteFolderUuid"] = optional_value(s.remote_folder_uuid);
  out["accessRoot"] = optional_value(s.access_root);
  out["remoteDataVersion"] = optional_value(s.remote_data_version);
  out["remoteCursor"] = optional_value(s.remote_cursor);
  out["lastSyncAt"] = optional_value(s.last_sync_at);
  out["volumeUuid"] = optional_value(s.volume_uuid);
  out["volumeLabel"] = optional_value(s.volume_label);
  out["volumeKind"] = optional_value(s.volume_kind);
  // online is written like the stored fields, though the listing computes it from the file system
  // and never stores it.
  out["online"] = s.online;
  return out;
}

// "Source" is the record name passed on for error messages.
std::expected<Source, std::string> decode_source(const nlohmann::json& value) {
  return base::read_json_record<Source>(value, "Source", kSourceFields);
}

// Accepts "reference", "auxiliary", or a map with one key whose value is null. For example,
// {"auxiliary": null} gives Auxiliary, {"auxiliary": 1} fails with a unit type error, {} or two
// keys fail the single-key check, and a number fails the type check.
std::expected<FolderRole, std::string> decode_source_role(const nlohmann::json& value) {
  if (value.is_string()) return role_of_variant(value.get_ref<const std::string&>());
  if (!value.is_object()) return std::unexpected(base::invalid_type_message(value, "string or map"));
  // The tagged form of a variant without data: {"reference": null}.
  if (value.size() != 1) return std::unexpected(std::string("invalid value: map, expected map with a single key"));
  const auto only = value.begin();
  auto role = role_of_variant(only.key());
  // The key is checked before the value, so {"other": 1} reports the unknown variant rather than
  // the type of its value.
  if (!role) return role;
  if (!only.value().is_null()) return std::unexpected(base::invalid_type_message(only.value(), "unit"));
  return role;
}

}  // namespace morvane::catalog
