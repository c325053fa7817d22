// The working-state commands as the page reaches them: a real
// `morvane --no-window --data-dir D`, whose current library is the data
// folder itself, called over its bridge; rows are made and read back with
// the sqlite3 shell, as a person would look at them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/page_reply.h"
#include "duplicates/dup_result_fixture.h"
#include "library/library_fixture.h"
#include "morvane/base/files/file_util.h"
#include "morvane/catalog/duplicates/dup_records.h"
#include "morvane/desktop/commands/compare_commands.h"
#include "morvane/desktop/commands/library_list_commands.h"
#include "morvane/desktop/duplicates/saved_searches.h"
#include "support/fake_desktop.h"
#include "support/morvane_program_test.h"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::err;
using testing::ok;
using testing::PageReply;
using testing::small_dup_result;
using testing::sqlite3_shell;

// Runs the real program through the MorvaneProgramTest base; rows are set up and checked with SQL
// on the library and registry databases.
class WorkingStateCommands : public testing::MorvaneProgramTest {
 protected:
  void SetUp() override {
    MorvaneProgramTest::SetUp();
    // Set after the base SetUp so the change lands on the fixture's desktop_ environment before
    // start() launches the program; the folder is never created here.
    desktop_->env().set("MORVANE_MODELS_DIR", (root_ / "no-models").native());
  }
};

// Parses the serialised result, so the comparison with the page's answer ignores formatting.
json page_form(const catalog::DupResult& result) { return json::parse(catalog::serialize_dup_result(result)); }

TEST_F(WorkingStateCommands, OpenResultIsReadFromTheLibraryAndAFailedClearKeepsIt) {
  start();
  // With no open result, reading answers null and clearing still succeeds.
  EXPECT_EQ(call("get_duplicate_result"), ok("null"));
  EXPECT_EQ(call("clear_duplicate_result"), ok("null"));

  const auto result = small_dup_result({12});
  // The open result is written directly as rows, not through a command.
  library_sql(testing::open_result_rows_sql(result));
  EXPECT_EQ(value("get_duplicate_result"), page_form(result));

  // A clear refused by the database answers its text and keeps the result.
  library_sql("CREATE TRIGGER keep_result BEFORE DELETE ON open_duplicate_result BEGIN SELECT RAISE(ABORT, 'kept'); END;");
  // The database's RAISE message comes back behind the "database error: " prefix.
  EXPECT_EQ(call("clear_duplicate_result"), err("database error: kept"));
  EXPECT_EQ(value("get_duplicate_result"), page_form(result));
  // The trigger is dropped so the later clear can succeed.
  library_sql("DROP TRIGGER keep_result;");

  // Rows gone: the result is gone for every command, the save included.
  library_sql("DELETE FROM open_duplicate_group; DELETE FROM open_duplicate_result;");
  EXPECT_EQ(call("get_duplicate_result"), ok("null"));
  // Saving needs an open result and is refused with kNoResultToSave once the rows are gone.
  EXPECT_EQ(call("save_duplicate_search", {{"name", "x"}, {"selectedIds", json::array()}}), err(kNoResultToSave));

  EXPECT_EQ(call("clear_duplicate_result"), ok("null"));
  // A successful clear leaves the result table empty.
  EXPECT_EQ(library_sql("SELECT COUNT(*) FROM open_duplicate_result;"), "0\n");
}

TEST_F(WorkingStateCommands, SavingKeepsOnlyCopiesSelectedAndRefusesAVanishedSearch) {
  start();
  library_sql(testing::open_result_rows_sql(small_dup_result({12})));

  // A name made only of spaces and a tab counts as blank.
  EXPECT_EQ(call("save_duplicate_search", {{"name", " \t "}, {"selectedIds", {12}}}), err(kSavedSearchNeedsName));
  // A reference copy (11) and a file outside the result (999) drop out.
  const json saved = value("save_duplicate_search", {{"name", "  Holiday  "}, {"selectedIds", {11, 999, 22, 13}}});
  ASSERT_TRUE(saved.is_object()) << saved;
  EXPECT_EQ(saved["name"], "Holiday");
  EXPECT_EQ(saved["groups"], 2);
  EXPECT_EQ(saved["duplicateFiles"], 3);
  EXPECT_EQ(saved["threshold"], 0.9);
  EXPECT_GT(saved["createdAt"].get<std::int64_t>(), 0);
  const std::string id = std::to_string(saved["id"].get<std::int64_t>());
  // The stored selection keeps the given order minus the dropped ids: [11, 999, 22, 13] becomes
  // [22, 13].
  EXPECT_EQ(library_sql("SELECT selected_ids_json FROM open_duplicate_result;"), "[22,13]\n");
  EXPECT_EQ(library_sql("SELECT name, json_extract(result_json, '$.selectedIds') FROM saved_duplicate_searches;"),
            "Holiday|[22,13]\n");
  // The comparison groups are keyed by the saved search's id, with 5 members, 2 of them selected
  // and 2 references.
  EXPECT_EQ(library_sql("SELECT COUNT(*), SUM(m.selected_for_action), SUM(m.is_reference) FROM comparison_member m "
                        "JOIN comparison_group g ON g.id = m.group_id WHERE g.session_id = " + id + ";"),
            "5|2|2\n");
  EXPECT_EQ(value("get_duplicate_result")["selectedIds"], json({22, 13}));

  // Saving over a search that is gone adds nothing.
  EXPECT_EQ(call("save_duplicate_search", {{"name", "Gone"}, {"selectedIds", json::array()}, {"id", 4242}}),
            err(kSavedSearchGone));
  // The refused overwrite left the table at its single row.
  EXPECT_EQ(library_sql("SELECT COUNT(*) FROM saved_duplicate_searches;"), "1\n");

  // Saving over the search keeps its id; an empty selection stays empty.
  library_sql("UPDATE saved_duplicate_searches SET created_at = 5;");
  // Overwriting keeps the id, replaces the name and stores the empty selection as [].
  const json over = value("save_duplicate_search", {{"name", "Again"}, {"selectedIds", json::array()}, {"id", saved["id"]}});
  EXPECT_EQ(over["id"], saved["id"]);
  EXPECT_EQ(library_sql("SELECT COUNT(*), name, created_at > 5, json_extract(result_json, '$.selectedIds') "
                        "FROM saved_duplicate_searches;"),
            "1|Again|1|[]\n");

  // Renaming: blank refused, blanks trimmed, a missing search named.
  const struct {
    json args;
    std::optional<std::string> error;
    std::string stored;
  } renames[] = {
      {{{"id", saved["id"]}, {"name", "   "}}, kSavedSearchNeedsName, "Again"},
      {{{"id", saved["id"]}, {"name", " Trip "}}, std::nullopt, "Trip"},
      {{{"id", 4242}, {"name", "Elsewhere"}}, kSavedSearchGone, "Trip"},
      {{{"id", "1"}, {"name", "Text id"}}, "invalid args `id` for command `rename_duplicate_search`: invalid type: "
                                           "string \"1\", expected a whole number from -9223372036854775808 to "
                                           "9223372036854775807",
       "Trip"},
  };
  for (const auto& r : renames) {
    const PageReply reply = call("rename_duplicate_search", r.args);
    if (r.error) {
      EXPECT_EQ(reply, err(*r.error)) << r.args;
    } else {
      // On success the answer is the renamed search, with its id and group count unchanged.
      ASSERT_EQ(reply.status, 200) << reply.body;
      const json renamed = json::parse(reply.body);
      EXPECT_EQ(renamed["name"], r.stored);
      EXPECT_EQ(renamed["id"], saved["id"]);
      EXPECT_EQ(renamed["groups"], 2);
    }
    EXPECT_EQ(library_sql("SELECT name FROM saved_duplicate_searches;"), r.stored + "\n") << r.args;
  }
}

TEST_F(WorkingStateCommands, ListingHoldsTheLimitAndEchoesTheOffset) {
  start();
  // An empty table still answers total 0 and echoes the offset.
  EXPECT_EQ(value("list_saved_duplicate_searches", {{"offset", 0}, {"limit", 10}}),
            json::parse(R"({"total":0,"offset":0,"items":[]})"));
  // 120 searches; two share the newest second, the higher id comes first.
  library_sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120) "
              "INSERT INTO saved_duplicate_searches (name, created_at, groups, duplicate_files, threshold, result_json) "
              "SELECT 'S' || i, MIN(i, 119) * 10, 1, 2, 0.5, '{}' FROM n;");
  // The insert gives ids 1 to 120 with created_at = MIN(i, 119) * 10, so ids 119 and 120 share
  // 1190. Listing is newest first with the higher id first on a tie, giving 120, 119, 118 and so
  // on. The rows show the limit clamped to 1 to 100, a negative offset starting at the newest
  // while still echoed, offset 118 reaching the last two ids 2 and 1, and an offset past the end
  // giving no items.
  const struct {
    std::int64_t offset, limit;
    std::size_t items;
    std::int64_t first_id;
  } pages[] = {
      {0, 0, 1, 120},     // a limit below 1 lists one
      {0, 500, 100, 120}, // above 100 lists 100
      {-5, 2, 2, 120},    // a negative offset starts at the newest, and is echoed
      {2, 3, 3, 118},
      {118, 50, 2, 2},
      {500, 10, 0, 0},
  };
  for (const auto& p : pages) {
    const json page = value("list_saved_duplicate_searches", {{"offset", p.offset}, {"limit", p.limit}});
    // The total counts every search whatever page is asked for.
    EXPECT_EQ(page["total"], 120);
    EXPECT_EQ(page["offset"], p.offset);
    ASSERT_EQ(page["items"].size(), p.items) << p.offset << " " << p.limit;
    if (p.items > 0) {
      EXPECT_EQ(page["items"][0]["id"], p.first_id) << p.offset << " " << p.limit;
    }
  }
  // ordered_value keeps key order; the entry at offset 1 is id 119, and it lists only the summary
  // fields, not result_json.
  const auto one = ordered_value("list_saved_duplicate_searches", {{"offset", 1}, {"limit", 1}})["items"][0];
  EXPECT_EQ(one.dump(), R"({"id":119,"name":"S119","createdAt":1190,"groups":1,"duplicateFiles":2,"threshold":0.5})");
}

TEST_F(WorkingStateCommands, AgreementsKeepTheirFirstAcknowledgement) {
  start();
  // Before any acceptance the answer is null.
  EXPECT_EQ(call("accepted_agreement"), ok("null"));
  EXPECT_EQ(call("accept_agreement", {{"version", 1}}), ok("null"));
  EXPECT_EQ(call("accept_agreement", {{"version", 2}}), ok("null"));
  // Backdating version 2 lets the repeated acceptance below show that the first timestamp is kept.
  library_sql("UPDATE agreements SET accepted_at = 5 WHERE version = 2;");
  EXPECT_EQ(call("accept_agreement", {{"version", 2}}), ok("null"));
  EXPECT_EQ(call("accept_agreement", {{"version", 1}}), ok("null"));
  // Version 2 is reported even though version 1 was accepted last, and with its original time 5.
  EXPECT_EQ(call("accepted_agreement"), ok(R"({"version":2,"acceptedAt":5})"));
  EXPECT_EQ(library_sql("SELECT version, accepted_at = 5, app_version FROM agreements ORDER BY version;"),
            "1|0|0.1.0\n2|1|0.1.0\n");
  // A string, a fraction and 2^63 (one past the largest signed 64-bit value) are each refused.
  for (const json& bad : {json("1"), json(1.5), json(9223372036854775808ull)}) {
    EXPECT_EQ(call("accept_agreement", {{"version", bad}}).status, 400) << bad;
  }
  // None of the refused calls added a row.
  EXPECT_EQ(library_sql("SELECT COUNT(*) FROM agreements;"), "2\n");
}

TEST_F(WorkingStateCommands, PendingSafeDeletesListAndCancelOnlyTheQueue) {
  start();
  EXPECT_EQ(call("list_pending_safe_deletes"), ok("[]"));
  // Rows go in as copy ids 5, 3, 4; the listing checks below show the order the command returns
  // them in.
  library_sql("INSERT INTO safe_delete_queue (copy_id, reference_id, copy_name, copy_path, reference_path, size, "
              "queued_at, last_attempt_at, reason, disposal) VALUES "
              "(5, 1, 'e.jpg', '/p/e.jpg', '/p/a.jpg', 50, 20, 25, 'reference not verified', 'stage'),"
              "(3, 1, 'c.jpg', '/p/c.jpg', '/p/a.jpg', 30, 10, NULL, 'offline', 'bin'),"
              "(4, 2, 'd.jpg', '/p/d.jpg', '/p/b.jpg', 40, 10, 12, 'offline', 'shred');");
  const auto listed = ordered_value("list_pending_safe_deletes");
  ASSERT_EQ(listed.size(), 3u);
  // A NULL last_attempt_at comes back as JSON null.
  EXPECT_EQ(listed[0].dump(),
            R"({"copyId":3,"referenceId":1,"copyName":"c.jpg","copyPath":"/p/c.jpg","referencePath":"/p/a.jpg",)"
            R"("size":30,"queuedAt":10,"lastAttemptAt":null,"reason":"offline","disposal":"bin"})");
  EXPECT_EQ(listed[1]["copyId"], 4);
  EXPECT_EQ(listed[1]["disposal"], "delete");  // a word it does not know
  EXPECT_EQ(listed[2]["disposal"], "stage");

  const auto ids_of = [](const json& entries) {
    std::vector<std::int64_t> ids;
    for (const auto& e : entries) ids.push_back(e["copyId"]);
    return ids;
  };
  // Cases run in order on the same queue, so each expected list carries over the previous cancels.
  // A successful cancel answers with the entries still queued; a bad id refuses the whole call and
  // leaves the queue unchanged.
  const struct {
    json ids;
    int status;
    std::vector<std::int64_t> left;
  } cancels[] = {
      {json::array(), 200, {3, 4, 5}},
      {{4, 777}, 200, {3, 5}},  // an id not queued is no error
      {{9223372036854775808ull}, 400, {3, 5}},
      {{1.5}, 400, {3, 5}},
      {"3", 400, {3, 5}},
  };
  for (const auto& c : cancels) {
    const PageReply reply = call("cancel_pending_safe_deletes", {{"ids", c.ids}});
    EXPECT_EQ(reply.status, c.status) << c.ids << " " << reply.body;
    if (reply.status == 200) {
      EXPECT_EQ(ids_of(json::parse(reply.body)), c.left) << c.ids;
    }
    // The listing must agree with what the cancel answered.
    EXPECT_EQ(ids_of(value("list_pending_safe_deletes")), c.left) << c.ids;
  }
}

TEST_F(WorkingStateCommands, LibraryListRefusesTheCurrentFolderAndNamesOthers) {
  start();
  // An ordered object, so the expected settings must match key for key in this order.
  nlohmann::ordered_json settings = nlohmann::ordered_json::object();
  settings["libraryDir"] = data_.native();
  settings["defaultDir"] = data_.native();
  settings["isDefault"] = true;
  settings["lockedByEnv"] = false;
  settings["settingsFile"] = (data_ / "controller.sqlite").native();
  settings["fallbackFrom"] = nullptr;
  settings["scanRunning"] = false;
  EXPECT_EQ(call("get_settings"), ok(settings.dump()));

  // The current folder, however it is written, stays on the list.
  const std::string current = data_.native();
  const std::string doubled = root_.native() + "//data";
  const std::string dotted = root_.native() + "/./data";
  // Trailing slashes, a doubled slash and a "." segment all name the current folder and are
  // refused the same way.
  for (const std::string& path : {current, doubled, dotted, current + "/", current + "//"}) {
    EXPECT_EQ(call("forget_library", {{"path", path}}), err(kSwitchBeforeForgetting)) << path;
  }

  // A folder holding only the older catalogue file: renamed, then named.
  const fs::path older = root_ / "older";
  fs::create_directories(older);
  // The older folder holds only catalog.sqlite, with one table whose row is checked after the
  // rename.
  sqlite3_shell(older / "catalog.sqlite", "CREATE TABLE kept(x); INSERT INTO kept VALUES (7);");
  const fs::path bare = root_ / "bare";
  fs::create_directories(bare);
  // Rows run in order on the same folders. A blank name, here spaces around an ideographic space,
  // leaves the registry name empty and no name row in library_settings. In the older folder,
  // catalog.sqlite becomes library.sqlite with its data kept; the bare folder gets a registry
  // entry but no database file.
  const struct {
    fs::path folder;
    std::string name;
    std::string name_row;      // library_settings' name, "" when none
    std::string registry_row;  // path|name|last_opened_ms
  } renames[] = {
      {older, "  Old One ", "Old One", older.native() + "|Old One|0"},
      {older, " \u3000 ", "", older.native() + "||0"},
      {older, "Kept", "Kept", older.native() + "|Kept|0"},
      {bare, "Bare", "", bare.native() + "|Bare|0"},
  };
  for (const auto& r : renames) {
    EXPECT_EQ(call("rename_library", {{"path", r.folder.native()}, {"name", r.name}}), ok("null")) << r.name;
    EXPECT_EQ(registry_sql("SELECT path, name, last_opened_ms FROM known_libraries WHERE path = '" +
                           r.folder.native() + "';"),
              r.registry_row + "\n");
    if (r.folder == older) {
      EXPECT_FALSE(fs::exists(older / "catalog.sqlite"));
      EXPECT_EQ(sqlite3_shell(older / "library.sqlite", "SELECT value FROM library_settings WHERE key = 'name';"),
                r.name_row.empty() ? "" : r.name_row + "\n");
      EXPECT_EQ(sqlite3_shell(older / "library.sqlite", "SELECT x FROM kept;"), "7\n");
    } else {
      EXPECT_FALSE(fs::exists(bare / "library.sqlite"));
    }
  }

  // Forgetting takes entries off the list and leaves the folders alone.
  EXPECT_EQ(call("forget_library", {{"path", older.native() + "/"}}), ok("null"));
  // Forgetting a path that was never listed is not an error.
  EXPECT_EQ(call("forget_library", {{"path", (root_ / "never-listed").native()}}), ok("null"));
  // Only bare is left besides the current library.
  EXPECT_EQ(registry_sql("SELECT path FROM known_libraries WHERE path <> '" + current + "' ORDER BY path;"),
            bare.native() + "\n");
  // Forgetting removed the entry only; the folder's database is still there.
  EXPECT_TRUE(fs::exists(older / "library.sqlite"));

  EXPECT_EQ(call("open_library_folder"), ok("null"));
  // The opener receives the current library folder.
  EXPECT_EQ(desktop_->take_opened(), std::vector<std::string>{current});
}

TEST_F(WorkingStateCommands, ClearingTheAdhocFolderNeverFollowsALink) {
  start();
  const fs::path thumbnails = data_ / "thumbnails";
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  testing::write_text(outside / "keep.webp", "kept");
  fs::create_directories(thumbnails);

  // With no _adhoc folder, clearing still succeeds.
  EXPECT_EQ(call("clear_adhoc_compare"), ok("null"));  // nothing there

  // Here _adhoc is itself a link: the link goes, and the file it points to stays.
  fs::create_directory_symlink(outside, thumbnails / "_adhoc");
  EXPECT_EQ(call("clear_adhoc_compare"), ok("null"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(thumbnails / "_adhoc")));
  EXPECT_EQ(testing::read_text(outside / "keep.webp"), "kept");

  fs::create_directories(thumbnails / "_adhoc" / "a");
  testing::write_text(thumbnails / "_adhoc" / "a" / "t.webp", "thumb");
  // A link nested inside a real _adhoc folder is not followed either; the whole _adhoc tree goes,
  // while outside and thumbnails stay.
  fs::create_directory_symlink(outside, thumbnails / "_adhoc" / "a" / "out");
  EXPECT_EQ(call("clear_adhoc_compare"), ok("null"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(thumbnails / "_adhoc")));
  EXPECT_EQ(testing::read_text(outside / "keep.webp"), "kept");
  EXPECT_TRUE(fs::exists(thumbnails));
}

TEST_F(WorkingStateCommands, CancelsAnswerNullAndTheCompareSessionStaysWithoutAWindow) {
  start();
  // Each cancel is sent twice with nothing running, and both answers are null.
  for (const char* cancel : {"cancel_duplicate_scan", "cancel_import_job", "cancel_reference_rules"}) {
    EXPECT_EQ(call(cancel), ok("null")) << cancel;
    EXPECT_EQ(call(cancel), ok("null")) << cancel;
  }
  EXPECT_EQ(call("get_compare_session"), ok("null"));
  // Any JSON value, object or not, is kept as the session even though opening a window is refused.
  // Reading it twice shows that reading does not consume it.
  for (const json& session : {json{{"a", {{"kind", "video"}}}, {"b", {{"kind", "image"}}}, {"score", 91.5}},
                              json("text"), json(7), json::array({1, 2})}) {
    EXPECT_EQ(call("open_compare_window", {{"session", session}}), err(kSeparateWindowsNeedWindow)) << session;
    EXPECT_EQ(value("get_compare_session"), session);
    EXPECT_EQ(value("get_compare_session"), session);
  }
  // A missing session argument is refused and leaves the last stored session in place.
  EXPECT_EQ(call("open_compare_window", json::object()).status, 400);
  EXPECT_EQ(value("get_compare_session"), json::array({1, 2}));
}

TEST_F(WorkingStateCommands, AppInfoNamesTheLibraryToolAndModels) {
  start();
  const auto info = ordered_value("app_info");
  std::vector<std::string> keys;
  for (const auto& [key, v] : info.items()) keys.push_back(key);
  // ordered_value keeps the answer's key order, so the keys must appear exactly in this sequence.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "dataDir", "dbPath", "thumbsDir", "exiftoolPath",
                                             "exiftoolVersion", "models"}));
  EXPECT_EQ(info["version"], "0.1.0");
  EXPECT_EQ(info["dataDir"], data_.native());
  EXPECT_EQ(info["dbPath"], (data_ / "library.sqlite").native());
  EXPECT_EQ(info["thumbsDir"], (data_ / "thumbnails").native());
  ASSERT_TRUE(info["exiftoolPath"].is_string()) << info;
  // The reported path must run, and its -ver output (with a trailing newline) must match the
  // reported version.
  const auto [code, version] = testing::run_program({info["exiftoolPath"].get<std::string>(), "-ver"});
  ASSERT_EQ(code, 0);
  EXPECT_EQ(info["exiftoolVersion"].get<std::string>() + "\n", version);
  // The models are whatever the program found: the stand-in models beside the
  // build when they were generated, none otherwise. Either way the About view
  // agrees with itself.
  const auto& models = info["models"];
  ASSERT_TRUE(models.is_object()) << info;
  // sscd and sscdAvailable must agree; when the model is available the provider is CPU and a
  // models folder is named, otherwise the provider is null.
  EXPECT_EQ(models["sscd"], models["sscdAvailable"]) << models;
  if (models["sscd"] == true) {
    EXPECT_EQ(models["sscdProvider"], "CPU") << models;
    EXPECT_TRUE(models["dir"].is_string()) << models;
  } else {
    EXPECT_TRUE(models["sscdProvider"].is_null()) << models;
  }
}

// ExifTool that never answers: the About view still answers, without its
// version, once the deadline has passed (about half a minute).
TEST_F(WorkingStateCommands, AppInfoAnswersNullForAnExifToolThatHangs) {
  const fs::path fake = root_ / "tools" / "exiftool";
  // A script that sleeps for an hour stands in for a tool that never answers; owner_all makes it
  // runnable.
  testing::write_text(fake, "#!/usr/bin/perl\nsleep 3600;\n");
  fs::permissions(fake, fs::perms::owner_all);
  // Set before start() so the launched program uses this tool.
  desktop_->env().set("MORVANE_EXIFTOOL", fake.native());
  start();
  // The wait of 90 seconds is longer than the command's own deadline, so the answer comes from
  // that deadline and not from the test giving up.
  const PageReply reply = call("app_info", json::object(), std::chrono::seconds(90));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json info = json::parse(reply.body);
  EXPECT_EQ(info["exiftoolPath"], fake.native());
  // The path is still reported, but the version is null.
  EXPECT_TRUE(info["exiftoolVersion"].is_null()) << info;
  // The command thread is free again.
  EXPECT_EQ(call("get_compare_session"), ok("null"));
}

}  // namespace
}  // namespace morvane::desktop
