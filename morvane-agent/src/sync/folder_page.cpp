/*
 * Answers a request for one page of a folder's catalogue rows. serve_folder_page maps the
 * requested owner to 0 for this agent's own rows, or to its id in the owners table, and does every
 * read in one read transaction so a page comes from a single snapshot. read_page selects the
 * folder's files past a file-id cursor that changed after the requested version, then gathers the
 * rows they refer to and reads them in parent-first table order. Folder counts, integrity rows and
 * delete words are added only on first or last pages. A caller walks a folder by sending next_file
 * back as after_file until more is false.
 */
#include "morvane/agent/sync/folder_page.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "morvane/agent/rows/row_readers.h"
#include "morvane/agent/settings/agent_settings.h"
#include "morvane/agent/sync/table_rows.h"

namespace morvane::agent {
namespace {

namespace pb = protocol::pb;

// Bounds the parameters per statement; e.g. 1200 ids run as statements of 500, 500 and 200.
constexpr std::size_t kIdsPerStatement = 500;

// The order in which a page carries its tables: parents before the rows
// that refer to them.
constexpr std::array<std::string_view, 9> kPageTableOrder{
    "sources",          "content",        "media_metadata",    "files", "content_fingerprint", "thumbnails",
    "folder_summaries", "integrity_runs", "integrity_findings"};

// A limit of 0, or one at or above kFolderPageMaxFiles, becomes kFolderPageMaxFiles; e.g. 50 stays
// 50.
std::uint32_t page_size(std::uint32_t limit) {
  return limit >= 1 && limit < kFolderPageMaxFiles ? limit : kFolderPageMaxFiles;
}

// Runs `sql` (with "{ids}" standing for the placeholders) over `ids` in
// chunks and gathers the first column, NULLs skipped, sorted and unique.
AgentResult<std::vector<std::int64_t>> collect_ids(catalog::Database& db, std::string_view sql,
                                                   std::span<const std::int64_t> ids) {
  // sql must contain "{ids}", which is replaced by one "?" per id of the chunk; 5 is the length of
  // "{ids}". Empty ids run no statement and give an empty list.
  std::set<std::int64_t> found;
  const auto at = sql.find("{ids}");
  for (std::size_t start = 0; start < ids.size(); start += kIdsPerStatement) {
    const auto chunk = ids.subspan(start, std::min(kIdsPerStatement, ids.size() - start));
    std::string placeholders;
    for (std::size_t i = 0; i < chunk.size(); ++i) placeholders += i == 0 ? "?" : ",?";
    std::string text = std::string(sql.substr(0, at)) + placeholders + std::string(sql.substr(at + 5));
    auto stmt = db.prepare(text);
    if (!stmt) return fail(stmt.error());
    for (std::size_t i = 0; i < chunk.size(); ++i) stmt->bind(static_cast<int>(i) + 1, chunk[i]);
    auto read = catalog::for_each_row(*stmt, [&](const catalog::Statement& row) {
      if (!row.is_null(0)) found.insert(row.column_int64(0));
    });
    if (!read) return fail(read.error());
  }
  return std::vector<std::int64_t>(found.begin(), found.end());
}

// Binds args in order to ?1, ?2 and so on, since the comma fold evaluates left to right.
template <class... Args>
AgentResult<std::vector<std::int64_t>> select_ids(catalog::Database& db, std::string_view sql, const Args&... args) {
  auto stmt = db.prepare(sql);
  if (!stmt) return fail(stmt.error());
  int index = 0;
  (stmt->bind(++index, args), ...);
  return read_integer_ids(*stmt);
}

// Gives the first id the statement returns, or none when it returns no row.
template <class... Args>
AgentResult<std::optional<std::int64_t>> select_one(catalog::Database& db, std::string_view sql, const Args&... args) {
  auto ids = select_ids(db, sql, args...);
  if (!ids) return fail(std::move(ids.error()));
  if (ids->empty()) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(ids->front());
}

// The delete words of one owner above `bound`, one group per table.
AgentResult<std::vector<pb::TableDeletes>> read_delete_words(catalog::Database& db, std::int64_t owner,
                                                             std::int64_t bound) {
  auto stmt = db.prepare(
      "SELECT table_name, sync_version, word, mask FROM delete_bitmaps WHERE owner_id = ?1 AND sync_version > ?2 "
      "ORDER BY table_name, sync_version");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, owner).bind(2, bound);
  std::vector<pb::TableDeletes> out;
  auto read = catalog::for_each_row(*stmt, [&](const catalog::Statement& row) -> catalog::CatalogResult<void> {
    auto table = row.get<std::string>(0);
    if (!table) return std::unexpected(table.error());
    // Rows arrive sorted by table name, so a new group starts exactly when the name changes.
    if (out.empty() || out.back().table() != *table) out.emplace_back().set_table(std::move(*table));
    pb::DeleteWord& word = *out.back().add_words();
    word.set_version(row.column_int64(1));
    word.set_word(row.column_int64(2));
    word.set_mask(row.column_int64(3));
    return {};
  });
  if (!read) return fail(read.error());
  return out;
}

AgentResult<FolderPageContent> read_page(catalog::Database& db, std::int64_t owner,
                                         const FolderPageRequestArgs& request) {
  auto source =
      select_one(db, "SELECT id FROM sources WHERE owner_id = ?1 AND folder_uuid = ?2", owner, request.folder_id);
  if (!source) return fail(std::move(source.error()));
  if (!*source) return fail(AgentError::not_found("this agent does not hold folder " + request.folder_id));
  const std::int64_t source_id = **source;

  FolderPageContent page;
  // For owner 0 the watermark is the catalogue's current sync version. For another owner it is the
  // version in its mesh cursor, and a missing or zero cursor means the folder was never fully
  // received, so nothing is served.
  if (owner == 0) {
    auto version = current_sync_version(db);
    if (!version) return fail(std::move(version.error()));
    page.watermark = *version;
  } else {
    auto held = held_folder_version(db, owner, request.folder_id);
    if (!held) return fail(std::move(held.error()));
    if (!*held || **held == 0) {
      return fail(AgentError::not_found("this agent has not read folder " + request.folder_id + " completely yet"));
    }
    page.watermark = **held;
  }

  const std::uint32_t size = page_size(request.limit);
  // With after_version 0 every file past the cursor qualifies. Otherwise a file qualifies when it,
  // or its metadata, content, fingerprint or thumbnail, changed after that version. One id beyond
  // the page size is fetched to detect more; e.g. size 100 and 101 ids give more = true, with 100
  // kept.
  auto files = select_ids(
      db,
      "SELECT f.id FROM files f WHERE f.source_id = ?1 AND f.id > ?2 AND (?3 = 0 OR f.sync_version > ?3 "
      "OR EXISTS (SELECT 1 FROM media_metadata m WHERE m.id = f.metadata_id AND m.sync_version > ?3) "
      "OR EXISTS (SELECT 1 FROM content c WHERE c.id = f.content_id AND c.sync_version > ?3) "
      "OR EXISTS (SELECT 1 FROM content_fingerprint cf WHERE cf.content_id = f.content_id AND cf.sync_version > ?3) "
      "OR EXISTS (SELECT 1 FROM thumbnails t WHERE t.file_id = f.id AND t.sync_version > ?3)) "
      "ORDER BY f.id LIMIT ?4",
      source_id, request.after_file, request.after_version, static_cast<std::int64_t>(size) + 1);
  if (!files) return fail(std::move(files.error()));
  page.more = files->size() > size;
  if (page.more) files->resize(size);

  // An after_file of 0 marks the first page, and only the first page carries folder totals at the
  // watermark.
  const bool first_page = request.after_file == 0;
  if (first_page) {
    auto counts = count_folder_rows(db, source_id, page.watermark);
    if (!counts) return fail(std::move(counts.error()));
    page.file_count = counts->files;
    page.thumbnail_count = counts->thumbnails;
  }
  if (!page.more) {
    // On the last page the remaining counts reuse the totals when this is the first page or there
    // is no round watermark; otherwise they are counted at request.round_watermark.
    if (first_page || request.round_watermark == 0) {
      page.remaining_files = page.file_count;
      page.remaining_thumbnails = page.thumbnail_count;
    } else {
      auto counts = count_folder_rows(db, source_id, request.round_watermark);
      if (!counts) return fail(std::move(counts.error()));
      page.remaining_files = counts->files;
      page.remaining_thumbnails = counts->thumbnails;
    }
  }

  // The map keys are string literals, so the string_view keys stay valid. Content ids must be
  // collected before fingerprints can be looked up by them.
  std::map<std::string_view, std::vector<std::int64_t>> ids;
  ids["sources"] = {source_id};
  ids["files"] = *files;
  auto content = collect_ids(db, "SELECT content_id FROM files WHERE id IN ({ids})", *files);
  if (!content) return fail(std::move(content.error()));
  auto metadata = collect_ids(db, "SELECT metadata_id FROM files WHERE id IN ({ids})", *files);
  if (!metadata) return fail(std::move(metadata.error()));
  auto fingerprints = collect_ids(db, "SELECT id FROM content_fingerprint WHERE content_id IN ({ids})", *content);
  if (!fingerprints) return fail(std::move(fingerprints.error()));
  auto thumbnails = collect_ids(db, "SELECT id FROM thumbnails WHERE file_id IN ({ids})", *files);
  if (!thumbnails) return fail(std::move(thumbnails.error()));
  ids["content"] = std::move(*content);
  ids["media_metadata"] = std::move(*metadata);
  ids["content_fingerprint"] = std::move(*fingerprints);
  ids["thumbnails"] = std::move(*thumbnails);

  // Folder summaries, findings and the runs those findings belong to are sent only on the first
  // page, filtered by after_version.
  if (first_page) {
    auto summaries = list_changed_summary_ids(db, owner, request.folder_id, request.after_version);
    if (!summaries) return fail(std::move(summaries.error()));
    auto findings = list_changed_finding_ids(db, owner, request.folder_id, request.after_version);
    if (!findings) return fail(std::move(findings.error()));
    // A run travels only together with findings of this folder.
    auto runs = collect_ids(db,
                            "SELECT r.id FROM integrity_runs r JOIN integrity_findings f "
                            "ON f.run_id = r.run_id AND f.owner_id = r.owner_id WHERE f.id IN ({ids})",
                            *findings);
    if (!runs) return fail(std::move(runs.error()));
    ids["folder_summaries"] = std::move(*summaries);
    ids["integrity_findings"] = std::move(*findings);
    ids["integrity_runs"] = std::move(*runs);
  }

  for (const std::string_view name : kPageTableOrder) {
    // operator[] yields an empty list for tables not filled on this page, such as summaries after
    // the first page, and empty tables are left out.
    const auto& list = ids[name];
    if (list.empty()) continue;
    auto rows = read_table_rows(db, *sync_table_descriptor(name), owner, list);
    if (!rows) return fail(std::move(rows.error()));
    page.tables.push_back(std::move(*rows));
  }

  // Words are per owner and table, not per folder; they travel with the
  // first page of a walk, and with its last page when the walk has a round.
  std::int64_t bound = 0;
  // e.g. a first page with after_version 0, or a last page with round_watermark 0, carries no
  // words, and a middle page never carries any.
  if (first_page)
    bound = request.after_version;
  else if (!page.more)
    bound = request.round_watermark;
  if (bound > 0) {
    auto words = read_delete_words(db, owner, bound);
    if (!words) return fail(std::move(words.error()));
    page.deletes = std::move(*words);
  }

  // When no file was selected the cursor stays at after_file, so the next request asks from the
  // same position.
  page.next_file = files->empty() ? request.after_file : files->back();
  return page;
}

}  // namespace

// Gives the version recorded in mesh_cursors for another owner's folder, or none when no cursor
// exists.
AgentResult<std::optional<std::int64_t>> held_folder_version(catalog::Database& db, std::int64_t owner,
                                                             std::string_view folder_uuid) {
  return select_one(db, "SELECT version FROM mesh_cursors WHERE owner_id = ?1 AND folder_uuid = ?2", owner,
                    folder_uuid);
}

AgentResult<FolderPageContent> serve_folder_page(const AgentStore& store, const FolderPageRequestArgs& request) {
  auto config = load_agent_config(store);
  if (!config) return fail(std::move(config.error()));
  auto db = open_catalog_read_only(store.catalog_path);
  if (!db) return fail(std::move(db.error()));
  // One read transaction spans the owner lookup and every page query, so counts, ids and rows all
  // agree.
  auto transaction = catalog::Transaction::begin(*db);
  if (!transaction) return fail(transaction.error());

  std::int64_t owner = 0;
  // A request naming this agent's own id maps to owner 0; any other id must appear in owners, or
  // the result is not found.
  if (request.owner_id != config->id) {
    auto known = select_one(*db, "SELECT id FROM owners WHERE agent_uuid = ?1", request.owner_id);
    if (!known) return fail(std::move(known.error()));
    if (!*known) return fail(AgentError::not_found("this agent holds nothing of agent " + request.owner_id));
    owner = **known;
  }
  auto page = read_page(*db, owner, request);
  // A failed page returns without committing the read transaction.
  if (!page) return page;
  if (auto committed = transaction->commit(); !committed) return fail(committed.error());
  return page;
}

}  // namespace morvane::agent
