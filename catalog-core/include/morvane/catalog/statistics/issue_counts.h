// The problems of a library's files, counted by kind and listed a page at a
// time. A problem is a file that was not found at the last scan, lives only
// in the cloud, has unreadable metadata, no usable fingerprint, or a failed
// thumbnail; a hash or thumbnail failure counts only while it was recorded
// for the file's current size and modification time. One file can have
// several problems. Thumbnail problems are counted and listed only when
// they are asked for by kind. Reads only; the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/database/database.h"
#include "morvane/catalog/file_records/file_record.h"

namespace morvane::catalog {

struct IssueCounts {
  std::int64_t metadata = 0;
  std::int64_t missing = 0;
  std::int64_t cloud = 0;
  std::int64_t fingerprint = 0;
  std::int64_t thumbnail = 0;

  bool operator==(const IssueCounts&) const = default;
};

struct IssueRecord {
  FileRecord file;
  std::string issue;  // the problem kind
  std::optional<std::string> detail;

  bool operator==(const IssueRecord&) const = default;
};

struct IssuePage {
  std::int64_t total = 0;   // problems of the kind asked for (all kinds without one)
  std::int64_t offset = 0;  // as asked
  IssueCounts counts;
  // The page's problems whose file record could be read, ordered by kind
  // text, then file id; may be shorter than the page.
  std::vector<IssueRecord> items;
};

// Counts within `source` (every source when none) and the page of problems
// of `kind` (every kind but thumbnail when none). The four kinds other than
// thumbnail are always counted; a kind that is none of the five gives a
// total of 0 and no items.
CatalogResult<IssuePage> count_issues(Database& db, const std::optional<std::string>& kind,
                                      std::optional<std::int64_t> source, std::int64_t offset, std::int64_t limit);

}  // namespace morvane::catalog
