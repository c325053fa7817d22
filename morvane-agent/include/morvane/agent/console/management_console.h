// The agent's management console: a loopback HTTP server with a per-start
// session token, published with its address in management-ui.json in the
// data directory, and the local API task that the serve sequence starts
// beside it.
//
// The server binds 127.0.0.1 on a port the system picks, without
// SO_REUSEPORT, and serves each connection on a thread of its own pool,
// which grows with demand, so a request that waits for a database lock
// never holds up the others. Handlers do their blocking work on their
// connection's thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/agent/console/console_guard.h"
#include "morvane/agent/errors/agent_error.h"
#include "morvane/agent/events/event_log.h"
#include "morvane/agent/scan/scanner.h"
#include "morvane/agent/state/agent_store.h"

namespace morvane::agent {

// Handed to every route; copies share the agent.
struct ConsoleState {
  AgentStore store;
  Scanner scanner;
  std::shared_ptr<EventLog> events;
  std::shared_ptr<const WebSession> session;
};

inline constexpr std::string_view kManagementUiFile = "management-ui.json";

// The console's routes: GET /, GET /api/ping, POST /api/local-setup and
// POST /api/folder/add.
std::vector<ConsoleRoute> console_routes(const ConsoleState& state);

struct ManagementConsoleOptions {
  // 0600, or 0640 for a system service whose group may manage the agent.
  mode_t file_mode = 0600;
  // The most connections served at once; more wait for a thread.
  std::size_t max_threads = 512;
};

class ManagementConsole {
 public:
  // Stops the server (requests in progress finish their work) and deletes
  // management-ui.json; a failed deletion is ignored.
  ~ManagementConsole();
  ManagementConsole(const ManagementConsole&) = delete;
  ManagementConsole& operator=(const ManagementConsole&) = delete;

  // http://127.0.0.1:<port>/?t=<token>
  const std::string& url() const;
  std::uint16_t port() const;
  const std::filesystem::path& file_path() const;

  struct Impl;

 private:
  explicit ManagementConsole(std::unique_ptr<Impl> impl);
  friend AgentResult<std::unique_ptr<ManagementConsole>> start_management_console(const AgentStore&, Scanner,
                                                                                  const ManagementConsoleOptions&);
  std::unique_ptr<Impl> impl_;
};

// Binds, makes the session, writes management-ui.json ({"pid","url"},
// compact, atomically replaced with `file_mode` set before it appears), then
// serves. Nothing is written when binding fails, and nothing serves when
// the file cannot be written. When serving ends on its own, one line
// "agent management UI failed: <error>" goes to standard error and the
// agent goes on without its console.
AgentResult<std::unique_ptr<ManagementConsole>> start_management_console(const AgentStore& store,
                                                                         Scanner scanner,
                                                                         const ManagementConsoleOptions& options = {});

// The task that will serve the desktop's local catalogue link on
// controller.sock. It keeps what it was given and does not complete.
class LocalApiTask {
 public:
  LocalApiTask(AgentStore store, std::shared_ptr<EventLog> events, std::shared_ptr<std::atomic<bool>> flag);

  const AgentStore& store() const { return store_; }
  const std::shared_ptr<EventLog>& events() const { return events_; }
  const std::shared_ptr<std::atomic<bool>>& flag() const { return flag_; }
  // Becomes ready when the task completes.
  std::shared_future<void> completion() const { return completion_; }

 private:
  AgentStore store_;
  std::shared_ptr<EventLog> events_;
  std::shared_ptr<std::atomic<bool>> flag_;
  std::shared_ptr<std::promise<void>> never_kept_;
  std::shared_future<void> completion_;
};

}  // namespace morvane::agent
