// ListHeldFolders: which folder catalogues this agent can serve to a peer,
// its own and the copies it holds of other agents' folders, each with the
// version a folder page of it is cut at. The answer carries the agent's
// clock.
#pragma once

#include <string>
#include <vector>

#include "morvane/agent/control/request_gate.h"
#include "morvane/protocol/control/agent_control_service.h"
#include "morvane/protocol/messages/messages.h"

namespace morvane::agent {

struct HeldFolderList {
  std::string agent_id;
  std::vector<protocol::pb::HeldFolder> folders;  // own folders first, each group by path
};

// Own folders need a folder_uuid; a copy is listed once its cursor has a
// version above 0 and both its owner and its sources row exist.
AgentResult<HeldFolderList> held_folders(const AgentStore& store);

// After the gate: the list with `x-morvane-time`; failures are Internal.
protocol::BodyResult<protocol::pb::HeldFolders> list_held_folders(const ControlService& service, const GateCall& call,
                                                                  const protocol::pb::HeldFoldersRequest& request);

}  // namespace morvane::agent
