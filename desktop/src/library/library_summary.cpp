/*
 * Counts present photos and videos, missing files, bytes of present files and sources with two
 * aggregate queries.
 */
#include "morvane/desktop/library/library_summary.h"

namespace morvane::desktop {

using catalog::CatalogResult;

CatalogResult<LibrarySummary> library_summary(catalog::Database& db) {
  LibrarySummary summary;
  // SUM of a comparison counts the rows where it holds. COALESCE turns the NULL that SUM gives on
  // an empty table into 0, so a new library reads all zeros.
  auto files = db.prepare(
      "SELECT COALESCE(SUM(kind = 'photo' AND missing_at IS NULL), 0), "
      "COALESCE(SUM(kind = 'video' AND missing_at IS NULL), 0), COALESCE(SUM(missing_at IS NOT NULL), 0), "
      "COALESCE(SUM(CASE WHEN missing_at IS NULL THEN size END), 0) FROM files");
  if (!files) return std::unexpected(files.error());
  if (auto row = files->step(); !row) return std::unexpected(row.error());
  // Each pair maps a result column to the summary member it fills through a pointer to member. The
  // step is only checked for an error because an aggregate query without GROUP BY always returns
  // one row.
  for (auto [col, field] : {std::pair{0, &LibrarySummary::photos}, std::pair{1, &LibrarySummary::videos},
                            std::pair{2, &LibrarySummary::missing}, std::pair{3, &LibrarySummary::bytes}}) {
    auto value = files->get<std::int64_t>(col);
    if (!value) return std::unexpected(value.error());
    summary.*field = *value;
  }
  auto sources = db.prepare("SELECT COUNT(*) FROM sources");
  if (!sources) return std::unexpected(sources.error());
  if (auto row = sources->step(); !row) return std::unexpected(row.error());
  auto count = sources->get<std::int64_t>(0);
  if (!count) return std::unexpected(count.error());
  summary.sources = *count;
  return summary;
}

}  // namespace morvane::desktop
