// An agent state with its certificate authority, consoles holding real
// certificates issued by it, and readers of what the control bodies write.
#pragma once

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "morvane/agent/certificates/console_signing.h"
#include "morvane/agent/certificates/tls_material.h"
#include "morvane/agent/certificates/x509_util.h"
#include "morvane/agent/control/request_gate.h"
#include "morvane/agent/events/event_log.h"
#include "morvane/base/crypto/sha256.h"
#include "support/agent_fixture.h"

namespace morvane::agent::testing {

// A console's key and a certificate the agent's CA issued for it.
struct ConsoleIdentity {
  // A PEM key whose public half matches certificate_pem.
  std::string private_key_pem;
  std::string certificate_pem;
  std::vector<std::uint8_t> certificate_der;
  // Unix seconds, taken from the signing result.
  std::int64_t expires_at = 0;

  // The span borrows certificate_der, so it is valid only while this identity lives.
  std::span<const std::uint8_t> der() const { return certificate_der; }
};

// Turns SHA-256 of the bytes into a blob: the form the console and certificate tables key
// certificates by.
inline catalog::Blob sha256_blob(std::span<const std::uint8_t> bytes) {
  const auto digest = base::sha256(bytes);
  return catalog::Blob(digest.begin(), digest.end());
}

// A PEM certificate signing request for a new P-256 key.
struct SigningRequest {
  std::string csr_pem;
  std::string private_key_pem;
};

// Builds a request with version field 0 for a fresh P-256 key, signs it with SHA-256 and writes it
// to PEM through a memory BIO. Failed steps only record test failures, so the function still
// returns, and the key text may be empty.
inline SigningRequest make_signing_request(const std::string& common_name) {
  auto key = x509::generate_p256_key();
  EXPECT_TRUE(key) << key.error();
  auto name = x509::common_name(common_name);
  EXPECT_TRUE(name) << name.error();
  x509::Request request(X509_REQ_new());
  EXPECT_EQ(X509_REQ_set_version(request.get(), 0), 1);
  EXPECT_EQ(X509_REQ_set_subject_name(request.get(), name->get()), 1);
  EXPECT_EQ(X509_REQ_set_pubkey(request.get(), key->get()), 1);
  EXPECT_GT(X509_REQ_sign(request.get(), key->get(), EVP_sha256()), 0);
  std::unique_ptr<BIO, x509::Deleter<BIO_free_all>> bio(BIO_new(BIO_s_mem()));
  EXPECT_EQ(PEM_write_bio_X509_REQ(bio.get(), request.get()), 1);
  char* data = nullptr;
  // data points into the BIO's own buffer, so the returned string copies it before bio is freed on
  // return.
  const long size = BIO_get_mem_data(bio.get(), &data);
  auto key_pem = x509::private_key_pem(key->get());
  EXPECT_TRUE(key_pem) << key_pem.error();
  return {std::string(data, static_cast<std::size_t>(size)), key_pem.value_or("")};
}

class ControlTest : public AgentStateTest {
 protected:
  // Opens the agent state, then loads or creates TLS material in the data folder. The service is
  // only built once that material exists.
  void SetUp() override {
    AgentStateTest::SetUp();
    open_state();
    auto material = load_or_create_tls_material(data_dir(), "agent-under-test", "localhost");
    ASSERT_TRUE(material) << material.error().full_text();
    service_.emplace(ControlService{store(), *material});
  }

  ControlService& service() { return *service_; }

  // A certificate of the agent's CA dated by the test's wall clock; nothing
  // is registered.
  ConsoleIdentity issue(const std::string& common_name = "console") {
    // Signed with wall_, so the certificate's dates follow the test's clock. If signing fails, an
    // empty identity is returned.
    const SigningRequest request = make_signing_request(common_name);
    auto signed_certificate = sign_console_csr(*service().tls, request.csr_pem, wall_);
    EXPECT_TRUE(signed_certificate) << signed_certificate.error().full_text();
    if (!signed_certificate) return {};
    return {request.private_key_pem, signed_certificate->certificate_pem, signed_certificate->certificate_der,
            signed_certificate->expires_at};
  }

  // A paired console whose registered certificate is `identity`'s, expiring
  // at `expires_at`.
  void register_console(const std::string& console_id, const ConsoleIdentity& identity, std::int64_t expires_at,
                        std::optional<std::int64_t> revoked_at = std::nullopt, std::int64_t bytes_sent = 0,
                        std::int64_t bytes_received = 0) {
    // The name repeats the console id and paired_at is 1. certificate_sha is the identity's
    // digest, so the console row names this certificate.
    agent_sql(
        "INSERT INTO consoles (console_id, name, certificate_sha, paired_at, bytes_sent, bytes_received, revoked_at) "
        "VALUES (?1, ?1, ?2, 1, ?3, ?4, ?5)",
        console_id, sha256_blob(identity.der()), bytes_sent, bytes_received, revoked_at);
    add_certificate(console_id, identity.der(), expires_at);
  }
  // issued_at is always 1; the console and digest pair identifies the row.
  void add_certificate(const std::string& console_id, std::span<const std::uint8_t> der, std::int64_t expires_at) {
    agent_sql(
        "INSERT INTO console_certificates (console_id, certificate_sha, issued_at, expires_at) "
        "VALUES (?1, ?2, 1, ?3)",
        console_id, sha256_blob(der), expires_at);
  }

  // One statement on agent.sqlite, on a connection of its own.
  template <class... Args>
  void agent_sql(std::string_view sql, const Args&... args) {
    // A connection of its own, separate from the service's.
    auto db = agent_db();
    exec(db, sql, args...);
  }

  std::int64_t last_seen(const std::string& console_id) {
    auto db = agent_db();
    return query_int(db, "SELECT COALESCE(last_seen_at, -1) FROM consoles WHERE console_id = ?1", console_id);
  }
  // expires_at of one certificate row; -1 when the row is gone.
  std::int64_t certificate_expiry(const std::string& console_id, std::span<const std::uint8_t> der) {
    auto db = agent_db();
    // The subquery is NULL when no row matches, and COALESCE turns that into -1.
    return query_int(db,
                     "SELECT COALESCE((SELECT expires_at FROM console_certificates "
                     "WHERE console_id = ?1 AND certificate_sha = ?2), -1)",
                     console_id, sha256_blob(der));
  }
  // Every console and certificate row as one text, to show that nothing
  // changed.
  std::string console_tables() {
    auto db = agent_db();
    // Console rows, then '|', then certificate rows. A NULL last_seen_at or revoked_at shows as
    // '-', and an empty table as an empty string.
    return query_text(db,
                      "SELECT COALESCE((SELECT group_concat(console_id || ':' || hex(certificate_sha) || ':' || "
                      "COALESCE(last_seen_at, '-') || ':' || COALESCE(revoked_at, '-'), ';') FROM consoles), '') || "
                      "'|' || COALESCE((SELECT group_concat(console_id || ':' || hex(certificate_sha) || ':' || "
                      "issued_at || ':' || expires_at, ';') FROM console_certificates), '')");
  }

  // The events logged so far, oldest first.
  std::vector<nlohmann::json> events() {
    std::vector<nlohmann::json> out;
    for (const std::string& line : read_event_log_lines(data_dir())) {
      // Each line is inserted at the front, so the result reverses the order read_event_log_lines
      // returns.
      out.insert(out.begin(), nlohmann::json::parse(line));
    }
    return out;
  }
  std::vector<nlohmann::json> events_named(std::string_view name) {
    std::vector<nlohmann::json> out;
    for (auto& event : events()) {
      if (event["event"] == name) out.push_back(std::move(event));
    }
    return out;
  }

  // Optional because the service needs TLS material that only exists once SetUp has run.
  std::optional<ControlService> service_;
};

}  // namespace morvane::agent::testing
