// The agent's version, as the command line, the status report, the start-up
// event and GetState give it.
#pragma once

#include <string_view>

namespace morvane::agent {

inline constexpr std::string_view kAgentVersion = "1.1.5";

}  // namespace morvane::agent
