/*
 * Checks console pairing and access on a real agent store: pair codes kept only as digests and
 * purged after expiry, sync cursors saved only for known consoles, command receipts settled only
 * while pending, and authorization by console id plus certificate digest under expiry and
 * revocation. The fixture writes console rows straight into the database, with the SHA-256 of a
 * short string in place of a certificate. Two tests hold the writer lock through a second handle
 * to show that cursor saves and visit marks are skipped instead of failing while the writer is
 * busy.
 */
#include "morvane/agent/consoles/consoles.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "morvane/base/crypto/sha256.h"
#include "morvane/catalog/database/writer_lock.h"
#include "support/agent_fixture.h"

namespace morvane::agent {
namespace {

using testing::exec;
using testing::query_int;
using testing::query_text;

// Returns the digest as a catalogue blob, the form in which pair codes and certificates are looked
// up.
catalog::Blob digest_of(std::string_view text) {
  const auto d = base::sha256(text);
  return catalog::Blob(d.begin(), d.end());
}

// Views the string's bytes as octets without copying, so the span is only good while the string it
// came from lives.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Every test starts with the agent state already opened.
class ConsolesTest : public testing::AgentStateTest {
 protected:
  void SetUp() override {
    AgentStateTest::SetUp();
    open_state();
  }

  // A console with one registered certificate (its DER stood in by `der`).
  void add_console(const std::string& id, std::string_view der, std::int64_t cert_expires_at,
                   std::optional<std::int64_t> revoked_at = std::nullopt) {
    // bytes_sent 7 and bytes_received -3 are read back by the authorization test as traffic {7,
    // 0}; ?1 fills both the id and the name.
    auto db = agent_db();
    exec(db,
         "INSERT INTO consoles (console_id, name, certificate_sha, paired_at, bytes_sent, bytes_received, revoked_at) "
         "VALUES (?1, ?1, ?2, 10, 7, -3, ?3)",
         id, digest_of(der), revoked_at);
    // Registers the same certificate digest for the console, issued at 1 and ending at the given
    // expiry.
    exec(db,
         "INSERT INTO console_certificates (console_id, certificate_sha, issued_at, expires_at) VALUES (?1, ?2, 1, ?3)",
         id, digest_of(der), cert_expires_at);
  }
  std::int64_t last_seen(const std::string& id) {
    auto db = agent_db();
    // COALESCE turns a visit that was never noted into -1, so a NULL can be compared as a number.
    return query_int(db, "SELECT COALESCE(last_seen_at, -1) FROM consoles WHERE console_id = ?1", id);
  }
};

// Two codes differ and are 48 lowercase hex characters; the row keyed by a code's digest has
// created_at now and expires_at now plus the lifetime.
TEST_F(ConsolesTest, PairCodesAreHexTextStoredOnlyAsTheirDigestAndPurgedOnceExpired) {
  auto first = create_pair_code(store(), 600);
  auto second = create_pair_code(store(), 60);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  for (const std::string& code : {*first, *second}) {
    EXPECT_EQ(code.size(), 48u);
    EXPECT_EQ(code.find_first_not_of("0123456789abcdef"), std::string::npos) << code;
  }
  const std::int64_t now = store().now_secs();
  {
    auto db = agent_db();
    EXPECT_EQ(query_int(db, "SELECT expires_at FROM pairing_tokens WHERE digest = ?1", digest_of(*first)), now + 600);
    EXPECT_EQ(query_int(db, "SELECT created_at FROM pairing_tokens WHERE digest = ?1", digest_of(*first)), now);
  }

  // Valid through its expires_at second: still there one second later, it
  // stays until the next creation purges it.
  wall_.advance(std::chrono::seconds(60));
  // Sixty seconds on, the second code is exactly at its expires_at, so the purge done by this
  // creation still keeps it.
  ASSERT_TRUE(create_pair_code(store(), 600));
  {
    auto db = agent_db();
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM pairing_tokens WHERE digest = ?1", digest_of(*second)), 1);
  }
  // One more second puts it past expires_at, and the next creation deletes it.
  wall_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(create_pair_code(store(), 600));
  auto db = agent_db();
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM pairing_tokens WHERE digest = ?1", digest_of(*second)), 0);
  // Three rows are left: the first code and the two created after the clock moved.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM pairing_tokens"), 3);
}

// A later save replaces the earlier one even with a lower cursor, a save for an unknown console
// succeeds but writes nothing, and list_consoles reports the last save time as last_sync_at.
TEST_F(ConsolesTest, CursorsAreSavedOnlyForKnownConsolesAndReplacedEitherWay) {
  add_console("c1", "der", store().now_secs() + 100);
  ASSERT_TRUE(save_console_sync_cursor(store(), "c1", "files", 9));
  wall_.advance(std::chrono::seconds(5));
  ASSERT_TRUE(save_console_sync_cursor(store(), "c1", "files", 5));
  ASSERT_TRUE(save_console_sync_cursor(store(), "nobody", "files", 5));
  auto db = agent_db();
  EXPECT_EQ(query_int(db, "SELECT cursor FROM console_sync_cursors WHERE console_id = 'c1'"), 5);
  EXPECT_EQ(query_int(db, "SELECT read_at FROM console_sync_cursors WHERE console_id = 'c1'"), store().now_secs());
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM console_sync_cursors"), 1);

  auto listed = list_consoles(store().agent_path);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().last_sync_at, store().now_secs());
}

// While another handle holds the writer lock, the save still reports success but no row is
// written.
TEST_F(ConsolesTest, CursorSaveSkipsQuietlyWhileTheWriterIsBusy) {
  add_console("c1", "der", store().now_secs() + 100);
  auto other = catalog::open_writer_lock(catalog::writer_lock_path(store().agent_path), 0600);
  ASSERT_TRUE(other);
  auto held = catalog::lock_writer(*other);
  ASSERT_TRUE(held);
  EXPECT_TRUE(save_console_sync_cursor(store(), "c1", "files", 9));
  auto db = agent_db();
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM console_sync_cursors"), 0);
}

// Four receipts across three folders; only pending ones are listed, completed or failed.
TEST_F(ConsolesTest, ReceiptsSettleOnlyWhilePending) {
  {
    auto db = agent_db();
    const char* rows[][3] = {{"r1", "f1", "pending"}, {"r2", "f1", "failed"}, {"r3", "f2", "pending"},
                             {"r4", "f3", "pending"}};
    for (const auto& row : rows) {
      exec(db, "INSERT INTO command_receipts VALUES (?1, ?2, 1, ?3, 'queued')", std::string(row[0]),
           std::string(row[1]), std::string(row[2]));
    }
  }
  auto pending = list_folders_with_pending_receipts(store().agent_path);
  ASSERT_TRUE(pending);
  // Each folder with a pending receipt appears once; f1 is listed because of r1, not r2.
  EXPECT_EQ(*pending, (std::vector<std::string>{"f1", "f2", "f3"}));
  EXPECT_EQ(complete_pending_receipts(store(), "f1"), 1);
  // The first call settled r1, so nothing is pending for f1 and the count is 0.
  EXPECT_EQ(complete_pending_receipts(store(), "f1"), 0);
  EXPECT_EQ(fail_pending_receipts(store(), "f2", "folder removed"), 1);
  auto db = agent_db();
  EXPECT_EQ(query_text(db, "SELECT state || ':' || message FROM command_receipts WHERE request_id = 'r1'"),
            "complete:completed");
  // r2 was already failed, so completing f1 left it untouched.
  EXPECT_EQ(query_text(db, "SELECT state FROM command_receipts WHERE request_id = 'r2'"), "failed");
  EXPECT_EQ(query_text(db, "SELECT state || ':' || message FROM command_receipts WHERE request_id = 'r3'"),
            "failed:folder removed");
}

// Every refusal, whether for expiry one second before now, revocation, another console's
// certificate or an unknown id, gives the same kConsoleNotAuthorized message and is not a database
// error.
TEST_F(ConsolesTest, AuthorizationChecksConsoleCertificateExpiryAndRevocation) {
  const std::int64_t now = store().now_secs();
  add_console("current", "cert-a", now);
  add_console("expired", "cert-b", now - 1);
  add_console("revoked", "cert-c", now + 100, now - 10);
  add_console("other", "cert-d", now + 100);
  struct Case {
    const char* console;
    const char* der;
    bool accepted;
  };
  const Case cases[] = {
      {"current", "cert-a", true},   // expires_at equal to now
      {"expired", "cert-b", false},  // one second before now
      {"revoked", "cert-c", false},
      {"current", "cert-d", false},  // another console's certificate
      {"unknown", "cert-a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.console);
    auto answer = authorize_console(store(), c.console, bytes_of(c.der));
    if (c.accepted) {
      ASSERT_TRUE(answer) << answer.error().full_text();
      EXPECT_EQ(*answer, (ConsoleTraffic{7, 0})) << "a negative stored count reads as 0";
      // A successful check notes the visit at the current time.
      EXPECT_EQ(last_seen(c.console), now);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message(), kConsoleNotAuthorized);
      EXPECT_FALSE(answer.error().is_database());
    }
  }
}

// Authorization needs no writer: it still succeeds with the lock held elsewhere, but last_seen
// stays -1 because the visit is not noted.
TEST_F(ConsolesTest, AuthorizationSucceedsWithoutNotingTheVisitWhileTheWriterIsHeldElsewhere) {
  add_console("c1", "cert", store().now_secs() + 100);
  auto other = catalog::open_writer_lock(catalog::writer_lock_path(store().agent_path), 0600);
  ASSERT_TRUE(other);
  auto held = catalog::lock_writer(*other);
  ASSERT_TRUE(held);
  auto answer = authorize_console(store(), "c1", bytes_of("cert"));
  ASSERT_TRUE(answer) << answer.error().full_text();
  EXPECT_EQ(last_seen("c1"), -1);
}

// agent.sqlite made a directory, or a file of 8192 'x' bytes, gives a database error rather than a
// not-authorized refusal.
TEST_F(ConsolesTest, AuthorizationReportsABrokenDatabaseAsADatabaseError) {
  for (bool directory : {true, false}) {
    SCOPED_TRACE(directory ? "directory" : "not SQLite");
    const auto dir = tmp() / (directory ? "as-dir" : "as-file");
    std::filesystem::create_directories(dir);
    if (directory) {
      std::filesystem::create_directory(dir / "agent.sqlite");
    } else {
      std::ofstream(dir / "agent.sqlite") << std::string(8192, 'x');
    }
    auto broken = make_agent_store(dir);
    ASSERT_TRUE(broken);
    auto answer = authorize_console(*broken, "c1", bytes_of("cert"));
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().is_database()) << answer.error().full_text();
  }
}

}  // namespace
}  // namespace morvane::agent
