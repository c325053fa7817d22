// Folder matching on real folders and a real catalogue: the names and
// sample rules, the digest comparisons, and (as root, in a private mount
// namespace with tmpfs and bind mounts) a folder renamed, moved to another
// mount, copied, and a different folder with the same name.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/folder_rows_fixture.h"
#include "support/private_mounts.h"
#include "morvane/catalog/hashing/content_hash.h"
#include "morvane/catalog/sources/folder_matching.h"

using namespace morvane::catalog;
using morvane::catalog::testing::FileSpec;
using morvane::catalog::testing::FolderRowsTest;

namespace {

std::string answer_text(const CatalogResult<std::optional<FolderMatch>>& r) {
  if (!r) return "error: " + r.error().to_string();
  return *r ? std::string(folder_match_name(**r)) : "none";
}

class FolderMatchingTest : public FolderRowsTest {
 protected:
  void SetUp() override {
    FolderRowsTest::SetUp();
    folder = add_source("/old/place", "place");
  }

  static std::string bytes_for(const std::string& rel_path, std::size_t size) {
    std::uint32_t seed = 2166136261u;  // FNV-1a of the path: every file its own bytes
    for (char c : rel_path) seed = (seed ^ static_cast<std::uint8_t>(c)) * 16777619u;
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((seed >> (i % 4 * 8)) + i * 7);
    return bytes;
  }

  static void write(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  // A catalogued file of `size` bytes, with its content digest when asked.
  std::int64_t catalogue(const std::string& rel_path, std::size_t size, bool with_digest,
                         std::optional<std::int64_t> missing_at = std::nullopt) {
    auto id = add_file(folder, {.rel_path = rel_path, .size = static_cast<std::int64_t>(size), .missing_at = missing_at});
    if (with_digest) {
      auto bytes = bytes_for(rel_path, size);
      auto digest = blake3_digest(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      auto stmt = db().prepare("INSERT OR IGNORE INTO content (exact_digest, size_bytes, created_at) VALUES (?1, ?2, 1)");
      stmt->bind(1, std::span<const std::uint8_t>(digest)).bind(2, static_cast<std::int64_t>(size));
      EXPECT_TRUE(stmt->run());
      auto find = db().prepare("SELECT id FROM content WHERE exact_digest = ?1 AND size_bytes = ?2");
      find->bind(1, std::span<const std::uint8_t>(digest)).bind(2, static_cast<std::int64_t>(size));
      EXPECT_TRUE(find->step().value_or(false));
      link(id, find->column_int64(0));
    }
    return id;
  }

  // The catalogued file as it is on disk below `root`.
  void place(const std::filesystem::path& root, const std::string& rel_path, std::size_t size) {
    write(root / rel_path, bytes_for(rel_path, size));
  }

  std::string match(const std::filesystem::path& candidate, bool strict,
                    const std::optional<ObjectIdentity>& expected = std::nullopt) {
    return answer_text(match_folder_candidate(db(), folder, candidate, expected, strict));
  }

  std::int64_t folder = 0;
};

}  // namespace

TEST_F(FolderMatchingTest, CandidatesThatAreNoFolders) {
  catalogue("a.jpg", 10, false);
  place(dir() / "c", "a.jpg", 10);
  EXPECT_EQ(match(dir() / "c" / "a.jpg", false), "none");
  EXPECT_EQ(match(dir() / "nowhere", false), "none");
  EXPECT_EQ(match(dir() / "c", false), "directory_and_sample");
  // A folder whose catalogue holds nothing fails both tests.
  folder = add_source("/empty", "empty");
  EXPECT_EQ(match(dir() / "c", false), "none");
}

TEST_F(FolderMatchingTest, NamesTestNeedsNineTenths) {
  // Ten first-level names; the files on disk have other sizes, so only the
  // names can speak.
  for (int i = 0; i < 10; ++i) catalogue(fmt::format("dir{}/x.jpg", i), 10, false);
  struct Case {
    const char* what;
    int present;
    bool wrong_case;
    const char* answer;
    const char* strict_answer;
  } cases[] = {{"all ten", 10, false, "directory", "none"},
               {"nine of ten", 9, false, "directory", "none"},
               {"eight of ten", 8, false, "none", "none"},
               {"nine, one only in other letter case", 9, true, "none", "none"}};
  int n = 0;
  for (const auto& c : cases) {
    auto root = dir() / fmt::format("cand{}", n++);
    for (int i = 0; i < c.present; ++i) {
      std::string name = fmt::format("dir{}", i);
      if (c.wrong_case && i == 0) name = "DIR0";
      place(root, name + "/x.jpg", 11);
    }
    EXPECT_EQ(match(root, false), c.answer) << c.what;
    EXPECT_EQ(match(root, true), c.strict_answer) << c.what;
  }
}

TEST_F(FolderMatchingTest, SampleIsSpreadEvenlyByRowOrder) {
  // 100 present files: step 3, rows numbered 1, 4, ..., 94 are sampled.
  // Only those are on disk: the names test fails (32 of 100), the sample
  // matches completely.
  for (int i = 1; i <= 100; ++i) catalogue(fmt::format("f{:03}.jpg", i), 20, false);
  catalogue("gone.jpg", 20, false, 5);  // missing rows are never sampled
  auto root = dir() / "sampled";
  for (int i = 1; i <= 94; i += 3) place(root, fmt::format("f{:03}.jpg", i), 20);
  EXPECT_EQ(match(root, false), "sample");
  EXPECT_EQ(match(root, true), "none");

  // The first 32 rows instead would only partly be the sample.
  auto first = dir() / "first";
  for (int i = 1; i <= 32; ++i) place(first, fmt::format("f{:03}.jpg", i), 20);
  EXPECT_EQ(match(first, false), "none");
}

TEST_F(FolderMatchingTest, ThreeQuartersOfTheSampleMustMatch) {
  for (int i = 1; i <= 32; ++i) catalogue(fmt::format("f{:02}.jpg", i), 30, false);
  struct {
    int on_disk;
    const char* answer;
  } cases[] = {{32, "sample"}, {24, "sample"}, {23, "none"}, {0, "none"}};
  for (const auto& c : cases) {
    auto root = dir() / fmt::format("n{}", c.on_disk);
    std::filesystem::create_directories(root);
    for (int i = 1; i <= c.on_disk; ++i) place(root, fmt::format("f{:02}.jpg", i), 30);
    // 32 names, of which at most 32 are present: the names test passes only
    // for the complete folder.
    std::string want = c.on_disk == 32 ? "directory_and_sample" : c.answer;
    EXPECT_EQ(match(root, false), want) << c.on_disk << " of 32";
  }
}

TEST_F(FolderMatchingTest, DigestsOfTheFirstThreeHashedFiles) {
  struct Case {
    const char* what;
    std::vector<bool> digests;  // per row: has a content link
    int corrupted;              // row (0-based) whose bytes differ on disk, same size
    const char* answer;
  } cases[] = {
      {"bytes differ in the first hashed file", {true, true, true, true}, 0, "directory"},
      {"bytes differ in the third hashed file", {true, true, true, true}, 2, "directory"},
      {"bytes differ after three digests agreed", {true, true, true, true}, 3, "directory_and_sample"},
      {"rows without a link use no digest comparison", {false, false, true, true, true, true}, 4, "directory"},
      {"a row without a link matches on size", {false, true, true, true}, 0, "directory_and_sample"},
  };
  int n = 0;
  for (const auto& c : cases) {
    folder = add_source(fmt::format("/digests{}", n), "d");
    auto root = dir() / fmt::format("digests{}", n++);
    for (std::size_t i = 0; i < c.digests.size(); ++i) {
      std::string rel = fmt::format("r{}.jpg", i);
      catalogue(rel, 40, c.digests[i]);
      if (static_cast<int>(i) == c.corrupted) {
        write(root / rel, std::string(40, 'x'));
      } else {
        place(root, rel, 40);
      }
    }
    EXPECT_EQ(match(root, false), c.answer) << c.what;
  }
}

TEST_F(FolderMatchingTest, AnIdentityWithoutGuardIsIgnored) {
  catalogue("a.jpg", 10, true);
  auto root = dir() / "c";
  place(root, "a.jpg", 10);
  auto identity = read_object_identity(root);
  ASSERT_TRUE(identity);
  ObjectIdentity unguarded{identity->object_id, std::nullopt};
  EXPECT_EQ(match(root, true, unguarded), "directory_and_sample");
}

// The moves of one folder on disks that are tmpfs mounts of a private mount
// namespace. Runs in a child process so the mounts never touch the test
// program's own view; the child reports each answer as a line.
TEST_F(FolderMatchingTest, RenamedMovedCopiedAndLookAlikeFoldersOnMounts) {
  for (const char* rel : {"2019/a.jpg", "2019/b.jpg", "2020/c.jpg", "2020/d.mp4", "notes.jpg"}) {
    catalogue(rel, 64, true);
  }
  const auto disk1 = dir() / "disk1";
  const auto disk2 = dir() / "disk2";
  std::filesystem::create_directories(disk1);
  std::filesystem::create_directories(disk2);
  const auto db_path = dir() / "catalog.sqlite";

  const auto report = morvane::catalog::testing::run_with_private_mounts([&](const auto& child) {
    if (::mount("disk1", disk1.c_str(), "tmpfs", 0, "size=8m") != 0) child.fail("mounting tmpfs");
    if (::mount("disk2", disk2.c_str(), "tmpfs", 0, "size=8m") != 0) child.fail("mounting tmpfs");

    auto db = open_catalog(db_path);
    if (!db) child.fail("opening the catalogue");
    auto ask = [&](const std::string& name, const std::filesystem::path& candidate,
                   const std::optional<ObjectIdentity>& expected, bool strict) {
      child.say(name + " " + answer_text(match_folder_candidate(*db, folder, candidate, expected, strict)));
    };

    const auto original = disk1 / "Photos";
    for (const char* rel : {"2019/a.jpg", "2019/b.jpg", "2020/c.jpg", "2020/d.mp4", "notes.jpg"}) {
      place(original, rel, 64);
    }
    auto recorded = read_object_identity(original);
    if (!recorded || !recorded->guard) child.fail("tmpfs gave no birth time");

    // Renamed on its disk.
    const auto renamed = disk1 / "Photos (2)";
    std::filesystem::rename(original, renamed);
    ask("renamed", renamed, recorded, false);
    ask("renamed-strict", renamed, recorded, true);

    // The disk comes back at another mount point: bind it elsewhere and
    // drop the old mount.
    const auto remount = dir() / "elsewhere";
    std::filesystem::create_directories(remount);
    if (::mount(disk1.c_str(), remount.c_str(), nullptr, MS_BIND, nullptr) != 0) child.fail("bind mount");
    if (::umount2(disk1.c_str(), MNT_DETACH) != 0) child.fail("unmounting");
    ask("moved-to-another-mount", remount / "Photos (2)", recorded, true);

    // Two look-alikes: a copy of every file on another disk.
    const auto copy = disk2 / "Photos";
    std::filesystem::copy(remount / "Photos (2)", copy, std::filesystem::copy_options::recursive);
    ask("copy", copy, recorded, false);
    ask("copy-strict", copy, recorded, true);
    ask("copy-strict-without-identity", copy, std::nullopt, true);

    // Another folder that only shares the name.
    const auto other = disk2 / "other" / "Photos";
    place(other, "holiday/x.jpg", 64);
    place(other, "notes.jpg", 10);
    ask("same-name", other, recorded, false);
    ask("same-name-strict", other, std::nullopt, true);
    return 0;
  });
  ASSERT_EQ(report.exit_code, 0) << report.output;
  const std::string& out = report.output;

  std::map<std::string, std::string> answers;
  std::istringstream lines(out);
  for (std::string name, answer; lines >> name >> answer;) answers[name] = answer;
  const std::map<std::string, std::string> expected = {
      {"renamed", "object_id"},
      {"renamed-strict", "object_id"},
      {"moved-to-another-mount", "object_id"},
      {"copy", "directory_and_sample"},
      {"copy-strict", "none"},  // tmpfs keeps inode numbers: another one is decisive
      {"copy-strict-without-identity", "directory_and_sample"},
      {"same-name", "none"},
      {"same-name-strict", "none"},
  };
  EXPECT_EQ(answers, expected) << out;
}
