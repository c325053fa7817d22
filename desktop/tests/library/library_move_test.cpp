/*
 * Tests moving a library. It covers the checks on the target, a full copy that matches the old
 * library, the updates to the registry and console, and the gate that blocks writes and second
 * changes during a move. It also covers a failed switch, an unreadable folder, and recovery from a
 * move killed at each step. make_library builds a small fixed library. Results are compared
 * against a cp -a snapshot, a sorted sqlite3 .dump and diff -r. MoveHooks let the tests watch or
 * interrupt the move at each MoveStep.
 */
#include "morvane/desktop/library/library_move.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "forked_child.h"
#include "library/library_fixture.h"
#include "morvane/desktop/library/console_database.h"
#include "morvane/desktop/library/library_registry.h"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;

using testing::LibraryTest;
using testing::make_catalogue;
using testing::read_text;
using testing::run_program;
using testing::sqlite3_shell;
using testing::write_text;

// The modification time given to one thumbnail. The copy is later checked to still carry it.
constexpr std::int64_t kKeptMtime = 1234567890;

// A library with a catalogue, thumbnails in nested folders and previews.
void make_library(const fs::path& folder) {
  make_catalogue(folder / kLibraryDatabaseName);
  write_text(folder / "thumbnails/ab/cd/ef/abcdef.webp", "thumb one");
  write_text(folder / "thumbnails/12/34/56/123456.webp", "thumb two");
  write_text(folder / "previews/ab/cd/ef/abcdef.jpg", "preview one");
  // Both the access and modification times are set to kKeptMtime.
  const struct timespec times[2] = {{kKeptMtime, 0}, {kKeptMtime, 0}};
  ::utimensat(AT_FDCWD, (folder / "thumbnails/ab/cd/ef/abcdef.webp").c_str(), times, 0);
}

// Returns the exit code of diff -r, a colon and its output. "0:" means the trees are identical and
// diff printed nothing.
std::string diff_r(const fs::path& a, const fs::path& b) {
  auto [code, out] = run_program({"/usr/bin/diff", "-r", a.string(), b.string()});
  return std::to_string(code) + ":" + out;
}

// A catalogue's statements as a set: copying a database may reorder its
// schema entries, never change them.
std::vector<std::string> dump_of(const fs::path& database) {
  std::vector<std::string> lines;
  std::string text = sqlite3_shell(database, ".dump");
  // Splits on newlines, keeping a last line that has no newline, then sorts the lines. Two dumps
  // are then equal whenever they hold the same statements in any order.
  for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Turns a result into "ok" or its error text, so an expected outcome can be compared as one
// string.
std::string error_text(const catalog::CatalogResult<void>& r) { return r ? "ok" : r.error().to_string(); }

class MoveTest : public LibraryTest {
 protected:
  // The data folder that holds the library settings and the console database, kept apart from the
  // libraries themselves.
  fs::path data() const { return dir() / "data"; }
};

TEST_F(MoveTest, ChecksOfTheTargetAndWhatACopyHolds) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> prepare;
    const char* current;
    const char* target;
    const char* result;
  };
  const auto library = [](const char* where) {
    return [where](const fs::path& root) { make_library(root / where); };
  };
  // Refusals come before any copying. The cases cover the target being the same folder (written
  // with a trailing slash), the target sitting inside the current folder (even when reached
  // through a symlink), and the target already holding previews, thumbnails or a catalogue under
  // either name. The current library sitting inside the target, and an empty thumbnails folder in
  // the target, are both allowed.
  const Case cases[] = {
      {"trailing separator", library("cur"), "cur", "cur/", "that is already the library location"},
      {"inside", library("cur"), "cur", "cur/sub/lib", "the new location cannot be inside the current library folder"},
      {"inside through a link",
       [](const fs::path& root) {
         make_library(root / "cur");
         fs::create_directory_symlink(root / "cur", root / "alias");
       },
       "cur", "alias/lib", "the new location cannot be inside the current library folder"},
      {"current inside the target", library("outer/cur"), "outer/cur", "outer", "ok"},
      {"empty thumbnails folder",
       [](const fs::path& root) {
         make_library(root / "cur");
         fs::create_directories(root / "new/thumbnails");
       },
       "cur", "new", "ok"},
      {"a file in previews",
       [](const fs::path& root) {
         make_library(root / "cur");
         write_text(root / "new/previews/x", "x");
       },
       "cur", "new", "the target folder already contains previews"},
      {"a file in thumbnails",
       [](const fs::path& root) {
         make_library(root / "cur");
         write_text(root / "new/thumbnails/x", "x");
       },
       "cur", "new", "the target folder already contains thumbnails"},
      {"an older catalogue name",
       [](const fs::path& root) {
         make_library(root / "cur");
         write_text(root / "new" / kOlderDatabaseName, "");
       },
       "cur", "new", "the target folder already contains a catalog"},
      {"no previews and no catalogue",
       [](const fs::path& root) { write_text(root / "cur/thumbnails/t", "t"); }, "cur", "new", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir() / c.name;
    c.prepare(root);
    const LibraryPaths current = library_paths_for(root / c.current);
    const LibraryPaths target = library_paths_for(root / c.target);
    EXPECT_EQ(error_text(move_library(current, target)), c.result);
    // A refused case stops here. Successful cases must produce a sound catalogue, previews present
    // exactly when the source had them, and the same thumbnail count.
    if (std::string(c.result) != "ok") continue;
    EXPECT_EQ(sqlite3_shell(target.database, "PRAGMA integrity_check"), "ok\n");
    EXPECT_EQ(fs::exists(target.previews), fs::exists(current.previews));
    EXPECT_EQ(count_files(target.thumbnails), count_files(current.thumbnails));
  }
  // A current library without a catalogue gives the copy a new, empty one.
  EXPECT_EQ(sqlite3_shell(dir() / "no previews and no catalogue/new" / kLibraryDatabaseName,
                          "SELECT count(*) FROM files"),
            "0\n");
}

TEST_F(MoveTest, AMovedLibraryEqualsTheOldOneAndKeepsItsNameAndAttachments) {
  const fs::path old_folder = dir() / "old";
  const fs::path new_folder = dir() / "somewhere" / "new";
  make_library(old_folder);
  write_text(old_folder / "notes.txt", "the user's own file");
  // Only regular files travel: a link and a FIFO stay behind uncounted.
  ASSERT_EQ(run_program({"/bin/cp", "-a", old_folder.string(), (dir() / "snapshot").string()}).first, 0);
  fs::create_symlink("/etc/hostname", old_folder / "thumbnails/ab/link.webp");
  ASSERT_EQ(::mkfifo((old_folder / "thumbnails/12/fifo.webp").c_str(), 0600), 0);
  const auto dump_before = dump_of(old_folder / kLibraryDatabaseName);

  Settings registry;
  registry.libraryDir = old_folder.string();
  registry.libraries = {{old_folder.string(), "Holiday", 1}, {"/other", "Other", 2}};
  ASSERT_TRUE(save_library_settings(data(), registry));
  {
    auto console = open_controller_db_for_libraries(data());
    ASSERT_TRUE(console);
    // Binds the old folder to ?1 for the first row. The second row belongs to another library and
    // must keep its path.
    auto stmt = console->prepare(
        "INSERT INTO agent_attachments(library_dir,agent_id,folder_id,source_id) VALUES(?1,'a','f',1),('/other','a','f',2)");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind(1, old_folder.string()).run());
  }

  LibraryGate gate;
  std::optional<LibraryPaths> switched_to;
  MoveHooks hooks;
  // Records the target handed to apply_switch, so the test can confirm that the switch was applied
  // to the new paths.
  hooks.apply_switch = [&](const LibraryPaths& target) { switched_to = target; };
  const LibraryPaths target = library_paths_for(new_folder);
  ASSERT_EQ(error_text(move_current_library(data(), gate, library_paths_for(old_folder), target, hooks)), "ok");
  EXPECT_EQ(switched_to, target);

  EXPECT_EQ(dump_of(target.database), dump_before);
  EXPECT_EQ(diff_r(dir() / "snapshot/thumbnails", target.thumbnails), "0:");
  EXPECT_EQ(diff_r(dir() / "snapshot/previews", target.previews), "0:");
  struct stat st{};
  ASSERT_EQ(::stat((target.thumbnails / "ab/cd/ef/abcdef.webp").c_str(), &st), 0);
  // The copy keeps file modification times, as checked on the thumbnail stamped in make_library.
  EXPECT_EQ(st.st_mtim.tv_sec, kKeptMtime);

  // The old folder keeps only what the user put there.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(old_folder)) left.push_back(e.path().filename());
  // The catalogue, thumbnails and previews have all left the old folder, while the user's own
  // notes.txt stays behind.
  EXPECT_EQ(left, std::vector<std::string>{"notes.txt"});

  const auto console = data() / kConsoleDatabaseName;
  // The console's active library, the known library entry (which keeps its name) and the matching
  // attachment all now point at the new folder. The entry and attachment for /other are unchanged.
  EXPECT_EQ(sqlite3_shell(console, "SELECT value FROM controller_settings WHERE key='active_library'"),
            new_folder.string() + "\n");
  EXPECT_EQ(sqlite3_shell(console, "SELECT path||'|'||name FROM known_libraries ORDER BY name"),
            new_folder.string() + "|Holiday\n/other|Other\n");
  EXPECT_EQ(sqlite3_shell(console, "SELECT library_dir||'|'||source_id FROM agent_attachments ORDER BY source_id"),
            new_folder.string() + "|1\n/other|2\n");
  // No library_move* keys are left in controller_settings once a move has finished.
  EXPECT_EQ(sqlite3_shell(console, "SELECT count(*) FROM controller_settings WHERE key LIKE 'library_move%'"),
            "0\n");
}

TEST_F(MoveTest, WritesAndSecondChangesAreRefusedWhileTheLibraryMoves) {
  make_library(dir() / "old");
  LibraryGate gate;
  const LibraryPaths current = library_paths_for(dir() / "old");
  std::vector<std::string> during;
  MoveHooks hooks;
  // At the image copy step, the hook tries to open the library and to begin a second change, and
  // records each outcome. The step fires twice, so four entries are expected.
  hooks.at_step = [&](MoveStep s) {
    if (s != MoveStep::image_copy) return;
    auto opened = open_library_db(gate, current);
    during.push_back(opened ? "opened" : opened.error());
    auto change = gate.try_begin_change();
    during.push_back(change ? "changing" : change.error().to_string());
  };
  // Image copies count once per store.
  ASSERT_EQ(error_text(move_current_library(data(), gate, current, library_paths_for(dir() / "new"), hooks)), "ok");
  EXPECT_EQ(during, (std::vector<std::string>{std::string(kLibraryBeingChanged), std::string(kAnotherLibraryChange),
                                              std::string(kLibraryBeingChanged), std::string(kAnotherLibraryChange)}));
  // After the move, the gate lets the new library open and a new change begin.
  auto after = open_library_db(gate, library_paths_for(dir() / "new"));
  ASSERT_TRUE(after) << after.error();
  EXPECT_TRUE(gate.try_begin_change());
}

TEST_F(MoveTest, ASwitchThatCannotBePreparedLeavesTheOldLibraryAndNoCopy) {
  make_library(dir() / "old");
  Settings registry;
  registry.libraryDir = (dir() / "old").string();
  registry.libraries = {{(dir() / "old").string(), "Old", 1}};
  ASSERT_TRUE(save_library_settings(data(), registry));
  LibraryGate gate;
  MoveHooks hooks;
  bool applied = false;
  // Failing the preparation must stop the move before anything is copied or switched.
  hooks.prepare_switch = [](const LibraryPaths&) -> std::expected<void, std::string> {
    return std::unexpected("the model options cannot be read");
  };
  hooks.apply_switch = [&](const LibraryPaths&) { applied = true; };
  EXPECT_EQ(error_text(move_current_library(data(), gate, library_paths_for(dir() / "old"),
                                            library_paths_for(dir() / "new"), hooks)),
            "the model options cannot be read");
  EXPECT_FALSE(applied);
  // No copy was made, the old catalogue stays, the settings are unchanged and no move keys are
  // left behind.
  EXPECT_FALSE(fs::exists(dir() / "new"));
  EXPECT_TRUE(fs::exists(dir() / "old" / kLibraryDatabaseName));
  const Settings after = load_library_settings(data());
  EXPECT_EQ(after.libraryDir, registry.libraryDir);
  EXPECT_EQ(after.libraries, registry.libraries);
  EXPECT_EQ(sqlite3_shell(data() / kConsoleDatabaseName,
                          "SELECT count(*) FROM controller_settings WHERE key LIKE 'library_move%'"),
            "0\n");
  // The change lock and the hold are free again.
  EXPECT_TRUE(gate.try_begin_change());
  EXPECT_TRUE(open_library_db(gate, library_paths_for(dir() / "old")));
}

TEST(LibraryGateTest, AMoveWaitsForHoldersAndStopsNewOnes) {
  LibraryGate gate;
  auto held = gate.try_hold();
  ASSERT_TRUE(held);
  // Set only once the mover thread holds the gate exclusively.
  std::atomic<bool> exclusive{false};
  std::thread mover([&] {
    auto hold = gate.hold_exclusively();
    exclusive = true;
  });
  // New holds are refused from the moment the move asks.
  while (gate.try_hold()) std::this_thread::yield();
  EXPECT_FALSE(exclusive.load());
  { auto release = std::move(*held); }
  mover.join();
  EXPECT_TRUE(exclusive.load());
  // Once the mover thread has ended, its exclusive hold is gone and ordinary holds are granted
  // again.
  EXPECT_TRUE(gate.try_hold());
}

TEST_F(MoveTest, AnUnlistableFolderEndsTheCopyWithTheWalkersMessage) {
  const fs::path root = dir() / "shared";
  make_library(root / "old");
  fs::create_directories(root / "old/thumbnails/locked");
  // Opens the temporary directory to other users, so a child running as nobody can reach the
  // shared folder.
  ASSERT_EQ(::chmod(dir().c_str(), 0755), 0);
  for (const auto& e : fs::recursive_directory_iterator(root)) ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
  // The whole tree belongs to uid 65534, except the locked folder, which belongs to root with mode
  // 0700. The walk running as nobody can therefore reach everything except that folder.
  ASSERT_EQ(::chown((root / "old/thumbnails/locked").c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod((root / "old/thumbnails/locked").c_str(), 0700), 0);

  const auto report = morvane::testing::run_in_child({.as_nobody = true}, [&](const morvane::testing::ChildVoice& v) {
    v.say(error_text(move_library(library_paths_for(root / "old"), library_paths_for(root / "new"))));
    return 0;
  });
  // The child may be unable to drop to nobody, and then the test is skipped rather than failed.
  if (report.exit_code == morvane::testing::kChildSetupRefused) GTEST_SKIP() << report.output;
  EXPECT_EQ(report.output, "IO error for operation on " + (root / "old/thumbnails/locked").string() +
                               ": Permission denied\n");
  // The failure leaves no new folder behind.
  EXPECT_FALSE(fs::exists(root / "new"));
}

TEST_F(MoveTest, AMoveKilledAtAnyStepIsFinishedOrUndoneAtTheNextStart) {
  struct Case {
    MoveStep kill_at;
    bool switched;
  };
  // Until the committed step the old library must survive. From committed onwards the new one
  // must.
  const Case cases[] = {{MoveStep::catalog_copy, false},
                        {MoveStep::image_copy, false},
                        {MoveStep::verified, false},
                        {MoveStep::committed, true},
                        {MoveStep::removing_old, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kill_at));
    const fs::path root = dir() / std::to_string(static_cast<int>(c.kill_at));
    const fs::path old_folder = root / "old";
    const fs::path new_folder = root / "new";
    const fs::path data_folder = root / "data";
    make_library(old_folder);
    ASSERT_EQ(run_program({"/bin/cp", "-a", old_folder.string(), (root / "snapshot").string()}).first, 0);
    const auto dump_before = dump_of(old_folder / kLibraryDatabaseName);
    Settings registry;
    registry.libraryDir = old_folder.string();
    registry.libraries = {{old_folder.string(), "Kept", 1}};
    ASSERT_TRUE(save_library_settings(data_folder, registry));

    // The child kills itself with SIGKILL when it reaches the chosen step, so no cleanup in the
    // move code gets to run.
    const auto report = morvane::testing::run_in_child({}, [&](const morvane::testing::ChildVoice&) {
      LibraryGate gate;
      MoveHooks hooks;
      hooks.at_step = [&](MoveStep s) {
        if (s == c.kill_at) ::raise(SIGKILL);
      };
      (void)move_current_library(data_folder, gate, library_paths_for(old_folder), library_paths_for(new_folder),
                                 hooks);
      return 0;
    });
    // The test treats an exit code of -1 as the child having been killed. Any other value means
    // the move ran past the step without stopping.
    ASSERT_EQ(report.exit_code, -1) << "the move was not cut short: " << report.output;

    // Recovery reads what the killed move left in the data folder and either finishes the move or
    // undoes it.
    ASSERT_EQ(error_text(finish_interrupted_library_move(data_folder)), "ok");
    const Settings after = load_library_settings(data_folder);
    // The library that is kept must match the snapshot and the earlier dump, and must keep its
    // registered name. The other folder must be gone entirely.
    const fs::path kept = c.switched ? new_folder : old_folder;
    const fs::path gone = c.switched ? old_folder : new_folder;
    ASSERT_EQ(after.libraries.size(), 1u);
    EXPECT_EQ(after.libraries[0].path, kept.string());
    EXPECT_EQ(after.libraries[0].name, "Kept");
    EXPECT_EQ(after.libraryDir, kept.string());
    EXPECT_EQ(sqlite3_shell(kept / kLibraryDatabaseName, "PRAGMA integrity_check"), "ok\n");
    EXPECT_EQ(dump_of(kept / kLibraryDatabaseName), dump_before);
    EXPECT_EQ(diff_r(root / "snapshot/thumbnails", kept / "thumbnails"), "0:");
    EXPECT_EQ(diff_r(root / "snapshot/previews", kept / "previews"), "0:");
    EXPECT_FALSE(fs::exists(gone)) << gone;
    // A finished journal is not acted on twice.
    EXPECT_EQ(error_text(finish_interrupted_library_move(data_folder)), "ok");
    // The second recovery run removed nothing from the kept library.
    EXPECT_TRUE(fs::exists(kept / kLibraryDatabaseName));
  }
}

}  // namespace
}  // namespace morvane::desktop
