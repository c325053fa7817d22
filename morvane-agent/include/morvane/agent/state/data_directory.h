// The agent's data directory and the private files in it. Its contents are
// secrets (keys, tokens, the databases), so the directory is 0700, or 0750
// with the service's group for a system service whose desktop users read
// management-ui.json. Parents are made with ordinary modes, and nothing
// changes the process's umask: folders the agent makes in the user's own
// space (stage, Bin, Trash) keep their normal modes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "morvane/agent/errors/agent_error.h"

namespace morvane::agent {

struct DataDirectoryAccess {
  std::optional<gid_t> service_group;  // set for the system service: 0750 with this group
};

struct DataDirectoryCheck {
  bool created = false;
  bool tightened = false;  // an existing directory of ours was open to others
  // An existing directory open to others that belongs to another account,
  // left as it is: its mode, for the warning the caller logs.
  std::optional<mode_t> left_open_mode;
  std::optional<uid_t> left_open_owner;
};

// Makes the directory (and its missing parents) or checks the existing one;
// an existing directory that others may enter beyond the wanted mode is
// tightened when this account owns it.
AgentResult<DataDirectoryCheck> prepare_data_directory(const std::filesystem::path& dir,
                                                       const DataDirectoryAccess& access);

// Creates an empty file with `mode` when the name is free (O_EXCL), so that
// SQLite, which takes the main file's mode for its -wal and -shm files,
// never makes a database readable by others. An existing file is left as it
// is and never opened (closing a descriptor of an open database would drop
// SQLite's locks).
AgentResult<void> create_private_file(const std::filesystem::path& file, mode_t mode = 0600);

}  // namespace morvane::agent
