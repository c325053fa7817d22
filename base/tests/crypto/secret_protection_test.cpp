#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "morvane/base/crypto/secret_protection.h"
#include "morvane/base/files/file_util.h"

using namespace morvane::base;

namespace {

class SecretProtection : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = TempDir::create("morvane-secret-test");
    ASSERT_TRUE(made) << made.error();
    dir_.emplace(std::move(*made));
    key_ = secret_key_path(AgentScope::User, fixed_env({{"XDG_CONFIG_HOME", (dir_->path() / "config").string()}}));
  }
  std::optional<TempDir> dir_;
  std::filesystem::path key_;
};

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

}  // namespace

TEST_F(SecretProtection, KeyLivesInTheUserConfigFolderAndTheSystemFolder) {
  EXPECT_EQ(key_, dir_->path() / "config" / "morvane-agent" / "secret.key");
  EXPECT_EQ(secret_key_path(AgentScope::System), "/etc/morvane-agent/secret.key");
}

TEST_F(SecretProtection, SealingCreatesAPrivateKeyOnceAndOpensBack) {
  const std::string place = secret_place("peers", "key_pem");
  auto first = seal_secret(key_, "-----BEGIN PRIVATE KEY-----\nabc\n", place);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->starts_with("enc:v1:"));
  EXPECT_EQ(mode_of(key_), 0600u);
  EXPECT_EQ(mode_of(key_.parent_path()), 0700u);
  const auto key_bytes = read_file(key_);
  ASSERT_TRUE(key_bytes);
  EXPECT_EQ(key_bytes->size(), 32u);

  auto second = seal_secret(key_, "-----BEGIN PRIVATE KEY-----\nabc\n", place);
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second) << "every value gets its own nonce";
  EXPECT_EQ(read_file(key_), key_bytes) << "an existing key is never replaced";

  for (const auto& sealed : {*first, *second}) {
    auto plain = open_secret(key_, sealed, place);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(*plain, "-----BEGIN PRIVATE KEY-----\nabc\n");
  }
}

TEST_F(SecretProtection, PlainTextFromBeforeReadsAsItIsWithoutAKey) {
  auto plain = open_secret(key_, "{\"kind\":\"s3\"}", secret_place("vault_config", "items_location"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "{\"kind\":\"s3\"}");
  EXPECT_FALSE(std::filesystem::exists(key_)) << "reading never creates a key";
}

TEST_F(SecretProtection, SealedValueNeverOpensWrongly) {
  const std::string place = secret_place("vault_config", "items_location");
  auto sealed = seal_secret(key_, "secret-access-key", place);
  ASSERT_TRUE(sealed);
  std::string tampered = *sealed;
  tampered[tampered.size() - 6] = tampered[tampered.size() - 6] == 'A' ? 'B' : 'A';

  struct Case {
    std::string stored;
    std::string place;
  } cases[] = {
      {*sealed, secret_place("vault_config", "index_location")},  // moved to another column
      {tampered, place},
      {"enc:v1:not base64!", place},
      {"enc:v1:AAAA", place},  // too short to hold a nonce and a tag
  };
  for (const auto& c : cases) {
    auto opened = open_secret(key_, c.stored, c.place);
    EXPECT_FALSE(opened) << c.stored;
  }

  // Another computer's key (or a lost one) is a clear error, never the value.
  std::filesystem::remove(key_);
  auto without_key = open_secret(key_, *sealed, place);
  ASSERT_FALSE(without_key);
  EXPECT_NE(without_key.error().find("is missing"), std::string::npos) << without_key.error();
  ASSERT_TRUE(seal_secret(key_, "other", place));
  EXPECT_FALSE(open_secret(key_, *sealed, place));
}

TEST_F(SecretProtection, AKeyFileOfTheWrongSizeIsRefused) {
  std::filesystem::create_directories(key_.parent_path());
  std::ofstream(key_) << "short";
  auto sealed = seal_secret(key_, "x", "t.c");
  ASSERT_FALSE(sealed);
  EXPECT_NE(sealed.error().find("is not a 32-byte key file"), std::string::npos) << sealed.error();
  EXPECT_EQ(read_file(key_).value(), "short");
}
