/*
 * Coordinates access to one library among ordinary users, a single change and an exclusive move.
 * All three lock types share one State through a shared pointer, so a lock stays usable even if it
 * outlives the gate. try_begin_change admits one change at a time, try_hold counts ordinary users
 * and refuses once exclusive is set, and hold_exclusively sets exclusive first and then waits
 * until every hold is released. Each lock's destructor undoes its own flag or count, and a lock
 * with a null state does nothing.
 */
#include "morvane/desktop/library/library_gate.h"

#include <condition_variable>
#include <mutex>

#include "morvane/desktop/library/library_folder.h"

namespace morvane::desktop {

struct LibraryGate::State {
  std::mutex mutex;
  std::condition_variable released;
  bool changing = false;
  bool exclusive = false;  // set from the moment a move asks, so new holds stop at once
  // Number of live Hold objects; hold_exclusively waits for this to reach zero.
  int holders = 0;
};

LibraryGate::LibraryGate() : state_(std::make_shared<State>()) {}

LibraryGate::ChangeLock::~ChangeLock() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->changing = false;
}

LibraryGate::Hold::~Hold() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    --state_->holders;
  }
  // Notifies after the mutex is released, so a woken exclusive waiter can take it at once.
  state_->released.notify_all();
}

LibraryGate::ExclusiveHold::~ExclusiveHold() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  // No notify is needed: try_hold refuses rather than waits, so nobody sleeps on this flag.
  state_->exclusive = false;
}

std::expected<LibraryGate::ChangeLock, catalog::CatalogError> LibraryGate::try_begin_change() {
  std::lock_guard lock(state_->mutex);
  if (state_->changing) return std::unexpected(catalog::CatalogError::other(std::string(kAnotherLibraryChange)));
  state_->changing = true;
  return ChangeLock(state_);
}

std::expected<LibraryGate::Hold, catalog::CatalogError> LibraryGate::try_hold() {
  std::lock_guard lock(state_->mutex);
  if (state_->exclusive) return std::unexpected(catalog::CatalogError::other(std::string(kLibraryBeingChanged)));
  ++state_->holders;
  return Hold(state_);
}

LibraryGate::ExclusiveHold LibraryGate::hold_exclusively() {
  std::unique_lock lock(state_->mutex);
  // Only the holder of the change lock moves, so no second exclusive waiter.
  state_->exclusive = true;
  // The predicate is rechecked under the mutex, so spurious wakeups do no harm; there is no
  // timeout, so an unreleased hold blocks here.
  state_->released.wait(lock, [&] { return state_->holders == 0; });
  return ExclusiveHold(state_);
}

std::expected<LibraryConnection, std::string> open_library_db(LibraryGate& gate, const LibraryPaths& paths) {
  // The hold is taken before opening and moved into the connection, so it lasts as long as the
  // database handle.
  auto hold = gate.try_hold();
  if (!hold) return std::unexpected(hold.error().to_string());
  auto db = catalog::open_database(paths.database);
  if (!db) return std::unexpected(db.error().to_string());
  if (auto ready = catalog::prepare_catalog(*db); !ready) return std::unexpected(ready.error().to_string());
  return LibraryConnection{std::move(*hold), std::move(*db)};
}

}  // namespace morvane::desktop
