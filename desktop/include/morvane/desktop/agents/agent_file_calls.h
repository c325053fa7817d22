// The two batch file calls that safe deletion makes on the agent holding
// catalogued files: re-hash reference copies and say whether each still
// matches its catalogued digest (VerifyFiles), and remove duplicate copies
// by deleting them, moving them to the agent's Bin or staging them
// (DeleteFiles).
//
// Each call connects anew to the agent (900 s call limit), sends one batch,
// and hands back the agent's per-file results unchanged and in its order:
// the caller matches them to its files and decides what they mean. An
// answered call adds the encoded sizes of request and answer to the
// agent's traffic and one event to its history; a call that fails records
// neither. Nothing is retried here, and every DeleteFiles carries a new
// request id, so a repeated call is a new request.
//
// These block (connecting, the call, SQLite): run them where blocking is
// allowed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/agent/v1/agent_control.pb.h"
#include "morvane/base/disposal/disposal.h"
#include "morvane/desktop/agents/agent_connection.h"

namespace morvane::desktop {

namespace pb = ::morvane::agent::v1;

// The file states that count as done.
inline constexpr std::string_view kFileVerified = "verified";
inline constexpr std::string_view kFileDeleted = "deleted";

struct DeletedFiles {
  std::vector<pb::FileDeletion> results;
  std::uint64_t data_version = 0;  // the agent's catalogue version after the call
};

// How the delete event names what happened to the files: "deleted",
// "moved to the Bin", "staged".
std::string_view disposal_event_verb(base::Disposal disposal);

// Asks the agent to re-hash `files`. The event reads "<n> of <m> files
// matched their hash", n counting results whose state is exactly
// "verified" and m the files sent.
std::expected<std::vector<pb::FileCheck>, AgentCallError> verify_agent_files(const std::filesystem::path& data_folder,
                                                                            std::string_view agent_id,
                                                                            const std::vector<pb::FileLocator>& files);

// Asks the agent to dispose of `files` the given way. The event reads
// "<n> of <m> files <verb>", n counting results whose state is exactly
// "deleted".
std::expected<DeletedFiles, AgentCallError> delete_agent_files(const std::filesystem::path& data_folder,
                                                               std::string_view agent_id,
                                                               const std::vector<pb::FileLocator>& files,
                                                               base::Disposal disposal);

}  // namespace morvane::desktop
