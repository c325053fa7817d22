/*
 * Tests how a console enrols with a one-time pair code: how typed codes are normalised, how the
 * console is registered from its signing request, the code's single use and last valid second,
 * refusals that write nothing and leave the code usable, re-enrolment, the pair-back hand-off and
 * an agent without its identity. Most tests call enroll_console directly, with a GateCall carrying
 * what the transport would supply (client certificate and clock header), a RecordingPeerTasks that
 * captures pair-back work, and the fixture's settable wall clock. The results are checked against
 * the agent database, the event log and authorize_request. EnrollmentServerTest makes the same
 * calls through the real TLS listener, first on an anonymous channel and then with the certificate
 * the enrolment returned.
 */
#include "morvane/agent/control/enrollment.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "control/control_listener.h"
#include "control/paired_console_fixture.h"
#include "control/peer_tasks_recorder.h"
#include "morvane/base/text/pem.h"
#include "morvane/agent/consoles/consoles.h"
#include "morvane/agent/control/console_methods.h"
#include "morvane/agent/control/agent_control.h"
#include "morvane/base/executor/executor.h"
#include "morvane/protocol/control/control_server.h"
#include "morvane/protocol/messages/conventions.h"
#include "morvane/protocol/transport/generic_call.h"
#include "morvane/protocol/transport/pinned_certificate.h"

namespace morvane::agent {
namespace {

using namespace std::chrono_literals;
using testing::query_int;
using testing::query_text;
namespace pb = protocol::pb;

// Pair-code life in seconds, passed to create_pair_code. ACodeServesOnce... uses it to find the
// code's last valid second.
constexpr std::uint64_t kValidity = 600;

// If decoding fails, the test is marked failed and an empty DER comes back, so later hash and gate
// checks fail instead of crashing.
std::vector<std::uint8_t> der_of(const std::string& pem) {
  auto item = base::decode_pem(pem);
  EXPECT_TRUE(item) << item.error();
  return item ? item->der : std::vector<std::uint8_t>{};
}

class EnrollmentTest : public testing::PairedConsoleTest {
 protected:
  std::string new_code() {
    auto code = create_pair_code(store(), kValidity);
    EXPECT_TRUE(code) << code.error().full_text();
    // A code that could not be created becomes "", which enrolment refuses.
    return code.value_or("");
  }
  pb::EnrollRequest request(const std::string& token, const std::string& console_id = "laptop",
                            const std::string& name = "Laptop") {
    pb::EnrollRequest r;
    r.set_token(token);
    r.set_console_id(console_id);
    r.set_console_name(name);
    r.set_csr_pem(testing::make_signing_request("laptop").csr_pem);
    return r;
  }
  std::expected<pb::EnrollResponse, grpc::Status> enroll(const pb::EnrollRequest& r, const GateCall& call = {}) {
    return enroll_console(service(), call, tasks_, r);
  }
  std::int64_t unused_codes() {
    auto db = agent_db();
    return query_int(db, "SELECT count(*) FROM pairing_tokens");
  }
  // Sets only the client certificate on the GateCall. The result is true when authorize_request
  // accepts that DER for `console_id` at the current protocol version.
  bool gate_passes(std::span<const std::uint8_t> der, const std::string& console_id) {
    GateCall call;
    call.client_certificate = der;
    return authorize_request(service(), call, console_id, protocol::kProtocolVersion).has_value();
  }

  testing::RecordingPeerTasks tasks_;
};

TEST(PairCodeForm, WhiteSpaceAndDashesGoAndAsciiLettersAreLowered) {
  const struct {
    std::string typed;
    std::string stored;
  } cases[] = {
      {"ab12cd", "ab12cd"},
      {"AB12-CD", "ab12cd"},
      {" ab 12\tcd\n", "ab12cd"},
      {"\xC2\xA0" "AB\xE3\x80\x80" "12-\xE2\x80\xA8" "cd", "ab12cd"},
      {"\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9"},  // only A to Z change case
      {"--  -", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_pair_code(c.typed), c.stored) << c.typed;
}

TEST_F(EnrollmentTest, TypedFormsOfTheIssuedCodeAllEnrol) {
  // The forms are: the code as issued, the code uppercased, dashes after characters 8 and 16, and
  // spaces with trailing non-ASCII white space. The split forms assume the code is over 20
  // characters long.
  const std::vector<std::function<std::string(std::string)>> forms = {
      [](std::string code) { return code; },
      [](std::string code) {
        for (char& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return code;
      },
      [](std::string code) { return code.substr(0, 8) + "-" + code.substr(8, 8) + "-" + code.substr(16); },
      [](std::string code) { return "  " + code.substr(0, 20) + " " + code.substr(20) + "\xC2\xA0"; },
  };
  for (std::size_t i = 0; i < forms.size(); ++i) {
    const std::string code = new_code();
    // Each form gets a fresh code and its own console id, so no code is used twice.
    auto enrolled = enroll(request(forms[i](code), "console-" + std::to_string(i)));
    EXPECT_TRUE(enrolled) << i << ": " << enrolled.error().error_message();
  }
  // Every code issued above was used up.
  EXPECT_EQ(unused_codes(), 0);
}

TEST_F(EnrollmentTest, EnrolmentRegistersTheConsoleAndAnswersTheAgentsIdentity) {
  const std::string code = new_code();
  // The console id keeps its surrounding spaces as given; the name loses its leading and trailing
  // white space, including a non-ASCII one.
  auto enrolled = enroll(request(code, " peer-1 ", "  Desk two\xE2\x80\x83"));
  ASSERT_TRUE(enrolled) << enrolled.error().error_message();

  EXPECT_EQ(enrolled->agent_id(), agent_id_);
  EXPECT_EQ(enrolled->agent_name(), "agent");
  EXPECT_EQ(enrolled->ca_certificate_pem(), service().tls->ca_certificate_pem);
  EXPECT_EQ(enrolled->protocol().min(), 6u);
  EXPECT_EQ(enrolled->protocol().max(), 6u);
  // The client certificate lasts 90 days from the store's clock: 90 × 86'400 = 7'776'000 s.
  EXPECT_EQ(enrolled->client_certificate_expires_at(), store().now_secs() + 90 * 86'400);

  const std::vector<std::uint8_t> der = der_of(enrolled->client_certificate_pem());
  auto db = agent_db();
  EXPECT_EQ(query_text(db, "SELECT name FROM consoles WHERE console_id = ' peer-1 '"), "Desk two");
  // The console row is keyed by the SHA-256 of the issued certificate's DER. It is paired now, not
  // revoked and never seen.
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM consoles WHERE console_id = ' peer-1 ' AND certificate_sha = ?1 "
                          "AND paired_at = ?2 AND revoked_at IS NULL AND last_seen_at IS NULL",
                      testing::sha256_blob(der), store().now_secs()),
            1);
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM console_certificates WHERE console_id = ' peer-1 ' "
                          "AND certificate_sha = ?1 AND expires_at = ?2",
                      testing::sha256_blob(der), enrolled->client_certificate_expires_at()),
            1);
  EXPECT_EQ(unused_codes(), 0);
  // The gate compares console ids exactly: " peer-1 " passes, "peer-1" does not.
  EXPECT_TRUE(gate_passes(der, " peer-1 "));
  EXPECT_FALSE(gate_passes(der, "peer-1"));

  const auto logged = events_named("console_enrolled");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["fields"], nlohmann::json({{"console_id", " peer-1 "}}));
  // The pair code never appears in the event log.
  for (const std::string& line : read_event_log_lines(data_dir())) EXPECT_EQ(line.find(code), std::string::npos);
  // The request had no pair_back, so no task was handed on.
  EXPECT_TRUE(tasks_.pair_backs().empty());
}

TEST_F(EnrollmentTest, ACodeServesOnceAndThroughItsLastSecondOnly) {
  const struct {
    const char* name;
    std::chrono::seconds wait;
    bool use_twice;
    bool accepted;
  } cases[] = {
      {"within its life", 1s, false, true},
      {"at its expires_at second", std::chrono::seconds(kValidity), false, true},
      {"a second after it", std::chrono::seconds(kValidity + 1), false, false},
      {"typed a second time", 0s, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string code = new_code();
    if (c.use_twice) {
      ASSERT_TRUE(enroll(request(code, "first-" + std::to_string(n))));
    }
    // wall_ is the fixture's settable clock, which the store reads as its current time.
    wall_.advance(c.wait);
    // A snapshot of the console tables, compared after a refusal to show that nothing was written.
    const std::string before = console_tables();
    auto enrolled = enroll(request(code, "console-" + std::to_string(n++)));
    EXPECT_EQ(enrolled.has_value(), c.accepted) << c.name;
    if (!c.accepted && !enrolled) {
      EXPECT_EQ(enrolled.error().error_code(), grpc::PERMISSION_DENIED) << c.name;
      EXPECT_EQ(enrolled.error().error_message(), kPairCodeRefused) << c.name;
      EXPECT_EQ(console_tables(), before) << c.name;
    }
  }
  // An empty token is refused with the same message as a spent or expired code.
  auto empty = enroll(request(""));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().error_message(), kPairCodeRefused);
}

TEST_F(EnrollmentTest, RefusedRequestsWriteNothingAndLeaveTheCodeUsable) {
  const std::string code = new_code();
  // The clock header carries Unix milliseconds. 5001 ms ahead is refused, and the message rounds
  // it to "5.0 s".
  const std::int64_t now_ms = base::unix_ms_of(wall_);
  const std::string skewed = std::to_string(now_ms + 5001);
  const std::string malformed = "+";
  const struct {
    const char* name;
    std::function<void(pb::EnrollRequest&, GateCall&)> spoil;
    grpc::StatusCode code;
    std::string_view message;
  } cases[] = {
      {"a presented certificate, before the clock",
       [&](pb::EnrollRequest&, GateCall& call) {
         call.client_certificate = desk_.der();
         call.clock_header = malformed;
       },
       grpc::FAILED_PRECONDITION, kAlreadyAuthenticated},
      {"a lone sign as clock", [&](pb::EnrollRequest&, GateCall& call) { call.clock_header = malformed; },
       grpc::INVALID_ARGUMENT, "malformed clock header"},
      {"a clock 5001 ms ahead", [&](pb::EnrollRequest&, GateCall& call) { call.clock_header = skewed; },
       grpc::FAILED_PRECONDITION, "clock skew too large: the clocks differ by 5.0 s (at most 5 s are allowed)"},
      {"a request that is no CSR", [](pb::EnrollRequest& r, GateCall&) { r.set_csr_pem("-----BEGIN nothing"); },
       grpc::INVALID_ARGUMENT, kInvalidConsoleRequest},
      {"a blank console id", [](pb::EnrollRequest& r, GateCall&) { r.set_console_id(" \t"); },
       grpc::PERMISSION_DENIED, kConsoleIdAndNameRequired},
      {"a blank name", [](pb::EnrollRequest& r, GateCall&) { r.set_console_name("\xC2\xA0"); },
       grpc::PERMISSION_DENIED, kConsoleIdAndNameRequired},
  };
  const std::string before = console_tables();
  for (const auto& c : cases) {
    pb::EnrollRequest r = request(code);
    GateCall call;
    c.spoil(r, call);
    auto refused = enroll(r, call);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().error_code(), c.code) << c.name;
    EXPECT_EQ(refused.error().error_message(), c.message) << c.name;
    EXPECT_EQ(console_tables(), before) << c.name;
    // After every refusal the one code is still unused.
    EXPECT_EQ(unused_codes(), 1) << c.name;
  }
  EXPECT_TRUE(events_named("console_enrolled").empty());

  // Exactly 5000 ms behind is accepted, so the skew limit is inclusive. This enrolment also shows
  // the code survived all six refusals.
  const std::string at_limit = std::to_string(now_ms - 5000);
  GateCall call;
  call.clock_header = at_limit;
  auto enrolled = enroll(request(code), call);
  EXPECT_TRUE(enrolled) << enrolled.error().error_message();
}

TEST_F(EnrollmentTest, ReEnrolmentReactivatesTheConsoleAndDropsItsOldCertificatesAndCursors) {
  // The console gets a revocation, a last-seen time, byte counters, a sync cursor and a second
  // certificate, all of which re-enrolment has to deal with.
  agent_sql("UPDATE consoles SET revoked_at = 5, last_seen_at = 6, bytes_sent = 7, bytes_received = 9 "
            "WHERE console_id = 'desk'");
  agent_sql("INSERT INTO console_sync_cursors (console_id, table_name, cursor, read_at) VALUES ('desk', 'files', 3, 4)");
  const testing::ConsoleIdentity second = issue("desk");
  add_certificate("desk", second.der(), store().now_secs() + 86'400);

  auto enrolled = enroll(request(new_code(), "desk", "Desk"));
  ASSERT_TRUE(enrolled) << enrolled.error().error_message();
  const std::vector<std::uint8_t> der = der_of(enrolled->client_certificate_pem());

  auto db = agent_db();
  EXPECT_EQ(query_text(db, "SELECT COALESCE(revoked_at, '-') || COALESCE(last_seen_at, '-') || ':' || bytes_sent || "
                           "':' || bytes_received FROM consoles WHERE console_id = 'desk'"),
            "--:7:9");
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM console_sync_cursors"), 0);
  // Only the newly issued certificate remains; both older ones no longer pass the gate.
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM console_certificates WHERE console_id = 'desk'"), 1);
  EXPECT_FALSE(gate_passes(desk_.der(), "desk"));
  EXPECT_FALSE(gate_passes(second.der(), "desk"));
  EXPECT_TRUE(gate_passes(der, "desk"));
}

TEST_F(EnrollmentTest, PairBackIsHandedOnOnlyOnceTheConsoleIsEnrolled) {
  // An enrolment refused because of its code hands no pair-back on.
  pb::EnrollRequest spoiled = request("not a code", "peer-agent", "Peer");
  spoiled.mutable_pair_back()->set_pair_code("their-code");
  ASSERT_FALSE(enroll(spoiled));
  EXPECT_TRUE(tasks_.pair_backs().empty());

  pb::EnrollRequest r = request(new_code(), "peer-agent ", "Peer");
  r.mutable_pair_back()->add_endpoints("10.0.0.2:7443");
  r.mutable_pair_back()->add_endpoints("peer.lan:7443");
  r.mutable_pair_back()->set_fingerprint("ab:cd");
  r.mutable_pair_back()->set_pair_code("their-code");
  ASSERT_TRUE(enroll(r));
  const auto handed = tasks_.pair_backs();
  ASSERT_EQ(handed.size(), 1u);
  // The peer's agent id is the console id exactly as sent, trailing space included.
  EXPECT_EQ(handed[0].agent_id, "peer-agent ");
  EXPECT_EQ(handed[0].endpoints, (std::vector<std::string>{"10.0.0.2:7443", "peer.lan:7443"}));
  EXPECT_EQ(handed[0].fingerprint, "ab:cd");
  EXPECT_EQ(handed[0].pair_code, "their-code");
  // The peer's pair code is not written to the event log either.
  for (const std::string& line : read_event_log_lines(data_dir())) {
    EXPECT_EQ(line.find("their-code"), std::string::npos);
  }
}

// Without its identity the agent cannot answer who it is; that is found out
// before the code is used, so the console can try again once it is set up.
class UninitialisedAgentEnrollmentTest : public testing::ControlTest {};

TEST_F(UninitialisedAgentEnrollmentTest, AnAgentWithoutItsIdentitySpendsNoCode) {
  auto code = create_pair_code(store(), kValidity);
  ASSERT_TRUE(code);
  pb::EnrollRequest r;
  r.set_token(*code);
  r.set_console_id("laptop");
  r.set_console_name("Laptop");
  r.set_csr_pem(testing::make_signing_request("laptop").csr_pem);
  testing::RecordingPeerTasks tasks;
  // The agent has no id, so enrolment fails with INTERNAL. The code stays in pairing_tokens and no
  // console is registered.
  auto refused = enroll_console(service(), {}, tasks, r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_code(), grpc::INTERNAL);
  EXPECT_EQ(refused.error().error_message(), "agent is not initialized (missing id); run init");
  auto db = agent_db();
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM pairing_tokens"), 1);
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM consoles"), 0);
}

// Enrolment as consoles reach it: over the agent's TLS listener, the
// enrolling console without a certificate, then with the one it was given.
class EnrollmentServerTest : public testing::PairedConsoleTest {
 protected:
  void SetUp() override {
    testing::PairedConsoleTest::SetUp();
    // The handshake checks certificate dates against the real clock.
    wall_.set(std::chrono::system_clock::now());
    desk_ = issue("desk");
    // Only the new desk certificate, registered for one day, can open a certificate channel.
    agent_sql("DELETE FROM consoles");
    register_console("desk", desk_, store().now_secs() + 86'400);
    // The listener serves AgentControl under the service's TLS material, and its channels pin that
    // server certificate.
    auto started = listener_.start(*service().tls, std::make_shared<AgentControl>(service()));
    ASSERT_TRUE(started) << started.error();
  }
  // Stops the listener before the fixture's own teardown runs.
  void TearDown() override { listener_.stop(); }

  std::shared_ptr<grpc::Channel> channel(const testing::ConsoleIdentity* identity) {
    return listener_.channel(identity);
  }
  std::expected<pb::PairCode, grpc::Status> pair_code(const std::shared_ptr<grpc::Channel>& to,
                                                      const std::string& console_id) {
    return testing::request_pair_code(to, console_id);
  }
  std::expected<pb::EnrollResponse, grpc::Status> enroll(const std::shared_ptr<grpc::Channel>& to,
                                                         const std::string& code,
                                                         const testing::SigningRequest& csr) {
    pb::EnrollRequest request;
    request.set_token(code);
    request.set_console_id("laptop");
    request.set_console_name("Laptop");
    request.set_csr_pem(csr.csr_pem);
    return testing::call_control<pb::EnrollResponse>(to, "Enroll", request);
  }

  testing::ControlListener listener_;
};

TEST_F(EnrollmentServerTest, AConsolePairsAndItsCertificatePassesTheGate) {
  const auto as_desk = channel(&desk_);
  const auto anonymous = channel(nullptr);
  // Only a certificate-bearing console can request a pair code; desk requests one for itself.
  auto code = pair_code(as_desk, "desk");
  ASSERT_TRUE(code) << code.error().error_message();

  const testing::SigningRequest csr = testing::make_signing_request("laptop");
  // The enrolling console connects anonymously.
  auto enrolled = enroll(anonymous, code->code(), csr);
  ASSERT_TRUE(enrolled) << enrolled.error().error_message();
  EXPECT_EQ(enrolled->agent_id(), agent_id_);

  // The laptop's identity joins the CSR's private key with the certificate the enrolment returned.
  const testing::ConsoleIdentity laptop{csr.private_key_pem, enrolled->client_certificate_pem(), {}, 0};
  const auto as_laptop = channel(&laptop);
  auto gated = pair_code(as_laptop, "laptop");
  EXPECT_TRUE(gated) << gated.error().error_message();

  // The same code over the anonymous channel is refused, since it has been used.
  auto again = enroll(anonymous, code->code(), testing::make_signing_request("laptop"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().error_code(), grpc::PERMISSION_DENIED);
  EXPECT_EQ(again.error().error_message(), kPairCodeRefused);

  // gated holds a fresh code issued to laptop, so this refusal is because the channel presents a
  // certificate, not because the code is spent.
  auto with_certificate = enroll(as_laptop, gated->code(), testing::make_signing_request("laptop"));
  ASSERT_FALSE(with_certificate);
  EXPECT_EQ(with_certificate.error().error_code(), grpc::FAILED_PRECONDITION);
  EXPECT_EQ(with_certificate.error().error_message(), kAlreadyAuthenticated);
}

TEST_F(EnrollmentServerTest, AnExpiredCodeIsRefusedAndNothingIsRegistered) {
  auto code = pair_code(channel(&desk_), "desk");
  ASSERT_TRUE(code) << code.error().error_message();
  // One second past kConsolePairCodeValiditySecs, which the listener path uses as the code's life.
  wall_.advance(std::chrono::seconds(kConsolePairCodeValiditySecs + 1));
  const std::string before = console_tables();
  auto refused = enroll(channel(nullptr), code->code(), testing::make_signing_request("laptop"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_code(), grpc::PERMISSION_DENIED);
  EXPECT_EQ(refused.error().error_message(), kPairCodeRefused);
  EXPECT_EQ(console_tables(), before);
}

}  // namespace
}  // namespace morvane::agent
