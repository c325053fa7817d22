// The serve sequence: everything the agent does from the decision to serve
// until it stops. It settles the identity and the listen address, loads the
// certificates, builds the scan driver, starts the management console, the
// scan scheduler and the local API task, prints where it can be reached,
// serves AgentControl over TLS and the local catalogue on controller.sock
// until it is told to stop, and records why it ended. Change tracking, the peer tasks and the vault task are not part of
// it yet.
//
// Stopping. A stop request fired before serving begins is kept: start-up
// finishes and the sequence stops as soon as serving begins. Once stopped,
// the server takes no new connection and gives the calls in flight
// `stop_grace` (kStopGrace by default) to finish; calls still open then are
// cancelled, so a console holding a long download cannot keep the agent up
// for ever. Scans under way are told to end within the same grace and are
// left interrupted, so the next start resumes them as after a crash.
// Everything after that (the event, releasing the console) takes well
// under a second, so a stop ends within kStopGrace plus a little. A
// service manager should wait kServiceStopTimeout before it kills the
// process: the systemd unit's TimeoutStopSec and the time a caller waits
// for the service to stop are both that value.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "morvane/agent/errors/agent_error.h"
#include "morvane/agent/state/agent_store.h"

namespace morvane::base {
class Executor;
}

namespace morvane::agent {

// How long calls in flight may run on after a stop before they are cancelled.
inline constexpr std::chrono::seconds kStopGrace{20};
// How long a service manager waits for a stopping agent (TimeoutStopSec).
inline constexpr std::chrono::seconds kServiceStopTimeout{30};

// A one-shot request to stop, shared by its copies. Safe from any thread
// (but not from a signal handler: take signals on a thread, see
// StopSignalWatcher).
class StopRequest {
 public:
  StopRequest();

  // Idempotent.
  void request() const;
  bool requested() const;
  // Blocks until requested.
  void wait() const;
  // Blocks until requested or the timeout passes; true when requested.
  bool wait_for(std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// What the agent serves as, handed to on_serving once the listener is bound.
struct ServingInfo {
  std::string agent_id;
  std::string agent_name;
  std::string address;      // the bound address, "127.0.0.1:7443" or "[::1]:9000"
  std::string fingerprint;  // lower-case hex SHA-256 of the server certificate
  std::string console_url;  // with its token
};

struct ServeHooks {
  StopRequest stop;
  // Called once on the sequence's thread when serving begins (the listener
  // is bound), before the sequence waits for `stop`. A service sends its
  // readiness here.
  std::function<void(const ServingInfo&)> on_serving;
  // The printed console address keeps its session token (a console the
  // user sees) or drops it (a service's output goes to a journal that more
  // people can read than the data folder).
  bool print_console_token = true;
  // Mode of management-ui.json: 0600, or 0640 for a system service whose
  // group may manage the agent.
  mode_t console_file_mode = 0600;
  std::chrono::milliseconds stop_grace = kStopGrace;
  // Pause between the scan scheduler's passes; shorter only in tests.
  std::chrono::milliseconds scheduler_period = std::chrono::seconds(30);
  // Where the three start-up lines and the error lines go; std::cout and
  // std::cerr when null.
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  // The process's executor; the sequence makes and shuts down its own when
  // null. Given, it must outlive the call; background tasks left on it
  // (the scheduler) end when its owner shuts it down.
  base::Executor* executor = nullptr;
};

// The sequence on an opened store (open_agent_state). Blocks until it has
// stopped. Success when it was asked to stop and the server shut down
// cleanly; an error when a start-up step failed or the server failed
// (also when the listener cannot be bound).
AgentResult<void> serve_agent(AgentStore store, std::optional<std::string> listen, bool machine_wide,
                              const ServeHooks& hooks);

// `run` in a terminal: serve_agent with SIGINT and SIGTERM as the stop.
// Until serving begins both keep their default action (the process ends);
// from then on the first one stops the agent in order and a second one ends
// the process at once. Requires SIGINT and SIGTERM to be blocked in every
// thread of the process (block_stop_signals first thing in main); they are
// taken by a StopSignalWatcher.
AgentResult<void> run_agent(AgentStore store, std::optional<std::string> listen, bool machine_wide);

// Blocks SIGINT and SIGTERM in the calling thread. Threads started later
// inherit the mask, so main calls it before any thread exists; the
// signals then reach only a watcher's thread. Children get an empty mask
// back from base's ChildProcess.
void block_stop_signals();

// Takes SIGINT and SIGTERM on a thread of its own (signalfd) and turns them
// into a StopRequest.
class StopSignalWatcher {
 public:
  enum class Early {
    // A signal before serving_began(): the process ends by that signal,
    // as if it had not been caught (run in a terminal).
    DefaultAction,
    // A signal before serving_began() fires the stop at once; the sequence
    // stops as soon as serving begins (a service's stop).
    Stop,
  };

  static AgentResult<std::unique_ptr<StopSignalWatcher>> start(StopRequest stop, Early early);
  ~StopSignalWatcher();  // stops the thread; the signals stay blocked
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

  // From now on the first signal fires the stop; a later one ends the
  // process by its default action.
  void serving_began();

  struct Impl;

 private:
  explicit StopSignalWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvane::agent
