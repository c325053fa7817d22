/*
 * Converts pending safe-delete queue entries to JSON and registers commands to list and to cancel
 * them. Both commands open the current library's database. The cancel command removes the given
 * ids, then answers with the queue as it stands afterwards, through the same helper the list
 * command uses.
 */
#include "morvane/desktop/commands/safe_delete_commands.h"

#include <utility>

#include "morvane/desktop/commands/dispatcher.h"
#include "morvane/desktop/state/app_state.h"

namespace morvane::desktop {

namespace {

// Shared by both commands, so listing and cancelling answer in one format.
CommandResult queue_answer(catalog::Database& db) {
  auto entries = list_safe_delete_queue(db);
  if (!entries) return std::unexpected(entries.error().to_string());
  return pending_safe_deletes_json(*entries);
}

}  // namespace

nlohmann::ordered_json pending_safe_delete_json(const PendingSafeDelete& entry) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["copyId"] = entry.copy_id;
  out["referenceId"] = entry.reference_id;
  out["copyName"] = entry.copy_name;
  out["copyPath"] = entry.copy_path;
  out["referencePath"] = entry.reference_path;
  out["size"] = entry.size;
  out["queuedAt"] = entry.queued_at;
  // An entry that was never attempted has null here.
  out["lastAttemptAt"] = entry.last_attempt_at ? nlohmann::ordered_json(*entry.last_attempt_at) : nullptr;
  out["reason"] = entry.reason;
  // The disposal is written as its word form, not as a number.
  out["disposal"] = std::string(base::disposal_word(entry.disposal));
  return out;
}

nlohmann::ordered_json pending_safe_deletes_json(const std::vector<PendingSafeDelete>& entries) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& entry : entries) out.push_back(pending_safe_delete_json(entry));
  return out;
}

void add_safe_delete_queue_bodies(CommandBodies& bodies) {
  bodies.set("list_pending_safe_deletes", [](CommandCall& call) -> CommandResult {
    auto library = open_library_db(*call.state);
    if (!library) return std::unexpected(std::move(library.error()));
    return queue_answer(library->db);
  });
  bodies.set("cancel_pending_safe_deletes", [](CommandCall& call) -> CommandResult {
    // The ids argument is dereferenced unchecked and must be present; it is read before the
    // library is opened.
    const auto& ids = *call.args.get<std::vector<std::int64_t>>("ids");
    auto library = open_library_db(*call.state);
    if (!library) return std::unexpected(std::move(library.error()));
    // No transaction spans the removals: those done before a failure stay done.
    if (auto removed = remove_from_safe_delete_queue(library->db, ids); !removed) {
      return std::unexpected(removed.error().to_string());
    }
    // The reply is the queue read after the removals, so the caller sees which entries remain.
    return queue_answer(library->db);
  });
}

}  // namespace morvane::desktop
