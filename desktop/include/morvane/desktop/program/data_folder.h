// The desktop's data folder and the lock that keeps one program per folder.
//
// Two programs on one data folder would both write the library and the
// controller database, and a move in one would lose the other's writes, so
// the first start holds an open-file-description lock on a file in the
// folder for as long as it runs; a second start finds it and stops before
// it touches anything. The kernel drops the lock when the process ends,
// however it ends.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "morvane/base/files/unique_fd.h"
#include "morvane/base/process/env.h"

namespace morvane::desktop {

inline constexpr std::string_view kDataFolderLockFile = ".morvane.lock";
inline constexpr std::string_view kAlreadyRunningText = "Morvane is already running for this data folder.";

// --data-dir when given (made absolute), else $XDG_DATA_HOME/morvane.
std::filesystem::path desktop_data_folder(const std::optional<std::filesystem::path>& cli_data_dir,
                                          const base::EnvLookup& env = base::process_env());

// Creates the folder (and missing parents) with mode 0700; a folder that
// already exists keeps its mode. Fails when the path is not a folder.
std::expected<void, std::string> make_data_folder(const std::filesystem::path& folder);

struct DataFolderLockError {
  bool held_elsewhere = false;  // another process holds the folder
  std::string text;
};

// The folder's lock, held until this object goes.
class DataFolderLock {
 public:
  static std::expected<DataFolderLock, DataFolderLockError> acquire(const std::filesystem::path& folder);

 private:
  explicit DataFolderLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
};

}  // namespace morvane::desktop
