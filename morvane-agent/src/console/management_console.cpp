// The management console's server on cpp-httplib, its routes and the file
// that publishes its address.
#include "morvane/agent/console/management_console.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "morvane/agent/console/local_setup.h"
#include "morvane/agent/console/publish_folder.h"
#include "morvane/base/executor/executor.h"
#include "morvane/base/files/file_util.h"
#include "morvane/base/http/loopback_http_server.h"

namespace morvane::agent {

namespace {

constexpr std::string_view kNotBuiltPage =
    "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Morvane agent</title></head>"
    "<body><p>The management page is not built yet. The console's API is running.</p></body></html>\n";

ConsoleAnswer page_route(const ConsoleRequest&) {
  // Ignores the request and always answers the fixed page.
  return ConsoleAnswer{.status = 200, .content_type = "text/html; charset=utf-8", .body = std::string(kNotBuiltPage)};
}

ConsoleAnswer local_setup_route(const ConsoleState& state) {
  auto answer = prepare_local_setup(state.store);
  if (!answer) return json_error_from(answer.error());
  // The event records only the code's lifetime and how it was requested, never the code itself.
  log_event(*state.events, "info", "pair_code_created",
            nlohmann::json{{"expires_seconds", kLocalSetupPairCodeSeconds}, {"via", "local_service"}});
  return json_answer(*answer);
}

ConsoleAnswer folder_add_route(const ConsoleState& state, const ConsoleRequest& request) {
  auto body = read_json_body(request);
  if (!body) return std::move(body.error());
  const auto path = text_field(*body, "path");
  if (!path) return missing_field("path");
  // A missing intervalSeconds, or one that is not a non-negative integer, falls back to the
  // default rather than failing.
  const std::uint64_t interval = count_field(*body, "intervalSeconds").value_or(kDefaultPublishIntervalSeconds);
  auto folder = publish_folder(state.store, *path, interval);
  if (!folder) return json_error_from(folder.error());
  log_event(*state.events, "info", "folder_added",
            nlohmann::json{{"folder_id", folder->folder_id}, {"interval_seconds", interval}});
  return json_answer(nlohmann::json{{"folderId", folder->folder_id}});
}

// Methods whose body httplib leaves to a content-reading handler.
bool carries_body(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

std::optional<std::string> header(const httplib::Request& req, const char* name) {
  if (!req.has_header(name)) return std::nullopt;
  // When a header repeats, only its first value is read.
  return req.get_header_value(name);
}

ConsoleRequest console_request(const httplib::Request& req) {
  ConsoleRequest out;
  out.method = req.method;
  out.path = req.path;
  // The query is the raw text after '?', not decoded, which is the form query_token expects.
  if (const auto mark = req.target.find('?'); mark != std::string::npos) out.query = req.target.substr(mark + 1);
  out.host = header(req, "Host");
  out.token = header(req, "x-morvane-token");
  out.content_type = header(req, "Content-Type");
  // declared_length is set only when Content-Length is all digits and fits in 64 bits; otherwise
  // it stays unset, and read_json_body still limits the body as it buffers it.
  if (const auto length = header(req, "Content-Length")) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
    if (ec == std::errc() && end == length->data() + length->size()) out.declared_length = value;
  }
  return out;
}

void put_answer(httplib::Response& res, const ConsoleAnswer& answer) {
  // The status is always set; an empty content type clears the body instead of setting content.
  res.status = answer.status;
  if (answer.content_type.empty()) {
    res.body.clear();
  } else {
    res.set_content(answer.body, answer.content_type);
  }
}

// Reads and drops the rest of a body, so that the next request on a kept
// connection starts where it should.
void drain(const httplib::ContentReader& reader) {
  reader([](const char*, std::size_t) { return true; });
}

}  // namespace

// Each handler captures state by value, so the routes stay usable for as long as the router holds
// them.
std::vector<ConsoleRoute> console_routes(const ConsoleState& state) {
  std::vector<ConsoleRoute> routes;
  routes.push_back({"GET", "/", page_route});
  routes.push_back({"GET", "/api/ping", [](const ConsoleRequest&) { return json_ok(); }});
  // The body of a local set-up request is not read.
  routes.push_back({"POST", "/api/local-setup", [state](const ConsoleRequest&) { return local_setup_route(state); }});
  routes.push_back(
      {"POST", "/api/folder/add", [state](const ConsoleRequest& request) { return folder_add_route(state, request); }});
  return routes;
}

// serve_thread runs listen_after_bind; stopping tells it that a failed listen was asked for, and
// serve_ended tells the start-up wait that listening is over.
struct ManagementConsole::Impl {
  explicit Impl(std::size_t max_threads) : server(max_threads) {}
  base::LoopbackHttpServer server;
  std::thread serve_thread;
  std::atomic<bool> stopping{false};
  std::atomic<bool> serve_ended{false};
  std::shared_ptr<const ConsoleRouter> router;
  std::string url;
  std::uint16_t port = 0;
  std::filesystem::path file_path;
};

ManagementConsole::ManagementConsole(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ManagementConsole::~ManagementConsole() {
  // stopping is set before stop() so the serving thread does not report the shutdown as a failure;
  // the thread is joined before the published file is removed, and a removal error is ignored.
  impl_->stopping = true;
  impl_->server.stop();
  if (impl_->serve_thread.joinable()) impl_->serve_thread.join();
  std::error_code ignored;
  std::filesystem::remove(impl_->file_path, ignored);
}

const std::string& ManagementConsole::url() const { return impl_->url; }
std::uint16_t ManagementConsole::port() const { return impl_->port; }
const std::filesystem::path& ManagementConsole::file_path() const { return impl_->file_path; }

AgentResult<std::unique_ptr<ManagementConsole>> start_management_console(const AgentStore& store,
                                                                         Scanner scanner,
                                                                         const ManagementConsoleOptions& options) {
  auto impl = std::make_unique<ManagementConsole::Impl>(options.max_threads);
  auto& server = impl->server;
  // httplib also limits payloads to kMaxRequestBody, and kept-alive connections time out after 2
  // seconds.
  server.set_payload_max_length(kMaxRequestBody);
  server.set_keep_alive_timeout(2);

  // errno is cleared so that a failed bind reports its own error, or EADDRNOTAVAIL when it set
  // none.
  errno = 0;
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0 || port > 65535) {
    const int err = errno != 0 ? errno : EADDRNOTAVAIL;
    return fail(AgentError::io(err).wrap("bind the management console to 127.0.0.1"));
  }
  impl->port = static_cast<std::uint16_t>(port);

  // The store's shared event log is reused when there is one; otherwise a log is opened in the
  // data directory.
  ConsoleState state{.store = store,
                     .scanner = std::move(scanner),
                     .events = store.shared && store.shared->events ? store.shared->events
                                                                     : open_event_log(store.data_dir),
                     .session = std::make_shared<const WebSession>(new_session_token(impl->port))};
  // The URL carries the token in its t query piece, which is how a request for the page at /
  // passes the guard.
  impl->url = "http://127.0.0.1:" + std::to_string(impl->port) + "/?t=" + state.session->token;
  // The routes and the session are fixed here, and both handlers below share this one router.
  auto router = std::make_shared<const ConsoleRouter>(*state.session, console_routes(state));
  impl->router = router;

  // The guard runs before httplib reads a body. A request that carries one
  // goes on to the body handler below even when refused, so its body is
  // read off the connection before the answer.
  server.set_pre_routing_handler([router](const httplib::Request& req, httplib::Response& res) {
    const ConsoleRequest request = console_request(req);
    const bool body = carries_body(req.method);
    if (auto refusal = check_console_request(router->session(), request)) {
      put_answer(res, *refusal);
      return body ? httplib::Server::HandlerResponse::Unhandled : httplib::Server::HandlerResponse::Handled;
    }
    if (body) return httplib::Server::HandlerResponse::Unhandled;
    // Methods with no body, such as GET, are dispatched here and never reach the body handler.
    put_answer(res, router->dispatch(request));
    return httplib::Server::HandlerResponse::Handled;
  });
  const auto body_handler = [router](const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& reader) {
    // A fresh response has status -1, so any other status was set by the guard.
    if (res.status != -1) {  // refused by the guard
      // The refusal is copied out of res before the drain and then written back, so the guard's
      // answer is the one sent.
      const ConsoleAnswer refusal{res.status, res.get_header_value("Content-Type"), res.body};
      drain(reader);
      put_answer(res, refusal);
      return;
    }
    ConsoleRequest request = console_request(req);
    bool read = false;
    // The route may read the body through this sink; read records whether it did.
    request.body = [&](const BodyChunkSink& sink) {
      read = true;
      return reader([&](const char* data, std::size_t size) { return sink(data, size); });
    };
    const ConsoleAnswer answer = router->dispatch(request);
    // Routes that ignore the body, such as local set-up, leave it unread, so it is drained here
    // for them.
    if (!read) drain(reader);
    put_answer(res, answer);
  };
  // Every body method on every path reaches body_handler, and dispatch then decides between a
  // route, 404 and 405.
  server.Post(".*", body_handler);
  server.Put(".*", body_handler);
  server.Patch(".*", body_handler);
  server.Delete(".*", body_handler);

  // Publishes the process id and the URL; if the write fails, the bound listener is closed because
  // no thread will serve it.
  impl->file_path = store.data_dir / kManagementUiFile;
  const nlohmann::json published{{"pid", static_cast<std::int64_t>(::getpid())}, {"url", impl->url}};
  if (auto written = base::atomic_write_file(impl->file_path, write_json(published), options.file_mode); !written) {
    server.close_unused_listener();
    return fail(AgentError::other(written.error()).wrap("publish the management console's address"));
  }

  // The thread keeps a raw pointer, which stays valid because the destructor joins the thread
  // before Impl is freed.
  ManagementConsole::Impl* raw = impl.get();
  try {
    impl->serve_thread = std::thread([raw] {
      errno = 0;
      const bool served = raw->server.listen_after_bind();
      // errno is saved right after listen_after_bind returns, before any other call can change it.
      const int err = errno;
      if (!served && !raw->stopping) {
        std::fprintf(stderr, "agent management UI failed: %s\n",
                     err != 0 ? base::errno_text(err).c_str() : "the server stopped accepting connections");
      }
      raw->serve_ended = true;
    });
  } catch (const std::system_error& error) {
    server.close_unused_listener();
    std::error_code ignored;
    std::filesystem::remove(impl->file_path, ignored);
    return fail(AgentError::io(error.code().value()).wrap("start the management console's thread"));
  }
  // stop() reaches the listener only once the server runs; until then the
  // listener's backlog holds early connections.
  while (!server.is_running() && !raw->serve_ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // If listening fails at once, serve_ended ends the wait above and the console is still returned.
  return std::unique_ptr<ManagementConsole>(new ManagementConsole(std::move(impl)));
}

// never_kept_ is given no value here, so completion_ stays pending while the promise lives;
// completion_ is built from never_kept_, so never_kept_ must be declared before it in the class.
LocalApiTask::LocalApiTask(AgentStore store, std::shared_ptr<EventLog> events, std::shared_ptr<std::atomic<bool>> flag)
    : store_(std::move(store)),
      events_(std::move(events)),
      flag_(std::move(flag)),
      never_kept_(std::make_shared<std::promise<void>>()),
      completion_(never_kept_->get_future().share()) {}

}  // namespace morvane::agent
