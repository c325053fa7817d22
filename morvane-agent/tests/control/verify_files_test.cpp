// VerifyFiles over real files of a published folder: one check per file in
// request order, and which outcomes leave a finding or a stamp behind.
#include "morvane/agent/control/verify_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "control/paired_console_fixture.h"
#include "morvane/agent/control/file_batch.h"
#include "morvane/agent/file_lookup/file_lookup.h"
#include "morvane/catalog/hashing/content_hash.h"

namespace morvane::agent {
namespace {

namespace pb = protocol::pb;
using testing::exec;
using testing::insert_row;
using testing::query_int;

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Uses EXPECT, so a failed stat still returns a zeroed time and the test goes on.
struct timespec mtime_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mtim;
}

// Each test gets a fresh photos folder under the temp dir, published under the folder id "folder"
// that locator() uses by default.
class VerifyFilesTest : public testing::PairedConsoleTest {
 protected:
  void SetUp() override {
    PairedConsoleTest::SetUp();
    root_ = tmp() / "photos";
    std::filesystem::create_directories(root_);
    folder_ = publish(root_.string(), "folder");
  }

  // A file on disk and its catalogue row, hashed as it is now unless
  // `hashed` is false; answers the row id.
  std::int64_t add_file(const std::string& name, std::string_view bytes, bool hashed = true,
                        std::string availability = "local") {
    write_bytes(root_ / name, bytes);
    // Read after writing, so the row's size and time match the file as it is on disk.
    const struct timespec t = mtime_of(root_ / name);
    auto db = catalog_db();
    std::optional<std::int64_t> content;
    // The content row holds the BLAKE3 digest and size of the bytes. Without it content_id stays
    // empty, which the body answers as "unhashed".
    if (hashed) {
      const auto digest =
          catalog::blake3_digest(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      content = insert_row(db, "INSERT INTO content (exact_digest, size_bytes, created_at) VALUES (?1, ?2, 1)",
                           catalog::Blob(digest.begin(), digest.end()), static_cast<std::int64_t>(bytes.size()));
    }
    testing::FileRow row(name);
    row.size = static_cast<std::int64_t>(bytes.size());
    // Milliseconds from the stat time, truncating nanoseconds: 12 s and 345678901 ns give 12345.
    row.mtime_ms = t.tv_sec * 1000 + t.tv_nsec / 1'000'000;
    row.content_id = content;
    // Every file record joins its metadata row.
    row.metadata_id = insert_row(db, "INSERT INTO media_metadata (state) VALUES ('done')");
    // "cloud" makes the body answer "unknown" with kNotLocal.
    row.availability = std::move(availability);
    const std::int64_t id = testing::insert_file(db, folder_.source_id, row);
    // The uuid is "uuid-" plus the name, which is what locator() asks for.
    exec(db, "UPDATE files SET uuid = ?1 WHERE id = ?2", "uuid-" + name, id);
    return id;
  }

  // Any folder id other than the published "folder" draws kFolderNotPublished.
  pb::FileLocator locator(const std::string& name, std::string folder = "folder") {
    pb::FileLocator out;
    out.set_folder_id(std::move(folder));
    out.set_file_uuid("uuid-" + name);
    return out;
  }

  // Copies the locators into the request in order, so results can be matched by index.
  std::expected<pb::VerifyFilesResponse, grpc::Status> verify(const std::vector<pb::FileLocator>& files) {
    auto request = from_desk<pb::VerifyFilesRequest>();
    for (const auto& file : files) *request.add_files() = file;
    return verify_files_body(service(), desk_call(), request);
  }

  std::filesystem::path root_;
  testing::PublishedFolder folder_;
};

TEST_F(VerifyFilesTest, ChecksEachFileInRequestOrderAndRecordsFindingsAndStamps) {
  const std::int64_t good = add_file("good.jpg", "good bytes");
  const std::int64_t flipped = add_file("flipped.jpg", "original");
  const std::int64_t gone = add_file("gone.jpg", "soon gone");
  add_file("stale.jpg", "console is behind");
  add_file("cloud.jpg", "in the cloud", true, "cloud");
  add_file("raw.jpg", "never hashed", false);
  // Same size and time, other bytes.
  const struct timespec before = mtime_of(root_ / "flipped.jpg");
  // "0riginal" has the same 8-byte length as "original", and utimensat then puts back the old time
  // for both access and modification, so only the digest shows the change.
  write_bytes(root_ / "flipped.jpg", "0riginal");
  const struct timespec times[2] = {before, before};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "flipped.jpg").c_str(), times, 0), 0);
  std::filesystem::remove(root_ / "gone.jpg");

  pb::FileLocator stale = locator("stale.jpg");
  // A 32-byte expected digest that cannot match the catalogue's makes the body answer "modified",
  // and this file's observed digest stays empty.
  stale.set_expected_digest(std::string(32, 'x'));
  // Eight checks, among them good.jpg again under an unpublished folder id and nothing.jpg, which
  // has no row.
  const auto answer =
      verify({locator("good.jpg"), locator("flipped.jpg"), locator("gone.jpg"), stale, locator("cloud.jpg"),
              locator("raw.jpg"), locator("good.jpg", "elsewhere"), locator("nothing.jpg")});
  ASSERT_TRUE(answer) << answer.error().error_message();
  struct Expected {
    std::string uuid;
    std::string state;
    std::string message;
    bool observed;
  };
  const std::vector<Expected> expected{
      {"uuid-good.jpg", "verified", "", true},
      {"uuid-flipped.jpg", "corrupted",
       "the bytes differ although size and modification time are unchanged: possible corruption", true},
      {"uuid-gone.jpg", "missing", "the file is gone", false},
      {"uuid-stale.jpg", "modified", std::string(kConsoleDigestStale), false},
      {"uuid-cloud.jpg", "unknown", std::string(kNotLocal), false},
      {"uuid-raw.jpg", "unhashed", "the catalog has no exact hash for this file", false},
      {"uuid-good.jpg", "unknown", std::string(kFolderNotPublished), false},
      {"uuid-nothing.jpg", "unknown", std::string(kFileNotCatalogued), false},
  };
  ASSERT_EQ(answer->results_size(), static_cast<int>(expected.size()));
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const pb::FileCheck& check = answer->results(static_cast<int>(i));
    SCOPED_TRACE(expected[i].uuid + " " + expected[i].state);
    EXPECT_EQ(check.file_uuid(), expected[i].uuid);
    EXPECT_EQ(check.state(), expected[i].state);
    EXPECT_EQ(check.message(), expected[i].message);
    // Only the files actually hashed, good and flipped, carry a 32-byte observed digest.
    EXPECT_EQ(check.observed_digest().size(), expected[i].observed ? 32u : 0u);
  }
  // Both digests of a corrupted file travel, and they differ.
  EXPECT_EQ(answer->results(1).catalog_digest().size(), 32u);
  EXPECT_NE(answer->results(1).catalog_digest(), answer->results(1).observed_digest());
  EXPECT_EQ(answer->results(0).catalog_digest(), answer->results(0).observed_digest());
  // 10 is the length of "good bytes".
  EXPECT_EQ(answer->results(0).observed_size(), 10u);

  auto db = catalog_db();
  // Only the verified file is stamped, with the store's clock.
  EXPECT_EQ(query_int(db, "SELECT COALESCE(last_hash_verified_at, 0) FROM files WHERE id = ?1", good),
            store().now_secs());
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM files WHERE last_hash_verified_at IS NOT NULL"), 1);
  // Findings exist only for the corrupted and the missing file, each with an empty run id. The
  // corrupted one keeps its observed digest; the missing one has none.
  EXPECT_EQ(
      testing::query_text(db,
                          "SELECT group_concat(file_id || ':' || state || ':' || run_id || ':' || "
                          "(observed_digest IS NULL), ',') FROM (SELECT * FROM integrity_findings ORDER BY file_id)"),
      std::to_string(flipped) + ":corrupted::0," + std::to_string(gone) + ":missing::1");
  // The missing finding does not mark the file row itself as missing.
  EXPECT_EQ(query_int(db, "SELECT missing_at IS NULL FROM files WHERE id = ?1", gone), 1);

  const auto logged = events_named("files_verified");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["fields"]["console_id"], "desk");
  EXPECT_EQ(logged[0]["fields"]["files"], 8);
  // Every file but good.jpg counts as not verified: 7 of 8.
  EXPECT_EQ(logged[0]["fields"]["not_verified"], 7);
}

TEST_F(VerifyFilesTest, AnUnreachableFolderIsOfflineAndNotCountedAsNotVerified) {
  add_file("a.jpg", "bytes");
  // Removing the whole root makes the folder unreachable. The result is "offline", no finding is
  // written, and the file is left out of not_verified.
  std::filesystem::remove_all(root_);
  const auto answer = verify({locator("a.jpg")});
  ASSERT_TRUE(answer) << answer.error().error_message();
  EXPECT_EQ(answer->results(0).state(), "offline");
  auto db = catalog_db();
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM integrity_findings"), 0);
  EXPECT_EQ(events_named("files_verified").at(0)["fields"]["not_verified"], 0);
}

TEST_F(VerifyFilesTest, TheBatchIsCheckedBeforeAnyFileIsRead) {
  struct Case {
    std::size_t count;
    int empty_at;  // -1: none
    std::string message;
  };
  // The 257-file batch with an empty locator at index 0 still draws the size message, so the count
  // is checked before the locators.
  for (const Case& c : {Case{257, -1, "at most 256 files per request"}, Case{257, 0, "at most 256 files per request"},
                        Case{3, 2, "every file needs a folder id and a file uuid"}}) {
    // a.jpg was never added; each refusal here comes before any lookup.
    std::vector<pb::FileLocator> files(c.count, locator("a.jpg"));
    if (c.empty_at >= 0) files[static_cast<std::size_t>(c.empty_at)].clear_file_uuid();
    const auto answer = verify(files);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(answer.error().error_message(), c.message);
  }
  // Refused batches log nothing.
  EXPECT_TRUE(events_named("files_verified").empty());
  google::protobuf::RepeatedPtrField<pb::FileLocator> batch;
  for (int i = 0; i < 1000; ++i) *batch.Add() = locator("a.jpg");
  // check_file_batch takes its limit as an argument. At kDeleteBatchLimit, 1000 locators pass, and
  // a 1001st, though empty, draws the size message.
  EXPECT_TRUE(check_file_batch(batch, kDeleteBatchLimit));
  *batch.Add() = pb::FileLocator();
  EXPECT_EQ(check_file_batch(batch, kDeleteBatchLimit).error().error_message(), "at most 1000 files per request");

  // An empty request is accepted and still logged, with files 0.
  const auto empty = verify({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->results_size(), 0);
  EXPECT_EQ(events_named("files_verified").at(0)["fields"]["files"], 0);
}

}  // namespace
}  // namespace morvane::agent
