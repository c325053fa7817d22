// The bridge's HTTP server on cpp-httplib.
#include "morvane/desktop/bridge/bridge_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "morvane/base/http/loopback_http_server.h"
#include "morvane/base/json/json_reader.h"

namespace morvane::desktop {

namespace {

// Every plain-text answer from put_text and refuse_and_close carries this type; put_json_error
// answers carry kJsonType.
constexpr std::string_view kTextType = "text/plain; charset=utf-8";
constexpr std::string_view kJsonType = "application/json";

// The page that stands in until the real one is built: no script, and a
// policy that would not run one.
constexpr std::string_view kPlaceholderPage = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Morvane</title>
<style>
body { font: 16px/1.5 sans-serif; margin: 2em auto; max-width: 40em; padding: 0 1em; }
</style>
</head>
<body>
<h1>Morvane</h1>
<p>The catalogue's page is not part of this build yet. The program is running and answers its commands.</p>
<p>This window is drawn by <a href="https://webkitgtk.org/" target="_blank" rel="noopener noreferrer">WebKitGTK</a>.</p>
</body>
</html>
)";

// Everything is blocked except inline styles, which the placeholder page needs for its single
// style block, and no other page may frame this one.
constexpr std::string_view kPagePolicy = "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'";

// Lowers only ASCII letters, one byte at a time, so UTF-8 sequences pass through unchanged.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The media type of a Content-Type value, lower case, without parameters.
std::string media_type(std::string_view value) {
  // Drops everything from the first ';' onward, then trims spaces and tabs, so " Application/JSON
  // ; charset=utf-8" becomes "application/json".
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return lower_ascii(value);
}

// Gives 0 to 15 for a hex digit in either case, and -1 for any other character.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a path segment; a "%" without two hex digits after
// it makes the whole name unusable.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // A '%' needs two more characters after it: in "ab%4" the '%' is at 2, and 2 + 2 >= 4 rejects
    // the name.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_digit(text[i + 1]);
    const int low = hex_digit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // "a%2Fb" decodes to "a/b", so a decoded name may contain characters such as '/' that its raw
    // form did not.
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

// Separates a missing header (nullopt) from one that is present but empty.
std::optional<std::string> header(const httplib::Request& req, const char* name) {
  if (!req.has_header(name)) return std::nullopt;
  return req.get_header_value(name);
}

// Every Cookie header, joined as one.
std::optional<std::string> cookies(const httplib::Request& req) {
  const std::size_t count = req.get_header_value_count("Cookie");
  if (count == 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out += "; ";
    // Two headers "a=1" and "b=2" become "a=1; b=2", the same form a single Cookie header uses.
    out += req.get_header_value("Cookie", i);
  }
  return out;
}

BridgeRequest bridge_request(const httplib::Request& req) {
  BridgeRequest out;
  out.method = req.method;
  const std::string_view target = req.target;
  // Only the first '?' splits: "/ipc/x?y=1" gives path "/ipc/x" and query "y=1". The path stays
  // percent-encoded. Without a '?', query is never assigned.
  const std::size_t mark = target.find('?');
  out.path = std::string(target.substr(0, mark));
  if (mark != std::string_view::npos) out.query = std::string(target.substr(mark + 1));
  out.host = header(req, "Host");
  out.origin = header(req, "Origin");
  out.token_header = header(req, "X-Morvane-Token");
  out.cookie = cookies(req);
  return out;
}

void put_text(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  // The trailing newline is added to every plain-text body.
  res.set_content(std::string(text) + "\n", std::string(kTextType));
}

std::string json_string(std::string_view text) {
  // Invalid UTF-8 bytes in the text are replaced rather than making dump throw, so an error
  // message built from untrusted bytes can still be sent.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void put_json_error(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(json_string(text), std::string(kJsonType));
}

// A refusal that leaves the request's body unread must also end the
// connection: the unread bytes would otherwise be taken for the next request.
void refuse_and_close(httplib::Response& res, int status, std::string_view text) {
  put_text(res, status, text);
  res.set_header("Connection", "close");
}

// Only these methods are taken to bring a body that a refusal could leave unread on the
// connection.
bool carries_body(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

std::optional<std::uint64_t> declared_length(const httplib::Request& req) {
  const auto value = header(req, "Content-Length");
  if (!value) return std::nullopt;
  std::uint64_t length = 0;
  // The whole value must be decimal digits that fit in 64 bits: "12 ", "-1", "+5" and an
  // overflowing number all give nullopt, and in that case the early 413 check is skipped and the
  // body reader enforces the limit instead.
  const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return length;
}

enum class Route { Page, Events, Ipc, Media, Unknown };

// "/" and "/events" must match exactly, while IPC and media match by prefix, so "/events/x" falls
// to Unknown.
Route route_of(std::string_view path) {
  if (path == "/") return Route::Page;
  if (path == "/events") return Route::Events;
  if (path.starts_with("/ipc/")) return Route::Ipc;
  if (path.starts_with("/media/")) return Route::Media;
  return Route::Unknown;
}

// Unknown never reaches here, because before_routing answers it with a 404 first.
const char* allowed_method(Route route) { return route == Route::Ipc ? "POST" : "GET"; }

}  // namespace

// Holds all server state behind a shared pointer, so the detached serving thread can outlive the
// BridgeServer that created it.
struct BridgeServer::Impl {
  explicit Impl(const BridgeOptions& chosen) : options(chosen), server(chosen.max_threads) {}
  BridgeOptions options;
  BridgeSecret secret;
  base::LoopbackHttpServer server;
  InvokeSink sink;
  EventHub* events = nullptr;

  // Guards serving, serve_ended, closing and waiting. changed is notified once, when the serving
  // thread has returned from listen.
  std::mutex mutex;
  std::condition_variable changed;
  bool serving = false;
  bool serve_ended = false;
  bool closing = false;
  // Every IPC call currently blocked in handle_call, so stop() can abandon each one and wake its
  // thread.
  std::list<PendingAnswer> waiting;

  void handle_call(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
  void open_events(httplib::Response& res);
  httplib::Server::HandlerResponse before_routing(const httplib::Request& req, httplib::Response& res);
};

// Runs for every request before the library routes it. Handled ends the request with whatever is
// in res; Unhandled lets it go on to the POST handler. Only an IPC call that passes every check
// returns Unhandled.
httplib::Server::HandlerResponse BridgeServer::Impl::before_routing(const httplib::Request& req,
                                                                    httplib::Response& res) {
  using HR = httplib::Server::HandlerResponse;
  const BridgeRequest request = bridge_request(req);
  // The guard runs before anything else, so a request without a valid token learns nothing about
  // which routes exist.
  const GuardVerdict verdict = check_bridge_request(secret, request);
  const bool body = carries_body(req.method);
  if (verdict.refusal) {
    // Only requests whose method may carry a body have their connection closed on refusal; a GET
    // refusal keeps the connection alive.
    if (body) {
      refuse_and_close(res, verdict.refusal->status, verdict.refusal->text);
    } else {
      put_text(res, verdict.refusal->status, verdict.refusal->text);
    }
    return HR::Handled;
  }
  if (verdict.access == BridgeAccess::Exchange) {
    // The token moves from the address into a cookie that scripts cannot
    // read and that other sites' requests never carry.
    res.status = 303;
    // The cookie value is the raw token, and its name comes from the secret. Path=/ makes the
    // browser send it to every route.
    res.set_header("Set-Cookie", secret.cookie_name() + "=" + secret.token + "; Path=/; HttpOnly; SameSite=Strict");
    res.set_header("Location", "/");
    return HR::Handled;
  }

  const Route route = route_of(request.path);
  if (route == Route::Unknown) {
    body ? refuse_and_close(res, 404, "Not found.") : put_text(res, 404, "Not found.");
    return HR::Handled;
  }
  // allowed_method is compared twice: once to test the method, and once to fill the Allow header
  // of the 405.
  if (req.method != allowed_method(route)) {
    res.set_header("Allow", allowed_method(route));
    body ? refuse_and_close(res, 405, "Method not allowed.") : put_text(res, 405, "Method not allowed.");
    return HR::Handled;
  }
  switch (route) {
    case Route::Page:
      res.status = 200;
      res.set_header("Content-Security-Policy", std::string(kPagePolicy));
      res.set_content(std::string(kPlaceholderPage), "text/html; charset=utf-8");
      return HR::Handled;
    case Route::Media:
      put_text(res, 404, "The media routes are not built yet.");
      return HR::Handled;
    case Route::Events:
      open_events(res);
      return HR::Handled;
    case Route::Ipc: {
      // A missing Content-Type reads as an empty value, and the empty media type fails this check.
      const std::string type = media_type(req.get_header_value("Content-Type"));
      if (type != "application/json" && type != "application/octet-stream") {
        refuse_and_close(res, 415, "A call's body is application/json or application/octet-stream.");
        return HR::Handled;
      }
      // A declared length over the limit is refused before any body byte is read. For example,
      // with max_body 1000 a Content-Length of 1001 gets a 413 here.
      if (const auto length = declared_length(req); length && *length > options.max_body) {
        refuse_and_close(res, 413, "The request body is larger than the bridge takes.");
        return HR::Handled;
      }
      return HR::Unhandled;  // on to the body handler
    }
    case Route::Unknown:
      break;
  }
  return HR::Unhandled;
}

// Takes up the whole connection for as long as the stream lives. The provider below is called over
// and over until it returns false or calls done().
void BridgeServer::Impl::open_events(httplib::Response& res) {
  auto stream = events->open_stream();
  // open_stream gives nullopt both when the hub is closed and when max_streams streams are already
  // open.
  if (!stream) {
    put_text(res, 503, "Too many event streams are open.");
    return;
  }
  res.status = 200;
  // The flag lives behind a shared pointer, so every copy of the provider sees the same first-call
  // state.
  auto opened = std::make_shared<bool>(false);
  res.set_chunked_content_provider(
      "text/event-stream",
      [stream = *stream, opened](std::size_t, httplib::DataSink& sink) mutable {
        if (!*opened) {
          // The first bytes tell the reader that the stream is registered.
          *opened = true;
          static constexpr std::string_view kOpen = ": open\n\n";
          if (!sink.write(kOpen.data(), kOpen.size())) {
            // Closing marks the stream dropped, so the hub stops queuing for it and prunes it.
            stream.close();
            return false;
          }
          return true;
        }
        // next() blocks for up to the hub's keep-alive period and then yields a queued event, a
        // keep-alive comment, or Ended.
        EventStream::Next next = stream.next();
        if (next.kind == EventStream::Next::Kind::Ended) {
          // Ended comes when the hub is closing and the queue is empty, or when the stream was
          // dropped. done() ends the chunked body cleanly.
          stream.close();
          sink.done();
          return true;
        }
        if (!sink.write(next.text.data(), next.text.size())) {
          stream.close();
          return false;
        }
        return true;
      },
      [stream = *stream](bool) mutable { stream.close(); });
}

// Reached only for POST requests that before_routing passed on, which are IPC calls with an
// accepted type and a declared length within the limit.
void BridgeServer::Impl::handle_call(const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& reader) {
  // The guard and the route checks answered already.
  if (res.status != -1) return;

  std::string bytes;
  bool too_large = false;
  // A request with neither a length nor chunks has no body at all.
  const bool has_body = req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
  const bool complete = !has_body || reader([&](const char* data, std::size_t size) {
    // Written as a subtraction, which cannot overflow because bytes.size() never exceeds max_body.
    // With max_body 10, 8 bytes held and a 3-byte chunk, 3 > 2 stops the read.
    if (size > options.max_body - bytes.size()) {
      too_large = true;
      return false;
    }
    bytes.append(data, size);
    return true;
  });
  // too_large is checked first because the reader also reports incomplete when the callback stops
  // it. Without this order, an oversized body would get a 400.
  if (too_large) return refuse_and_close(res, 413, "The request body is larger than the bridge takes.");
  if (!complete) return refuse_and_close(res, 400, "The request body ended before it was complete.");

  const std::string_view target = req.target;
  // Skips the five characters of "/ipc/" in the raw target and stops at the first '?':
  // "/ipc/app_info?x" gives "app_info".
  const std::string_view raw_name = target.substr(5, target.find('?') == std::string_view::npos
                                                         ? std::string_view::npos
                                                         : target.find('?') - 5);
  auto name = percent_decode(raw_name);
  if (!name) return put_json_error(res, 400, "The command name is not well-formed.");

  Invoke invoke;
  invoke.name = *name;
  // A binary body is handed over as raw bytes. An empty JSON body becomes {}, and any other body
  // must parse within the depth limit and without repeated keys.
  if (media_type(req.get_header_value("Content-Type")) == "application/octet-stream") {
    invoke.payload = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  } else if (bytes.empty()) {
    invoke.payload = nlohmann::json::object();
  } else {
    auto value = base::read_json_as<nlohmann::json>(
        bytes, base::JsonReadOptions{.max_depth = options.max_json_depth, .repeated_keys = base::RepeatedKeys::refuse});
    if (!value) {
      return put_json_error(res, 400, "The call's arguments are not acceptable JSON: " + value.error().message());
    }
    invoke.payload = std::move(*value);
  }

  // The channel and the pending answer share one slot. The channel travels with the invoke to the
  // sink, and this thread waits on the pending side.
  auto [channel, pending] = PendingAnswer::make(invoke.name);
  invoke.answer = std::move(channel);
  std::list<PendingAnswer>::iterator entry;
  {
    std::lock_guard lock(mutex);
    // Checking closing and inserting under the same lock that stop() holds while abandoning means
    // each call is either refused here or abandoned by stop().
    if (closing) return put_text(res, 503, "Morvane is closing.");
    // If this early return is taken, the invoke and its channel are destroyed here, and the
    // channel's destructor fills a slot that nobody waits on.
    entry = waiting.insert(waiting.end(), pending);
  }
  sink(std::move(invoke));
  // Blocks until the command answers or stop() abandons the call. If the channel is destroyed
  // without answering, its destructor supplies an error, which also ends the wait.
  const std::optional<CommandAnswer> answer = pending.wait();
  {
    std::lock_guard lock(mutex);
    waiting.erase(entry);
  }
  // nullopt means the call was abandoned before any answer arrived. An answer that arrived before
  // abandonment is still sent.
  if (!answer) return put_text(res, 503, "Morvane is closing.");
  if (answer->ok) {
    res.status = 200;
    res.set_content(answer->body, std::string(kJsonType));
  } else {
    // Failure text is sent as a JSON string; 404 is used only for answers that mark an unknown
    // command.
    put_json_error(res, answer->unknown_command ? 404 : 400, answer->body);
  }
}

// Binds the socket now but serves nothing until serve(). The secret is made only after the port is
// known, because it is derived from that port.
std::expected<std::unique_ptr<BridgeServer>, std::string> BridgeServer::bind(const BridgeOptions& options) {
  auto impl = std::make_shared<Impl>(options);
  auto& server = impl->server;
  server.set_payload_max_length(options.max_body + 1);
  // These timeouts are in seconds.
  server.set_keep_alive_timeout(2);
  server.set_read_timeout(5);
  server.set_write_timeout(5);
  // Never a CORS header: no other origin may read an answer.
  server.set_default_headers({{"Cache-Control", "no-store"},
                              {"X-Content-Type-Options", "nosniff"},
                              {"Referrer-Policy", "no-referrer"}});

  // errno is cleared so that a failure which sets no errno is reported as EADDRNOTAVAIL rather
  // than some stale error.
  errno = 0;
  const int port = server.bind_to_any_port("127.0.0.1");
  // Any value outside 1 to 65535, such as -1 on failure, counts as a failure to listen.
  if (port <= 0 || port > 65535) {
    const int err = errno != 0 ? errno : EADDRNOTAVAIL;
    return std::unexpected("cannot listen on 127.0.0.1: " + std::string(std::strerror(err)));
  }
  impl->secret = new_bridge_secret(static_cast<std::uint16_t>(port));
  return std::unique_ptr<BridgeServer>(new BridgeServer(std::move(impl)));
}

BridgeServer::~BridgeServer() {
  bool serving = false;
  {
    std::lock_guard lock(impl_->mutex);
    serving = impl_->serving;
  }
  // A server that never served has only a bound listener to close. A serving one is stopped,
  // waiting up to ten seconds for its thread.
  if (serving) {
    stop(std::chrono::seconds(10));
  } else {
    impl_->server.close_unused_listener();
  }
}

const BridgeSecret& BridgeServer::secret() const { return impl_->secret; }

std::expected<void, std::string> BridgeServer::serve(InvokeSink sink, EventHub& events) {
  Impl* raw = impl_.get();
  {
    std::lock_guard lock(raw->mutex);
    // Serving is allowed only once: a second call, or a call after stop(), is refused.
    if (raw->serving || raw->closing) return std::unexpected("the bridge has already served");
    raw->serving = true;
  }
  // The sink and events are set before the handlers are installed and the thread starts, so no
  // request can see them unset.
  raw->sink = std::move(sink);
  raw->events = &events;
  raw->server.set_pre_routing_handler(
      [raw](const httplib::Request& req, httplib::Response& res) { return raw->before_routing(req, res); });
  // The pattern matches every path, but only IPC calls get this far, because before_routing
  // handles every other request.
  raw->server.Post(".*", [raw](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) { raw->handle_call(req, res, reader); });
  // The serving thread keeps the state alive, so a stop that gives up at its
  // bound leaves nothing dangling.
  try {
    std::thread([impl = impl_] {
      impl->server.listen_after_bind();
      {
        std::lock_guard lock(impl->mutex);
        impl->serve_ended = true;
      }
      impl->changed.notify_all();
    }).detach();
  } catch (const std::system_error& error) {
    // If the thread cannot start, the listener is closed and serve_ended is set, so a later stop()
    // finds the serve already over and does not wait.
    raw->server.close_unused_listener();
    std::lock_guard lock(raw->mutex);
    raw->serve_ended = true;
    return std::unexpected(std::string("cannot start the bridge's thread: ") + error.what());
  }
  // stop() reaches the listener only once the server runs.
  std::unique_lock lock(raw->mutex);
  // Polls every millisecond until the library reports it is running, or the thread has already
  // ended, so a stop() issued after serve returns reaches a live server.
  while (!raw->server.is_running() && !raw->serve_ended) {
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lock.lock();
  }
  return {};
}

bool BridgeServer::stop(std::chrono::milliseconds bound) {
  Impl* raw = impl_.get();
  {
    std::lock_guard lock(raw->mutex);
    // closing is set before waiting is walked, so no new call can register after the abandon loop
    // has run.
    raw->closing = true;
    for (auto& pending : raw->waiting) pending.abandon();
    if (!raw->serving) {
      raw->server.close_unused_listener();
      return true;
    }
  }
  raw->server.stop();
  std::unique_lock lock(raw->mutex);
  // Returns true only if the serving thread ended within bound. On false, that thread still holds
  // the shared state.
  return raw->changed.wait_for(lock, bound, [&] { return raw->serve_ended; });
}

}  // namespace morvane::desktop
