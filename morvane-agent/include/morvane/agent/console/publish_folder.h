// Publishing a folder of this computer: its catalogue source, its `folders`
// row with the folder id, and its summary row. Publishing a published folder
// again keeps its id, takes the new interval and clears its suggested
// access roots.
#pragma once

#include <cstdint>
#include <string_view>

#include "morvane/agent/errors/agent_error.h"
#include "morvane/agent/folders/agent_folders.h"
#include "morvane/agent/state/agent_store.h"

namespace morvane::agent {

inline constexpr std::uint64_t kDefaultPublishIntervalSeconds = 604'800;

// `path` is trimmed of white space and must then be absolute: the service's
// working directory means nothing to whoever typed a relative path (the
// command-line client makes its paths absolute before sending them). Takes
// the catalogue writer lock, then the agent writer lock, never both. When
// two publications of one new folder race, the id that won the `folders`
// row is written back to the source's folder_uuid.
AgentResult<AgentFolder> publish_folder(const AgentStore& store, std::string_view path,
                                        std::uint64_t interval_seconds);

}  // namespace morvane::agent
