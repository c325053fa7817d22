/*
 * Delivers one agent's pending scan commands through its control client and records each outcome
 * in the controller database. The pending list is read once. Each command is then rechecked,
 * stamped with an attempt time and sent, with its command id as the request id. A final call
 * failure marks the command failed and copies the error onto the agent. A retryable failure keeps
 * the command pending and ends the pass with an error. A command cancelled during the call gets a
 * follow-up cancel request. Otherwise the command is completed or failed, and the agent's byte
 * counters and scan state are updated. Each database step opens its own connection.
 */
#include "morvane/desktop/agents/scan_dispatch.h"

#include <vector>

#include "morvane/base/crypto/uuid.h"
#include "morvane/desktop/agents/agent_call_outcome.h"
#include "morvane/desktop/agents/agent_connection.h"
#include "morvane/desktop/agents/agent_events.h"
#include "morvane/desktop/agents/agent_folder_label.h"
#include "morvane/desktop/agents/controller_errors.h"
#include "morvane/desktop/library/refresh_mode.h"
#include "morvane/protocol/messages/conventions.h"
#include "morvane/protocol/transport/status_text.h"

namespace morvane::desktop {
namespace {

// Oldest command first, with command_id breaking ties between equal creation times.
constexpr std::string_view kPendingCommands =
    "SELECT command_id,folder_id,mode FROM agent_commands WHERE agent_id=?1 AND kind='scan' AND state='pending' "
    "ORDER BY created_at,command_id";
constexpr std::string_view kStillPending = "SELECT state='pending' FROM agent_commands WHERE command_id=?1";
constexpr std::string_view kRecordAttempt =
    "UPDATE agent_commands SET last_attempt_at=?1,last_error=NULL WHERE command_id=?2";
// ?1 is whether the failure is final. If true, the command becomes 'failed' with completed_at ?2.
// If false, only last_error changes and the command stays pending for a later pass.
constexpr std::string_view kRecordFailedCall =
    "UPDATE agent_commands SET state=CASE WHEN ?1 THEN 'failed' ELSE state END,"
    "completed_at=CASE WHEN ?1 THEN ?2 ELSE completed_at END,last_error=?3 WHERE command_id=?4";
constexpr std::string_view kAgentError = "UPDATE agents SET last_error=?1 WHERE agent_id=?2";
// Catches a user cancel that was recorded while the trigger call was in flight.
constexpr std::string_view kCancelledMeanwhile =
    "SELECT state='failed' AND last_error='cancelled by user' FROM agent_commands WHERE command_id=?1";
constexpr std::string_view kSettleCommand =
    "UPDATE agent_commands SET state=?1,completed_at=?2,last_error=?3 WHERE command_id=?4";
// ?1 and ?2 are added to both the lifetime and the session counters. With ?3 (accepted),
// scan_state becomes 'queued' and last_error is cleared. Otherwise scan_state is kept and
// last_error becomes ?4.
constexpr std::string_view kReceiptOnAgent =
    "UPDATE agents SET bytes_sent=bytes_sent+?1,bytes_received=bytes_received+?2,"
    "session_bytes_sent=session_bytes_sent+?1,session_bytes_received=session_bytes_received+?2,"
    "scan_state=CASE WHEN ?3 THEN 'queued' ELSE scan_state END,"
    "last_error=CASE WHEN ?3 THEN NULL ELSE ?4 END WHERE agent_id=?5";

struct ScanCommand {
  std::string command_id;
  std::string folder_id;
  std::string mode;
};

// The connection is opened and closed here, before any agent call is made, and the whole list is
// returned at once.
std::expected<std::vector<ScanCommand>, std::string> read_pending(const std::filesystem::path& data_folder,
                                                                  std::string_view agent_id) {
  auto db = open_controller_db(data_folder);
  if (!db) return std::unexpected(std::move(db.error()));
  auto stmt = db->prepare(kPendingCommands);
  if (!stmt) return std::unexpected(database_text(stmt.error()));
  stmt->bind(1, agent_id);
  std::vector<ScanCommand> commands;
  // Unlike the void callback used in other code, this one returns a column error as its result,
  // and a failed read is returned as text.
  auto read = catalog::for_each_row(*stmt, [&](const catalog::Statement& row) -> catalog::CatalogResult<void> {
    auto id = row.get<std::string>(0);
    if (!id) return std::unexpected(id.error());
    auto folder = row.get<std::string>(1);
    if (!folder) return std::unexpected(folder.error());
    auto mode = row.get<std::string>(2);
    if (!mode) return std::unexpected(mode.error());
    commands.push_back({std::move(*id), std::move(*folder), std::move(*mode)});
    return {};
  });
  if (!read) return std::unexpected(database_text(read.error()));
  return commands;
}

// A yes/no query about one command; a vanished row is an error.
std::expected<bool, std::string> ask_about_command(const std::filesystem::path& data_folder, std::string_view sql,
                                                   std::string_view command_id) {
  auto db = open_controller_db(data_folder);
  if (!db) return std::unexpected(std::move(db.error()));
  auto stmt = db->prepare(sql);
  if (!stmt) return std::unexpected(database_text(stmt.error()));
  stmt->bind(1, command_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(database_text(row.error()));
  if (!*row) return std::unexpected(std::string(kNoRowsText));
  // A NULL answer counts as no. For example, a command in state 'failed' whose last_error is NULL
  // makes kCancelledMeanwhile yield NULL, so it is not treated as cancelled.
  if (stmt->is_null(0)) return false;
  auto answer = stmt->get<bool>(0);
  if (!answer) return std::unexpected(database_text(answer.error()));
  return *answer;
}

// Runs each statement in turn on one connection, each committing by itself.
template <class... Steps>
std::expected<void, std::string> run_steps(const std::filesystem::path& data_folder, Steps&&... steps) {
  auto db = open_controller_db(data_folder);
  if (!db) return std::unexpected(std::move(db.error()));
  std::expected<void, std::string> outcome;
  // After the first step fails, the rest are skipped. Steps that already ran stay committed,
  // because each commits on its own.
  const auto run = [&](auto& step) {
    if (!outcome) return;
    if (auto done = step(*db); !done) outcome = std::unexpected(database_text(done.error()));
  };
  (run(steps), ...);
  return outcome;
}

// The mode is a separate argument so the follow-up cancel can send an empty mode instead of the
// command's own mode.
pb::ScanRequest scan_request(std::string_view console_id, std::string request_id, const ScanCommand& command,
                             std::string mode) {
  pb::ScanRequest request;
  request.set_console_id(std::string(console_id));
  request.set_protocol(protocol::kProtocolVersion);
  request.set_request_id(std::move(request_id));
  request.set_folder_id(command.folder_id);
  request.set_mode(std::move(mode));
  return request;
}

}  // namespace

// The status is built with an empty message, so only the code decides; a code described as
// retry_later does not settle the command.
bool status_settles_scan_command(grpc::StatusCode code) {
  // Exactly the codes after which a file call is final too.
  return !describe_agent_status(grpc::Status(code, {})).retry_later;
}

// A mode that cannot be parsed reads as "scan". The return after the switch covers values outside
// the listed enumerators.
std::string_view scan_mode_event_text(std::string_view mode) {
  const auto parsed = parse_refresh_mode(mode);
  if (!parsed) return "scan";
  switch (*parsed) {
    case RefreshMode::Scan: return "scan";
    case RefreshMode::Thumbnails: return "thumbnail refresh";
    case RefreshMode::Metadata: return "metadata refresh";
    case RefreshMode::Fingerprints: return "fingerprint refresh";
    case RefreshMode::All: return "full refresh";
  }
  return "scan";
}

AgentAnswer<pb::CommandReceipt> send_cancel_scan(AgentControlClient& client, const pb::ScanRequest& request) {
  return client.cancel_scan(request);
}

std::expected<void, std::string> dispatch_scan_commands(const std::filesystem::path& data_folder,
                                                        std::string_view agent_id, std::string_view console_id,
                                                        AgentControlClient& client, const DispatchClocks& clocks) {
  auto commands = read_pending(data_folder, agent_id);
  if (!commands) return std::unexpected(std::move(commands.error()));

  for (const ScanCommand& command : *commands) {
    // Another pass may have delivered it, or the user cancelled it.
    auto pending = ask_about_command(data_folder, kStillPending, command.command_id);
    if (!pending) return std::unexpected(std::move(pending.error()));
    if (!*pending) continue;

    // The attempt time is stored and any earlier last_error is cleared before the call, so a crash
    // or error after this point leaves the stamp in place.
    auto attempt = run_steps(data_folder, [&](catalog::Database& db) {
      return catalog::run_cached(db, kRecordAttempt, base::unix_secs_of(clocks.wall), command.command_id);
    });
    if (!attempt) return attempt;

    const pb::ScanRequest request = scan_request(console_id, command.command_id, command, command.mode);
    auto receipt = client.trigger_scan(request);
    if (!receipt) {
      // If settles is true, the command fails, the agent gets the error and the pass moves on. If
      // false, the error is kept on the command, the pass returns it, and the remaining commands
      // stay pending.
      const bool settles = status_settles_scan_command(receipt.error().error_code());
      const std::string text = protocol::status_text(receipt.error());
      auto recorded = run_steps(
          data_folder,
          [&](catalog::Database& db) {
            return catalog::run_cached(db, kRecordFailedCall, settles, base::unix_secs_of(clocks.wall), text,
                                       command.command_id);
          },
          [&](catalog::Database& db) -> catalog::CatalogResult<void> {
            if (!settles) return {};
            return catalog::run_cached(db, kAgentError, text, agent_id);
          });
      if (!recorded) return recorded;
      if (settles) continue;
      return std::unexpected(text);
    }

    // A mismatched receipt ends the pass without settling, so the command stays pending with only
    // its attempt stamp.
    if (receipt->request_id() != command.command_id) {
      return std::unexpected("agent returned receipt " + receipt->request_id() + " for command " +
                             command.command_id);
    }

    auto cancelled = ask_about_command(data_folder, kCancelledMeanwhile, command.command_id);
    if (!cancelled) return std::unexpected(std::move(cancelled.error()));
    if (*cancelled) {
      // A fresh request id: the agent must not take this for the command.
      auto follow_up = send_cancel_scan(client, scan_request(console_id, base::new_uuid_v4(), command, {}));
      // A failed cancel call ends the pass; the command itself is already in the 'failed' state
      // set by the user.
      if (!follow_up) return std::unexpected(protocol::status_text(follow_up.error()));
      continue;
    }

    // The time is taken after the call has returned, and the event is recorded with a duration of
    // 0.
    const auto started = clocks.steady.now();
    const bool accepted = receipt->accepted();
    // For example, an accepted "thumbnails" command gives "thumbnail refresh of folder " followed
    // by the folder label; a refusal uses the agent's message as is.
    std::string detail = accepted ? std::string(scan_mode_event_text(command.mode)) + " of folder " +
                                        agent_folder_label(data_folder, agent_id, command.folder_id)
                                  : receipt->message();
    record_agent_event(data_folder, agent_id, kEventScanRequest, started, 0,
                       accepted ? AgentEventOutcome::success(std::move(detail))
                                : AgentEventOutcome::failure(std::move(detail)),
                       clocks.steady, clocks.wall);

    const std::optional<std::string> command_error =
        accepted ? std::nullopt : std::optional<std::string>(receipt->message());
    // Serialized protobuf sizes of this request and its receipt, which are added to the agent's
    // counters below.
    const auto sent = static_cast<std::int64_t>(request.ByteSizeLong());
    const auto received = static_cast<std::int64_t>(receipt->ByteSizeLong());
    auto settled = run_steps(
        data_folder,
        [&](catalog::Database& db) {
          // Settling the command and updating the agent are separate commits; if the second fails,
          // the command is already settled.
          return catalog::run_cached(db, kSettleCommand, accepted ? "completed" : "failed",
                                     base::unix_secs_of(clocks.wall), command_error, command.command_id);
        },
        [&](catalog::Database& db) {
          return catalog::run_cached(db, kReceiptOnAgent, sent, received, accepted, receipt->message(), agent_id);
        });
    if (!settled) return settled;
  }
  return {};
}

}  // namespace morvane::desktop
