// One catalogued file's record, asked of the agent on this computer by the
// file's catalogue id ("get_file" with {"id": <id>}), after the folder
// reconciliation, and decoded strictly (decode_file_record). Nothing is
// cached or retried: every fetch asks the agent again.
//
// MediaFileInfo is what the media routes keep of a record: where the file
// is, its name parts and whether it plays as a video.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "morvane/catalog/file_records/file_record.h"

namespace morvane::desktop {

class AppState;

// The record, or the reconciliation's or the link's text unchanged, or
// "the agent's answer to get_file: <decoding message>".
std::expected<catalog::FileRecord, std::string> fetch_file_record(AppState& state, std::int64_t id);

struct MediaFileInfo {
  std::int64_t id = 0;                   // "id"
  std::string uuid;                      // "uuid"
  std::filesystem::path full_path;       // "fullPath"
  std::string ext;                       // "ext"
  std::string availability;              // "availability"
  std::int64_t mtime_ms = 0;             // "mtimeMs"
  std::optional<double> duration_secs;   // "durationSecs"
  bool is_video = false;                 // `kind` is exactly "video"

  bool operator==(const MediaFileInfo&) const = default;
};

// Takes over the record's texts and drops the rest.
MediaFileInfo media_file_info(catalog::FileRecord&& record);

// fetch_file_record, then media_file_info; errors exactly as the fetch's.
std::expected<MediaFileInfo, std::string> fetch_file_record_task(AppState& state, std::int64_t id);

}  // namespace morvane::desktop
