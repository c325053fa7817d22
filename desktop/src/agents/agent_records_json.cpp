/*
 * Turns agent and folder records into insertion-ordered JSON objects with camelCase keys, so each
 * object's keys come out in the order of the assignments below. Absent optional fields become
 * explicit nulls rather than missing keys. Each agent embeds its bin folders and its published
 * folders in list order.
 */
#include "morvane/desktop/agents/agent_records_json.h"

namespace morvane::desktop {
namespace {

// Writing an explicit null keeps every key present in the output, whether or not the value exists.
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// All four keys are always written, empty strings included, whatever read_bin_folders found.
nlohmann::ordered_json bin_folders_json(const AgentBinFolders& folders) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["binKind"] = folders.bin_kind;
  out["binPath"] = folders.bin_path;
  out["binDefaultPath"] = folders.bin_default_path;
  out["stagePath"] = folders.stage_path;
  return out;
}

nlohmann::ordered_json published_folder_json(const PublishedFolder& folder) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = folder.id;
  out["path"] = folder.path;
  out["label"] = folder.label;
  out["suggestedAccessRoots"] = folder.suggested_access_roots;
  out["scanIntervalSeconds"] = folder.scan_interval_seconds;
  out["lastScannedAt"] = folder.last_scanned_at;
  out["dataVersion"] = folder.data_version;
  out["scanState"] = folder.scan_state;
  out["attached"] = folder.attached;
  out["sourceId"] = or_null(folder.source_id);
  out["accessRoot"] = or_null(folder.access_root);
  out["volumeLabel"] = or_null(folder.volume_label);
  // Converted member by member from the sorted form, so the keys stay in
  // ascending byte order at every level.
  out["stats"] = or_null(folder.stats);
  return out;
}

nlohmann::ordered_json remote_agent_json(const RemoteAgent& agent) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = agent.id;
  out["name"] = agent.name;
  out["connectionKind"] = agent.connection_kind;
  out["managed"] = agent.managed;
  out["endpoint"] = agent.endpoint;
  out["hostname"] = agent.hostname;
  out["os"] = agent.os;
  out["architecture"] = agent.architecture;
  out["version"] = agent.version;
  out["dataVersion"] = agent.data_version;
  out["scanState"] = agent.scan_state;
  out["status"] = agent.status;
  out["lastSeenAt"] = or_null(agent.last_seen_at);
  out["lastError"] = or_null(agent.last_error);
  out["lastPollAt"] = or_null(agent.last_poll_at);
  out["pollFailures"] = agent.poll_failures;
  out["nextPollAt"] = agent.next_poll_at;
  out["bytesSent"] = agent.bytes_sent;
  out["bytesReceived"] = agent.bytes_received;
  out["sessionBytesSent"] = agent.session_bytes_sent;
  out["sessionBytesReceived"] = agent.session_bytes_received;
  out["pendingCommands"] = agent.pending_commands;
  out["certificateExpiresAt"] = agent.certificate_expires_at;
  out["thumbnailFormat"] = agent.thumbnail_format;
  // The field is a uint8_t, which nlohmann::json writes as a number, not a character.
  out["thumbnailQuality"] = agent.thumbnail_quality;
  out["paused"] = agent.paused;
  out["dinoEnabled"] = agent.dino_enabled;
  out["timingLogs"] = agent.timing_logs;
  out["fastMode"] = agent.fast_mode;
  out["binFolders"] = bin_folders_json(agent.bin_folders);
  out["databaseVersion"] = agent.database_version;
  out["databaseMigration"] = agent.database_migration;
  out["syncWarning"] = or_null(agent.sync_warning);
  // Always an array, empty for an agent with no published folders.
  nlohmann::ordered_json folders = nlohmann::ordered_json::array();
  for (const auto& folder : agent.folders) folders.push_back(published_folder_json(folder));
  out["folders"] = std::move(folders);
  return out;
}

// Keeps the order of the given span, which list_agents sorts with managed agents first.
nlohmann::ordered_json remote_agents_json(std::span<const RemoteAgent> agents) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& agent : agents) out.push_back(remote_agent_json(agent));
  return out;
}

}  // namespace morvane::desktop
