// Whether a path may be published, or a published folder moved to it,
// without overlapping another published folder or the agent's own folders.
//
// Paths are compared in their comparison form: the path the file system
// resolves it to (realpath: links and relative parts resolved), or, when it
// does not resolve, the text made absolute with "." components and repeated
// "/" dropped. They are compared whole component by whole component, byte
// for byte: /p/a is neither inside nor equal to /p/ab, and a trailing "/"
// makes no difference.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "morvane/agent/errors/agent_error.h"
#include "morvane/agent/state/agent_store.h"

namespace morvane::agent {

std::filesystem::path comparison_form(const std::filesystem::path& path);

// Nothing when the path may be used, else an error whose message says why.
// `moving` is the catalogue source id of a published folder that is being
// given `path` as its new place (that folder itself is skipped); absent
// when a new folder is published. Nothing is written.
AgentResult<void> check_publish_path(const AgentStore& store, std::string_view path,
                                     std::optional<std::int64_t> moving);

}  // namespace morvane::agent
