#include "morvane/desktop/export/export_job.h"

namespace morvane::desktop {

ExportJobs::Flag ExportJobs::begin() {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex_);
  current_ = flag;
  return flag;
}

void ExportJobs::end(const Flag& flag) {
  std::lock_guard lock(mutex_);
  if (current_ && current_ == flag) current_.reset();
}

bool ExportJobs::cancel() {
  // Under the lock that registration and clearing take: a cancel lands on
  // the export registered now, never on one that ended or has yet to start.
  std::lock_guard lock(mutex_);
  if (!current_) return false;
  current_->store(true);
  return true;
}

bool ExportJobs::cancel_requested() const {
  std::lock_guard lock(mutex_);
  return current_ && current_->load();
}

ExportJobs& export_jobs() {
  static ExportJobs jobs;
  return jobs;
}

}  // namespace morvane::desktop
