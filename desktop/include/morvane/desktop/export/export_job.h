// The running export's cancel flag. An export registers itself for its whole
// run and reads its own flag; a cancel raises the flag of the export that is
// registered at that moment and of no other. A cancel while nothing runs is
// dropped, so it can never stop a later export or the file fetches of one.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

namespace morvane::desktop {

class ExportJobs {
 public:
  using Flag = std::shared_ptr<const std::atomic<bool>>;

  // Registers a new export and answers its flag, lowered; it replaces any
  // registration left behind.
  Flag begin();
  // Clears the registration when `flag` is still the registered one.
  void end(const Flag& flag);
  // Raises the registered export's flag; false when no export is registered.
  bool cancel();
  // Whether the registered export has been asked to stop; false when none is.
  bool cancel_requested() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<std::atomic<bool>> current_;
};

// The process's one export slot.
ExportJobs& export_jobs();

}  // namespace morvane::desktop
