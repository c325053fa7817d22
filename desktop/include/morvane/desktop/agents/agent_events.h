// The account the desktop keeps of its work with each paired agent, in
// controller.sqlite:
// - a bounded history of whole operations (`agent_events`): what was done,
//   whether it worked, how long it took, a byte count and a short detail;
//   each agent keeps its newest 1000 rows (newest by `at`, then `id`);
// - traffic counters in the agent's row: over its whole life and for this
//   run of the program (start-up sets the run's counters to 0).
//
// Recording is best effort: record_agent_event and add_agent_traffic never
// fail the operation they describe and report nothing. insert_agent_event
// answers its failure, for callers that write an event inside their own
// transaction and must decide.
//
// These open and write SQLite, which may wait up to the busy timeout: run
// them where blocking is allowed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/base/time/clock.h"
#include "morvane/catalog/database/database.h"

namespace morvane::desktop {

// The kind words of the operations recorded.
inline constexpr std::string_view kEventPair = "pair";
inline constexpr std::string_view kEventConnect = "connect";
inline constexpr std::string_view kEventMeshPair = "mesh_pair";
inline constexpr std::string_view kEventScanRequest = "scan_request";
inline constexpr std::string_view kEventScanProgress = "scan_progress";
inline constexpr std::string_view kEventScanCancel = "scan_cancel";
inline constexpr std::string_view kEventVerifyStart = "verify_start";
inline constexpr std::string_view kEventVerifyCancel = "verify_cancel";
inline constexpr std::string_view kEventLocalCopy = "local_copy";
inline constexpr std::string_view kEventFileDownload = "file_download";
inline constexpr std::string_view kEventVerifyFiles = "verify_files";
inline constexpr std::string_view kEventDeleteFiles = "delete_files";
inline constexpr std::string_view kEventResync = "resync";
inline constexpr std::string_view kEventBinFolders = "bin_folders";
inline constexpr std::string_view kEventProcessingSettings = "processing_settings";
inline constexpr std::string_view kEventThumbnailSettings = "thumbnail_settings";
inline constexpr std::string_view kEventFolderSchedule = "folder_schedule";

inline constexpr std::size_t kEventDetailChars = 500;
inline constexpr std::int64_t kEventsKeptPerAgent = 1000;

// The stored form of an event's detail: at most 500 characters (Unicode
// scalar values, never cut inside one), followed by "…" when the text was
// longer. Bytes that are not UTF-8 are replaced by U+FFFD first, so the cut
// always lands between characters.
std::string event_detail_text(std::string_view text);

// Appends one event on the caller's connection (inside its transaction when
// there is one), stamped with `clock`'s whole Unix seconds (0 before 1970),
// then keeps the agent's newest 1000 events. An agent id without an
// `agents` row gets no event, and that is no error. Fails with the database
// error's text; after a failed insert nothing is pruned.
std::expected<void, std::string> insert_agent_event(catalog::Database& db, std::string_view agent_id,
                                                    std::string_view kind, bool succeeded,
                                                    std::int64_t duration_ms, std::int64_t bytes,
                                                    std::optional<std::string_view> detail,
                                                    const base::WallClock& clock = base::system_wall_clock());

// How an operation ended, as its event records it: a failure keeps its text
// as the detail even when empty; a success with an empty text has none.
struct AgentEventOutcome {
  bool succeeded = false;
  std::string text;

  static AgentEventOutcome success(std::string text = {}) { return {true, std::move(text)}; }
  static AgentEventOutcome failure(std::string text) { return {false, std::move(text)}; }
};

// Whole milliseconds from `started` to now on `clock`, rounded down; 0 when
// `started` lies ahead.
std::int64_t elapsed_ms(std::chrono::steady_clock::time_point started, const base::Clock& clock);

// Records one operation of `agent_id` on a connection of its own. The
// duration runs from `started` to the moment the database is open. Nothing
// is recorded, and nothing reported, when the database cannot be opened or
// written.
void record_agent_event(const std::filesystem::path& data_folder, std::string_view agent_id,
                        std::string_view kind, std::chrono::steady_clock::time_point started,
                        std::int64_t bytes, const AgentEventOutcome& outcome,
                        const base::Clock& clock = base::steady_clock(),
                        const base::WallClock& wall_clock = base::system_wall_clock());

// Adds the bytes to the agent's whole-life and this-run counters in one
// relative update, so overlapping operations all count. A missing row or a
// database that cannot be opened or written counts nothing, silently.
void add_agent_traffic(const std::filesystem::path& data_folder, std::string_view agent_id, std::int64_t sent,
                       std::int64_t received);

}  // namespace morvane::desktop
