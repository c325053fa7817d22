// The set-up hook: in process with a replaced environment for its cases,
// and through the real program with the real ExifTool and the build's
// stand-in models, its databases read back with the sqlite3 shell.
#include "morvane/desktop/program/desktop_setup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "library/library_fixture.h"
#include "morvane/desktop/library/console_database.h"
#include "morvane/desktop/library/library_registry.h"
#include "morvane/desktop/media/media_pool.h"
#include "morvane/desktop/state/model_status.h"
#include "support/fake_desktop.h"
#include "support/running_morvane.h"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;
using testing::LibraryTest;
using testing::sqlite3_shell;

using Vars = std::map<std::string, std::string, std::less<>>;

// Output of one set-up run, one entry per callback call, kept in the order the set-up wrote it.
struct Lines {
  std::vector<std::string> out, err;
};

// A paired agent whose counters the start must reset.
void add_agent(const fs::path& data_dir) {
  // Inserts one agent row with non-zero session counters and a future next_poll_at, so tests can
  // see which columns a start zeroes and that bytes_sent (900) is kept; a failed ASSERT here
  // returns only from this helper, not from the calling test.
  auto db = open_controller_db_for_libraries(data_dir);
  ASSERT_TRUE(db) << db.error().to_string();
  ASSERT_TRUE(db->execute(
      "INSERT INTO agents(agent_id,console_id,name,endpoint,fingerprint,ca_cert_pem,client_cert_pem,key_path,"
      "created_at,session_bytes_sent,session_bytes_received,next_poll_at,bytes_sent) "
      "VALUES('a1','c1','Attic','https://attic:7443','ff','ca','cert','/k',1,500,700,1999999999,900)"));
}

// Fixture on LibraryTest, whose dir() is the per-test folder; data() is the data folder under it
// that every run_setup passes as data_dir.
class DesktopSetupTest : public LibraryTest {
 protected:
  fs::path data() const { return dir() / "data"; }

  // The set-up's result, the lines it wrote and the AppState left in the app; tests assert state
  // is non-null before reading it.
  struct Run {
    std::expected<void, std::string> result;
    Lines lines;
    std::shared_ptr<AppState> state;
  };

  // The hook as the program runs it, with only the given variables (and a
  // PATH with ExifTool when `with_exiftool`) and an injected processor count.
  Run run_setup(Vars vars, bool with_exiftool, std::size_t processors = 4) {
    // ExifTool is looked up only through this PATH: the system bin folders when wanted, otherwise
    // a folder under the test directory that this file never creates, so nothing is found.
    if (with_exiftool) vars.emplace("PATH", "/usr/bin:/bin");
    else vars.emplace("PATH", (dir() / "empty-path").string());
    // The exit callback does nothing, so nothing the set-up asks of it can end the test process.
    AppHandle app(AppHandle::Setup{.data_dir = data(), .resource_dir = dir() / "share" / "morvane", .exit = [] {}});
    Run run;
    // Both callbacks capture run by reference; they are only called during desktop_setup below,
    // while run and app are still alive.
    DesktopOutput output{.out = [&](std::string_view l) { run.lines.out.emplace_back(l); },
                         .err = [&](std::string_view l) { run.lines.err.emplace_back(l); }};
    // The environment is built only from vars by fixed_env, never from the test process, and
    // processors is a lambda returning the injected count (4 by default).
    run.result = desktop_setup(app, output,
                               SetupEnvironment{.env = base::fixed_env(vars),
                                                .processors = [processors] { return processors; }});
    // Read back after the hook returns, whether it succeeded or not.
    run.state = app.state().get<AppState>();
    return run;
  }

  // The key is pasted into the SQL between quotes, so it must not contain a quote; the shell
  // prints the value followed by a newline, or nothing when no row matches.
  std::string row(const fs::path& database, const std::string& key) {
    return sqlite3_shell(database, "SELECT value FROM library_settings WHERE key='" + key + "'");
  }
};

// A plain start with no variables and ExifTool on PATH: the default library is the data folder
// itself.
TEST_F(DesktopSetupTest, DefaultLibraryWithModelsSwitchesAndCounters) {
  fs::create_directories(data());
  add_agent(data());
  auto run = run_setup({}, true);
  ASSERT_TRUE(run.result) << run.result.error();
  ASSERT_TRUE(run.state);

  // Exactly three lines, in this order: library, exiftool, models.
  ASSERT_EQ(run.lines.out.size(), 3u);
  EXPECT_EQ(run.lines.out[0], "library: " + data().string());
  EXPECT_TRUE(run.lines.out[1].starts_with("exiftool: /")) << run.lines.out[1];
  EXPECT_EQ(run.lines.out[2], "models: sscd: loaded (CPU), dinohash: absent");
  // The message after << is evaluated only when the check fails, that is when err is non-empty, so
  // err[0] is then a valid index.
  EXPECT_TRUE(run.lines.err.empty()) << run.lines.err[0];

  const fs::path library = data() / "library.sqlite";
  EXPECT_EQ(sqlite3_shell(library, "PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(row(library, "use_sscd"), "1\n");
  EXPECT_EQ(row(library, "use_dino"), "0\n");
  EXPECT_TRUE(fs::is_directory(data() / "thumbnails"));
  const fs::path console = data() / "controller.sqlite";
  // The default folder is recorded as a known library, yet no active_library row is written for
  // it.
  EXPECT_EQ(sqlite3_shell(console, "SELECT path FROM known_libraries"), data().string() + "\n");
  EXPECT_EQ(sqlite3_shell(console, "SELECT count(*) FROM controller_settings WHERE key='active_library'"), "0\n");
  // From the row added by add_agent (500, 700, 1999999999, 900): the session counters and
  // next_poll_at come back 0 while bytes_sent keeps 900.
  EXPECT_EQ(sqlite3_shell(console,
                          "SELECT session_bytes_sent,session_bytes_received,next_poll_at,bytes_sent FROM agents"),
            "0|0|0|900\n");

  const AppState& state = *run.state;
  EXPECT_EQ(state.data_dir, data());
  EXPECT_EQ(state.default_library_dir, data());
  EXPECT_FALSE(state.locked_by_env);
  EXPECT_FALSE(state.fallback_from);
  ASSERT_TRUE(state.exiftool);
  EXPECT_EQ("exiftool: " + state.exiftool->script.string(), run.lines.out[1]);
  ASSERT_TRUE(state.media_pool);
  // The thread count follows the injected processor count of 4, giving 3.
  EXPECT_EQ(state.media_pool->thread_count(), 3u) << "four processors give three media threads";
  EXPECT_EQ(read_library_paths(state), library_paths_as_found(data()));
  const ModelStatus status = model_status(state);
  EXPECT_TRUE(status.sscd);
  EXPECT_TRUE(status.standIn);
  EXPECT_FALSE(status.dinohash);
  // The model folders equal those computed from the resource root with an empty environment.
  EXPECT_EQ(state.model_dirs, catalog::models_dir(catalog::resource_root(), base::fixed_env({})));
}

// The cases of a start, each on a fresh data folder.
TEST_F(DesktopSetupTest, StartCases) {
  // One start scenario. arrange prepares the folders before the run. The expected fields default
  // to the plain default-library outcome, through add() and the member initialisers, so each case
  // sets only what differs.
  struct Case {
    std::string label;
    std::function<void(const fs::path& root)> arrange;
    Vars vars;
    bool with_exiftool = true;
    // Expected:
    std::optional<std::string> error;  // "{root}" stands for the test folder
    std::string library;               // the opened folder
    std::vector<std::string> err_lines;
    std::string models = "models: sscd: loaded (CPU), dinohash: absent";
    std::string use_dino_row = "0\n";
    std::optional<std::string> fallback_from;
  };
  // Writes a registry whose active folder is folder, as an earlier run would have left it.
  const auto record = [](const fs::path& root, const fs::path& folder) {
    Settings settings;
    settings.libraryDir = folder.string();
    ASSERT_TRUE(save_library_settings(root / "data", settings));
  };
  std::vector<Case> cases;
  // Returns a reference into cases, used only until the next add, since push_back may reallocate
  // and invalidate it; each case's block scope ends its use.
  const auto add = [&](std::string label) -> Case& {
    cases.push_back(Case{});
    cases.back().label = std::move(label);
    cases.back().library = "{root}/data";
    return cases.back();
  };
  {
    // Without ExifTool the start still succeeds, with exactly one warning line.
    Case& c = add("no ExifTool");
    c.with_exiftool = false;
    c.err_lines = {std::string(kExifToolMissingWarning)};
  }
  {
    // use_dino_row stays "0": the variable turns DINO on without writing it into the library.
    Case& c = add("MORVANE_DINOHASH=1 turns DINO on for the run only");
    c.vars = {{"MORVANE_DINOHASH", "1"}};
    c.models = "models: sscd: loaded (CPU), dinohash: loaded (CPU)";
  }
  {
    // Only the parent of lib is missing, so the folder cannot be created; the start warns and
    // opens the default, naming the folder in both the warning and fallback_from.
    Case& c = add("a recorded library under a missing parent falls back to the default");
    c.arrange = [&](const fs::path& root) { record(root, root / "unplugged" / "lib"); };
    c.err_lines = {"warning: library at {root}/unplugged/lib unavailable ({root}/unplugged/lib is not available); "
                   "using the default location"};
    c.fallback_from = "{root}/unplugged/lib";
  }
  {
    // Here the parent dir() exists, so the recorded folder is created and opened.
    Case& c = add("a recorded folder whose parent exists is created");
    c.arrange = [&](const fs::path& root) { record(root, root / "new-lib"); };
    c.library = "{root}/new-lib";
  }
  {
    // Uses dir() directly; expand() turns "{root}" into the same prefix. A fixed library that
    // cannot be made is an error, not a fallback.
    Case& c = add("MORVANE_DATA_DIR under a missing parent");
    c.vars = {{"MORVANE_DATA_DIR", (dir() / "nowhere" / "lib").string()}};
    c.error = "{root}/nowhere/lib is not available";
  }
  {
    Case& c = add("MORVANE_DATA_DIR fixes the library");
    c.vars = {{"MORVANE_DATA_DIR", (dir() / "fixed").string()}};
    c.library = "{root}/fixed";
  }
  {
    // settings.json in the data folder sets both switches, and DINO's value is written into the
    // library as "1".
    Case& c = add("settings.json turns DINO on and SSCD off, and the choice is stored");
    c.arrange = [](const fs::path& root) {
      testing::write_text(root / "data" / "settings.json", R"({"useDino": true, "useSscd": false})");
    };
    c.models = "models: sscd: absent, dinohash: loaded (CPU)";
    c.use_dino_row = "1\n";
  }
  {
    // A directory where the database file should be makes opening fail; only the error's prefix is
    // compared.
    Case& c = add("an unopenable controller.sqlite");
    c.arrange = [](const fs::path& root) { fs::create_directories(root / "data" / "controller.sqlite"); };
    c.error = "database error: ";
  }
  const auto expand = [&](std::string text) {
    // Replaces every "{root}" (6 characters) with the test folder, searching again from the start
    // after each replacement.
    for (std::size_t at; (at = text.find("{root}")) != std::string::npos;) text.replace(at, 6, dir().string());
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts clean: every folder any case may create is removed, then the data folder is
    // made again.
    for (const char* name : {"data", "new-lib", "fixed", "unplugged"}) fs::remove_all(dir() / name);
    fs::create_directories(data());
    if (c.arrange) c.arrange(dir());
    // Vars are passed by value, so the PATH that run_setup adds does not alter c.vars.
    auto run = run_setup(c.vars, c.with_exiftool);
    if (c.error) {
      ASSERT_FALSE(run.result);
      EXPECT_TRUE(run.result.error().starts_with(expand(*c.error))) << run.result.error();
      // With the variable set, an empty err shows no fallback warning was produced, so the default
      // was not tried.
      if (c.vars.contains("MORVANE_DATA_DIR")) {
        EXPECT_TRUE(run.lines.err.empty()) << "no default library is tried";
      }
      continue;
    }
    ASSERT_TRUE(run.result) << run.result.error();
    ASSERT_TRUE(run.state);
    const fs::path library = expand(c.library);
    // Only the first and last lines are compared; the line between them is not checked here.
    ASSERT_FALSE(run.lines.out.empty());
    EXPECT_EQ(run.lines.out.front(), "library: " + library.string());
    EXPECT_EQ(run.lines.out.back(), c.models);
    std::vector<std::string> want_err;
    for (const auto& line : c.err_lines) want_err.push_back(expand(line));
    EXPECT_EQ(run.lines.err, want_err);
    EXPECT_EQ(run.state->exiftool.has_value(), c.with_exiftool);
    // fallbackFrom is set only in the case whose recorded folder was unavailable.
    EXPECT_EQ(library_location(*run.state).fallbackFrom,
              c.fallback_from ? std::optional<std::string>(expand(*c.fallback_from)) : std::nullopt);
    EXPECT_EQ(run.state->locked_by_env, c.vars.contains("MORVANE_DATA_DIR"));
    EXPECT_EQ(sqlite3_shell(library / "library.sqlite", "PRAGMA integrity_check"), "ok\n");
    EXPECT_EQ(row(library / "library.sqlite", "use_dino"), c.use_dino_row);
    EXPECT_TRUE(fs::is_directory(library / "thumbnails"));
    // The registry's active folder is never changed by a start.
    const Settings registry = load_library_settings(data());
    // The registry still names the unavailable folder, so the next start tries it again.
    if (c.fallback_from) {
      EXPECT_EQ(registry.libraryDir, expand(*c.fallback_from)) << "tried again at the next start";
    }
    // With MORVANE_DATA_DIR set, the registry gains no library at all.
    if (c.vars.contains("MORVANE_DATA_DIR")) {
      EXPECT_TRUE(registry.libraries.empty()) << "a fixed library is not recorded";
    }
  }
}

TEST_F(DesktopSetupTest, AnInterruptedMoveIsUndoneBeforeALibraryIsPicked) {
  fs::create_directories(data());
  // A complete library under dir()/half stands for the part-finished copy of a move.
  const LibraryPaths half_copy = library_paths_as_found(dir() / "half");
  {
    auto prepared = prepare_library(half_copy.folder);
    ASSERT_TRUE(prepared);
  }
  auto console = open_controller_db_for_libraries(data());
  ASSERT_TRUE(console);
  // The journal of a move cut short while copying into `half`.
  ASSERT_TRUE(console->execute("INSERT INTO controller_settings(key,value) VALUES ('library_move_from','" +
                               data().string() + "'),('library_move_to','" + half_copy.folder.string() +
                               "'),('library_move_state','copying')"));
  // The console connection is closed before the set-up opens the same database.
  console->close();
  auto run = run_setup({}, true);
  ASSERT_TRUE(run.result) << run.result.error();
  // The start succeeded and the copy's database is gone, so the journalled move was rolled back
  // before the library was opened.
  EXPECT_FALSE(fs::exists(half_copy.database)) << "the half copy is removed";
}

// The whole program: the address line, then the set-up's lines.
TEST_F(DesktopSetupTest, TheProgramReportsWhatItFound) {
  fs::create_directories(data());
  add_agent(data());
  // The real program as a child process, with no window and the data folder given on the command
  // line.
  auto running = testing::RunningMorvane::start({"--no-window", "--data-dir", data().string()});
  ASSERT_TRUE(running);
  // page() yields the bridge once the address line is out; on failure the first line is shown.
  ASSERT_TRUE(running->page()) << running->first_line();
  // The expected ExifTool path is computed from the same resource root the program uses.
  const auto exiftool = catalog::find_exiftool(catalog::resource_root());
  ASSERT_TRUE(exiftool);
  EXPECT_EQ(running->next_stdout_line(), "library: " + data().string());
  EXPECT_EQ(running->next_stdout_line(), "exiftool: " + exiftool->script.string());
  EXPECT_EQ(running->next_stdout_line(), "models: sscd: loaded (CPU), dinohash: absent");
  // SIGTERM to the whole process group is a normal way out, so the exit code must be 0.
  running->child().kill_group(SIGTERM);
  EXPECT_EQ(running->child().wait(), 0u);
  EXPECT_EQ(running->stderr_so_far(), "") << "no warning on a start with everything in place";
  EXPECT_EQ(sqlite3_shell(data() / "library.sqlite", "PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(sqlite3_shell(data() / "library.sqlite", "SELECT key, value FROM library_settings ORDER BY key"),
            "use_dino|0\nuse_sscd|1\n");
  // The real program also zeroes the counters of the agent added by add_agent.
  EXPECT_EQ(sqlite3_shell(data() / "controller.sqlite",
                          "SELECT session_bytes_sent, session_bytes_received, next_poll_at FROM agents"),
            "0|0|0\n");
}

TEST_F(DesktopSetupTest, TheProgramEndsWhenTheSetUpFails) {
  // ScopedEnv sets the variable in this process, so the child inherits it.
  test_support::ScopedEnv env;
  env.set("MORVANE_DATA_DIR", (dir() / "nowhere" / "lib").native());
  auto running = testing::RunningMorvane::start({"--no-window", "--data-dir", data().string()});
  ASSERT_TRUE(running);
  // The set-up's error text, prefixed as run_desktop reports it, is the whole stderr output.
  const std::string line = "Failed to setup app: " + (dir() / "nowhere" / "lib").string() + " is not available\n";
  EXPECT_TRUE(running->stderr_says(line));
  EXPECT_EQ(running->stderr_so_far(), line);
  // Exit code 1, and the missing parent was not created along the way.
  EXPECT_EQ(running->child().wait(), 1u);
  EXPECT_FALSE(fs::exists(dir() / "nowhere"));
}

}  // namespace
}  // namespace morvane::desktop
