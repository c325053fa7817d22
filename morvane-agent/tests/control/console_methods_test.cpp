/*
 * Calls the console control bodies directly, each with a GateCall that carries one console's
 * certificate, with no listener in between. Pair codes are checked for the digest they are stored
 * under, their 600-second expiry, the purge of expired codes and logs that never hold the code.
 * Renewals are checked for the week cap on the calling certificate, the 90-day new certificate,
 * the removal of only this console's expired certificates, and console tables left unchanged on
 * every failure. The fixture's wall clock is advanced and authorize_request shows which
 * certificates still pass at each second.
 */
#include "morvane/agent/control/console_methods.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "control/control_fixture.h"
#include "morvane/base/text/pem.h"
#include "morvane/base/text/hex.h"

namespace morvane::agent {
namespace {

using namespace std::chrono_literals;
using testing::exec;
using testing::query_int;
using testing::query_text;
namespace pb = protocol::pb;

// Seconds in one day, so 7 * kDay is 604800.
constexpr std::int64_t kDay = 86'400;

class ConsoleMethodsTest : public testing::ControlTest {
 protected:
  // now_ holds the store's clock when the test starts. Expected expiries are written relative to
  // it.
  void SetUp() override {
    ControlTest::SetUp();
    now_ = store().now_secs();
  }

  // The only field set is the client certificate, in DER form; that is what the gate checks.
  GateCall call_with(const testing::ConsoleIdentity& identity) {
    GateCall call;
    call.client_certificate = identity.der();
    return call;
  }
  std::expected<pb::RenewCertificateResponse, grpc::Status> renew(const testing::ConsoleIdentity& caller,
                                                                  const std::string& console_id,
                                                                  const std::string& csr_pem) {
    pb::RenewCertificateRequest request;
    request.set_console_id(console_id);
    request.set_protocol(6);
    request.set_csr_pem(csr_pem);
    return renew_console_certificate(service(), call_with(caller), request);
  }
  // True when authorize_request accepts this certificate for the console at the store's current
  // clock. It probes expiry boundaries without going through any body.
  bool passes(const std::vector<std::uint8_t>& der, const std::string& console_id) {
    GateCall call;
    call.client_certificate = std::span<const std::uint8_t>(der);
    return authorize_request(service(), call, console_id, 6).has_value();
  }

  std::int64_t now_ = 0;
};

// Decodes one PEM block to DER. A decode failure fails the test and gives empty bytes.
std::vector<std::uint8_t> der_of(const std::string& pem) {
  auto item = base::decode_pem(pem);
  EXPECT_TRUE(item) << item.error();
  return item ? item->der : std::vector<std::uint8_t>{};
}

// An expired token is seeded at now_ - 1, and two codes are created for the same console. The
// codes must differ and expire at now_ + 600. Each is stored under the SHA-256 of its 48-character
// text, and the expired row is purged, leaving 2 rows.
TEST_F(ConsoleMethodsTest, PairCodeIsStoredAsTheDigestOfItsTextAndLoggedWithoutIt) {
  const testing::ConsoleIdentity desk = issue();
  register_console("desk", desk, now_ + kDay);
  agent_sql("INSERT INTO pairing_tokens (digest, expires_at, created_at) VALUES (x'01', ?1, 1)", now_ - 1);
  pb::PairCodeRequest request;
  request.set_console_id("desk");
  request.set_protocol(6);
  auto first = create_console_pair_code(service(), call_with(desk), request);
  auto second = create_console_pair_code(service(), call_with(desk), request);
  ASSERT_TRUE(first) << first.error().error_message();
  ASSERT_TRUE(second) << second.error().error_message();
  EXPECT_NE(first->code(), second->code());

  auto db = agent_db();
  for (const pb::PairCode* code : {&*first, &*second}) {
    EXPECT_EQ(code->code().size(), 48u);
    // Only lowercase hex digits are allowed.
    EXPECT_EQ(code->code().find_first_not_of("0123456789abcdef"), std::string::npos) << code->code();
    EXPECT_EQ(code->expires_at(), now_ + 600);
    EXPECT_EQ(query_int(db, "SELECT expires_at FROM pairing_tokens WHERE digest = ?1",
                        testing::sha256_blob(std::span(reinterpret_cast<const std::uint8_t*>(code->code().data()),
                                                       code->code().size()))),
              now_ + 600);
    // The 48 characters decode to 24 bytes. The digest of those bytes must match no row, which
    // shows that the text and not the bytes is hashed.
    auto raw = base::from_hex(code->code());
    ASSERT_TRUE(raw);
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM pairing_tokens WHERE digest = ?1", testing::sha256_blob(*raw)), 0)
        << "the raw bytes' digest is not what is stored";
  }
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM pairing_tokens"), 2) << "the expired code is purged";

  const auto created = events_named("pair_code_created");
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0]["level"], "info");
  EXPECT_EQ(created[0]["fields"],
            nlohmann::json({{"console_id", "desk"}, {"expires_seconds", 600}, {"via", "console"}}));
  // Every raw log line is searched, not just this event's fields, so neither code can appear
  // anywhere in the log.
  for (const std::string& line : read_event_log_lines(data_dir())) {
    EXPECT_EQ(line.find(first->code()), std::string::npos);
    EXPECT_EQ(line.find(second->code()), std::string::npos);
  }
}

// A registered certificate that expired a second ago is refused with kConsoleNotAuthorized. An
// aborted insert is answered INTERNAL carrying the database message. In both cases no token row
// and no pair_code_created event is left.
TEST_F(ConsoleMethodsTest, PairCodeRefusalsAndFailuresMakeNoCode) {
  const testing::ConsoleIdentity expired = issue();
  register_console("old", expired, now_ - 1);
  pb::PairCodeRequest request;
  request.set_console_id("old");
  request.set_protocol(6);
  auto refused = create_console_pair_code(service(), call_with(expired), request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_code(), grpc::PERMISSION_DENIED);
  EXPECT_EQ(refused.error().error_message(), kConsoleNotAuthorized);

  const testing::ConsoleIdentity desk = issue();
  register_console("desk", desk, now_ + kDay);
  // This trigger makes every token insert abort with a known text, which the INTERNAL message is
  // then expected to contain.
  agent_sql(
      "CREATE TRIGGER refuse_codes BEFORE INSERT ON pairing_tokens "
      "BEGIN SELECT RAISE(ABORT, 'no room for codes'); END");
  request.set_console_id("desk");
  auto failed = create_console_pair_code(service(), call_with(desk), request);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().error_code(), grpc::INTERNAL);
  EXPECT_NE(failed.error().error_message().find("no room for codes"), std::string::npos)
      << failed.error().error_message();

  auto db = agent_db();
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM pairing_tokens"), 0);
  EXPECT_TRUE(events_named("pair_code_created").empty());
}

// Renewal caps the caller's certificate at the earlier of its own expiry and now plus a week: 60
// days becomes 7, while 3 days stays 3. The new certificate lasts 90 days, the console row names
// its digest, and the visit note is now_.
TEST_F(ConsoleMethodsTest, RenewalCapsTheCallerAtAWeekAndBothCertificatesPassUntilThen) {
  struct Case {
    const char* what;
    std::int64_t caller_life;
    std::int64_t capped_life;
  };
  const Case cases[] = {
      {"60 days left", 60 * kDay, 7 * kDay},
      {"3 days left", 3 * kDay, 3 * kDay},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A separate console per round keeps each round's rows and checks apart.
    const std::string console_id = "console-" + std::to_string(++round);
    // The previous round moved the clock, so now_ is read again.
    now_ = store().now_secs();
    const testing::ConsoleIdentity caller = issue(console_id);
    register_console(console_id, caller, now_ + c.caller_life);

    auto renewed = renew(caller, console_id, testing::make_signing_request(console_id).csr_pem);
    ASSERT_TRUE(renewed) << renewed.error().error_message();
    const std::vector<std::uint8_t> fresh = der_of(renewed->client_certificate_pem());
    EXPECT_EQ(renewed->expires_at(), now_ + 90 * kDay);
    EXPECT_EQ(certificate_expiry(console_id, caller.der()), now_ + c.capped_life);
    EXPECT_EQ(certificate_expiry(console_id, fresh), renewed->expires_at());
    {
      auto db = agent_db();
      EXPECT_EQ(query_text(db, "SELECT hex(certificate_sha) FROM consoles WHERE console_id = ?1", console_id),
                query_text(db, "SELECT hex(?1)", testing::sha256_blob(fresh)))
          << "the console row names the newest certificate";
      EXPECT_EQ(query_int(db, "SELECT issued_at FROM console_certificates WHERE certificate_sha = ?1",
                          testing::sha256_blob(fresh)),
                now_);
    }
    EXPECT_EQ(last_seen(console_id), now_);

    EXPECT_TRUE(passes(caller.certificate_der, console_id));
    EXPECT_TRUE(passes(fresh, console_id));
    // After advancing exactly capped_life the clock sits on the capped expiry and the certificate
    // still passes. One more second and it is refused, while the fresh certificate still passes.
    wall_.advance(std::chrono::seconds(c.capped_life));
    EXPECT_TRUE(passes(caller.certificate_der, console_id)) << "valid through its capped second";
    wall_.advance(1s);
    EXPECT_FALSE(passes(caller.certificate_der, console_id));
    EXPECT_TRUE(passes(fresh, console_id));
  }
  const auto renewed_events = events_named("console_certificate_renewed");
  ASSERT_EQ(renewed_events.size(), 2u);
  EXPECT_EQ(renewed_events[0]["fields"], nlohmann::json({{"console_id", "console-1"}}));
}

// An hour after the first renewal the caller still ends at now_ + 7 days. That is earlier than the
// hour later plus a week, so the cap leaves it as it was. Each new certificate keeps its own
// expiry, giving 3 rows for the console.
TEST_F(ConsoleMethodsTest, RenewingTwiceCapsTheCallerAgainAndKeepsTheFirstNewCertificate) {
  const testing::ConsoleIdentity caller = issue();
  register_console("desk", caller, now_ + 60 * kDay);
  auto first = renew(caller, "desk", testing::make_signing_request("a").csr_pem);
  ASSERT_TRUE(first) << first.error().error_message();
  wall_.advance(std::chrono::hours(1));
  auto second = renew(caller, "desk", testing::make_signing_request("b").csr_pem);
  ASSERT_TRUE(second) << second.error().error_message();

  EXPECT_EQ(certificate_expiry("desk", caller.der()), now_ + 7 * kDay) << "already within the week";
  EXPECT_EQ(certificate_expiry("desk", der_of(first->client_certificate_pem())), first->expires_at());
  EXPECT_EQ(certificate_expiry("desk", der_of(second->client_certificate_pem())), second->expires_at());
  auto db = agent_db();
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM console_certificates WHERE console_id = 'desk'"), 3);
}

// "stale" expired a second ago and is deleted. "spare" is unexpired and stays, and the other
// console's expired certificate is not touched.
TEST_F(ConsoleMethodsTest, RenewalForgetsOnlyThisConsolesExpiredCertificates) {
  const testing::ConsoleIdentity caller = issue();
  const testing::ConsoleIdentity neighbour = issue();
  register_console("desk", caller, now_ + 60 * kDay);
  register_console("peer", neighbour, now_ - 10);
  const std::vector<std::uint8_t> stale{1, 2, 3};
  const std::vector<std::uint8_t> spare{4, 5, 6};
  add_certificate("desk", stale, now_ - 1);
  add_certificate("desk", spare, now_ + 20 * kDay);

  ASSERT_TRUE(renew(caller, "desk", testing::make_signing_request("desk").csr_pem));
  EXPECT_EQ(certificate_expiry("desk", stale), -1);
  EXPECT_EQ(certificate_expiry("desk", spare), now_ + 20 * kDay) << "another unexpired certificate stays as it was";
  EXPECT_EQ(certificate_expiry("peer", neighbour.der()), now_ - 10) << "other consoles are untouched";
}

TEST_F(ConsoleMethodsTest, FailedRenewalsWriteNothing) {
  const testing::ConsoleIdentity caller = issue();
  register_console("desk", caller, now_ + 60 * kDay);
  // The gate's visit note (the same second on the test's clock every time)
  // is the one write a refused renewal leaves.
  ASSERT_TRUE(passes(caller.certificate_der, "desk"));
  // Taken after the gate's pass above, so the visit note is already in the snapshot.
  const std::string before = console_tables();

  // The header is there but the body cannot be decoded, so the answer is INVALID_ARGUMENT with
  // kInvalidConsoleRequest and no write.
  auto unreadable = renew(caller, "desk", "-----BEGIN CERTIFICATE REQUEST-----\nnot one\n");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().error_code(), grpc::INVALID_ARGUMENT);
  EXPECT_EQ(unreadable.error().error_message(), kInvalidConsoleRequest);
  EXPECT_EQ(console_tables(), before);

  // The insert of the new certificate fails after the cap was made: the cap
  // is rolled back with it.
  agent_sql(
      "CREATE TRIGGER refuse_certificates BEFORE INSERT ON console_certificates "
      "BEGIN SELECT RAISE(ABORT, 'certificate table is full'); END");
  // The trigger aborts the certificate insert after the cap, in the same transaction. The answer
  // is PERMISSION_DENIED carrying the trigger's message, and the tables match the snapshot.
  auto refused = renew(caller, "desk", testing::make_signing_request("desk").csr_pem);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_code(), grpc::PERMISSION_DENIED);
  EXPECT_NE(refused.error().error_message().find("certificate table is full"), std::string::npos)
      << refused.error().error_message();
  EXPECT_EQ(console_tables(), before);
  // Dropped so that the next renewal can insert again.
  agent_sql("DROP TRIGGER refuse_certificates");

  // Revoked after the gate passed (here by the gate's own visit note): the
  // check inside the transaction sees it and no certificate changes.
  agent_sql(
      "CREATE TRIGGER revoke_on_visit AFTER UPDATE OF last_seen_at ON consoles WHEN NEW.revoked_at IS NULL "
      "BEGIN UPDATE consoles SET revoked_at = NEW.last_seen_at WHERE console_id = NEW.console_id; END");
  // The trigger revokes the console as soon as the gate writes last_seen_at. The check inside the
  // transaction sees this and refuses with kRenewalNotAuthorized. The 60-day expiry stays, one
  // certificate row remains, and revoked_at equals now_, the visit second.
  auto revoked = renew(caller, "desk", testing::make_signing_request("desk").csr_pem);
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().error_code(), grpc::PERMISSION_DENIED);
  EXPECT_EQ(revoked.error().error_message(), kRenewalNotAuthorized);
  EXPECT_EQ(certificate_expiry("desk", caller.der()), now_ + 60 * kDay);
  auto db = agent_db();
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM console_certificates"), 1);
  EXPECT_EQ(query_int(db, "SELECT revoked_at FROM consoles WHERE console_id = 'desk'"), now_);
  EXPECT_TRUE(events_named("console_certificate_renewed").empty());
}

// Removing the CA key file makes signing fail. That is answered INTERNAL rather than as an invalid
// request, and nothing is written.
TEST_F(ConsoleMethodsTest, ACaThatCannotSignIsTheAgentsFailureNotTheRequests) {
  const testing::ConsoleIdentity caller = issue();
  register_console("desk", caller, now_ + 60 * kDay);
  ASSERT_TRUE(passes(caller.certificate_der, "desk"));
  const std::string before = console_tables();
  std::filesystem::remove(service().tls->ca_key_path);

  auto failed = renew(caller, "desk", testing::make_signing_request("desk").csr_pem);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().error_code(), grpc::INTERNAL) << failed.error().error_message();
  EXPECT_EQ(console_tables(), before);
}

// An empty GateCall fails the certificate check with UNAUTHENTICATED before any row changes.
TEST_F(ConsoleMethodsTest, RenewalNeedsTheGateAndACallingCertificate) {
  const testing::ConsoleIdentity caller = issue();
  register_console("desk", caller, now_ + 60 * kDay);
  pb::RenewCertificateRequest request;
  request.set_console_id("desk");
  request.set_protocol(6);
  request.set_csr_pem(testing::make_signing_request("desk").csr_pem);
  const std::string before = console_tables();
  auto refused = renew_console_certificate(service(), GateCall{}, request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_code(), grpc::UNAUTHENTICATED);
  EXPECT_EQ(refused.error().error_message(), kCertificateRequired);
  EXPECT_EQ(console_tables(), before);
}

}  // namespace
}  // namespace morvane::agent
