// The library registry: which library is active and which library folders
// the user has opened. It lives in the console database; the older
// `settings.json` is read (never written) and taken over once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/database/database.h"

namespace morvane::desktop {

inline constexpr const char* kLegacySettingsName = "settings.json";

struct LibraryEntry {
  std::string path;
  std::optional<std::string> name;
  std::int64_t lastOpenedMs = 0;

  bool operator==(const LibraryEntry&) const = default;
};

struct Settings {
  std::vector<LibraryEntry> libraries;
  std::optional<std::string> libraryDir;
  std::optional<bool> useSscd;
  std::optional<bool> useDino;

  bool operator==(const Settings&) const = default;
};

// The contents of a settings.json text, or nothing when it is unusable
// (repeated key, wrong type, trailing text). An entry whose path was already
// listed is dropped: the first one of each path text is kept.
std::optional<Settings> parse_legacy_settings(std::string_view text);

// Reads settings.json and the console database and merges them. Never
// fails. The file's list and active folder are taken over only once: the
// take-over is recorded in the console database with the copied rows, so
// neither a later empty list nor a missing active folder brings them back.
Settings load_library_settings(const std::filesystem::path& data_folder);

// Writes libraryDir and libraries in one transaction.
catalog::CatalogResult<void> save_library_registry(catalog::Database& db, const Settings& settings);

// The statements of save_library_registry inside the caller's transaction.
catalog::CatalogResult<void> write_library_registry(catalog::Database& db, const Settings& settings);

// Creates the data folder when needed, opens the console database, saves.
catalog::CatalogResult<void> save_library_settings(const std::filesystem::path& data_folder,
                                                   const Settings& settings);

// Records that the folder was opened now (name trimmed; a blank one keeps the
// recorded name).
void remember_library(std::vector<LibraryEntry>& entries, const std::string& folder,
                      std::optional<std::string> name);
void forget_library_entry(std::vector<LibraryEntry>& entries, const std::string& folder);
std::optional<std::string> library_name_for(const std::vector<LibraryEntry>& entries, const std::string& folder);

// Two existing paths are equal when they are the same directory entry
// (device and inode); otherwise their texts are compared component by
// component (only "/" separates; repeated "/", "." and a trailing "/" are
// ignored; case counts).
bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);
// The written forms only, nothing resolved.
bool path_texts_equal(const std::filesystem::path& a, const std::filesystem::path& b);

struct LibraryListRow {
  bool current = false;
  std::int64_t lastOpenedMs = 0;
  std::string name;
};

// Current first, then newest first, then by lower-cased name.
void sort_library_list(std::vector<LibraryListRow>& rows);

}  // namespace morvane::desktop
