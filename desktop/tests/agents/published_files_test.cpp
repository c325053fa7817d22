// The scan and file calls against a real morvane-agent that publishes
// generated pictures and a video, reached through a relay and paired by
// the desktop's pairing: a queued thumbnail refresh delivered and followed
// to its end, the video downloaded whole (also with the stream cut twice),
// a reference copy verified before and after one flipped byte, and a copy
// deleted.
#include <string>
#include <vector>

#include "agents/published_files_fixture.h"
#include "morvane/base/crypto/uuid.h"
#include "morvane/base/text/hex.h"
#include "morvane/desktop/agents/agent_download.h"
#include "morvane/desktop/agents/agent_file_calls.h"
#include "morvane/desktop/agents/scan_dispatch.h"
#include "morvane/protocol/messages/conventions.h"

namespace morvane::desktop {
namespace {

using testing::PublishedFiles;

class PublishedFilesTest : public ::testing::Test {
 protected:
  // One PublishedFiles serves the whole suite, and building it waits up to 180 seconds for the
  // agent's hashing. Changes a test makes to the published folder, such as the flipped byte and
  // the deleted picture, stay there for any test that runs after it.
  static void SetUpTestSuite() { agent_ = new PublishedFiles("published-files"); }
  static void TearDownTestSuite() {
    delete agent_;
    agent_ = nullptr;
  }
  // If the shared fixture did not get ready, every test stops here instead of failing later on a
  // missing agent.
  void SetUp() override { ASSERT_TRUE(agent_->ready()); }

  PublishedFiles& agent() { return *agent_; }
  std::string sql(const std::string& statement) { return agent_->controller_sql(statement); }

 private:
  static PublishedFiles* agent_;
};

PublishedFiles* PublishedFilesTest::agent_ = nullptr;

// With --no-names, b3sum prints only the hex digest and a newline, so comparisons append "\n" to
// to_hex.
std::string b3sum(const std::filesystem::path& path) {
  return testing::run_tool("/usr/bin/b3sum", {"--no-names", path.string()}).out;
}

TEST_F(PublishedFilesTest, QueuedThumbnailRefreshIsDeliveredAndRuns) {
  const std::string command = base::new_uuid_v4();
  // The sqlite3 shell output ends in a newline, so label ends in one, and the expected event
  // detail below ends with it too.
  const std::string label = agent().controller_sql("SELECT label FROM agent_folders WHERE folder_id='" +
                                                   agent().folder_id() + "'");
  ASSERT_FALSE(label.empty());
  // A pending row of kind scan and mode thumbnails is the one command the dispatch pass has to
  // send.
  ASSERT_EQ(sql("INSERT INTO agent_commands(command_id,agent_id,folder_id,kind,mode,state,created_at) VALUES('" +
                command + "','" + agent().agent_id() + "','" + agent().folder_id() + "','scan','thumbnails',"
                "'pending',strftime('%s','now'))"),
            "");

  auto paired = connect_paired_agent(agent().data(), agent().agent_id());
  ASSERT_TRUE(paired) << paired.error().message;
  auto dispatched = dispatch_scan_commands(agent().data(), agent().agent_id(), paired->facts.console_id,
                                           *paired->client);
  ASSERT_TRUE(dispatched) << dispatched.error();

  EXPECT_EQ(sql("SELECT state, last_error IS NULL, completed_at > 0 FROM agent_commands WHERE command_id='" +
                command + "'"),
            "completed|1|1\n");
  // Once the agent accepts, the agent row records scan_state 'queued' and clears its error.
  EXPECT_EQ(sql("SELECT scan_state, last_error IS NULL FROM agents"), "queued|1\n");
  EXPECT_EQ(sql("SELECT succeeded, detail FROM agent_events WHERE kind='scan_request'"),
            "1|thumbnail refresh of folder " + label);

  // The agent runs the refresh: its progress, asked on the same client,
  // reaches its end.
  pb::ProgressRequest progress;
  progress.set_console_id(paired->facts.console_id);
  progress.set_protocol(protocol::kProtocolVersion);
  progress.set_folder_id(agent().folder_id());
  std::string phase;
  const bool ended = test_support::eventually(
      [&] {
        auto answer = paired->client->get_scan_progress(progress);
        EXPECT_TRUE(answer) << answer.error().error_message();
        // A failed progress call returns true so the wait ends at once instead of repeating a
        // failing expectation for 120 seconds.
        if (!answer) return true;
        EXPECT_EQ(answer->folder_id(), agent().folder_id());
        phase = answer->phase();
        // Any of the three final phases ends the wait; only "done" passes the check after it.
        return phase == "done" || phase == "failed" || phase == "cancelled";
      },
      std::chrono::seconds(120));
  ASSERT_TRUE(ended) << phase;
  EXPECT_EQ(phase, "done");
}

TEST_F(PublishedFilesTest, VideoDownloadsWholeAlsoWhenTheStreamIsCutTwice) {
  const auto source = agent().folder() / testing::kVideoName;
  const pb::FileLocator locator = agent().locator(testing::kVideoName);
  const std::uint64_t size = locator.expected_size();
  // 3u << 20 is 3145728 bytes, that is 3 MiB.
  ASSERT_GT(size, 3u << 20) << "the video should span several chunks";

  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut twice" : "in one go");
    const auto copy = agent().scratch() / (cut ? "cut-copy.mp4" : "copy.mp4");
    const auto connections_before = agent().relay().connections();
    const auto cuts_before = agent().relay().cuts_made();
    // The relay cuts each of the next two connections after size / 3 bytes. The download must
    // resume twice, giving three connections and two cuts, as checked below.
    if (cut) agent().relay().cut_next_connections({size / 3, size / 3});
    const std::string received_before = sql("SELECT bytes_received FROM agents");

    std::vector<std::uint64_t> progress;
    auto result = download_agent_file(agent().data(), agent().agent_id(), locator, copy,
                                      [&](std::uint64_t written) { progress.push_back(written); });
    ASSERT_TRUE(result) << result.error().message;

    EXPECT_EQ(result->bytes, size);
    // The downloaded digest must match both b3sum of the source file and the digest the agent's
    // catalogue stored in the locator.
    EXPECT_EQ(base::to_hex(result->digest) + "\n", b3sum(source));
    EXPECT_EQ(base::to_hex(result->digest), base::to_hex(std::span<const std::uint8_t>(
                                                 reinterpret_cast<const std::uint8_t*>(locator.expected_digest().data()),
                                                 locator.expected_digest().size())));
    EXPECT_EQ(testing::run_tool("/usr/bin/cmp", {source.string(), copy.string()}).exit_code, 0u);
    EXPECT_EQ(agent().relay().cuts_made() - cuts_before, cut ? 2u : 0u);
    EXPECT_EQ(agent().relay().connections() - connections_before, cut ? 3u : 1u);
    ASSERT_FALSE(progress.empty());
    // Progress reports must rise strictly and end at the full size, in both runs.
    for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_LT(progress[i - 1], progress[i]);
    EXPECT_EQ(progress.back(), size);
    // bytes_received on the agent row grows by exactly the file size, even when the stream is cut
    // twice.
    EXPECT_EQ(std::stoull(sql("SELECT bytes_received FROM agents")) - std::stoull(received_before), size);
    EXPECT_EQ(sql("SELECT succeeded, bytes, detail FROM agent_events WHERE kind='file_download' "
                  "ORDER BY id DESC LIMIT 1"),
              "1|" + std::to_string(size) + "|" + testing::kVideoName + "\n");
  }
}

TEST_F(PublishedFilesTest, ReferenceCopyVerifiesUntilAByteFlipsAndACopyIsDeleted) {
  const pb::FileLocator reference = agent().locator(testing::kPictureNames[0]);

  auto verified = verify_agent_files(agent().data(), agent().agent_id(), {reference});
  ASSERT_TRUE(verified) << verified.error().message;
  ASSERT_EQ(verified->size(), 1u);
  EXPECT_EQ((*verified)[0].file_uuid(), reference.file_uuid());
  EXPECT_EQ((*verified)[0].state(), kFileVerified) << (*verified)[0].message();
  EXPECT_EQ(sql("SELECT succeeded, detail FROM agent_events WHERE kind='verify_files' ORDER BY id DESC LIMIT 1"),
            "1|1 of 1 files matched their hash\n");

  // One byte flipped in place, the modification time put back.
  ASSERT_NO_FATAL_FAILURE(agent().flip_byte_keeping_mtime(testing::kPictureNames[0]));

  verified = verify_agent_files(agent().data(), agent().agent_id(), {reference});
  ASSERT_TRUE(verified) << verified.error().message;
  ASSERT_EQ(verified->size(), 1u);
  EXPECT_NE((*verified)[0].state(), kFileVerified);
  // succeeded stays 1 because the verify call itself worked; the failed match shows only in the
  // detail's count, 0 of 1.
  EXPECT_EQ(sql("SELECT succeeded, detail FROM agent_events WHERE kind='verify_files' ORDER BY id DESC LIMIT 1"),
            "1|0 of 1 files matched their hash\n");

  const auto doomed = agent().folder() / testing::kPictureNames[2];
  const pb::FileLocator copy = agent().locator(testing::kPictureNames[2]);
  // small.jpg is deleted for good with Disposal::Delete, and the agent reports a new data_version
  // for the folder.
  auto deleted = delete_agent_files(agent().data(), agent().agent_id(), {copy}, base::Disposal::Delete);
  ASSERT_TRUE(deleted) << deleted.error().message;
  ASSERT_EQ(deleted->results.size(), 1u);
  EXPECT_EQ(deleted->results[0].state(), kFileDeleted) << deleted->results[0].message();
  EXPECT_GT(deleted->data_version, 0u);
  EXPECT_FALSE(std::filesystem::exists(doomed));
  EXPECT_EQ(sql("SELECT succeeded, detail FROM agent_events WHERE kind='delete_files' ORDER BY id DESC LIMIT 1"),
            "1|1 of 1 files deleted\n");
}

}  // namespace
}  // namespace morvane::desktop
