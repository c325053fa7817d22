// A job slot: the registration of one long-running job (duplicate search,
// import, reference rules). It is empty, or holds the cancel flag that the
// slot and the running job own together.
//
// A job starts by claiming the slot (refused while another job holds it),
// checks its flag while it works, and empties the slot when it ends: the
// claim does that when it goes away, so a job that fails or throws never
// leaves the slot filled. A cancel only sets the flag; the job still counts
// as running until it has emptied its slot.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

namespace morvane::desktop {

using JobCancelFlag = std::shared_ptr<std::atomic<bool>>;

class JobSlot {
 public:
  // The running job's hold on its slot; empties the slot when destroyed
  // (only if the slot still holds this job's flag).
  class Claim {
   public:
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&& other) noexcept;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim();

    // The job's handle of the shared flag.
    const JobCancelFlag& flag() const { return flag_; }
    bool cancel_requested() const { return flag_ && flag_->load(); }
    // Empties the slot now; later calls and the destructor do nothing.
    void release();

   private:
    friend class JobSlot;
    Claim(JobSlot* slot, JobCancelFlag flag) : slot_(slot), flag_(std::move(flag)) {}
    JobSlot* slot_ = nullptr;
    JobCancelFlag flag_;
  };

  JobSlot() = default;
  JobSlot(const JobSlot&) = delete;
  JobSlot& operator=(const JobSlot&) = delete;

  // A fresh flag (false) placed in the slot, or nothing while the slot is
  // filled. The slot must outlive the claim.
  std::optional<Claim> try_claim();
  // Sets the held flag; false when the slot is empty.
  bool cancel();
  bool filled() const;
  // Another handle of the held flag, or null.
  JobCancelFlag flag() const;

 private:
  void release(const JobCancelFlag& flag);

  mutable std::mutex mutex_;
  JobCancelFlag held_;
};

}  // namespace morvane::desktop
