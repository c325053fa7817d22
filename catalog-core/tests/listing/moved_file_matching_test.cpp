// The moved-file matcher on real files: directory renames with the 90 %
// rule, object identities (hard links match nothing), equal content within
// the folder and from other folders, and files that change while read.
#include "morvane/catalog/listing/moved_file_matching.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/db_test_support.h"
#include "morvane/catalog/volumes/object_identity.h"

namespace morvane::catalog {
namespace {

using testing::TempFolderTest;

// Builds an object identity from one small number. The tests treat an equal n as the same object,
// which is how two hard links to one file are built.
Blob id_bytes(std::uint8_t n) { return object_id_bytes(n); }
// The guard is eight bytes all equal to n, so each identity gets its own guard.
Blob guard_of(std::uint8_t n) { return Blob(8, n); }

// Sets only the path, size and time. Every other field keeps its default, and MatchingFiles::file
// adds the on-disk path when the content must be read.
ListedFile listed(std::string rel, std::int64_t size, std::int64_t mtime) {
  ListedFile f;
  f.rel_path = std::move(rel);
  f.size = size;
  f.mtime_ms = mtime;
  return f;
}

// Every candidate belongs to source 1 unless the caller changes it. Candidates from other folders
// in the content test use source 2.
MoveCandidate candidate(std::int64_t id, std::string rel, std::int64_t size, std::int64_t mtime) {
  MoveCandidate c;
  c.file_id = id;
  c.source_id = 1;
  c.rel_path = std::move(rel);
  c.size = size;
  c.mtime_ms = mtime;
  return c;
}

// Records the identity as seen at the candidate's current size and time, so it counts as fresh.
// Tests make it stale by changing identity_mtime_ms afterwards, so call this after size and mtime
// are final.
void with_identity(MoveCandidate& c, std::uint8_t n) {
  c.object_id = id_bytes(n);
  c.guard = guard_of(n);
  c.identity_size = c.size;
  c.identity_mtime_ms = c.mtime_ms;
}

// A listed file carries only the id and guard; its size and time are the listing's own.
void with_identity(ListedFile& f, std::uint8_t n) {
  f.object_id = id_bytes(n);
  f.guard = guard_of(n);
}

// Defaults: no candidates from other folders, no directory moves, identities in use, no progress
// callbacks, and a cancel flag that is never set.
RelocationOutcome run(const std::vector<ListedFile>& news, const std::vector<MoveCandidate>& cands,
                      const std::vector<MoveCandidate>& others = {}, const DirectoryMoves& moves = {},
                      bool identities = true, MatchProgress progress = {}) {
  std::atomic<bool> cancel{false};
  return match_moved_files(news, cands, others, moves, identities, progress, cancel);
}

// Ten files in "a" are listed again under "b", with the move b from a. With 10 or 9 unchanged (90
// %) the rename is accepted: the unchanged files match by directory, and a changed file still
// matches by its identity. With 8 unchanged (80 %) the rename is rejected, and all 10 files match
// by object identity instead.
TEST(MovedFileMatching, RenamedDirectoryNeedsNinetyPercentOfItsFiles) {
  struct Case {
    int unchanged;  // of 10 files directly in "a"
    std::size_t directory_matches;
    std::size_t identity_matches;
  };
  for (const Case& c : {Case{10, 10, 0}, Case{9, 9, 1}, Case{8, 0, 10}}) {
    std::vector<MoveCandidate> cands;
    std::vector<ListedFile> news;
    for (int i = 0; i < 10; ++i) {
      const std::string name = "f" + std::to_string(i) + ".jpg";
      cands.push_back(candidate(100 + i, "a/" + name, 1000 + i, 5000));
      with_identity(cands.back(), static_cast<std::uint8_t>(i + 1));
      // The changed ones have a new size (the same object holds new bytes).
      const bool same = i < c.unchanged;
      // A changed file keeps its name, time and identity but gets the size 7.
      news.push_back(listed("b/" + name, same ? 1000 + i : 7, 5000));
      with_identity(news.back(), static_cast<std::uint8_t>(i + 1));
    }
    // The changed candidates' identities were observed at their old size.
    auto out = run(news, cands, {}, {{"b", "a"}});
    std::size_t by_dir = 0, by_id = 0;
    for (const auto& m : out.within) {
      // substr(2) drops the "a/" or "b/" prefix, so every match must pair files of the same name.
      EXPECT_EQ(cands[m.candidate].rel_path.substr(2), news[m.new_index].rel_path.substr(2));
      by_dir += m.reason == MoveReason::Directory;
      by_id += m.reason == MoveReason::ObjectId;
    }
    EXPECT_EQ(by_dir, c.directory_matches) << c.unchanged << " unchanged";
    EXPECT_EQ(by_id, c.identity_matches) << c.unchanged << " unchanged";
    // Nothing was read: every match came from directories or identities.
    EXPECT_EQ(out.read_to_match, 0u);
  }
}

// b/c/x.jpg resolves through the nearest move, b/c from b/old-c, to b/old-c/x.jpg and not through
// b from a. The root files y.jpg and z.jpg have no move and no identity, so they stay unmatched
// even though their size and time are equal.
TEST(MovedFileMatching, NearestRenamedAncestorAndRootFiles) {
  // b/c/x.jpg: c was renamed from old-c inside b, which itself is new.
  std::vector<MoveCandidate> cands = {candidate(1, "b/old-c/x.jpg", 10, 1), candidate(2, "y.jpg", 10, 1)};
  std::vector<ListedFile> news = {listed("b/c/x.jpg", 10, 1), listed("z.jpg", 10, 1)};
  auto out = run(news, cands, {}, {{"b/c", "b/old-c"}, {"b", "a"}});
  ASSERT_EQ(out.within.size(), 1u);
  EXPECT_EQ(out.within[0].candidate, 0u);
  EXPECT_EQ(out.within[0].reason, MoveReason::Directory);
}

// An identity match needs exactly one candidate and exactly one new file holding that object. Two
// new hard links, or two candidate rows of one object, give nothing.
TEST(MovedFileMatching, IdentityMatchesOnlyUniqueObjects) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> candidate_ids;
    std::vector<std::uint8_t> new_ids;
    std::size_t matches;
  };
  const Case cases[] = {
      {"one to one", {1}, {1}, 1},
      {"hard links both new", {1}, {1, 1}, 0},
      {"two rows of one object", {1, 1}, {1}, 0},
      {"different objects", {1}, {2}, 0},
  };
  for (const Case& c : cases) {
    std::vector<MoveCandidate> cands;
    std::vector<ListedFile> news;
    for (std::size_t i = 0; i < c.candidate_ids.size(); ++i) {
      cands.push_back(candidate(static_cast<std::int64_t>(i + 1), "old" + std::to_string(i) + ".jpg", 5, 5));
      with_identity(cands.back(), c.candidate_ids[i]);
    }
    for (std::size_t i = 0; i < c.new_ids.size(); ++i) {
      news.push_back(listed("new" + std::to_string(i) + ".jpg", 5, 5));
      with_identity(news.back(), c.new_ids[i]);
    }
    EXPECT_EQ(run(news, cands).within.size(), c.matches) << c.what;
    // Volumes without stable ids never use them.
    EXPECT_TRUE(run(news, cands, {}, {}, false).within.empty()) << c.what;
  }
  // An identity observed at another size or time, or without a guard, is
  // ignored.
  MoveCandidate stale = candidate(1, "old.jpg", 5, 5);
  with_identity(stale, 1);
  // The candidate's time is 5 but its identity was seen at 4, so the identity is stale.
  stale.identity_mtime_ms = 4;
  MoveCandidate unguarded = candidate(2, "old2.jpg", 5, 5);
  with_identity(unguarded, 2);
  // The guard is optional; without it the identity is not used.
  unguarded.guard.reset();
  ListedFile a = listed("a.jpg", 5, 5), b = listed("b.jpg", 5, 5);
  with_identity(a, 1);
  with_identity(b, 2);
  // Both new files carry the matching ids, so only the stale and unguarded rules keep them from
  // matching.
  EXPECT_TRUE(run({a, b}, {stale, unguarded}).within.empty());
}

// Writes real files into the temp folder so the matcher can read and hash their content.
class MatchingFiles : public TempFolderTest {
 protected:
  // Writes the bytes, then takes size and time from the file itself, so the listed values match
  // what the matcher will find on disk.
  ListedFile file(const std::string& rel, const std::string& bytes) {
    auto path = dir() / rel;
    std::ofstream(path, std::ios::binary) << bytes;
    auto meta = read_file_metadata(path, false);
    EXPECT_TRUE(meta);
    ListedFile f = listed(rel, static_cast<std::int64_t>(meta->size), meta->mtime_ms);
    f.path = path;
    return f;
  }
  // A candidate whose size is the byte count and whose digest is the BLAKE3 hash of those bytes.
  // Its time of 1 differs from a freshly written file's, so only the content can pair them.
  static MoveCandidate hashed(std::int64_t id, const std::string& rel, const std::string& bytes, std::int64_t source = 1) {
    MoveCandidate c = candidate(id, rel, static_cast<std::int64_t>(bytes.size()), 1);
    c.source_id = source;
    c.digest = blake3_digest(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    return c;
  }
};

// A content match must be unique on both sides. Two missing rows or two new copies of one digest
// give nothing. A candidate in this folder beats one elsewhere. Two candidates elsewhere give no
// match.
TEST_F(MatchingFiles, ContentMatchesAreUniqueOnBothSides) {
  struct Case {
    const char* what;
    int missing_here;
    int missing_elsewhere;
    int new_copies;
    std::size_t within;
    std::size_t between;
  };
  const Case cases[] = {
      {"one missing, one new", 1, 0, 1, 1, 0},
      {"two missing copies, one new", 2, 0, 1, 0, 0},
      {"one missing, two new", 1, 0, 2, 0, 0},
      {"moved in from another folder", 0, 1, 1, 0, 1},
      {"this folder wins over another", 1, 1, 1, 1, 0},
      {"two elsewhere", 0, 2, 1, 0, 0},
  };
  int round = 0;
  for (const Case& c : cases) {
    // Each case gets its own bytes, so files written in earlier rounds never share a digest with
    // this one.
    const std::string bytes = "picture bytes " + std::to_string(round++);
    std::vector<MoveCandidate> here, elsewhere;
    for (int i = 0; i < c.missing_here; ++i) here.push_back(hashed(10 + i, "gone" + std::to_string(i) + ".jpg", bytes));
    // Candidates from another folder come from source 2 and, when matched, land in between rather
    // than within.
    for (int i = 0; i < c.missing_elsewhere; ++i) elsewhere.push_back(hashed(20 + i, "x.jpg", bytes, 2));
    std::vector<ListedFile> news;
    for (int i = 0; i < c.new_copies; ++i) news.push_back(file("n" + std::to_string(round) + "_" + std::to_string(i) + ".jpg", bytes));
    // A new file of another size is never read.
    news.push_back(file("other" + std::to_string(round) + ".jpg", "short"));
    auto out = run(news, here, elsewhere);
    EXPECT_EQ(out.within.size(), c.within) << c.what;
    EXPECT_EQ(out.between.size(), c.between) << c.what;
    // Only new files whose size equals some candidate's are read. The five-byte "other" file never
    // is. For example, "one missing, two new" reads 2 files.
    EXPECT_EQ(out.read_to_match, static_cast<std::uint64_t>(c.new_copies)) << c.what;
    // A digest is kept for every file read, even when it matched nothing.
    EXPECT_EQ(out.digests.size(), static_cast<std::size_t>(c.new_copies)) << c.what;
    for (const auto& m : out.within) EXPECT_EQ(m.reason, MoveReason::Exact);
    // Each match from another folder carries the digest computed for its new file.
    for (const auto& m : out.between) EXPECT_TRUE(out.digests.contains(m.new_index));
  }
}

// The hasher moves the file's time forward by five seconds right after hashing it. The matcher
// sees that the file changed while it was read and keeps neither a match nor a digest. The
// cloud-only placeholder has the same size but is never read.
TEST_F(MatchingFiles, FileChangedWhileReadAndPlaceholdersGiveNoDigest) {
  const std::string bytes = "the original bytes";
  ListedFile changing = file("changing.jpg", bytes);
  ListedFile placeholder = file("cloud.jpg", bytes);
  placeholder.cloud_only = true;
  std::vector<MoveCandidate> cands = {hashed(1, "old.jpg", bytes)};
  MatchProgress progress;
  std::vector<std::uint64_t> reported;
  // The progress stage is always "matching" with no total, and done counts the files read.
  progress.stage = [&](std::string_view stage, std::uint64_t done, std::optional<std::uint64_t> total) {
    EXPECT_EQ(stage, "matching");
    EXPECT_FALSE(total);
    reported.push_back(done);
  };
  // The file is rewritten (same size, later time) right after it was read.
  progress.hasher = [&](const std::filesystem::path& path) {
    auto digest = hash_file_blake3(path);
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(5));
    return digest;
  };
  auto out = run({changing, placeholder}, cands, {}, {}, true, progress);
  EXPECT_TRUE(out.within.empty());
  EXPECT_TRUE(out.digests.empty());
  // Only changing.jpg was read; the placeholder was skipped.
  EXPECT_EQ(out.read_to_match, 1u);
  EXPECT_EQ(reported, std::vector<std::uint64_t>{1});
}

// The cancel flag is set before the call, so no file is read and no content match is made.
TEST_F(MatchingFiles, CancelledMatchingGivesNoContentMatch) {
  const std::string bytes = "same";
  std::vector<ListedFile> news = {file("n.jpg", bytes)};
  std::vector<MoveCandidate> cands = {hashed(1, "o.jpg", bytes)};
  MatchProgress progress;
  std::atomic<bool> cancel{true};
  auto out = match_moved_files(news, cands, {}, {}, true, progress, cancel);
  EXPECT_TRUE(out.within.empty());
  EXPECT_EQ(out.read_to_match, 0u);
}

}  // namespace
}  // namespace morvane::catalog
