// The in-flight map: one mutex, held only for the map operation itself.
#include "morvane/catalog/scan_control/in_flight_files.h"

#include <algorithm>
#include <chrono>

namespace morvane::catalog {

// A second insert for the same path replaces the earlier entry.
void InFlightFiles::insert(std::shared_ptr<InFlightFile> file) {
  if (!file) return;
  std::lock_guard lock(mutex_);
  by_path_[file->path] = std::move(file);
}

// Erases only when the entry is this very object, so an older file leaving does not evict a newer
// one registered under the same path.
void InFlightFiles::remove(const std::shared_ptr<InFlightFile>& file) {
  if (!file) return;
  std::lock_guard lock(mutex_);
  auto it = by_path_.find(file->path);
  if (it != by_path_.end() && it->second == file) by_path_.erase(it);
}

std::size_t InFlightFiles::size() const {
  std::lock_guard lock(mutex_);
  return by_path_.size();
}

// Marks only the entry stored under this exact path; returns false when none is in flight.
bool request_skip_in_flight_file(InFlightFiles& files, std::string_view path) {
  std::lock_guard lock(files.mutex_);
  auto it = files.by_path_.find(std::string(path));
  if (it == files.by_path_.end()) return false;
  it->second->skip_requested.store(true);
  return true;
}

// An empty uuid matches nothing. Every entry whose second equals the uuid is marked, and the
// result says whether any was.
bool request_skip_in_flight_file_by_uuid(InFlightFiles& files, std::string_view uuid) {
  if (uuid.empty()) return false;
  std::lock_guard lock(files.mutex_);
  // A linear pass: the map holds only the few files the readers have in work.
  bool marked = false;
  for (const auto& [path, file] : files.by_path_) {
    if (file->second != uuid) continue;
    file->skip_requested.store(true);
    marked = true;
  }
  return marked;
}

std::vector<InFlightRow> in_flight_file_rows(const InFlightFiles& files) {
  // The time is read before the lock is taken; a start that is not before now gives 0 elapsed
  // rather than a negative value.
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(files.mutex_);
  std::vector<InFlightRow> rows;
  rows.reserve(files.by_path_.size());
  for (const auto& [path, f] : files.by_path_) {
    auto [activity, flag] = f->activity();
    auto elapsed = now > f->start ? std::chrono::duration_cast<std::chrono::milliseconds>(now - f->start).count() : 0;
    rows.push_back(InFlightRow{f->path, f->second, std::move(activity), flag, f->size,
                               static_cast<std::uint64_t>(elapsed), f->skip_requested.load()});
  }
  return rows;
}

// Longest running first; the sort is stable, so rows with equal times keep their order.
void sort_in_flight_rows(std::vector<InFlightRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const InFlightRow& a, const InFlightRow& b) { return a.elapsed_ms > b.elapsed_ms; });
}

// Registers the file at once; with no map given, the guard does nothing.
InFlightGuard::InFlightGuard(std::shared_ptr<InFlightFiles> files, std::shared_ptr<InFlightFile> file)
    : files_(std::move(files)), file_(std::move(file)) {
  if (files_) files_->insert(file_);
}

// Deregisters its own file before taking over the other guard's. The moved-from shared pointers
// become null, so the other guard's destructor then does nothing.
InFlightGuard& InFlightGuard::operator=(InFlightGuard&& other) noexcept {
  if (this != &other) {
    if (files_) files_->remove(file_);
    files_ = std::move(other.files_);
    file_ = std::move(other.file_);
  }
  return *this;
}

InFlightGuard::~InFlightGuard() {
  if (files_) files_->remove(file_);
}

}  // namespace morvane::catalog
