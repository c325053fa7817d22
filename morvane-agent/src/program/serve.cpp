#include "morvane/agent/program/serve.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "morvane/agent/certificates/tls_material.h"
#include "morvane/agent/console/management_console.h"
#include "morvane/agent/control/agent_control.h"
#include "morvane/agent/disposal/bin_folders.h"
#include "morvane/agent/events/event_log.h"
#include "morvane/agent/local_catalog/local_catalog_server.h"
#include "morvane/agent/operations/operation_record.h"
#include "morvane/agent/operations/resume_operations.h"
#include "morvane/agent/program/agent_version.h"
#include "morvane/agent/program/listen_address.h"
#include "morvane/agent/program/scheduler.h"
#include "morvane/agent/scan/scanner.h"
#include "morvane/agent/settings/agent_settings.h"
#include "morvane/agent/settings/startup_identity.h"
#include "morvane/agent/verify/archive_verifier.h"
#include "morvane/base/executor/executor.h"
#include "morvane/base/text/utf8.h"
#include "morvane/protocol/control/control_server.h"

namespace morvane::agent {

struct StopRequest::State {
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  bool requested = false;
};

StopRequest::StopRequest() : state_(std::make_shared<State>()) {}

void StopRequest::request() const {
  {
    std::lock_guard lock(state_->mutex);
    state_->requested = true;
  }
  state_->cv.notify_all();
}

bool StopRequest::requested() const {
  std::lock_guard lock(state_->mutex);
  return state_->requested;
}

void StopRequest::wait() const {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [&] { return state_->requested; });
}

bool StopRequest::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->requested; });
}

namespace {


constexpr std::string_view architecture_name() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

// The host name as text (bytes that are not UTF-8 replaced), or "localhost".
std::string default_agent_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return base::utf8_lossy(name);
}

// The console address as printed: the service's output goes to a journal
// that more people read than the data folder, so it drops the token there.
std::string printed_console_url(const std::string& url, bool with_token) {
  if (with_token) return url;
  const auto query = url.find("?t=");
  return query == std::string::npos ? url : url.substr(0, query);
}

// Scans under way when the agent stops are ended between files and left
// interrupted, so the next start resumes them exactly as after a crash: a
// stop must not turn them into scans the user cancelled, nor wait for a
// long scan to finish.
class ScanStopper {
 public:
  explicit ScanStopper(Scanner scanner) : scanner_(std::move(scanner)) {}

  // Asks every scan that is queued or running now to end; may be called
  // again for scans that started since.
  void cancel_current() {
    ScannerState& s = scanner_.state();
    std::vector<std::string> folders;
    {
      std::lock_guard lock(s.operations_mutex);
      for (const auto& [folder, handle] : s.operations) {
        operations_.emplace(folder, handle.id());
        folders.push_back(folder);
      }
    }
    {
      std::lock_guard lock(s.controls_mutex);
      for (const auto& [folder, control] : s.controls) folders.push_back(folder);
    }
    for (const auto& folder : folders) {
      if (folders_.insert(folder).second) (void)request_scan_cancellation(scanner_, folder);
    }
  }

  // Waits until `deadline` for the scans to end, then records them as
  // interrupted.
  void finish(std::chrono::steady_clock::time_point deadline) {
    for (const auto& folder : folders_) {
      while (!is_finished_phase(get_scan_status(scanner_, folder).phase) &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    const AgentStore& store = scanner_.store();
    for (const auto& [folder, id] : operations_) {
      auto record = load_operation_rows(store.agent_path, id);
      if (!record || !*record) continue;
      OperationRecord row = **record;
      // Done or failed on its own before the cancel reached it: keep that.
      if (row.state == OperationState::Done || row.state == OperationState::Failed ||
          row.state == OperationState::Superseded || row.state == OperationState::Interrupted) {
        continue;
      }
      row.state = OperationState::Interrupted;
      row.finished_at.reset();
      row.error.reset();
      row.updated_at = store.now_secs();
      (void)scanner_.registry().persist_operation(row);
    }
  }

 private:
  Scanner scanner_;
  std::set<std::string> folders_;
  std::set<std::pair<std::string, std::string>> operations_;  // folder, operation id
};

}  // namespace

AgentResult<void> serve_agent(AgentStore store, std::optional<std::string> listen, bool machine_wide,
                              const ServeHooks& hooks) {
  std::ostream& out = hooks.out ? *hooks.out : std::cout;
  std::ostream& err = hooks.err ? *hooks.err : std::cerr;

  const std::string name = default_agent_name();
  const std::string default_listen = default_listen_text(listen, machine_wide);

  // Only missing settings are filled in: a stored name or listen address is
  // never replaced by the defaults.
  auto config = load_or_init_agent_config(store, name, default_listen);
  if (!config) return fail(std::move(config.error()));
  if (listen) {
    if (auto saved = save_listen_address(store, *listen); !saved) return fail(std::move(saved.error()));
    config->listen = *listen;
  }

  auto configured = parse_socket_address(config->listen);
  if (!configured) return fail(AgentError::other(configured.error()).wrap("invalid listen address " + config->listen));
  const SocketAddress bind_address = choose_bind_address(*configured);

  auto tls = load_or_create_tls_material(store.data_dir, config->id, name);
  if (!tls) return fail(std::move(tls.error()));
  auto fingerprint = server_certificate_fingerprint((*tls)->server_certificate_pem);
  if (!fingerprint) return fail(std::move(fingerprint.error()));

  std::unique_ptr<base::Executor> own_executor;
  if (hooks.executor == nullptr) own_executor = std::make_unique<base::Executor>();
  base::Executor& executor = hooks.executor ? *hooks.executor : *own_executor;

  auto scanner = open_scanner(store, executor);
  if (!scanner) return fail(std::move(scanner.error()));

  ManagementConsoleOptions console_options;
  console_options.file_mode = hooks.console_file_mode;
  auto console = start_management_console(store, *scanner, console_options);
  if (!console) return fail(std::move(console.error()));

  const std::shared_ptr<EventLog> events = store.shared->events;
  if (!(bind_address == *configured)) {
    log_event(*events, "warn", "listening_on_loopback_only",
              {{"configured", format_socket_address(*configured)},
               {"cause", "the network address could not be opened; other agents cannot reach this one"}});
  }
  log_event(*events, "info", "agent_starting",
            {{"agent_id", config->id},
             {"version", kAgentVersion},
             {"os", "linux"},
             {"architecture", architecture_name()}});

  ScannerQueue resume_queue(*scanner);
  if (auto resumed = resume_operations(scanner->registry(), resume_queue); !resumed) {
    log_event(*events, "warn", "operations_resume_failed", {{"cause", resumed.error().full_text()}});
  } else if (*resumed > 0) {
    log_event(*events, "info", "operations_resumed", {{"scans", *resumed}});
  }

  if (auto pending = queue_pending_requests(*scanner); !pending) return fail(std::move(pending.error()));

  SchedulerOptions schedule;
  schedule.period = hooks.scheduler_period;
  spawn_scan_scheduler(store, *scanner, executor.timers(), std::move(schedule));

  const LocalApiTask local_api(store, events, std::make_shared<std::atomic<bool>>(machine_wide));

  if (auto closed = close_unfinished_verifications(store); !closed) {
    err << "could not close unfinished archive verifications: " << closed.error().full_text() << '\n';
  }
  ArchiveVerifierOptions verifier_options;
  verifier_options.pause = scanner->state().paused;
  auto verifier = std::make_shared<ArchiveVerifier>(store, executor.blocking(), std::move(verifier_options));
  const base::AgentScope scope = machine_wide ? base::AgentScope::System : base::AgentScope::User;
  auto control = std::make_shared<AgentControl>(
      ControlService{store, *tls, std::make_shared<const Scanner>(*scanner), bin_default_path(scope)});
  control->set_archive_verifier(verifier);

  const std::string address = format_socket_address(bind_address);
  out << "agent " << config->name << " (" << config->id << ") listening on https://" << address << '\n';
  out << "server fingerprint: " << *fingerprint << '\n';
  out << "management console: " << printed_console_url((*console)->url(), hooks.print_console_token) << '\n';
  out.flush();

  // Binding happens here, without SO_REUSEPORT: a port another program
  // took since the probe fails now.
  auto server = protocol::ControlServer::start(
      address, {(*tls)->ca_certificate_pem, (*tls)->server_certificate_pem, (*tls)->server_key_pem}, control,
      executor);
  if (!server) {
    log_event(*events, "error", "agent_server_failed", {{"category", "transport"}});
    ScanStopper scans(*scanner);
    scans.cancel_current();
    scans.finish(std::chrono::steady_clock::now() + hooks.stop_grace);
    return fail(AgentError::other(server.error()).wrap("serve the agent on " + address));
  }

  // The desktop on this computer reads the catalogue over controller.sock.
  LocalCatalogOptions local_options = local_catalog_options(store.data_dir, machine_wide);
  local_options.report = [events](const std::string& line) {
    log_event(*events, "warn", "local_catalog_accept_trouble", {{"message", line}});
  };
  auto local_catalog = LocalCatalogServer::start(LocalServiceContext{store, config->id}, executor,
                                                 std::move(local_options));
  if (!local_catalog) {
    log_event(*events, "error", "local_catalog_failed", {{"cause", local_catalog.error()}});
    (*server)->shutdown(std::chrono::milliseconds(0));
    server->reset();
    ScanStopper scans(*scanner);
    scans.cancel_current();
    scans.finish(std::chrono::steady_clock::now() + hooks.stop_grace);
    return fail(AgentError::other(local_catalog.error()).wrap("serve the local catalogue"));
  }

  if (hooks.on_serving) {
    hooks.on_serving(ServingInfo{config->id, config->name, address, *fingerprint, (*console)->url()});
  }
  hooks.stop.wait();

  // One grace for everything: the scans are told to end while the calls in
  // flight finish; calls still open then are cancelled.
  const auto deadline = std::chrono::steady_clock::now() + hooks.stop_grace;
  ScanStopper scans(*scanner);
  scans.cancel_current();
  // Local operations are cancelled (writers stop between batches) before
  // the socket goes away.
  (*local_catalog)->stop(std::min<std::chrono::milliseconds>(hooks.stop_grace, std::chrono::seconds(5)));
  (*server)->shutdown(hooks.stop_grace);
  server->reset();
  scans.cancel_current();  // any a last call or scheduler pass queued
  scans.finish(deadline);
  log_event(*events, "info", "agent_stopped", {{"reason", "shutdown"}});
  console->reset();
  verifier.reset();
  control.reset();
  if (own_executor) own_executor->shutdown();
  return {};
}

AgentResult<void> run_agent(AgentStore store, std::optional<std::string> listen, bool machine_wide) {
  block_stop_signals();
  StopRequest stop;
  auto watcher = StopSignalWatcher::start(stop, StopSignalWatcher::Early::DefaultAction);
  if (!watcher) return fail(std::move(watcher.error()));
  ServeHooks hooks;
  hooks.stop = stop;
  hooks.on_serving = [&](const ServingInfo&) { (*watcher)->serving_began(); };
  return serve_agent(std::move(store), std::move(listen), machine_wide, hooks);
}

}  // namespace morvane::agent
