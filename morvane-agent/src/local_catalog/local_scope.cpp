/*
 * Opens the catalogue for a local call and works out which catalogue sources the call's folders
 * stand for. CatalogReader::open yields a read-only connection that has a morvane_lower SQL
 * function and an interrupt watcher tied to call.cancel. resolve_scope uses that connection to
 * turn the call's folders into a LocalScope of distinct source ids; owner 0 denotes this service's
 * own agent. Queries filter by the scope through ids_json and json_each. Records they read are
 * then given library paths by apply_library_root and vault marks by add_vault_marks, which reads
 * the vault setting from the agent database.
 */
#include "morvane/agent/local_catalog/local_scope.h"

#include <sqlite3.h>

#include <map>
#include <set>

#include "morvane/base/text/unicode_case.h"

namespace morvane::agent {

// A linear scan that returns the first match; resolve_scope never adds a source id twice, so there
// is at most one match.
const ScopeFolder* LocalScope::find(std::int64_t source_id) const {
  for (const auto& folder : folders) {
    if (folder.source_id == source_id) return &folder;
  }
  return nullptr;
}

// Renders the source ids as JSON array text for json_each, with a comma before every id but the
// first. For example, ids 3 and 7 give "[3,7]". An empty scope gives "[]", so an IN (json_each)
// filter built from it matches no row.
std::string LocalScope::ids_json() const {
  std::string out = "[";
  for (const auto& folder : folders) {
    if (out.size() > 1) out += ',';
    out += std::to_string(folder.source_id);
  }
  out += ']';
  return out;
}

// Records whose source is outside the scope, or whose library has an empty access root, keep the
// full_path they were read with.
void LocalScope::apply_library_root(catalog::FileRecord& record) const {
  const ScopeFolder* folder = find(record.source_id);
  if (folder == nullptr || folder->library.access_root().empty()) return;
  record.full_path = catalog::compose_full_path(folder->library.access_root(), record.rel_path);
}

namespace {

// Implements the one-argument SQL function: NULL in gives NULL out. Text goes to unicode_lower
// with its byte length, so the length does not depend on a terminating zero, and a null text
// pointer is read as empty. SQLITE_TRANSIENT makes SQLite copy the result, which is needed because
// lowered is destroyed on return.
void sql_unicode_lower(sqlite3_context* context, int, sqlite3_value** args) {
  if (sqlite3_value_type(args[0]) == SQLITE_NULL) {
    sqlite3_result_null(context);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
  const int size = sqlite3_value_bytes(args[0]);
  const std::string lowered = base::unicode_lower(std::string_view(text ? text : "", static_cast<std::size_t>(size)));
  sqlite3_result_text(context, lowered.data(), static_cast<int>(lowered.size()), SQLITE_TRANSIENT);
}

}  // namespace

// The connection is opened first, because both the SQL function and the watcher need it. The
// function is registered as deterministic UTF-8 under the name morvane_lower. The watcher is given
// call.cancel. A query that ends with SQLITE_INTERRUPT is reported by from_catalog as cancelled.
LocalResult<CatalogReader> CatalogReader::open(const LocalCall& call) {
  auto db = catalog::open_database_read_only(call.service.store.catalog_path);
  if (!db) return std::unexpected(LocalError::from_catalog(db.error()));
  CatalogReader reader;
  reader.db_ = std::make_unique<catalog::Database>(std::move(*db));
  sqlite3_create_function_v2(reader.db_->handle(), "morvane_lower", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                             sql_unicode_lower, nullptr, nullptr, nullptr);
  reader.watcher_ = std::make_unique<catalog::InterruptWatcher>(
      catalog::spawn_interrupt_watcher(*reader.db_, call.cancel));
  return reader;
}

// This service's own agent id maps to owner 0 without a query. An empty id maps to no owner. Any
// other id maps to its owners row, or to no owner when it has none. The own-id check comes first,
// so an empty service agent_id would still map to 0.
LocalResult<std::optional<std::int64_t>> owner_of_agent(catalog::Database& db, const LocalCall& call,
                                                        const std::string& agent_id) {
  if (agent_id == call.service.agent_id) return std::optional<std::int64_t>(0);
  if (agent_id.empty()) return std::optional<std::int64_t>();
  auto stmt = db.prepare("SELECT id FROM owners WHERE agent_uuid = ?1");
  if (!stmt) return std::unexpected(LocalError::from_catalog(stmt.error()));
  stmt->bind(1, agent_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(LocalError::from_catalog(row.error()));
  if (!*row) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(stmt->column_int64(0));
}

// Folders are visited in call order, and one prepared statement is reset and rebound for each of
// them. The owner of each agent uuid is looked up once and cached, unknown owners included, so
// repeats cost no query. A folder is skipped when its agent is unknown, when it has no remote
// folder uuid, or when no source matches it. When two folders resolve to the same source, only the
// first is kept: for example, folders A and B both matching source 5 give one ScopeFolder, built
// from A.
LocalResult<LocalScope> resolve_scope(catalog::Database& db, const LocalCall& call) {
  LocalScope scope;
  std::map<std::string, std::optional<std::int64_t>> owners;
  std::set<std::int64_t> seen;
  auto stmt = db.prepare("SELECT id FROM sources WHERE owner_id = ?1 AND folder_uuid = ?2");
  if (!stmt) return std::unexpected(LocalError::from_catalog(stmt.error()));
  for (const auto& folder : call.folders) {
    auto known = owners.find(folder.agent_uuid());
    if (known == owners.end()) {
      auto owner = owner_of_agent(db, call, folder.agent_uuid());
      if (!owner) return std::unexpected(owner.error());
      known = owners.emplace(folder.agent_uuid(), *owner).first;
    }
    if (!known->second || folder.remote_folder_uuid().empty()) continue;
    stmt->reset();
    stmt->bind(1, *known->second).bind(2, folder.remote_folder_uuid());
    auto row = stmt->step();
    if (!row) return std::unexpected(LocalError::from_catalog(row.error()));
    if (!*row) continue;
    const std::int64_t source_id = stmt->column_int64(0);
    if (!seen.insert(source_id).second) continue;
    scope.folders.push_back(ScopeFolder{source_id, *known->second, folder.remote_folder_uuid(), folder});
  }
  return scope;
}

namespace {

// The display name and id of the configured vault; vault_id selects the vault_item rows in
// add_vault_marks.
struct ConfiguredVault {
  std::string name;
  std::string vault_id;
};

// The configured vault that has an index, read from agent.sqlite; none
// when no vault is configured or it was never synchronised.
LocalResult<std::optional<ConfiguredVault>> configured_vault(const LocalCall& call) {
  auto db = catalog::open_database_read_only(call.service.store.agent_path);
  if (!db) return std::unexpected(LocalError::from_catalog(db.error()));
  // Reads only the settings row with id 1 and only when a vault id is set. A separate connection
  // to the agent database is opened on each call.
  auto stmt = db->prepare("SELECT name, vault_id FROM vault_config WHERE id = 1 AND vault_id IS NOT NULL");
  if (!stmt) return std::unexpected(LocalError::from_catalog(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(LocalError::from_catalog(row.error()));
  if (!*row) return std::optional<ConfiguredVault>();
  return std::optional<ConfiguredVault>(ConfiguredVault{stmt->column_text(0), stmt->column_text(1)});
}

}  // namespace

// An empty list returns at once, without opening the agent database. No configured vault leaves
// the records unchanged. Only records with a content_hash are looked up: for example, records 4
// (hashed), 9 (unhashed) and 12 (hashed) give "[4,12]". A file matches when its content's exact
// digest and size equal a vault_match row whose item belongs to the configured vault.
LocalResult<void> add_vault_marks(const LocalCall& call, catalog::Database& db,
                                  std::vector<catalog::FileRecord>& records) {
  if (records.empty()) return {};
  auto vault = configured_vault(call);
  if (!vault) return std::unexpected(vault.error());
  if (!*vault) return {};
  std::string ids = "[";
  for (const auto& record : records) {
    if (!record.content_hash) continue;
    if (ids.size() > 1) ids += ',';
    ids += std::to_string(record.id);
  }
  ids += ']';
  // No record has a hash, so the query would match nothing.
  if (ids == "[]") return {};
  auto stmt = db.prepare(
      "SELECT f.id, vm.kind, vm.percent, vi.id, vi.name, vi.item_key, vi.uploaded_at, vi.uploaded_by "
      "FROM files f JOIN content c ON c.id = f.content_id "
      "JOIN vault_match vm ON vm.digest = c.exact_digest AND vm.size_bytes = c.size_bytes "
      "JOIN vault_item vi ON vi.id = vm.item_id "
      "WHERE vi.vault_id = ?1 AND f.id IN (SELECT value FROM json_each(?2))");
  if (!stmt) return std::unexpected(LocalError::from_catalog(stmt.error()));
  stmt->bind(1, (*vault)->vault_id).bind(2, ids);
  // Keyed by file id. emplace keeps the first row for an id, so a file that matches several vault
  // items gets just one mark.
  std::map<std::int64_t, catalog::VaultMark> marks;
  auto read = catalog::for_each_row(*stmt, [&](const catalog::Statement& row) -> catalog::CatalogResult<void> {
    catalog::VaultMark mark;
    auto kind = row.get<std::string>(1);
    auto percent = row.get<double>(2);
    auto name = row.get<std::string>(4);
    auto key = row.get<std::string>(5);
    auto uploaded_at = row.get<std::optional<std::int64_t>>(6);
    auto uploaded_by = row.get<std::optional<std::string>>(7);
    // Every column is fetched first, then each is checked in column order. The first failing one's
    // error is returned from the row callback.
    if (!kind) return std::unexpected(kind.error());
    if (!percent) return std::unexpected(percent.error());
    if (!name) return std::unexpected(name.error());
    if (!key) return std::unexpected(key.error());
    if (!uploaded_at) return std::unexpected(uploaded_at.error());
    if (!uploaded_by) return std::unexpected(uploaded_by.error());
    mark.state = catalog::vault_mark_state(*kind);
    mark.percent = *percent;
    mark.item_id = row.column_int64(3);
    mark.item_name = std::move(*name);
    mark.item_key = std::move(*key);
    mark.uploaded_at = *uploaded_at;
    mark.uploaded_by = std::move(*uploaded_by);
    mark.vault = (*vault)->name;
    marks.emplace(row.column_int64(0), std::move(mark));
    return {};
  });
  if (!read) return std::unexpected(LocalError::from_catalog(read.error()));
  // Records with no match keep whatever vault value they already had.
  for (auto& record : records) {
    const auto it = marks.find(record.id);
    if (it != marks.end()) record.vault = it->second;
  }
  return {};
}

}  // namespace morvane::agent
