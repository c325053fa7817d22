// Publishing a folder on a real store: refusals before anything is written,
// the rows a publication makes, a repeated publication, and racing ones.
#include "morvane/agent/console/publish_folder.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

#include "console/console_fixture.h"
#include "support/catalog_rows.h"

namespace morvane::agent {
namespace {

using testing::ConsoleStoreTest;
using testing::query_int;
using testing::query_text;

// Fixture over a real store, with a helper that counts the rows of a table in either database.
class PublishFolderTest : public ConsoleStoreTest {
 protected:
  std::int64_t count(catalog::Database db, std::string_view table) {
    // The table name is spliced into the SQL text, so it must be one of the literal names the
    // tests pass.
    return query_int(db, "SELECT COUNT(*) FROM " + std::string(table));
  }
};

// Every case fails exactly one check, and after all of them neither the catalogue's sources nor
// the agent's folders has gained a row.
TEST_F(PublishFolderTest, RefusesBadRequestsBeforeWritingAnything) {
  const auto photos = make_folder("photos");
  const auto file = make_file("note.txt");
  const std::string inside_data = (data_dir() / "inner").string();
  std::filesystem::create_directories(inside_data);
  struct Case {
    std::string path;
    std::uint64_t interval;
    std::string message;  // the error's whole text, or its start when it ends in "..."
  };
  // Blank input, a tab and an ideographic space included, counts as empty; the note.txt case shows
  // surrounding spaces are trimmed before the path is examined; an embedded NUL is not a folder;
  // the interval must lie from 60 up to the largest int64, so 59 and that maximum plus one both
  // fail.
  const std::vector<Case> cases = {
      {"   ", 3600, "enter the folder to publish"},
      {"\t\u3000 ", 3600, "enter the folder to publish"},
      {"photos", 3600, "`photos` is not an absolute path: give the folder's full path"},
      {"./photos", 3600, "`./photos` is not an absolute path: give the folder's full path"},
      {" " + file.string() + " ", 3600, "`" + file.string() + "` is not a folder on this computer"},
      {(tmp() / "missing").string(), 3600, "`" + (tmp() / "missing").string() + "` is not a folder on this computer"},
      {photos.string() + std::string(1, '\0') + "x", 3600,
       "`" + photos.string() + std::string(1, '\0') + "x` is not a folder on this computer"},
      {photos.string(), 59, "scan interval must be at least 60 seconds"},
      {photos.string(), static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1,
       "scan interval must be at most 9223372036854775807 seconds"},
      {inside_data, 3600, inside_data + " is inside the agent's data folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The same store is reused for every case, so a case that wrongly wrote rows would show in the
    // counts below.
    auto published = publish_folder(store(), c.path, c.interval);
    ASSERT_FALSE(published.has_value());
    EXPECT_EQ(published.error().full_text(), c.message);
  }
  EXPECT_EQ(count(catalog_db(), "sources"), 0);
  EXPECT_EQ(count(agent_db(), "folders"), 0);
}

// Spaces and a trailing newline are trimmed from the stored path; publishing the same folder again
// keeps its id, takes the new interval and empties the suggested access roots.
TEST_F(PublishFolderTest, PublishesTheTrimmedPathWithItsRowsAndKeepsTheIdWhenPublishedAgain) {
  const auto photos = make_folder("photos");
  auto first = publish_folder(store(), "  " + photos.string() + "\n", 60);
  ASSERT_TRUE(first) << first.error().full_text();
  EXPECT_EQ(first->source.path, photos.string());
  EXPECT_EQ(first->scan_interval_seconds, 60u);

  auto catalog = catalog_db();
  // The catalogue's source row carries the agent's folder id as its folder_uuid, which is what
  // links the two databases.
  EXPECT_EQ(query_text(catalog, "SELECT folder_uuid FROM sources WHERE id=?1", first->catalog_source_id),
            first->folder_id);
  auto agent = agent_db();
  // A new folder starts with an empty JSON array of suggested roots and exactly one catalog-state
  // row.
  EXPECT_EQ(query_text(agent, "SELECT suggested_access_roots FROM folders WHERE folder_id=?1", first->folder_id), "[]");
  EXPECT_EQ(query_int(agent, "SELECT COUNT(*) FROM folder_catalog_state WHERE folder_id=?1", first->folder_id), 1);

  // Gives the folder a non-empty root list, so the republication below can be seen to clear it.
  testing::exec(agent, "UPDATE folders SET suggested_access_roots='[\"smb://nas/photos\"]'");
  auto again = publish_folder(store(), photos.string(), 7200);
  ASSERT_TRUE(again) << again.error().full_text();
  EXPECT_EQ(again->folder_id, first->folder_id);
  EXPECT_EQ(again->scan_interval_seconds, 7200u);
  EXPECT_TRUE(again->suggested_access_roots.empty());
  EXPECT_EQ(query_int(agent, "SELECT COUNT(*) FROM folders"), 1);
}

// Once photos is published, both a folder inside it and tmp(), which holds it, are refused, each
// with its own wording.
TEST_F(PublishFolderTest, OverlapsWithPublishedFoldersAreRefused) {
  const auto photos = make_folder("photos");
  make_folder("photos/2024");
  ASSERT_TRUE(publish_folder(store(), photos.string(), 3600));
  auto inner = publish_folder(store(), (photos / "2024").string(), 3600);
  ASSERT_FALSE(inner);
  EXPECT_NE(inner.error().message().find("is inside the published folder"), std::string::npos)
      << inner.error().full_text();
  auto outer = publish_folder(store(), tmp().string(), 3600);
  ASSERT_FALSE(outer);
  EXPECT_NE(outer.error().message().find("holds the published folder"), std::string::npos)
      << outer.error().full_text();
}

// Eight threads publish the same new folder at once; one folder row results, and every thread, as
// well as the catalogue's owner 0 source, gets that row's id.
TEST_F(PublishFolderTest, RacingPublicationsOfOneNewFolderAgreeOnOneId) {
  const auto photos = make_folder("photos");
  constexpr int kPublishers = 8;
  // The optional starts empty, so a thread that never stored a result fails the has_value check
  // rather than passing unnoticed.
  std::vector<std::optional<AgentResult<AgentFolder>>> results(kPublishers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kPublishers; ++i) {
    // Each thread writes only its own slot i, and join orders those writes before the reads below,
    // so the vector needs no lock.
    threads.emplace_back([&, i] { results[i] = publish_folder(store(), photos.string(), 3600); });
  }
  for (auto& thread : threads) thread.join();

  auto agent = agent_db();
  ASSERT_EQ(query_int(agent, "SELECT COUNT(*) FROM folders"), 1);
  const std::string winner = query_text(agent, "SELECT folder_id FROM folders");
  for (const auto& result : results) {
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(*result) << (*result).error().full_text();
    EXPECT_EQ((*result)->folder_id, winner);
  }
  auto catalog = catalog_db();
  EXPECT_EQ(query_text(catalog, "SELECT folder_uuid FROM sources WHERE owner_id=0"), winner);
}

// The plain agent-state fixture, whose store has not been set up the way ConsoleStoreTest's is.
class PublishFolderFreshStoreTest : public testing::AgentStateTest {};

TEST_F(PublishFolderFreshStoreTest, AnAgentThatIsNotSetUpPublishesNothing) {
  open_state();
  const auto photos = tmp() / "photos";
  std::filesystem::create_directories(photos);
  auto published = publish_folder(store(), photos.string(), 3600);
  ASSERT_FALSE(published);
  // The refusal comes before any catalogue write, as the zero count below shows.
  EXPECT_TRUE(published.error().message().starts_with("agent is not initialized")) << published.error().full_text();
  auto catalog = catalog_db();
  EXPECT_EQ(query_int(catalog, "SELECT COUNT(*) FROM sources"), 0);
}

}  // namespace
}  // namespace morvane::agent
