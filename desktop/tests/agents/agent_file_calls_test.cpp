// Verify and delete requests against a scripted AgentControl server over
// TLS: what is sent, what comes back unchanged, how the results are counted
// in the event, the traffic of an answered call, and nothing recorded for a
// call that fails. The real agent's side is in published_files_test.cpp.
#include "morvane/desktop/agents/agent_file_calls.h"

#include <string>
#include <vector>

#include "agents/agent_registry_fixture.h"
#include "morvane/base/crypto/uuid.h"
#include "morvane/desktop/agents/agent_call_outcome.h"
#include "support/scripted_file_agent.h"

namespace morvane::desktop {
namespace {

using testing::AgentRegistryTest;
using testing::ScriptedFileAgent;

pb::FileLocator locator(const std::string& uuid, const std::string& digest, std::uint64_t size) {
  pb::FileLocator out;
  out.set_folder_id("f1");
  out.set_file_uuid(uuid);
  out.set_rel_path("a/" + uuid + ".jpg");
  out.set_expected_digest(digest);
  out.set_expected_size(size);
  out.set_expected_mtime_ms(1700000000123);
  return out;
}

class AgentFileCallsTest : public AgentRegistryTest {
 protected:
  void SetUp() override {
    AgentRegistryTest::SetUp();
    server.emplace(dir() / "server");
    add_agent("a1", "studio", server->row_columns());
    files = {locator("u1", std::string(32, '\x11'), 10), locator("u2", "", 0), locator("u3", std::string(32, 'z'), 3)};
  }

  std::string events() { return sql("SELECT kind, succeeded, bytes, detail FROM agent_events ORDER BY id"); }
  std::string traffic() {
    return sql("SELECT bytes_sent, bytes_received, session_bytes_sent, session_bytes_received FROM agents");
  }
  static std::string counters(std::size_t sent, std::size_t received) {
    const auto s = std::to_string(sent), r = std::to_string(received);
    return s + "|" + r + "|" + s + "|" + r + "\n";
  }

  std::optional<ScriptedFileAgent> server;
  std::vector<pb::FileLocator> files;
};

pb::FileCheck check(const std::string& uuid, const std::string& state) {
  pb::FileCheck out;
  out.set_file_uuid(uuid);
  out.set_state(state);
  out.set_observed_digest(std::string(32, 'o'));
  out.set_observed_size(7);
  out.set_message("m-" + uuid);
  out.set_catalog_digest(std::string(32, 'c'));
  return out;
}

TEST_F(AgentFileCallsTest, VerifyHandsBackTheResultsAndCountsExactMatches) {
  pb::VerifyFilesResponse answer;
  // Fewer results than files, in the agent's own order; only the exact
  // word counts.
  *answer.add_results() = check("u3", "verified");
  *answer.add_results() = check("u1", "Verified");
  server->service().verify_script = [&](const pb::VerifyFilesRequest&) { return answer; };

  auto results = verify_agent_files(data(), "a1", files);
  ASSERT_TRUE(results) << results.error().message;
  ASSERT_EQ(results->size(), 2u);
  EXPECT_EQ((*results)[0].SerializeAsString(), answer.results(0).SerializeAsString());
  EXPECT_EQ((*results)[1].SerializeAsString(), answer.results(1).SerializeAsString());

  const auto sent = server->service().verifies();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].console_id(), "console-a1");
  EXPECT_EQ(sent[0].protocol(), 6u);
  ASSERT_EQ(sent[0].files_size(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sent[0].files(i).SerializeAsString(), files[i].SerializeAsString());
  // The locator without digest and size goes without those fields.
  EXPECT_EQ(sent[0].files(1).ByteSizeLong(), 25u);  // folder 4, uuid 4, path 10, mtime 7

  EXPECT_EQ(events(), "verify_files|1|0|1 of 3 files matched their hash\n");
  EXPECT_EQ(traffic(), counters(sent[0].ByteSizeLong(), answer.ByteSizeLong()));

  // A trailing blank is no match either, and an empty batch is still a call.
  answer.Clear();
  *answer.add_results() = check("u1", "verified ");
  ASSERT_TRUE(verify_agent_files(data(), "a1", {files[0]}));
  ASSERT_TRUE(verify_agent_files(data(), "a1", {}));
  EXPECT_EQ(sql("SELECT detail FROM agent_events ORDER BY id"),
            "1 of 3 files matched their hash\n0 of 1 files matched their hash\n0 of 0 files matched their hash\n");
}

TEST_F(AgentFileCallsTest, DeleteSendsTheDisposalWordAndANewRequestIdEachTime) {
  struct Case {
    base::Disposal disposal;
    std::string mode;
    std::string event;
  };
  const std::vector<Case> cases = {
      {base::Disposal::Delete, "delete", "2 of 3 files deleted"},
      {base::Disposal::Bin, "bin", "2 of 3 files moved to the Bin"},
      {base::Disposal::Stage, "stage", "2 of 3 files staged"},
  };
  pb::DeleteFilesResponse answer;
  for (const auto& [uuid, state] : std::vector<std::pair<std::string, std::string>>{
           {"u1", "deleted"}, {"u2", "Deleted"}, {"u3", "deleted"}}) {
    auto* result = answer.add_results();
    result->set_file_uuid(uuid);
    result->set_state(state);
    result->set_message("m");
  }
  answer.set_data_version(42);
  server->service().delete_script = [&](const pb::DeleteFilesRequest&) { return answer; };

  std::size_t sent_bytes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto deleted = delete_agent_files(data(), "a1", files, c.disposal);
    ASSERT_TRUE(deleted) << deleted.error().message;
    EXPECT_EQ(deleted->data_version, 42u);
    ASSERT_EQ(deleted->results.size(), 3u);
    EXPECT_EQ(deleted->results[1].state(), "Deleted");
    const auto request = server->service().deletes().back();
    EXPECT_EQ(request.mode(), c.mode);
    EXPECT_EQ(request.files_size(), 3);
    EXPECT_EQ(request.console_id(), "console-a1");
    EXPECT_EQ(request.protocol(), 6u);
    EXPECT_TRUE(base::is_uuid_text(request.request_id()) && request.request_id()[14] == '4') << request.request_id();
    EXPECT_EQ(sql("SELECT detail FROM agent_events ORDER BY id DESC LIMIT 1"), c.event + "\n");
    sent_bytes += request.ByteSizeLong();
  }
  const auto requests = server->service().deletes();
  EXPECT_NE(requests[0].request_id(), requests[1].request_id());
  EXPECT_NE(requests[1].request_id(), requests[2].request_id());
  EXPECT_EQ(traffic(), counters(sent_bytes, 3 * answer.ByteSizeLong()));
}

TEST_F(AgentFileCallsTest, FailedCallsAreSortedAndLeaveNoTrace) {
  struct Case {
    grpc::Status status;
    bool retry_later;
    std::string message;
  };
  const std::vector<Case> cases = {
      {grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "VerifyFiles is not available"), false,
       std::string(kAgentTooOldForFiles)},
      {grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "too many files"), false, "too many files"},
      {grpc::Status(grpc::StatusCode::PERMISSION_DENIED, ""), false, ""},
      {grpc::Status(grpc::StatusCode::UNAVAILABLE, "shutting down"), true, "shutting down"},
      {grpc::Status(grpc::StatusCode::INTERNAL, "disk error"), true, "disk error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    server->service().verify_script =
        [&](const pb::VerifyFilesRequest&) -> protocol::BodyResult<pb::VerifyFilesResponse> {
      return std::unexpected(c.status);
    };
    server->service().delete_script =
        [&](const pb::DeleteFilesRequest&) -> protocol::BodyResult<pb::DeleteFilesResponse> {
      return std::unexpected(c.status);
    };
    auto verified = verify_agent_files(data(), "a1", files);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().message, c.message);
    EXPECT_EQ(verified.error().retry_later, c.retry_later);
    auto deleted = delete_agent_files(data(), "a1", files, base::Disposal::Bin);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().message, c.message);
    EXPECT_EQ(deleted.error().retry_later, c.retry_later);
  }
  // Neither calls made nor agents missing or away left traffic or events.
  auto gone = verify_agent_files(data(), "gone", files);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, kNoLongerPaired);
  EXPECT_FALSE(gone.error().retry_later);
  add_agent("away", "away", "endpoint='https://127.0.0.1:1', fingerprint='" + std::string(64, 'a') + "'");
  auto away = delete_agent_files(data(), "away", files, base::Disposal::Delete);
  ASSERT_FALSE(away);
  EXPECT_TRUE(away.error().retry_later);
  EXPECT_EQ(events(), "");
  EXPECT_EQ(sql("SELECT sum(bytes_sent), sum(bytes_received) FROM agents"), "0|0\n");
}

TEST(AgentFileCallWords, DisposalVerbs) {
  EXPECT_EQ(disposal_event_verb(base::Disposal::Delete), "deleted");
  EXPECT_EQ(disposal_event_verb(base::Disposal::Bin), "moved to the Bin");
  EXPECT_EQ(disposal_event_verb(base::Disposal::Stage), "staged");
}

}  // namespace
}  // namespace morvane::desktop
