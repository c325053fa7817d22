// Folder matching. The disk is touched a bounded number of times whatever
// the folder's size: one or two statuses of the candidate, one listing of its
// top level, at most 32 file statuses and at most three full reads. The
// sample is spread evenly over the folder's files in id order rather than
// taking the first rows, so one renamed subfolder cannot decide the answer.
#include "morvane/catalog/sources/folder_matching.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "morvane/base/text/utf8.h"
#include "morvane/catalog/hashing/content_hash.h"

namespace morvane::catalog {
namespace {

// ::stat follows symbolic links, so a link to a folder counts as a folder. Any stat failure gives
// false.
bool is_folder(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

enum class IdentityVerdict { Undecided, SameObject, OtherObject };

// Only SameObject is final as a match. OtherObject is reached only in strict mode, and Undecided
// passes the decision on to the name and content tests.
IdentityVerdict identity_test(const std::filesystem::path& candidate, const std::optional<ObjectIdentity>& expected,
                              bool strict, const VolumeRoots& roots) {
  // Without an expected identity carrying a guard there is nothing to compare against.
  if (!expected || !expected->guard) return IdentityVerdict::Undecided;
  auto actual = read_object_identity(candidate);
  // Both the object id and the guard must match. A candidate whose identity cannot be read never
  // matches here.
  if (actual && actual->guard && actual->object_id == expected->object_id && *actual->guard == *expected->guard) {
    return IdentityVerdict::SameObject;
  }
  // Where inode numbers stay with a folder, another identity means another
  // folder, however alike its contents look.
  if (strict && file_system_keeps_object_ids(volume_identity_for_path(candidate, roots))) {
    return IdentityVerdict::OtherObject;
  }
  return IdentityVerdict::Undecided;
}

// Collects the first path component of every row that is not displaced. Example: "2020/trip/a.jpg"
// gives "2020", and a top-level "a.jpg" gives itself. DISTINCT and the set remove duplicates.
CatalogResult<std::unordered_set<std::string>> catalogued_first_level_names(Database& db, std::int64_t folder_id) {
  auto stmt = db.prepare(
      "SELECT DISTINCT CASE WHEN instr(rel_path, '/') = 0 THEN rel_path "
      "ELSE substr(rel_path, 1, instr(rel_path, '/') - 1) END "
      "FROM files WHERE source_id = ?1 AND displaced_path IS NULL");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, folder_id);
  std::unordered_set<std::string> names;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto name = stmt->get<std::string>(0);
    if (!name) return std::unexpected(name.error());
    names.insert(std::move(*name));
  }
  return names;
}

// The candidate's entries, one level, as text; nullopt when it cannot be
// listed.
std::optional<std::unordered_set<std::string>> listed_names(const std::filesystem::path& candidate) {
  // The deleter calls closedir on every return path.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(candidate.c_str()), ::closedir);
  if (!dir) return std::nullopt;
  std::unordered_set<std::string> names;
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The lossy conversion lets names that are not valid UTF-8 still be compared with the stored
    // text.
    names.insert(base::utf8_lossy(name));
  }
  return names;
}

bool names_test_passes(const std::unordered_set<std::string>& catalogued, const std::filesystem::path& candidate) {
  // A folder with no catalogued rows can never pass on names.
  if (catalogued.empty()) return false;
  auto present = listed_names(candidate);
  if (!present) return false;
  std::size_t found = 0;
  // Each catalogued name counts once, whether or not the candidate also holds other entries.
  for (const auto& name : catalogued) found += present->contains(name);
  return static_cast<double>(found) >= kFolderNamesShare * static_cast<double>(catalogued.size());
}

struct SampledFile {
  std::string rel_path;
  std::int64_t size = 0;
  // The digest is empty when the row has no content link, because of the LEFT JOIN, or no stored
  // exact digest.
  std::optional<Blob> digest;
};

CatalogResult<std::vector<SampledFile>> sample_present_files(Database& db, std::int64_t folder_id) {
  auto count_stmt = db.prepare(
      "SELECT COUNT(*) FROM files WHERE source_id = ?1 AND missing_at IS NULL AND displaced_path IS NULL");
  if (!count_stmt) return std::unexpected(count_stmt.error());
  count_stmt->bind(1, folder_id);
  if (auto row = count_stmt->step(); !row) return std::unexpected(row.error());
  auto present = count_stmt->get<std::int64_t>(0);
  if (!present) return std::unexpected(present.error());
  // An empty folder gives an empty sample, which the content test rejects.
  if (*present == 0) return std::vector<SampledFile>{};
  // Integer division gives the step. Example: 100 present rows with a sample size of 32 give step
  // 3, taking rows 1, 4, 7, … up to 94, where LIMIT stops at 32 rows.
  std::int64_t step = std::max<std::int64_t>(*present / kFolderSampleSize, 1);

  auto stmt = db.prepare(
      "SELECT rel_path, size, exact_digest FROM ("
      "SELECT f.id AS id, f.rel_path AS rel_path, f.size AS size, c.exact_digest AS exact_digest, "
      "ROW_NUMBER() OVER (ORDER BY f.id) AS n "
      "FROM files f LEFT JOIN content c ON c.id = f.content_id "
      "WHERE f.source_id = ?1 AND f.missing_at IS NULL AND f.displaced_path IS NULL) "
      "WHERE (n - 1) % ?2 = 0 ORDER BY id LIMIT ?3");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, folder_id).bind(2, step).bind(3, kFolderSampleSize);
  std::vector<SampledFile> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    SampledFile s;
    auto rel = stmt->get<std::string>(0);
    if (!rel) return std::unexpected(rel.error());
    auto size = stmt->get<std::int64_t>(1);
    if (!size) return std::unexpected(size.error());
    auto digest = stmt->get<std::optional<Blob>>(2);
    if (!digest) return std::unexpected(digest.error());
    rows.push_back({std::move(*rel), *size, std::move(*digest)});
  }
  return rows;
}

// A stored path must stay below the candidate: an absolute path or a ".."
// component would point elsewhere, so such a row simply does not match.
bool stays_below(const std::filesystem::path& rel) {
  // An empty path is rejected as well, since candidate / "" would name the candidate itself.
  if (rel.empty() || rel.is_absolute()) return false;
  for (const auto& part : rel) {
    if (part == "..") return false;
  }
  return true;
}

bool content_test_passes(const std::vector<SampledFile>& sample, const std::filesystem::path& candidate) {
  if (sample.empty()) return false;
  std::size_t matched = 0;
  int hashed = 0;
  for (const SampledFile& row : sample) {
    std::filesystem::path rel(row.rel_path);
    if (!stays_below(rel)) continue;
    const std::filesystem::path file = candidate / rel;
    struct stat st{};
    // A row counts only if a regular file of exactly the stored size exists at that path.
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != row.size) continue;
    // Only the first kFolderHashedFiles rows that have digests are read in full. A failed read or
    // a different digest rejects the candidate outright instead of just skipping the row.
    if (row.digest && hashed < kFolderHashedFiles) {
      auto hashed_file = hash_file_blake3(file);
      if (!hashed_file || row.digest->size() != hashed_file->digest.size() ||
          !std::equal(hashed_file->digest.begin(), hashed_file->digest.end(), row.digest->begin())) {
        return false;
      }
      ++hashed;
    }
    ++matched;
  }
  // At least one row must match, and the matched share is measured against the whole sample,
  // including rows that were skipped.
  return matched > 0 && static_cast<double>(matched) >= kFolderSampleShare * static_cast<double>(sample.size());
}

}  // namespace

std::string_view folder_match_name(FolderMatch match) {
  switch (match) {
    case FolderMatch::ObjectId: return "object_id";
    case FolderMatch::Directory: return "directory";
    case FolderMatch::Sample: return "sample";
    case FolderMatch::DirectoryAndSample: return "directory_and_sample";
  }
  // Reached only for a value outside the enumerators.
  return "directory_and_sample";
}

// Steps run in cost order: folder check, identity, names, then sampling. Database errors come back
// as errors, while unreadable disk entries simply fail a test and give "no match" as an empty
// optional. Strict mode needs both tests to pass, and non-strict mode accepts either one alone.
CatalogResult<std::optional<FolderMatch>> match_folder_candidate(Database& db, std::int64_t folder_id,
                                                                 const std::filesystem::path& candidate,
                                                                 const std::optional<ObjectIdentity>& expected,
                                                                 bool strict, const VolumeRoots& roots) {
  if (!is_folder(candidate)) return std::optional<FolderMatch>();
  switch (identity_test(candidate, expected, strict, roots)) {
    case IdentityVerdict::SameObject: return std::optional<FolderMatch>(FolderMatch::ObjectId);
    case IdentityVerdict::OtherObject: return std::optional<FolderMatch>();
    case IdentityVerdict::Undecided: break;
  }

  auto catalogued = catalogued_first_level_names(db, folder_id);
  if (!catalogued) return std::unexpected(catalogued.error());
  const bool names = names_test_passes(*catalogued, candidate);
  // In strict mode a failed names test already decides the answer, so the sample query and file
  // reads are skipped.
  if (strict && !names) return std::optional<FolderMatch>();

  auto sample = sample_present_files(db, folder_id);
  if (!sample) return std::unexpected(sample.error());
  const bool content = content_test_passes(*sample, candidate);

  if (names && content) return std::optional<FolderMatch>(FolderMatch::DirectoryAndSample);
  if (strict) return std::optional<FolderMatch>();
  if (names) return std::optional<FolderMatch>(FolderMatch::Directory);
  if (content) return std::optional<FolderMatch>(FolderMatch::Sample);
  return std::optional<FolderMatch>();
}

}  // namespace morvane::catalog
