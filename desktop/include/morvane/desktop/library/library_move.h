// Moving the current library to another folder: checks, a journaled copy
// with verification, the switch of the registry, and the removal of the old
// library. The journal in the console database lets a move cut short by a
// crash be finished or undone at the next start.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "morvane/catalog/database/catalog_error.h"
#include "morvane/desktop/library/library_folder.h"
#include "morvane/desktop/library/library_gate.h"

namespace morvane::desktop {

// Copies the regular files and folders under `from` into `to` (links, FIFOs,
// devices skipped and uncounted), keeping mtimes and syncing what it wrote.
catalog::CatalogResult<std::uint64_t> copy_tree(const std::filesystem::path& from, const std::filesystem::path& to);

// Regular files under the folder; unreadable entries are skipped.
std::uint64_t count_files(const std::filesystem::path& folder);

// Removes the database files and image stores, then the folder if empty;
// answers only the failure to remove the folder.
catalog::CatalogResult<void> remove_library_files(const LibraryPaths& paths);

// Points of a move where tests may stop the process.
enum class MoveStep {
  catalog_copy,      // while VACUUM INTO runs
  image_copy,        // after the first image file was copied
  verified,          // copy verified, registry not switched
  committed,         // registry switched, old library still present
  removing_old,      // old library partly removed
};

struct MoveHooks {
  // Runs before the commit; a failure leaves the old library current and
  // removes the copy (open the copy, load its model options).
  std::function<std::expected<void, std::string>(const LibraryPaths& target)> prepare_switch;
  // Runs after the commit (make the target current, reset per-library state).
  std::function<void(const LibraryPaths& target)> apply_switch;
  // For tests: called at each MoveStep.
  std::function<void(MoveStep)> at_step;
};

// The checks of a move and the target folder's creation, then the copy and
// its verification; a failure after the folder was made removes the copy.
catalog::CatalogResult<void> move_library(const LibraryPaths& current, const LibraryPaths& target,
                                          const std::function<void(MoveStep)>& at_step = {});

// The whole move: change lock, journal, exclusive hold, move_library,
// registry switch with the attachments re-keyed in one transaction, then the
// old library's removal. `default_folder` is the data folder (the default
// library, recorded as no libraryDir).
catalog::CatalogResult<void> move_current_library(const std::filesystem::path& data_folder, LibraryGate& gate,
                                                  const LibraryPaths& current, const LibraryPaths& target,
                                                  const MoveHooks& hooks = {});

// Run by the set-up hook before a library is chosen: removes the copy of a
// move cut short before its switch, or finishes removing the old library of
// one cut short after it.
catalog::CatalogResult<void> finish_interrupted_library_move(const std::filesystem::path& data_folder);

}  // namespace morvane::desktop
