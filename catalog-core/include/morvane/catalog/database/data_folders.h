// The agent's two data folders as the catalogue library names them; the
// rules live in base/data_dirs.h, shared by both programs.
#pragma once

#include <filesystem>

#include "morvane/base/files/data_dirs.h"

namespace morvane::catalog {

// $XDG_DATA_HOME/morvane-agent (XDG_DATA_HOME only when set and absolute),
// else ~/.local/share/morvane-agent.
inline std::filesystem::path user_data_dir(const base::EnvLookup& env = base::process_env()) {
  return base::agent_user_data_dir(env);
}
// /var/lib/morvane-agent.
inline std::filesystem::path machine_data_dir() { return base::agent_system_data_dir(); }

}  // namespace morvane::catalog
