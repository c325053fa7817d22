// The page's commands over paired agents: pairing this console with an
// agent the user names. The command reads its input, runs the pairing and
// answers the new agent's record; every rule about the values is the
// pairing's.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "morvane/desktop/agents/agent_pairing.h"

namespace morvane::desktop {

class CommandBodies;

// The pairing input object: `endpoint`, `pairCode` and `fingerprint`
// (strings, required); `consoleName` and `connectionKind` (a string, or
// absent or null for none). Other members are ignored; values are taken as
// they are. Fails with "missing field `<name>`" or "invalid type: <found>,
// expected a string". The managed flag is false.
std::expected<PairAgentRequest, std::string> read_pair_agent_input(const nlohmann::json& input);

void add_agent_bodies(CommandBodies& bodies);

}  // namespace morvane::desktop
