#include "morvane/desktop/agents/agent_folder_label.h"

#include "agents/agent_registry_fixture.h"

namespace morvane::desktop {
namespace {

using testing::AgentRegistryTest;

class AgentFolderLabelTest : public AgentRegistryTest {};

TEST_F(AgentFolderLabelTest, NamesAFolderByItsLabelOrElseByItsId) {
  add_agent("a1");
  add_agent("a2");
  ASSERT_EQ(sql("INSERT INTO agent_folders(agent_id,folder_id,path,label,scan_interval_seconds,last_scanned_at,"
                "data_version) VALUES('a1','f1','/photos','Holiday photos',0,0,0),('a2','f2','/x','',0,0,0)"),
            "");
  struct Case {
    const char* agent;
    const char* folder;
    const char* label;
  };
  const Case cases[] = {
      {"a1", "f1", "Holiday photos"},
      {"a2", "f2", ""},                      // an empty label is still its label
      {"a1", "f9", "f9"},                    // a folder the agent does not publish
      {"a2", "f1", "f1"},                    // another agent's folder
      {"gone", "f1", "f1"},                  // no such agent
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent_folder_label(data(), c.agent, c.folder), c.label) << c.agent << " " << c.folder;
  }
}

TEST_F(AgentFolderLabelTest, AnUnusableDatabaseGivesTheFolderId) {
  const auto file = dir() / "a-file";
  testing::write_text(file, "x");
  EXPECT_EQ(agent_folder_label(file, "a1", "f1"), "f1");
  // A label stored as a blob cannot be read as text.
  add_agent("a1");
  ASSERT_EQ(sql("INSERT INTO agent_folders(agent_id,folder_id,path,label,scan_interval_seconds,last_scanned_at,"
                "data_version) VALUES('a1','f1','/p',x'41',0,0,0)"),
            "");
  EXPECT_EQ(agent_folder_label(data(), "a1", "f1"), "f1");
}

}  // namespace
}  // namespace morvane::desktop
