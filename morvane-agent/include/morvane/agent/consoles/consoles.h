// The consoles that talk to the agent: the paired list, one-time pair codes,
// how far each console has read each synchronized table, the scan-request
// receipts, and the per-request authorisation check.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/agent/errors/agent_error.h"
#include "morvane/agent/rows/row_readers.h"
#include "morvane/agent/state/agent_store.h"

namespace morvane::agent {

// Revoked consoles included, in pairing order.
AgentResult<std::vector<ConsoleRow>> list_consoles(const std::filesystem::path& agent_path);

// A new code of 48 lower-case hexadecimal digits (24 random bytes), valid up
// to and including its expires_at second (now + validity). Only its SHA-256
// is stored; expired codes are purged first.
AgentResult<std::string> create_pair_code(const AgentStore& store, std::uint64_t validity_secs);

// Best effort: a busy agent writer, or a console id without a consoles
// row, stores nothing and is no error.
AgentResult<void> save_console_sync_cursor(const AgentStore& store, std::string_view console_id,
                                           std::string_view table_name, std::int64_t cursor);

AgentResult<std::vector<std::string>> list_folders_with_pending_receipts(const std::filesystem::path& agent_path);
// Settle the folder's pending receipts; the answer is how many changed.
AgentResult<std::int64_t> complete_pending_receipts(const AgentStore& store, std::string_view folder_id);
AgentResult<std::int64_t> fail_pending_receipts(const AgentStore& store, std::string_view folder_id,
                                                std::string_view message);

// A console's stored traffic counters; negative stored values read as 0.
struct ConsoleTraffic {
  std::int64_t bytes_sent = 0;
  std::int64_t bytes_received = 0;
  friend bool operator==(const ConsoleTraffic&, const ConsoleTraffic&) = default;
};

inline constexpr std::string_view kConsoleNotAuthorized = "console is not authorized";

// Whether the console id and the presented certificate (DER) belong to an
// unrevoked console with a registered certificate whose expires_at is not
// before now. Notes last_seen_at when the agent writer is free; a busy
// writer never fails the check. Errors: database kind for agent.sqlite
// failures; "console is not authorized"; "lock the agent database writer".
AgentResult<ConsoleTraffic> authorize_console(const AgentStore& store, std::string_view console_id,
                                              std::span<const std::uint8_t> certificate_der);

}  // namespace morvane::agent
