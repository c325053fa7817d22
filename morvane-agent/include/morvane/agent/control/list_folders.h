// ListFolders: every folder this agent publishes, in folder id order, with
// the version of the whole catalogue. Reads only.
#pragma once

#include <grpcpp/support/status.h>

#include <cstdint>
#include <expected>
#include <vector>

#include "morvane/agent/control/request_gate.h"
#include "morvane/protocol/messages/messages.h"

namespace morvane::agent {

struct PublishedFolderList {
  std::vector<protocol::pb::RemoteFolder> folders;
  std::int64_t data_version = 0;
};

// Folders whose catalogue source is gone are left out; a folder without a
// stored catalogue state is listed without counts. Timed as rpc.list_folders.
AgentResult<PublishedFolderList> list_published_folders(const AgentStore& store, const Scanner* scanner);

// After the gate: the list; failures are Internal with their own message.
std::expected<protocol::pb::FolderList, grpc::Status> list_folders(const ControlService& service, const GateCall& call,
                                                                   const protocol::pb::FolderRequest& request);

}  // namespace morvane::agent
