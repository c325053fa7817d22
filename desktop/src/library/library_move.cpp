/*
 * Copies a library's catalog, thumbnails and previews to a new folder, verifies the copy, and for
 * the current library switches the registry to it and removes the old one. move_current_library
 * runs the full sequence: take the change lock, check the target, journal the move in the
 * controller database, take the exclusive hold, copy and verify, let hooks prepare, commit the
 * switch in one transaction, then delete the old files and the journal. Any failure after
 * journaling removes the partial copy and drops the journal. finish_interrupted_library_move reads
 * that journal at startup and deletes whichever side its recorded state marks as stale.
 */
#include "morvane/desktop/library/library_move.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <vector>

#include "morvane/base/files/file_util.h"
#include "morvane/base/text/utf8.h"
#include "morvane/catalog/database/database.h"
#include "morvane/desktop/library/console_database.h"
#include "morvane/desktop/library/library_registry.h"
#include "morvane/desktop/library/library_summary.h"

namespace morvane::desktop {
namespace fs = std::filesystem;
using catalog::CatalogError;
using catalog::CatalogResult;

namespace {

// The move's journal in controller_settings.
constexpr std::string_view kMoveFromKey = "library_move_from";
constexpr std::string_view kMoveToKey = "library_move_to";
constexpr std::string_view kMoveStateKey = "library_move_state";
// "copying" means the target may be partial and the registry still points at the source; recovery
// removes the target.
constexpr std::string_view kCopying = "copying";
// "switched" means the registry already names the target; recovery removes the source.
constexpr std::string_view kSwitched = "switched";

// The copy of the catalogue waits this long for a busy database.
constexpr int kCopyBusyTimeoutMs = 5000;

CatalogError other(std::string text) { return CatalogError::other(std::move(text)); }

// Keeps the errno both as the error code and in the text, as "what path: reason".
CatalogError io_error(int err, const std::string& what, const fs::path& path) {
  return CatalogError::io(err, what + " " + path_text(path) + ": " + base::errno_text(err));
}

// Walk errors carry the errno only in their text, not as a code.
CatalogError walk_error(int err, const fs::path& path) {
  return other("IO error for operation on " + path_text(path) + ": " + base::errno_text(err));
}

// Lets every step report skip an empty callback without a check at each call.
void step(const std::function<void(MoveStep)>& at_step, MoveStep s) {
  if (at_step) at_step(s);
}

bool exists_no_follow(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_folder_followed(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Unlike the folder module's check, this one requires a regular file, not merely a non-folder.
bool is_file_followed(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Opens without following links and without blocking, so syncing never waits on a FIFO; an open
// failure just skips the sync.
void fsync_path(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Creates the folder and its missing parents; each folder made is synced into
// its parent so the tree survives a power loss.
CatalogResult<void> make_folders(const fs::path& folder) {
  std::vector<fs::path> made;
  // Walks upward collecting each missing folder until an existing one is reached; for /a/b/c with
  // only /a present, made holds /a/b/c and /a/b. The break stops at the root, whose parent is
  // itself.
  for (fs::path p = folder; !p.empty() && !exists_no_follow(p); p = p.parent_path()) {
    made.push_back(p);
    if (p == p.parent_path()) break;
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(io_error(ec.value(), "cannot create", folder));
  // A new folder's entry lives in its parent, so the parent is synced; for the example that syncs
  // /a/b and then /a.
  for (const auto& p : made) (void)base::fsync_directory(p.parent_path());
  return {};
}

// Regular file copy without following links or blocking on special files;
// keeps the mtime and syncs the copy. Answers false for an entry that is not
// a regular file after all.
CatalogResult<bool> copy_regular_file(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) {
    // ELOOP is what O_NOFOLLOW gives for a symlink and ENXIO comes from special files such as
    // sockets; both mean nothing to copy, so the entry is skipped instead of failing the walk.
    if (errno == ELOOP || errno == ENXIO) return false;
    return std::unexpected(io_error(errno, "cannot open", from));
  }
  struct stat st{};
  if (::fstat(in, &st) != 0) {
    const int err = errno;
    ::close(in);
    return std::unexpected(io_error(err, "cannot read", from));
  }
  // fstat checks what was actually opened, so an entry swapped for another kind after listing is
  // still skipped.
  if (!S_ISREG(st.st_mode)) {
    ::close(in);
    return false;
  }
  // Only permission bits are carried over; O_TRUNC clears whatever an earlier copy left at the
  // target.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return std::unexpected(io_error(err, "cannot create", to));
  }
  std::array<char, 1 << 16> buf;
  int err = 0;
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    // Loops until the whole chunk is written, since write may take fewer bytes; EINTR retries the
    // same write.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = errno;
        break;
      }
      done += w;
    }
    // A write error leaves only the inner loop, so it is checked here to stop reading as well.
    if (err) break;
  }
  // Times are set after the last write, since writing would otherwise leave the copy with a fresh
  // mtime.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (!err && ::futimens(out, times) != 0) err = errno;
  if (!err && ::fsync(out) != 0) err = errno;
  ::close(in);
  // A close error is reported only when nothing failed earlier, so the first errno wins.
  if (::close(out) != 0 && !err) err = errno;
  if (err) return std::unexpected(io_error(err, "cannot copy to", to));
  return true;
}

// State shared across one recursive walk: files counts regular files copied in the whole tree,
// folders_made lists subfolders to sync afterwards, and after_first_file fires once when the first
// file lands.
struct Walk {
  std::uint64_t files = 0;
  std::vector<fs::path> folders_made;
  std::function<void()> after_first_file;
};

CatalogResult<void> copy_folder(const fs::path& from, const fs::path& to, Walk& walk) {
  std::error_code ec;
  fs::directory_iterator it(from, ec);
  if (ec) return std::unexpected(walk_error(ec.value(), from));
  // Incrementing with ec ends the loop on an error with ec still set, which is reported after the
  // loop.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path source = it->path();
    const fs::path target = to / source.filename();
    const auto status = it->symlink_status(ec);
    if (ec) return std::unexpected(walk_error(ec.value(), source));
    // Symlinks are neither followed nor recreated at the target.
    if (fs::is_symlink(status)) continue;
    if (fs::is_directory(status)) {
      fs::create_directories(target, ec);
      if (ec) return std::unexpected(io_error(ec.value(), "cannot create", target));
      walk.folders_made.push_back(target);
      if (auto done = copy_folder(source, target, walk); !done) return done;
    } else if (fs::is_regular_file(status)) {
      auto copied = copy_regular_file(source, target);
      if (!copied) return std::unexpected(copied.error());
      // Only files actually copied are counted, and the callback fires exactly when the count
      // becomes 1, so once per tree.
      if (*copied && ++walk.files == 1 && walk.after_first_file) walk.after_first_file();
    }
    // FIFOs, sockets and devices are neither copied nor counted.
  }
  if (ec) return std::unexpected(walk_error(ec.value(), from));
  return {};
}

CatalogResult<std::uint64_t> copy_tree_with(const fs::path& from, const fs::path& to,
                                            std::function<void()> after_first_file) {
  if (auto made = make_folders(to); !made) return std::unexpected(made.error());
  Walk walk;
  walk.after_first_file = std::move(after_first_file);
  if (auto done = copy_folder(from, to, walk); !done) return std::unexpected(done.error());
  // Folders are synced after every file is copied so each sync captures its complete listing; the
  // root goes last.
  for (const auto& folder : walk.folders_made) (void)base::fsync_directory(folder);
  (void)base::fsync_directory(to);
  return walk.files;
}

// Errors are swallowed: a missing or unreadable folder or entry adds nothing, so a missing folder
// counts as 0.
void count_into(const fs::path& folder, std::uint64_t& count) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec) continue;
    if (fs::is_directory(status)) count_into(it->path(), count);
    else if (fs::is_regular_file(status)) ++count;
  }
}

// Nesting compares resolved forms component by component; equal counts as
// inside.
bool lies_inside(const fs::path& inner, const fs::path& outer) {
  std::error_code ec;
  // weakly_canonical resolves the existing prefix and keeps the rest as written; errors are
  // ignored and the comparison goes on with what came back.
  const fs::path a = fs::weakly_canonical(inner, ec);
  const fs::path b = fs::weakly_canonical(outer, ec);
  auto ia = a.begin();
  for (auto ib = b.begin(); ib != b.end(); ++ib) {
    if (ib->empty()) continue;  // trailing separator
    while (ia != a.end() && ia->empty()) ++ia;
    // Whole names are compared, so /a/b/c lies inside /a/b but /a/bc does not.
    if (ia == a.end() || *ia != *ib) return false;
    ++ia;
  }
  return true;
}

CatalogResult<bool> folder_has_entries(const fs::path& folder) {
  // A missing folder counts as empty, while one that exists but cannot be listed is an error.
  if (!exists_no_follow(folder)) return false;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(io_error(ec.value(), "cannot list", folder));
  return it != fs::directory_iterator();
}

// The copy is verified on four of the summary's counts; the byte total
// takes no part (the library gate keeps writers out during the copy).
bool same_counts(const LibrarySummary& a, const LibrarySummary& b) {
  return a.sources == b.sources && a.photos == b.photos && a.videos == b.videos && a.missing == b.missing;
}

CatalogResult<LibrarySummary> summary_of(const fs::path& database) {
  auto db = catalog::open_catalog(database);
  if (!db) return std::unexpected(db.error());
  return library_summary(*db);
}

CatalogResult<void> copy_catalogue(const LibraryPaths& current, const LibraryPaths& target,
                                   const std::function<void(MoveStep)>& at_step) {
  // With no source catalog file, an empty catalog is created at the target instead of copied.
  if (!is_file_followed(current.database)) {
    auto created = catalog::open_catalog(target.database);
    if (!created) return std::unexpected(created.error());
    return {};
  }
  // Opened without setup so the source schema is left untouched, with a busy timeout so a briefly
  // locked database is waited for.
  auto db = catalog::open_database_without_setup(current.database, kCopyBusyTimeoutMs);
  if (!db) return std::unexpected(db.error());
  bool reported = false;
  // The handler receives a raw pointer, so this struct and reported must outlive the VACUUM, which
  // they do as locals of this function.
  struct Progress {
    const std::function<void(MoveStep)>* at_step;
    bool* reported;
  } progress{&at_step, &reported};
  if (at_step) {
    // SQLite calls the handler about every 100 virtual machine instructions; the first call
    // reports catalog_copy once, and returning 0 lets the statement continue, while non-zero would
    // abort it.
    sqlite3_progress_handler(
        db->handle(), 100,
        [](void* p) -> int {
          auto* pr = static_cast<Progress*>(p);
          if (!*pr->reported) {
            *pr->reported = true;
            (*pr->at_step)(MoveStep::catalog_copy);
          }
          return 0;
        },
        &progress);
  }
  // VACUUM INTO writes a consistent, compacted copy to the bound path, which must not already
  // exist unless it is an empty file.
  auto stmt = db->prepare("VACUUM INTO ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto done = stmt->bind(1, path_text(target.database)).run(); !done) return std::unexpected(done.error());
  return {};
}

CatalogResult<void> copy_library(const LibraryPaths& current, const LibraryPaths& target,
                                 const std::function<void(MoveStep)>& at_step) {
  if (auto copied = copy_catalogue(current, target, at_step); !copied) return copied;

  // Shared by both tree copies, so image_copy can be reported once for thumbnails and again for
  // previews.
  auto first_image = [&] { step(at_step, MoveStep::image_copy); };
  std::uint64_t thumbnails = 0;
  if (is_folder_followed(current.thumbnails)) {
    auto copied = copy_tree_with(current.thumbnails, target.thumbnails, first_image);
    if (!copied) return std::unexpected(copied.error());
    thumbnails = *copied;
  } else if (auto made = make_folders(target.thumbnails); !made) {
    return made;
  }
  std::uint64_t previews = 0;
  if (is_folder_followed(current.previews)) {
    auto copied = copy_tree_with(current.previews, target.previews, first_image);
    if (!copied) return std::unexpected(copied.error());
    previews = *copied;
  }

  {
    // The scope closes the copy's connection before the file is synced below.
    auto copy = catalog::open_catalog(target.database);
    if (!copy) return std::unexpected(copy.error());
    if (is_file_followed(current.database)) {
      auto before = summary_of(current.database);
      if (!before) return std::unexpected(before.error());
      auto after = library_summary(*copy);
      if (!after) return std::unexpected(after.error());
      if (!same_counts(*before, *after)) return std::unexpected(other("verification failed: catalog contents differ after copy"));
    }
  }
  // The copy is closed (its log checkpointed away): make it durable.
  fsync_path(target.database, O_RDONLY);
  (void)base::fsync_directory(target.folder);

  // Both sides are recounted against the copied number, so a file gained or lost on either side
  // fails verification; 40 copied with 41 now at the source is a failure.
  if (count_files(current.thumbnails) != thumbnails || count_files(target.thumbnails) != thumbnails) {
    return std::unexpected(other("verification failed: thumbnail count differs after copy"));
  }
  if (count_files(current.previews) != previews || count_files(target.previews) != previews) {
    return std::unexpected(other("verification failed: preview count differs after copy"));
  }
  return {};
}

// Steps 1 to 5 of a move: nothing is changed.
CatalogResult<void> check_move(const LibraryPaths& current, const LibraryPaths& target) {
  // Compares text components, so /a/lib and /a//lib/ count as the same location.
  if (path_texts_equal(current.folder, target.folder)) return std::unexpected(other("that is already the library location"));
  // A target inside the current folder would be copied into itself and then deleted along with the
  // old library.
  if (lies_inside(target.folder, current.folder)) {
    return std::unexpected(other("the new location cannot be inside the current library folder"));
  }
  // Uses lstat, so even a dangling link at the catalog name blocks the move.
  if (exists_no_follow(target.database)) return std::unexpected(other("the target folder already contains a catalog"));
  auto thumbs = folder_has_entries(target.thumbnails);
  if (!thumbs) return std::unexpected(thumbs.error());
  if (*thumbs) return std::unexpected(other("the target folder already contains thumbnails"));
  auto previews = folder_has_entries(target.previews);
  if (!previews) return std::unexpected(previews.error());
  if (*previews) return std::unexpected(other("the target folder already contains previews"));
  return {};
}

CatalogResult<void> copy_into(const LibraryPaths& current, const LibraryPaths& target,
                              const std::function<void(MoveStep)>& at_step) {
  // The target folder is created first so the catalogue copy can write into it.
  if (auto made = make_folders(target.folder); !made) return made;
  if (auto copied = copy_library(current, target, at_step); !copied) {
    (void)remove_library_files(target);
    return copied;
  }
  return {};
}

CatalogResult<void> set_setting(catalog::Database& db, std::string_view key, std::string_view value) {
  // Upsert, so each key keeps exactly one row.
  auto stmt = db.prepare(
      "INSERT INTO controller_settings(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
  if (!stmt) return std::unexpected(stmt.error());
  return stmt->bind(1, key).bind(2, value).run();
}

CatalogResult<void> clear_journal(catalog::Database& db) {
  auto stmt = db.prepare("DELETE FROM controller_settings WHERE key IN (?1,?2,?3)");
  if (!stmt) return std::unexpected(stmt.error());
  return stmt->bind(1, kMoveFromKey).bind(2, kMoveToKey).bind(3, kMoveStateKey).run();
}

CatalogResult<void> write_journal(catalog::Database& db, const LibraryPaths& current, const LibraryPaths& target) {
  // An immediate transaction takes the write lock at once, so all three keys land together or not
  // at all.
  auto tx = catalog::Transaction::begin(db, catalog::TransactionMode::Immediate);
  if (!tx) return std::unexpected(tx.error());
  for (auto [key, value] : {std::pair{kMoveFromKey, path_text(current.folder)},
                            std::pair{kMoveToKey, path_text(target.folder)},
                            std::pair{kMoveStateKey, std::string(kCopying)}}) {
    if (auto done = set_setting(db, key, value); !done) return done;
  }
  return tx->commit();
}

CatalogResult<void> drop_journal(catalog::Database& db) {
  auto tx = catalog::Transaction::begin(db, catalog::TransactionMode::Immediate);
  if (!tx) return std::unexpected(tx.error());
  if (auto done = clear_journal(db); !done) return done;
  return tx->commit();
}

// The registry switch, the journal's "switched" and the attachments' new
// library folder, all or nothing.
CatalogResult<void> commit_switch(catalog::Database& db, const fs::path& data_folder, const LibraryPaths& current,
                                  const LibraryPaths& target) {
  // The registry is edited in memory first: the old folder's entry goes, and the target is
  // remembered under the same name.
  Settings settings = load_library_settings(data_folder);
  const std::string from = path_text(current.folder);
  const std::string to = path_text(target.folder);
  const auto name = library_name_for(settings.libraries, from);
  forget_library_entry(settings.libraries, from);
  remember_library(settings.libraries, to, name);
  // When the target is the data folder itself, libraryDir is cleared rather than set to it.
  if (paths_equal(target.folder, data_folder)) settings.libraryDir.reset();
  else settings.libraryDir = to;

  std::vector<std::string> attached;
  {
    // Matching folders are collected before the transaction because paths_equal may compare by
    // file identity, which SQL cannot; the stored texts are kept so the update below matches them
    // exactly.
    auto dirs = db.prepare("SELECT DISTINCT library_dir FROM agent_attachments");
    if (!dirs) return std::unexpected(dirs.error());
    auto read = catalog::for_each_row(*dirs, [&](const catalog::Statement& row) {
      auto dir = row.get<std::string>(0);
      if (dir && paths_equal(*dir, current.folder)) attached.push_back(*dir);
    });
    if (!read) return read;
  }

  auto tx = catalog::Transaction::begin(db, catalog::TransactionMode::Immediate);
  if (!tx) return std::unexpected(tx.error());
  if (auto done = write_library_registry(db, settings); !done) return done;
  if (auto done = set_setting(db, kMoveStateKey, kSwitched); !done) return done;
  // OR REPLACE means that if a unique constraint clashes, the clashing row is replaced rather than
  // the update failing.
  auto rekey = db.prepare("UPDATE OR REPLACE agent_attachments SET library_dir=?1 WHERE library_dir=?2");
  if (!rekey) return std::unexpected(rekey.error());
  for (const auto& dir : attached) {
    // Reset so the statement can be rebound and rerun for each stored folder text.
    rekey->reset();
    if (auto done = rekey->bind(1, to).bind(2, dir).run(); !done) return done;
  }
  return tx->commit();
}

}  // namespace

// Public form of the tree copy without the first-file callback; answers the number of regular
// files copied.
CatalogResult<std::uint64_t> copy_tree(const fs::path& from, const fs::path& to) { return copy_tree_with(from, to, {}); }

// Recursive count of regular files; symlinks are not followed and unreadable parts count as
// nothing.
std::uint64_t count_files(const fs::path& folder) {
  std::uint64_t count = 0;
  count_into(folder, count);
  return count;
}

// Removes the catalog files and both image folders, then the folder itself only if that leaves it
// empty; other content keeps the folder and is reported as an error.
CatalogResult<void> remove_library_files(const LibraryPaths& paths) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path file = paths.database;
    file += suffix;
    (void)::unlink(file.c_str());
  }
  std::error_code ignored;
  fs::remove_all(paths.thumbnails, ignored);
  fs::remove_all(paths.previews, ignored);
  (void)base::fsync_directory(paths.folder);
  if (::rmdir(paths.folder.c_str()) != 0) return std::unexpected(io_error(errno, "cannot remove", paths.folder));
  if (paths.folder.has_parent_path()) (void)base::fsync_directory(paths.folder.parent_path());
  return {};
}

CatalogResult<void> move_library(const LibraryPaths& current, const LibraryPaths& target,
                                 const std::function<void(MoveStep)>& at_step) {
  // Copy only: no gate, no journal and no switch, and the source stays in place.
  if (auto checked = check_move(current, target); !checked) return checked;
  return copy_into(current, target, at_step);
}

CatalogResult<void> move_current_library(const fs::path& data_folder, LibraryGate& gate, const LibraryPaths& current,
                                         const LibraryPaths& target, const MoveHooks& hooks) {
  // The change lock lives until return, so a concurrent second move is refused.
  auto change = gate.try_begin_change();
  if (!change) return std::unexpected(change.error());
  // Checked before journaling, so a rejected move leaves nothing to undo.
  if (auto checked = check_move(current, target); !checked) return checked;

  auto console = open_controller_db_for_libraries(data_folder);
  if (!console) return std::unexpected(console.error());
  // Journaled before anything is copied, so a crash leaves a record of what
  // to undo.
  if (auto journaled = write_journal(*console, current, target); !journaled) return journaled;
  // Removes the target and the journal, ignoring their own failures, and returns the original
  // error.
  auto undo = [&](CatalogError error) -> CatalogResult<void> {
    (void)remove_library_files(target);
    (void)drop_journal(*console);
    return std::unexpected(std::move(error));
  };

  {
    // Nobody writes to the current library from here until the switch.
    LibraryGate::ExclusiveHold exclusive = gate.hold_exclusively();
    if (auto copied = copy_into(current, target, hooks.at_step); !copied) return undo(copied.error());
    step(hooks.at_step, MoveStep::verified);
    if (hooks.prepare_switch) {
      if (auto prepared = hooks.prepare_switch(target); !prepared) return undo(other(prepared.error()));
    }
    // After this commit the journal says switched, so from here a crash removes the old library
    // instead of the new one.
    if (auto committed = commit_switch(*console, data_folder, current, target); !committed) {
      return undo(committed.error());
    }
    step(hooks.at_step, MoveStep::committed);
    // Runs while the exclusive hold is still held, before new holds are allowed; its result is not
    // checked.
    if (hooks.apply_switch) hooks.apply_switch(target);
  }

  // The old library is no longer registered; its removal may be finished by
  // the next start if this one is cut short.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    // With the catalog gone first, a cut-short removal leaves a folder that is no longer found as
    // a library.
    fs::path file = current.database;
    file += suffix;
    (void)::unlink(file.c_str());
  }
  step(hooks.at_step, MoveStep::removing_old);
  (void)remove_library_files(current);
  (void)drop_journal(*console);
  return {};
}

CatalogResult<void> finish_interrupted_library_move(const fs::path& data_folder) {
  auto console = open_controller_db_for_libraries(data_folder);
  if (!console) return std::unexpected(console.error());
  std::optional<std::string> from, to, state;
  {
    auto stmt = console->prepare("SELECT key, value FROM controller_settings WHERE key IN (?1,?2,?3)");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, kMoveFromKey).bind(2, kMoveToKey).bind(3, kMoveStateKey);
    auto read = catalog::for_each_row(*stmt, [&](const catalog::Statement& row) {
      const std::string key = row.column_text(0);
      std::string value = row.column_text(1);
      // Any other key must be the state, since the query selects only the three journal keys.
      if (key == kMoveFromKey) from = std::move(value);
      else if (key == kMoveToKey) to = std::move(value);
      else state = std::move(value);
    });
    if (!read) return read;
  }
  // No state row means no move was in progress; stray from or to rows are left alone.
  if (!state) return {};
  // A recorded state whose matching path is missing removes nothing, but the journal is still
  // dropped below.
  if (*state == kCopying && to) {
    (void)remove_library_files(library_paths_as_found(*to));
  } else if (*state == kSwitched && from) {
    (void)remove_library_files(library_paths_as_found(*from));
  }
  return drop_journal(*console);
}

}  // namespace morvane::desktop
