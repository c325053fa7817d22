/*
 * Reads and writes the list of known libraries and the active library. The legacy settings.json is
 * parsed strictly, and any wrongly typed value makes the whole file ignored. load_library_settings
 * merges it with the controller database: once the take-over marker exists, the database's
 * active_library and known_libraries rows replace the file's, and before that the merged result is
 * saved once so the database takes over. The useSscd and useDino switches come from the file in
 * every case. Helpers keep entries unique by path and compare paths by file identity first and
 * text components second.
 */
#include "morvane/desktop/library/library_registry.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <set>
#include <system_error>

#include "morvane/base/files/file_util.h"
#include "morvane/base/json/json_reader.h"
#include "morvane/base/text/unicode_case.h"
#include "morvane/base/text/utf8.h"
#include "morvane/base/time/clock.h"
#include "morvane/desktop/library/console_database.h"

namespace morvane::desktop {
namespace {

using Json = nlohmann::ordered_json;

// Recorded with every registry save: from then on the console database is the
// registry, and settings.json contributes only the model switches.
constexpr std::string_view kTakenOverKey = "legacy_settings_taken_over";

std::optional<std::int64_t> as_int64(const Json& value) {
  // Signed values pass as they are; unsigned ones only up to INT64_MAX, so 2^63 or more rejects
  // the entry.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

// Null means absent; anything but a bool or null makes the file unusable.
bool read_switch(const Json& object, const char* key, std::optional<bool>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

std::optional<LibraryEntry> read_entry(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  LibraryEntry entry;
  // A missing path keeps the default; a path of any other type than string rejects the entry.
  if (auto it = item.find("path"); it != item.end()) {
    if (!it->is_string()) return std::nullopt;
    entry.path = it->get<std::string>();
  }
  if (auto it = item.find("name"); it != item.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    entry.name = it->get<std::string>();
  }
  if (auto it = item.find("lastOpenedMs"); it != item.end()) {
    auto ms = as_int64(*it);
    if (!ms) return std::nullopt;
    entry.lastOpenedMs = *ms;
  }
  return entry;
}

// known_libraries.path is a key: a second entry of one path text would make
// every save fail, so only the first is kept.
void keep_first_of_each_path(std::vector<LibraryEntry>& entries) {
  std::set<std::string> seen;
  // set::insert answers false for a repeat, so later duplicates are erased; [/a, /b, /a] becomes
  // [/a, /b].
  std::erase_if(entries, [&](const LibraryEntry& e) { return !seen.insert(e.path).second; });
}

std::optional<Settings> read_settings_file(const std::filesystem::path& data_folder) {
  auto text = base::read_file(data_folder / kLegacySettingsName);
  // An unreadable file and an invalid one both give nullopt, which the loader turns into empty
  // settings.
  if (!text) return std::nullopt;
  return parse_legacy_settings(*text);
}

struct Components {
  bool absolute = false;
  std::vector<std::string_view> parts;
  bool operator==(const Components&) const = default;
};

// Splits on '/', dropping empty parts and "." but keeping "..", so "/a//b/./" gives absolute {a,
// b}. The views point into text, which must outlive the result.
Components components_of(const std::string& text) {
  Components c;
  c.absolute = !text.empty() && text.front() == '/';
  std::string_view rest(text);
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto part = rest.substr(0, slash);
    if (!part.empty() && part != ".") c.parts.push_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return c;
}

}  // namespace

std::optional<Settings> parse_legacy_settings(std::string_view text) {
  // Nesting is capped at 128 and repeated keys are refused, so an ambiguous file is rejected
  // whole.
  auto parsed = base::read_json(text, {.max_depth = 128, .repeated_keys = base::RepeatedKeys::refuse});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& root = *parsed;
  Settings settings;
  if (auto it = root.find("libraries"); it != root.end()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& item : *it) {
      auto entry = read_entry(item);
      // One bad entry rejects the whole file, not just that entry.
      if (!entry) return std::nullopt;
      settings.libraries.push_back(std::move(*entry));
    }
  }
  if (auto it = root.find("libraryDir"); it != root.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    settings.libraryDir = it->get<std::string>();
  }
  if (!read_switch(root, "useSscd", settings.useSscd) || !read_switch(root, "useDino", settings.useDino)) {
    return std::nullopt;
  }
  keep_first_of_each_path(settings.libraries);
  return settings;
}

Settings load_library_settings(const std::filesystem::path& data_folder) {
  const Settings from_file = read_settings_file(data_folder).value_or(Settings{});
  auto db = open_controller_db_for_libraries(data_folder);
  // Without the database the file's contents are returned unchanged.
  if (!db) return from_file;

  bool taken_over = false;
  if (auto stmt = db->prepare("SELECT 1 FROM controller_settings WHERE key=?1")) {
    stmt->bind(1, kTakenOverKey);
    // A row found means taken over; a failed step counts as not taken over.
    taken_over = stmt->step().value_or(false);
  }
  Settings merged = from_file;
  // Once taken over, the file's list and active library are discarded, so an empty table really
  // means no libraries.
  if (taken_over) {
    merged.libraries.clear();
    merged.libraryDir.reset();
  }
  if (auto stmt = db->prepare("SELECT value FROM controller_settings WHERE key='active_library'")) {
    if (stmt->step().value_or(false)) {
      // A value that cannot be read as text leaves libraryDir as it was.
      if (auto value = stmt->get<std::string>(0)) merged.libraryDir = *value;
    }
  }
  std::vector<LibraryEntry> rows;
  if (auto stmt = db->prepare("SELECT path,name,last_opened_ms FROM known_libraries")) {
    (void)catalog::for_each_row(*stmt, [&](const catalog::Statement& row) {
      auto path = row.get<std::string>(0);
      auto name = row.get<std::optional<std::string>>(1);
      auto ms = row.get<std::int64_t>(2);
      // Rows whose path, name or time cannot be read are skipped; the name may be SQL NULL.
      if (path && name && ms) rows.push_back({*path, *name, *ms});
    });
  }
  // Before take-over an empty table keeps the file's entries rather than wiping them.
  if (!rows.empty()) merged.libraries = std::move(rows);
  if (!taken_over) {
    // The one take-over of settings.json; a failure is retried next time.
    (void)save_library_registry(*db, merged);
  }
  // The switches are set after the save, so they are never read from or written by the registry
  // tables.
  merged.useSscd = from_file.useSscd;
  merged.useDino = from_file.useDino;
  return merged;
}

catalog::CatalogResult<void> save_library_registry(catalog::Database& db, const Settings& settings) {
  auto tx = catalog::Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  if (auto written = write_library_registry(db, settings); !written) return written;
  return tx->commit();
}

catalog::CatalogResult<void> write_library_registry(catalog::Database& db, const Settings& settings) {
  // An absent libraryDir deletes the active_library row instead of storing an empty value.
  if (settings.libraryDir) {
    auto stmt = db.prepare(
        "INSERT INTO controller_settings(key,value) VALUES('active_library',?1) "
        "ON CONFLICT(key) DO UPDATE SET value=excluded.value");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto done = stmt->bind(1, base::utf8_lossy(*settings.libraryDir)).run(); !done) {
      return std::unexpected(done.error());
    }
  } else if (auto done = db.execute("DELETE FROM controller_settings WHERE key='active_library'"); !done) {
    return std::unexpected(done.error());
  }
  {
    // OR IGNORE keeps an existing marker row as it is.
    auto stmt = db.prepare("INSERT OR IGNORE INTO controller_settings(key,value) VALUES(?1,'1')");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto done = stmt->bind(1, kTakenOverKey).run(); !done) return std::unexpected(done.error());
  }
  if (auto done = db.execute("DELETE FROM known_libraries"); !done) return std::unexpected(done.error());
  std::vector<LibraryEntry> entries = settings.libraries;
  // Paths are made valid UTF-8 before deduplication, since two different invalid texts can become
  // the same after lossy conversion.
  for (auto& e : entries) e.path = base::utf8_lossy(e.path);
  keep_first_of_each_path(entries);
  auto insert = db.prepare("INSERT INTO known_libraries(path,name,last_opened_ms) VALUES(?1,?2,?3)");
  if (!insert) return std::unexpected(insert.error());
  for (const auto& entry : entries) {
    insert->reset();
    insert->bind(1, entry.path).bind(2, entry.name).bind(3, entry.lastOpenedMs);
    if (auto done = insert->run(); !done) return std::unexpected(done.error());
  }
  return {};
}

catalog::CatalogResult<void> save_library_settings(const std::filesystem::path& data_folder,
                                                   const Settings& settings) {
  auto db = open_controller_db_for_libraries(data_folder);
  if (!db) return std::unexpected(db.error());
  return save_library_registry(*db, settings);
}

void remember_library(std::vector<LibraryEntry>& entries, const std::string& folder,
                      std::optional<std::string> name) {
  if (name) {
    // A name of only whitespace becomes no name at all.
    const auto trimmed = base::trim_unicode_whitespace(*name);
    name = trimmed.empty() ? std::nullopt : std::optional<std::string>(std::string(trimmed));
  }
  // A clock reading before the epoch is clamped to 0.
  const std::int64_t now = std::max<std::int64_t>(0, base::system_clock_ms());
  auto found = std::find_if(entries.begin(), entries.end(),
                            [&](const LibraryEntry& e) { return paths_equal(e.path, folder); });
  if (found == entries.end()) {
    entries.push_back({folder, std::move(name), now});
    return;
  }
  found->lastOpenedMs = now;
  // A known entry keeps its old name when no new name is given.
  if (name) found->name = std::move(name);
}

void forget_library_entry(std::vector<LibraryEntry>& entries, const std::string& folder) {
  std::erase_if(entries, [&](const LibraryEntry& e) { return paths_equal(e.path, folder); });
}

std::optional<std::string> library_name_for(const std::vector<LibraryEntry>& entries, const std::string& folder) {
  for (const auto& e : entries) {
    if (paths_equal(e.path, folder)) return e.name;
  }
  return std::nullopt;
}

// Pure text comparison, with no filesystem access.
bool path_texts_equal(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components_of(a.native()) == components_of(b.native());
}

bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa{}, sb{};
  // When both paths exist they match by device and inode, so a symlink and its target are equal;
  // otherwise text components decide.
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) {
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }
  return path_texts_equal(a, b);
}

void sort_library_list(std::vector<LibraryListRow>& rows) {
  // Current first, then most recently opened, then case-insensitive name; the stable sort keeps
  // input order for full ties.
  std::stable_sort(rows.begin(), rows.end(), [](const LibraryListRow& x, const LibraryListRow& y) {
    if (x.current != y.current) return x.current;
    if (x.lastOpenedMs != y.lastOpenedMs) return x.lastOpenedMs > y.lastOpenedMs;
    return base::unicode_lower(x.name) < base::unicode_lower(y.name);
  });
}

}  // namespace morvane::desktop
