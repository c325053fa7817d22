// A library is a folder: its catalogue `library.sqlite` (older name
// `catalog.sqlite`) with SQLite's -wal and -shm files, the `thumbnails`
// store and the `previews` store. This file derives the four paths every
// library operation works with, upgrades the older layout, finds a library
// in a folder the user picked and decides where a new one goes.
#pragma once

#include <filesystem>

#include "morvane/catalog/database/catalog_error.h"

namespace morvane::desktop {

inline constexpr const char* kLibraryDatabaseName = "library.sqlite";
inline constexpr const char* kOlderDatabaseName = "catalog.sqlite";
inline constexpr const char* kLibrarySubfolderName = "Morvane Library";

struct LibraryPaths {
  std::filesystem::path folder;
  std::filesystem::path database;
  std::filesystem::path thumbnails;
  std::filesystem::path previews;

  bool operator==(const LibraryPaths&) const = default;
};

struct LibraryTarget {
  std::filesystem::path folder;
  bool creates_subfolder = false;

  bool operator==(const LibraryTarget&) const = default;
};

// Moves files of the older layout to their current names; best effort.
void upgrade_library_layout(const std::filesystem::path& folder);

// The four paths, after upgrade_library_layout. Creates nothing.
LibraryPaths library_paths_for(const std::filesystem::path& folder);

// The four paths as they stand, without upgrading anything.
LibraryPaths library_paths_as_found(const std::filesystem::path& folder);

// Whether the folder holds a catalogue file (links followed; a folder of
// that name does not count).
bool has_catalog_file(const std::filesystem::path& folder);

// The library in the picked folder or its "Morvane Library" subfolder,
// opened once with the catalogue set-up and with its thumbnail folder made.
catalog::CatalogResult<LibraryPaths> find_library_at(const std::filesystem::path& picked);

// Where a new or moved library goes for the picked folder.
catalog::CatalogResult<LibraryTarget> resolve_library_target(const std::filesystem::path& picked);

// A path as text for a database or the page: every part that is not UTF-8
// becomes U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace morvane::desktop
