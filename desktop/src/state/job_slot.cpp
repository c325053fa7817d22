/*
 * A slot holding at most one job. try_claim installs a fresh cancel flag as holder and returns a
 * move-only Claim, whose release or destruction frees the slot. cancel only sets the holder's
 * flag, which the job itself must check.
 */
#include "morvane/desktop/state/job_slot.h"

#include <utility>

namespace morvane::desktop {

JobSlot::Claim::Claim(Claim&& other) noexcept
    : slot_(std::exchange(other.slot_, nullptr)), flag_(std::move(other.flag_)) {}

JobSlot::Claim& JobSlot::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = std::exchange(other.slot_, nullptr);
    flag_ = std::move(other.flag_);
  }
  return *this;
}

JobSlot::Claim::~Claim() { release(); }

void JobSlot::Claim::release() {
  if (JobSlot* slot = std::exchange(slot_, nullptr)) slot->release(flag_);
}

std::optional<JobSlot::Claim> JobSlot::try_claim() {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mutex_);
    if (held_) return std::nullopt;
    held_ = flag;
  }
  return Claim(this, std::move(flag));
}

bool JobSlot::cancel() {
  std::lock_guard lock(mutex_);
  if (!held_) return false;
  held_->store(true);
  return true;
}

bool JobSlot::filled() const {
  std::lock_guard lock(mutex_);
  return held_ != nullptr;
}

JobCancelFlag JobSlot::flag() const {
  std::lock_guard lock(mutex_);
  return held_;
}

// Compares flag identity, so an old claim released late never frees a newer holder.
void JobSlot::release(const JobCancelFlag& flag) {
  std::lock_guard lock(mutex_);
  if (held_ == flag) held_.reset();
}

}  // namespace morvane::desktop
