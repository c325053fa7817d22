// ListHeldFolders: own folders, then the copies this agent has read, each
// with the version a page of it is cut at.
#include "morvane/agent/control/list_held_folders.h"

#include <gtest/gtest.h>

#include "control/paired_console_fixture.h"

namespace morvane::agent {
namespace {

namespace pb = protocol::pb;
using testing::exec;
using testing::insert_row;

class ListHeldFoldersTest : public testing::PairedConsoleTest {
 protected:
  // Unlike list_folders, this answer is a BodyResult that pairs the message with reply metadata.
  // The tests inspect that metadata for the clock header.
  protocol::BodyResult<pb::HeldFolders> list() {
    return list_held_folders(service(), desk_call(), from_desk<pb::HeldFoldersRequest>());
  }
};

// Flattens each folder to owner|folder|label|path|version, so a single vector comparison checks
// both content and order.
std::vector<std::string> describe(const pb::HeldFolders& held) {
  std::vector<std::string> out;
  for (const auto& f : held.folders()) {
    out.push_back(f.owner_id() + "|" + f.folder_id() + "|" + f.label() + "|" + f.path() + "|" +
                  std::to_string(f.version()));
  }
  return out;
}

TEST_F(ListHeldFoldersTest, AnEmptyAgentAnswersItsIdAndTheClock) {
  auto reply = list();
  ASSERT_TRUE(reply) << reply.error().error_message();
  EXPECT_EQ(reply->message.agent_id(), agent_id_);
  EXPECT_EQ(reply->message.folders_size(), 0);
  // The only metadata is x-morvane-time, which is the fixture's wall clock in Unix milliseconds.
  EXPECT_EQ(reply->metadata, (protocol::AnswerMetadata{{"x-morvane-time", std::to_string(base::unix_ms_of(wall_))}}));
}

TEST_F(ListHeldFoldersTest, OwnFoldersComeFirstThenCopiesReadAtLeastOnce) {
  auto db = catalog_db();
  const std::int64_t own_b = testing::insert_source(db, "/photos/b");
  const std::int64_t own_a = testing::insert_source(db, "/photos/a");
  testing::insert_source(db, "/photos/unpublished");  // no folder_uuid: not offered
  exec(db, "UPDATE sources SET folder_uuid = 'fb' WHERE id = ?1", own_b);
  exec(db, "UPDATE sources SET folder_uuid = 'fa' WHERE id = ?1", own_a);
  // Own folders are expected to carry this catalogue-wide version, not a per-folder one.
  const std::int64_t version = testing::query_int(db, "SELECT MAX(version) FROM sync_versions");

  const std::int64_t peer = insert_row(db, "INSERT INTO owners (agent_uuid) VALUES ('peer')");
  // The copies get cursors 7, 0 and 1, and c0 at 0 is expected to be missing. The copy paths start
  // with /0-, which sorts before /photos/, so own folders coming first does not follow from path
  // order.
  for (const auto& [folder, path, cursor] :
       {std::tuple{"c1", "/0-first", 7}, std::tuple{"c0", "/0-zero", 0}, std::tuple{"c2", "/0-second", 1}}) {
    exec(db, "INSERT INTO sources (owner_id, path, label, added_at, folder_uuid) VALUES (?1, ?2, 'copy', 1, ?3)", peer,
         std::string(path), std::string(folder));
    // Each copy's reported version is its cursor value.
    exec(db, "INSERT INTO mesh_cursors (owner_id, folder_uuid, version) VALUES (?1, ?2, ?3)", peer, std::string(folder),
         cursor);
  }
  // A cursor without its sources row, and one without its owner, are left out.
  exec(db, "INSERT INTO mesh_cursors (owner_id, folder_uuid, version) VALUES (?1, 'gone', 5), (99, 'c1', 5)", peer);

  auto reply = list();
  ASSERT_TRUE(reply) << reply.error().error_message();
  const std::string v = std::to_string(version);
  // Own folders use this agent's id as owner, and copies use the peer's agent_uuid.
  EXPECT_EQ(describe(reply->message),
            (std::vector<std::string>{agent_id_ + "|fa|a|/photos/a|" + v, agent_id_ + "|fb|b|/photos/b|" + v,
                                      "peer|c1|copy|/0-first|7", "peer|c2|copy|/0-second|1"}));
}

TEST_F(ListHeldFoldersTest, TheGatesRefusalCarriesNoClock) {
  // A default GateCall has no client certificate.
  auto reply = list_held_folders(service(), GateCall{}, from_desk<pb::HeldFoldersRequest>());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().error_code(), grpc::StatusCode::UNAUTHENTICATED);
}

}  // namespace
}  // namespace morvane::agent
