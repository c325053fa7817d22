// The user's edits of a library's sources and the volumes of its remote
// folders, on a real catalogue file: cleaning of optional texts, refused
// roles that write nothing, unknown ids, and a volume seen again.
#include "morvane/desktop/library/source_edits.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "library_fixture.h"
#include "morvane/catalog/database/catalog_clock.h"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;

using catalog::CatalogErrorKind;
using testing::LibraryTest;

// Ids of the two sources that SetUp inserts: 1 is local and 2 is remote with an agent; 42 matches
// no row.
constexpr std::int64_t kLocal = 1;
constexpr std::int64_t kRemote = 2;
constexpr std::int64_t kAbsent = 42;

class SourceEditsTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // The catalogue is opened by file path, so the sqlite3 shell helper can read the same file
    // apart from db_.
    auto db = catalog::open_catalog(database());
    ASSERT_TRUE(db) << db.error().to_string();
    db_ = std::move(*db);
    // Source 1 is a plain local folder at /photos. Source 2 is remote, with agent_uuid agent-1 and
    // remote_path /srv/share, which the access-root and volume tests rely on.
    ASSERT_TRUE(db_.execute(
        "INSERT INTO sources(id, path, label, added_at, kind) VALUES (1, '/photos', 'Photos', 1, 'local');"
        "INSERT INTO sources(id, path, label, added_at, kind, agent_uuid, remote_path) "
        "VALUES (2, '/srv/share', 'Share', 2, 'remote', 'agent-1', '/srv/share');"));
  }
  fs::path database() const { return dir() / "library.sqlite"; }
  // One row of the sources table as the sqlite3 shell prints it.
  std::string row(std::int64_t id, const std::string& columns) {
    // The columns are spliced into the SQL text, so callers pass quote(...) expressions to tell
    // NULL apart from an empty string in the shell's pipe-separated output.
    return testing::sqlite3_shell(database(), "SELECT " + columns + " FROM sources WHERE id = " + std::to_string(id));
  }
  catalog::Database db_;
};

// "\u00a0" no-break space, "\u2003" em space, "\u3000" ideographic space.
const std::string kWideBlanks = "\u00a0\u2003\t\u3000";

// update_source_details trims each of the three texts, including Unicode blanks such as the
// no-break, em and ideographic spaces. It stores NULL for nullopt or for a value that is blank
// once trimmed, and the answer it returns matches what get_source reads afterwards.
TEST_F(SourceEditsTest, DetailsAreCleanedAndAlwaysAllWritten) {
  struct Case {
    const char* name;
    std::optional<std::string> logical_name, user_label, category;
    const char* stored;  // quoted logical_name|user_label|category
  };
  // Traces: "  Holiday " plus kWideBlanks trims to 'Holiday'; "\n" and " " count as blank and
  // become NULL; in 'a  b' the double inner space stays; kWideBlanks around 'x y' are stripped,
  // leaving 'x y'.
  const std::vector<Case> cases = {
      {"blanks around a name", "  Holiday " + kWideBlanks, "", std::nullopt, "'Holiday'|NULL|NULL\n"},
      {"all three set", "Trip", "Best of", "Family", "'Trip'|'Best of'|'Family'\n"},
      {"blank-only values clear", kWideBlanks, " ", "\n", "NULL|NULL|NULL\n"},
      {"inner blanks stay", "a  b", std::nullopt, kWideBlanks + "x y" + kWideBlanks, "'a  b'|NULL|'x y'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = update_source_details(db_, kRemote, c.logical_name, c.user_label, c.category);
    ASSERT_TRUE(source) << source.error().to_string();
    EXPECT_EQ(source->id, kRemote);
    // The shell sees the stored row independently of db_, so this checks what was actually
    // written, not only what the function answered.
    EXPECT_EQ(row(kRemote, "quote(logical_name), quote(user_label), quote(category)"), c.stored);
    auto fresh = catalog::get_source(db_, kRemote);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(source->logical_name, fresh->logical_name);
    EXPECT_EQ(source->user_label, fresh->user_label);
    EXPECT_EQ(source->category, fresh->category);
  }
}

// Only exact lowercase role words are accepted. A capital letter, a leading or trailing space or
// an empty string fails with CatalogErrorKind::Other and leaves the stored role unchanged.
TEST_F(SourceEditsTest, RolesAreExactWordsAndRefusedOnesWriteNothing) {
  struct Case {
    std::string role;
    std::optional<std::string> error;  // nullopt: accepted
    const char* stored;
  };
  // The cases run in order on source 1. Each refused word is checked against the 'auxiliary'
  // stored by the first case, and the last case shows that a valid word is still written after the
  // refusals.
  const std::vector<Case> cases = {
      {"auxiliary", std::nullopt, "auxiliary\n"},
      {"Reference", "unknown folder type: Reference", "auxiliary\n"},
      {" reference", "unknown folder type:  reference", "auxiliary\n"},
      {"reference ", "unknown folder type: reference ", "auxiliary\n"},
      {"", "unknown folder type: ", "auxiliary\n"},
      {"reference", std::nullopt, "reference\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("role '" + c.role + "'");
    auto source = update_source_role(db_, kLocal, c.role);
    if (c.error) {
      ASSERT_FALSE(source);
      EXPECT_EQ(source.error().kind, CatalogErrorKind::Other);
      // The error quotes the word verbatim; for example, " reference" gives two spaces after the
      // colon.
      EXPECT_EQ(source.error().to_string(), *c.error);
    } else {
      ASSERT_TRUE(source) << source.error().to_string();
      // folder_role_word turns the returned enum back into text, which must equal the input word
      // exactly.
      EXPECT_EQ(catalog::folder_role_word(source->role), c.role);
    }
    EXPECT_EQ(row(kLocal, "role"), c.stored);
  }
}

// All three update functions report a missing id the same way: kind Other and the text "no such
// source: 42".
TEST_F(SourceEditsTest, UnknownSourceIdsFail) {
  auto role = update_source_role(db_, kAbsent, "auxiliary");
  auto details = update_source_details(db_, kAbsent, std::string("x"), std::nullopt, std::nullopt);
  auto access = update_source_access_root(db_, kAbsent, std::string("/mnt/x"));
  for (const auto* r : {&role, &details, &access}) {
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind, CatalogErrorKind::Other);
    EXPECT_EQ(r->error().to_string(), "no such source: 42");
  }
  // A role refused for its word is refused before the id is looked at.
  auto both = update_source_role(db_, kAbsent, "Auxiliary");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().to_string(), "unknown folder type: Auxiliary");
  // The count is still 2, so none of the failing calls added a row.
  EXPECT_EQ(testing::sqlite3_shell(database(), "SELECT COUNT(*) FROM sources"), "2\n");
}

// update_source_access_root trims the value and stores it, or NULL, for a remote source. For the
// local source it succeeds but answers and stores no access root, and it leaves both access_root
// and path as they were.
TEST_F(SourceEditsTest, AccessRootOnlyForRemoteSources) {
  struct Case {
    const char* name;
    std::int64_t id;
    std::optional<std::string> access_root;
    std::optional<std::string> answered;
  };
  // Traces: "  /mnt/share" followed by an ideographic space trims to /mnt/share; kWideBlanks alone
  // and nullopt both clear the column to NULL.
  const std::vector<Case> cases = {
      {"remote, trimmed", kRemote, "  /mnt/share\u3000", "/mnt/share"},
      {"remote, blanks only clear", kRemote, kWideBlanks, std::nullopt},
      {"remote, set again", kRemote, "smb://nas/photos", "smb://nas/photos"},
      {"remote, absent clears", kRemote, std::nullopt, std::nullopt},
      {"local, left unchanged", kLocal, "/mnt/other", std::nullopt},
  };
  auto local_before = catalog::get_source(db_, kLocal);
  ASSERT_TRUE(local_before);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = update_source_access_root(db_, c.id, c.access_root);
    ASSERT_TRUE(source) << source.error().to_string();
    EXPECT_EQ(source->id, c.id);
    EXPECT_EQ(source->access_root, c.answered);
    // The expected stored text is the answered value in single quotes, or NULL when nothing was
    // answered.
    EXPECT_EQ(row(c.id, "quote(access_root)"), c.answered ? "'" + *c.answered + "'\n" : "NULL\n");
  }
  auto local_after = catalog::get_source(db_, kLocal);
  ASSERT_TRUE(local_after);
  EXPECT_EQ(local_after->access_root, local_before->access_root);
  EXPECT_EQ(local_after->path, local_before->path);
}

// register_volume matches the volume by uuid and points the source's volume_id at that row. A
// second sighting updates kind and last_seen_at but keeps created_at, the first agent and, when no
// label is given, the stored label.
TEST_F(SourceEditsTest, VolumeSeenAgainKeepsLabelAgentAndCreation) {
  const std::int64_t start = catalog::unix_time_secs();
  ASSERT_TRUE(register_volume(db_, "uuid:abcd", "removable", std::string("Card"), "agent-1", kRemote));
  // Both shell outputs end in a newline, so volume_id compares equal to row()'s output as it
  // stands.
  const std::string volume_id = testing::sqlite3_shell(database(), "SELECT id FROM volume WHERE uuid = 'uuid:abcd'");
  EXPECT_EQ(row(kRemote, "volume_id"), volume_id);
  const std::string created = testing::sqlite3_shell(database(), "SELECT created_at FROM volume");
  EXPECT_GE(std::stoll(created), start);
  // On the first sighting created_at and last_seen_at are the same value.
  EXPECT_EQ(testing::sqlite3_shell(database(), "SELECT created_at = last_seen_at FROM volume"), "1\n");

  // Pretend it was last seen long ago, then see it again without a label,
  // as another kind and from another agent.
  ASSERT_TRUE(db_.execute("UPDATE volume SET created_at = 7, last_seen_at = 7"));
  ASSERT_TRUE(register_volume(db_, "uuid:abcd", "internal", std::nullopt, "agent-2", kRemote));
  EXPECT_EQ(testing::sqlite3_shell(database(), "SELECT uuid, kind, label, agent_uuid, created_at FROM volume"),
            "uuid:abcd|internal|Card|agent-1|7\n");
  EXPECT_GE(std::stoll(testing::sqlite3_shell(database(), "SELECT last_seen_at FROM volume")), start);

  // A label given replaces the stored one.
  ASSERT_TRUE(register_volume(db_, "uuid:abcd", "internal", std::string("Backup"), "agent-1", kRemote));
  EXPECT_EQ(testing::sqlite3_shell(database(), "SELECT label FROM volume"), "Backup\n");
}

// The volume row is written before the source is pointed at it, and that row stays when the
// trigger refuses the update. The volume keeps a NULL label and the source's volume_id stays NULL.
TEST_F(SourceEditsTest, VolumeRowStaysWhenPointingTheSourceFails) {
  ASSERT_TRUE(db_.execute(
      "CREATE TEMP TRIGGER refuse_volume BEFORE UPDATE OF volume_id ON sources "
      "BEGIN SELECT RAISE(ABORT, 'volume change refused'); END"));
  auto done = register_volume(db_, "net:nas/photos", "network", std::nullopt, "agent-1", kRemote);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().to_string(), "database error: volume change refused");
  EXPECT_EQ(testing::sqlite3_shell(database(), "SELECT uuid, kind, quote(label) FROM volume"),
            "net:nas/photos|network|NULL\n");
  EXPECT_EQ(row(kRemote, "quote(volume_id)"), "NULL\n");
}

// delete_source_rows removes an agent's volume only when its last source goes. After source 2 is
// deleted, uuid:agent-disk survives because source 3 still refers to it. The agentless
// uuid:own-disk stays through both deletions.
TEST_F(SourceEditsTest, AgentVolumeGoesWithItsLastSourceAndOwnVolumesStay) {
  ASSERT_TRUE(register_volume(db_, "uuid:agent-disk", "internal", std::nullopt, "agent-1", kRemote));
  ASSERT_TRUE(db_.execute("INSERT INTO sources(id, path, label, added_at, kind) VALUES (3, '/more', 'More', 3, 'local');"
                          "INSERT INTO volume (uuid, kind, created_at) VALUES ('uuid:own-disk', 'internal', 1);"
                          "UPDATE sources SET volume_id = (SELECT id FROM volume WHERE uuid = 'uuid:agent-disk') "
                          "WHERE id = 3"));

  ASSERT_TRUE(catalog::delete_source_rows(db_, kRemote));
  EXPECT_EQ(testing::sqlite3_shell(database(), "SELECT uuid FROM volume ORDER BY uuid"),
            "uuid:agent-disk\nuuid:own-disk\n");
  ASSERT_TRUE(catalog::delete_source_rows(db_, 3));
  EXPECT_EQ(testing::sqlite3_shell(database(), "SELECT uuid FROM volume ORDER BY uuid"), "uuid:own-disk\n");
}

}  // namespace
}  // namespace morvane::desktop
