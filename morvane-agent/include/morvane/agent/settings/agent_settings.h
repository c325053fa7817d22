// The agent's identity and settings, kept as key/value rows of agent_meta.
//
// Switches read as on only when stored exactly as "1"; a missing key (or a
// NULL) takes its default. Every call opens its own connection; writers hold
// the agent writer lock while they write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "morvane/agent/errors/agent_error.h"
#include "morvane/agent/state/agent_store.h"
#include "morvane/catalog/database/database.h"
#include "morvane/catalog/thumbnails/thumbnail_store.h"

namespace morvane::agent {

struct AgentConfig {
  std::string id;      // UUID version 4, lower case
  std::string name;    // display name
  std::string listen;  // host:port
  std::int64_t catalog_version = 0;  // highest version in the catalogue's sync_versions, never negative
  catalog::ThumbnailFormat thumbnail_format = catalog::ThumbnailFormat::WebP;
  std::uint8_t thumbnail_quality = 80;  // 1 to 100
};

struct ProcessingSettings {
  bool processing_paused = false;
  bool dino_enabled = false;
  bool timing_logs = false;
  bool fast_mode = false;
  bool change_tracking = true;
  friend bool operator==(const ProcessingSettings&, const ProcessingSettings&) = default;
};

// The empty text means the folder is not set.
struct BinFolderSettings {
  std::string bin_path;
  std::string stage_path;
  friend bool operator==(const BinFolderSettings&, const BinFolderSettings&) = default;
};

// The value of one agent_meta key. A missing key is the database layer's
// no-rows error; a value that is not UTF-8 text is a read error.
AgentResult<std::string> read_meta_required(catalog::Database& db, std::string_view key);

// A failed required read as "agent is not initialized (missing <key>); run
// init", the read's error kept as its cause.
AgentResult<std::string> require_setting(AgentResult<std::string> value, std::string_view key);

// Reads the identity, the thumbnail settings and the catalogue's current
// version afresh. The format is read leniently ("JPG " is jpeg); a quality
// that is not an unsigned 8-bit decimal (an optional leading "+", digits
// only) reads as 80, and one outside 1 to 100 fails.
AgentResult<AgentConfig> load_agent_config(const AgentStore& store);

// Keeps a stored id or makes one, writes name and listen, seeds the
// thumbnail settings when absent, and answers the configuration read back
// under the same lock.
AgentResult<AgentConfig> init_agent_identity(const AgentStore& store, std::string_view name,
                                             std::string_view listen);

AgentResult<void> save_listen_address(const AgentStore& store, std::string_view listen);

// Upserts the rows in one transaction under the agent writer lock, so a
// reader never sees some of them changed and the others not.
AgentResult<void> save_meta_values(const AgentStore& store,
                                   std::span<const std::pair<std::string_view, std::string_view>> rows);

AgentResult<BinFolderSettings> load_bin_folders(const std::filesystem::path& agent_path);
AgentResult<ProcessingSettings> load_processing_settings(const std::filesystem::path& agent_path);

}  // namespace morvane::agent
