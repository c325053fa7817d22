// Pairing this console with an agent, and undoing a registration.
//
// A registration is two things that live together: the agent's row in
// controller.sqlite (endpoint, pinned fingerprint, the client certificate the
// agent issued, the path of the private key) and the console's private key
// in the data folder's agent-credentials folder. Pairing makes a new console
// identity every time (console id, P-256 key, certificate request), enrols
// it with the agent over a connection that trusts only the given
// fingerprint, stores both halves, records a `pair` event, checks the agent
// once and answers its record.
//
// Nothing done before a failure is undone; each database step uses a
// connection of its own. Everything here blocks (network, SQLite): run it
// where blocking is allowed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/desktop/agents/agent_check.h"
#include "morvane/desktop/agents/agent_list.h"

namespace morvane::desktop {

struct AppState;

// The console speaks exactly this protocol version.
inline constexpr std::uint32_t kConsoleProtocol = 6;

inline constexpr std::string_view kConnectionLocal = "local";
inline constexpr std::string_view kConnectionNetwork = "network";

inline constexpr std::string_view kInvalidEndpointPrefix = "invalid agent endpoint: ";
inline constexpr std::string_view kBadConnectionKind = "connection kind must be local or network";
inline constexpr std::string_view kLocalNeedsLoopback =
    "a local agent connection must use localhost or a loopback address";
inline constexpr std::string_view kNoProtocolRange = "agent did not report a protocol range";
inline constexpr std::string_view kNotPersisted = "paired agent was not persisted";
inline constexpr std::string_view kFallbackConsoleName = "Morvane console";
inline constexpr std::string_view kConsoleNamePrefix = "Morvane on ";
// What the installation of the agent on this computer calls its console.
inline constexpr std::string_view kLocalConsoleName = "Morvane on this computer";

// What the user (or the local agent's installation) gives to pair.
struct PairAgentRequest {
  std::string endpoint;     // as typed: with or without "https://"
  std::string pair_code;    // the agent's one-time code; white space at its ends is dropped
  std::string fingerprint;  // SHA-256 of the agent's certificate, hex, separators allowed
  std::optional<std::string> console_name;     // none or blank: the default name
  std::optional<std::string> connection_kind;  // "local" or "network"; none: from the host
  bool managed = false;  // only the agent this program installed on this computer
};

// What pairing may be handed instead of the real thing, for tests.
struct PairingOptions {
  CheckClocks clocks;
  // The computer's host name, none when unreadable; empty: gethostname.
  std::function<std::optional<std::string>()> host_name;
};

// Pairs, checks once and answers the agent's record as the agent list reads
// it for the current library. Fails with the first failing step's text:
// "invalid agent endpoint: invalid URI", "connection kind must be local or
// network", "a local agent connection must use localhost or a loopback
// address", the fingerprint's texts, the connector's text, the rendered
// status of a refused enrolment, "agent did not report a protocol range",
// "agent protocol {min}..={max} is incompatible with console protocol
// 6..=6", the key file's or the database's text, or "paired agent was not
// persisted". Pairing an agent again keeps its row's history and deletes
// the earlier key file once the row names the new one.
std::expected<RemoteAgent, std::string> pair_agent(AppState& state, const PairAgentRequest& request,
                                                   const PairingOptions& options = {});

// Removes the agent's row (its folders, commands and events go with it; its
// library attachments stay), then deletes the key file the row named,
// ignoring a file already gone. An agent without a row is no failure.
std::expected<void, std::string> delete_agent_record(const std::filesystem::path& data_folder,
                                                     std::string_view agent_id);
std::expected<void, std::string> delete_agent_record(const AppState& state, std::string_view agent_id);

// Whether the agent's row says it is the agent on this computer that this
// program manages. False when there is no row and on any failure.
bool is_managed_agent(const std::filesystem::path& data_folder, std::string_view agent_id);
bool is_managed_agent(const AppState& state, std::string_view agent_id);

// The rules of pairing's first steps, each a pure function.

// White space and then every "/" removed at the ends; "https://" put in
// front unless the text already begins with it; the result must read as an
// agent endpoint. Fails with "invalid agent endpoint: invalid URI".
std::expected<std::string, std::string> normalize_agent_endpoint(std::string_view typed);

// The host of a normalised endpoint: inside the brackets of "[...]", else up
// to the first ":".
std::string endpoint_host(std::string_view normalized_endpoint);

// "::1", "localhost" in any ASCII case, or a whole host that reads as an
// IPv4 address in 127.0.0.0/8 or as the IPv6 address ::1.
bool is_loopback_host(std::string_view host);

// The connection kind to store: the given one ("local" or "network", exactly)
// or the host's (loopback: "local").
std::expected<std::string, std::string> pairing_connection_kind(const std::optional<std::string>& given,
                                                                std::string_view host);

// The given name when it has more than white space, else "Morvane on " and
// the host name with every trailing ".local" removed (case-sensitive), else
// "Morvane console".
std::string pairing_console_name(const std::optional<std::string>& given,
                                 const std::optional<std::string>& host_name);

// The computer's host name (gethostname), none when it cannot be read.
std::optional<std::string> physical_host_name();

}  // namespace morvane::desktop
