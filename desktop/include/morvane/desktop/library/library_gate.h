// The gate in front of the current library. Every library change (switch,
// attach, create, move) first takes the change lock, which never waits: a
// second change is refused at once. Every connection to the current
// library's catalogue, and every preview write, keeps a shared hold; a move
// takes the hold exclusively from before its copy until after the switch,
// so nothing written during the copy can be lost with the old library.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/database/database.h"

namespace morvane::desktop {

struct LibraryPaths;

inline constexpr std::string_view kAnotherLibraryChange = "Another library change is running.";
inline constexpr std::string_view kLibraryBeingChanged = "The library is being changed.";

class LibraryGate {
  struct State;

 public:
  // Held while one library change runs; released when it goes away.
  class ChangeLock {
   public:
    ChangeLock(ChangeLock&&) noexcept = default;
    ChangeLock& operator=(ChangeLock&&) noexcept = default;
    ~ChangeLock();

   private:
    friend class LibraryGate;
    explicit ChangeLock(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  // A shared hold on the current library.
  class Hold {
   public:
    Hold(Hold&&) noexcept = default;
    Hold& operator=(Hold&&) noexcept = default;
    ~Hold();

   private:
    friend class LibraryGate;
    explicit Hold(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  // The one exclusive hold of a move.
  class ExclusiveHold {
   public:
    ExclusiveHold(ExclusiveHold&&) noexcept = default;
    ExclusiveHold& operator=(ExclusiveHold&&) noexcept = default;
    ~ExclusiveHold();

   private:
    friend class LibraryGate;
    explicit ExclusiveHold(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  LibraryGate();

  // Never waits: fails with "Another library change is running." while
  // another change holds the lock.
  std::expected<ChangeLock, catalog::CatalogError> try_begin_change();

  // Never waits: fails with "The library is being changed." while a move
  // holds the library exclusively (or waits to).
  std::expected<Hold, catalog::CatalogError> try_hold();

  // Refuses new holds at once, then waits until the current ones are gone.
  ExclusiveHold hold_exclusively();

 private:
  std::shared_ptr<State> state_;
};

// A connection to the current library's catalogue together with the shared
// hold it keeps. The connection closes before the hold is released.
struct LibraryConnection {
  LibraryGate::Hold hold;
  catalog::Database db;
};

// Takes a shared hold, opens the catalogue with open_database and brings it
// up with the catalogue set-up. Errors are the display text the page shows.
std::expected<LibraryConnection, std::string> open_library_db(LibraryGate& gate, const LibraryPaths& paths);

}  // namespace morvane::desktop
