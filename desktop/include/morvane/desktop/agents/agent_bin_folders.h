// A paired agent's Bin and stage folders as the desktop keeps them: the
// `bin_folders` column of its `agents` row and the agent list's nested
// record, both as one compact JSON object with four string members in a
// fixed order. An empty text stands for a folder the agent did not name.
#pragma once

#include <string>

#include "morvane/agent/v1/agent_control.pb.h"

namespace morvane::desktop {

struct AgentBinFolders {
  std::string bin_kind;
  std::string bin_path;
  std::string bin_default_path;
  std::string stage_path;
};

AgentBinFolders agent_bin_folders(const ::morvane::agent::v1::BinFolders& answer);

// {"binKind":…,"binPath":…,"binDefaultPath":…,"stagePath":…}, no spaces;
// strings with the usual JSON escapes, other text as UTF-8 unchanged.
std::string serialize_bin_folders(const AgentBinFolders& folders);

}  // namespace morvane::desktop
