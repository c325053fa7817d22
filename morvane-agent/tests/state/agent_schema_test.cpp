// The two databases after a start: their schemas, the scripts recorded, the
// modes of the files, and the rules the schema itself enforces.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "support/agent_fixture.h"

namespace morvane::agent {
namespace {

using testing::AgentStateTest;
using testing::exec;
using testing::query_int;

// Collects the first column of every row into a set. A failed step is read as the end of the rows.
std::set<std::string> names(catalog::Database& db, std::string_view sql) {
  std::set<std::string> out;
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt);
  while (stmt && stmt->step().value_or(false)) out.insert(stmt->column_text(0));
  return out;
}

// The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file type.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(AgentStateTest, FreshDirectoryGetsBothSchemasAndNothingElse) {
  open_state();
  auto agent = agent_db();
  // Exactly 13 agent tables. schema_migrations is left out because it is compared through its rows
  // below.
  EXPECT_EQ(names(agent, "SELECT name FROM sqlite_master WHERE type='table' AND name <> 'schema_migrations'"),
            (std::set<std::string>{"agent_meta", "pairing_tokens", "consoles", "console_certificates",
                                   "console_sync_cursors", "peers", "peer_folders", "folders", "command_receipts",
                                   "folder_catalog_state", "agent_operation", "vault_config", "vault_queue"}));
  // Names starting with sqlite_ are the indexes SQLite makes itself, so only the named ones are
  // compared.
  EXPECT_EQ(names(agent, "SELECT name FROM sqlite_master WHERE type='index' AND name NOT LIKE 'sqlite_%'"),
            (std::set<std::string>{"idx_console_certificates_expiry", "idx_command_receipts_state_folder",
                                   "idx_agent_operation_state", "idx_vault_queue_order"}));
  EXPECT_EQ(names(agent, "SELECT filename FROM schema_migrations"),
            (std::set<std::string>{"1_create_agent_state_tables.sql", "2_create_folder_catalog_state.sql",
                                   "3_create_agent_operations.sql", "4_create_vault.sql"}));
  EXPECT_EQ(testing::query_text(agent, "PRAGMA journal_mode"), "wal");

  auto catalog = catalog_db();
  const auto scripts = names(catalog, "SELECT filename FROM schema_migrations");
  // The catalogue records 13 scripts, of which only the three the agent adds are checked by name.
  EXPECT_EQ(scripts.size(), 13u);
  for (const char* agent_script :
       {"2_create_sync_versions_and_triggers.sql", "3_stamp_created_versions.sql", "4_create_vault_index.sql"}) {
    EXPECT_TRUE(scripts.contains(agent_script)) << agent_script;
  }

  std::set<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(data_dir())) entries.insert(e.path().filename());
  for (const char* wanted : {"catalog.sqlite", "agent.sqlite", "catalog.sqlite.writer.lock", "agent.sqlite.writer.lock"}) {
    EXPECT_TRUE(entries.contains(wanted)) << wanted;
  }
  // A fresh start makes neither the thumbnails nor the previews directory.
  EXPECT_FALSE(entries.contains("thumbnails"));
  EXPECT_FALSE(entries.contains("previews"));
}

TEST_F(AgentStateTest, EverythingItMakesIsPrivate) {
  open_state();
  auto catalog = catalog_db();  // a connection that writes keeps the catalogue's -wal and -shm
  exec(catalog, "INSERT INTO owners (agent_uuid) VALUES ('peer')");
  // The data directory is private to its owner, and every database, lock, WAL and shared-memory
  // file is 0600.
  EXPECT_EQ(mode_of(data_dir()), 0700u);
  for (const char* file : {"catalog.sqlite", "agent.sqlite", "catalog.sqlite.writer.lock", "agent.sqlite.writer.lock",
                           "catalog.sqlite-wal", "catalog.sqlite-shm", "agent.sqlite-wal", "agent.sqlite-shm"}) {
    ASSERT_TRUE(std::filesystem::exists(data_dir() / file)) << file;
    EXPECT_EQ(mode_of(data_dir() / file), 0600u) << file;
  }
}

TEST_F(AgentStateTest, ReopeningRunsNoScriptAgain) {
  open_state();
  // The count would catch a script recorded again, and the sum of applied_at would catch a row
  // rewritten with a new time.
  auto count_and_sum = [](catalog::Database& db) {
    return std::pair(query_int(db, "SELECT COUNT(*) FROM schema_migrations"),
                     query_int(db, "SELECT SUM(applied_at) FROM schema_migrations"));
  };
  auto agent = agent_db();
  auto catalog = catalog_db();
  const auto agent_before = count_and_sum(agent);
  const auto catalog_before = count_and_sum(catalog);
  open_state();
  EXPECT_EQ(count_and_sum(agent), agent_before);
  EXPECT_EQ(count_and_sum(catalog), catalog_before);
}

TEST_F(AgentStateTest, SchemaRulesHold) {
  open_state();
  auto agent = agent_db();
  exec(agent, "INSERT INTO vault_config (id, name, items_location, updated_at) VALUES (1, 'v', '{}', 1)");
  // Goes through execute rather than exec so the refusal of the second vault row can be checked.
  auto second = agent.execute("INSERT INTO vault_config (id, name, items_location, updated_at) VALUES (2, 'w', '{}', 1)");
  EXPECT_FALSE(second) << "one vault only";

  exec(agent, "INSERT INTO consoles (console_id, name, certificate_sha, paired_at) VALUES ('c', 'n', x'00', 1)");
  exec(agent, "INSERT INTO console_certificates VALUES ('c', x'01', 1, 2)");
  exec(agent, "INSERT INTO console_sync_cursors VALUES ('c', 'files', 5, 1)");
  // Deleting the console removes its certificates and sync cursors with it.
  exec(agent, "DELETE FROM consoles WHERE console_id = 'c'");
  EXPECT_EQ(query_int(agent, "SELECT COUNT(*) FROM console_certificates"), 0);
  EXPECT_EQ(query_int(agent, "SELECT COUNT(*) FROM console_sync_cursors"), 0);

  exec(agent, "INSERT INTO folders (folder_id, catalog_source_id) VALUES ('f', 1)");
  exec(agent, "INSERT INTO folder_catalog_state (folder_id) VALUES ('f')");
  // A folder inserted with only its id and source gets a scan interval of 3600.
  EXPECT_EQ(query_int(agent, "SELECT scan_interval_seconds FROM folders"), 3600);
  // Both defaults are read in one query: pipeline_json "{}" followed by scan_phase "idle".
  EXPECT_EQ(testing::query_text(agent, "SELECT pipeline_json || scan_phase FROM folder_catalog_state"), "{}idle");
  exec(agent, "DELETE FROM folders WHERE folder_id = 'f'");
  // Deleting the folder removes its catalogue state row.
  EXPECT_EQ(query_int(agent, "SELECT COUNT(*) FROM folder_catalog_state"), 0);
}

}  // namespace
}  // namespace morvane::agent
