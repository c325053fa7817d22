// Opening the agent state: the data directory, the older layouts it takes
// over, and the order in which it takes the two writer locks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "morvane/agent/events/event_log.h"
#include "morvane/agent/folders/folder_catalog_state.h"
#include "morvane/agent/settings/agent_settings.h"
#include "support/agent_fixture.h"
#include "support/wait_helpers.h"

namespace morvane::agent {
namespace {

using namespace std::chrono_literals;
using testing::AgentStateTest;
using testing::exec;
using testing::query_int;
using testing::query_text;

// The 07777 mask keeps the permission, setuid, setgid and sticky bits.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Previews under thumbnails move up only when they are a directory and no top-level previews
// directory exists. Otherwise they are left in place and the open still succeeds.
TEST_F(AgentStateTest, OlderPreviewFolderMovesUpOnlyWhenNothingIsInTheWay) {
  struct Case {
    const char* name;
    bool inner_is_folder;
    bool outer_exists;
    bool moves;
  } cases[] = {
      {"inner folder only", true, false, true},
      {"both present", true, true, false},
      {"inner is a file", false, false, false},
  };
  for (const auto& c : cases) {
    // Each case uses its own directory under tmp(), so the cases do not interact.
    const auto dir = tmp() / c.name;
    std::filesystem::create_directories(dir / "thumbnails");
    if (c.inner_is_folder) {
      std::filesystem::create_directories(dir / "thumbnails" / "previews");
      std::ofstream(dir / "thumbnails" / "previews" / "p.webp") << "x";
    } else {
      std::ofstream(dir / "thumbnails" / "previews") << "x";
    }
    if (c.outer_exists) std::filesystem::create_directories(dir / "previews");
    auto opened = open_agent_state(dir, options());
    ASSERT_TRUE(opened) << c.name << ": " << opened.error().full_text();
    EXPECT_EQ(std::filesystem::exists(dir / "previews" / "p.webp"), c.moves) << c.name;
    EXPECT_EQ(std::filesystem::exists(dir / "thumbnails" / "previews"), !c.moves) << c.name;
  }
}

TEST_F(AgentStateTest, StateKeptInsideAnOlderCatalogueIsTakenOverOnce) {
  {
    // An older version's catalogue with its own agent tables.
    auto legacy = catalog::open_database(data_dir() / "catalog.sqlite");
    ASSERT_TRUE(legacy);
    ASSERT_TRUE(legacy->execute(
        "CREATE TABLE agent_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;"
        "CREATE TABLE pairing_tokens (digest BLOB PRIMARY KEY, expires_at INTEGER NOT NULL, created_at INTEGER NOT NULL);"
        "CREATE TABLE consoles (console_id TEXT PRIMARY KEY, name TEXT NOT NULL, certificate_sha BLOB NOT NULL, "
        "  paired_at INTEGER NOT NULL, last_seen_at INTEGER, bytes_sent INTEGER NOT NULL DEFAULT 0, "
        "  bytes_received INTEGER NOT NULL DEFAULT 0, revoked_at INTEGER);"
        "CREATE TABLE console_certificates (console_id TEXT, certificate_sha BLOB, issued_at INTEGER, expires_at INTEGER);"
        "CREATE TABLE console_sync_cursors (console_id TEXT, table_name TEXT, cursor INTEGER, read_at INTEGER);"
        "CREATE TABLE folders (folder_id TEXT PRIMARY KEY, catalog_source_id INTEGER, suggested_access_roots TEXT, "
        "  scan_interval_seconds INTEGER);"
        "CREATE TABLE command_receipts (request_id TEXT PRIMARY KEY, folder_id TEXT, accepted_at INTEGER, state TEXT, "
        "  message TEXT);"
        "INSERT INTO agent_meta VALUES ('id', 'old-id'), ('name', 'old name');"
        "INSERT INTO consoles (console_id, name, certificate_sha, paired_at) VALUES ('c1', 'desk', x'01', 5);"
        "INSERT INTO folders VALUES ('f1', 99, '[]', 600);"));
  }
  // The first open copies the identity, the console and the folder from the legacy tables into
  // agent.sqlite.
  open_state();
  auto agent = agent_db();
  EXPECT_EQ(query_text(agent, "SELECT value FROM agent_meta WHERE key = 'id'"), "old-id");
  EXPECT_EQ(query_text(agent, "SELECT name FROM consoles WHERE console_id = 'c1'"), "desk");
  EXPECT_EQ(query_int(agent, "SELECT scan_interval_seconds FROM folders WHERE folder_id = 'f1'"), 600);
  auto catalog = catalog_db();
  // The legacy tables remain in the catalogue after the copy.
  EXPECT_EQ(query_int(catalog, "SELECT COUNT(*) FROM consoles"), 1) << "the older tables stay";

  // These changes to the legacy tables come after the agent has its id, so the next open must
  // ignore them.
  exec(catalog, "UPDATE consoles SET name = 'changed'");
  exec(catalog, "INSERT INTO folders VALUES ('f2', 98, '[]', 600)");
  open_state();
  EXPECT_EQ(query_text(agent, "SELECT name FROM consoles WHERE console_id = 'c1'"), "desk");
  EXPECT_EQ(query_int(agent, "SELECT COUNT(*) FROM folders"), 1) << "an agent with its own id imports nothing";
}

TEST_F(AgentStateTest, OlderStateWithoutAnIdIsCopiedUntilTheAgentHasOne) {
  {
    auto legacy = catalog::open_database(data_dir() / "catalog.sqlite");
    ASSERT_TRUE(legacy);
    ASSERT_TRUE(legacy->execute(
        "CREATE TABLE agent_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;"
        "CREATE TABLE pairing_tokens (digest BLOB, expires_at INTEGER, created_at INTEGER);"
        "CREATE TABLE consoles (console_id TEXT, name TEXT, certificate_sha BLOB, paired_at INTEGER, "
        "  last_seen_at INTEGER, bytes_sent INTEGER, bytes_received INTEGER, revoked_at INTEGER);"
        "CREATE TABLE console_certificates (console_id TEXT, certificate_sha BLOB, issued_at INTEGER, expires_at INTEGER);"
        "CREATE TABLE console_sync_cursors (console_id TEXT, table_name TEXT, cursor INTEGER, read_at INTEGER);"
        "CREATE TABLE folders (folder_id TEXT, catalog_source_id INTEGER, suggested_access_roots TEXT, "
        "  scan_interval_seconds INTEGER);"
        "CREATE TABLE command_receipts (request_id TEXT, folder_id TEXT, accepted_at INTEGER, state TEXT, message TEXT);"
        "INSERT INTO agent_meta VALUES ('name', 'old name');"));
  }
  open_state();
  // The legacy rows hold a name but no id, so no config can be loaded yet.
  EXPECT_FALSE(load_agent_config(store()));
  auto config = init_agent_identity(store(), "fresh", "0.0.0.0:7443");
  ASSERT_TRUE(config) << config.error().full_text();
  {
    auto catalog = catalog_db();
    exec(catalog, "INSERT INTO agent_meta VALUES ('bin_path', '/from/legacy')");
  }
  open_state();
  auto agent = agent_db();
  // The bin_path added to the legacy table after the identity existed is not copied.
  EXPECT_EQ(query_int(agent, "SELECT COUNT(*) FROM agent_meta WHERE key = 'bin_path'"), 0);
  EXPECT_EQ(load_agent_config(store())->id, config->id);
}

TEST_F(AgentStateTest, AnUnfitLegacyTableEndsTheOpen) {
  {
    auto legacy = catalog::open_database(data_dir() / "catalog.sqlite");
    ASSERT_TRUE(legacy);
    // A legacy agent_meta with an extra column cannot be taken over, and the open fails.
    ASSERT_TRUE(legacy->execute("CREATE TABLE agent_meta (key TEXT, value TEXT, extra TEXT);"
                                "INSERT INTO agent_meta VALUES ('name', 'n', 'x');"));
  }
  auto opened = open_agent_state(data_dir(), options());
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().is_database()) << opened.error().full_text();
  // Nothing stays held: the locks are free at once.
  auto again = make_agent_store(data_dir());
  ASSERT_TRUE(again);
  auto catalog_guard = catalog::try_lock_writer(again->catalog_lock);
  auto agent_guard = catalog::try_lock_writer(again->agent_lock);
  // Each try must succeed and yield a guard, which shows the failed open left neither lock held.
  EXPECT_TRUE(catalog_guard && *catalog_guard);
  EXPECT_TRUE(agent_guard && *agent_guard);
}

// Another process holding a writer lock is played by a second WriterLock on
// the same file: its open-file-description lock excludes ours just as
// another process's would.
std::shared_ptr<catalog::WriterLock> other_holder(const std::filesystem::path& db) {
  // Creates the lock file with mode 0600 if it does not exist yet.
  auto lock = catalog::open_writer_lock(catalog::writer_lock_path(db), 0600);
  EXPECT_TRUE(lock);
  return *lock;
}

bool lock_is_free(const std::filesystem::path& db) {
  auto lock = other_holder(db);
  auto attempt = catalog::try_lock_writer(lock);
  // True only when the try succeeds and yields a guard, and false when another holder keeps the
  // lock.
  return attempt && attempt->has_value();
}

TEST_F(AgentStateTest, MigratesTheCatalogueFirstAndNeverHoldsBothLocks) {
  open_state();  // an existing state, opened again below
  const auto catalog_path = data_dir() / "catalog.sqlite";
  const auto agent_path = data_dir() / "agent.sqlite";
  {
    auto agent = agent_db();
    // The vault scripts and their tables are removed from both databases, so the reopen must run
    // one script in each. Each script then marks when its database was migrated.
    exec(agent, "DELETE FROM schema_migrations WHERE filename = '4_create_vault.sql'");
    exec(agent, "DROP TABLE vault_queue");
    exec(agent, "DROP TABLE vault_config");
    auto catalog = catalog_db();
    exec(catalog, "DELETE FROM schema_migrations WHERE filename = '4_create_vault_index.sql'");
    exec(catalog, "DROP TABLE vault_match");
    exec(catalog, "DROP TABLE vault_fingerprint");
    exec(catalog, "DROP TABLE vault_item");
  }
  auto recorded = [&](const std::filesystem::path& db, const char* script) {
    // A read-only connection, so checking the record never competes for a writer lock.
    auto conn = catalog::open_database_read_only(db);
    return conn && query_int(*conn, "SELECT COUNT(*) FROM schema_migrations WHERE filename = ?1", script) == 1;
  };

  // While another process writes the catalogue, the open waits for it and
  // has not touched the agent state (whose lock it does not hold either).
  auto catalog_holder = other_holder(catalog_path);
  auto catalog_guard = catalog::lock_writer(catalog_holder);
  ASSERT_TRUE(catalog_guard);
  // Opened now but locked only later, so the agent lock stays free while the open waits on the
  // catalogue.
  auto agent_holder = other_holder(agent_path);
  auto opening = std::async(std::launch::async, [&] { return open_agent_state(data_dir(), options()); });
  std::this_thread::sleep_for(200ms);  // a chance for a wrong order to show
  EXPECT_FALSE(recorded(agent_path, "4_create_vault.sql"));
  // The agent lock is still free while the open waits for the catalogue, so the open is not
  // holding both.
  EXPECT_TRUE(lock_is_free(agent_path));

  // Now the agent state is held instead: the catalogue migrates, its lock
  // comes free while the open waits for the agent's.
  auto agent_guard = catalog::lock_writer(agent_holder);
  ASSERT_TRUE(agent_guard);
  catalog_guard->release();
  ASSERT_TRUE(test_support::eventually([&] { return recorded(catalog_path, "4_create_vault_index.sql"); }));
  // The catalogue lock comes free while the open is still waiting for the agent lock.
  ASSERT_TRUE(test_support::eventually([&] { return lock_is_free(catalog_path); }));
  EXPECT_FALSE(recorded(agent_path, "4_create_vault.sql"));
  // Zero wait only polls: the open is still blocked on the agent lock.
  EXPECT_EQ(opening.wait_for(0s), std::future_status::timeout);

  agent_guard->release();
  auto opened = opening.get();
  ASSERT_TRUE(opened) << opened.error().full_text();
  EXPECT_TRUE(recorded(agent_path, "4_create_vault.sql"));
}

TEST_F(AgentStateTest, ExistingDirectoryOpenToOthersIsTightenedWhenOurs) {
  std::filesystem::create_directories(data_dir());
  // The directory exists beforehand with 0755, as an older or hand-made one might.
  ASSERT_EQ(::chmod(data_dir().c_str(), 0755), 0);
  open_state();
  EXPECT_EQ(mode_of(data_dir()), 0700u);
  EXPECT_EQ(mode_of(data_dir().parent_path()), 0700u) << "the temporary parent keeps its own mode";
}

TEST_F(AgentStateTest, SystemServiceDirectoryIsSharedWithItsGroupOnly) {
  // This group id is only written into the directory's group, and the test needs no such group to
  // exist.
  const gid_t group = 4242;
  AgentStateOptions o = options();
  o.access.service_group = group;
  auto opened = open_agent_state(data_dir(), o);
  ASSERT_TRUE(opened) << opened.error().full_text();
  struct stat st {};
  ASSERT_EQ(::stat(data_dir().c_str(), &st), 0);
  // With a service group, the directory is readable by that group while the databases stay 0600.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_gid, group);
  EXPECT_EQ(mode_of(data_dir() / "agent.sqlite"), 0600u);
}

TEST_F(AgentStateTest, DirectoryOfAnotherAccountIsLeftAndReported) {
  // The directory is given to uid and gid 65534, which needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another account needs root (CI runs as root)";
  std::filesystem::create_directories(data_dir());
  ASSERT_EQ(::chmod(data_dir().c_str(), 0775), 0);
  ASSERT_EQ(::chown(data_dir().c_str(), 65534, 65534), 0);
  open_state();
  // A directory owned by another account keeps its 0775 mode. The open logs a single warn event
  // with the mode as octal text and the owner's uid.
  EXPECT_EQ(mode_of(data_dir()), 0775u);
  const auto lines = read_event_log_lines(data_dir());
  ASSERT_EQ(lines.size(), 1u);
  const auto line = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(line["event"], "data_directory_open_to_others");
  EXPECT_EQ(line["level"], "warn");
  EXPECT_EQ(line["fields"]["mode"], "0775");
  EXPECT_EQ(line["fields"]["owner_uid"], 65534);
}

TEST_F(AgentStateTest, DirectoryThatCannotBeMadeIsReportedWithItsPath) {
  std::ofstream(tmp() / "file") << "x";
  // The path runs through a regular file, so the directory cannot be created.
  auto opened = open_agent_state(tmp() / "file" / "data", options());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "create agent state directory " + (tmp() / "file" / "data").string());
  EXPECT_EQ(opened.error().kind(), AgentErrorKind::Io);
}

TEST_F(AgentStateTest, AFolderWithoutItsSummaryRowGetsEveryFolderRecounted) {
  open_state();
  const auto a = publish("/p/a");
  const auto b = publish("/p/b");
  // Only folder a gets its summary row, so b is the folder missing one.
  auto refreshed = refresh_folder_catalog_state(store(), a.folder_id);
  ASSERT_TRUE(refreshed) << refreshed.error().full_text();
  // The clock moves on 100 s before the reopen, so a recount on reopen shows up as a new
  // reconciled_at.
  wall_.advance(100s);
  open_state();
  auto states = list_folder_catalog_states(data_dir() / "agent.sqlite");
  ASSERT_TRUE(states);
  ASSERT_EQ(states->size(), 2u);
  // Both folders carry the advanced time, a included although it had its row, so one missing row
  // causes every folder to be recounted.
  for (const auto& state : *states) EXPECT_EQ(state.reconciled_at, 1'700'000'100) << state.folder_id;
  auto catalog = catalog_db();
  // The recount also writes b's folder id into its catalogue source as folder_uuid.
  EXPECT_EQ(query_text(catalog, "SELECT folder_uuid FROM sources WHERE id = ?1", b.source_id), b.folder_id);
}

}  // namespace
}  // namespace morvane::agent
