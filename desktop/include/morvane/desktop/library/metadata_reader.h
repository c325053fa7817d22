// The desktop's own metadata reads through ExifTool, without the agent: the
// typed capture metadata of a list of files in one ExifTool run, and the
// full tag dump of one file grouped by tag group.
//
// Each call starts one ExifTool, waits for it under a deadline and leaves
// nothing running: a deadline kills ExifTool's whole process group. Calls
// block and share nothing, so several may run at once on the blocking pool.
// File names reach ExifTool by the stay-open session's rules: a relative
// name is anchored with "./", and a name holding a line break or invalid
// UTF-8 is never sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/metadata/media_metadata.h"
#include "morvane/catalog/tools/tool_location.h"

namespace morvane::desktop {

inline constexpr std::uint64_t kMetadataBatchDeadlineSecs = 180;
inline constexpr std::uint64_t kTagDumpDeadlineSecs = 30;
// Longer dump values are cut to this many Unicode scalar values and "...".
inline constexpr std::size_t kTagDumpValueLimit = 600;

// Paths hashed and compared component by component ("a//b" is "a/b").
struct PathKeyHash {
  std::size_t operator()(const std::filesystem::path& p) const noexcept { return std::filesystem::hash_value(p); }
};

// Records keyed by the path each was asked for; the `SourceFile` ExifTool
// printed is kept as printed, except that the "./" added in front of a
// relative name is taken off again.
using MetadataBatch = std::unordered_map<std::filesystem::path, catalog::MediaMetadata, PathKeyHash>;

// Reads the 44 capture tags of every path in one ExifTool run ("-@ -": the
// names on standard input, one per line). A file ExifTool did not answer
// for, or that could not be sent, has no entry. Errors: ExifTool with
// run_tool's text ("timed out after 180s"), or "no output (status exit code:
// N): {standard error}" when ExifTool printed nothing; Json when the output
// is not one JSON array. A later element with the same path replaces an
// earlier one.
catalog::CatalogResult<MetadataBatch> read_metadata_batch(const catalog::ExifToolCommand& exiftool,
                                                          std::span<const std::filesystem::path> paths,
                                                          std::uint64_t deadline_secs = kMetadataBatchDeadlineSecs);

struct MetadataTag {
  std::string name;
  std::string value;
  bool operator==(const MetadataTag&) const = default;
};

struct MetadataGroup {
  std::string name;
  std::vector<MetadataTag> tags;
  bool operator==(const MetadataGroup&) const = default;
};

// Every tag of one file ("-G1 -a -u -s"), grouped by the group part of each
// name. Errors: ExifTool for a path that cannot be sent, run_tool's failure
// ("timed out after 30s") or "no output: {standard error}"; Json when the
// output is not one JSON array.
catalog::CatalogResult<std::vector<MetadataGroup>> read_all_tags(const catalog::ExifToolCommand& exiftool,
                                                                 std::string_view path,
                                                                 std::uint64_t deadline_secs = kTagDumpDeadlineSecs);

// The grouping half of read_all_tags: the first object of the JSON array,
// its members in byte order of their names (SourceFile left out), each split
// at its first ":" into group and tag ("Other" for a name without one).
// Groups keep the order of their first tag.
catalog::CatalogResult<std::vector<MetadataGroup>> metadata_groups_from_answer(std::string_view answer);

// [{"name": group, "tags": [{"name": tag, "value": text}, ...]}, ...]
nlohmann::json metadata_groups_json(const std::vector<MetadataGroup>& groups);

}  // namespace morvane::desktop
