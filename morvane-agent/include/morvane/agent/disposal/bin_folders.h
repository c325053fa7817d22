// The Bin and stage folders: where they may lie (never inside a published
// folder, whose scans would catalogue their files again, nor around one),
// how a console chooses them, and which target a "bin" request uses.
//
// Linux has no recycle bin a background service can rely on, so the agent's
// Bin is its own: the chosen Bin folder, else by default the Trash of the
// account it runs as. A system service account has no Trash of its own.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "morvane/agent/disposal/disposal.h"
#include "morvane/agent/errors/agent_error.h"
#include "morvane/agent/folders/agent_folders.h"
#include "morvane/agent/settings/agent_settings.h"
#include "morvane/agent/state/agent_store.h"
#include "morvane/base/files/data_dirs.h"
#include "morvane/base/process/env.h"

namespace morvane::agent {

// What consoles are told about the agent's Bin: a Bin kept by the agent.
inline constexpr std::string_view kBinKind = "custom";

inline constexpr std::string_view kNoBinFolder =
    "this agent has no Bin folder: choose one in its Bin folder settings";

// $XDG_DATA_HOME/Trash of the account for a user's agent; the empty text for
// the system service, whatever its HOME says.
std::string bin_default_path(base::AgentScope scope, const base::EnvLookup& env = base::process_env());

// Both sides in the publish check's comparison form; the first published
// folder (in the given order) that conflicts names the refusal, which starts
// with `label` ("The stage folder").
AgentResult<void> check_bin_folder_placement(std::string_view label, const std::filesystem::path& candidate,
                                             std::span<const AgentFolder> published);

// Validates and stores a new pair of folders (both rows in one transaction)
// and answers them as read back. Each text is trimmed of Unicode white
// space; the empty text clears the folder. A folder given must be valid text
// (no control characters, at most 4096 bytes), a full path, creatable (it is
// created with its parents) and placed outside and around every published
// folder. Nothing is stored on any refusal.
AgentResult<BinFolderSettings> set_bin_folders(const AgentStore& store, std::string_view bin_path,
                                               std::string_view stage_path);

// The target of a "bin" request: the chosen Bin folder (placement-checked
// against the published folders, labelled "The Bin folder"), else the
// account's Trash at `default_path`; with neither, kNoBinFolder.
AgentResult<DisposalTarget> bin_disposal_target(const BinFolderSettings& settings, std::string_view default_path,
                                                std::span<const AgentFolder> published);

}  // namespace morvane::agent
