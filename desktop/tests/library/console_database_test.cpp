/*
 * Tests open_controller_db_for_libraries, which opens the console database in a data folder: it
 * creates the folder, applies the six console migrations and takes over a database kept under the
 * older name. Each test prepares the folder first: empty, with a database holding only the first
 * two migrations, with an older-named file whose changes sit only in its write-ahead log, or with
 * that name taken by a second file or by a folder. The test then closes the handle and inspects
 * the file through the sqlite3 shell and its permission bits.
 */
#include "morvane/desktop/library/console_database.h"

#include <gtest/gtest.h>

#include "library/library_fixture.h"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;

using testing::LibraryTest;
using testing::mode_of;
using testing::read_text;
using testing::sqlite3_shell;
using testing::write_text;

class ConsoleDatabaseTest : public LibraryTest {
 protected:
  fs::path data() const { return dir() / "data"; }
};

// The migration filenames in the order schema_migrations records them, one per line as the shell
// prints them.
constexpr const char* kAllSix =
    "1_create_console_tables.sql\n2_add_agent_processing_settings.sql\n"
    "3_replace_background_priority_with_fast_mode.sql\n4_store_library_registry.sql\n"
    "5_add_agent_bin_folders.sql\n6_create_telemetry.sql\n";

TEST_F(ConsoleDatabaseTest, ANewDataFolderGetsAllSixMigrationsAndPrivateModes) {
  // The "deeper" folder does not exist yet; the opener creates it along with its parent.
  auto db = open_controller_db_for_libraries(data() / "deeper");
  ASSERT_TRUE(db) << db.error().to_string();
  db->close();
  const auto file = data() / "deeper" / kConsoleDatabaseName;
  EXPECT_EQ(sqlite3_shell(file, "SELECT filename FROM schema_migrations ORDER BY rowid"), kAllSix);
  // The folder may only be entered by its owner (0700), and the file only read and written by its
  // owner (0600).
  EXPECT_EQ(mode_of(data() / "deeper"), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  // The registry's opener leaves the journal mode alone.
  EXPECT_EQ(sqlite3_shell(file, "PRAGMA journal_mode"), "delete\n");
}

TEST_F(ConsoleDatabaseTest, AnOlderDatabaseGainsFastModeAndLosesBackgroundPriority) {
  fs::create_directories(data());
  {
    auto db = catalog::open_database(data() / kConsoleDatabaseName);
    ASSERT_TRUE(db);
    // Only the first two migrations run, so the agents table still has background_priority; the
    // agent inserted here must outlive the remaining four.
    ASSERT_TRUE(catalog::run_migrations(*db, console_migrations().first(2)));
    ASSERT_TRUE(db->execute(
        "INSERT INTO agents(agent_id,console_id,name,endpoint,fingerprint,ca_cert_pem,client_cert_pem,key_path,"
        "created_at,background_priority) VALUES('a','c','n','e','f','ca','cc','k',1,0)"));
  }
  auto db = open_controller_db_for_libraries(data());
  ASSERT_TRUE(db) << db.error().to_string();
  db->close();
  const auto file = data() / kConsoleDatabaseName;
  // After the upgrade background_priority is gone and fast_mode and bin_folders exist; the old
  // agent reads fast_mode 0 and bin_folders '{}'.
  EXPECT_EQ(sqlite3_shell(file, "SELECT group_concat(name) FROM pragma_table_info('agents') "
                                "WHERE name IN ('background_priority','fast_mode','bin_folders')"),
            "fast_mode,bin_folders\n");
  EXPECT_EQ(sqlite3_shell(file, "SELECT agent_id, fast_mode, bin_folders FROM agents"), "a|0|{}\n");
  EXPECT_EQ(sqlite3_shell(file, "SELECT count(*) FROM schema_migrations"), "6\n");
}

TEST_F(ConsoleDatabaseTest, DeletingAnAgentKeepsItsAttachments) {
  auto db = open_controller_db_for_libraries(data());
  ASSERT_TRUE(db);
  // Deleting the agent removes its folders, commands and events, while its attachment row stays,
  // as the 0|0|0|1 below checks.
  ASSERT_TRUE(db->execute(
      "INSERT INTO agents(agent_id,console_id,name,endpoint,fingerprint,ca_cert_pem,client_cert_pem,key_path,"
      "created_at) VALUES('a','c','n','e','f','ca','cc','k',1);"
      "INSERT INTO agent_folders(agent_id,folder_id,path,label,scan_interval_seconds,last_scanned_at,data_version)"
      " VALUES('a','f','/p','P',60,0,0);"
      "INSERT INTO agent_commands(command_id,agent_id,folder_id,kind,created_at) VALUES('x','a','f','scan',1);"
      "INSERT INTO agent_events(agent_id,at,kind,succeeded) VALUES('a',1,'sync',1);"
      "INSERT INTO agent_attachments(library_dir,agent_id,folder_id,source_id) VALUES('/lib','a','f',3);"
      "DELETE FROM agents;"));
  db->close();
  EXPECT_EQ(sqlite3_shell(data() / kConsoleDatabaseName,
                          "SELECT (SELECT count(*) FROM agent_folders),(SELECT count(*) FROM agent_commands),"
                          "(SELECT count(*) FROM agent_events),(SELECT count(*) FROM agent_attachments)"),
            "0|0|0|1\n");
}

TEST_F(ConsoleDatabaseTest, AnOlderNameIsTakenOverWithItsUncheckpointedLog) {
  fs::create_directories(data());
  const auto legacy = data() / kLegacyConsoleDatabaseName;
  // The shell leaves its log behind unmerged.
  testing::run_program({"/usr/bin/sqlite3", legacy.string(), ".dbconfig no_ckpt_on_close on",
                        "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                        "CREATE TABLE keepsake(v TEXT); INSERT INTO keepsake VALUES('from the log');"});
  auto wal = legacy;
  wal += "-wal";
  ASSERT_TRUE(fs::exists(wal));
  // A non-empty log is the only place the keepsake row can be read from.
  ASSERT_GT(fs::file_size(wal), 0u);

  auto db = open_controller_db_for_libraries(data());
  ASSERT_TRUE(db) << db.error().to_string();
  db->close();
  // The older name is gone and the row reads back under the new name, so the log's contents came
  // along in the takeover.
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_EQ(sqlite3_shell(data() / kConsoleDatabaseName, "SELECT v FROM keepsake"), "from the log\n");
}

TEST_F(ConsoleDatabaseTest, AnOlderNameIsLeftAloneBesideTheNewOneOrAsAFolder) {
  struct Case {
    const char* name;
    bool folder;
  };
  // Two cases where no takeover may happen: a new database already exists, or the older name is a
  // folder.
  for (const Case c : {Case{"both names", false}, Case{"a folder of that name", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    const auto legacy = data() / kLegacyConsoleDatabaseName;
    if (c.folder) {
      fs::create_directories(legacy);
      write_text(legacy / "inside", "kept");
    } else {
      write_text(legacy, "old bytes");
      // Creating a table makes a database under the new name before the opener runs.
      sqlite3_shell(data() / kConsoleDatabaseName, "CREATE TABLE t(x)");
    }
    auto db = open_controller_db_for_libraries(data());
    ASSERT_TRUE(db) << db.error().to_string();
    db->close();
    if (c.folder) {
      EXPECT_EQ(read_text(legacy / "inside"), "kept");
    } else {
      EXPECT_EQ(read_text(legacy), "old bytes");
    }
    // In both cases the new database is still fully migrated.
    EXPECT_EQ(sqlite3_shell(data() / kConsoleDatabaseName, "SELECT count(*) FROM schema_migrations"), "6\n");
  }
}

}  // namespace
}  // namespace morvane::desktop
