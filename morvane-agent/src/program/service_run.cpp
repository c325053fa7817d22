// `__service-run`: the serve sequence as systemd's Type=notify service. The
// readiness message is one datagram on NOTIFY_SOCKET, written here rather
// than through libsystemd: it is the whole of what the service needs from it.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "morvane/agent/events/event_log.h"
#include "morvane/agent/program/serve.h"
#include "morvane/agent/program/service.h"
#include "morvane/agent/state/agent_state.h"
#include "morvane/base/files/data_dirs.h"
#include "morvane/base/files/unique_fd.h"
#include "program/service_notify.h"

namespace morvane::agent {

namespace fs = std::filesystem;

namespace {

std::mutex g_service_dir_mutex;
std::optional<fs::path> g_service_data_dir;  // set once, never cleared

AgentResult<void> record_service_data_dir(const fs::path& data_dir) {
  std::lock_guard lock(g_service_dir_mutex);
  if (g_service_data_dir) return fail(AgentError::other("service data directory was already configured"));
  g_service_data_dir = data_dir;
  return {};
}

// The system install leaves the data folder 0750 with the service account's
// group (so that members may read management-ui.json); a per-user folder is
// 0700. Keep what the install chose instead of tightening it.
AgentStateOptions state_options(const fs::path& data_dir) {
  AgentStateOptions options;
  struct stat st {};
  if (::stat(data_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
      st.st_gid == ::getegid() && (st.st_mode & (S_IRGRP | S_IXGRP)) == (S_IRGRP | S_IXGRP)) {
    options.access.service_group = st.st_gid;
  }
  return options;
}

AgentResult<void> serve_as_service(const fs::path& data_dir, const StopRequest& stop, StopSignalWatcher& watcher) {
  const AgentStateOptions options = state_options(data_dir);
  // Compared before the state is opened, as `run` does: only the machine-wide
  // folder insists on the fixed port, so two users' agents never both do.
  const bool machine_wide = base::is_agent_system_data_dir(data_dir);
  auto store = open_agent_state(data_dir, options);
  if (!store) return fail(store.error());
  if (auto ready = notify_service_manager("READY=1\nSTATUS=starting the agent"); !ready) return ready;

  ServeHooks hooks;
  hooks.stop = stop;
  hooks.print_console_token = false;
  hooks.console_file_mode = options.access.service_group ? 0640 : 0600;
  hooks.on_serving = [&watcher](const ServingInfo& info) {
    watcher.serving_began();
    // Only informative: a lost status line changes nothing.
    (void)notify_service_manager(fmt::format("STATUS=serving on {}", info.address));
  };
  return serve_agent(std::move(*store), std::nullopt, machine_wide, hooks);
}

}  // namespace

AgentResult<void> notify_service_manager(std::string_view message, const base::EnvLookup& env) {
  const auto target = env("NOTIFY_SOCKET");
  if (!target || target->empty()) return {};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& name = *target;
  if ((name.front() != '/' && name.front() != '@') || name.size() >= sizeof(address.sun_path)) {
    return fail(AgentError::other(fmt::format("NOTIFY_SOCKET is not a usable socket address: {}", name)));
  }
  std::memcpy(address.sun_path, name.data(), name.size());
  // "@name" is an abstract address: a leading NUL and no terminating one.
  if (name.front() == '@') address.sun_path[0] = '\0';
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(AgentError::io(errno).wrap("tell systemd the service state"));
  const ssize_t sent = ::sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), length);
  if (sent < 0) return fail(AgentError::io(errno).wrap("tell systemd the service state"));
  if (static_cast<std::size_t>(sent) != message.size()) {
    return fail(AgentError::other("tell systemd the service state: the message was cut short"));
  }
  return {};
}

AgentResult<void> dispatch_service(const fs::path& data_dir) {
  if (auto recorded = record_service_data_dir(data_dir); !recorded) return recorded;
  StopRequest stop;
  AgentResult<void> result;
  auto watcher = StopSignalWatcher::start(stop, StopSignalWatcher::Early::Stop);
  if (!watcher) {
    result = fail(watcher.error());
  } else {
    result = serve_as_service(data_dir, stop, **watcher);
  }
  if (!result) {
    // The journal gets the message from the command runner; the agent's own
    // log records that the service ended in failure.
    auto log = open_event_log(data_dir);
    log_event(*log, "error", "service_run_failed", nlohmann::json{{"category", "service_runtime"}});
  }
  return result;
}

}  // namespace morvane::agent
