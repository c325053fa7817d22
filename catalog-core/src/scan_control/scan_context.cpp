// The per-thread scan slot. The slot belongs to its thread only, so it needs
// no lock; the records it points to are shared and reference counted.
#include "morvane/catalog/scan_control/scan_context.h"

namespace morvane::catalog {

namespace {
thread_local std::optional<ScanContext> t_slot;
}

CancelFlag make_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

InFlightFile::InFlightFile(std::string path_text, std::string second_text, std::int64_t size_bytes,
                           std::chrono::steady_clock::time_point started)
    : path(std::move(path_text)), second(std::move(second_text)), start(started), size(size_bytes) {}

void InFlightFile::set_activity(std::string_view text) {
  std::string copy(text);
  std::lock_guard lock(activity_mutex_);
  activity_.swap(copy);
}

void InFlightFile::set_activity_flag(bool flag) {
  std::lock_guard lock(activity_mutex_);
  activity_flag_ = flag;
}

std::pair<std::string, bool> InFlightFile::activity() const {
  std::lock_guard lock(activity_mutex_);
  return {activity_, activity_flag_};
}

bool ScanContext::cancel_requested() const {
  if (cancel && cancel->load(std::memory_order_relaxed)) return true;
  return unit && unit->skip_requested.load(std::memory_order_relaxed);
}

std::optional<ScanContext> current_scan_context() { return t_slot; }

std::optional<ScanContext> install_scan_context(std::optional<ScanContext> context) {
  std::optional<ScanContext> previous = std::move(t_slot);
  t_slot = std::move(context);
  return previous;
}

void restore_scan_context(std::optional<ScanContext> previous) {
  // Swap first, then let the installed pair go when `previous` leaves scope.
  t_slot.swap(previous);
}

bool scan_cancel_requested() {
  if (!t_slot || !t_slot->cancel) return false;
  return t_slot->cancel_requested();
}

CatalogResult<void> check_cancelled() {
  if (scan_cancel_requested()) return std::unexpected(CatalogError::cancelled());
  return {};
}

void set_current_activity(std::string_view text) {
  if (!t_slot || !t_slot->unit) return;
  t_slot->unit->set_activity(text);
}

}  // namespace morvane::catalog
