#include "morvane/agent/certificates/console_signing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>

#include "certificates/openssl_tool.h"
#include "morvane/base/text/pem.h"
#include "morvane/agent/certificates/x509_util.h"
#include "morvane/base/crypto/sha256.h"
#include "morvane/base/files/file_util.h"

namespace fs = std::filesystem;
using namespace morvane;
using agent::kInvalidConsoleRequest;
using agent::sign_console_csr;
using agent::testing_support::certificate_text;
using agent::testing_support::openssl;
using agent::testing_support::serial_line_for;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

base::ManualWallClock clock_at(std::chrono::sys_days day, std::chrono::milliseconds time_of_day) {
  return base::ManualWallClock(std::chrono::system_clock::time_point(day) + time_of_day);
}

class ConsoleSigningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::create("console-signing-test");
    ASSERT_TRUE(dir) << dir.error();
    temp_.emplace(std::move(*dir));
    auto material = agent::load_or_create_tls_material(temp_->path() / "agent", "agent-one", "host.example");
    ASSERT_TRUE(material) << material.error().full_text();
    material_ = *material;
  }

  fs::path path(const std::string& name) const { return temp_->path() / name; }

  // A P-256 request made by openssl; the key is kept as <name>-key.pem so a
  // second request can reuse it.
  std::string request(const std::string& name, std::vector<std::string> extensions = {}, bool reuse_key = false) {
    std::vector<std::string> args = {"req", "-new", "-subj", "/CN=Desktop of Ana/O=Morvane"};
    if (reuse_key) {
      args.insert(args.end(), {"-key", path(name + "-key.pem").string()});
    } else {
      args.insert(args.end(), {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                               path(name + "-key.pem").string()});
    }
    for (const auto& extension : extensions) args.insert(args.end(), {"-addext", extension});
    auto made = openssl(args);
    EXPECT_TRUE(made) << made.error();
    return made.value_or("");
  }

  std::expected<std::string, std::string> verify(const std::string& certificate_pem, std::vector<std::string> extra) {
    std::vector<std::string> args = {"verify", "-CAfile", material_->ca_key_path.parent_path() / "ca.pem"};
    args.insert(args.end(), extra.begin(), extra.end());
    return openssl(args, certificate_pem);
  }

  std::optional<base::TempDir> temp_;
  std::shared_ptr<const agent::TlsMaterial> material_;
};

TEST_F(ConsoleSigningTest, IssuesAClientCertificateThatOpensslVerifies) {
  const std::string csr = request("ana", {"subjectAltName=DNS:ana-laptop.local,IP:192.0.2.9"});
  auto issued = sign_console_csr(*material_, csr);
  ASSERT_TRUE(issued) << issued.error().full_text();

  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, {"-purpose", "sslclient"}, {"-x509_strict"}}) {
    auto verified = verify(issued->certificate_pem, extra);
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_THAT(*verified, HasSubstr("OK"));
  }
  EXPECT_FALSE(verify(issued->certificate_pem, {"-purpose", "sslserver"}));

  const std::string text = certificate_text(issued->certificate_pem);
  EXPECT_THAT(text, HasSubstr("Version: 3 (0x2)"));
  EXPECT_THAT(text, HasSubstr("Signature Algorithm: ecdsa-with-SHA256"));
  EXPECT_THAT(text, HasSubstr("Subject: CN = Desktop of Ana, O = Morvane\n"));
  EXPECT_THAT(text, HasSubstr("Issuer: CN = Morvane agent agent-one\n"));
  EXPECT_TRUE(std::regex_search(
      text, std::regex(R"(Subject Alternative Name:\s+DNS:ana-laptop.local, IP Address:192.0.2.9\n)")));
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(X509v3 Key Usage: critical\s+Digital Signature\n)")));
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(Extended Key Usage:\s+TLS Web Client Authentication\n)")));
  EXPECT_THAT(text, Not(HasSubstr("Basic Constraints")));

  // The PEM is the CR LF form of the DER returned beside it.
  EXPECT_EQ(issued->certificate_pem, base::encode_pem("CERTIFICATE", issued->certificate_der));
  auto der = openssl({"x509", "-outform", "DER"}, issued->certificate_pem);
  ASSERT_TRUE(der) << der.error();
  EXPECT_EQ(std::vector<std::uint8_t>(der->begin(), der->end()), issued->certificate_der);

  auto public_key = openssl({"req", "-noout", "-pubkey"}, csr);
  ASSERT_TRUE(public_key) << public_key.error();
  auto expected_serial = serial_line_for(*public_key);
  ASSERT_TRUE(expected_serial) << expected_serial.error();
  EXPECT_EQ(openssl({"x509", "-noout", "-serial"}, issued->certificate_pem).value_or(""), *expected_serial);
}

TEST_F(ConsoleSigningTest, ValidityStartsFiveMinutesEarlyAndRunsNinetyDays) {
  using namespace std::chrono;
  const auto clock = clock_at(sys_days(year{2026} / January / 31), hours{10} + milliseconds{500});
  auto issued = sign_console_csr(*material_, request("ana"), clock);
  ASSERT_TRUE(issued) << issued.error().full_text();
  auto dates = openssl({"x509", "-noout", "-dates"}, issued->certificate_pem);
  ASSERT_TRUE(dates) << dates.error();
  EXPECT_EQ(*dates, "notBefore=Jan 31 09:55:00 2026 GMT\nnotAfter=May  1 10:00:00 2026 GMT\n");
  EXPECT_EQ(issued->expires_at, sys_seconds(sys_days(year{2026} / May / 1) + hours{10}).time_since_epoch().count());
}

TEST_F(ConsoleSigningTest, RequestedUsagesAndCaFlagAreReplaced) {
  const std::string csr = request("grabby", {"keyUsage=keyCertSign,cRLSign", "extendedKeyUsage=serverAuth,codeSigning",
                                             "basicConstraints=critical,CA:TRUE"});
  auto issued = sign_console_csr(*material_, csr);
  ASSERT_TRUE(issued) << issued.error().full_text();
  const std::string text = certificate_text(issued->certificate_pem);
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(X509v3 Key Usage: critical\s+Digital Signature\n)")));
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(Extended Key Usage:\s+TLS Web Client Authentication\n)")));
  EXPECT_THAT(text, Not(HasSubstr("Basic Constraints")));
  EXPECT_THAT(text, Not(HasSubstr("Alternative Name")));
  EXPECT_THAT(text, Not(HasSubstr("Server Authentication")));
  EXPECT_TRUE(verify(issued->certificate_pem, {"-purpose", "sslclient"}));
}

std::string request_signed_by_another_key() {
  auto carried = agent::x509::generate_p256_key();
  auto signer = agent::x509::generate_p256_key();
  auto name = agent::x509::common_name("impostor");
  agent::x509::Request request(X509_REQ_new());
  if (!carried || !signer || !name || !request) return {};
  X509_REQ_set_version(request.get(), X509_REQ_VERSION_1);
  X509_REQ_set_subject_name(request.get(), name->get());
  X509_REQ_set_pubkey(request.get(), carried->get());
  X509_REQ_sign(request.get(), signer->get(), EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509_REQ(bio, request.get());
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return pem;
}

TEST_F(ConsoleSigningTest, FaultyRequestsAreRefusedWithOneMessage) {
  struct Case {
    std::string name;
    std::string csr;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"not PEM", "hello agent", "PEM error: missing BEGIN tag"},
      {"a certificate instead of a request", material_->ca_certificate_pem, "not \"CERTIFICATE REQUEST\""},
      {"signed by another key", request_signed_by_another_key(), "does not verify"},
      {"a comment extension", request("commented", {"nsComment=please"}),
       "unsupported extension 2.16.840.1.113730.1.13"},
      {"an unlisted extension", request("custom", {"1.3.6.1.4.1.55555.1=ASN1:UTF8String:x"}),
       "unsupported extension 1.3.6.1.4.1.55555.1"},
      {"a purpose outside the seven", request("ike", {"extendedKeyUsage=clientAuth,1.3.6.1.5.5.7.3.17"}),
       "unsupported purpose 1.3.6.1.5.5.7.3.17"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.csr.empty());
    auto refused = sign_console_csr(*material_, c.csr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), kInvalidConsoleRequest);
    ASSERT_EQ(refused.error().causes().size(), 1u);
    EXPECT_THAT(refused.error().causes()[0], HasSubstr(c.reason));
  }
}

TEST_F(ConsoleSigningTest, TheSameKeyKeepsItsSerialButEachSigningDiffers) {
  using namespace std::chrono;
  auto clock = clock_at(sys_days(year{2026} / March / 2), hours{8});
  auto first = sign_console_csr(*material_, request("ana"), clock);
  clock.advance(seconds{1});
  auto second = sign_console_csr(*material_, request("ana", {}, /*reuse_key=*/true), clock);
  ASSERT_TRUE(first) << first.error().full_text();
  ASSERT_TRUE(second) << second.error().full_text();
  EXPECT_EQ(openssl({"x509", "-noout", "-serial"}, first->certificate_pem).value_or("a"),
            openssl({"x509", "-noout", "-serial"}, second->certificate_pem).value_or("b"));
  EXPECT_EQ(second->expires_at, first->expires_at + 1);
  EXPECT_NE(base::sha256(first->certificate_der), base::sha256(second->certificate_der));
}

TEST_F(ConsoleSigningTest, TheCaKeyIsReadAtEverySigningAndMustMatchTheLoadedCa) {
  const std::string csr = request("ana");
  const fs::path key_path = material_->ca_key_path;
  const std::string key = base::read_file(key_path).value();

  fs::remove(key_path);
  auto missing = sign_console_csr(*material_, csr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), agent::AgentErrorKind::Io);
  EXPECT_EQ(missing.error().code(), ENOENT);

  ASSERT_TRUE(base::atomic_write_file(key_path, "not a key", 0600));
  auto garbled = sign_console_csr(*material_, csr);
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().message(), "PEM error: missing BEGIN tag");

  // A set made anew on disk while the agent runs: its key must not sign
  // certificates for the CA the listener still trusts.
  fs::remove_all(key_path.parent_path());
  auto replaced = agent::load_or_create_tls_material(path("agent"), "agent-one", "host.example");
  ASSERT_TRUE(replaced) << replaced.error().full_text();
  auto mismatched = sign_console_csr(*material_, csr);
  ASSERT_FALSE(mismatched);
  EXPECT_THAT(mismatched.error().message(), HasSubstr("is not the key of the CA certificate this agent started with"));
  EXPECT_TRUE(sign_console_csr(**replaced, csr));

  ASSERT_TRUE(base::atomic_write_file(key_path, key, 0600));
  EXPECT_TRUE(sign_console_csr(*material_, csr));
}

}  // namespace
