// The JSON form of the agent records the page reads: one object per paired
// agent with its Bin folders and published folders. Every key is always
// written, in a fixed order; an absent value is null, never left out;
// integers are JSON numbers, never quoted; strings use the standard escapes
// (quote, backslash, control characters) and keep every other character as
// UTF-8. A folder's statistics pass through with their object keys in
// ascending byte order.
#pragma once

#include <span>

#include <nlohmann/json.hpp>

#include "morvane/desktop/agents/agent_list.h"

namespace morvane::desktop {

// binKind, binPath, binDefaultPath, stagePath.
nlohmann::ordered_json bin_folders_json(const AgentBinFolders& folders);

// id, path, label, suggestedAccessRoots, scanIntervalSeconds, lastScannedAt,
// dataVersion, scanState, attached, sourceId, accessRoot, volumeLabel, stats.
nlohmann::ordered_json published_folder_json(const PublishedFolder& folder);

// id, name, connectionKind, managed, endpoint, hostname, os, architecture,
// version, dataVersion, scanState, status, lastSeenAt, lastError,
// lastPollAt, pollFailures, nextPollAt, bytesSent, bytesReceived,
// sessionBytesSent, sessionBytesReceived, pendingCommands,
// certificateExpiresAt, thumbnailFormat, thumbnailQuality, paused,
// dinoEnabled, timingLogs, fastMode, binFolders, databaseVersion,
// databaseMigration, syncWarning, folders.
nlohmann::ordered_json remote_agent_json(const RemoteAgent& agent);

// The records in the order given; [] for none.
nlohmann::ordered_json remote_agents_json(std::span<const RemoteAgent> agents);

}  // namespace morvane::desktop
