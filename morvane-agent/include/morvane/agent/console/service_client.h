// The client of the running service's management console, and the
// command-line subcommands that are thin clients of it.
//
// The client finds the console through management-ui.json in the data
// directory, proves that it answers (GET /api/ping), and sends requests with
// the session token; every failure comes back as one error for the user.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "morvane/agent/errors/agent_error.h"

namespace morvane::agent {

struct ServiceClient {
  std::string url;       // as published
  std::string base_url;  // before the first "/?t="
  std::string token;     // after it
};

inline constexpr std::string_view kConsoleNotPublished = "the service has not published its management console yet";
inline constexpr std::string_view kConsoleAddressInvalid = "the service management console address is invalid";

// Up to `attempts` tries (0 counts as 1), `pause` apart; the last try's
// error when none succeeds.
AgentResult<ServiceClient> connect_to_service(const std::filesystem::path& data_dir, std::uint32_t attempts,
                                              std::chrono::milliseconds pause = std::chrono::milliseconds(100));

// The answer's JSON (null for an empty or non-JSON body) for a 2xx status;
// otherwise "the service refused the request (<code> <reason>): <message>".
AgentResult<nlohmann::json> service_get(const ServiceClient& client, std::string_view path);
AgentResult<nlohmann::json> service_post_json(const ServiceClient& client, std::string_view path,
                                              const nlohmann::json& body);

struct ClientCommandContext {
  std::filesystem::path data_dir;
  // The working directory relative paths given on the command line are
  // taken against.
  std::filesystem::path cwd;
  std::uint32_t attempts = 100;
  std::chrono::milliseconds pause = std::chrono::milliseconds(100);
};

// A path typed on this command line as the service must receive it:
// trimmed of white space, then made absolute against `cwd` without
// touching the file system. Blank stays blank, for the service to refuse.
std::string absolute_client_path(std::string_view typed, const std::filesystem::path& cwd);

// Runs one client subcommand, given the words after the program's global
// options ("local-setup [--name NAME]", "local-add-folder PATH", "peer ...")
// and answers what it prints on standard output.
AgentResult<std::string> run_client_command(std::span<const std::string> args, const ClientCommandContext& context);

}  // namespace morvane::agent
