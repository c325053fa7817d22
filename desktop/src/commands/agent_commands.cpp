/*
 * Reads the arguments for pairing a remote agent and registers the command that performs the
 * pairing. The helper readers report absent or wrongly typed fields as plain text. The input
 * reader checks the fields in a fixed order and returns the first failure. The command wraps that
 * text with the argument and command names before calling pair_agent, and on success returns the
 * paired agent as JSON.
 */
#include "morvane/desktop/commands/agent_commands.h"

#include <fmt/format.h>

#include "morvane/desktop/agents/agent_records_json.h"
#include "morvane/desktop/commands/dispatcher.h"
#include "morvane/desktop/state/app_state.h"

namespace morvane::desktop {
namespace {

std::expected<std::string, std::string> required_text(const nlohmann::json& input, std::string_view name) {
  const auto it = input.find(std::string(name));
  if (it == input.end()) return std::unexpected(fmt::format("missing field `{}`", name));
  // The message names the expected type, "a string", for a field that is present but not text.
  if (!it->is_string()) return std::unexpected(invalid_type_text(*it, "a string"));
  return it->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> optional_text(const nlohmann::json& input,
                                                                     std::string_view name) {
  const auto it = input.find(std::string(name));
  // An absent field and an explicit null both read as no value, so only a value of some other type
  // is an error.
  if (it == input.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return std::unexpected(invalid_type_text(*it, "a string"));
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

std::expected<PairAgentRequest, std::string> read_pair_agent_input(const nlohmann::json& input) {
  // A non-object input, including null, fails before any field is read.
  if (!input.is_object()) return std::unexpected(invalid_type_text(input, "a pairing input object"));
  PairAgentRequest request;
  auto endpoint = required_text(input, "endpoint");
  // Fields are checked in order, endpoint first and connectionKind last, and only the first
  // failure is reported.
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  auto pair_code = required_text(input, "pairCode");
  if (!pair_code) return std::unexpected(std::move(pair_code.error()));
  auto fingerprint = required_text(input, "fingerprint");
  if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
  auto console_name = optional_text(input, "consoleName");
  if (!console_name) return std::unexpected(std::move(console_name.error()));
  auto connection_kind = optional_text(input, "connectionKind");
  if (!connection_kind) return std::unexpected(std::move(connection_kind.error()));
  request.endpoint = std::move(*endpoint);
  request.pair_code = std::move(*pair_code);
  request.fingerprint = std::move(*fingerprint);
  request.console_name = std::move(*console_name);
  request.connection_kind = std::move(*connection_kind);
  // Pairing through this reader always yields an unmanaged agent.
  request.managed = false;
  return request;
}

void add_agent_bodies(CommandBodies& bodies) {
  bodies.set("pair_remote_agent", [](CommandCall& call) -> CommandResult {
    const auto* input = call.args.get<nlohmann::json>("input");
    // A missing "input" argument is replaced by JSON null, which then fails the object check with
    // a normal argument error.
    auto request = read_pair_agent_input(input == nullptr ? nlohmann::json() : *input);
    if (!request) return std::unexpected(invalid_args_text("input", call.spec.name, request.error()));
    auto agent = pair_agent(*call.state, *request);
    if (!agent) return std::unexpected(std::move(agent.error()));
    // A failure from pair_agent is passed on as it is, without the argument wrapping used for
    // input errors.
    return remote_agent_json(*agent);
  });
}

}  // namespace morvane::desktop
