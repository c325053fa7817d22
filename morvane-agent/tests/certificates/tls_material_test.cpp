#include "morvane/agent/certificates/tls_material.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "certificates/openssl_tool.h"
#include "morvane/base/files/file_util.h"

namespace fs = std::filesystem;
using namespace morvane;
using agent::load_or_create_tls_material;
using agent::server_certificate_fingerprint;
using agent::TlsMaterialOptions;
using agent::testing_support::certificate_text;
using agent::testing_support::openssl;
using agent::testing_support::run_tool;
using agent::testing_support::serial_line_for;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr std::string_view kAgentId = "3f2a9c1e-5b7d-4e8f-9a0b-1c2d3e4f5a6b";
const std::vector<std::string> kSetFiles = {"ca.pem", "ca-key.pem", "server.pem", "server-key.pem"};

std::string read(const fs::path& p) {
  auto text = base::read_file(p);
  return text ? *text : "unreadable: " + text.error();
}

std::map<std::string, std::string> read_set(const fs::path& folder) {
  std::map<std::string, std::string> set;
  for (const auto& name : kSetFiles) set[name] = read(folder / name);
  return set;
}

std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

std::string fingerprint_of(const fs::path& data_dir) {
  auto fp = server_certificate_fingerprint(read(data_dir / "certificates" / "server.pem"));
  return fp ? *fp : "no fingerprint: " + fp.error().full_text();
}

// 2026-01-31 10:00:00 UTC.
base::ManualWallClock january_clock() {
  using namespace std::chrono;
  return base::ManualWallClock(sys_days(year{2026} / January / 31) + hours{10});
}

class TlsMaterialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::create("tls-material-test");
    ASSERT_TRUE(dir) << dir.error();
    temp_.emplace(std::move(*dir));
    data_dir_ = temp_->path() / "agent" / "data";
  }

  // Creates (or loads) the set in `data_dir_`, recording the files written.
  std::shared_ptr<const agent::TlsMaterial> load(std::string_view host = "host.example") {
    TlsMaterialOptions options;
    options.clock = &clock_;
    options.before_write = [this](const fs::path& file) {
      written_.push_back(file.filename().string());
      return 0;
    };
    auto material = load_or_create_tls_material(data_dir_, kAgentId, host, options);
    EXPECT_TRUE(material) << material.error().full_text();
    return material ? *material : nullptr;
  }

  fs::path certificates() const { return data_dir_ / "certificates"; }

  std::optional<base::TempDir> temp_;
  fs::path data_dir_;
  base::ManualWallClock clock_ = january_clock();
  std::vector<std::string> written_;
};

TEST_F(TlsMaterialTest, FreshDirectoryGetsOneSetThatOpensslVerifies) {
  auto material = load();
  ASSERT_TRUE(material);
  EXPECT_EQ(written_, (std::vector<std::string>{"ca-key.pem", "server-key.pem", "ca.pem", "server.pem"}));

  const fs::path folder = certificates();
  EXPECT_EQ(material->ca_certificate_pem, read(folder / "ca.pem"));
  EXPECT_EQ(material->server_certificate_pem, read(folder / "server.pem"));
  EXPECT_EQ(material->server_key_pem, read(folder / "server-key.pem"));
  EXPECT_EQ(material->ca_key_path, folder / "ca-key.pem");
  EXPECT_EQ(entries(data_dir_), (std::set<std::string>{"certificates", "certificates.lock"}));

  struct stat info {};
  ASSERT_EQ(::stat(data_dir_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  for (const auto& name : kSetFiles) {
    const std::string text = read(folder / name);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::count(text.begin(), text.end(), '\r')) << name;
    EXPECT_TRUE(text.ends_with("-----\r\n")) << name;
  }
  for (const std::string name : {"ca-key.pem", "server-key.pem"}) {
    ASSERT_EQ(::stat((folder / name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
    EXPECT_TRUE(read(folder / name).starts_with("-----BEGIN PRIVATE KEY-----\r\n")) << name;
    auto key = openssl({"pkey", "-in", (folder / name).string(), "-noout", "-text"});
    ASSERT_TRUE(key) << key.error();
    EXPECT_THAT(*key, HasSubstr("NIST CURVE: P-256"));
  }

  const std::string ca_file = (folder / "ca.pem").string();
  const std::string server_file = (folder / "server.pem").string();
  for (const std::vector<std::string>& extra : {std::vector<std::string>{},
                                                {"-purpose", "sslserver"},
                                                {"-x509_strict"},
                                                {"-verify_hostname", "host.example"}}) {
    std::vector<std::string> args = {"verify", "-CAfile", ca_file};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(server_file);
    auto verified = openssl(args);
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_THAT(*verified, HasSubstr(": OK"));
  }
}

TEST_F(TlsMaterialTest, CertificatesCarryTheirFieldsAndKeyDerivedSerials) {
  auto material = load();
  ASSERT_TRUE(material);
  const std::string ca = certificate_text(material->ca_certificate_pem);
  const std::string server = certificate_text(material->server_certificate_pem);
  const std::string ca_name = "CN = Morvane agent " + std::string(kAgentId);

  for (const std::string* text : {&ca, &server}) {
    EXPECT_THAT(*text, HasSubstr("Version: 3 (0x2)"));
    EXPECT_THAT(*text, HasSubstr("Signature Algorithm: ecdsa-with-SHA256"));
    EXPECT_THAT(*text, HasSubstr("Issuer: " + ca_name + "\n"));
    EXPECT_THAT(*text, HasSubstr("Not Before: Jan  1 00:00:00 1975 GMT"));
    EXPECT_THAT(*text, HasSubstr("Not After : Jan  1 00:00:00 4096 GMT"));
    EXPECT_THAT(*text, HasSubstr("NIST CURVE: P-256"));
  }
  EXPECT_THAT(ca, HasSubstr("Subject: " + ca_name + "\n"));
  EXPECT_TRUE(std::regex_search(ca, std::regex(R"(Basic Constraints: critical\s+CA:TRUE\n)")));
  EXPECT_TRUE(
      std::regex_search(ca, std::regex(R"(X509v3 Key Usage: critical\s+Digital Signature, Certificate Sign\n)")));
  EXPECT_THAT(ca, Not(HasSubstr("Alternative Name")));
  EXPECT_THAT(ca, Not(HasSubstr("Extended Key Usage")));

  EXPECT_THAT(server, HasSubstr("Subject: CN = host.example\n"));
  EXPECT_TRUE(
      std::regex_search(server, std::regex(R"(Subject Alternative Name:\s+DNS:host.example, DNS:localhost\n)")));
  EXPECT_TRUE(std::regex_search(server, std::regex(R"(Extended Key Usage:\s+TLS Web Server Authentication\n)")));
  EXPECT_THAT(server, Not(HasSubstr("X509v3 Key Usage")));
  EXPECT_THAT(server, Not(HasSubstr("Basic Constraints")));

  // Names as UTF8String; 1975 as UTCTime and 4096 as GeneralizedTime.
  for (const std::string* pem : {&material->ca_certificate_pem, &material->server_certificate_pem}) {
    auto parsed = openssl({"asn1parse"}, *pem);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_THAT(*parsed, HasSubstr("UTF8STRING        :Morvane agent "));
    EXPECT_THAT(*parsed, HasSubstr("UTCTIME           :750101000000Z"));
    EXPECT_THAT(*parsed, HasSubstr("GENERALIZEDTIME   :40960101000000Z"));
  }

  // Serial numbers follow from the public keys alone.
  for (const std::string* pem : {&material->ca_certificate_pem, &material->server_certificate_pem}) {
    auto public_key = openssl({"x509", "-noout", "-pubkey"}, *pem);
    ASSERT_TRUE(public_key) << public_key.error();
    auto expected = serial_line_for(*public_key);
    ASSERT_TRUE(expected) << expected.error();
    EXPECT_EQ(openssl({"x509", "-noout", "-serial"}, *pem).value_or(""), *expected);
  }
}

TEST_F(TlsMaterialTest, FingerprintIsTheSha256OfTheServerCertificateDer) {
  auto material = load();
  ASSERT_TRUE(material);
  auto fingerprint = server_certificate_fingerprint(material->server_certificate_pem);
  ASSERT_TRUE(fingerprint) << fingerprint.error().full_text();
  EXPECT_TRUE(std::regex_match(*fingerprint, std::regex("[0-9a-f]{64}")));

  auto der = openssl({"x509", "-outform", "DER"}, material->server_certificate_pem);
  ASSERT_TRUE(der) << der.error();
  auto summed = run_tool("sha256sum", {}, *der);
  ASSERT_TRUE(summed) << summed.error();
  EXPECT_EQ(*fingerprint, summed->substr(0, 64));

  // Another PEM item before the certificate is skipped.
  auto skipped = server_certificate_fingerprint(material->server_key_pem + material->server_certificate_pem);
  ASSERT_TRUE(skipped) << skipped.error().full_text();
  EXPECT_EQ(*skipped, *fingerprint);

  for (const std::string& text : {std::string("not pem at all"), material->server_key_pem}) {
    auto refused = server_certificate_fingerprint(text);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the persisted server certificate is not valid PEM");
  }
}

TEST_F(TlsMaterialTest, ALaterStartLoadsTheSameSetAndWritesNothing) {
  auto first = load();
  ASSERT_TRUE(first);
  const auto files = read_set(certificates());
  written_.clear();

  auto second = load("another-host");
  ASSERT_TRUE(second);
  EXPECT_TRUE(written_.empty());
  EXPECT_EQ(read_set(certificates()), files);
  EXPECT_EQ(second->server_certificate_pem, first->server_certificate_pem);
  EXPECT_EQ(second->ca_certificate_pem, first->ca_certificate_pem);
  EXPECT_EQ(second->server_key_pem, first->server_key_pem);
}

TEST_F(TlsMaterialTest, AnAbsentFileReplacesTheWholeSetAndTheOldSetIsKept) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& folder)> make_absent;
  };
  const std::vector<Case> cases = {
      {"ca.pem deleted", [](const fs::path& f) { fs::remove(f / "ca.pem"); }},
      {"ca-key.pem deleted", [](const fs::path& f) { fs::remove(f / "ca-key.pem"); }},
      {"server.pem deleted", [](const fs::path& f) { fs::remove(f / "server.pem"); }},
      {"server-key.pem deleted", [](const fs::path& f) { fs::remove(f / "server-key.pem"); }},
      {"server-key.pem a dangling link",
       [](const fs::path& f) {
         fs::remove(f / "server-key.pem");
         fs::create_symlink(f / "gone.pem", f / "server-key.pem");
       }},
      {"server.pem a folder",
       [](const fs::path& f) {
         fs::remove(f / "server.pem");
         fs::create_directory(f / "server.pem");
       }},
  };
  const std::string replaced = "certificates.replaced-20260131T100000Z";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_dir_);
    ASSERT_TRUE(load());
    const std::string old_fingerprint = fingerprint_of(data_dir_);
    const auto old_files = read_set(certificates());
    c.make_absent(certificates());
    std::map<std::string, std::string> left;
    for (const auto& name : kSetFiles) {
      if (fs::is_regular_file(certificates() / name)) left[name] = old_files.at(name);
    }
    written_.clear();

    auto material = load();
    ASSERT_TRUE(material);
    EXPECT_EQ(written_.size(), 4u);
    EXPECT_NE(fingerprint_of(data_dir_), old_fingerprint);
    EXPECT_THAT(certificate_text(material->ca_certificate_pem),
                HasSubstr("Subject: CN = Morvane agent " + std::string(kAgentId) + "\n"));
    auto verified =
        openssl({"verify", "-CAfile", (certificates() / "ca.pem").string(), (certificates() / "server.pem").string()});
    EXPECT_TRUE(verified) << verified.error();

    EXPECT_EQ(entries(data_dir_), (std::set<std::string>{"certificates", "certificates.lock", replaced}));
    for (const auto& [name, text] : left) EXPECT_EQ(read(data_dir_ / replaced / name), text) << name;
  }

  // A second replacement within the same second gets a numbered name.
  fs::remove(certificates() / "ca.pem");
  ASSERT_TRUE(load());
  EXPECT_TRUE(fs::is_directory(data_dir_ / (replaced + ".2")));
}

TEST_F(TlsMaterialTest, HostNameIsTheServerNameAndAnAddressBecomesAnIpEntry) {
  struct Case {
    std::string host;
    std::string names;
  };
  const std::vector<Case> cases = {
      {"localhost", "DNS:localhost, DNS:localhost"},
      {"nas-7.home.arpa", "DNS:nas-7.home.arpa, DNS:localhost"},
      {"192.0.2.17", "IP Address:192.0.2.17, DNS:localhost"},
      {"2001:db8::5", "IP Address:2001:DB8:0:0:0:0:0:5, DNS:localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    fs::remove_all(data_dir_);
    auto material = load(c.host);
    ASSERT_TRUE(material);
    const std::string text = certificate_text(material->server_certificate_pem);
    EXPECT_THAT(text, HasSubstr("Subject: CN = " + c.host + "\n"));
    EXPECT_THAT(text, HasSubstr(c.names + "\n"));
  }
}

TEST_F(TlsMaterialTest, AHostNameNoCertificateCanCarryFailsBeforeAnythingIsWritten) {
  auto refused = load_or_create_tls_material(data_dir_, kAgentId, "h\xc3\xb4te.example");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().full_text(), HasSubstr("cannot be a DNS name"));
  EXPECT_EQ(entries(data_dir_), (std::set<std::string>{"certificates.lock"}));
}

TEST_F(TlsMaterialTest, AFailedWriteLeavesThePreviousSetInPlace) {
  ASSERT_TRUE(load());
  const auto before = read_set(certificates());
  fs::remove(certificates() / "server.pem");
  const auto remaining = entries(certificates());

  TlsMaterialOptions failing;
  failing.clock = &clock_;
  int writes = 0;
  failing.before_write = [&](const fs::path&) { return ++writes == 3 ? ENOSPC : 0; };
  auto refused = load_or_create_tls_material(data_dir_, kAgentId, "host.example", failing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), agent::AgentErrorKind::Io);
  EXPECT_EQ(refused.error().code(), ENOSPC);
  EXPECT_THAT(refused.error().message(), HasSubstr("ca.pem"));

  // The old files as they were, the staging folder gone.
  EXPECT_EQ(entries(data_dir_), (std::set<std::string>{"certificates", "certificates.lock"}));
  EXPECT_EQ(entries(certificates()), remaining);
  for (const auto& name : remaining) EXPECT_EQ(read(certificates() / name), before.at(name)) << name;

  // The next start completes with one whole new set.
  auto material = load();
  ASSERT_TRUE(material);
  auto verified =
      openssl({"verify", "-CAfile", (certificates() / "ca.pem").string(), (certificates() / "server.pem").string()});
  EXPECT_TRUE(verified) << verified.error();
  EXPECT_NE(read(certificates() / "ca-key.pem"), before.at("ca-key.pem"));
}

TEST_F(TlsMaterialTest, AFailedFirstCreationLeavesNoFolder) {
  TlsMaterialOptions failing;
  int writes = 0;
  failing.before_write = [&](const fs::path&) { return ++writes == 3 ? EIO : 0; };
  ASSERT_FALSE(load_or_create_tls_material(data_dir_, kAgentId, "host.example", failing));
  EXPECT_EQ(entries(data_dir_), (std::set<std::string>{"certificates.lock"}));
  ASSERT_TRUE(load());
  EXPECT_EQ(entries(data_dir_), (std::set<std::string>{"certificates", "certificates.lock"}));
}

TEST_F(TlsMaterialTest, KeysArePrivateFromTheMomentTheyAreCreated) {
  std::map<std::string, mode_t> modes;
  TlsMaterialOptions options;
  options.before_write = [&](const fs::path& file) {
    struct stat info {};
    EXPECT_EQ(::stat(file.c_str(), &info), 0);
    modes[file.filename().string()] = info.st_mode & 0777;
    return 0;
  };
  const mode_t old_mask = ::umask(0);
  auto material = load_or_create_tls_material(data_dir_, kAgentId, "host.example", options);
  ::umask(old_mask);
  ASSERT_TRUE(material) << material.error().full_text();
  EXPECT_EQ(modes["ca-key.pem"], 0600u);
  EXPECT_EQ(modes["server-key.pem"], 0600u);
}

TEST_F(TlsMaterialTest, ASetOfMixedGenerationsIsRefusedAndLeftAlone) {
  ASSERT_TRUE(load());
  const fs::path other_dir = temp_->path() / "other";
  ASSERT_TRUE(load_or_create_tls_material(other_dir, "other-agent", "host.example"));
  const fs::path other = other_dir / "certificates";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ca-key.pem", "ca-key.pem is not the key of ca.pem."},
      {"ca.pem", "ca-key.pem is not the key of ca.pem."},
      {"server.pem", "server-key.pem is not the key of server.pem."},
      {"server-key.pem", "server-key.pem is not the key of server.pem."},
  };
  const auto original = read_set(certificates());
  for (const auto& [name, detail] : cases) {
    SCOPED_TRACE(name);
    fs::copy_file(other / name, certificates() / name, fs::copy_options::overwrite_existing);
    const auto mixed = read_set(certificates());
    written_.clear();
    auto refused = load_or_create_tls_material(data_dir_, kAgentId, "host.example");
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(), HasSubstr("do not form one set: " + detail));
    EXPECT_EQ(read_set(certificates()), mixed);
    EXPECT_EQ(entries(data_dir_), (std::set<std::string>{"certificates", "certificates.lock"}));
    ASSERT_TRUE(base::atomic_write_file(certificates() / name, original.at(name), 0600));
  }

  // A damaged key file is named with the reader's reason.
  ASSERT_TRUE(base::atomic_write_file(certificates() / "server-key.pem", "-----BEGIN PRIVATE KEY-----\r\n", 0600));
  auto damaged = load_or_create_tls_material(data_dir_, kAgentId, "host.example");
  ASSERT_FALSE(damaged);
  EXPECT_THAT(damaged.error().message(), HasSubstr("server-key.pem cannot be read (PEM error: missing END tag)"));

  // A server certificate with the right key but from another CA.
  fs::copy_file(other / "server.pem", certificates() / "server.pem", fs::copy_options::overwrite_existing);
  fs::copy_file(other / "server-key.pem", certificates() / "server-key.pem", fs::copy_options::overwrite_existing);
  auto refused = load_or_create_tls_material(data_dir_, kAgentId, "host.example");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("server.pem was not issued by ca.pem."));
}

TEST_F(TlsMaterialTest, AnUnreadablePathStopsTheStartInsteadOfReplacingTheCa) {
  ASSERT_TRUE(load());
  const auto before = read_set(certificates());

  // A link loop: stat fails with ELOOP, which is not "not found".
  fs::remove(certificates() / "ca.pem");
  fs::create_symlink("ca.pem", certificates() / "ca.pem");
  auto refused = load_or_create_tls_material(data_dir_, kAgentId, "host.example");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ELOOP);
  EXPECT_EQ(read(certificates() / "ca-key.pem"), before.at("ca-key.pem"));
  EXPECT_EQ(entries(data_dir_), (std::set<std::string>{"certificates", "certificates.lock"}));

  // A file where the folder should be.
  fs::remove_all(certificates());
  ASSERT_TRUE(base::atomic_write_file(certificates(), "not a folder"));
  refused = load_or_create_tls_material(data_dir_, kAgentId, "host.example");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ENOTDIR);
  EXPECT_EQ(read(certificates()), "not a folder");
}

TEST_F(TlsMaterialTest, StartsAtTheSameTimeMakeOneSet) {
  std::vector<std::string> servers(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    threads.emplace_back([&, i] {
      auto material = load_or_create_tls_material(data_dir_, kAgentId, "host.example");
      servers[i] = material ? (*material)->server_certificate_pem : material.error().full_text();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& server : servers) EXPECT_EQ(server, read(certificates() / "server.pem"));
  EXPECT_EQ(entries(data_dir_), (std::set<std::string>{"certificates", "certificates.lock"}));
}

}  // namespace
