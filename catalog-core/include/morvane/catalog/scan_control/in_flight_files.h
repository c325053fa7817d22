// The files a scan has in work, by path text: inserted when a reader takes a
// file, removed when its result is committed. The progress heartbeat lists
// them (longest-running first) and a user can ask to skip one that hangs. One
// mutex guards the map; nothing else is done under it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "morvane/catalog/scan_control/scan_context.h"

namespace morvane::catalog {

struct InFlightRow {
  std::string path;
  std::string second;
  std::string activity;
  bool activity_flag = false;
  std::int64_t size = 0;
  std::uint64_t elapsed_ms = 0;
  bool skip_requested = false;
};

class InFlightFiles;
bool request_skip_in_flight_file(InFlightFiles& files, std::string_view path);
bool request_skip_in_flight_file_by_uuid(InFlightFiles& files, std::string_view uuid);
std::vector<InFlightRow> in_flight_file_rows(const InFlightFiles& files);

class InFlightFiles {
 public:
  // Adds (or replaces) the record for its path text.
  void insert(std::shared_ptr<InFlightFile> file);
  // Removes the entry for `file`'s path when it is still that record.
  void remove(const std::shared_ptr<InFlightFile>& file);
  std::size_t size() const;

 private:
  friend bool request_skip_in_flight_file(InFlightFiles& files, std::string_view path);
  friend bool request_skip_in_flight_file_by_uuid(InFlightFiles& files, std::string_view uuid);
  friend std::vector<InFlightRow> in_flight_file_rows(const InFlightFiles& files);
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<InFlightFile>> by_path_;
};

// Marks the file with exactly this path text (case-sensitive) to be skipped;
// false when no such file is in work.
bool request_skip_in_flight_file(InFlightFiles& files, std::string_view path);
// The same for the file whose second text is exactly `uuid` (a console
// names files by uuid, the map by path); false when none is in work. An
// empty uuid names no file: entries without one are never marked.
bool request_skip_in_flight_file_by_uuid(InFlightFiles& files, std::string_view uuid);
std::vector<InFlightRow> in_flight_file_rows(const InFlightFiles& files);
// Longest-running first; stable.
void sort_in_flight_rows(std::vector<InFlightRow>& rows);

// Keeps a file in the map for the length of its work. Assigning another
// guard over one ends the old one's work first: its entry is removed.
class InFlightGuard {
 public:
  InFlightGuard(std::shared_ptr<InFlightFiles> files, std::shared_ptr<InFlightFile> file);
  InFlightGuard(InFlightGuard&&) noexcept = default;
  InFlightGuard& operator=(InFlightGuard&& other) noexcept;
  ~InFlightGuard();
  const std::shared_ptr<InFlightFile>& file() const { return file_; }

 private:
  std::shared_ptr<InFlightFiles> files_;
  std::shared_ptr<InFlightFile> file_;
};

}  // namespace morvane::catalog
