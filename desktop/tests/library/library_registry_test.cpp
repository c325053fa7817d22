/*
 * Checks how the desktop library registry is loaded and saved. On first load, a legacy JSON
 * settings file is taken over into the console SQLite database, and later loads read the registry
 * from that database. The RegistryTest fixture reads the known_libraries and controller_settings
 * tables through the sqlite3 shell, so expectations compare against rows as the shell prints them
 * rather than through the code under test. Other tests check that the settings file is never
 * rewritten and that a save killed mid-way leaves one registry whole. They also cover folder-based
 * path equality behind remember, forget and name lookup, and the order of the library list.
 */
#include "morvane/desktop/library/library_registry.h"

#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <csignal>

#include <gtest/gtest.h>

#include "forked_child.h"
#include "library/library_fixture.h"
#include "morvane/desktop/library/console_database.h"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;

using testing::LibraryTest;
using testing::read_text;
using testing::sqlite3_shell;
using testing::write_text;

// data() is the folder handed to load_library_settings and save_library_settings, and console() is
// the database file those calls keep inside it.
class RegistryTest : public LibraryTest {
 protected:
  fs::path data() const { return dir() / "data"; }
  fs::path console() const { return data() / kConsoleDatabaseName; }
  std::string stored_list() const {
    // Columns are joined with '|' and a null name prints as '-', so "/L2|-|-3" reads as path /L2,
    // no name, lastOpenedMs -3, and an empty table prints as "".
    return sqlite3_shell(console(), "SELECT path||'|'||ifnull(name,'-')||'|'||last_opened_ms FROM known_libraries");
  }
  std::string stored_active() const {
    // Prints the stored active folder followed by a newline, or "" when no active_library row
    // exists, which is how a default-library choice shows.
    return sqlite3_shell(console(), "SELECT value FROM controller_settings WHERE key='active_library'");
  }
};

// A file that is malformed anywhere (repeated key, fractional time, trailing text) imports
// nothing, so list, active folder and useSscd stay empty. A well-formed file is imported field by
// field.
TEST_F(RegistryTest, SettingsFileIsTakenOverIntoTheConsoleDatabaseOrIgnoredWhole) {
  struct Case {
    const char* name;
    const char* json;
    const char* list;    // known_libraries as the shell prints it
    const char* active;  // active_library as the shell prints it
    // nullopt when the file was refused or the key held null; otherwise the imported switch value.
    std::optional<bool> use_sscd;
  };
  // In "whole file", the second entry has no name and keeps its negative time, and the unknown key
  // "other" is skipped. In "entry without path" the row is stored with an empty path. In "one path
  // twice" the first entry wins.
  const Case cases[] = {
      {"whole file",
       R"({"libraries":[{"path":"/L1","name":"One","lastOpenedMs":7},{"path":"/L2","lastOpenedMs":-3}],)"
       R"("libraryDir":"/L1","useSscd":true,"other":1})",
       "/L1|One|7\n/L2|-|-3\n", "/L1\n", true},
      {"repeated key", R"({"libraryDir":"/L1","libraryDir":"/L2","useSscd":true})", "", "", std::nullopt},
      {"fractional time", R"({"libraries":[{"path":"/L1","lastOpenedMs":1.5}],"useSscd":false})", "", "",
       std::nullopt},
      {"trailing text", R"({"libraryDir":"/L1"} x)", "", "", std::nullopt},
      {"null folder", R"({"libraries":[{"path":"/L1"}],"libraryDir":null,"useSscd":null})", "/L1|-|0\n", "",
       std::nullopt},
      {"entry without path", R"({"libraries":[{"name":"N"}]})", "|N|0\n", "", std::nullopt},
      {"one path twice", R"({"libraries":[{"path":"/L1","name":"first"},{"path":"/L1","name":"second"}]})",
       "/L1|first|0\n", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the whole data folder drops the console database left by the previous case, so each
    // case starts from the settings file alone.
    fs::remove_all(data());
    write_text(data() / kLegacySettingsName, c.json);
    const Settings loaded = load_library_settings(data());
    EXPECT_EQ(loaded.useSscd, c.use_sscd);
    EXPECT_EQ(stored_list(), c.list);
    EXPECT_EQ(stored_active(), c.active);
    // A second load reads the same registry back from the database.
    EXPECT_EQ(load_library_settings(data()), loaded);
  }
}

// After a save, the database is what a load trusts. A cleared active folder and an emptied list
// must not be refilled from the file's old /L1.
TEST_F(RegistryTest, DefaultLibraryAndForgettingTheLastOneSurviveARestart) {
  write_text(data() / kLegacySettingsName,
             R"({"libraries":[{"path":"/L1","name":"One"}],"libraryDir":"/L1","useDino":false})");
  Settings settings = load_library_settings(data());
  ASSERT_EQ(settings.libraryDir, "/L1");

  // nullopt must be stored as no active row, so the reload below returns nullopt instead of
  // falling back to the file's "/L1".
  settings.libraryDir.reset();  // back to the default library
  ASSERT_TRUE(save_library_settings(data(), settings));
  settings = load_library_settings(data());
  EXPECT_EQ(settings.libraryDir, std::nullopt);
  EXPECT_EQ(settings.libraries.size(), 1u);

  // Saving an empty list is a real state. The reload must not treat the empty table as not yet
  // migrated and import the file again.
  forget_library_entry(settings.libraries, "/L1");
  ASSERT_TRUE(save_library_settings(data(), settings));
  settings = load_library_settings(data());
  EXPECT_TRUE(settings.libraries.empty());
  EXPECT_EQ(settings.libraryDir, std::nullopt);
  EXPECT_EQ(stored_list(), "");

  // Later edits of the file still reach the model switches, nothing else.
  write_text(data() / kLegacySettingsName, R"({"libraries":[{"path":"/L9"}],"libraryDir":"/L9","useDino":true})");
  // The file now names /L9 as library and active folder, but only its useDino switch is taken.
  settings = load_library_settings(data());
  EXPECT_TRUE(settings.libraries.empty());
  EXPECT_EQ(settings.libraryDir, std::nullopt);
  EXPECT_EQ(settings.useDino, true);
}

TEST_F(RegistryTest, SettingsFileIsNeverWritten) {
  const std::string json = R"({"libraries":[{"path":"/L1"}],"libraryDir":"/L1"})";
  write_text(data() / kLegacySettingsName, json);
  const auto file = data() / kLegacySettingsName;
  // atime 0 and mtime 1000000 seconds. A rewrite within the same second would still move mtime
  // away from this known old value.
  const struct timespec old_times[2] = {{0, 0}, {1000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old_times, 0), 0);

  Settings settings = load_library_settings(data());
  remember_library(settings.libraries, "/L2", "Two");
  settings.libraryDir = "/L2";
  // Both a save with a changed registry and a second load must leave the file's time and bytes as
  // they were.
  ASSERT_TRUE(save_library_settings(data(), settings));
  (void)load_library_settings(data());

  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000);
  EXPECT_EQ(read_text(file), json);
}

TEST_F(RegistryTest, ASaveKilledBetweenStatementsLeavesTheOldOrTheNewRegistryWhole) {
  Settings before;
  before.libraryDir = "/old";
  // before holds three entries named "old" with times 0 to 2, and after holds four unnamed entries
  // with times 10 to 13. Either state is easy to recognise in the shell output.
  for (int i = 0; i < 3; ++i) before.libraries.push_back({"/old" + std::to_string(i), "old", i});
  Settings after;
  after.libraryDir = "/new";
  for (int i = 0; i < 4; ++i) after.libraries.push_back({"/new" + std::to_string(i), std::nullopt, 10 + i});
  ASSERT_TRUE(save_library_settings(data(), before));
  const std::string old_list = stored_list();
  const std::string old_active = stored_active();

  // The update hook sees each inserted list row; the kill lands after the
  // active folder changed and the old list was emptied.
  for (int kill_at = 1; kill_at <= 5; ++kill_at) {
    // kill_at is the number of update-hook calls the child lets pass; the call that brings the
    // count to zero raises SIGKILL. Either the old or the new registry is accepted for each
    // kill_at, but never a mixture.
    SCOPED_TRACE(kill_at);
    // The save runs in a child process so SIGKILL ends only that process; this process then
    // inspects the tables through the shell.
    const auto report = morvane::testing::run_in_child({}, [&](const morvane::testing::ChildVoice&) {
      auto db = open_controller_db_for_libraries(data());
      // Exit codes 2 (open failed) and 3 (save failed) differ from success 0, so the ASSERT at the
      // else branch shows which step broke.
      if (!db) return 2;
      // The hook is a captureless lambda passed as a plain function pointer, so it cannot capture
      // kill_at; a function-local static is reachable from it.
      static int changes;
      changes = kill_at;
      sqlite3_update_hook(
          db->handle(),
          [](void*, int, const char*, const char*, sqlite3_int64) {
            if (--changes == 0) ::raise(SIGKILL);
          },
          nullptr);
      return save_library_registry(*db, after) ? 0 : 3;
    });
    const std::string list = stored_list();
    const std::string active = stored_active();
    // An exit code of -1 is taken as the child having been killed. Nothing from the interrupted
    // save may show, so both tables must equal the old snapshot exactly.
    if (report.exit_code == -1) {
      EXPECT_EQ(list, old_list);
      EXPECT_EQ(active, old_active);
    } else {
      ASSERT_EQ(report.exit_code, 0) << report.output;
      EXPECT_EQ(active, "/new\n");
      EXPECT_EQ(list, "/new0|-|10\n/new1|-|11\n/new2|-|12\n/new3|-|13\n");
      // Restores the old registry so the next kill_at starts from the same before state.
      ASSERT_TRUE(save_library_settings(data(), before));
    }
  }
}

// Entries are matched by the folder a path names, not by its spelling. Blank names never replace a
// stored name, and names are trimmed.
TEST_F(RegistryTest, RememberForgetAndNameLookUpFollowTheFolderNotItsText) {
  fs::create_directories(dir() / "lib");
  std::vector<LibraryEntry> entries{{(dir() / "lib").string(), "Named", 1}, {"/elsewhere", std::nullopt, 2}};

  // "lib/" matches the stored "lib" entry, so no entry is added. The all-blank name leaves "Named"
  // in place while lastOpenedMs is refreshed past its old value of 1.
  remember_library(entries, (dir() / "lib/").string(), "   ");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "Named");
  EXPECT_GT(entries[0].lastOpenedMs, 1);
  EXPECT_EQ(library_name_for(entries, (dir() / "./lib").string()), "Named");

  // Non-breaking space, blanks and a tab are trimmed, giving "New". An unknown folder is appended
  // at the end of the list.
  remember_library(entries, "/new", "\u00a0 New \t");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].path, "/new");
  EXPECT_EQ(entries[2].name, "New");

  // "/elsewhere" does not exist on disk, yet the trailing-slash spelling still matches it through
  // the written components.
  forget_library_entry(entries, "/elsewhere/");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].path, "/new");
}

// Existing paths are compared as the files they lead to (symlink, "..", bind mount). Otherwise the
// written components are compared case-sensitively, with only "/" as a separator.
TEST_F(RegistryTest, PathsEqualComparesFilesThenWrittenComponents) {
  const fs::path folder = dir() / "folder";
  fs::create_directories(folder);
  fs::create_directories(dir() / "other");
  fs::create_directory_symlink(folder, dir() / "link");
  struct Case {
    std::string a, b;
    bool equal;
  };
  // Repeated slashes, "." and a trailing slash do not change the components. A backslash,
  // different letter case or a missing leading "/" do.
  const Case cases[] = {
      {"a\\b", "a/b", false},
      {"/x//y/./z/", "/x/y/z", true},
      {"/X/y", "/x/y", false},
      {"x/y", "/x/y", false},
      {folder.string(), (dir() / "link").string(), true},
      {folder.string(), (dir() / "other/../folder").string(), true},
      {folder.string(), (dir() / "other").string(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths_equal(c.a, c.b), c.equal) << c.a << " against " << c.b;
  }

  // A bind mount shows the same folder under a second name.
  const auto report = morvane::testing::run_with_private_mounts([&](const morvane::testing::ChildVoice& voice) {
    const fs::path mount_point = dir() / "bound";
    fs::create_directories(mount_point);
    if (::mount(folder.c_str(), mount_point.c_str(), nullptr, MS_BIND, nullptr) != 0) voice.fail("bind mount");
    // Success needs paths_equal to see one folder while path_texts_equal sees two different texts,
    // so the match can only come from the file identity.
    return paths_equal(folder, mount_point) && !path_texts_equal(folder, mount_point) ? 0 : 1;
  });
  // When the child could not set up private mounts, the test is skipped with the child's output
  // instead of failing.
  if (report.exit_code == morvane::testing::kChildSetupRefused) GTEST_SKIP() << report.output;
  EXPECT_EQ(report.exit_code, 0) << report.output;
}

// The current row comes first whatever its time, then newer times, then names compared
// lower-cased. Among the time-9 rows this gives "alph" < "alpha" < "beta", and Aardvark, with time
// 3, comes last.
TEST(LibraryListTest, SortsCurrentThenNewestThenByLowerCasedName) {
  std::vector<LibraryListRow> rows{
      {true, 5, "Zed"}, {false, 9, "beta"}, {false, 9, "Alpha"}, {false, 3, "Aardvark"}, {false, 9, "alph"}};
  sort_library_list(rows);
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Zed", "alph", "Alpha", "beta", "Aardvark"}));
}

}  // namespace
}  // namespace morvane::desktop
