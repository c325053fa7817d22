// run_tool: the catalogue's face of the child-process runner. Cancellation
// is polled through check_cancelled on every pass (at most every 20 ms).
#include "morvane/catalog/tools/tool_runner.h"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "morvane/base/process/process.h"
#include "morvane/catalog/scan_control/scan_context.h"

namespace morvane::catalog {

CatalogResult<ToolOutput> run_tool(ToolCommand command, std::optional<std::string> input,
                                   std::uint64_t deadline_secs) {
  if (auto c = check_cancelled(); !c) return std::unexpected(c.error());

  base::ProcessSpec spec{command.program.string(), std::move(command.arguments)};
  base::RunControl control;
  // Deadlines beyond a few centuries are as good as none.
  constexpr std::uint64_t kMaxSecs = std::uint64_t{1} << 33;
  control.time_limit = std::chrono::seconds(static_cast<std::int64_t>(std::min(deadline_secs, kMaxSecs)));
  control.should_stop = [] { return scan_cancel_requested(); };
  control.poll_interval = std::chrono::milliseconds(20);

  auto run = base::run_process(spec, std::move(input), control);
  if (!run) return std::unexpected(CatalogError::io(run.error().code, run.error().message));
  if (run->end == base::ProcessEnd::Exited) {
    return ToolOutput{run->exit_code, std::move(run->out), std::move(run->err)};
  }
  if (auto c = check_cancelled(); !c) return std::unexpected(c.error());
  return std::unexpected(CatalogError::other(fmt::format("timed out after {}s", deadline_secs)));
}

}  // namespace morvane::catalog
