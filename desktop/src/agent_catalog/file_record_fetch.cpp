/*
 * Fetches one catalogued file record from the agent catalogue by its id. It can then turn the
 * record into the MediaFileInfo the media handler uses. Errors pass through unchanged.
 */
#include "morvane/desktop/agent_catalog/file_record_fetch.h"

#include <utility>

#include "morvane/catalog/file_records/file_record_json.h"
#include "morvane/desktop/agent_catalog/agent_catalog_call.h"

namespace morvane::desktop {

std::expected<catalog::FileRecord, std::string> fetch_file_record(AppState& state, std::int64_t id) {
  // Sends get_file with {"id": id} and decodes the answer with decode_file_record.
  return call_agent_catalog(state, "get_file", nlohmann::json{{"id", id}}, catalog::decode_file_record);
}

// Moves the strings out of the record, so the caller must not use them afterwards. is_video is
// true only when kind is exactly "video".
MediaFileInfo media_file_info(catalog::FileRecord&& record) {
  MediaFileInfo info;
  info.id = record.id;
  info.uuid = std::move(record.uuid);
  info.full_path = std::filesystem::path(record.full_path);
  info.ext = std::move(record.ext);
  info.availability = std::move(record.availability);
  info.mtime_ms = record.mtime_ms;
  info.duration_secs = record.metadata.duration_secs;
  info.is_video = record.kind == "video";
  return info;
}

std::expected<MediaFileInfo, std::string> fetch_file_record_task(AppState& state, std::int64_t id) {
  auto record = fetch_file_record(state, id);
  if (!record) return std::unexpected(std::move(record.error()));
  return media_file_info(std::move(*record));
}

}  // namespace morvane::desktop
