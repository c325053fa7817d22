/*
 * Tests hash_file_blake3 by comparing its digest with the b3sum tool and with the in-memory
 * blake3_digest over sizes around the block boundaries. They also count how often its per-block
 * hook fires, check which paths give Io errors, and check how it stops when the ScanContext cancel
 * flag is set.
 */
#include "morvane/catalog/hashing/content_hash.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>

#include "support/image_fixtures.h"
#include "morvane/base/files/file_util.h"
#include "morvane/base/text/hex.h"
#include "morvane/catalog/scan_control/scan_context.h"

namespace morvane::catalog {
namespace {

namespace fs = std::filesystem;

// Runs b3sum, reads the first output line and trims the trailing newline and spaces. If the tool
// cannot be run or prints nothing, the result is an empty string, and the comparison then fails.
std::string b3sum_of(const fs::path& p) {
  const std::string cmd = "b3sum --no-names '" + p.string() + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
  if (!pipe) return "";
  char buf[128] = {};
  if (std::fgets(buf, sizeof buf, pipe.get()) == nullptr) return "";
  std::string out(buf);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Lowercase hex with the high nibble first, matching b3sum's output format.
std::string hex_of(const ContentDigest& d) {
  static const char* kHex = "0123456789abcdef";
  std::string s;
  for (auto b : d) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  return s;
}

TEST(HashFileBlake3, MatchesB3sumAcrossBlockBoundaries) {
  auto dir = *base::TempDir::create("morvane-hash");
  // The sizes straddle both 1024 and kHashBlockBytes so that partial, exact and multi-block reads
  // are all covered.
  const std::size_t sizes[] = {0, 1, 1023, 1024, 1025, kHashBlockBytes, kHashBlockBytes + 1, 5 * kHashBlockBytes + 777};
  for (std::size_t size : sizes) {
    fixtures::Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    const fs::path p = dir.path() / ("f" + std::to_string(size));
    fixtures::write_file(p, bytes);
    int calls = 0;
    // The hook receives the context pointer. A size of 0 gives 1 call, kHashBlockBytes gives 2,
    // and kHashBlockBytes + 1 gives 3.
    auto got = hash_file_blake3(p, [](void* c) { ++*static_cast<int*>(c); }, &calls);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(hex_of(got->digest), b3sum_of(p)) << size;
    EXPECT_EQ(got->size, size);
    EXPECT_EQ(got->digest, blake3_digest(bytes)) << size;
    // One call per block read, the final empty read included.
    EXPECT_EQ(calls, static_cast<int>(size / kHashBlockBytes + (size % kHashBlockBytes != 0) + 1)) << size;
  }
}

TEST(HashFileBlake3, DirectoriesMissingFilesAndFifosAreIoErrors) {
  auto dir = *base::TempDir::create("morvane-hash");
  const fs::path fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& p : {dir.path(), dir.path() / "missing", fifo}) {
    auto got = hash_file_blake3(p);
    ASSERT_FALSE(got) << p;
    EXPECT_EQ(got.error().kind, CatalogErrorKind::Io) << p;
  }
}

TEST(HashFileBlake3, CancellationStopsBeforeTheNextBlock) {
  auto dir = *base::TempDir::create("morvane-hash");
  const fs::path p = dir.path() / "big";
  fixtures::write_file(p, fixtures::Bytes(3 * kHashBlockBytes, 7));
  ScanContext ctx{make_cancel_flag(), nullptr};
  // The scope installs ctx so that hash_file_blake3 sees its cancel flag.
  ScanContextScope scope(ctx);
  struct Probe {
    CancelFlag flag;
    int calls = 0;
  } probe{ctx.cancel};
  // The hook cancels during the second block's turn.
  auto got = hash_file_blake3(
      p,
      [](void* c) {
        auto* pr = static_cast<Probe*>(c);
        // The flag is set on the second call, so hashing stops before reading another block and
        // the count stays at 2.
        if (++pr->calls == 2) pr->flag->store(true);
      },
      &probe);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is_cancelled());
  EXPECT_EQ(probe.calls, 2);
  // Already cancelled: the file is not even opened (a missing file gives no Io error).
  auto again = hash_file_blake3(dir.path() / "missing");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is_cancelled());
}

}  // namespace
}  // namespace morvane::catalog
