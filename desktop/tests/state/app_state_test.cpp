// The application state against real libraries, a real controller.sqlite
// and the build's stand-in models: the library location, the model
// switches, the working values, the gate, and library activation with a
// failure injected at each step that can fail.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "morvane/desktop/library/console_database.h"
#include "morvane/desktop/library/library_move.h"
#include "morvane/desktop/library/library_registry.h"
#include "morvane/desktop/library/library_settings.h"
#include "state/state_fixture.h"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;
using testing::AppStateTest;
using testing::sqlite3_shell;

// Returns std::nullopt when the setting is unset; it also does so when opening or reading fails,
// and those failures are recorded as test failures.
std::optional<std::string> setting_of(const fs::path& database, std::string_view key) {
  auto db = catalog::open_database(database);
  EXPECT_TRUE(db);
  auto value = get_library_setting(*db, key);
  EXPECT_TRUE(value);
  return value.value_or(std::nullopt);
}

// Writes one library setting; a failure ends only this helper, as a test failure.
void put_setting(const fs::path& database, std::string_view key, const std::string& value) {
  auto db = catalog::open_database(database);
  ASSERT_TRUE(db);
  ASSERT_TRUE(set_library_setting(*db, key, value));
}

// Working values as a command would have left them.
void fill_working_values(AppState& state) {
  // Gives each of the four working values something to hold, so a test can see which of them a
  // reset clears.
  catalog::DupResult result;
  result.selected_ids = {7};
  state.open_result.replace(result);
  state.compare_session.replace(nlohmann::json{{"pair", 1}});
  state.opened_files.replace({{7, "/tmp/seven.jpg"}});
  state.progress_marks.replace({{"agent/folder", ProgressMark{std::chrono::steady_clock::now(), "42%"}}});
}

// Whether each working value is set: open_result and compare_session are present, and opened_files
// and progress_marks are non-empty.
struct Working {
  bool open_result, compare_session, opened_files, progress_marks;
};
Working working_values(const AppState& s) {
  return {s.open_result.copy().has_value(), s.compare_session.copy().has_value(), !s.opened_files.copy().empty(),
          !s.progress_marks.copy().empty()};
}

// libraryDir and isDefault follow the current folder; fallbackFrom and settingsFile keep their
// start values.
TEST_F(AppStateTest, LibraryLocationFollowsTheCurrentFolderWhileFallbackAndLockStayAsStarted) {
  const fs::path elsewhere = dir() / "elsewhere";
  Options options;
  // The fallback is given at start, as if the recorded folder had been unavailable.
  options.fallback_from = dir() / "gone" / "lib";
  auto state = make_state(options);
  LibraryLocation at_start = library_location(*state);
  EXPECT_EQ(at_start.libraryDir, data_dir().string());
  EXPECT_TRUE(at_start.isDefault);
  EXPECT_EQ(at_start.fallbackFrom, (dir() / "gone" / "lib").string());
  EXPECT_EQ(at_start.settingsFile, (data_dir() / "controller.sqlite").string());
  EXPECT_FALSE(at_start.scanRunning);

  set_library_paths(*state, library_at(elsewhere));
  LibraryLocation later = library_location(*state);
  EXPECT_EQ(later.libraryDir, elsewhere.string());
  EXPECT_FALSE(later.isDefault);
  EXPECT_EQ(later.fallbackFrom, at_start.fallbackFrom);

  // A claimed import job counts as a scan; the claim is held to the end of the test.
  auto claim = state->import_job.try_claim();
  ASSERT_TRUE(claim);
  EXPECT_TRUE(library_location(*state).scanRunning);

  // The JSON keeps this key order, and it shows scanRunning false because later was read before
  // the claim.
  EXPECT_EQ(library_location_json(later).dump(),
            nlohmann::ordered_json({{"libraryDir", elsewhere.string()},
                                    {"defaultDir", data_dir().string()},
                                    {"isDefault", false},
                                    {"lockedByEnv", false},
                                    {"settingsFile", (data_dir() / "controller.sqlite").string()},
                                    {"fallbackFrom", (dir() / "gone" / "lib").string()},
                                    {"scanRunning", false}})
                .dump());
  // A default-constructed location gives a null fallbackFrom.
  LibraryLocation none;
  EXPECT_TRUE(library_location_json(none)["fallbackFrom"].is_null());
}

// Trailing slashes and "." components are ignored, but ".." is not resolved: data/../data names
// the data folder yet is not default.
TEST_F(AppStateTest, IsDefaultComparesWrittenComponentsOnly) {
  struct Case {
    std::string suffix;
    bool is_default;
  } cases[] = {{"", true}, {"/", true}, {"//", true}, {"/.", true}, {"/./", true}, {"/../data", false}};
  auto state = make_state();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    LibraryPaths paths = read_library_paths(*state);
    paths.folder = fs::path(data_dir().string() + c.suffix);
    set_library_paths(*state, paths);
    EXPECT_EQ(library_location(*state).isDefault, c.is_default);
  }
}

// SSCD is on with no row, and otherwise only for the row "1" ("true" is off). DINO is on when its
// row is "1" or the variable is exactly "1", so row "0" with variable "1" is on, while "1 " with a
// trailing space counts as off.
TEST_F(AppStateTest, ModelSwitchesReadFromTheLibraryWithTheVariableAsDinoFallback) {
  struct Case {
    std::optional<std::string> sscd_row, dino_row, variable;
    ModelSwitches want;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, {true, false}},
      {"1", "1", std::nullopt, {true, true}},
      {"true", std::nullopt, std::nullopt, {false, false}},
      {"0", "0", "1", {false, true}},
      {std::nullopt, "yes", "1 ", {true, false}},
      {std::nullopt, std::nullopt, "1", {true, true}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(++n);
    // A fresh library per case, lib1 to lib6, so no rows carry over between cases.
    const LibraryPaths lib = library_at(dir() / ("lib" + std::to_string(n)));
    if (c.sscd_row) put_setting(lib.database, kUseSscdKey, *c.sscd_row);
    if (c.dino_row) put_setting(lib.database, kUseDinoKey, *c.dino_row);
    std::map<std::string, std::string, std::less<>> vars;
    if (c.variable) vars["MORVANE_DINOHASH"] = *c.variable;
    auto db = catalog::open_database(lib.database);
    ASSERT_TRUE(db);
    EXPECT_EQ(read_model_switches(*db, base::fixed_env(vars)), c.want);
  }
}

TEST_F(AppStateTest, LoadModelOptionsInstallsModelsLoadedWithTheLibrarysSwitches) {
  auto state = make_state();
  const LibraryPaths current = read_library_paths(*state);
  put_setting(current.database, kUseSscdKey, "0");
  put_setting(current.database, kUseDinoKey, "1");
  // Before loading, SSCD is loaded, despite the rows just written.
  const auto before = read_model_handles(*state);
  ASSERT_TRUE(before->sscd);

  ASSERT_TRUE(load_model_options(*state));
  const auto after = read_model_handles(*state);
  // A new set of handles is installed, not the old one changed.
  EXPECT_NE(after, before);
  EXPECT_FALSE(after->sscd) << "SSCD switched off is not loaded";
  EXPECT_TRUE(after->dino);
  EXPECT_FALSE(state->use_sscd.load());
  EXPECT_TRUE(state->use_dino.load());

  // A library that cannot be opened fails it and installs nothing.
  LibraryPaths broken = current;
  // The database path points at a directory, so opening it fails.
  broken.database = dir() / "a-folder";
  fs::create_directories(broken.database);
  set_library_paths(*state, broken);
  auto failed = load_model_options(*state);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("database error: ")) << failed.error();
  // On failure the handles installed before stay in place.
  EXPECT_EQ(read_model_handles(*state), after);
}

TEST_F(AppStateTest, ConnectionsHoldTheGateSharedAndAMoveRefusesNewOnes) {
  auto state = make_state();
  auto first = open_library_db(*state);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->db.execute("INSERT INTO library_settings(key,value) VALUES('probe','1')"));

  std::atomic<bool> exclusive_taken{false};
  // The mover waits for exclusive hold while the first connection holds the gate shared.
  std::thread mover([&] {
    auto exclusive = state->gate().hold_exclusively();
    exclusive_taken = true;
  });
  // The mover waits for the open connection; from its request on, new
  // connections are refused.
  while (state->gate().try_hold()) std::this_thread::yield();
  auto refused = open_library_db(*state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kLibraryBeingChanged);
  EXPECT_FALSE(exclusive_taken.load());
  // Replacing the connection with an error releases its shared hold, letting the mover through.
  first = std::unexpected(std::string("closed"));
  mover.join();
  EXPECT_TRUE(exclusive_taken.load());
  auto again = open_library_db(*state);
  ASSERT_TRUE(again) << again.error();
}

// Reset clears open_result, compare_session and opened_files, but keeps progress marks, the
// claimed job and the model handles.
TEST_F(AppStateTest, ResetEmptiesTheLibrarysWorkingValuesOnly) {
  auto state = make_state();
  fill_working_values(*state);
  auto claim = state->duplicate_job.try_claim();
  ASSERT_TRUE(claim);
  const auto models = read_model_handles(*state);
  reset_library_state(*state);
  const Working left = working_values(*state);
  EXPECT_FALSE(left.open_result);
  EXPECT_FALSE(left.compare_session);
  EXPECT_FALSE(left.opened_files);
  EXPECT_TRUE(left.progress_marks);
  EXPECT_TRUE(job_running(*state));
  EXPECT_EQ(read_model_handles(*state), models);
}

// Activation cases that start from a third library, with the target known as "Old".
TEST_F(AppStateTest, ActivateLibraryCases) {
  const fs::path other = dir() / "other";
  struct Case {
    std::string label;
    bool locked_by_env;
    bool job_running;
    bool target_is_default;
    std::optional<std::string> name;
    // Expected:
    std::optional<std::string> error;
    // Fields shown as "-" are never read, because error cases stop before them.
    std::string active_row;  // "" for none
    std::optional<std::string> library_name;
    std::string registry_name;
  } cases[] = {
      {"fixed by the variable", true, false, false, "Trips", std::string(kLibraryFixedByEnvText), "-", std::nullopt,
       "-"},
      {"job running", false, true, false, "Trips", std::string(kJobRunningText), "-", std::nullopt, "-"},
      {"another folder, named", false, false, false, "  Trips\t", std::nullopt, other.string(), "Trips", "Trips"},
      {"the default folder", false, false, true, std::nullopt, std::nullopt, "", std::nullopt, ""},
      {"a blank name keeps the recorded one", false, false, false, "   ", std::nullopt, other.string(), "Old",
       "Old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir() / "data");
    fs::remove_all(other);
    // Start in a third library, with the target known as "Old".
    const fs::path start = dir() / "start";
    fs::remove_all(start);
    Options options;
    options.locked_by_env = c.locked_by_env;
    options.current = start;
    auto state = make_state(options);
    // start, then other named "Old", then start again: start is active and other is known by name.
    ASSERT_TRUE(record_active_library(data_dir(), data_dir(), start, std::nullopt));
    ASSERT_TRUE(record_active_library(data_dir(), data_dir(), other, std::string("Old")));
    ASSERT_TRUE(record_active_library(data_dir(), data_dir(), start, std::nullopt));
    const LibraryPaths target = library_at(c.target_is_default ? data_dir() : other);
    // The target library's own name row is also "Old", so a blank name has something to keep.
    if (target.folder == other) put_setting(target.database, kLibraryNameKey, "Old");
    fill_working_values(*state);
    std::optional<JobSlot::Claim> claim;
    // The claim lives until the end of this iteration, so the job counts as running during
    // activation.
    if (c.job_running) claim = state->rules_job.try_claim();

    // Activation needs a change taken from the gate.
    auto change = state->gate().try_begin_change();
    ASSERT_TRUE(change);
    auto done = activate_library(*state, *change, target, c.name);
    const fs::path console = data_dir() / "controller.sqlite";
    const std::string active = sqlite3_shell(console, "SELECT value FROM controller_settings WHERE key='active_library'");
    // On error, the folder, the active row and the working values all stay as they were.
    if (c.error) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), *c.error);
      EXPECT_EQ(read_library_paths(*state).folder, start);
      EXPECT_EQ(active, start.string() + "\n");
      EXPECT_TRUE(working_values(*state).open_result);
      continue;
    }
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_library_paths(*state), target);
    EXPECT_EQ(done->libraryDir, target.folder.string());
    EXPECT_EQ(done->isDefault, c.target_is_default);
    // Activating the default removes the active_library row, so the query prints nothing.
    EXPECT_EQ(active, c.active_row.empty() ? "" : c.active_row + "\n");
    EXPECT_EQ(setting_of(target.database, kLibraryNameKey), c.library_name);
    // COALESCE turns a null name into an empty line.
    EXPECT_EQ(sqlite3_shell(console, "SELECT COALESCE(name,'') FROM known_libraries WHERE path='" +
                                         target.folder.string() + "'"),
              c.registry_name + "\n");
    const Working left = working_values(*state);
    EXPECT_FALSE(left.open_result);
    EXPECT_FALSE(left.compare_session);
    EXPECT_FALSE(left.opened_files);
    EXPECT_TRUE(left.progress_marks);
  }
}

// A cancelled job still blocks a switch until its claim is released.
TEST_F(AppStateTest, AJobThatEndsLetsTheSwitchThrough) {
  auto state = make_state();
  const LibraryPaths target = library_at(dir() / "next");
  auto claim = state->duplicate_job.try_claim();
  ASSERT_TRUE(claim);
  EXPECT_TRUE(state->duplicate_job.cancel());
  auto change = state->gate().try_begin_change();
  ASSERT_TRUE(change);
  auto refused = activate_library(*state, *change, target, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kJobRunningText) << "a cancelled job counts until it empties its slot";
  // Dropping the claim empties the slot; the same change is then used again.
  claim.reset();
  auto done = activate_library(*state, *change, target, std::nullopt);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_library_paths(*state), target);
}

// A failure at each step of an activation that can fail leaves the previous
// library current and registered, with its models and working values.
TEST_F(AppStateTest, AFailedActivationLeavesThePreviousLibraryWhole) {
  // Each case breaks one step of the activation before it runs.
  struct Case {
    std::string label;
    std::function<void(const LibraryPaths& target)> inject;
    std::string error_start;
  } cases[] = {
      {"the new library cannot be opened",
       [](const LibraryPaths& target) {
         // The target's database file is replaced by a directory, so opening it fails.
         fs::remove(target.database);
         fs::create_directories(target.database);
       },
       "database error: "},
      {"the name cannot be stored",
       [](const LibraryPaths& target) {
         auto db = catalog::open_database(target.database);
         ASSERT_TRUE(db);
         // The trigger aborts only the insert of the key 'name', so the library opens but its name
         // cannot be stored.
         ASSERT_TRUE(db->execute("CREATE TRIGGER refuse_name BEFORE INSERT ON library_settings "
                                 "WHEN NEW.key='name' BEGIN SELECT RAISE(ABORT,'name refused'); END"));
       },
       "database error: name refused"},
      {"the registry cannot be saved",
       [this](const LibraryPaths&) {
         auto db = open_controller_db_for_libraries(data_dir());
         ASSERT_TRUE(db);
         // The trigger aborts every insert into known_libraries, so the registry save fails.
         ASSERT_TRUE(db->execute("CREATE TRIGGER refuse_registry BEFORE INSERT ON known_libraries "
                                 "BEGIN SELECT RAISE(ABORT,'registry refused'); END"));
       },
       "could not save settings: database error: registry refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(data_dir());
    fs::remove_all(dir() / "target");
    auto state = make_state();
    // The default library is registered under the name "Home" and stays active.
    ASSERT_TRUE(record_active_library(data_dir(), data_dir(), data_dir(), std::string("Home")));
    const LibraryPaths before = read_library_paths(*state);
    const auto models_before = read_model_handles(*state);
    fill_working_values(*state);
    const LibraryPaths target = library_at(dir() / "target");
    c.inject(target);

    auto change = state->gate().try_begin_change();
    ASSERT_TRUE(change);
    auto done = activate_library(*state, *change, target, std::string("Trips"));
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with(c.error_start)) << done.error();

    EXPECT_EQ(read_library_paths(*state), before);
    EXPECT_EQ(read_model_handles(*state), models_before);
    EXPECT_TRUE(state->use_sscd.load());
    const Working left = working_values(*state);
    EXPECT_TRUE(left.open_result && left.compare_session && left.opened_files && left.progress_marks);
    const Settings registry = load_library_settings(data_dir());
    // An empty libraryDir means the default library is the registered active one.
    EXPECT_FALSE(registry.libraryDir) << "the default library stays the registered one";
    ASSERT_EQ(registry.libraries.size(), 1u);
    EXPECT_EQ(registry.libraries[0].name, "Home");
    auto location = library_location(*state);
    EXPECT_TRUE(location.isDefault);
  }
}

TEST_F(AppStateTest, AMovedLibraryBecomesCurrentAfterTheMoveCommits) {
  const fs::path from = dir() / "from";
  Options options;
  options.current = from;
  auto state = make_state(options);
  ASSERT_TRUE(record_active_library(data_dir(), data_dir(), from, std::string("Photos")));
  // SSCD is switched off in the source library so the test can see the moved switches take effect.
  put_setting(read_library_paths(*state).database, kUseSscdKey, "0");
  fill_working_values(*state);
  // The target is taken as found, not prepared, so the move creates it.
  const LibraryPaths target = library_paths_as_found(dir() / "to");

  // The preparation runs while the move holds the gate exclusively, so it
  // must open the copy directly.
  auto moved = move_current_library(data_dir(), state->gate(), read_library_paths(*state), target,
                                    library_move_hooks(*state));
  // After the commit, the state points at the new folder with the moved library's switches and
  // models, and its working values are cleared.
  ASSERT_TRUE(moved) << moved.error().to_string();
  EXPECT_EQ(read_library_paths(*state).folder, target.folder);
  EXPECT_FALSE(state->use_sscd.load()) << "the moved library's switches came along";
  EXPECT_FALSE(read_model_handles(*state)->sscd);
  EXPECT_FALSE(working_values(*state).open_result);
  // The registry records the new folder as active.
  EXPECT_EQ(load_library_settings(data_dir()).libraryDir, target.folder.string());
  // The gate is free again, so a new connection opens.
  auto connection = open_library_db(*state);
  ASSERT_TRUE(connection) << connection.error();
}

}  // namespace
}  // namespace morvane::desktop
