// The management console's client and the command-line subcommands on it.
#include "morvane/agent/console/service_client.h"

#include <httplib.h>

#include <fmt/format.h>

#include <thread>
#include <vector>

#include "morvane/base/files/file_util.h"
#include "morvane/base/text/utf8.h"

namespace morvane::agent {

namespace {

// Gives the standard HTTP reason phrase for an error message; any code outside the table gets a
// placeholder so the message still reads whole.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "<unknown status code>";
  }
}

// Tab is let through; any other byte below 0x20, or DEL, returns true. For example "ab\r" is true,
// because such bytes cannot go into an HTTP header value.
bool has_control_characters(std::string_view text) {
  for (unsigned char c : text) {
    if (c != '\t' && (c < 0x20 || c == 0x7f)) return true;
  }
  return false;
}

AgentResult<ServiceClient> connect_once(const std::filesystem::path& data_dir) {
  auto contents = base::read_file(data_dir / "management-ui.json");
  // A missing or unreadable file is reported as the console not being published yet, with the read
  // error kept inside.
  if (!contents) return fail(AgentError::other(contents.error()).wrap(std::string(kConsoleNotPublished)));
  nlohmann::json published;
  try {
    published = nlohmann::json::parse(*contents);
  } catch (const nlohmann::json::parse_error& error) {
    return fail(AgentError::other(error.what()));
  }
  if (!published.is_object()) return fail(AgentError::other(std::string(kConsoleAddressInvalid)));
  const auto url = published.find("url");
  if (url == published.end() || !url->is_string()) return fail(AgentError::other(std::string(kConsoleAddressInvalid)));
  ServiceClient client;
  client.url = url->get<std::string>();
  // find takes the first "/?t=", so a token that contains that text stays whole.
  const std::size_t mark = client.url.find("/?t=");
  if (mark == std::string::npos) return fail(AgentError::other(std::string(kConsoleAddressInvalid)));
  client.base_url = client.url.substr(0, mark);
  client.token = client.url.substr(mark + 4);
  if (auto ping = service_get(client, "/api/ping"); !ping) return std::unexpected(ping.error());
  return client;
}

using Send = std::function<httplib::Result(httplib::Client&, const httplib::Headers&)>;

// Shared transport for service_get and service_post_json. It builds a fresh httplib client for
// each request, adds the token header, runs the send callback and turns the body into JSON.
AgentResult<nlohmann::json> send_service_request(const ServiceClient& client, const Send& send) {
  if (has_control_characters(client.token)) {
    return fail(AgentError::other("the service management console token cannot be sent in a header"));
  }
  httplib::Client http(client.base_url);
  // is_valid is false when base_url cannot be parsed into a host to connect to.
  if (!http.is_valid()) return fail(AgentError::other(std::string(kConsoleAddressInvalid)));
  // No time limit of our own: publishing may wait for a scan's lock.
  http.set_read_timeout(std::chrono::hours(24));
  http.set_write_timeout(std::chrono::hours(24));
  const httplib::Headers headers{{"x-morvane-token", client.token}};
  const httplib::Result result = send(http, headers);
  if (!result) {
    return fail(AgentError::other(httplib::to_string(result.error()))
                    .wrap(fmt::format("the service's management console at {} did not answer", client.base_url)));
  }
  // The body is made valid UTF-8 first so it can go into a message; a body that is not JSON
  // becomes null, so a 2xx answer with an empty body yields null and not an error.
  const std::string text = base::utf8_lossy(result->body);
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) value = nullptr;
  // Only 2xx counts as success. Otherwise a string "error" member is preferred over the raw text:
  // 409 with {"error":"busy"} gives "the service refused the request (409 Conflict): busy".
  if (result->status >= 200 && result->status <= 299) return value;
  std::string message = text;
  if (value.is_object()) {
    if (const auto error = value.find("error"); error != value.end() && error->is_string()) {
      message = error->get<std::string>();
    }
  }
  return fail(AgentError::other(fmt::format("the service refused the request ({} {}): {}", result->status,
                                            reason_phrase(result->status), message)));
}

// Every usage error names the program, so callers pass only the subcommand's shape.
AgentError usage(std::string_view text) { return AgentError::other(fmt::format("usage: morvane-agent {}", text)); }

// One row per peer subcommand. The number of members is the exact number of positional arguments,
// and their names are the JSON body keys.
struct PeerCommand {
  std::string_view name;
  std::string_view method;
  std::string_view path;
  std::vector<std::string_view> members;  // one argument each, in order
};

// The table is built once, on first use, and stays for the life of the program.
const std::vector<PeerCommand>& peer_commands() {
  static const std::vector<PeerCommand> commands = {
      {"pair", "POST", "/api/peer/pair", {"endpoint", "pairCode", "fingerprint"}},
      {"list", "GET", "/api/peers", {}},
      {"folders", "GET", "/api/peer/folders", {}},
      {"subscribe", "POST", "/api/peer/subscribe", {"ownerId", "folderId"}},
      {"unsubscribe", "POST", "/api/peer/unsubscribe", {"ownerId", "folderId"}},
      {"resync", "POST", "/api/peer/resync", {"ownerId", "folderId"}},
      {"remove", "POST", "/api/peer/remove", {"agentId"}},
      {"set-endpoint", "POST", "/api/peer/endpoint", {"agentId", "endpoint"}},
      {"sync", "POST", "/api/peer/sync", {}},
  };
  return commands;
}

// Finds the subcommand by name, checks the argument count and maps the arguments onto members in
// order. For example "peer subscribe 7 abc" posts {"ownerId":"7","folderId":"abc"} to
// /api/peer/subscribe, with every value a JSON string. GET commands have no members, so their body
// is empty and not sent.
AgentResult<std::string> run_peer_command(std::span<const std::string> args, const ClientCommandContext& context) {
  if (args.empty()) return fail(usage("peer <pair|list|folders|subscribe|unsubscribe|resync|remove|set-endpoint|sync>"));
  const PeerCommand* command = nullptr;
  for (const auto& candidate : peer_commands()) {
    if (candidate.name == args[0]) command = &candidate;
  }
  if (command == nullptr) return fail(usage(fmt::format("peer: unknown command {}", base::utf8_lossy(args[0]))));
  // args is known to be non-empty here, so size()-1 cannot wrap.
  if (args.size() - 1 != command->members.size()) {
    std::string shape = fmt::format("peer {}", command->name);
    for (auto member : command->members) shape += fmt::format(" <{}>", member);
    return fail(usage(shape));
  }
  nlohmann::json body = nlohmann::json::object();
  for (std::size_t i = 0; i < command->members.size(); ++i) body[std::string(command->members[i])] = args[i + 1];
  auto client = connect_to_service(context.data_dir, context.attempts, context.pause);
  if (!client) return std::unexpected(client.error());
  auto answer = command->method == "GET" ? service_get(*client, command->path)
                                         : service_post_json(*client, command->path, body);
  if (!answer) return std::unexpected(answer.error());
  // Pretty-printed with a two-space indent; invalid UTF-8 is replaced instead of making dump
  // throw.
  return answer->dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

// attempts 0 is treated as 1. The pause comes only between failed attempts, never after the last
// one, so attempts 3 gives at most three connect_once calls and two pauses. The result of the last
// attempt is returned.
AgentResult<ServiceClient> connect_to_service(const std::filesystem::path& data_dir, std::uint32_t attempts,
                                              std::chrono::milliseconds pause) {
  const std::uint32_t limit = attempts == 0 ? 1 : attempts;
  AgentResult<ServiceClient> last = connect_once(data_dir);
  for (std::uint32_t attempt = 1; attempt < limit && !last; ++attempt) {
    std::this_thread::sleep_for(pause);
    last = connect_once(data_dir);
  }
  return last;
}

AgentResult<nlohmann::json> service_get(const ServiceClient& client, std::string_view path) {
  const std::string target(path);
  // The lambda runs before send_service_request returns, so capturing target by reference is
  // valid.
  return send_service_request(client, [&](httplib::Client& http, const httplib::Headers& headers) {
    return http.Get(target, headers);
  });
}

AgentResult<nlohmann::json> service_post_json(const ServiceClient& client, std::string_view path,
                                              const nlohmann::json& body) {
  const std::string target(path);
  // Compact JSON; invalid UTF-8 in string values is replaced instead of making dump throw.
  const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return send_service_request(client, [&](httplib::Client& http, const httplib::Headers& headers) {
    return http.Post(target, headers, text, "application/json");
  });
}

// Makes a typed path absolute against the client's working directory, so the service receives a
// full path. Trailing slashes are trimmed from cwd first: cwd "/home/u/" with " pics " gives
// "/home/u/pics", and cwd "/" gives "/pics". Empty input and absolute paths come back trimmed but
// not joined.
std::string absolute_client_path(std::string_view typed, const std::filesystem::path& cwd) {
  const std::string_view trimmed = base::trim_unicode_whitespace(typed);
  if (trimmed.empty() || trimmed.front() == '/') return std::string(trimmed);
  std::string joined = cwd.string();
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  if (joined != "/") joined += '/';
  return joined + std::string(trimmed);
}

AgentResult<std::string> run_client_command(std::span<const std::string> args, const ClientCommandContext& context) {
  // Every argument must be valid UTF-8 before dispatch, so no subcommand handles raw bytes.
  for (const auto& arg : args) {
    if (!base::is_valid_utf8(arg)) {
      return fail(AgentError::other(fmt::format("the argument {} is not valid text", base::utf8_lossy(arg))));
    }
  }
  if (args.empty()) return fail(usage("<local-setup|local-add-folder|peer>"));
  const std::string& command = args[0];
  if (command == "local-setup") {
    // --name is accepted and not sent: the running service names itself.
    const bool plain = args.size() == 1;
    const bool named = args.size() == 3 && args[1] == "--name";
    const bool named_inline = args.size() == 2 && args[1].starts_with("--name=");
    if (!plain && !named && !named_inline) return fail(usage("local-setup [--name NAME]"));
    auto client = connect_to_service(context.data_dir, context.attempts, context.pause);
    if (!client) return std::unexpected(client.error());
    auto answer = service_post_json(*client, "/api/local-setup", nlohmann::json::object());
    if (!answer) return fail(answer.error().wrap("the local agent service refused setup"));
    return answer->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  }
  if (command == "local-add-folder") {
    if (args.size() != 2) return fail(usage("local-add-folder PATH"));
    // Resolved here because a relative path would otherwise be read against the service's own
    // directory.
    const std::string path = absolute_client_path(args[1], context.cwd);
    auto client = connect_to_service(context.data_dir, context.attempts, context.pause);
    if (!client) return std::unexpected(client.error());
    auto answer = service_post_json(*client, "/api/folder/add", nlohmann::json{{"path", path}});
    if (!answer) return fail(answer.error().wrap("the local agent service refused the folder"));
    // Success needs an object with a string folderId; any other 2xx answer is taken as a service
    // that does not yet return that field.
    if (answer->is_object()) {
      if (const auto id = answer->find("folderId"); id != answer->end() && id->is_string()) {
        return id->get<std::string>() + "\n";
      }
    }
    return fail(AgentError::other("the local agent service is out of date; restart Morvane to update it"));
  }
  // subspan(1) drops "peer", so run_peer_command sees its subcommand at args[0].
  if (command == "peer") return run_peer_command(args.subspan(1), context);
  return fail(usage(fmt::format("unknown command {}", command)));
}

}  // namespace morvane::agent
