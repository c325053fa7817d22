// Whether the agent is scanning, as consoles and the thumbnail recompute
// ask it: each published folder's live phase, read one folder at a time.
#pragma once

#include <span>
#include <string>

#include "morvane/agent/errors/agent_error.h"
#include "morvane/agent/folders/agent_folders.h"
#include "morvane/agent/scan/scanner.h"
#include "morvane/agent/state/agent_store.h"

namespace morvane::agent {

// The live phase of the first folder (in the given order) whose scan is
// queued or running, else "idle". Without a scanner every folder is idle.
std::string folders_scan_state(const Scanner* scanner, std::span<const AgentFolder> folders);

// True when some published folder has a scan queued or running; fails only
// when the folders cannot be listed.
AgentResult<bool> scans_running(const AgentStore& store, const Scanner& scanner);

}  // namespace morvane::agent
