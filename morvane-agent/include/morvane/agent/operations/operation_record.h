// One long-running job of the agent as the program handles it, one row of
// agent_operation, and its JSON form.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "morvane/agent/errors/agent_error.h"
#include "morvane/catalog/database/database.h"

namespace morvane::agent {

enum class OperationState {
  Queued,
  Running,
  Paused,
  Cancelling,
  Cancelled,
  Done,
  Failed,
  Superseded,
  Interrupted,
};

// Any word outside the nine reads as queued.
OperationState parse_operation_state(std::string_view word);
std::string_view operation_state_word(OperationState state);
// Cancelled, done, failed and superseded.
bool is_finished(OperationState state);

struct OperationRecord {
  std::string id;
  std::string kind;
  std::optional<std::string> folder_id;
  std::string trigger;
  OperationState state = OperationState::Queued;
  std::optional<std::string> pause_reason;
  std::optional<std::int64_t> paused_until;
  std::string phase;
  std::string unit = "files";
  std::uint64_t done = 0;
  std::optional<std::uint64_t> total;
  std::uint64_t bytes_done = 0;
  std::optional<std::uint64_t> bytes_total;
  std::string message;
  std::optional<std::string> error;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> started_at;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> finished_at;
  // Computed for live operations when they are listed.
  double rate = 0;  // units per second
  std::optional<std::uint64_t> eta_seconds;
  bool held_by_global_pause = false;

  friend bool operator==(const OperationRecord&, const OperationRecord&) = default;
};

// lowerCamelCase keys in alphabetical order; absent values are null.
nlohmann::json operation_json(const OperationRecord& record);

// Upserts the row: kind, folder, trigger, unit and created_at keep their
// first values.
AgentResult<void> upsert_operation_row(catalog::Database& db, const OperationRecord& record);

// The stored row with that id, or none. A state word outside the nine
// reads as queued and negative counts as 0.
AgentResult<std::optional<OperationRecord>> load_operation_rows(const std::filesystem::path& agent_path,
                                                               std::string_view id);

}  // namespace morvane::agent
