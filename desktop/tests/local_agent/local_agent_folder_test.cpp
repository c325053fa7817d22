// Cataloguing a folder through the agent on this computer: the real agent
// behind a stand-in for the user's service manager publishes it, the
// registry learns of it over real TLS and the library attaches it over the
// real local link.
#include "morvane/desktop/local_agent/local_agent_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "agent_catalog/agent_library_fixture.h"
#include "morvane/desktop/local_agent/agent_program.h"
#include "morvane/desktop/local_agent/local_agent_install.h"
#include "support/fake_desktop.h"
#include "support/service_stand_in.h"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;

class LocalAgentFolderTest : public testing::AgentLibraryTest {
 protected:
  void SetUp() override {
    AgentLibraryTest::SetUp();
    agent_dir_ = dir() / "agent";
    service_.emplace(dir() / "service", agent_dir_);
  }
  void TearDown() override { service_.reset(); }

  std::string calls() { return service_->calls(); }
  std::string managed_rows() const {
    return sql("SELECT agent_id, managed, connection_kind, status FROM agents ORDER BY agent_id");
  }

  fs::path agent_dir_;
  std::optional<testing::ServiceStandIn> service_;
};

TEST_F(LocalAgentFolderTest, FolderIsPublishedAttachedAndKeptByARepair) {
  const auto agent = install_local_agent(*state);
  ASSERT_TRUE(agent) << agent.error();
  calls();

  // The library already holds a folder of its own under the id the agent
  // gives its first folder.
  const fs::path own = dir() / "own photos";
  fs::create_directories(own);
  ASSERT_EQ(library_sql("INSERT INTO sources(id, path, label, added_at) VALUES(1, '" + own.string() +
                        "', 'Own', 1)"),
            "");

  const fs::path pictures = dir() / "-pictures";
  fs::create_directories(pictures);
  const auto source = add_local_agent_folder(*state, pictures.string(), "auxiliary");
  ASSERT_TRUE(source) << source.error();
  const std::string folder_id = sql("SELECT folder_id FROM agent_folders WHERE path = '" + pictures.string() + "'");
  ASSERT_FALSE(folder_id.empty());
  EXPECT_EQ(calls(), "local-add-folder -- " + pictures.string() + "\n");
  EXPECT_EQ(source->kind, "remote");
  EXPECT_EQ(source->access_root, pictures.string());
  EXPECT_EQ(sql("SELECT folder_id || '|' || source_id || '|' || access_root FROM agent_attachments"),
            folder_id.substr(0, folder_id.size() - 1) + "|" + std::to_string(source->id) + "|" + pictures.string() +
                "\n");
  const std::string sources = library_sql("SELECT id, kind, path, access_root, role FROM sources ORDER BY path");
  EXPECT_NE(sources.find("|local|" + own.string() + "||reference\n"), std::string::npos) << sources;
  EXPECT_NE(sources.find(std::to_string(source->id) + "|remote|agent://"), std::string::npos) << sources;

  // A repair removes the service and the registration and pairs again; the
  // library's sources stay as they are.
  std::ostringstream warnings;
  const auto repaired = repair_local_agent(*state, warnings);
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_EQ(calls(), "service uninstall --user\nservice install --user --restart\nlocal-setup\n");
  EXPECT_EQ(warnings.str(), "");
  EXPECT_EQ(repaired->id, agent->id);
  EXPECT_EQ(managed_rows(), agent->id + "|1|local|online\n");
  EXPECT_EQ(library_sql("SELECT id, kind, path, access_root, role FROM sources ORDER BY path"), sources);
}

TEST_F(LocalAgentFolderTest, WithoutAManagedAgentNothingRuns) {
  const auto refused = add_local_agent_folder(*state, (dir() / "pictures").string(), "reference");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kLocalAgentNotInstalledText);
  EXPECT_EQ(calls(), "");
  EXPECT_EQ(library_sql("SELECT count(*) FROM sources"), "0\n");
}

TEST(LocalAgentWordsTest, FirstWordOfTheAgentsAnswer) {
  struct Case {
    std::string output;
    std::string word;
  };
  const Case cases[] = {
      {"f-1", "f-1"},
      {"  f-1 is published\n", "f-1"},
      {"f-1\tsecond", "f-1"},
      {"f-1\xC2\xA0second", "f-1"},          // no-break space
      {"f-1\xE3\x80\x80second", "f-1"},      // ideographic space
      {"f\xC3\xA9-1 x", "f\xC3\xA9-1"},      // a letter beyond ASCII
      {"", ""},
      {" \n\t ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(first_word(c.output), c.word);
  }
}

}  // namespace
}  // namespace morvane::desktop
