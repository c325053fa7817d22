// The refresh against a scripted AgentControl server, on an agent paired
// with it: protocol ranges, what is stored of the state and the folders,
// the renewal window and its failures, the copy warning and the traffic.
#include "morvane/desktop/agents/agent_sync.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <fmt/format.h>

#include "agents/pairing_fixture.h"
#include "morvane/base/crypto/uuid.h"
#include "support/scripted_agent_control.h"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;
namespace pb = ::morvane::agent::v1;

using testing::PairingTest;
using testing::ScriptedAgentControl;

constexpr std::int64_t kNow = 1'800'000'000;  // the fixture's wall clock
constexpr std::string_view kAgent = "agent-1";

// Each test starts from a scripted AgentControl server and one agents row paired with it, so every
// sync below reads that row and the answers the test scripts on the server.
class AgentSyncTest : public PairingTest {
 protected:
  // The server has to exist before pair_agent, because the pairing request takes its endpoint and
  // fingerprint from it. console_id_ comes from the first enrolment the server recorded, and later
  // tests match recorded requests against it. first_key_ keeps the key path stored at pairing;
  // pop_back drops the newline the sqlite3 shell prints, so fs::exists later tests the real path.
  void SetUp() override {
    PairingTest::SetUp();
    server_ = std::make_unique<ScriptedAgentControl>(dir() / "server");
    auto paired = pair_agent(state(),
                             PairAgentRequest{.endpoint = server_->address(), .pair_code = "code",
                                              .fingerprint = server_->fingerprint()},
                             options());
    ASSERT_TRUE(paired) << paired.error();
    console_id_ = agent().enrolments().at(0).console_id();
    first_key_ = sql("SELECT key_path FROM agents");
    first_key_.pop_back();
  }
  void TearDown() override { server_.reset(); }

  // Tests script answers by setting this service's fields (state, folders, failures, hooks) and
  // read back what it was sent through its recorded requests.
  testing::ScriptedAgentService& agent() { return server_->service(); }

  // local_folders is passed as the test last set it, so a case changes the copy-warning answer by
  // assigning the field before calling sync. Every call reads the server's current scripted state.
  SyncOutcome sync() {
    return sync_agent(SyncContext{.data_folder = data(), .clocks = {wall, steady}, .local_folders = local_folders,
                                  .dispatch_scans = {}},
                      kAgent);
  }

  // Everything a refused refresh must leave as it was.
  std::string registry() { return sql("SELECT * FROM agents; SELECT * FROM agent_folders;"); }

  // Puts the stored certificate's expiry `seconds` after kNow, so the renewal window is compared
  // in seconds from now. The shell prints nothing for an UPDATE, so an empty answer means it ran.
  void expire_in(std::int64_t seconds) {
    ASSERT_EQ(sql("UPDATE agents SET client_cert_expires_at=" + std::to_string(kNow + seconds)), "");
  }

  // This stays an empty call until a copy-warning case assigns one. The last part of
  // CopyWarningFromTheAgentOnThisComputer shows it is not invoked for an agent marked managed.
  LocalFoldersCall local_folders;
  std::unique_ptr<ScriptedAgentControl> server_;
  std::string console_id_;
  std::string first_key_;
};

// The console speaks protocol 6 only, so a range passes only when it contains 6: 1..=6 and 6..=9
// pass, while 7..=9 and 1..=5 are refused. Each case also writes its expected error into the
// folder label. A refused refresh that still stored folders would therefore change registry() and
// fail the comparison with `before`.
TEST_F(AgentSyncTest, ProtocolRangeOfTheStateDecidesBeforeAnythingIsWritten) {
  struct Case {
    std::optional<std::pair<std::uint32_t, std::uint32_t>> range;
    std::string error;  // empty: passes
  };
  const Case cases[] = {
      {std::nullopt, "agent did not report a protocol range"},
      {std::pair{7u, 9u}, "agent protocol 7..=9 is incompatible with console protocol 6..=6"},
      {std::pair{1u, 5u}, "agent protocol 1..=5 is incompatible with console protocol 6..=6"},
      {std::pair{1u, 6u}, ""},
      {std::pair{6u, 9u}, ""},
  };
  // This one folder is added once and reused; only its label changes from case to case.
  pb::RemoteFolder* folder = agent().folders.add_folders();
  folder->set_folder_id("f1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    if (c.range) {
      agent().state.mutable_protocol()->set_min(c.range->first);
      agent().state.mutable_protocol()->set_max(c.range->second);
    } else {
      agent().state.clear_protocol();
    }
    folder->set_label(c.error);
    const std::string before = registry();
    const auto outcome = sync();
    // A passing case has an empty error text, so the label it set is empty, which is why the
    // expected row ends in "|".
    if (c.error.empty()) {
      ASSERT_TRUE(outcome) << outcome.error();
      EXPECT_EQ(sql("SELECT protocol_min || '..=' || protocol_max, label FROM agents, agent_folders"),
                std::to_string(c.range->first) + "..=" + std::to_string(c.range->second) + "|\n");
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), c.error);
      EXPECT_EQ(registry(), before);
    }
  }
}

// Empty or zero texts from the agent come out in two ways. The thumbnail format and quality fall
// back to webp and 1, while an empty scan_state is stored as empty. dino_enabled and timing_logs
// read 0 and bin_folders holds empty strings when the state does not set them. last_seen_at is
// kNow and the status becomes online with no error.
TEST_F(AgentSyncTest, StoresTheStateWithDefaultsAndRewritesTheFolders) {
  pb::AgentState& state = agent().state;
  state.set_name("Renamed");
  state.set_hostname("studio");
  state.set_os("linux");
  state.set_architecture("x86_64");
  state.set_agent_version("1.2.3");
  state.set_data_version(42);
  state.set_scan_state("");
  state.set_thumbnail_format("");
  state.set_thumbnail_quality(0);
  state.set_paused(true);
  state.set_fast_mode(true);
  state.set_database_version("v9");

  auto add = [&](const std::string& id, const std::string& label) {
    pb::RemoteFolder* f = agent().folders.add_folders();
    f->set_folder_id(id);
    f->set_label(label);
    f->set_path("/media/" + id);
    return f;
  };
  // A folder with no stats message stores NULL stats_json. Its empty volume texts store NULL and
  // its scan_state defaults to idle.
  pb::RemoteFolder* plain = add("f1", "first");  // empty texts, no statistics
  plain->set_volume_uuid("");
  // mutable_stats creates an empty stats message, which is stored as JSON of zeros with null
  // metadata and thumbnails rather than as NULL.
  pb::RemoteFolder* empty_stats = add("f2", "empty stats");
  empty_stats->mutable_stats();
  pb::RemoteFolder* full = add("f3", "full");
  full->set_scan_state("scanning");
  full->add_suggested_access_roots("/mnt/a");
  // In C++ this is \\nas\b; the stored JSON escapes each backslash again, which is why the
  // expected text doubles them.
  full->add_suggested_access_roots("\\\\nas\\b");
  full->set_scan_interval_seconds(3600);
  // A negative scan time is stored unchanged, as -5.
  full->set_last_scanned_at(-5);
  full->set_data_version(7);
  full->set_catalog_source_id(12);
  full->set_volume_uuid("uuid:1");
  full->set_volume_label("Disk");
  full->set_volume_kind("removable");
  auto* stats = full->mutable_stats();
  stats->set_files(3);
  stats->set_photos(2);
  stats->set_videos(1);
  stats->set_bytes(900);
  stats->mutable_thumbnails()->set_name("thumbnails");
  stats->mutable_thumbnails()->set_total(3);
  stats->mutable_thumbnails()->set_done(2);
  auto* hash = stats->add_hashes();
  hash->set_name("blake3");
  hash->set_total(3);
  hash->set_failed(1);
  // This second folder reuses the id f1, so the table ends with three rows and f1 carries the
  // label "first again".
  add("f1", "first again");  // the later of two folders with one id wins

  const auto outcome = sync();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_FALSE(outcome->renewal_note);
  EXPECT_EQ(sql("SELECT name, hostname, os, architecture, version, data_version, '[' || scan_state || ']', status, "
                "last_seen_at, last_error IS NULL, thumbnail_format, thumbnail_quality, database_version, paused, "
                "dino_enabled, timing_logs, fast_mode, bin_folders FROM agents"),
            "Renamed|studio|linux|x86_64|1.2.3|42|[]|online|" + std::to_string(kNow) +
                "|1|webp|1|v9|1|0|0|1|{\"binKind\":\"\",\"binPath\":\"\",\"binDefaultPath\":\"\",\"stagePath\":\"\"}\n");
  EXPECT_EQ(sql("SELECT folder_id, path, label, suggested_access_roots, scan_interval_seconds, last_scanned_at, "
                "data_version, scan_state, coalesce(volume_uuid, 'NULL'), coalesce(volume_label, 'NULL'), "
                "coalesce(volume_kind, 'NULL'), catalog_source_id, coalesce(stats_json, 'NULL') FROM agent_folders "
                "ORDER BY folder_id"),
            "f1|/media/f1|first again|[]|0|0|0|idle|NULL|NULL|NULL|0|NULL\n"
            "f2|/media/f2|empty stats|[]|0|0|0|idle|NULL|NULL|NULL|0|"
            "{\"bytes\":0,\"files\":0,\"hashes\":[],\"metadata\":null,\"photos\":0,\"thumbnails\":null,\"videos\":0}\n"
            "f3|/media/f3|full|[\"/mnt/a\",\"\\\\\\\\nas\\\\b\"]|3600|-5|7|scanning|uuid:1|Disk|removable|12|"
            "{\"bytes\":900,\"files\":3,\"hashes\":[{\"done\":0,\"failed\":1,\"name\":\"blake3\",\"total\":3}],"
            "\"metadata\":null,\"photos\":2,\"thumbnails\":{\"done\":2,\"failed\":0,\"name\":\"thumbnails\","
            "\"total\":3},\"videos\":1}\n");

  // An agent that publishes nothing now: no folder rows, attachments stay.
  ASSERT_EQ(sql("INSERT INTO agent_attachments(library_dir,agent_id,folder_id,source_id) "
                "VALUES('/lib','agent-1','f3',4)"),
            "");
  // An empty folder list deletes every folder row, but the attachment row pointing at f3 survives.
  agent().folders.clear_folders();
  ASSERT_TRUE(sync());
  EXPECT_EQ(sql("SELECT count(*) FROM agent_folders; SELECT folder_id FROM agent_attachments"), "0\nf3\n");
}

// The bytes sent are the recorded state request plus a folder request rebuilt with the same
// console id and protocol 6. The bytes received are the scripted state plus the folder list. The
// lifetime and session counters must both grow by exactly these amounts over the values read
// before.
TEST_F(AgentSyncTest, TrafficIsTheEncodedLengthOfEachMessage) {
  pb::RemoteFolder* folder = agent().folders.add_folders();
  folder->set_folder_id("f1");
  folder->set_label("Photos");
  const std::string before = sql("SELECT bytes_sent, bytes_received, session_bytes_sent, session_bytes_received "
                                 "FROM agents");
  ASSERT_TRUE(sync());

  const auto sent_state = agent().state_requests().back();
  EXPECT_EQ(sent_state.console_id(), console_id_);
  EXPECT_EQ(sent_state.protocol(), 6u);
  pb::FolderRequest folder_request;
  folder_request.set_console_id(console_id_);
  folder_request.set_protocol(6);
  const auto sent = static_cast<std::int64_t>(sent_state.ByteSizeLong() + folder_request.ByteSizeLong());
  const auto received = static_cast<std::int64_t>(agent().state.ByteSizeLong() + agent().folders.ByteSizeLong());
  std::int64_t s = 0, r = 0, ss = 0, sr = 0;
  ASSERT_EQ(std::sscanf(before.c_str(), "%ld|%ld|%ld|%ld", &s, &r, &ss, &sr), 4);
  EXPECT_EQ(sql("SELECT bytes_sent, bytes_received, session_bytes_sent, session_bytes_received FROM agents"),
            fmt::format("{}|{}|{}|{}\n", s + sent, r + received, ss + sent, sr + received));
}

// A renewal is asked for only when the expiry is at most kRenewalWindow away: exactly the window
// asks, one second more does not. Every case expects the sync itself to succeed, because a renewal
// failure comes back as renewal_note instead of an error. An answer whose new expiry is kNow
// counts as already expired.
TEST_F(AgentSyncTest, RenewalWindowAndItsFailures) {
  struct Case {
    std::string name;
    std::int64_t expires_in;                  // the stored certificate's expiry, from now
    std::optional<grpc::Status> refusal;      // the agent's answer to the renewal
    std::optional<std::int64_t> new_expires;  // from now; default a year
    bool delete_row = false;                  // the row goes while the renewal runs
    std::string note;                         // empty: renewed, or not due
    bool renewed = false;
  };
  const Case cases[] = {
      {"one second past the window", kRenewalWindow + 1, std::nullopt, std::nullopt, false, "", false},
      {"exactly the window", kRenewalWindow, std::nullopt, std::nullopt, false, "", true},
      {"answer expiring now", 3600, std::nullopt, 0, false,
       "certificate renewal failed: agent returned an already expired certificate", false},
      {"refused", 3600, grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "console is not authorized"), std::nullopt,
       false,
       "certificate renewal failed: code: 'The caller does not have permission to execute the specified operation', "
       "message: \"console is not authorized\"",
       false},
      {"row deleted", 3600, std::nullopt, std::nullopt, true,
       "certificate renewal failed: agent disappeared while saving renewed credentials", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.delete_row) {
      // Keep a copy to put back after the case.
      ASSERT_EQ(sql("CREATE TABLE IF NOT EXISTS saved AS SELECT * FROM agents WHERE 0; DELETE FROM saved; "
                    "INSERT INTO saved SELECT * FROM agents"),
                "");
    }
    expire_in(c.expires_in);
    agent().renew_failure = c.refusal;
    // With no new_expires set, the agent answers with an expiry one year after kNow, which the
    // renewed case checks.
    agent().renew_expires_at = kNow + c.new_expires.value_or(365 * 86400);
    // The hook deletes the row between the request and the answer. Every other case gets an empty
    // function, so no hook runs.
    agent().before_renew_answer = c.delete_row ? std::function<void()>([&] { sql("DELETE FROM agents"); })
                                               : std::function<void()>();
    const std::string key_before = sql("SELECT key_path FROM agents");
    const std::string cert_before = sql("SELECT client_cert_pem, client_cert_expires_at FROM agents");
    const auto files_before = key_files();
    const auto renewals_before = agent().renewals().size();

    const auto outcome = sync();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->renewal_note.value_or(""), c.note);
    const bool asked = c.expires_in <= kRenewalWindow;
    EXPECT_EQ(agent().renewals().size(), renewals_before + (asked ? 1 : 0));
    if (asked) EXPECT_EQ(agent().renewals().back().console_id(), console_id_);

    // A renewal leaves exactly one key file, named console id, dash, UUID, .key.pem under
    // data/agent-credentials. The stored key path and the one-year expiry point at it, and
    // last_error is cleared.
    if (c.renewed) {
      const auto files = key_files();
      ASSERT_EQ(files.size(), 1u);
      const std::string name = *files.begin();
      EXPECT_TRUE(name.starts_with(console_id_ + "-") && name.ends_with(".key.pem")) << name;
      // 36 is the length of a UUID written in its hyphenated text form.
      EXPECT_TRUE(base::is_uuid_text(name.substr(console_id_.size() + 1, 36))) << name;
      EXPECT_EQ(sql("SELECT key_path, client_cert_expires_at FROM agents"),
                (data() / "agent-credentials" / name).string() + "|" + std::to_string(kNow + 365 * 86400) + "\n");
      EXPECT_EQ(sql("SELECT last_error IS NULL FROM agents"), "1\n");
    } else if (c.delete_row) {
      EXPECT_EQ(key_files(), files_before);
      EXPECT_EQ(sql("SELECT count(*) FROM agents"), "0\n");
      ASSERT_EQ(sql("INSERT INTO agents SELECT * FROM saved"), "");
    } else {
      EXPECT_EQ(key_files(), files_before);
      EXPECT_EQ(sql("SELECT key_path FROM agents"), key_before);
      EXPECT_EQ(sql("SELECT client_cert_pem, client_cert_expires_at FROM agents"), cert_before);
      EXPECT_EQ(sql("SELECT coalesce(last_error, '') FROM agents"), c.note + "\n");
    }
  }
}

// After a refused renewal the check still counts as a successful connect: status stays online with
// no failures. The note is kept both as last_error and as the detail of the latest connect event.
TEST_F(AgentSyncTest, ARefusedRenewalStaysTheAgentsMessageAfterTheCheck) {
  expire_in(3600);
  agent().renew_failure = grpc::Status(grpc::StatusCode::UNAVAILABLE, "signer busy");
  ASSERT_TRUE(check_agent(data(), kAgent, agent_check_steps(state(), {wall, steady}), {wall, steady}));
  const std::string note =
      "certificate renewal failed: code: 'The service is currently unavailable', message: \"signer busy\"";
  EXPECT_EQ(sql("SELECT status, poll_failures, last_error FROM agents"), "online|0|" + note + "\n");
  EXPECT_EQ(sql("SELECT kind, succeeded, detail FROM agent_events ORDER BY id DESC LIMIT 1"),
            "connect|1|" + note + "\n");

  // Once the agent renews, the next check clears the message.
  agent().renew_failure.reset();
  // This check does renew: the message clears, a single key file remains and the key created at
  // pairing is gone.
  ASSERT_TRUE(check_paired_agent(state(), kAgent, {wall, steady}));
  EXPECT_EQ(sql("SELECT status, coalesce(last_error, 'NULL') FROM agents"), "online|NULL\n");
  EXPECT_EQ(key_files().size(), 1u);
  EXPECT_FALSE(fs::exists(first_key_));
}

// The cases run in order on the same row, so each one sees what the previous left behind. A failed
// local call ("link down") keeps the earlier warning. An answer that is not an array clears it to
// NULL. Entries whose warning is not text are passed over. ownerId must equal the agent id
// exactly, so "AGENT-1" matches nothing.
TEST_F(AgentSyncTest, CopyWarningFromTheAgentOnThisComputer) {
  struct Case {
    std::string name;
    std::function<std::expected<nlohmann::json, std::string>()> answer;
    std::string stored;  // sync_warning after the refresh, "NULL" for none
  };
  // Each answer re-parses its text when called, so one case's value is never shared with
  // another's.
  auto json = [](const char* text) {
    return [text]() -> std::expected<nlohmann::json, std::string> { return nlohmann::json::parse(text); };
  };
  const Case cases[] = {
      {"matching entry", json(R"([{"ownerId":"other","warning":"no"},{"ownerId":"agent-1","warning":"rows missing"}])"),
       "rows missing"},
      {"link down", [] { return std::expected<nlohmann::json, std::string>(std::unexpected("no agent")); },
       "rows missing"},
      {"entry without a text warning is passed over",
       json(R"([{"ownerId":"agent-1","warning":null},{"ownerId":"agent-1","warning":"second"}])"), "second"},
      {"not an array", json(R"({"ownerId":"agent-1","warning":"x"})"), "NULL"},
      {"second copy", json(R"([{"ownerId":"agent-1","warning":"again"}])"), "again"},
      {"no entry for the agent", json(R"([{"ownerId":"AGENT-1","warning":"x"}])"), "NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    local_folders = c.answer;
    ASSERT_TRUE(sync());
    EXPECT_EQ(sql("SELECT coalesce(sync_warning, 'NULL') FROM agents"), c.stored + "\n");
  }

  // The agent on this computer is never asked about itself.
  ASSERT_EQ(sql("UPDATE agents SET managed=1, sync_warning='kept'"), "");
  int asked = 0;
  local_folders = [&]() -> std::expected<nlohmann::json, std::string> {
    ++asked;
    return nlohmann::json::array();
  };
  ASSERT_TRUE(sync());
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(sql("SELECT sync_warning FROM agents"), "kept\n");
}

// A refused state call fails the sync with the gRPC status formatted as code text plus message.
// The check that follows still succeeds and records the refusal as a revoked console.
TEST_F(AgentSyncTest, FailedCallsAndAMissingRegistration) {
  agent().state_failure = grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "console is not authorized");
  auto refused = sync();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "code: 'The caller does not have permission to execute the specified operation', message: \"console is "
            "not authorized\"");
  // The check reads the refusal as a revoked console.
  ASSERT_TRUE(check_paired_agent(state(), kAgent, {wall, steady}));
  EXPECT_EQ(sql("SELECT status, last_error FROM agents"),
            "revoked|This console is no longer authorized by the agent.\n");

  // An id with no row fails on the database read, before any call to the agent.
  auto missing = sync_agent(SyncContext{.data_folder = data(), .clocks = {wall, steady}}, "nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Query returned no rows");
}

}  // namespace
}  // namespace morvane::desktop
