// Running a short-lived outside program (FFmpeg probes and frame grabs,
// ExifTool preview reads, batch metadata reads) under a deadline and under the
// calling thread's scan cancellation.
//
// The program runs in a process group of its own with all three standard
// streams redirected; a deadline or a cancellation kills the whole group. Both
// outputs are collected whole, with no size limit. The program's exit code is
// the caller's to judge; a program killed by a signal reports 128 + the
// signal, never 0. The long-lived ExifTool process does not use this.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "morvane/catalog/database/catalog_error.h"

namespace morvane::catalog {

struct ToolCommand {
  // A path, or a bare name looked up in PATH.
  std::filesystem::path program;
  // Each item reaches the program as one argument; no shell is involved.
  std::vector<std::string> arguments;
};

struct ToolOutput {
  std::uint32_t exit_code = 0;
  // Every byte the program wrote, in order, undecoded. (Not named stdout and
  // stderr: those are macros of <cstdio>.)
  std::string standard_output;
  std::string standard_error;
};

// Starts `command`, feeds it `input` (standard input is the null device when
// absent) and waits until it ends and both outputs are closed.
// Errors: Other "operation cancelled" when the calling thread's scan is
// cancelled (before the start, or while it runs: the group is killed);
// Other "timed out after {deadline_secs}s" when the deadline passes (the group
// is killed); Io when the program cannot be started or waited for.
CatalogResult<ToolOutput> run_tool(ToolCommand command, std::optional<std::string> input, std::uint64_t deadline_secs);

}  // namespace morvane::catalog
