// The agent's structured event log: one JSON line per event in
// <data dir>/logs/agent.jsonl, rotated into agent.1.jsonl ... agent.5.jsonl
// when a line would take the file past 5 MiB.
//
// A line is {"event","fields","level","pid","timestamp_ms"}, every object in
// it with its keys in ascending byte order; the value of any field whose key
// names a secret, a path or metadata is written as "[redacted]". Writing
// never fails visibly and never stops for good: a fault while writing one
// event loses that event only.
//
// Writers in this process that log into one folder share one lock, whichever
// handle they hold; across processes (the setup page may write while the
// service runs) an open-file-description lock on logs/agent.jsonl.lock keeps
// rotations and appends apart. Files are made 0600.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvane/base/time/clock.h"

namespace morvane::agent {

struct EventLogLimits {
  std::uint64_t max_bytes = 5'242'880;  // the current file must not pass this
  std::size_t max_rotated = 5;          // agent.1.jsonl ... agent.<n>.jsonl
};

class EventLog {
 public:
  EventLog(std::filesystem::path directory, std::shared_ptr<std::mutex> folder_lock, const base::WallClock& clock,
           EventLogLimits limits)
      : directory_(std::move(directory)), folder_lock_(std::move(folder_lock)), clock_(&clock), limits_(limits) {}

  // <data dir>/logs
  const std::filesystem::path& directory() const { return directory_; }
  const EventLogLimits& limits() const { return limits_; }
  std::mutex& folder_lock() const { return *folder_lock_; }
  const base::WallClock& clock() const { return *clock_; }

 private:
  std::filesystem::path directory_;
  std::shared_ptr<std::mutex> folder_lock_;
  const base::WallClock* clock_;
  EventLogLimits limits_;
};

// A handle on <data_dir>/logs. Touches no file: the first event makes the
// folder. `clock` must outlive the handle.
std::shared_ptr<EventLog> open_event_log(const std::filesystem::path& data_dir,
                                         const base::WallClock& clock = base::system_wall_clock(),
                                         EventLogLimits limits = {});

// Records one event; `level` is "info", "warn" or "error". Never throws and
// reports nothing.
void log_event(const EventLog& log, std::string_view level, std::string_view event, nlohmann::json fields) noexcept;

// The log files that exist as regular files (links followed), newest first:
// agent.jsonl, then agent.1.jsonl up to the last rotated number.
std::vector<std::filesystem::path> log_files(const EventLog& log);

// Every stored line of the data directory's log that holds a whole object
// ("{" ... "}", trimmed), newest first across all files. A file that cannot
// be read or is not valid UTF-8 is skipped whole.
std::vector<std::string> read_event_log_lines(const std::filesystem::path& data_dir);

// Entries {"event","fields","level","timestampMs"} for lines [offset,
// offset + limit); a line that does not parse gives no entry but counts.
std::vector<nlohmann::json> event_log_page(std::span<const std::string> lines, std::size_t offset, std::size_t limit);

// A copy in which every member whose key is secret has the value "[redacted]".
nlohmann::json redact_fields(const nlohmann::json& value);

// True when the key, with A-Z folded to a-z, contains "token", "secret",
// "password", "certificate", "private_key", "pair_code", "csr", "metadata" or
// "path".
bool is_secret_key(std::string_view key);

}  // namespace morvane::agent
