// Capture time of a picture or video from ExifTool's date tags.
//
// Dates come in ExifTool's "YYYY:MM:DD HH:MM:SS[.fff][zone]" form. A date
// without any zone is local time of this machine under its time-zone rules
// (TZ), except for the tags that QuickTime-style containers write in UTC.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace morvane::catalog {

// "Z", or a sign, hours and minutes ("+09:00" from "+0900", "+09" or
// "+09:00"); hours above 14 or minutes above 59 give none.
std::optional<std::string> parse_zone_suffix(std::string_view text);

// "2021-07-04T12:30:45[.fraction]" under `zone` ("Z", "+hh:mm", or none for
// local time) to milliseconds since 1970 UTC. A local time that occurs
// twice gives the earlier instant; one that never occurs is read as UTC.
std::optional<std::int64_t> capture_time_millis(std::string_view date_time, const std::optional<std::string>& zone);

struct CaptureTime {
  std::int64_t taken_at = 0;
  std::string taken_source;  // the tag that gave it
};

// Tries the date tags in their fixed order; the first usable one wins.
std::optional<CaptureTime> read_capture_time(const nlohmann::json& tags, bool is_video);

}  // namespace morvane::catalog
