/*
 * Locates a library folder on disk and works out where its catalog database, thumbnails and
 * previews live. upgrade_library_layout moves an older database name, with its -wal and -shm
 * companions, and a nested previews folder into the current layout; library_paths_for runs it
 * before reading paths, while library_paths_as_found only reads. find_library_at accepts the
 * picked folder or its library subfolder, checks that the catalog opens and creates the thumbnails
 * folder. resolve_library_target decides where a library should go without creating anything, and
 * every failure is returned as a CatalogError.
 */
#include "morvane/desktop/library/library_folder.h"

#include <sys/stat.h>

#include <system_error>

#include "morvane/base/files/file_util.h"
#include "morvane/base/files/rename.h"
#include "morvane/base/text/utf8.h"
#include "morvane/catalog/database/database.h"

namespace morvane::desktop {
namespace fs = std::filesystem;
namespace {

// Uses lstat, so a dangling symlink still counts as existing and no rename lands on an occupied
// name.
bool exists_no_follow(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// Exists and is not a folder, links followed.
bool is_file_followed(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

catalog::CatalogError other(std::string text) { return catalog::CatalogError::other(std::move(text)); }

}  // namespace

// Converts the native bytes lossily to UTF-8, so paths with invalid sequences still give readable
// messages.
std::string path_text(const fs::path& path) { return base::utf8_lossy(path.native()); }

void upgrade_library_layout(const fs::path& folder) {
  const auto older = folder / kOlderDatabaseName;
  const auto current = folder / kLibraryDatabaseName;
  struct stat st{};
  // Migrates only a real regular file under the old name, and only when nothing at all, not even a
  // dangling link, holds the new name.
  if (::lstat(older.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !exists_no_follow(current)) {
    // The empty suffix moves the main file first, then the -wal and -shm files follow so the
    // database keeps its companion files under the new name.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      auto from = older;
      from += suffix;
      auto to = current;
      to += suffix;
      // Best effort: the database path falls back to the older name.
      if (exists_no_follow(from)) (void)base::rename_no_replace(from, to);
    }
  }
  const auto nested = folder / "thumbnails" / "previews";
  const auto previews = folder / "previews";
  if (::lstat(nested.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !exists_no_follow(previews)) {
    (void)base::rename_no_replace(nested, previews);
  }
}

LibraryPaths library_paths_as_found(const fs::path& folder) {
  LibraryPaths paths{folder, folder / kLibraryDatabaseName, folder / "thumbnails", folder / "previews"};
  // Falls back to the older name when the current one is absent, for example when a migration
  // rename did not happen.
  if (!exists_no_follow(paths.database) && exists_no_follow(folder / kOlderDatabaseName)) {
    paths.database = folder / kOlderDatabaseName;
  }
  return paths;
}

LibraryPaths library_paths_for(const fs::path& folder) {
  upgrade_library_layout(folder);
  return library_paths_as_found(folder);
}

bool has_catalog_file(const fs::path& folder) {
  // Both checks follow links, so a symlinked catalog counts, but a folder that merely bears the
  // catalog's name does not.
  return is_file_followed(folder / kLibraryDatabaseName) || is_file_followed(folder / kOlderDatabaseName);
}

catalog::CatalogResult<LibraryPaths> find_library_at(const fs::path& picked) {
  if (!picked.is_absolute()) return std::unexpected(other("choose an absolute folder path"));
  fs::path chosen;
  // The picked folder wins; its library subfolder is tried only when the picked folder holds no
  // catalog.
  for (const auto& candidate : {picked, picked / kLibrarySubfolderName}) {
    if (has_catalog_file(candidate)) {
      chosen = candidate;
      break;
    }
  }
  if (chosen.empty()) {
    return std::unexpected(other("no Morvane library found in " + path_text(picked) + " (looked for " +
                                 kLibraryDatabaseName + ")"));
  }
  LibraryPaths paths = library_paths_for(chosen);
  {
    auto db = catalog::open_catalog(paths.database);
    if (!db) {
      return std::unexpected(
          other(std::string(kLibraryDatabaseName) + " is not a usable catalog: " + db.error().to_string()));
    }
  }
  std::error_code ec;
  fs::create_directories(paths.thumbnails, ec);
  if (ec) {
    return std::unexpected(catalog::CatalogError::io(
        ec.value(), "cannot create " + path_text(paths.thumbnails) + ": " + base::errno_text(ec.value())));
  }
  return paths;
}

catalog::CatalogResult<LibraryTarget> resolve_library_target(const fs::path& picked) {
  if (!picked.is_absolute()) return std::unexpected(other("choose an absolute folder path"));
  struct stat st{};
  // A path that does not exist yet is accepted, since the library can be created there.
  const bool exists = ::stat(picked.c_str(), &st) == 0;
  if (exists && !S_ISDIR(st.st_mode)) return std::unexpected(other("not a folder: " + path_text(picked)));
  // An existing catalog means the folder is used as it stands, with the flag left false.
  if (has_catalog_file(picked)) return LibraryTarget{picked, false};
  if (exists) {
    std::error_code ec;
    fs::directory_iterator it(picked, ec);
    // A non-empty folder without a catalog gets the library subfolder so the library does not mix
    // with other files; an empty or unlistable folder falls through and is used itself.
    if (!ec && it != fs::directory_iterator()) return LibraryTarget{picked / kLibrarySubfolderName, true};
  }
  return LibraryTarget{picked, false};
}

}  // namespace morvane::desktop
