// Folder reconciliation: before every catalogue request to the agent on this
// computer, the current library's agent-linked sources take the ids that the
// agent's own catalogue gives those folders, because the agent's answers name
// folders by those ids.
//
// A linked source is a `sources` row with both `agent_uuid` and
// `remote_folder_uuid` set. A linked source the agent reports takes the
// agent's id; one it does not report keeps a negative id or moves to a new
// one below every id in use, where no agent id can meet it. Other sources
// keep their ids, except one that holds an id a linked source must take: it
// moves to a new negative id first. Every row that refers to a moved source
// (its files, their calendar and location history, the change-tracking
// rows) follows it, and so does this library's `agent_attachments` rows in
// controller.sqlite.
//
// Invariants kept by one run:
// - Both databases change in one transaction: controller.sqlite is attached
//   to the library's connection and the sources are read and renumbered
//   inside one BEGIN IMMEDIATE transaction, so they succeed or fail together
//   and two runs at once never act on a stale read.
// - Every run also derives each of this library's attachments' `source_id`
//   afresh from the sources' (agent, folder) pairs, so an attachment left
//   behind (WAL commits each file on its own) is put right by the next run;
//   an attachment without such a source is left alone.
// - Ids are exchanged through temporary ids (-2^62 + n for the n-th
//   change), so a swap of two ids never meets a key conflict; foreign keys
//   are checked at the commit.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvane/catalog/sources/source.h"
#include "morvane/desktop/local_link/local_link.h"
#include "morvane/desktop/state/app_state.h"

namespace morvane::desktop {

// An (owner id, folder id) pair, compared as exact bytes.
struct AgentFolderKey {
  std::string owner_id;
  std::string folder_id;

  bool operator==(const AgentFolderKey&) const = default;
};

struct AgentFolderKeyHash {
  std::size_t operator()(const AgentFolderKey& key) const noexcept;
};

// The agent's catalogue source id of each folder it reports.
using AgentFolderIds = std::unordered_map<AgentFolderKey, std::int64_t, AgentFolderKeyHash>;

// Indexes the agent's answer to "folders": every element of an array that is
// an object with a string `ownerId`, a string `folderId` and a `sourceId`
// written as an integer within the signed 64-bit range; a later element
// replaces an earlier one of the same pair. Other elements are skipped, and
// an answer that is not an array gives an empty index.
AgentFolderIds index_agent_folders(const nlohmann::json& answer);

// Renumbers the current library's sources (and this library's attachments)
// to the ids of the agent's answer and answers the linked sources afterwards,
// in source list order. Errors are the opener's or the database's text;
// after one, both databases are as they were.
std::expected<std::vector<catalog::Source>, std::string> apply_agent_folder_answer(AppState& state,
                                                                                    const nlohmann::json& answer);

// One folder-list entry of a linked source.
LocalFolder local_folder_of(const catalog::Source& source);

// Asks the agent on this computer for its folders, renumbers as above and
// answers the library's folder list in source list order, ready to send
// with the catalogue request that follows. A failure of the link is
// answered unchanged and touches neither database.
std::expected<std::vector<LocalFolder>, std::string> reconcile_agent_folders(AppState& state);

}  // namespace morvane::desktop
