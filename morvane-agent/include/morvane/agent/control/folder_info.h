// How a console sees one published folder: where it lies, how often it is
// rescanned, the phase of any scan of it running now and, when the agent
// keeps them, its catalogue counts.
#pragma once

#include <optional>

#include "morvane/agent/folders/agent_folders.h"
#include "morvane/agent/folders/folder_catalog_state.h"
#include "morvane/agent/scan/scanner.h"
#include "morvane/protocol/messages/messages.h"

namespace morvane::agent {

// The phase comes from the scanner's live status ("idle" without a scanner
// or a scan of the folder), never from the stored state; `stats` only when
// a state row is given.
protocol::pb::RemoteFolder folder_info(const Scanner* scanner, AgentFolder folder, const FolderCatalogState* state);

}  // namespace morvane::agent
