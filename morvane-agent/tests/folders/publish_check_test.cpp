// Whether a path may be published or a published folder moved to it.
#include <gtest/gtest.h>

#include "morvane/agent/folders/publish_check.h"
#include "support/agent_fixture.h"

namespace morvane::agent {
namespace {

using testing::AgentStateTest;
using testing::exec;

class PublishCheck : public AgentStateTest {
 protected:
  void SetUp() override {
    AgentStateTest::SetUp();
    open_state();
    root_ = tmp() / "p";
    std::filesystem::create_directories(root_ / "a" / "deep");
    std::filesystem::create_directories(root_ / "ab");
    std::filesystem::create_directories(tmp() / "q" / "other");
    published_ = publish((root_ / "a").string());
    moving_ = publish((tmp() / "q" / "other").string());
    auto db = agent_db();
    exec(db, "INSERT INTO agent_meta VALUES ('bin_path', ?1), ('stage_path', ?2)", (tmp() / "bin").string(),
         (tmp() / "stage").string());
  }
  std::string at(const std::string& rel) const { return (root_ / rel).string(); }

  std::filesystem::path root_;
  testing::PublishedFolder published_;
  testing::PublishedFolder moving_;
};

TEST_F(PublishCheck, OverlapsAreRefusedWholeComponentByComponent) {
  const std::string a = at("a");
  const std::string data = data_dir().string();
  struct Case {
    std::string path;
    bool moving;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {a, false, ""},                                                    // publishing the same folder again
      {a + "/", false, ""},                                              // a trailing "/" changes nothing
      {a, true, a + " is already published"},                            // but another folder cannot move there
      {at("ab"), false, ""},                                             // a sibling sharing a prefix
      {at("a/deep"), false,
       at("a/deep") + " is inside the published folder " + a + ": publish that folder only, or remove it first"},
      {root_.string(), false, root_.string() + " holds the published folder " + a + ": remove that folder first"},
      {(tmp() / "q" / "other").string(), true, ""},                     // the moving folder itself is skipped
      {data, false, data + " is inside the agent's data folder"},
      {data + "/thumbnails/x", false, data + "/thumbnails/x is inside the agent's data folder"},
      {(tmp() / "bin" / "in").string(), false,
       (tmp() / "bin" / "in").string() + " overlaps the Bin folder " + (tmp() / "bin").string()},
      {(tmp() / "stage").string(), false,
       (tmp() / "stage").string() + " overlaps the stage folder " + (tmp() / "stage").string()},
      {at("a/./deep/../deep"), false,
       at("a/deep") + " is inside the published folder " + a + ": publish that folder only, or remove it first"},
  };
  for (const auto& c : cases) {
    auto checked = check_publish_path(store(), c.path, c.moving ? std::optional(moving_.source_id) : std::nullopt);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << c.path << ": " << checked.error().message();
    } else {
      ASSERT_FALSE(checked) << c.path;
      EXPECT_EQ(checked.error().message(), c.refusal);
    }
  }
}

TEST_F(PublishCheck, TheThumbnailFolderAndFoldersHoldingTheDataFolderAreJudgedApart) {
  // Only a path inside the data folder is refused: one that holds it passes
  // that step (and here fails nothing else).
  std::filesystem::remove_all(root_);
  auto db = agent_db();
  exec(db, "DELETE FROM folders");
  exec(db, "DELETE FROM agent_meta");
  EXPECT_TRUE(check_publish_path(store(), tmp().string(), std::nullopt));
  const std::string thumbs = (data_dir() / "thumbnails").string();
  auto refused = check_publish_path(store(), thumbs, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), thumbs + " is inside the agent's data folder");

  // A thumbnail store linked elsewhere is still the agent's own.
  std::filesystem::create_directories(tmp() / "thumbs");
  std::filesystem::create_directory_symlink(tmp() / "thumbs", data_dir() / "thumbnails");
  const std::string inside = (tmp() / "thumbs" / "x").string();
  auto linked = check_publish_path(store(), inside, std::nullopt);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), inside + " is inside the thumbnail folder");
}

TEST_F(PublishCheck, PathsThatDoNotResolveAreComparedAsWritten) {
  struct Case {
    const char* path;
    const char* form;
  } cases[] = {
      {"/nowhere/x", "/nowhere/x"},
      {"/nowhere//x/./y/", "/nowhere/x/y"},
      {"/nowhere/x/../y", "/nowhere/x/../y"},  // ".." is left: without the file system it cannot be followed
  };
  for (const auto& c : cases) EXPECT_EQ(comparison_form(c.path).string(), c.form) << c.path;
  // Links resolve to where they lead.
  std::filesystem::create_directory_symlink(root_ / "a", tmp() / "link");
  EXPECT_EQ(comparison_form(tmp() / "link" / "deep"), std::filesystem::canonical(root_ / "a" / "deep"));
  auto through_link = check_publish_path(store(), (tmp() / "link" / "deep").string(), std::nullopt);
  ASSERT_FALSE(through_link);
  EXPECT_NE(through_link.error().message().find("is inside the published folder"), std::string::npos);
}

}  // namespace
}  // namespace morvane::agent
