// The refresh at the heart of every connection check of a paired agent, over
// one connection: the agent's state (refused unless its protocol range holds
// the console's 6), its published folders, both stored in one transaction
// (the agent's row and a complete rewrite of its folder rows), a renewal of
// the console's client certificate when it expires within 14 days, the
// agent's pending scan commands, and last the copy warning that the agent on
// this computer reports about this agent.
//
// A failed renewal does not fail the refresh: the old certificate still
// works, so the refresh goes on with it and hands the renewal's failure to
// the check as its note ("certificate renewal failed: ..."), which the check
// keeps as the agent's message. A renewal switches certificate, expiry and
// key path in one committed update and only then deletes the old key file,
// so the row always names a key file that exists.
//
// Everything here blocks (network, SQLite): run it where blocking is allowed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "morvane/agent/v1/agent_control.pb.h"
#include "morvane/desktop/agents/agent_check.h"

namespace morvane::desktop {

struct AppState;
class AgentControlClient;

// A certificate expiring at most this far ahead is renewed.
inline constexpr std::int64_t kRenewalWindow = 1'209'600;  // 14 days, in seconds

inline constexpr std::string_view kRenewalFailedPrefix = "certificate renewal failed: ";
inline constexpr std::string_view kRenewedAlreadyExpired = "agent returned an already expired certificate";
inline constexpr std::string_view kAgentDisappearedDuringRenewal =
    "agent disappeared while saving renewed credentials";

// The answer of the agent on this computer to the local "folders" operation.
using LocalFoldersCall = std::function<std::expected<nlohmann::json, std::string>()>;
// Sends the agent's pending scan commands over the refresh's connection,
// under this console's id at the agent.
using ScanDispatchStep = std::function<std::expected<void, std::string>(
    AgentControlClient& client, std::string_view agent_id, std::string_view console_id)>;

struct SyncContext {
  std::filesystem::path data_folder;
  CheckClocks clocks;
  LocalFoldersCall local_folders;   // empty: the copy warning is left as it is
  ScanDispatchStep dispatch_scans;  // empty: nothing is sent
};

// One refresh of `agent_id`. Fails with the failing step's text: the
// database's, the connector's, a failed call's rendered status, "agent did
// not report a protocol range" or "agent protocol {min}..={max} is
// incompatible with console protocol 6..=6" (nothing written then), the
// scan dispatch's text.
SyncOutcome sync_agent(const SyncContext& context, std::string_view agent_id);

// Whether the agent's protocol range holds the console's protocol: fails
// with "agent did not report a protocol range" without one, else with
// "agent protocol {min}..={max} is incompatible with console protocol 6..=6"
// when 6 lies outside it. Pairing and the refresh both apply it.
std::expected<void, std::string> check_protocol_range(const ::morvane::agent::v1::ProtocolRange* range);

// The statistics of a published folder as stored: a compact object with its
// keys sorted (bytes, files, hashes, metadata, photos, thumbnails, videos).
std::string folder_stats_json(const ::morvane::agent::v1::FolderStats& stats);

// The check steps the program uses for its agents: this refresh (with the
// local link's "folders" and the scan dispatch), the access roots of the
// agent on this computer's folders in the current library.
AgentCheckSteps agent_check_steps(AppState& state, const CheckClocks& clocks = {});

// One connection check of `agent_id` with the program's steps.
std::expected<void, std::string> check_paired_agent(AppState& state, std::string_view agent_id,
                                                    const CheckClocks& clocks = {});

}  // namespace morvane::desktop
