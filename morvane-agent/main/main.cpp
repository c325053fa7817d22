// morvane-agent: the catalogue agent's program. The command line and its
// runner live in the library; this file wires them to the real system: the
// serve sequence, systemd and pkexec, and xdg-open.
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "morvane/agent/program/runner.h"
#include "morvane/agent/program/serve.h"
#include "morvane/agent/program/service.h"
#include "morvane/agent/state/agent_state.h"
#include "morvane/base/process/process.h"

namespace {

using namespace morvane::agent;

bool open_with_xdg_open(const std::string& url) {
  const char* path = std::getenv("PATH");
  auto program = morvane::base::find_program("xdg-open", path ? path : "");
  if (!program) return false;
  auto child = morvane::base::ChildProcess::spawn(
      morvane::base::ProcessSpec{.program = *program, .arguments = {url}}, morvane::base::StdinMode::Null);
  if (!child) return false;
  return child->wait() == 0;
}

RunnerPlatform real_platform() {
  RunnerPlatform platform;
  platform.serve = [](const std::filesystem::path& dir, std::optional<std::string> listen,
                      bool machine_wide) -> AgentResult<void> {
    auto store = open_agent_state(dir);
    if (!store) return std::unexpected(store.error());
    return run_agent(std::move(*store), std::move(listen), machine_wide);
  };
  platform.service_run = [](const std::filesystem::path& dir) { return dispatch_service(dir); };
  platform.check_service_paths = [](const ServiceCommand& command, const std::filesystem::path& dir) {
    return check_service_paths(command, dir);
  };
  platform.query_service_state = [](bool per_user) { return query_service_state(per_user); };
  platform.run_elevated = [](std::span<const std::string> arguments, bool system_scope) {
    return run_elevated(arguments, system_scope);
  };
  platform.open_browser = open_with_xdg_open;
  platform.prepare_signals = [](const AgentCommand& command) {
    // Only the long-running commands take their stop signals on a thread;
    // every other command keeps Ctrl-C's default action.
    if (std::holds_alternative<RunCommand>(command) || std::holds_alternative<ServiceRunCommand>(command)) {
      block_stop_signals();
    }
  };
  std::error_code ec;
  platform.cwd = std::filesystem::current_path(ec);
  return platform;
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a closed pipe or socket fails with EPIPE instead of ending us.
  morvane::base::ignore_sigpipe();
  std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "morvane-agent";
  if (const auto slash = program.rfind('/'); slash != std::string::npos) program.erase(0, slash + 1);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return agent_main(program, args, real_platform());
}
