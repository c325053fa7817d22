// The library list, the library report and the model switches on a real
// AppState over real catalogues, with the build's stand-in models and a
// model file that is no model; figures checked with the sqlite3 shell.
#include "morvane/desktop/commands/library_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "morvane/catalog/inference/descriptor_models.h"
#include "morvane/desktop/library/library_registry.h"
#include "morvane/desktop/library/library_settings.h"
#include "state/state_fixture.h"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;
using testing::make_catalogue;
using testing::sqlite3_shell;
using testing::read_text;
using testing::write_text;

// Fixture for the library commands on a real AppState: it can write the registry's library list
// directly, look up one row of a listing by folder, and build a state whose models come from
// chosen folders rather than the fixture's defaults.
class LibraryCommandsTest : public testing::AppStateTest {
 protected:
  // Replaces the whole registered list with these entries through save_library_settings under
  // data_dir(). The ASSERT inside this void helper returns only from the helper, so a failed save
  // shows up as a test failure but the calling test body keeps running.
  void register_libraries(const std::vector<LibraryEntry>& entries) {
    Settings settings;
    settings.libraries = entries;
    auto saved = save_library_settings(data_dir(), settings);
    ASSERT_TRUE(saved) << saved.error().to_string();
  }
  // Matches on the exact native path string, so a trailing slash or another spelling of the same
  // folder is not found; nullptr means the folder is absent from the listing.
  static const LibraryListItem* find_item(const std::vector<LibraryListItem>& items, const fs::path& folder) {
    for (const auto& item : items) {
      if (item.path == folder.native()) return &item;
    }
    return nullptr;
  }
  // Starts from the default library with SSCD loaded and DINO off, both in the loaded models and
  // in the use_sscd/use_dino flags. Every model case therefore begins in the same state, and
  // set_model_options is what changes it.
  std::shared_ptr<AppState> state_with_models(const std::vector<fs::path>& model_dirs) {
    const LibraryPaths current = library_at(data_dir());
    return std::make_shared<AppState>(AppStateInit{
        .data_dir = data_dir(),
        .default_library_dir = data_dir(),
        .model_dirs = model_dirs,
        .fallback_from = std::nullopt,
        .exiftool = std::nullopt,
        .media_pool = nullptr,
        .locked_by_env = false,
        .library_paths = current,
        .models = load_models(model_dirs, ModelSwitches{true, false}),
        .use_sscd = true,
        .use_dino = false,
        .env = base::fixed_env({}),
    });
  }
};

// With nothing registered, the listing still yields exactly one row: data_dir() as the current and
// default library, available, never opened (lastOpenedMs 0) and with zero files and sources.
TEST_F(LibraryCommandsTest, ListOfAnEmptyRegistryHoldsTheDefaultLibraryAsCurrent) {
  auto state = make_state();
  const auto items = list_libraries(*state);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].path, data_dir().native());
  EXPECT_EQ(items[0].name, "Default library");
  EXPECT_TRUE(items[0].isCurrent);
  EXPECT_TRUE(items[0].isDefault);
  EXPECT_TRUE(items[0].available);
  EXPECT_EQ(items[0].lastOpenedMs, 0);
  EXPECT_EQ(items[0].files, 0);
  EXPECT_EQ(items[0].sources, 0);

  // Pins the key order of each row object, not only the keys, because the page reads these objects
  // as they arrive.
  const auto json = library_list_json(items);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "name", "isCurrent", "isDefault", "available", "lastOpenedMs",
                                            "files", "sources"}));
}

// Six registered entries cover each way a folder can look on disk. The expected order puts the
// default library first, then lastOpenedMs from 500 down to 200, and puts the two entries tied at
// 100 as Alpha before beta even though beta was registered first.
TEST_F(LibraryCommandsTest, ListProbesEveryLibraryOnDiskAndNamesIt) {
  auto state = make_state();
  // A catalogue with an empty stored name, registered as Holidays.
  const fs::path holidays = dir() / "holidays";
  // A stored name of '' in the catalogue's own settings wins over the registered "Holidays", so
  // the listed name is the empty string.
  make_catalogue(library_at(holidays).database);
  ASSERT_TRUE(sqlite3_shell(holidays / "library.sqlite",
                            "INSERT INTO library_settings(key,value) VALUES('name','');")
                  .empty());
  // Nothing on disk any more.
  const fs::path gone = dir() / "gone";
  // A default-named folder whose catalogue is no database.
  const fs::path pictures = dir() / "Pictures" / "Morvane Library";
  // The folder exists, so the row is available, but the catalogue cannot be read, so files and
  // sources come out as null rather than zero.
  write_text(pictures / "library.sqlite", "not a database at all, just text");
  // library.sqlite is a folder; the older catalogue file holds the counts.
  const fs::path legacy = dir() / "legacy";
  // library.sqlite is a directory here, so the counts can only come from catalog.sqlite beside it:
  // 3 files and 2 sources, the same as the modern Holidays catalogue.
  fs::create_directories(legacy / "library.sqlite");
  make_catalogue(legacy / "catalog.sqlite");
  // Same time, names differing in case.
  const fs::path beta = dir() / "b";
  const fs::path alpha = dir() / "a";
  // The third field is lastOpenedMs; the names given here are shown only when the catalogue itself
  // stores none and the folder name is not used instead.
  register_libraries({
      {holidays.native(), "Holidays", 500},
      {gone.native(), std::nullopt, 400},
      {pictures.native(), std::nullopt, 300},
      {legacy.native(), std::nullopt, 200},
      {beta.native(), "beta", 100},
      {alpha.native(), "Alpha", 100},
  });

  const auto items = list_libraries(*state);
  // One expected listing row; null files/sources means the counts could not be read.
  struct Row {
    fs::path folder;
    std::string name;
    bool available;
    std::optional<std::int64_t> files;
    std::optional<std::int64_t> sources;
  };
  // Unavailable folders fall back to the registered name when there is one (Alpha, beta) and
  // otherwise to the folder name ("gone"). The default-named "Morvane Library" folder is listed
  // under its parent's name, "Pictures".
  const std::vector<Row> expected = {
      {data_dir(), "Default library", true, 0, 0},
      {holidays, "", true, 3, 2},
      {gone, "gone", false, std::nullopt, std::nullopt},
      {pictures, "Pictures", true, std::nullopt, std::nullopt},
      {legacy, "legacy", true, 3, 2},
      {alpha, "Alpha", false, std::nullopt, std::nullopt},
      {beta, "beta", false, std::nullopt, std::nullopt},
  };
  // A size mismatch would make the indexed loop below read past the listing, so it stops the test
  // here.
  ASSERT_EQ(items.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Tags each failure with the folder it belongs to, since one row may fail several checks at
    // once.
    SCOPED_TRACE(expected[i].folder.native());
    EXPECT_EQ(items[i].path, expected[i].folder.native());
    EXPECT_EQ(items[i].name, expected[i].name);
    EXPECT_EQ(items[i].available, expected[i].available);
    EXPECT_EQ(items[i].files, expected[i].files);
    EXPECT_EQ(items[i].sources, expected[i].sources);
    // Only row 0, the default library at data_dir(), may be flagged current or default; every
    // registered row must have both flags false.
    EXPECT_EQ(items[i].isCurrent, i == 0);
    EXPECT_EQ(items[i].isDefault, i == 0);
  }
  // Only read: nothing was created, the older layout was left as it was.
  EXPECT_FALSE(fs::exists(gone));
  // Listing must not upgrade the older layout: catalog.sqlite stays in place and no thumbnails
  // folder is made.
  EXPECT_TRUE(fs::exists(legacy / "catalog.sqlite"));
  EXPECT_FALSE(fs::exists(legacy / "thumbnails"));
}

// The current library is a folder that was never registered. It still comes first, is flagged
// current but not default, has lastOpenedMs 0, and is named after its folder ("other").
TEST_F(LibraryCommandsTest, CurrentLibraryOutsideTheRegistryIsListedFirst) {
  const fs::path other = dir() / "other";
  Options options;
  options.current = other;
  auto state = make_state(options);
  // data_dir() is registered under the name "Home", and that row keeps the default flag even
  // though it is not the current library.
  register_libraries({{data_dir().native(), "Home", 900}});
  const auto items = list_libraries(*state);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].path, other.native());
  EXPECT_TRUE(items[0].isCurrent);
  EXPECT_FALSE(items[0].isDefault);
  EXPECT_EQ(items[0].lastOpenedMs, 0);
  EXPECT_EQ(items[0].name, "other");
  EXPECT_EQ(items[1].name, "Home");
  EXPECT_TRUE(items[1].isDefault);
  // An unregistered folder that is not current must not show up in the listing.
  EXPECT_EQ(find_item(items, dir() / "none"), nullptr);
}

// Each figure in the report is checked against the same SQL run by the sqlite3 shell over the
// fixture catalogue, along with a handful of thumbnail files.
TEST_F(LibraryCommandsTest, ReportAgreesWithTheSqliteShell) {
  auto state = make_state();
  const LibraryPaths paths = read_library_paths(*state);
  make_catalogue(paths.database);
  // Of the four files under thumbnails, only one.webp (5 bytes) and two.jpg (3 bytes) are counted:
  // thumbsFiles is 2 and thumbsBytes is 5+3 = 8. three.WEBP and the bare ".webp" are left out. The
  // 7-byte preview is not part of the thumbnail figures.
  write_text(paths.thumbnails / "ab" / "one.webp", "12345");
  write_text(paths.thumbnails / "two.jpg", "123");
  write_text(paths.thumbnails / "three.WEBP", "1");
  write_text(paths.thumbnails / ".webp", "1");
  write_text(paths.previews / "p.webp", "1234567");

  auto report = library_report(*state);
  ASSERT_TRUE(report) << report.error();
  const auto& r = *report;
  // stoll parses the single number the shell prints and stops at its trailing newline.
  auto shell_int = [&](const std::string& sql) { return std::stoll(sqlite3_shell(paths.database, sql)); };
  EXPECT_EQ(r["libraryDir"], paths.folder.native());
  EXPECT_EQ(r["dbPath"], paths.database.native());
  EXPECT_EQ(r["thumbsDir"], paths.thumbnails.native());
  EXPECT_EQ(r["thumbsFiles"], 2u);
  EXPECT_EQ(r["thumbsBytes"], 8u);
  EXPECT_EQ(r["sources"], shell_int("SELECT COUNT(*) FROM sources"));
  // totalFiles and totalMediaBytes count only rows with missing_at unset.
  EXPECT_EQ(r["totalFiles"], shell_int("SELECT COUNT(*) FROM files WHERE missing_at IS NULL"));
  EXPECT_EQ(r["totalMediaBytes"], shell_int("SELECT SUM(size) FROM files WHERE missing_at IS NULL"));
  // Pins the fixture itself: 2 photos of 30 bytes in total and 1 video of 30 bytes. byKind must
  // follow this kind order.
  EXPECT_EQ(sqlite3_shell(paths.database,
                          "SELECT kind||':'||COUNT(*)||':'||SUM(size) FROM files WHERE missing_at IS NULL "
                          "GROUP BY kind ORDER BY kind"),
            "photo:2:30\nvideo:1:30\n");
  ASSERT_EQ(r["byKind"].size(), 2u);
  EXPECT_EQ(r["byKind"][0]["kind"], "photo");
  EXPECT_EQ(r["byKind"][0]["count"], 2);
  EXPECT_EQ(r["byKind"][1]["bytes"], 30);
  ASSERT_EQ(r["byType"].size(), 2u);
  // Only the first entry's extension is pinned; the fixture's photos are jpg files.
  EXPECT_EQ(r["byType"][0]["ext"], "jpg");
  // One blake3 row with zero ok and zero failed counts, since the fixture stores no fingerprints.
  EXPECT_EQ(r["fingerprints"], nlohmann::ordered_json::parse(R"([{"algo":"blake3","ok":0,"failed":0}])"));
  // Takes the first two characters of the shell's output, which assumes a two-digit migration
  // number: "10\n" gives "catalog 10", matching what the program test reads over the bridge.
  EXPECT_EQ(r["schema"]["version"], "catalog " + sqlite3_shell(paths.database,
                                                               "SELECT MAX(CAST(filename AS INTEGER)) FROM "
                                                               "schema_migrations")
                                                     .substr(0, 2));
  // The report embeds the same model status JSON that model_status produces for this state.
  EXPECT_EQ(r["models"], model_status_json(model_status(*state)));
  std::vector<std::string> keys;
  for (const auto& [key, value] : r.items()) keys.push_back(key);
  // Pins the report's full key order, including dbBytes, missing, cloudOnly and metaErrors, whose
  // values this test does not check.
  EXPECT_EQ(keys, (std::vector<std::string>{"libraryDir", "dbPath", "thumbsDir", "dbBytes", "thumbsBytes",
                                            "thumbsFiles", "sources", "totalFiles", "totalMediaBytes", "missing",
                                            "cloudOnly", "metaErrors", "byKind", "byType", "fingerprints", "schema",
                                            "models"}));
}

// A catalogue that cannot be opened makes the whole report an error with a non-empty text, not a
// report with empty figures.
TEST_F(LibraryCommandsTest, ReportOfALibraryThatCannotBeOpenedIsItsOpeningError) {
  auto state = make_state();
  const LibraryPaths paths = read_library_paths(*state);
  fs::remove(paths.database);
  // Putting a directory where the catalogue file should be makes opening fail no matter what the
  // file's contents would have been.
  fs::create_directories(paths.database);  // a folder where the catalogue should be
  auto report = library_report(*state);
  ASSERT_FALSE(report);
  EXPECT_FALSE(report.error().empty());
}

// One model-switch case: the switches asked for (sscd, dino), the DINO file set-up, and the
// outcome expected afterwards.
struct ModelCase {
  const char* label;
  bool sscd;
  bool dino;
  bool dino_garbage;  // the DINO-hash model file is no model
  bool want_sscd;
  bool want_dinohash;
  bool want_dino_available;
  bool want_problem;
};

// Runs the same test over each ModelCase given in INSTANTIATE_TEST_SUITE_P below.
class LibraryModelOptionsTest : public LibraryCommandsTest, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(LibraryModelOptionsTest, SwitchesAreStoredThenTheModelsInstalled) {
  const ModelCase& c = GetParam();
  const fs::path models = dir() / "models";
  fs::create_directories(models);
  const std::string sscd_file(catalog::kSscdModelFile);
  const std::string dino_file(catalog::kDinoModelFile);
  fs::copy_file(testing::stand_in_models_folder() / sscd_file, models / sscd_file);
  // Text where the DINO-hash ONNX file should be, so the file exists but cannot load as a model.
  if (c.dino_garbage) write_text(models / dino_file, "not an onnx graph");
  auto state = state_with_models({models});

  // set_model_options returns the resulting status. Its sscd/dinohash fields say what actually
  // loaded, while sscdEnabled/dinoEnabled echo the switches that were asked for.
  auto status = set_model_options(*state, c.sscd, c.dino);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->sscd, c.want_sscd);
  EXPECT_EQ(status->dinohash, c.want_dinohash);
  EXPECT_EQ(status->sscdEnabled, c.sscd);
  EXPECT_EQ(status->dinoEnabled, c.dino);
  // dinoAvailable tracks whether the DINO file exists, not whether it loads: it is true in both
  // cases where the text file is present.
  EXPECT_EQ(status->dinoAvailable, c.want_dino_available);
  // No case gets DINO loaded, so it never has a provider; SSCD has one exactly when it loaded.
  EXPECT_EQ(status->dinoProvider, std::nullopt);
  EXPECT_EQ(status->sscdProvider.has_value(), c.want_sscd);
  // A problem is reported only when DINO is asked for and its file is present but does not load. A
  // missing DINO file is not reported as a problem.
  EXPECT_EQ(!status->problems.empty(), c.want_problem);
  // The returned status must equal a fresh model_status read, so what is returned is what was
  // installed.
  EXPECT_EQ(*status, model_status(*state));
  EXPECT_EQ(state->use_sscd.load(), c.sscd);
  EXPECT_EQ(state->use_dino.load(), c.dino);
  // Both switches are written as 1/0 rows in the catalogue's library_settings on every call, even
  // when one is unchanged. ORDER BY key puts use_dino first.
  EXPECT_EQ(sqlite3_shell(read_library_paths(*state).database,
                          "SELECT key||'='||value FROM library_settings WHERE key IN ('use_sscd','use_dino') "
                          "ORDER BY key"),
            std::string("use_dino=") + (c.dino ? "1" : "0") + "\nuse_sscd=" + (c.sscd ? "1" : "0") + "\n");
  // With both switches off, nothing is loaded and no model folder is reported.
  if (!c.sscd && !c.dino) {
    EXPECT_EQ(status->dir, std::nullopt);
  }
}

// For example, DinoFileNoModel asks for both models with the text file present: SSCD loads,
// DINO-hash does not, DINO counts as available, and a problem is reported. The label becomes the
// test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, LibraryModelOptionsTest,
    ::testing::Values(ModelCase{"SscdOnly", true, false, false, true, false, false, false},
                      ModelCase{"DinoFileMissing", false, true, false, false, false, false, false},
                      ModelCase{"DinoFileNoModel", true, true, true, true, false, true, true},
                      ModelCase{"BothOff", false, false, true, false, false, true, false}),
    [](const auto& info) { return std::string(info.param.label); });

// While the import job is claimed, the switches are refused before anything changes.
TEST_F(LibraryCommandsTest, ModelOptionsAreRefusedWhileAJobRuns) {
  auto state = make_state();
  const auto before = read_model_handles(*state);
  auto claim = state->import_job.try_claim();
  ASSERT_TRUE(claim);
  auto status = set_model_options(*state, false, true);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), kJobRunningText);
  // Neither the installed model handles, nor the use_sscd flag, nor the stored settings (zero
  // rows) are touched, so the refusal comes before anything is stored.
  EXPECT_EQ(read_model_handles(*state), before);
  EXPECT_TRUE(state->use_sscd.load());
  EXPECT_EQ(sqlite3_shell(read_library_paths(*state).database,
                          "SELECT COUNT(*) FROM library_settings WHERE key IN ('use_sscd','use_dino')"),
            "0\n");
}

// The trigger makes every insert into library_settings abort, so storing the switches fails.
TEST_F(LibraryCommandsTest, ModelOptionsOnAReadOnlyCatalogueKeepTheInstalledModels) {
  auto state = make_state();
  const auto before = read_model_handles(*state);
  const fs::path database = read_library_paths(*state).database;
  ASSERT_TRUE(sqlite3_shell(database,
                            "CREATE TRIGGER refuse BEFORE INSERT ON library_settings "
                            "BEGIN SELECT RAISE(ABORT,'settings are frozen'); END;")
                  .empty());
  auto status = set_model_options(*state, false, false);
  ASSERT_FALSE(status);
  // The database error text reaches the caller. The model handles and use_sscd stay as they were,
  // which shows storing comes before installing.
  EXPECT_NE(status.error().find("settings are frozen"), std::string::npos) << status.error();
  EXPECT_EQ(read_model_handles(*state), before);
  EXPECT_TRUE(state->use_sscd.load());
}


// The registry as the sqlite3 shell shows it: "path|name|active" rows.
class LibraryChangeTest : public LibraryCommandsTest {
 protected:
  // Two statements: one "path|name" line per registered library ('-' when it has no name), ordered
  // by path, then "active=" with the active_library setting, or '-' when that row is absent.
  std::string registry() {
    return sqlite3_shell(data_dir() / "controller.sqlite",
                         "SELECT path||'|'||COALESCE(name,'-') FROM known_libraries ORDER BY path;"
                         "SELECT 'active='||COALESCE((SELECT value FROM controller_settings "
                         "WHERE key='active_library'),'-');");
  }
  // The shell prints a lone newline for a stored empty name and nothing at all when no name row
  // exists.
  std::string stored_name(const fs::path& folder) {
    return sqlite3_shell(folder / "library.sqlite", "SELECT value FROM library_settings WHERE key='name'");
  }
};

// Each refusal is checked for its exact text, and after each one the current library must still be
// data_dir().
TEST_F(LibraryChangeTest, SwitchAttachAndCreateAnswerTheirTexts) {
  auto state = make_state();
  const fs::path legacy = dir() / "legacy";
  make_catalogue(legacy / "catalog.sqlite");
  const fs::path file = dir() / "plain.txt";
  write_text(file, "x");
  const fs::path library = dir() / "lib";
  // Makes a library at lib so that create finds one already there.
  library_at(library);
  struct Case {
    const char* command;
    std::string path;
    std::string text;
  };
  // The trailing-slash case shows that switching compares folders without regard to a trailing
  // separator. The legacy folder only has catalog.sqlite, so switching refuses it as unavailable
  // rather than upgrading it.
  const std::vector<Case> cases = {
      {"switch", data_dir().native(), "That library is already open."},
      {"switch", data_dir().native() + "/", "That library is already open."},
      {"switch", legacy.native(), legacy.native() + " is not available (is the drive connected?)"},
      {"attach", data_dir().native(), "That library is already open."},
      {"attach", (dir() / "missing").native(),
       "no Morvane library found in " + (dir() / "missing").native() + " (looked for library.sqlite)"},
      {"attach", "relative/folder", "choose an absolute folder path"},
      {"create", "relative/folder", "choose an absolute folder path"},
      {"create", file.native(), "not a folder: " + file.native()},
      {"create", library.native(), "that folder already contains a library - attach it instead"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.path);
    // Default-constructed holds a value; each case then overwrites it with the answer of exactly
    // one of the three commands.
    std::expected<LibraryLocation, std::string> answer;
    if (std::string(c.command) == "switch") answer = switch_library(*state, c.path);
    if (std::string(c.command) == "attach") answer = attach_library(*state, c.path, std::nullopt);
    if (std::string(c.command) == "create") answer = create_library(*state, c.path, std::nullopt);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.text);
    EXPECT_EQ(read_library_paths(*state).folder, data_dir());
  }
  // No refusal writes a registry, so controller.sqlite is never created.
  EXPECT_FALSE(fs::exists(data_dir() / "controller.sqlite")) << "no registry was written";
}

// Attaching a folder in the older layout renames catalog.sqlite to library.sqlite and stores the
// trimmed name, " Old one " becoming "Old one".
TEST_F(LibraryChangeTest, AttachUpgradesAnOlderLibraryAndFindsTheSubfolder) {
  auto state = make_state();
  const fs::path legacy = dir() / "legacy";
  make_catalogue(legacy / "catalog.sqlite");
  auto attached = attach_library(*state, legacy.native(), "  Old one ");
  ASSERT_TRUE(attached) << attached.error();
  EXPECT_EQ(attached->libraryDir, legacy.native());
  EXPECT_FALSE(attached->isDefault);
  EXPECT_TRUE(fs::is_regular_file(legacy / "library.sqlite"));
  EXPECT_FALSE(fs::exists(legacy / "catalog.sqlite"));
  EXPECT_EQ(read_library_paths(*state).database, legacy / "library.sqlite");
  EXPECT_EQ(stored_name(legacy), "Old one\n");

  // The picked folder has no catalogue of its own, but its "Morvane Library" subfolder holds a
  // library, so attach resolves to the subfolder.
  const fs::path outer = dir() / "outer";
  fs::create_directories(outer / "Morvane Library");
  library_at(outer / "Morvane Library");
  auto inner = attach_library(*state, outer.native(), "   ");
  ASSERT_TRUE(inner) << inner.error();
  EXPECT_EQ(inner->libraryDir, (outer / "Morvane Library").native());
  // A name of only spaces stores no name row at all (the shell prints nothing), and the registry
  // shows '-' for it.
  EXPECT_EQ(stored_name(outer / "Morvane Library"), "");
  // Both attached folders are registered, and the one attached last is the active library.
  EXPECT_EQ(registry(), legacy.native() + "|Old one\n" + (outer / "Morvane Library").native() + "|-\nactive=" +
                            (outer / "Morvane Library").native() + "\n");

  // Back to the default folder: no active row, the list keeps all three.
  auto back = switch_library(*state, data_dir().native());
  // Switching back to data_dir() registers the default folder under no name and removes the
  // active_library row ("active=-"), while the other two entries stay.
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(back->isDefault);
  EXPECT_EQ(registry(), data_dir().native() + "|-\n" + legacy.native() + "|Old one\n" +
                            (outer / "Morvane Library").native() + "|-\nactive=-\n");
}

// An empty folder is used as it is, a folder with any entry, even a hidden file, gets a "Morvane
// Library" subfolder, and a missing nested path is created.
TEST_F(LibraryChangeTest, CreatePutsTheLibraryInTheFolderOrItsSubfolder) {
  auto state = make_state();
  const fs::path empty = dir() / "empty";
  fs::create_directories(empty);
  const fs::path busy = dir() / "busy";
  write_text(busy / ".hidden", "x");
  const fs::path missing = dir() / "new" / "deeper";
  struct Case {
    fs::path picked;
    fs::path library;
  };
  for (const Case& c : std::vector<Case>{{empty, empty}, {busy, busy / "Morvane Library"}, {missing, missing}}) {
    SCOPED_TRACE(c.picked.native());
    auto created = create_library(*state, c.picked.native(), "Made");
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(created->libraryDir, c.library.native());
    // A new library gets a thumbnails folder but no previews folder, its stored name, and an empty
    // files table.
    EXPECT_TRUE(fs::is_directory(c.library / "thumbnails"));
    EXPECT_FALSE(fs::exists(c.library / "previews"));
    EXPECT_EQ(stored_name(c.library), "Made\n");
    EXPECT_EQ(sqlite3_shell(c.library / "library.sqlite", "SELECT COUNT(*) FROM files"), "0\n");
  }
  // busy now holds a library in its subfolder, so picking busy again is refused with the attach
  // hint.
  auto again = create_library(*state, busy.native(), std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "that folder already contains a library - attach it instead");
}

// With the location fixed by the environment, create fails. Afterwards neither the catalogue nor
// its WAL file is left, while the user's thumbnail in the picked folder survives.
TEST_F(LibraryChangeTest, FailedCreationRemovesOnlyWhatItMade) {
  Options options;
  options.locked_by_env = true;
  auto state = make_state(options);
  // The chosen folder is empty but for a thumbnails folder with a file of the user's.
  const fs::path target = dir() / "target";
  write_text(target / "thumbnails" / "keep.webp", "mine");
  auto created = create_library(*state, target.native(), std::nullopt);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), kLibraryFixedByEnvText);
  EXPECT_FALSE(fs::exists(target / "library.sqlite"));
  EXPECT_FALSE(fs::exists(target / "library.sqlite-wal"));
  EXPECT_EQ(read_text(target / "thumbnails" / "keep.webp"), "mine");

  // A folder the command made itself goes entirely.
  const fs::path fresh = dir() / "fresh";
  // Here the command made the folder itself, so the whole folder is removed, and the current
  // library stays data_dir().
  ASSERT_FALSE(create_library(*state, fresh.native(), std::nullopt));
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_EQ(read_library_paths(*state).folder, data_dir());
}

// The trigger makes registry inserts abort after first is already attached. A later attach fails
// with "could not save settings: " followed by the trigger's text.
TEST_F(LibraryChangeTest, RegistryFailureAfterTheNameIsStoredKeepsThePreviousLibrary) {
  auto state = make_state();
  const fs::path first = dir() / "first";
  library_at(first);
  ASSERT_TRUE(attach_library(*state, first.native(), "First"));
  const std::string before = registry();
  const auto models_before = read_model_handles(*state);
  ASSERT_TRUE(sqlite3_shell(data_dir() / "controller.sqlite",
                            "CREATE TRIGGER refuse BEFORE INSERT ON known_libraries "
                            "BEGIN SELECT RAISE(ABORT,'registry is frozen'); END;")
                  .empty());

  const fs::path second = dir() / "second";
  library_at(second);
  auto attached = attach_library(*state, second.native(), "Second");
  ASSERT_FALSE(attached);
  EXPECT_TRUE(attached.error().starts_with("could not save settings: ")) << attached.error();
  EXPECT_NE(attached.error().find("registry is frozen"), std::string::npos);
  // The failed attach leaves the current library, the model handles and the registry text exactly
  // as they were before it.
  EXPECT_EQ(read_library_paths(*state).folder, first);
  EXPECT_EQ(read_model_handles(*state), models_before);
  EXPECT_EQ(registry(), before);

  // create hits the same registry refusal and also removes the folder it made.
  const fs::path third = dir() / "third";
  auto created = create_library(*state, third.native(), "Third");
  ASSERT_FALSE(created);
  EXPECT_FALSE(fs::exists(third));
  EXPECT_EQ(read_library_paths(*state).folder, first);
  EXPECT_EQ(registry(), before);
}

// With the change gate held, all five change commands, including both location modes, fail with
// the busy text.
TEST_F(LibraryChangeTest, OneLibraryChangeAtATime) {
  auto state = make_state();
  const fs::path other = dir() / "other";
  library_at(other);
  auto held = state->gate().try_begin_change();
  ASSERT_TRUE(held);
  const std::string busy = "Another library change is running.";
  const std::vector<std::expected<LibraryLocation, std::string>> answers = {
      switch_library(*state, other.native()), attach_library(*state, other.native(), std::nullopt),
      create_library(*state, (dir() / "made").native(), std::nullopt),
      set_library_location(*state, other.native(), "use"),
      set_library_location(*state, (dir() / "moved").native(), "move")};
  for (const auto& answer : answers) {
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().find(busy), std::string::npos) << answer.error();
  }
  // Neither the create nor the move left a folder behind.
  EXPECT_FALSE(fs::exists(dir() / "made"));
  EXPECT_FALSE(fs::exists(dir() / "moved"));
  EXPECT_EQ(read_library_paths(*state).folder, data_dir());
}

// Each case gives either the error text or the plan's JSON. existingFiles is null unless the
// target already holds a library, and isCurrent is set only for the current folder.
TEST_F(LibraryChangeTest, PlanDescribesTheTargetFolder) {
  const fs::path current = dir() / "current";
  Options options;
  options.current = current;
  auto state = make_state(options);
  const fs::path busy = dir() / "busy";
  write_text(busy / "photo.jpg", "x");
  const fs::path legacy = dir() / "legacy";
  make_catalogue(legacy / "catalog.sqlite");
  const fs::path file = dir() / "file";
  write_text(file, "x");
  struct Case {
    std::string path;
    std::string answer;  // the plan's JSON or the error text
  };
  const std::vector<Case> cases = {
      {"rel", "choose an absolute folder path"},
      {file.native(), "not a folder: " + file.native()},
      {(dir() / "none").native(), R"({"dir":")" + (dir() / "none").native() +
                                      R"(","createsSubfolder":false,"hasLibrary":false,"existingFiles":null,"isCurrent":false})"},
      {busy.native(), R"({"dir":")" + (busy / "Morvane Library").native() +
                          R"(","createsSubfolder":true,"hasLibrary":false,"existingFiles":null,"isCurrent":false})"},
      {legacy.native(), R"({"dir":")" + legacy.native() +
                            R"(","createsSubfolder":false,"hasLibrary":true,"existingFiles":3,"isCurrent":false})"},
      {current.native(), R"({"dir":")" + current.native() +
                             R"(","createsSubfolder":false,"hasLibrary":true,"existingFiles":0,"isCurrent":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto plan = plan_library_location(*state, c.path);
    // Compares the JSON dump or the error text against the same string, so one table holds both
    // kinds of answer.
    EXPECT_EQ(plan ? location_plan_json(*plan).dump() : plan.error(), c.answer);
  }
  // After planning, the legacy folder holds a library.sqlite file, so planning upgrades the older
  // layout.
  EXPECT_TRUE(fs::is_regular_file(legacy / "library.sqlite"));
}

// The order of checks: the environment lock comes first, even for a relative path; then the
// absolute path; then "already the location", which wins over a bogus mode; then the mode, which
// is matched case-sensitively.
TEST_F(LibraryChangeTest, SetLocationRefusesBeforeChangingAnything) {
  auto state = make_state();
  Options locked_options;
  locked_options.locked_by_env = true;
  auto locked = make_state(locked_options);
  struct Case {
    std::shared_ptr<AppState> state;
    std::string path;
    std::string mode;
    std::string text;
  };
  const std::vector<Case> cases = {
      {locked, "rel", "use", "The library location is fixed by the MORVANE_DATA_DIR environment variable."},
      {state, "rel", "use", "Choose an absolute folder path."},
      {state, data_dir().native(), "bogus", "That is already the library location."},
      {state, (dir() / "x").native(), "Move", "unknown mode: Move"},
      {state, (dir() / "x").native(), "", "unknown mode: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.mode);
    auto answer = set_library_location(*c.state, c.path, c.mode);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.text);
  }
  // No refused call created the target folder.
  EXPECT_FALSE(fs::exists(dir() / "x"));
  // With the rules job claimed, an otherwise valid "use" is refused with the job-running text.
  auto claim = state->rules_job.try_claim();
  ASSERT_TRUE(claim);
  auto answer = set_library_location(*state, (dir() / "x").native(), "use");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kJobRunningText);
}

// "use" on a missing folder creates an empty library there, with a thumbnails folder. It registers
// the library under no name and makes it active.
TEST_F(LibraryChangeTest, UseMakesANewLibraryCurrent) {
  auto state = make_state();
  const fs::path target = dir() / "used";
  auto used = set_library_location(*state, target.native(), "use");
  ASSERT_TRUE(used) << used.error();
  EXPECT_EQ(used->libraryDir, target.native());
  EXPECT_TRUE(fs::is_directory(target / "thumbnails"));
  EXPECT_EQ(sqlite3_shell(target / "library.sqlite", "SELECT COUNT(*) FROM sources"), "0\n");
  EXPECT_EQ(registry(), target.native() + "|-\nactive=" + target.native() + "\n");
}

// The library at from is given the fixture catalogue plus a thumbnail and a preview, and is
// attached under the name Travels.
TEST_F(LibraryChangeTest, MoveCarriesTheLibraryWithItsNameAndPictures) {
  auto state = make_state();
  const fs::path from = dir() / "from";
  library_at(from);
  make_catalogue(from / "library.sqlite");
  write_text(from / "thumbnails" / "ab" / "1.webp", "thumb");
  write_text(from / "previews" / "1.webp", "preview");
  ASSERT_TRUE(attach_library(*state, from.native(), "Travels"));
  // While the duplicate job is claimed the move is refused; resetting the claim releases it for
  // the real move.
  auto claim = state->duplicate_job.try_claim();
  ASSERT_TRUE(claim);
  ASSERT_EQ(set_library_location(*state, (dir() / "to").native(), "move").error(), kJobRunningText);
  claim.reset();

  const fs::path to = dir() / "to";
  auto moved = set_library_location(*state, to.native(), "move");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->libraryDir, to.native());
  EXPECT_EQ(read_library_paths(*state).database, to / "library.sqlite");
  // After a move the old folder is gone. Thumbnails, previews and all four file rows are at the
  // new place, and the registry lists only the new path, still named Travels and active.
  EXPECT_FALSE(fs::exists(from));
  EXPECT_EQ(read_text(to / "thumbnails" / "ab" / "1.webp"), "thumb");
  EXPECT_EQ(read_text(to / "previews" / "1.webp"), "preview");
  EXPECT_EQ(sqlite3_shell(to / "library.sqlite", "SELECT COUNT(*) FROM files"), "4\n");
  EXPECT_EQ(registry(), to.native() + "|Travels\nactive=" + to.native() + "\n");

  // Refused by the move's own checks: the current library is untouched.
  auto inside = set_library_location(*state, (to / "sub").native(), "move");
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error(), "the new location cannot be inside the current library folder");
  EXPECT_EQ(read_library_paths(*state).folder, to);
}

}  // namespace
}  // namespace morvane::desktop
