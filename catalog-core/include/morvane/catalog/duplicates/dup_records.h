// The records of a duplicate search and their one JSON text form. The same
// text goes to the page, into saved searches and into the open-result rows,
// so every writer here produces identical keys, order and value forms, and
// the readers answer with fixed messages that callers pass on unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::catalog {

enum class MatchKind { exact = 0, similar = 1 };

struct RuleStep {
  std::uint64_t stage = 0;
  std::string rule;
  std::string outcome;
  std::string detail;
  std::uint64_t remaining = 0;

  bool operator==(const RuleStep&) const = default;
};

struct DupMember {
  std::int64_t id = 0;
  std::string uuid;
  std::int64_t source_id = 0;
  std::string name;
  std::string full_path;
  std::string rel_path;
  std::string kind;
  std::string ext;
  std::int64_t size = 0;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::optional<double> duration_secs;
  std::optional<std::int64_t> taken_at;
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
  std::optional<std::string> mime_type;
  std::optional<double> quality;
  std::int64_t mtime_ms = 0;
  bool is_best = false;
  MatchKind match_kind = MatchKind::exact;
  double percent = 0;
  std::string label;
  std::vector<std::string> reasons;
  std::string stage;
  std::map<std::string, double> evidence;  // byte order of the keys
  double base_percent = 0;
  double metadata_adjustment = 0;
  std::vector<std::string> score_explanation;
  std::optional<std::int64_t> media_bytes;

  bool operator==(const DupMember&) const = default;
};

struct DupGroup {
  std::uint64_t id = 0;
  MatchKind kind = MatchKind::exact;
  double min_percent = 100;
  std::int64_t total_bytes = 0;
  std::int64_t reclaimable_bytes = 0;
  std::vector<DupMember> members;
  std::vector<RuleStep> rule_trace;

  bool operator==(const DupGroup&) const = default;
};

struct DupResult {
  std::vector<DupGroup> groups;
  std::int64_t scanned_files = 0;
  std::uint64_t exact_groups = 0;
  std::uint64_t similar_groups = 0;
  std::int64_t duplicate_files = 0;
  std::int64_t reclaimable_bytes = 0;
  double threshold = 0;
  std::uint64_t elapsed_ms = 0;
  std::vector<std::int64_t> selected_ids;
  std::optional<std::string> rule_set;

  bool operator==(const DupResult&) const = default;
};

// A reader's failure: the message and where the reader stopped (line from 1,
// column = bytes read on that line).
struct DupJsonError {
  std::string message;
  std::size_t line = 1;
  std::size_t column = 0;

  // "<message> at line L column C".
  std::string text() const;
  bool operator==(const DupJsonError&) const = default;
};

std::string_view match_kind_name(MatchKind kind);

// Writers: compact JSON, keys in field order, every key present, null for an
// absent optional value and for any number that is not finite. They cannot fail.
std::string serialize_dup_result(const DupResult& result);
std::string serialize_dup_group(const DupGroup& group);
std::string serialize_saved_dup_result(const DupResult& result);
std::string write_id_list(const std::vector<std::int64_t>& ids);

// Whole-text readers: one record (object or positional array), then only
// white space.
std::expected<DupResult, DupJsonError> read_saved_dup_result(std::string_view text);
std::expected<DupGroup, DupJsonError> read_dup_group(std::string_view text);
std::expected<DupMember, DupJsonError> read_dup_member_text(std::string_view text);

// One JSON array of signed 64-bit integers after optional white space.
// `consumed` receives the offset just past the closing bracket; what follows
// is the caller's to check.
std::expected<std::vector<std::int64_t>, DupJsonError> parse_selected_ids(std::string_view text,
                                                                          std::size_t* consumed = nullptr);
// The same array as a whole text: only white space may follow it.
std::expected<std::vector<std::int64_t>, DupJsonError> read_id_list_text(std::string_view text);

}  // namespace morvane::catalog
