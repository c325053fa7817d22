// Catalogue sources: the catalogued folders, one `sources` row each.
//
// Reading sources as `Source` records (optionally with per-folder counts of
// their file rows), removing a folder with every row that hangs on it and
// then the catalogue rows no file needs any more, listing a folder's file
// identities, and re-rooting a published folder whose directory moved.
// Callers that change rows hold the catalogue writer lock around the call.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/database/database.h"
#include "morvane/catalog/volumes/volumes.h"

namespace morvane::catalog {

enum class FolderRole { Reference, Auxiliary };

// "reference" or "auxiliary".
std::string_view folder_role_word(FolderRole role);

// Exactly "reference" or "auxiliary" (case-sensitive); anything else is
// Other "unknown folder type: " + the text.
CatalogResult<FolderRole> parse_folder_role(std::string_view text);

// One catalogued folder. The JSON form (to_json) uses the keys named in the
// comments; the counts are 0 when the listing was made without counts.
struct Source {
  std::int64_t id = 0;                           // "id"
  std::string path;                              // "path": remote_path, else the local path
  std::string label;                             // "label"
  std::int64_t added_at = 0;                     // "addedAt"
  std::optional<std::int64_t> last_scanned_at;   // "lastScannedAt"
  std::int64_t photo_count = 0;                  // "photoCount": present photos
  std::int64_t video_count = 0;                  // "videoCount": present videos
  std::int64_t missing_count = 0;                // "missingCount"
  std::int64_t total_bytes = 0;                  // "totalBytes": bytes of present files
  std::int64_t meta_error_count = 0;             // "metaErrorCount"
  std::int64_t cloud_only_count = 0;             // "cloudOnlyCount"
  std::int64_t indexed_count = 0;                // "indexedCount": fingerprinting done
  FolderRole role = FolderRole::Reference;       // "role"
  std::optional<std::string> logical_name;       // "logicalName"
  std::optional<std::string> user_label;         // "userLabel"
  std::optional<std::string> category;           // "category"
  std::string kind;                              // "kind": "local" or "remote"
  std::optional<std::string> agent_uuid;         // "agentUuid"
  std::optional<std::string> remote_folder_uuid; // "remoteFolderUuid"
  std::optional<std::string> access_root;        // "accessRoot"
  std::optional<std::int64_t> remote_data_version;  // "remoteDataVersion"
  std::optional<std::int64_t> remote_cursor;     // "remoteCursor"
  std::optional<std::int64_t> last_sync_at;      // "lastSyncAt"
  std::optional<std::string> volume_uuid;        // "volumeUuid"
  std::optional<std::string> volume_label;       // "volumeLabel"
  std::optional<std::string> volume_kind;        // "volumeKind"
  bool online = false;                           // "online": a local folder whose directory exists
};

void to_json(nlohmann::json& out, const Source& source);

// The page's form: the 27 keys in the order above, absent values as null.
nlohmann::ordered_json serialize_source(const Source& source);

// Reads a record written in that form back, from the parsed answer of the
// agent on this computer: an object by exact key (unknown keys skipped,
// the first absent required key in field order named; the optional fields
// absent or null give none, `online` absent gives false) or an array of the
// values in order (26 values: `online` false). Failures answer the message:
// "missing field `kind`", "invalid type: ..., expected i64", "invalid
// length 3, expected struct Source with 27 elements", ...
std::expected<Source, std::string> decode_source(const nlohmann::json& value);

// "reference" or "auxiliary" exactly, or an object holding only one of
// them with a null value; another text is "unknown variant `<text>`,
// expected `reference` or `auxiliary`".
std::expected<FolderRole, std::string> decode_source_role(const nlohmann::json& value);

// Every source (or the one with `id`), ordered by logical name or else label
// (ASCII case-insensitive), then id. Without counts no file row is read.
CatalogResult<std::vector<Source>> list_catalog_sources(Database& db, std::optional<std::int64_t> id,
                                                        bool with_counts);

// One source with its counts; Other "no such source: <id>" when absent.
CatalogResult<Source> get_source(Database& db, std::int64_t id);
// The same without the counts (all 0): no file row is read, so its cost
// does not grow with the folder.
CatalogResult<Source> get_source_row(Database& db, std::int64_t id);

// One row of the sources query (26 columns in the record's order, `online`
// excluded): `online` comes back false. A role text that is not a known word
// reads as reference.
CatalogResult<Source> read_source_row(const Statement& row);

struct DeletedSourceRows {
  std::int64_t files_deleted = 0;
  std::int64_t files_with_content = 0;  // counted before anything was deleted
};

// Removes the folder, its files, their facts and its location history in one
// transaction of its own (so it must not be called inside another), drops
// volumes of other agents that no folder uses any more, then collects
// orphans. An error after the commit leaves the folder removed.
CatalogResult<DeletedSourceRows> delete_source_rows(Database& db, std::int64_t source_id);

// Deletes the volumes that came from an agent (agent_uuid set) and that no
// source uses any more; this computer's own volumes stay. Runs in the
// caller's transaction, if any. Returns how many were deleted.
CatalogResult<std::int64_t> prune_orphan_volumes(Database& db);

// Deletes automatic assets no file shows and nobody chose or related,
// own contents no file or representation uses, and own metadata rows no file
// uses; each statement commits on its own. Returns the contents deleted.
CatalogResult<std::int64_t> collect_orphans(Database& db);

// (id, uuid) of every file row of the folder, in the database's order.
CatalogResult<std::vector<std::pair<std::int64_t, std::string>>> list_file_uuids(Database& db,
                                                                                  std::int64_t source_id);

// Points a published folder at its directory's new place: resolves the path
// (links and relative parts), checks that it is a directory that no other
// own folder has, renames a label that followed the old directory's name,
// registers the volume again and records a 'root_moved' event. The checks
// fail before anything is written; the steps after the row update commit
// on their own, so a later failure leaves the new path in place.
CatalogResult<Source> move_published_folder(Database& db, std::int64_t source_id,
                                            const std::filesystem::path& new_path, const VolumeRoots& roots = {});

}  // namespace morvane::catalog
