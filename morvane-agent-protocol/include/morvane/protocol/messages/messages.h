// The generated message types of package morvane.agent.v1, under a short
// alias. Every other protocol header works on these types.
#pragma once

#include "morvane/agent/v1/agent_control.pb.h"
#include "morvane/agent/v1/catalog_sync.pb.h"
#include "morvane/agent/v1/local_catalog.pb.h"

namespace morvane::protocol {

namespace pb = ::morvane::agent::v1;

}  // namespace morvane::protocol
