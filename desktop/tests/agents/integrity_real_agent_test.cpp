// The integrity findings against a real morvane-agent that publishes
// generated pictures, paired through a relay: after one flipped byte under a
// restored mtime and an archive verification started over the agent's
// control service, the collection reads the finding back through the local
// link, first for the folder not attached to the library (no source, no
// file lookup), then attached, with the catalogue record of the file.
#include <filesystem>
#include <memory>
#include <string>

#include "agents/published_files_fixture.h"
#include "morvane/base/crypto/uuid.h"
#include "morvane/base/text/hex.h"
#include "morvane/catalog/database/database.h"
#include "morvane/desktop/agents/agent_control_client.h"
#include "morvane/desktop/agents/attach_agent_folder.h"
#include "morvane/desktop/agents/integrity_findings.h"
#include "morvane/desktop/library/library_folder.h"
#include "morvane/protocol/messages/conventions.h"

namespace morvane::desktop {
namespace {

using testing::PublishedFiles;

std::string digest_hex(const std::string& bytes) {
  return base::to_hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                    bytes.size()));
}

TEST(IntegrityRealAgentTest, VerificationFindingIsListedWithItsFileOnceTheFolderIsAttached) {
  PublishedFiles agent("integrity-real-agent");
  ASSERT_TRUE(agent.ready());
  // The agent is also the one on this computer that the local link reaches.
  test_support::ScopedEnv env;
  env.set("MORVANE_AGENT_SOCKET", (agent.agent_dir() / "controller.sock").string());

  const std::string name = testing::kPictureNames[1];
  const pb::FileLocator before = agent.locator(name);
  ASSERT_NO_FATAL_FAILURE(agent.flip_byte_keeping_mtime(name));
  const std::string observed = testing::run_tool("/usr/bin/b3sum", {"--no-names", (agent.folder() / name).string()}).out;
  ASSERT_EQ(observed.size(), 65u) << observed;
  ASSERT_NE(observed.substr(0, 64), digest_hex(before.expected_digest()));

  // The verification of the folder, started over the control service.
  auto paired = connect_paired_agent(agent.data(), agent.agent_id());
  ASSERT_TRUE(paired) << paired.error().message;
  pb::ArchiveVerifyRequest request;
  request.set_console_id(paired->facts.console_id);
  request.set_protocol(protocol::kProtocolVersion);
  request.set_request_id(base::new_uuid_v4());
  request.add_folder_ids(agent.folder_id());
  auto receipt = paired->client->start_archive_verify(request);
  ASSERT_TRUE(receipt) << receipt.error().error_message();
  EXPECT_EQ(receipt->request_id(), request.request_id());
  ASSERT_TRUE(receipt->accepted()) << receipt->message();

  pb::ArchiveVerifyReport report;
  const bool ended = test_support::eventually(
      [&] {
        auto answer = paired->client->get_archive_verify(request);
        EXPECT_TRUE(answer) << answer.error().error_message();
        if (!answer) return true;
        report = *answer;
        return report.phase() == "done" || report.phase() == "failed" || report.phase() == "cancelled";
      },
      std::chrono::seconds(120));
  ASSERT_TRUE(ended) << report.phase();
  ASSERT_EQ(report.phase(), "done") << report.message();
  EXPECT_EQ(report.checked(), testing::kPictureNames.size() + 1);
  EXPECT_EQ(report.verified(), testing::kPictureNames.size());
  // Same size, same mtime, other bytes: corruption, not a modification.
  EXPECT_EQ(report.corrupted(), 1u);
  EXPECT_EQ(report.missing() + report.modified() + report.unreadable(), 0u);

  // A library of its own beside the pairing's controller.sqlite.
  const auto library_folder = agent.scratch() / "library";
  std::filesystem::create_directories(library_folder);
  LibraryPaths library{library_folder, library_folder / "library.sqlite", library_folder / "thumbnails",
                       library_folder / "previews"};
  {
    auto catalog = catalog::open_catalog(library.database);
    ASSERT_TRUE(catalog) << catalog.error().to_string();
  }
  AppStateInit init;
  init.data_dir = agent.data();
  init.default_library_dir = agent.data();
  init.library_paths = library;
  auto state = std::make_shared<AppState>(std::move(init));

  const std::string agent_name = agent.controller_sql("SELECT name FROM agents WHERE agent_id='" + agent.agent_id() + "'");
  const std::string label = agent.controller_sql("SELECT label FROM agent_folders WHERE folder_id='" +
                                                 agent.folder_id() + "'");
  ASSERT_FALSE(agent_name.empty());
  ASSERT_FALSE(label.empty());

  const auto check_finding = [&](const IntegrityPage& page) {
    EXPECT_EQ(page.total, 1u);
    EXPECT_EQ(page.counts.corrupted, 1u);
    EXPECT_EQ(page.counts.missing + page.counts.modified + page.counts.unreadable, 0u);
    ASSERT_EQ(page.items.size(), 1u);
    const IntegrityItem& item = page.items[0];
    EXPECT_EQ(item.agent_id, agent.agent_id());
    EXPECT_EQ(item.agent_name + "\n", agent_name);
    EXPECT_EQ(item.folder_id, agent.folder_id());
    EXPECT_EQ(item.folder_label + "\n", label);
    EXPECT_EQ(item.file_uuid, before.file_uuid());
    EXPECT_EQ(item.rel_path, name);
    EXPECT_EQ(item.state, kFindingCorrupted);
    EXPECT_EQ(item.message, "the bytes differ although size and modification time are unchanged: possible corruption");
    EXPECT_EQ(item.expected_digest, digest_hex(before.expected_digest()));
    EXPECT_EQ(item.observed_digest, observed.substr(0, 64));
    EXPECT_GT(item.found_at, 0);

    ASSERT_EQ(page.folders.size(), 1u);
    EXPECT_EQ(page.folders[0].folder_id, agent.folder_id());
    EXPECT_EQ(page.folders[0].state, "done");
    EXPECT_TRUE(page.folders[0].verified_at.has_value());
    EXPECT_EQ(page.folders[0].counts.corrupted, 1u);
  };

  // Not attached: the finding stands without a source and nothing is looked up.
  auto unattached = collect_integrity_findings(*state, IntegrityQuery{});
  ASSERT_TRUE(unattached) << unattached.error();
  ASSERT_NO_FATAL_FAILURE(check_finding(*unattached));
  const auto unattached_json = integrity_page_json(*unattached);
  EXPECT_TRUE(unattached_json["items"][0]["sourceId"].is_null()) << unattached_json.dump();
  EXPECT_TRUE(unattached_json["items"][0]["file"].is_null()) << unattached_json.dump();
  EXPECT_TRUE(unattached_json["folders"][0]["sourceId"].is_null()) << unattached_json.dump();

  // Attached: the finding carries the source and the file's catalogue record.
  auto source = attach_agent_folder(*state, agent.agent_id(), agent.folder_id(), std::nullopt, "reference");
  ASSERT_TRUE(source) << source.error();
  auto attached = collect_integrity_findings(*state, IntegrityQuery{});
  ASSERT_TRUE(attached) << attached.error();
  ASSERT_NO_FATAL_FAILURE(check_finding(*attached));
  const IntegrityItem& item = attached->items[0];
  EXPECT_EQ(item.source_id, source->id);
  EXPECT_EQ(attached->folders[0].source_id, source->id);
  ASSERT_TRUE(item.file.has_value());
  const auto& file = *item.file;
  EXPECT_EQ(file["id"].dump() + "\n",
            agent.catalog_sql("SELECT id FROM files WHERE uuid='" + before.file_uuid() + "'"));
  EXPECT_EQ(file["uuid"], before.file_uuid());
  EXPECT_EQ(file["relPath"], name);
  EXPECT_EQ(file["sourceId"], source->id);
  EXPECT_EQ(file["name"], name);
  EXPECT_EQ(file["size"], before.expected_size());
}

}  // namespace
}  // namespace morvane::desktop
