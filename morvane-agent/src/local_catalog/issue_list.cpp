// The library's problem files a page at a time, with the counts of every
// kind, within the library's scope. The catalogue counts and lists them per
// folder; a scope of several folders sums the counts and merges the folders'
// pages in the catalogue's order (kind, then file id).
#include <algorithm>

#include "morvane/agent/local_catalog/local_operations.h"
#include "morvane/agent/local_catalog/local_scope.h"
#include "morvane/catalog/file_records/file_record_json.h"
#include "morvane/catalog/statistics/issue_counts.h"

namespace morvane::agent {

LocalResult<LocalJson> op_list_issues(LocalCall& call) {
  auto kind = optional_text_param(call, "kind");
  if (!kind) return std::unexpected(kind.error());
  auto source_id = optional_int_param(call, "sourceId");
  if (!source_id) return std::unexpected(source_id.error());
  auto offset = int_param(call, "offset");
  if (!offset) return std::unexpected(offset.error());
  auto limit = int_param(call, "limit");
  if (!limit) return std::unexpected(limit.error());
  auto reader = CatalogReader::open(call);
  if (!reader) return std::unexpected(reader.error());
  auto scope = resolve_scope(reader->db(), call);
  if (!scope) return std::unexpected(scope.error());

  std::vector<std::int64_t> sources;
  // A sourceId outside the scope leaves sources empty, so the answer has zero counts and no items
  // rather than an error.
  if (*source_id) {
    if (scope->contains(**source_id)) sources.push_back(**source_id);
  } else {
    for (const auto& folder : scope->folders) sources.push_back(folder.source_id);
  }
  // A negative offset is treated as 0, and this clamped value is what the answer reports as
  // offset.
  const std::int64_t first = std::max<std::int64_t>(*offset, 0);
  // Each folder's page must reach as far as the merged page does.
  const std::int64_t reach = *limit > 0 ? first + *limit : 0;
  catalog::IssueCounts counts;
  std::int64_t total = 0;
  std::vector<catalog::IssueRecord> items;
  for (const std::int64_t source : sources) {
    // Every folder is asked for items from 0 up to reach. With offset 20 and limit 10, each of two
    // folders returns up to 30 items; the merged 60 are sorted, and items 20 to 29 are taken. A
    // limit of 0 or less gives reach 0, and then only counts and totals are gathered.
    auto page = catalog::count_issues(reader->db(), *kind, source, 0, reach);
    if (!page) return std::unexpected(LocalError::from_catalog(page.error()));
    counts.metadata += page->counts.metadata;
    counts.missing += page->counts.missing;
    counts.cloud += page->counts.cloud;
    counts.fingerprint += page->counts.fingerprint;
    counts.thumbnail += page->counts.thumbnail;
    // total sums each folder's own total, not the number of merged items.
    total += page->total;
    if (reach > 0) std::move(page->items.begin(), page->items.end(), std::back_inserter(items));
  }
  // The stable sort keeps each folder's own order among equal keys, which gives the
  // kind-then-file-id order across folders.
  std::stable_sort(items.begin(), items.end(), [](const catalog::IssueRecord& a, const catalog::IssueRecord& b) {
    return std::tie(a.issue, a.file.id) < std::tie(b.issue, b.file.id);
  });
  std::vector<catalog::IssueRecord> page;
  // Starting at min(first, size) gives an empty page when the offset is past the merged items; the
  // loop stops once it holds limit items.
  for (std::size_t i = static_cast<std::size_t>(std::min<std::int64_t>(first, static_cast<std::int64_t>(items.size())));
       i < items.size() && static_cast<std::int64_t>(page.size()) < *limit; ++i) {
    page.push_back(std::move(items[i]));
  }
  std::vector<catalog::FileRecord> files;
  // files is filled in page order, so files[i] belongs to page[i] when the items are written
  // below.
  for (auto& item : page) {
    scope->apply_library_root(item.file);
    files.push_back(item.file);
  }
  if (auto marked = add_vault_marks(call, reader->db(), files); !marked) return std::unexpected(marked.error());

  LocalJson out = LocalJson::object();
  out["total"] = total;
  out["offset"] = first;
  out["counts"] = LocalJson{{"metadata", counts.metadata},
                            {"missing", counts.missing},
                            {"cloud", counts.cloud},
                            {"fingerprint", counts.fingerprint},
                            {"thumbnail", counts.thumbnail}};
  out["items"] = LocalJson::array();
  for (std::size_t i = 0; i < page.size(); ++i) {
    LocalJson item = LocalJson::object();
    item["file"] = catalog::serialize_file_record(files[i]);
    item["issue"] = page[i].issue;
    // detail is JSON null when the record has none.
    item["detail"] = page[i].detail ? LocalJson(*page[i].detail) : LocalJson();
    out["items"].push_back(std::move(item));
  }
  return out;
}

}  // namespace morvane::agent
