// Published folders with real files on disk and the catalogue rows that
// describe them (with their real BLAKE3 digests), and readers of what a
// verification run stored.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "morvane/agent/verify/archive_verifier.h"
#include "morvane/base/executor/executor.h"
#include "morvane/base/files/file_util.h"
#include "morvane/catalog/hashing/content_hash.h"
#include "support/agent_fixture.h"

namespace morvane::agent::testing {

// Fixed ids, so the run's folder order is known.
inline const std::string kFolderA = "00000000-0000-4000-8000-00000000000a";
inline const std::string kFolderB = "00000000-0000-4000-8000-00000000000b";
inline const std::string kFolderC = "00000000-0000-4000-8000-00000000000c";

struct CataloguedFile {
  std::int64_t id = 0;
  std::string uuid;
  std::filesystem::path path;
  std::int64_t mtime_ms = 0;
  catalog::ContentDigest digest{};
};

inline catalog::Blob blob_of(std::span<const std::uint8_t> bytes) { return catalog::Blob(bytes.begin(), bytes.end()); }

class VerifyTest : public AgentStateTest {
 protected:
  void SetUp() override {
    AgentStateTest::SetUp();
    open_state();
  }
  void TearDown() override { verifier_.reset(); }

  // A folder under the test's folder, published with `folder_id`.
  std::filesystem::path make_folder(const std::string& name, const std::string& folder_id) {
    const auto root = tmp() / name;
    std::filesystem::create_directories(root);
    source_of_[folder_id] = publish(root.string(), folder_id).source_id;
    return root;
  }

  // Writes the file with a fixed modification time and catalogues it as it
  // is now; `hashed` false leaves it without a content hash.
  CataloguedFile add_file(const std::string& folder_id, const std::filesystem::path& root, const std::string& rel,
                          const std::string& bytes, bool hashed = true) {
    CataloguedFile out;
    out.path = root / rel;
    std::filesystem::create_directories(out.path.parent_path());
    {
      std::ofstream file(out.path, std::ios::binary | std::ios::trunc);
      file << bytes;
      EXPECT_TRUE(file.good());
    }
    out.mtime_ms = 1'600'000'000'000 + static_cast<std::int64_t>(bytes.size()) * 1000;
    set_mtime(out.path, out.mtime_ms);
    out.digest = catalog::blake3_digest(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));

    auto db = catalog_db();
    std::optional<std::int64_t> content_id;
    if (hashed) {
      content_id = insert_row(db, "INSERT INTO content (exact_digest, size_bytes, created_at) VALUES (?1, ?2, 1)",
                              blob_of(out.digest), static_cast<std::int64_t>(bytes.size()));
    }
    const std::int64_t metadata_id = insert_row(db, "INSERT INTO media_metadata (state) VALUES ('done')");
    FileRow row(rel);
    row.size = static_cast<std::int64_t>(bytes.size());
    row.mtime_ms = out.mtime_ms;
    row.content_id = content_id;
    row.metadata_id = metadata_id;
    out.id = insert_file(db, source_of_.at(folder_id), row);
    out.uuid = base::new_uuid_v4();
    exec(db, "UPDATE files SET uuid = ?1 WHERE id = ?2", out.uuid, out.id);
    return out;
  }

  static void set_mtime(const std::filesystem::path& path, std::int64_t mtime_ms) {
    const struct timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                                      {.tv_sec = mtime_ms / 1000, .tv_nsec = (mtime_ms % 1000) * 1'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

  // Flips one byte in place and puts the modification time back.
  static void flip_byte(const CataloguedFile& file) {
    auto bytes = base::read_file(file.path);
    ASSERT_TRUE(bytes && !bytes->empty());
    {
      // In place: the same inode, size and name, only the bytes differ.
      std::fstream stream(file.path, std::ios::binary | std::ios::in | std::ios::out);
      stream.put(static_cast<char>((*bytes)[0] ^ 0x20));
      ASSERT_TRUE(stream.good());
    }
    set_mtime(file.path, file.mtime_ms);
  }

  ArchiveVerifier& verifier(ArchiveVerifierOptions options = {}) {
    if (!verifier_) verifier_ = std::make_unique<ArchiveVerifier>(store(), pool_, std::move(options));
    return *verifier_;
  }

  // Starts a run that must be accepted and waits for its end; answers its id.
  std::string run_to_end(const std::vector<std::string>& folder_ids = {}) {
    auto started = verifier().start(folder_ids);
    EXPECT_TRUE(started) << started.error().full_text();
    if (!started) return {};
    EXPECT_TRUE(started->accepted) << started->message;
    verifier().wait_until_idle();
    return started->run_id;
  }

  // The stored run as "<state>|<message>|<checked>/<total>|v m o mod c u h|bytes", with finished_at set or not.
  std::string run_row(const std::string& run_id) {
    auto db = catalog_db();
    return query_text(db,
                      "SELECT state || '|' || message || '|' || checked || '/' || total || '|' || verified || ' ' || "
                      "missing || ' ' || offline || ' ' || modified || ' ' || corrupted || ' ' || unreadable || ' ' "
                      "|| unhashed || '|' || bytes_checked || '/' || bytes_total || '|' || "
                      "(CASE WHEN finished_at IS NULL THEN 'open' ELSE 'closed' END) "
                      "FROM integrity_runs WHERE run_id = ?1",
                      run_id);
  }

  std::int64_t findings_of(const std::string& run_id) {
    auto db = catalog_db();
    return query_int(db, "SELECT COUNT(*) FROM integrity_findings WHERE run_id = ?1", run_id);
  }
  std::int64_t verified_marks() {
    auto db = catalog_db();
    return query_int(db, "SELECT COUNT(*) FROM files WHERE last_hash_verified_at IS NOT NULL");
  }

  // Declared before the verifier: the pool outlives every run.
  base::BlockingPool pool_{0, 4};
  std::unique_ptr<ArchiveVerifier> verifier_;
  std::map<std::string, std::int64_t> source_of_;
};

}  // namespace morvane::agent::testing
