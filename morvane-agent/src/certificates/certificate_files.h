// File steps shared by loading the certificate set and signing with its key.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "morvane/agent/errors/agent_error.h"

namespace morvane::agent::certificate_files {

// "Could not <action> <path>: <system text>", kind Io with `err` as code.
AgentError io_error(int err, std::string_view action, const std::filesystem::path& path);

// The whole of a regular file (links followed). Opened without blocking and
// checked with fstat, so a FIFO or device put in its place cannot stall the
// caller.
AgentResult<std::string> read_regular_file(const std::filesystem::path& path);

}  // namespace morvane::agent::certificate_files
