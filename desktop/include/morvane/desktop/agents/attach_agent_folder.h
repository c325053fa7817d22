// Attaching a folder that a paired agent publishes to the current library:
// the folder becomes a library source of kind 'remote' (found again by agent
// and folder id, so attaching twice updates the same source), with the
// folder's volume and its role, and an `agent_attachments` row in
// controller.sqlite ties the library, the agent's folder and the source
// together. The library is then reconciled with the agent on this computer,
// which may give the source the agent's catalogue id, and the source is
// answered as it stands afterwards.
//
// Everything that can refuse the request without touching a database (an
// unknown folder, a role that is neither "reference" nor "auxiliary") is
// checked before the first write. The writes after that are separate
// statements, each committed on its own: a later failure leaves the earlier
// ones, and attaching the same folder again completes them.
//
// The work opens SQLite and calls the local link, which block: run it on the
// blocking pool.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/catalog/database/database.h"
#include "morvane/catalog/sources/source.h"
#include "morvane/desktop/state/app_state.h"

namespace morvane::desktop {

// Asks the agent on this computer to keep a copy of a folder of another
// computer. A refusal does not stop the attachment; it is recorded as a
// failed "local_copy" event of the agent.
using LocalCopyRequest =
    std::function<std::expected<void, std::string>(AppState& state, std::string_view agent_id,
                                                   std::string_view folder_id)>;

// The request the attachment makes until the agent on this computer keeps
// copies of other computers' folders: it asks nothing and succeeds.
std::expected<void, std::string> no_local_copy(AppState& state, std::string_view agent_id,
                                               std::string_view folder_id);

// The folder's own path when the folder belongs to the agent this program
// manages on this computer, none when it does not (or has no such row).
std::expected<std::optional<std::string>, std::string> managed_folder_path(catalog::Database& controller,
                                                                           std::string_view agent_id,
                                                                           std::string_view folder_id);

// Attaches the agent's folder to the current library with the role
// "reference" or "auxiliary" and answers its library source.
// - Without an access root, a folder of the managed agent is reached through
//   its own path and any other folder has none. The source stores the root
//   trimmed of white space (blank as none); the attachment stores it as given.
// - Fails before any write with "Query returned no rows" for a folder the
//   agent does not publish and "unknown folder type: <role>" for another
//   role; later with the database's, the reconciliation's or the link's text,
//   or "the attached folder went missing".
std::expected<catalog::Source, std::string> attach_agent_folder(
    AppState& state, std::string_view agent_id, std::string_view folder_id,
    const std::optional<std::string>& access_root, std::string_view role,
    const LocalCopyRequest& request_local_copy = no_local_copy);

}  // namespace morvane::desktop
