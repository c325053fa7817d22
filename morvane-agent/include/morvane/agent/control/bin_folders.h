// SetBinFolders: a console chooses where the agent puts the files it bins
// and stages. The agent's Bin is its own (a chosen folder, else the Trash of
// the account it runs as), so answers report it as kBinKind with both paths.
#pragma once

#include <grpcpp/support/status.h>

#include <expected>
#include <string_view>

#include "morvane/agent/control/request_gate.h"
#include "morvane/agent/settings/agent_settings.h"
#include "morvane/protocol/messages/messages.h"

namespace morvane::agent {

// The stored folders as consoles see them: the Bin kind, the chosen Bin
// folder, the Bin used when none is chosen and the stage folder.
protocol::pb::BinFolders bin_folder_settings(const BinFolderSettings& settings, std::string_view default_bin_path);

// After the gate: validates and stores both folders and logs
// bin_folders_changed (also when nothing changed). A request that would
// leave the agent with no Bin at all (no folder chosen and no Trash of its
// own) is refused with kNoBinFolder. Every refusal and failure is
// InvalidArgument with the failure's whole text, its causes included.
std::expected<protocol::pb::BinFolders, grpc::Status> set_bin_folders_body(const ControlService& service,
                                                                          const GateCall& call,
                                                                          const protocol::pb::BinFoldersRequest& request);

}  // namespace morvane::agent
