#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "morvane/base/files/file_util.h"
#include "morvane/base/text/hex.h"
#include "morvane/base/crypto/sha256.h"
#include "morvane/base/text/utf8.h"
#include "morvane/base/crypto/uuid.h"

using namespace morvane::base;

TEST(Hex, RoundTripAndRejects) {
  std::vector<std::uint8_t> bytes{0x00, 0x7f, 0xab, 0xff};
  EXPECT_EQ(to_hex(bytes), "007fabff");
  EXPECT_EQ(from_hex("007FABff"), bytes);
  for (const char* bad : {"0", "0g", "zz", "abc"}) EXPECT_FALSE(from_hex(bad)) << bad;
  EXPECT_EQ(from_hex("")->size(), 0u);
}

TEST(Uuid, Version4Form) {
  std::string a = new_uuid_v4(), b = new_uuid_v4();
  EXPECT_NE(a, b);
  EXPECT_TRUE(is_uuid_text(a));
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  for (char c : a) EXPECT_FALSE(c >= 'A' && c <= 'Z');
  EXPECT_FALSE(is_uuid_text("0123456789abcdef0123456789abcdef0123"));
}

TEST(Utf8, ValidityAndLossyReplacement) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"plain", true, "plain"},
      {"caf\xC3\xA9", true, "caf\xC3\xA9"},
      {"\xF0\x9F\x93\xB7", true, "\xF0\x9F\x93\xB7"},
      {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},           // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE2\x82", false, "\xEF\xBF\xBD"},                       // truncated: one maximal subpart
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.in;
  }
}

TEST(Sha256, KnownVector) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(FileUtil, AtomicWriteReplacesAndSetsMode) {
  auto dir = TempDir::create("base-test");
  ASSERT_TRUE(dir) << dir.error();
  struct stat st{};
  ASSERT_EQ(stat(dir->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto file = dir->path() / "settings.json";
  ASSERT_TRUE(atomic_write_file(file, "one", 0600));
  ASSERT_TRUE(atomic_write_file(file, "two", 0600));
  EXPECT_EQ(read_file(file).value(), "two");
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir->path()), {}), 1);

  auto missing = atomic_write_file(dir->path() / "no-such-folder" / "x", "x");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("no-such-folder"), std::string::npos);
}

TEST(FileUtil, TempDirIsRemoved) {
  std::filesystem::path p;
  {
    auto dir = TempDir::create();
    ASSERT_TRUE(dir);
    p = dir->path();
    ASSERT_TRUE(atomic_write_file(p / "f", "x"));
  }
  EXPECT_FALSE(std::filesystem::exists(p));
}
