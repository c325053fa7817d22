// The per-thread scan context: which scan (its cancel flag) and which unit of
// work (the file in hand, with its skip request and activity text) the
// calling thread works for.
//
// The scan driver fills the slot of its scan thread; threads that do work for
// a scan (readers, workers, frame grabbers) enter the context they are handed
// and put their previous one back when the work ends, also on early returns
// and unwinding (ScanContextScope). check_cancelled looks only at the calling
// thread's slot, so a thread outside any scan is never cancelled.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/catalog/database/catalog_error.h"

namespace morvane::catalog {

// A scan's cancel flag: set once, never cleared; shared by the scan driver's
// live record and every thread working for the scan.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
CancelFlag make_cancel_flag();

// One unit of work in hand: a file being processed, or the scan thread's own
// record. Shared between the working thread, the in-flight list and the
// threads that show what is in flight.
struct InFlightFile {
  InFlightFile(std::string path_text, std::string second_text, std::int64_t size_bytes,
               std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now());

  const std::string path;
  const std::string second;
  const std::chrono::steady_clock::time_point start;
  const std::int64_t size;
  // Set once when a user asks to skip this file; its work then ends as if
  // the scan were cancelled.
  std::atomic<bool> skip_requested{false};

  void set_activity(std::string_view text);
  void set_activity_flag(bool flag);
  // A copy of (activity text, flag).
  std::pair<std::string, bool> activity() const;

 private:
  mutable std::mutex activity_mutex_;
  std::string activity_;
  bool activity_flag_ = false;
};

// The content of a thread's slot.
struct ScanContext {
  CancelFlag cancel;
  std::shared_ptr<InFlightFile> unit;

  // The cancel flag or the unit's skip request is set.
  bool cancel_requested() const;
};

// A shared copy of the calling thread's context, or nullopt outside a scan.
std::optional<ScanContext> current_scan_context();

// Puts `context` into the calling thread's slot and returns what was there.
std::optional<ScanContext> install_scan_context(std::optional<ScanContext> context);
// Puts a previously kept content back, releasing the installed one.
void restore_scan_context(std::optional<ScanContext> previous);

// Enters a context for the length of a scope; the earlier content returns
// when the scope ends, however it ends.
class ScanContextScope {
 public:
  explicit ScanContextScope(std::optional<ScanContext> context)
      : previous_(install_scan_context(std::move(context))) {}
  ~ScanContextScope() { restore_scan_context(std::move(previous_)); }
  ScanContextScope(const ScanContextScope&) = delete;
  ScanContextScope& operator=(const ScanContextScope&) = delete;

 private:
  std::optional<ScanContext> previous_;
};

// Fails with Other "operation cancelled" when the calling thread's scan is
// cancelled or its unit of work is to be skipped; succeeds otherwise, and
// always on a thread outside any scan. Cheap; changes nothing.
CatalogResult<void> check_cancelled();
// The same question without building the error.
bool scan_cancel_requested();

// Replaces the activity text of the calling thread's unit of work; does
// nothing outside a scan.
void set_current_activity(std::string_view text);

}  // namespace morvane::catalog
