/*
 * Tests attach_agent_folder, which records an agent's folder as a remote source in the library and
 * as an attachment in the controller database, and the attach_remote_folder command that wraps it.
 * The fixture seeds a remote agent r1 with two folders and can register the managed agent with its
 * published folder. It reads back sources, attachments and row counts as text with fields
 * separated by "|" and rows ending in "\n". Each test passes a LocalCopyRequest callback that
 * counts or records copy requests, so the cases show when a local copy is asked for and what
 * happens when it is refused or the link is down.
 */
#include "morvane/desktop/agents/attach_agent_folder.h"

#include <memory>
#include <string>
#include <vector>

#include "agent_catalog/agent_library_fixture.h"
#include "support/fake_desktop.h"
#include "morvane/desktop/bridge/invoke.h"
#include "morvane/desktop/commands/agent_folder_commands.h"
#include "morvane/desktop/commands/dispatcher.h"
#include "morvane/desktop/program/app_handle.h"
#include "support/published_agent_folder.h"

namespace morvane::desktop {
namespace {

using testing::AgentLibraryTest;

// Fixture over the agent library: sql() runs against the controller database and library_sql()
// against the library, and both return rows as text. An empty string means the statement produced
// no rows, which is what the ASSERT_EQ checks on the INSERTs expect.
class AttachAgentFolderTest : public AgentLibraryTest {
 protected:
  void SetUp() override {
    AgentLibraryTest::SetUp();
    // An agent of another computer with two folders, one on a reported volume.
    add_agent("r1", "elsewhere");
    // f9 has no volume at all. f8 has a volume uuid and label but a NULL kind, which a later test
    // uses to show how a kind-less volume is registered.
    ASSERT_EQ(sql("INSERT INTO agent_folders(agent_id,folder_id,path,label,scan_interval_seconds,last_scanned_at,"
                  "data_version,volume_uuid,volume_label,volume_kind) VALUES"
                  "('r1','f9','/remote/pics','Remote pics',0,0,0,NULL,NULL,NULL),"
                  "('r1','f8','/remote/disk','On disk',0,0,0,'uuid:abc','Big disk',NULL)"),
              "");
  }

  // The real agent on this computer, registered as the managed agent with
  // its published folder.
  void register_managed(const testing::PublishedAgentFolder& agent, const std::filesystem::path& folder) {
    // The "managed=1" flag marks this agent as the one on this computer. Attaching its folder then
    // uses the catalogue's own source id and path and never asks for a copy.
    add_agent(agent.agent_id(), "this computer", "managed=1");
    ASSERT_EQ(sql("INSERT INTO agent_folders(agent_id,folder_id,path,label,scan_interval_seconds,last_scanned_at,"
                  "data_version) VALUES('" + agent.agent_id() + "','" + agent.folder_id() + "','" + folder.string() +
                  "','Pictures',0,0,0)"),
              "");
  }

  // The sixth column turns access_root's NULL-ness into 1 or 0, so an empty root ("0|") and a
  // missing one ("1|") can be told apart in the expected strings.
  std::string sources_of(const std::string& folder_id) const {
    return library_sql("SELECT id, path, label, kind, remote_path, access_root IS NULL, access_root, role "
                       "FROM sources WHERE remote_folder_uuid = '" + folder_id + "'");
  }
  // The first column is 1 only when the attachment was written for this fixture's library_dir. A
  // row left under another library would show 0.
  std::string attachments_of(const std::string& folder_id) const {
    return sql("SELECT library_dir = '" + library_dir() + "', source_id, access_root IS NULL, "
               "access_root FROM agent_attachments WHERE folder_id = '" + folder_id + "'");
  }
  // The result is four counts, each followed by "\n", in the order: sources, volumes, attachments,
  // events.
  std::string counts() const {
    return library_sql("SELECT count(*) FROM sources; SELECT count(*) FROM volume") +
           sql("SELECT count(*) FROM agent_attachments; SELECT count(*) FROM agent_events");
  }

};

// Role names must match exactly. Capitalised, empty or padded roles are refused, as is an unknown
// agent or folder. The final counts show that a refusal leaves every table untouched and never
// reaches the copy callback.
TEST_F(AttachAgentFolderTest, RefusalsComeBeforeAnyWrite) {
  struct Case {
    const char* agent;
    const char* folder;
    const char* role;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"r1", "f9", "Reference", "unknown folder type: Reference"},
      {"r1", "f9", "", "unknown folder type: "},
      {"r1", "f8", "auxiliary ", "unknown folder type: auxiliary "},
      {"r1", "nope", "reference", "Query returned no rows"},
      {"nobody", "f9", "reference", "Query returned no rows"},
  };
  int copies = 0;
  const LocalCopyRequest counting = [&](AppState&, std::string_view, std::string_view) {
    ++copies;
    return std::expected<void, std::string>();
  };
  for (const auto& c : cases) {
    // A root of "/mnt" is given on purpose, to show that a supplied root does not get past the
    // checks either.
    auto attached = attach_agent_folder(*state, c.agent, c.folder, std::string("/mnt"), c.role, counting);
    ASSERT_FALSE(attached) << c.role;
    EXPECT_EQ(attached.error(), c.error);
  }
  // Zero sources, volumes, attachments and events, each printed as "0\n".
  EXPECT_EQ(counts(), "0\n0\n0\n0\n");
  EXPECT_EQ(copies, 0);
}

// For the managed agent, the source id comes from the catalogue (agent.source_id()) rather than
// from a new row, and remote_path is the folder's local path.
TEST_F(AttachAgentFolderTest, TheManagedAgentsFolderTakesItsCatalogueIdAndItsOwnPath) {
  const auto pictures = dir() / "pictures";
  testing::PublishedAgentFolder agent(dir() / "agent", pictures);
  ASSERT_TRUE(agent.ready());
  register_managed(agent, pictures);
  const std::string id = std::to_string(agent.source_id());
  const std::string& folder = agent.folder_id();
  int copies = 0;
  const LocalCopyRequest counting = [&](AppState&, std::string_view, std::string_view) {
    ++copies;
    return std::expected<void, std::string>();
  };

  // With no root given (std::nullopt), access_root falls back to the folder's own path, as the
  // next checks show.
  auto first = attach_agent_folder(*state, agent.agent_id(), folder, std::nullopt, "reference", counting);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->id, agent.source_id());
  EXPECT_EQ(first->access_root, pictures.string());
  EXPECT_EQ(sources_of(folder), id + "|agent://" + agent.agent_id() + "/" + folder + "|Pictures|remote|" +
                                    pictures.string() + "|0|" + pictures.string() + "|reference\n");
  // The attachment is under this library (1), points at the same source id, and stores the
  // defaulted root rather than NULL.
  EXPECT_EQ(attachments_of(folder), "1|" + id + "|0|" + pictures.string() + "\n");

  // Again, as auxiliary with a root of its own: the same source and
  // attachment take the new values.
  auto second = attach_agent_folder(*state, agent.agent_id(), folder, std::string("/mnt/pictures"), "auxiliary",
                                    counting);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->id, agent.source_id());
  EXPECT_EQ(sources_of(folder), id + "|agent://" + agent.agent_id() + "/" + folder + "|Pictures|remote|" +
                                    pictures.string() + "|0|/mnt/pictures|auxiliary\n");
  EXPECT_EQ(attachments_of(folder), "1|" + id + "|0|/mnt/pictures\n");
  // Attaching a second time updates the existing row in place instead of adding one.
  EXPECT_EQ(library_sql("SELECT count(*) FROM sources"), "1\n");
  // The agent on this computer is never asked to copy its own folder.
  EXPECT_EQ(copies, 0);
}

// For a remote folder, the source normalises the root and the attachment keeps it as given.
// Whitespace is trimmed on the source side, and blank or empty text becomes NULL there. For
// example, "  /mnt/share\t" gives the source "/mnt/share" while the attachment keeps the padded
// text.
TEST_F(AttachAgentFolderTest, AnotherComputersFolderKeepsItsAccessRootAsGivenInTheAttachment) {
  testing::PublishedAgentFolder agent(dir() / "agent", dir() / "pictures");
  ASSERT_TRUE(agent.ready());

  struct Case {
    const char* name;
    std::optional<std::string> root;
    std::string source_root;      // "is null|value" of the source
    std::string attachment_root;  // "is null|value" of the attachment
  };
  const std::vector<Case> cases = {
      {"none", std::nullopt, "1|", "1|"},
      {"a path", "/mnt/share", "0|/mnt/share", "0|/mnt/share"},
      {"padded", "  /mnt/share\t", "0|/mnt/share", "0|  /mnt/share\t"},
      {"spaces", "   ", "1|", "0|   "},
      {"empty", "", "1|", "0|"},
      {"none again", std::nullopt, "1|", "1|"},
  };
  std::vector<std::string> asked;
  // Records "agent/folder" for every copy request, so the test can check that each attach of a
  // remote folder asks for exactly one copy.
  const LocalCopyRequest recording = [&](AppState&, std::string_view agent_id, std::string_view folder_id) {
    asked.push_back(std::string(agent_id) + "/" + std::string(folder_id));
    return std::expected<void, std::string>();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto attached = attach_agent_folder(*state, "r1", "f9", c.root, "reference", recording);
    ASSERT_TRUE(attached) << attached.error();
    // The agent does not report this folder: the reconciliation moved it
    // below zero, and the answer is the source as it stands after.
    EXPECT_EQ(attached->id, -1);
    EXPECT_EQ(sources_of("f9"), "-1|agent://r1/f9|Remote pics|remote|/remote/pics|" + c.source_root + "|reference\n");
    EXPECT_EQ(attachments_of("f9"), "1|-1|" + c.attachment_root + "\n");
  }
  // One copy request per case: six requests, all for r1/f9.
  EXPECT_EQ(asked, std::vector<std::string>(cases.size(), "r1/f9"));

  // A reported volume without a kind is registered as "unknown".
  auto on_disk = attach_agent_folder(*state, "r1", "f8", std::nullopt, "auxiliary", recording);
  ASSERT_TRUE(on_disk) << on_disk.error();
  EXPECT_EQ(on_disk->volume_uuid, "uuid:abc");
  EXPECT_EQ(library_sql("SELECT s.label, v.uuid, v.label, v.kind, v.agent_uuid FROM sources s "
                        "JOIN volume v ON v.id = s.volume_id"),
            "On disk|uuid:abc|Big disk|unknown|r1\n");
  // All copies succeeded in this test, so no agent_events rows were written.
  EXPECT_EQ(sql("SELECT count(*) FROM agent_events"), "0\n");
}

// The local link is pointed at a socket path nothing listens on, and the copy callback refuses.
// The call fails with kAgentNotRunning, yet the source and the attachment are already written (id
// 1, NULL roots), and the refusal is logged as a failed local_copy event with zero bytes.
TEST_F(AttachAgentFolderTest, ARefusedCopyIsRecordedAndALinkThatIsDownFailsAfterTheWrites) {
  test_support::ScopedEnv env;
  env.set("MORVANE_AGENT_SOCKET", (dir() / "no-agent.sock").string());
  const LocalCopyRequest refusing = [](AppState&, std::string_view, std::string_view) {
    return std::expected<void, std::string>(std::unexpected("no room left"));
  };
  auto attached = attach_agent_folder(*state, "r1", "f9", std::nullopt, "reference", refusing);
  ASSERT_FALSE(attached);
  EXPECT_EQ(attached.error(), kAgentNotRunning);
  EXPECT_EQ(sources_of("f9"), "1|agent://r1/f9|Remote pics|remote|/remote/pics|1||reference\n");
  EXPECT_EQ(attachments_of("f9"), "1|1|1|\n");
  EXPECT_EQ(sql("SELECT agent_id, kind, succeeded, bytes, detail FROM agent_events"),
            "r1|local_copy|0|0|the agent on this computer will not copy the folder: no room left\n");
}

TEST_F(AttachAgentFolderTest, TheCommandPassesItsArgumentsOnAndAnswersTheSource) {
  const auto pictures = dir() / "pictures";
  testing::PublishedAgentFolder agent(dir() / "agent", pictures);
  ASSERT_TRUE(agent.ready());
  register_managed(agent, pictures);

  // An application handle whose state is swapped for the fixture's state, so the command works on
  // the same databases the checks read.
  AppHandle app(AppHandle::Setup{dir() / "app", dir() / "share", [] {}});
  ASSERT_TRUE(app.state().manage(state));
  CommandBodies bodies;
  add_agent_folder_bodies(bodies);
  const Dispatcher dispatcher(std::move(bodies));
  // Sends one attach_remote_folder invocation through the dispatcher and waits for its answer. A
  // missing answer becomes the error "no answer", so the test fails instead of hanging on an empty
  // optional.
  auto call = [&](nlohmann::json args) {
    auto [channel, pending] = PendingAnswer::make("attach_remote_folder");
    Invoke invoke{"attach_remote_folder", std::move(args), std::move(channel)};
    EXPECT_TRUE(dispatcher.dispatch(app, invoke));
    return pending.wait().value_or(CommandAnswer::error("no answer"));
  };

  const std::string id = std::to_string(agent.source_id());
  // The path is dumped through JSON so that it is quoted and escaped exactly as it appears in the
  // answer body.
  const std::string root = nlohmann::json(pictures.string()).dump();
  const std::string answer_start = R"({"id":)" + id + R"(,"path":)" + root + R"(,"label":"Pictures","addedAt":)";
  // Both a missing accessRoot and an explicit null are read as no root, and both answer the
  // managed source with its own path as access root.
  for (const auto& args : {
           nlohmann::json{{"agentId", agent.agent_id()}, {"folderId", agent.folder_id()}, {"role", "reference"}},
           nlohmann::json{{"agentId", agent.agent_id()},
                          {"folderId", agent.folder_id()},
                          {"accessRoot", nullptr},
                          {"role", "reference"}},
       }) {
    const CommandAnswer answer = call(args);
    ASSERT_TRUE(answer.ok) << answer.body;
    EXPECT_TRUE(answer.body.starts_with(answer_start)) << answer.body;
    const auto parsed = nlohmann::json::parse(answer.body);
    EXPECT_EQ(parsed["accessRoot"], pictures.string());
    EXPECT_EQ(parsed["role"], "reference");
    EXPECT_EQ(parsed["kind"], "remote");
    EXPECT_EQ(parsed["agentUuid"], agent.agent_id());
    EXPECT_EQ(parsed["remoteFolderUuid"], agent.folder_id());
  }

  // A capitalised role is refused by the command as well. The last two checks show that neither
  // the role nor the empty accessRoot in this call reached the source or the attachment.
  const CommandAnswer refused = call(nlohmann::json{
      {"agentId", agent.agent_id()}, {"folderId", agent.folder_id()}, {"accessRoot", ""}, {"role", "Auxiliary"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.body, "unknown folder type: Auxiliary");
  EXPECT_EQ(library_sql("SELECT count(*), role, access_root FROM sources"), "1|reference|" + pictures.string() + "\n");
  EXPECT_EQ(attachments_of(agent.folder_id()), "1|" + id + "|0|" + pictures.string() + "\n");
}

}  // namespace
}  // namespace morvane::desktop
