// Scan command dispatch against a scripted AgentControl server over TLS:
// the table of receipts and statuses with the rows, agent columns, events
// and traffic they leave, and a cancel written while a TriggerScan is on
// its way. The real agent's side is in scan_dispatch_agent_test.cpp.
#include "morvane/desktop/agents/scan_dispatch.h"

#include <map>
#include <string>
#include <vector>

#include "agents/agent_registry_fixture.h"
#include "morvane/base/crypto/uuid.h"
#include "support/scripted_file_agent.h"

namespace morvane::desktop {
namespace {

using testing::AgentRegistryTest;
using testing::ScriptedFileAgent;

// What the scripted agent does with one command's TriggerScan.
struct Answer {
  // Accept returns an accepted receipt, and Refuse returns one that is not accepted and carries
  // message. Status fails the call with code and message. OtherReceipt echoes a different request
  // id. CancelDuringSend writes the user's cancel to the row and then accepts. A default Answer is
  // Accept.
  enum class Kind { Accept, Refuse, Status, OtherReceipt, CancelDuringSend } kind = Kind::Accept;
  // Read only for Kind::Status; the other kinds leave it OK.
  grpc::StatusCode code = grpc::StatusCode::OK;
  // The receipt's message for Refuse, or the status message for Status.
  std::string message;
};

// One dispatch pass of the table. The expected row, agent and event strings gain a trailing
// newline before they are compared with the shell output, unless they are empty.
struct DispatchCase {
  std::string name;
  std::string commands;  // VALUES rows of (command_id, folder_id, kind, mode, state, created_at, last_error)
  std::map<std::string, Answer> answers;  // by command id; unlisted: accepted
  std::string error;                     // "" when the pass ends without error
  std::vector<std::string> sent;         // command ids, in order
  std::string rows;                      // command_id|state|last_error|attempted|completed
  std::string agent;                     // scan_state|last_error
  std::string events;                    // succeeded|detail per scan_request event
};

// The error text a pass gives for a gRPC status: the code's description, then the message quoted,
// with its own quotes escaped. The transient case expects it both as the pass's error and as c1's
// last_error.
const std::string kUnavailableText =
    "code: 'The service is currently unavailable', message: \"agent \\\"busy\\\"\"";
// The text a settling PERMISSION_DENIED leaves as the failed command's last_error.
const std::string kDeniedText =
    "code: 'The caller does not have permission to execute the specified operation', message: \"not yours\"";

// Every test starts with agent a1 served by a ScriptedFileAgent and with folders f1 'Photos' and
// f2 'Videos', whose labels appear in event details.
class ScanDispatchTest : public AgentRegistryTest {
 protected:
  void SetUp() override {
    AgentRegistryTest::SetUp();
    server.emplace(dir() / "server");
    add_agent("a1", "studio", server->row_columns());
    ASSERT_EQ(sql("INSERT INTO agent_folders(agent_id,folder_id,path,label,scan_interval_seconds,last_scanned_at,"
                  "data_version) VALUES('a1','f1','/photos','Photos',0,0,0),('a1','f2','/videos','Videos',0,0,0)"),
              "");
  }

  // Each call connects afresh and runs one pass with the fixture's clocks. A failed connection is
  // both a failed expectation and the error "no connection".
  std::expected<void, std::string> dispatch() {
    auto agent = connect_paired_agent(data(), "a1");
    EXPECT_TRUE(agent) << agent.error().message;
    if (!agent) return std::unexpected(std::string("no connection"));
    return dispatch_scan_commands(data(), "a1", agent->facts.console_id, *agent->client, {wall, steady});
  }

  std::optional<ScriptedFileAgent> server;
};

TEST_F(ScanDispatchTest, ReceiptsAndStatusesSettleCommandsAsTheTableSays) {
  // c2's last_error 'old' survives only where the pass never reaches c2, as in the transient and
  // other-receipt cases.
  const std::string two_pending =
      "('c1','f1','scan','thumbnails','pending',10,NULL),('c2','f2','scan','all','pending',11,'old')";
  // NULL columns read back as '-'. Only kind 'scan' rows are sent, so k1 with kind 'thumbs' stays
  // pending. Ties on created_at go by command id, so b1 goes before b2. Mode words are sent
  // unchanged, even 'Thumbnails', which the event text reads as a plain scan. A folder id missing
  // from agent_folders, such as 'gone', appears by its id in the detail. 77 is the completion time
  // the cancel case writes itself.
  const std::vector<DispatchCase> cases = {
      {"nothing pending", "('c1','f1','scan','scan','completed',10,NULL),('c9','f1','scan','scan','failed',9,'x')",
       {}, "", {}, "c1|completed|-|-|-\nc9|failed|x|-|-", "idle|-", ""},
      {"accepted in order: queue time, then command id on a tie",
       "('b2','f2','scan','metadata','pending',5,NULL),('b1','f1','scan','thumbnails','pending',5,NULL),"
       "('a9','f1','scan','hashes','pending',6,NULL),('k1','f1','thumbs','scan','pending',1,NULL)",
       {}, "", {"b1", "b2", "a9"},
       "a9|completed|-|1800000000|1800000000\nb1|completed|-|1800000000|1800000000\n"
       "b2|completed|-|1800000000|1800000000\nk1|pending|-|-|-",
       "queued|-",
       "1|thumbnail refresh of folder Photos\n1|metadata refresh of folder Videos\n"
       "1|fingerprint refresh of folder Photos"},
      {"every mode word, and one the reader refuses, sent unchanged",
       "('m1','f1','scan','','pending',1,NULL),('m2','f1','scan','fingerprints','pending',2,NULL),"
       "('m3','f1','scan','all','pending',3,NULL),('m4','f1','scan','Thumbnails','pending',4,NULL),"
       "('m5','gone','scan','scan','pending',5,NULL)",
       {}, "", {"m1", "m2", "m3", "m4", "m5"},
       "m1|completed|-|1800000000|1800000000\nm2|completed|-|1800000000|1800000000\n"
       "m3|completed|-|1800000000|1800000000\nm4|completed|-|1800000000|1800000000\n"
       "m5|completed|-|1800000000|1800000000",
       "queued|-",
       "1|scan of folder Photos\n1|fingerprint refresh of folder Photos\n1|full refresh of folder Photos\n"
       "1|scan of folder Photos\n1|scan of folder gone"},
      {"a refusal fails its command and the pass goes on", two_pending,
       {{"c1", {Answer::Kind::Refuse, grpc::StatusCode::OK, "folder is offline"}}}, "", {"c1", "c2"},
       "c1|failed|folder is offline|1800000000|1800000000\nc2|completed|-|1800000000|1800000000",
       "queued|-", "0|folder is offline\n1|full refresh of folder Videos"},
      {"a refusal last leaves its message on the agent", two_pending,
       {{"c2", {Answer::Kind::Refuse, grpc::StatusCode::OK, "busy"}}}, "", {"c1", "c2"},
       "c1|completed|-|1800000000|1800000000\nc2|failed|busy|1800000000|1800000000", "queued|busy",
       "1|thumbnail refresh of folder Photos\n0|busy"},
      {"a settling status fails only its command", two_pending,
       {{"c1", {Answer::Kind::Status, grpc::StatusCode::PERMISSION_DENIED, "not yours"}}}, "", {"c1", "c2"},
       "c1|failed|" + kDeniedText + "|1800000000|1800000000\nc2|completed|-|1800000000|1800000000", "queued|-",
       "1|full refresh of folder Videos"},
      {"a transient status ends the pass and keeps the rest pending", two_pending,
       {{"c1", {Answer::Kind::Status, grpc::StatusCode::UNAVAILABLE, "agent \"busy\""}}}, kUnavailableText, {"c1"},
       "c1|pending|" + kUnavailableText + "|1800000000|-\nc2|pending|old|-|-", "idle|-", ""},
      {"a receipt for another request ends the pass with nothing written", two_pending,
       {{"c1", {Answer::Kind::OtherReceipt, grpc::StatusCode::OK, ""}}},
       "agent returned receipt other-request for command c1", {"c1"},
       "c1|pending|-|1800000000|-\nc2|pending|old|-|-", "idle|-", ""},
      {"cancelled before the pass reaches it: never sent",
       "('c1','f1','scan','scan','failed',10,'cancelled by user'),('c2','f2','scan','scan','pending',11,NULL)", {},
       "", {"c2"}, "c1|failed|cancelled by user|-|-\nc2|completed|-|1800000000|1800000000", "queued|-",
       "1|scan of folder Videos"},
      {"cancelled while on its way: CancelScan follows, nothing recorded", two_pending,
       {{"c1", {Answer::Kind::CancelDuringSend, grpc::StatusCode::OK, ""}}}, "", {"c1", "c2"},
       "c1|failed|cancelled by user|1800000000|77\nc2|completed|-|1800000000|1800000000", "queued|-",
       "1|full refresh of folder Videos"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same server and registry serve every case, so commands, events, agent state and all four
    // traffic counters are reset first. column1 to column7 are SQLite's default names for the
    // VALUES columns, and each row gets agent a1.
    ASSERT_EQ(sql("DELETE FROM agent_commands; DELETE FROM agent_events;"
                  "UPDATE agents SET scan_state='idle', last_error=NULL, bytes_sent=0, bytes_received=0,"
                  "session_bytes_sent=0, session_bytes_received=0;"
                  "INSERT INTO agent_commands(command_id,folder_id,kind,mode,state,created_at,last_error,agent_id) "
                  "SELECT column1,column2,column3,column4,column5,column6,column7,'a1' FROM (VALUES " +
                  c.commands + ")"),
              "");
    std::vector<std::string> sent;
    std::int64_t expected_sent_bytes = 0;
    std::int64_t expected_received_bytes = 0;
    // The script runs on the server's side while the pass waits, so the lock guards sent and the
    // expected byte counts it updates.
    std::mutex mutex;
    server->service().trigger_scan_script =
        [&](const pb::ScanRequest& request) -> protocol::BodyResult<pb::CommandReceipt> {
      std::lock_guard lock(mutex);
      sent.push_back(request.request_id());
      const auto found = c.answers.find(request.request_id());
      // A command id missing from answers gets Answer{}, which accepts.
      const Answer answer = found == c.answers.end() ? Answer{} : found->second;
      pb::CommandReceipt receipt;
      // The receipt echoes the request id so the pass can match it, except where OtherReceipt
      // overwrites it below.
      receipt.set_request_id(request.request_id());
      switch (answer.kind) {
        case Answer::Kind::Status:
          return std::unexpected(grpc::Status(answer.code, answer.message));
        case Answer::Kind::OtherReceipt:
          receipt.set_request_id("other-request");
          break;
        // A refusal leaves accepted false; the message becomes the failed command's last_error and
        // the event detail.
        case Answer::Kind::Refuse:
          receipt.set_message(answer.message);
          break;
        case Answer::Kind::CancelDuringSend:
          // What the scan cancel command writes while this call is answered.
          EXPECT_EQ(sql("UPDATE agent_commands SET state='failed', completed_at=77, last_error='cancelled by user' "
                        "WHERE command_id='" + request.request_id() + "'"),
                    "");
          receipt.set_accepted(true);
          break;
        case Answer::Kind::Accept:
          receipt.set_accepted(true);
          break;
      }
      // The pass records only Accept and Refuse receipts. Status brings no receipt, and
      // OtherReceipt ends the pass unwritten. The cancelled command's receipt yields to the user's
      // cancel. So the other kinds add no traffic.
      if (answer.kind == Answer::Kind::Accept || answer.kind == Answer::Kind::Refuse) {
        expected_sent_bytes += static_cast<std::int64_t>(request.ByteSizeLong());
        expected_received_bytes += static_cast<std::int64_t>(receipt.ByteSizeLong());
      }
      return receipt;
    };
    // The server's list of cancels grows across cases, so only the increase during this pass
    // counts.
    const auto cancels_before = server->service().cancels().size();
    // The cancel answer echoes the request id and leaves accepted unset.
    server->service().cancel_scan_script = [](const pb::ScanRequest& request) {
      pb::CommandReceipt receipt;
      receipt.set_request_id(request.request_id());
      return receipt;
    };

    const auto outcome = dispatch();
    if (c.error.empty()) {
      EXPECT_TRUE(outcome) << outcome.error();
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), c.error);
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(sql("SELECT command_id, state, coalesce(last_error,'-'), coalesce(last_attempt_at,'-'), "
                  "coalesce(completed_at,'-') FROM agent_commands ORDER BY command_id"),
              c.rows + (c.rows.empty() ? "" : "\n"));
    EXPECT_EQ(sql("SELECT scan_state, coalesce(last_error,'-') FROM agents WHERE agent_id='a1'"), c.agent + "\n");
    EXPECT_EQ(sql("SELECT succeeded, detail FROM agent_events WHERE kind='scan_request' ORDER BY id"),
              c.events + (c.events.empty() ? "" : "\n"));
    // Only receipts that were recorded count as traffic, in both counters.
    EXPECT_EQ(sql("SELECT bytes_sent, bytes_received, session_bytes_sent, session_bytes_received FROM agents"),
              std::to_string(expected_sent_bytes) + "|" + std::to_string(expected_received_bytes) + "|" +
                  std::to_string(expected_sent_bytes) + "|" + std::to_string(expected_received_bytes) + "\n");

    const auto cancels = server->service().cancels();
    // Only the case cancelled during the send expects a CancelScan to follow.
    const bool cancel_expected = c.name.starts_with("cancelled while");
    ASSERT_EQ(cancels.size() - cancels_before, cancel_expected ? 1u : 0u);
    if (cancel_expected) {
      const auto& cancel = cancels.back();
      // The cancel carries a fresh UUID as its request id rather than the command id, an empty
      // mode, the command's folder, protocol 6 and a1's console id.
      EXPECT_TRUE(base::is_uuid_text(cancel.request_id())) << cancel.request_id();
      EXPECT_NE(cancel.request_id(), "c1");
      EXPECT_EQ(cancel.folder_id(), "f1");
      EXPECT_EQ(cancel.mode(), "");
      EXPECT_EQ(cancel.protocol(), 6u);
      EXPECT_EQ(cancel.console_id(), "console-a1");
    }
  }
}

TEST_F(ScanDispatchTest, RequestCarriesTheCommandAndTheReceiptTrafficIsExact) {
  ASSERT_EQ(sql("INSERT INTO agent_commands(command_id,agent_id,folder_id,kind,mode,state,created_at) VALUES"
                "('3b0c1f4e-8d2a-4c6b-9e7f-0a1b2c3d4e5f','a1','f1','scan','thumbnails','pending',1)"),
            "");
  // A single accepted receipt, so both traffic counters hold exactly one request and one receipt.
  server->service().trigger_scan_script = [](const pb::ScanRequest& request) {
    pb::CommandReceipt receipt;
    receipt.set_request_id(request.request_id());
    receipt.set_accepted(true);
    return receipt;
  };
  ASSERT_TRUE(dispatch());
  const auto triggers = server->service().triggers();
  ASSERT_EQ(triggers.size(), 1u);
  const pb::ScanRequest& sent = triggers[0];
  EXPECT_EQ(sent.console_id(), "console-a1");
  EXPECT_EQ(sent.protocol(), 6u);
  EXPECT_EQ(sent.request_id(), "3b0c1f4e-8d2a-4c6b-9e7f-0a1b2c3d4e5f");
  EXPECT_EQ(sent.folder_id(), "f1");
  EXPECT_EQ(sent.mode(), "thumbnails");
  // Request: 2+10 (console id) + 2 (protocol) + 2+36 (id) + 2+2 (folder) +
  // 2+10 (mode) = 68. Receipt: 2+36 (id) + 2 (accepted) = 40.
  EXPECT_EQ(sql("SELECT bytes_sent, bytes_received FROM agents"), "68|40\n");
}

TEST_F(ScanDispatchTest, FailuresOfTheFollowUpAndOfTheDatabaseEndThePass) {
  // A CancelScan that fails ends the pass; the command keeps the user's cancel.
  ASSERT_EQ(sql("INSERT INTO agent_commands(command_id,agent_id,folder_id,kind,mode,state,created_at) VALUES"
                "('c1','a1','f1','scan','scan','pending',1),('c2','a1','f1','scan','scan','pending',2)"),
            "");
  // The script writes the user's cancel while the call is answered, so the pass follows up with a
  // CancelScan.
  server->service().trigger_scan_script = [&](const pb::ScanRequest& request) {
    EXPECT_EQ(sql("UPDATE agent_commands SET state='failed', last_error='cancelled by user' WHERE command_id='" +
                  request.request_id() + "'"),
              "");
    pb::CommandReceipt receipt;
    receipt.set_request_id(request.request_id());
    receipt.set_accepted(true);
    return receipt;
  };
  // The CancelScan fails with INTERNAL, the pass ends with that status text, and c2 is never sent.
  server->service().cancel_scan_script =
      [](const pb::ScanRequest&) -> protocol::BodyResult<pb::CommandReceipt> {
    return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, "stuck"));
  };
  auto outcome = dispatch();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "code: 'Internal error', message: \"stuck\"");
  EXPECT_EQ(sql("SELECT command_id, state, coalesce(last_error,'-') FROM agent_commands ORDER BY command_id"),
            "c1|failed|cancelled by user\nc2|pending|-\n");

  // A command whose row vanishes while it is sent: the receipt's bookkeeping
  // finds no row and the pass ends with the database's words.
  ASSERT_EQ(sql("DELETE FROM agent_commands;"
                "INSERT INTO agent_commands(command_id,agent_id,folder_id,kind,mode,state,created_at) VALUES"
                "('c3','a1','f1','scan','scan','pending',1)"),
            "");
  // The row disappears during the call, so recording the receipt finds no row and the pass ends
  // with the database's error text.
  server->service().trigger_scan_script = [&](const pb::ScanRequest& request) {
    EXPECT_EQ(sql("DELETE FROM agent_commands WHERE command_id='" + request.request_id() + "'"), "");
    pb::CommandReceipt receipt;
    receipt.set_request_id(request.request_id());
    receipt.set_accepted(true);
    return receipt;
  };
  outcome = dispatch();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Query returned no rows");

  // A data folder without a database cannot even be read: its text, nothing sent.
  auto agent = connect_paired_agent(data(), "a1");
  ASSERT_TRUE(agent);
  const auto sent_before = server->service().triggers().size();
  ASSERT_TRUE(base::atomic_write_file(dir() / "plain-file", "x", 0600));
  auto no_db = dispatch_scan_commands(dir() / "plain-file", "a1", "console-a1", *agent->client, {wall, steady});
  ASSERT_FALSE(no_db);
  EXPECT_FALSE(no_db.error().empty());
  // The pass fails before sending anything, so the server's trigger count is unchanged.
  EXPECT_EQ(server->service().triggers().size(), sent_before);
}

TEST(ScanDispatchRules, SettlingStatusesAndModeTexts) {
  // Covers all sixteen non-OK gRPC codes. As in the settling and transient cases above, codes
  // marked true fail their command while the pass goes on, and codes marked false keep it pending
  // and end the pass.
  const std::vector<std::pair<grpc::StatusCode, bool>> codes = {
      {grpc::StatusCode::INVALID_ARGUMENT, true},  {grpc::StatusCode::NOT_FOUND, true},
      {grpc::StatusCode::ALREADY_EXISTS, true},    {grpc::StatusCode::PERMISSION_DENIED, true},
      {grpc::StatusCode::FAILED_PRECONDITION, true}, {grpc::StatusCode::OUT_OF_RANGE, true},
      {grpc::StatusCode::UNIMPLEMENTED, true},     {grpc::StatusCode::UNAUTHENTICATED, true},
      {grpc::StatusCode::CANCELLED, false},        {grpc::StatusCode::UNKNOWN, false},
      {grpc::StatusCode::DEADLINE_EXCEEDED, false}, {grpc::StatusCode::RESOURCE_EXHAUSTED, false},
      {grpc::StatusCode::ABORTED, false},          {grpc::StatusCode::INTERNAL, false},
      {grpc::StatusCode::UNAVAILABLE, false},      {grpc::StatusCode::DATA_LOSS, false},
  };
  for (const auto& [code, settles] : codes) EXPECT_EQ(status_settles_scan_command(code), settles) << code;

  // Mode words are matched exactly, with no case folding or trimming. Unknown words, including
  // "full", fall back to "scan", and "hashes" and "fingerprints" share one text.
  const std::vector<std::pair<std::string, std::string>> modes = {
      {"", "scan"},       {"scan", "scan"},
      {"thumbnails", "thumbnail refresh"}, {"metadata", "metadata refresh"},
      {"hashes", "fingerprint refresh"},   {"fingerprints", "fingerprint refresh"},
      {"all", "full refresh"},             {"full", "scan"},
      {"SCAN", "scan"},                    {" thumbnails", "scan"},
  };
  for (const auto& [mode, text] : modes) EXPECT_EQ(scan_mode_event_text(mode), text) << mode;
}

}  // namespace
}  // namespace morvane::desktop
