/*
 * Drives authorize_request with a call carrying an optional client certificate and clock header,
 * against consoles registered in the agent database. The first failing check decides the status
 * and message: a malformed clock header is reported ahead of a bad protocol version, and only
 * refusals about registration log an authorization_denied warning. A pass notes the console's
 * visit unless the agent writer is held elsewhere. Database failures become UNAVAILABLE with the
 * cause logged, and every call, refused or not, is timed under the RpcAuthorize stage.
 */
#include "morvane/agent/control/request_gate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "control/control_fixture.h"
#include "morvane/catalog/database/writer_lock.h"
#include "morvane/catalog/scan_control/scan_timing.h"

namespace morvane::agent {
namespace {

using testing::exec;

class RequestGateTest : public testing::ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    now_ = store().now_secs();
    paired_ = issue("paired");
    // The last two values come back as ConsoleTraffic {12, 0} on a pass; the stored -5 reads as 0.
    register_console("desk", paired_, now_ + 3600, std::nullopt, 12, -5);
  }

  // Protocol 6 is the only version the agent accepts.
  std::expected<ConsoleTraffic, grpc::Status> gate(const testing::ConsoleIdentity* identity,
                                                    const std::string& console_id, std::uint32_t protocol = 6,
                                                    std::optional<std::string> clock = std::nullopt) {
    GateCall call;
    call.clock_header = clock;
    if (identity != nullptr) call.client_certificate = identity->der();
    return authorize_request(service(), call, console_id, protocol);
  }

  std::int64_t now_ = 0;
  testing::ConsoleIdentity paired_;
};

TEST_F(RequestGateTest, RefusesWithTheFirstFailingCheck) {
  const testing::ConsoleIdentity stranger = issue("not registered");
  const testing::ConsoleIdentity other = issue("other console");
  const testing::ConsoleIdentity revoked = issue("revoked");
  register_console("other", other, now_ + 3600);
  register_console("gone", revoked, now_ + 3600, now_ - 60);

  const std::int64_t now_ms = base::unix_ms_of(wall_);
  const std::optional<std::string> none;
  const std::optional<std::string> malformed = "1.5";
  // skewed is 60 s behind, beyond the 5 s allowed. near is 4 s ahead, written with a leading "+",
  // and is within the limit.
  const std::optional<std::string> skewed = std::to_string(now_ms - 60'000);
  const std::optional<std::string> near = "+" + std::to_string(now_ms + 4'000);

  struct Case {
    const char* what;
    const testing::ConsoleIdentity* identity;
    std::string console_id;
    std::uint32_t protocol;
    std::optional<std::string> clock;
    grpc::StatusCode code;
    std::string message;
    const char* event;  // nullptr: none
  };
  const std::string denied(kConsoleNotAuthorized);
  const std::string required(kCertificateRequired);
  const Case cases[] = {
      {"malformed clock header", &paired_, "desk", 6, malformed, grpc::INVALID_ARGUMENT, "malformed clock header",
       nullptr},
      {"bad clock before a bad protocol", &paired_, "desk", 5, malformed, grpc::INVALID_ARGUMENT,
       "malformed clock header", nullptr},
      {"clock a minute behind", &paired_, "desk", 6, skewed, grpc::FAILED_PRECONDITION,
       "clock skew too large: the clocks differ by 60.0 s (at most 5 s are allowed)", nullptr},
      {"protocol 5", &paired_, "desk", 5, none, grpc::FAILED_PRECONDITION,
       "unsupported protocol 5; agent supports 6..=6", nullptr},
      {"protocol 7", &paired_, "desk", 7, near, grpc::FAILED_PRECONDITION,
       "unsupported protocol 7; agent supports 6..=6", nullptr},
      {"protocol missing", &paired_, "desk", 0, none, grpc::FAILED_PRECONDITION,
       "unsupported protocol 0; agent supports 6..=6", nullptr},
      {"no client certificate", nullptr, "desk", 6, none, grpc::UNAUTHENTICATED, required, nullptr},
      {"signed by the CA but never registered", &stranger, "desk", 6, none, grpc::PERMISSION_DENIED, denied,
       "authorization_denied"},
      {"registered for another console", &other, "desk", 6, none, grpc::PERMISSION_DENIED, denied,
       "authorization_denied"},
      {"console id not registered", &paired_, "nobody", 6, none, grpc::PERMISSION_DENIED, denied,
       "authorization_denied"},
      {"revoked console", &revoked, "gone", 6, none, grpc::PERMISSION_DENIED, denied, "authorization_denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t events_before = events().size();
    auto refused = gate(c.identity, c.console_id, c.protocol, c.clock);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error_code(), c.code);
    EXPECT_EQ(refused.error().error_message(), c.message);
    const auto logged = events();
    if (c.event == nullptr) {
      EXPECT_EQ(logged.size(), events_before);
    } else {
      ASSERT_EQ(logged.size(), events_before + 1);
      EXPECT_EQ(logged.back()["event"], c.event);
      EXPECT_EQ(logged.back()["level"], "warn");
      // The denial warning carries only the console id it was asked for.
      EXPECT_EQ(logged.back()["fields"], nlohmann::json({{"console_id", c.console_id}}));
    }
  }
  // -1 means no visit was noted.
  EXPECT_EQ(last_seen("desk"), -1) << "no refusal notes a visit";
  EXPECT_EQ(last_seen("gone"), -1);

  // The same console passes without a clock, or with one inside the limit
  // written with a leading "+".
  for (const auto& clock : {none, near}) {
    auto passed = gate(&paired_, "desk", 6, clock);
    ASSERT_TRUE(passed) << passed.error().error_message();
    EXPECT_EQ(*passed, (ConsoleTraffic{12, 0})) << "a negative stored count reads as 0";
  }
  // The passes record the fixture's clock as the visit time.
  EXPECT_EQ(last_seen("desk"), now_);
}

// Another handle holds the agent writer lock. The request still passes, but the visit is not
// written and nothing is denied.
TEST_F(RequestGateTest, PassesWithoutNotingTheVisitWhileTheWriterIsHeldElsewhere) {
  auto elsewhere = catalog::open_writer_lock(catalog::writer_lock_path(store().agent_path), 0600);
  ASSERT_TRUE(elsewhere);
  auto held = catalog::lock_writer(*elsewhere);
  ASSERT_TRUE(held);
  auto passed = gate(&paired_, "desk");
  ASSERT_TRUE(passed) << passed.error().error_message();
  EXPECT_EQ(last_seen("desk"), -1);
  EXPECT_TRUE(events_named("authorization_denied").empty());
}

TEST_F(RequestGateTest, DatabaseFailuresAreUnavailableWithTheirCauseLogged) {
  // The visit note fails on a real SQLite error raised inside the update.
  agent_sql(
      "CREATE TRIGGER refuse_visit BEFORE UPDATE OF last_seen_at ON consoles "
      "BEGIN SELECT RAISE(ABORT, 'visit refused by the disk'); END");
  // The trigger makes the visit update fail, so a console that would pass is refused as
  // UNAVAILABLE.
  auto refused = gate(&paired_, "desk");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_code(), grpc::UNAVAILABLE);
  EXPECT_EQ(refused.error().error_message(), kDatabaseUnavailable);
  auto failures = events_named("authorization_database_failed");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0]["level"], "error");
  EXPECT_EQ(failures[0]["fields"]["console_id"], "desk");
  EXPECT_NE(failures[0]["fields"]["cause"].get<std::string>().find("visit refused by the disk"), std::string::npos)
      << failures[0].dump();
  EXPECT_TRUE(events_named("authorization_denied").empty());

  // A store whose agent.sqlite is not a database fails at the selection.
  const auto broken_dir = tmp() / "broken";
  std::filesystem::create_directories(broken_dir);
  // 8192 bytes of 'x' are not an SQLite file, yet the store below still opens; the failure comes
  // only when authorization reads the consoles.
  std::ofstream(broken_dir / "agent.sqlite") << std::string(8192, 'x');
  auto broken = make_agent_store(broken_dir, {.wall = &wall_, .steady = &steady_});
  ASSERT_TRUE(broken) << broken.error().full_text();
  const ControlService broken_service{*broken, service().tls};
  GateCall call;
  call.client_certificate = paired_.der();
  auto unavailable = authorize_request(broken_service, call, "desk", 6);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().error_code(), grpc::UNAVAILABLE);
  EXPECT_EQ(unavailable.error().error_message(), kDatabaseUnavailable);
  bool logged = false;
  // The broken store writes its events under its own directory.
  for (const std::string& line : read_event_log_lines(broken_dir)) {
    logged = logged || nlohmann::json::parse(line)["event"] == "authorization_database_failed";
  }
  EXPECT_TRUE(logged);
}

// One pass and two refusals each open and close an RpcAuthorize span.
TEST_F(RequestGateTest, EveryPassageIsTimedRefusalsIncluded) {
  auto& timing = catalog::scan_timing();
  const bool was_on = timing.enabled();
  timing.set_enabled(true);
  timing.snapshot_stage_stats();
  EXPECT_TRUE(gate(&paired_, "desk"));
  EXPECT_FALSE(gate(&paired_, "desk", 5));
  EXPECT_FALSE(gate(nullptr, "desk"));
  const auto stats = timing.snapshot_stage_stats();
  // Restores the earlier timing state before the checks.
  timing.set_enabled(was_on);
  const auto& authorize = stats[static_cast<std::size_t>(catalog::TimingStage::RpcAuthorize)];
  EXPECT_EQ(authorize.count, 3u);
  // active at 0 shows that each span was closed, on the refusal paths too.
  EXPECT_EQ(authorize.active, 0) << "no span is left open";
}

}  // namespace
}  // namespace morvane::agent
