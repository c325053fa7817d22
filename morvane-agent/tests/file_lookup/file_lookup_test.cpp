/*
 * Tests two things: resolving a file locator to a catalogued file, and turning integrity-check
 * outcomes into verified ids or finding rows. The fixture opens the agent state, publishes two
 * folders and catalogues files into them under fresh uuids, so lookups can be checked across
 * folders. resolve_file_locator takes an open catalogue and the folder map from map_agent_folders.
 * It answers with either a LocatedFile or a LocatorRefusal carrying a reason constant.
 * make_integrity_finding is tested without the fixture and appends to vectors the caller owns.
 */
#include "morvane/agent/file_lookup/file_lookup.h"

#include <gtest/gtest.h>

#include "support/agent_fixture.h"

namespace morvane::agent {
namespace {

using testing::exec;
using testing::insert_file;
using testing::insert_row;

class FileLookupTest : public testing::AgentStateTest {
 protected:
  // Both folders are published here so every test has two distinct source ids. The cross-folder
  // refusal below depends on that.
  void SetUp() override {
    AgentStateTest::SetUp();
    open_state();
    first_ = publish("/media/a");
    second_ = publish("/media/b");
  }

  // A catalogued file (with the metadata row every record joins) and its uuid.
  std::string add_file(const testing::PublishedFolder& folder, const std::string& rel_path) {
    auto db = catalog_db();
    const std::int64_t metadata = insert_row(db, "INSERT INTO media_metadata (state) VALUES ('done')");
    testing::FileRow row(rel_path);
    row.metadata_id = metadata;
    const std::int64_t id = insert_file(db, folder.source_id, row);
    // The uuid is written after the insert, so the test knows it and can put it into a locator.
    const std::string uuid = base::new_uuid_v4();
    exec(db, "UPDATE files SET uuid = ?1 WHERE id = ?2", uuid, id);
    return uuid;
  }

  // The default rel path matches no catalogued file, so a successful lookup shows the path is not
  // used to find the file.
  static agent::v1::FileLocator locator(const std::string& folder, const std::string& uuid,
                                        const std::string& rel = "stale/path.jpg") {
    agent::v1::FileLocator l;
    l.set_folder_id(folder);
    l.set_file_uuid(uuid);
    l.set_rel_path(rel);
    return l;
  }

  testing::PublishedFolder first_, second_;
};

TEST_F(FileLookupTest, LocatorsResolveByFolderAndUuidOnly) {
  const std::string in_first = add_file(first_, "x/a.jpg");
  const std::string in_second = add_file(second_, "b.jpg");
  // The map must hold both published folders; an empty map is tried at the end of the test.
  auto folders = map_agent_folders(store());
  ASSERT_TRUE(folders) << folders.error().full_text();
  ASSERT_EQ(folders->size(), 2u);
  auto db = catalog_db();

  auto found = resolve_file_locator(db, *folders, locator(first_.folder_id, in_first));
  ASSERT_TRUE(std::holds_alternative<LocatedFile>(found));
  EXPECT_EQ(std::get<LocatedFile>(found).file.rel_path, "x/a.jpg") << "a stale path still finds the file";
  EXPECT_EQ(std::get<LocatedFile>(found).folder.folder_id, first_.folder_id);

  // Uppercasing the folder id checks that ids are compared exactly: the changed id is refused as
  // not published.
  std::string upper = first_.folder_id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A uuid catalogued in the second folder but sent with the first folder's id is refused as not
  // catalogued rather than found elsewhere.
  const std::pair<agent::v1::FileLocator, std::string_view> refused[] = {
      {locator("unknown", in_first), kFolderNotPublished},
      {locator(upper, in_first), kFolderNotPublished},
      {locator(first_.folder_id, in_second), kFileNotCatalogued},
  };
  for (const auto& [l, reason] : refused) {
    auto answer = resolve_file_locator(db, *folders, l);
    ASSERT_TRUE(std::holds_alternative<LocatorRefusal>(answer)) << l.folder_id();
    EXPECT_EQ(std::get<LocatorRefusal>(answer).reason, reason);
  }
  // With no folders mapped, even a locator that resolved above is refused as not published.
  auto none = resolve_file_locator(db, AgentFolderMap{}, locator(first_.folder_id, in_first));
  EXPECT_EQ(std::get<LocatorRefusal>(none).reason, kFolderNotPublished);
}

// Across the table, Verified only adds the file id to the verified list, Offline and Unhashed
// produce nothing, and each failing state produces one finding row.
TEST(IntegrityFindingTest, OutcomesBecomeVerifiedIdsFindingsOrNothing) {
  using base::IntegrityState;
  catalog::FileRecord file;
  file.id = 42;
  file.uuid = "u";
  file.rel_path = "a.jpg";
  catalog::ContentDigest observed{};
  // Only presence of the observed digest is checked, so a single set byte is enough.
  observed[0] = 0xab;
  struct Case {
    IntegrityState state;
    std::optional<std::string> stored_hash;
    bool observed_digest;
    int verified, findings;
    bool expected_digest;
  };
  // The expected digest comes from the stored hash: "00ff" becomes the bytes 0x00 0xff for Missing
  // and Modified, while "not hex" under Corrupted yields none.
  const Case cases[] = {
      {IntegrityState::Verified, "00ff", true, 1, 0, false},
      {IntegrityState::Offline, "00ff", false, 0, 0, false},
      {IntegrityState::Unhashed, std::nullopt, false, 0, 0, false},
      {IntegrityState::Missing, "00ff", false, 0, 1, true},
      {IntegrityState::Modified, "00ff", true, 0, 1, true},
      {IntegrityState::Corrupted, "not hex", true, 0, 1, false},
      {IntegrityState::Unreadable, std::nullopt, false, 0, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::integrity_state_text(c.state));
    file.content_hash = c.stored_hash;
    catalog::FileCheckOutcome outcome{.message = "why", .state = c.state};
    if (c.observed_digest) outcome.digest = observed;
    std::vector<std::int64_t> verified;
    std::vector<IntegrityFindingRow> findings;
    // The folder id "f1" and the time 1234 passed here must be copied into each finding row.
    make_integrity_finding("f1", file, outcome, 1234, verified, findings);
    ASSERT_EQ(static_cast<int>(verified.size()), c.verified);
    ASSERT_EQ(static_cast<int>(findings.size()), c.findings);
    if (c.verified) EXPECT_EQ(verified[0], 42);
    if (!c.findings) continue;
    const IntegrityFindingRow& row = findings[0];
    EXPECT_EQ(row.folder_id, "f1");
    EXPECT_EQ(row.file_id, 42);
    EXPECT_EQ(row.state, c.state);
    EXPECT_EQ(row.message, "why");
    EXPECT_EQ(row.found_at, 1234);
    EXPECT_EQ(row.expected_digest.has_value(), c.expected_digest);
    if (c.expected_digest) EXPECT_EQ(*row.expected_digest, (catalog::Blob{0x00, 0xff}));
    EXPECT_EQ(row.observed_digest.has_value(), c.observed_digest);
  }
}

}  // namespace
}  // namespace morvane::agent
