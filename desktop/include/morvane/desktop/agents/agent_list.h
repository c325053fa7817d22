// The desktop's picture of every paired agent, read from controller.sqlite
// alone: one record per `agents` row with its pending command count, its Bin
// and stage folders and the folders it publishes, each folder marked with
// whether the library open now has attached it. Nothing is contacted and
// nothing written; the page's agent view and every agent command answer
// these records (their JSON form is in agent_records_json.h).
//
// Stored values are shown, never refused: counters below 0 read as 0, the
// thumbnail quality is held to 1..100, and JSON columns that cannot be read
// take their empty or null form. A value of the wrong storage type (text in
// an integer column) is a database failure and fails the whole list.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvane/catalog/database/database.h"
#include "morvane/desktop/agents/agent_bin_folders.h"

namespace morvane::desktop {

struct PublishedFolder {
  std::string id;
  std::string path;  // on the agent's computer
  std::string label;
  std::vector<std::string> suggested_access_roots;
  std::uint64_t scan_interval_seconds = 0;
  std::int64_t last_scanned_at = 0;
  std::uint64_t data_version = 0;
  std::string scan_state;
  // Attached to the current library, and then the library's source id and
  // where this computer opens the folder's files.
  bool attached = false;
  std::optional<std::int64_t> source_id;
  std::optional<std::string> access_root;
  std::optional<std::string> volume_label;
  // The folder's processing statistics as stored; objects keep their
  // members in ascending byte order of the key.
  std::optional<nlohmann::json> stats;
};

struct RemoteAgent {
  std::string id;
  std::string name;
  std::string connection_kind;
  bool managed = false;  // the agent on this computer
  std::string endpoint;
  std::string hostname;
  std::string os;
  std::string architecture;
  std::string version;
  std::uint64_t data_version = 0;
  std::string scan_state;
  std::string status;
  std::optional<std::int64_t> last_seen_at;
  std::optional<std::string> last_error;
  std::optional<std::int64_t> last_poll_at;
  std::uint32_t poll_failures = 0;
  std::int64_t next_poll_at = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t session_bytes_sent = 0;
  std::uint64_t session_bytes_received = 0;
  std::uint64_t pending_commands = 0;
  std::int64_t certificate_expires_at = 0;
  std::string thumbnail_format;
  std::uint8_t thumbnail_quality = 80;
  bool paused = false;
  bool dino_enabled = false;
  bool timing_logs = false;
  bool fast_mode = false;
  AgentBinFolders bin_folders;
  std::string database_version;
  std::string database_migration;
  std::optional<std::string> sync_warning;
  std::vector<PublishedFolder> folders;  // by path, in byte order
};

// The `bin_folders` column as a record: a missing key reads as the empty
// text, other keys are ignored; anything that is not one JSON object of
// text members (another type, a key given twice, trailing text) reads as
// four empty texts.
AgentBinFolders read_bin_folders(std::string_view stored);

// Every paired agent, the agent on this computer first, then by name without
// regard to ASCII case. `library_dir` is the current library's folder as
// text (path_text), as attachments store it. Fails with the database
// error's text; no partial list.
std::expected<std::vector<RemoteAgent>, std::string> list_agents(catalog::Database& db,
                                                                std::string_view library_dir);

}  // namespace morvane::desktop
