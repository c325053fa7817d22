// DeleteFiles over real files of a published folder: each outcome of the
// per-file checks, the three disposals, the checks made before any file,
// and a missing mark that fails half-way.
#include "morvane/agent/control/delete_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "control/paired_console_fixture.h"
#include "morvane/agent/disposal/bin_folders.h"

namespace morvane::agent {
namespace {

namespace fs = std::filesystem;
namespace pb = protocol::pb;
using testing::exec;
using testing::query_int;

// Opened in binary mode and truncated, so the file's size is exactly bytes.size(). That is the
// size add_file records in the catalogue.
void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// lstat reads a symlink's own time, not its target's. Seconds and nanoseconds are folded into
// milliseconds: 3 s and 250'000'000 ns give 3250. A failed lstat fails the test.
std::int64_t mtime_ms_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

class DeleteFilesTest : public testing::PairedConsoleTest {
 protected:
  // Two sibling directories under tmp(): the published folder root, and an outside directory whose
  // keep.jpg is the target of the symlink cases and must survive every request.
  void SetUp() override {
    PairedConsoleTest::SetUp();
    root_ = tmp() / "photos";
    outside_ = tmp() / "outside";
    fs::create_directories(root_);
    fs::create_directories(outside_);
    write_bytes(outside_ / "keep.jpg", "not ours");
    folder_ = publish(root_.string(), "folder");
  }

  // A catalogue row for `rel` in the folder; written to disk first unless
  // `on_disk` is false. Size and time are the disk's when it exists.
  std::int64_t add_file(const std::string& rel, bool on_disk = true, const std::string& folder = "folder") {
    // Any folder name other than "folder" maps to other_root_ and other_, which the test must
    // publish first.
    const fs::path root = folder == "folder" ? root_ : other_root_;
    if (on_disk) {
      fs::create_directories((root / rel).parent_path());
      write_bytes(root / rel, "bytes of " + rel);
    }
    auto db = catalog_db();
    testing::FileRow row(rel);
    // The size is computed from the text even for files not on disk, so "gone.jpg" gets 17 ("bytes
    // of " plus 8 characters).
    row.size = static_cast<std::int64_t>(("bytes of " + rel).size());
    // Files not on disk get the fixed time 5000 ms.
    row.mtime_ms = on_disk ? mtime_ms_of(root / rel) : 5000;
    // Every file record joins its metadata row.
    row.metadata_id = testing::insert_row(db, "INSERT INTO media_metadata (state) VALUES ('done')");
    const std::int64_t id = testing::insert_file(db, folder == "folder" ? folder_.source_id : other_.source_id, row);
    // locator() rebuilds the same "uuid-" + rel, which is how a request names this row.
    exec(db, "UPDATE files SET uuid = ?1 WHERE id = ?2", "uuid-" + rel, id);
    // Kept so locator() can send the catalogue's size and time as the console's expectations.
    rows_.insert_or_assign(rel, row);
    return id;
  }
  // What the console holds of a file: the catalogue's size and time.
  pb::FileLocator locator(const std::string& rel, const std::string& folder = "folder") {
    pb::FileLocator out;
    out.set_folder_id(folder);
    out.set_file_uuid("uuid-" + rel);
    // A rel that add_file never saw, such as "nothing.jpg", gives a locator without an expected
    // size or time.
    if (auto found = rows_.find(rel); found != rows_.end()) {
      out.set_expected_size(static_cast<std::uint64_t>(found->second.size));
      out.set_expected_mtime_ms(found->second.mtime_ms);
    }
    return out;
  }
  // The fixed request id is a hyphenated lowercase UUID that the id check accepts. The mode is
  // passed through unchanged, so tests can send modes the agent does not know.
  pb::DeleteFilesRequest request(const std::vector<pb::FileLocator>& files, std::string mode = "delete") {
    auto out = from_desk<pb::DeleteFilesRequest>();
    out.set_request_id("6f1c2b7e-3d4a-4b8e-9c0d-1e2f3a4b5c6d");
    out.set_mode(std::move(mode));
    for (const auto& file : files) *out.add_files() = file;
    return out;
  }
  std::expected<pb::DeleteFilesResponse, grpc::Status> remove(const pb::DeleteFilesRequest& req,
                                                              const DeleteHooks& hooks = {}) {
    // Calls the handler body directly, with the call treated as coming from the desk console, so
    // no transport is involved.
    return delete_files_body(service(), desk_call(), req, hooks);
  }
  // Counts the location_event rows for the file. marked_missing instead reads files.missing_at.
  // Together they show whether the missing mark was written and how often.
  std::int64_t missing_marks(const std::string& rel) {
    auto db = catalog_db();
    return query_int(db, "SELECT COUNT(*) FROM location_event WHERE rel_path = ?1 AND event = 'missing'", rel);
  }
  bool marked_missing(const std::string& rel) {
    auto db = catalog_db();
    return query_int(db, "SELECT missing_at IS NOT NULL FROM files WHERE rel_path = ?1", rel) == 1;
  }

  fs::path root_, outside_, other_root_;
  testing::PublishedFolder folder_, other_;
  std::map<std::string, testing::FileRow> rows_;
};

// Builds one request with a locator for each per-file outcome. The `expected` table below lines up
// with the request by index, so results must come back in request order.
TEST_F(DeleteFilesTest, EachFileGetsItsOwnOutcomeInRequestOrder) {
  other_root_ = tmp() / "unplugged";
  fs::create_directories(other_root_);
  // The folder is published while its root exists; removing the root afterwards makes it
  // unreachable, which gives the "offline" case.
  other_ = publish(other_root_.string(), "unplugged");
  add_file("far.jpg", true, "unplugged");
  fs::remove_all(other_root_);

  add_file("stale.jpg");
  add_file("gone.jpg", false);
  // Catalogue rows with paths that are not plain relative paths: one climbs out of the folder, one
  // has an empty segment. Neither exists on disk.
  add_file("../escape.jpg", false);
  add_file("a//b.jpg", false);
  // A symlinked leaf and a symlinked directory, both leading into outside_.
  fs::create_symlink(outside_ / "keep.jpg", root_ / "leaf-link.jpg");
  add_file("leaf-link.jpg", false);
  fs::create_symlink(outside_, root_ / "dir-link");
  add_file("dir-link/keep.jpg", false);
  add_file("resaved.jpg");
  add_file("doomed.jpg");
  add_file("stuck.jpg");
  add_file("plain.jpg");
  // Same size, a new time.
  write_bytes(root_ / "resaved.jpg", "bytes of resaved.jpg");
  // UTIME_OMIT leaves the access time alone and sets the modification time to 1'000'000'000 s.
  // With the size unchanged, only the time differs from the catalogue.
  const struct timespec later[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "resaved.jpg").c_str(), later, 0), 0);

  pb::FileLocator stale = locator("stale.jpg");
  // An expected size of 0 disagrees with the catalogue's 16 bytes, so the agent answers
  // kCatalogueChanged without looking at the disk.
  stale.set_expected_size(0);
  pb::FileLocator wrong_digest = locator("plain.jpg");
  wrong_digest.set_expected_digest(std::string(32, 'x'));  // the catalogue holds none
  DeleteHooks hooks;
  // The dispose hook fails stuck.jpg with EACCES, so that file's message is strerror(EACCES).
  // Every other file goes through remove_file_to_bin.
  hooks.dispose = [](const DisposalTarget& target, const catalog::ResolvedFile& file) -> AgentResult<std::string> {
    if (file.leaf_name() == "stuck.jpg") return fail(AgentError::io(EACCES));
    return remove_file_to_bin(target, file);
  };
  const auto answer =
      remove(request({locator("x.jpg", "no-such-folder"), locator("nothing.jpg"), stale, locator("gone.jpg"),
                      locator("far.jpg", "unplugged"), locator("../escape.jpg"), locator("a//b.jpg"),
                      locator("leaf-link.jpg"), locator("dir-link/keep.jpg"), locator("resaved.jpg"),
                      locator("stuck.jpg"), wrong_digest, locator("doomed.jpg"), locator("doomed.jpg")}),
             hooks);
  ASSERT_TRUE(answer) << answer.error().error_message();
  struct Expected {
    std::string state;
    std::string message;  // "*": any
  };
  const std::vector<Expected> expected{
      {"unknown", "this agent does not publish that folder"},
      {"unknown", "this agent does not catalogue that file"},
      {"changed", std::string(kCatalogueChanged)},
      {"already_gone", std::string(kAlreadyGone)},
      {"offline", "the folder is not reachable (drive unplugged or share not mounted)"},
      {"refused", "not a path inside the folder: ../escape.jpg"},
      {"refused", "not a path inside the folder: a//b.jpg"},
      {"refused", "*"},
      {"refused", "the path leads outside the folder"},
      {"changed", std::string(kFileChangedOnDisk)},
      {"failed", std::strerror(EACCES)},
      {"changed", std::string(kCatalogueChanged)},
      {"deleted", ""},
      {"already_gone", std::string(kAlreadyGone)},
  };
  ASSERT_EQ(answer->results_size(), static_cast<int>(expected.size()));
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& result = answer->results(static_cast<int>(i));
    SCOPED_TRACE(std::to_string(i) + " " + result.file_uuid());
    EXPECT_EQ(result.state(), expected[i].state);
    if (expected[i].message != "*") EXPECT_EQ(result.message(), expected[i].message);
  }
  // Nothing outside the folder was touched; refused and changed files stay.
  EXPECT_TRUE(fs::exists(outside_ / "keep.jpg"));
  EXPECT_TRUE(fs::is_symlink(root_ / "leaf-link.jpg"));
  EXPECT_TRUE(fs::exists(root_ / "resaved.jpg"));
  EXPECT_TRUE(fs::exists(root_ / "stuck.jpg"));
  EXPECT_FALSE(fs::exists(root_ / "doomed.jpg"));
  // Marked missing: what left and what was found gone, each once.
  EXPECT_TRUE(marked_missing("doomed.jpg"));
  EXPECT_EQ(missing_marks("doomed.jpg"), 1);
  EXPECT_TRUE(marked_missing("gone.jpg"));
  // None of the files that were refused, changed, failed or offline got a missing mark.
  for (const std::string rel : {"stale.jpg", "resaved.jpg", "stuck.jpg", "leaf-link.jpg", "far.jpg"}) {
    EXPECT_FALSE(marked_missing(rel)) << rel;
  }
  const auto logged = events_named("files_deleted");
  ASSERT_EQ(logged.size(), 1u);
  // "requested" counts all 14 locators, the duplicate included; only one file was actually
  // deleted.
  EXPECT_EQ(logged[0]["fields"]["requested"], 14);
  EXPECT_EQ(logged[0]["fields"]["deleted"], 1);
  EXPECT_EQ(logged[0]["fields"]["mode"], "delete");

  // The same request again writes nothing more.
  ASSERT_TRUE(remove(request({locator("gone.jpg")})));
  EXPECT_EQ(missing_marks("gone.jpg"), 1);
}

// The hook runs after the checks and just before disposal. It moves sub aside and puts an outward
// symlink in its place. The test expects the file in the moved directory to be removed and the
// same-named file outside to stay, so disposal works on the directory that was checked, not on the
// path looked up again.
TEST_F(DeleteFilesTest, ADirectorySwappedForAnOutwardLinkAfterTheCheckLeavesTheOutsideAlone) {
  // The outside file has the catalogued bytes and size, so only its location sets it apart from
  // the catalogued file.
  write_bytes(outside_ / "a.jpg", "bytes of sub/a.jpg");
  add_file("sub/a.jpg");
  DeleteHooks hooks;
  hooks.before_disposal = [&](const catalog::ResolvedFile&) {
    fs::rename(root_ / "sub", root_ / "sub-moved");
    fs::create_symlink(outside_, root_ / "sub");
  };
  const auto answer = remove(request({locator("sub/a.jpg")}), hooks);
  ASSERT_TRUE(answer) << answer.error().error_message();
  EXPECT_EQ(answer->results(0).state(), "deleted");
  EXPECT_TRUE(fs::exists(outside_ / "a.jpg"));
  EXPECT_TRUE(fs::exists(outside_ / "keep.jpg"));
  EXPECT_FALSE(fs::exists(root_ / "sub-moved" / "a.jpg"));
}

TEST_F(DeleteFilesTest, AFileRenamedOverTheCheckedOneIsNotRemoved) {
  add_file("a.jpg");
  DeleteHooks hooks;
  hooks.before_disposal = [&](const catalog::ResolvedFile&) {
    // The replacement has the same bytes and size as the catalogued file but is a different file;
    // the test expects "changed" and no disposal.
    write_bytes(root_ / "other.jpg", "bytes of a.jpg");
    fs::rename(root_ / "other.jpg", root_ / "a.jpg");
  };
  const auto answer = remove(request({locator("a.jpg")}), hooks);
  ASSERT_TRUE(answer) << answer.error().error_message();
  EXPECT_EQ(answer->results(0).state(), "changed");
  EXPECT_TRUE(fs::exists(root_ / "a.jpg"));
  EXPECT_FALSE(marked_missing("a.jpg"));
}

TEST_F(DeleteFilesTest, BinAndStageMoveTheFileOutOfTheFolder) {
  const fs::path bin = tmp() / "bin";
  const fs::path stage = tmp() / "stage";
  // With bin and stage folders configured, the "bin" and "stage" modes have somewhere to move
  // files.
  ASSERT_TRUE(set_bin_folders(store(), bin.string(), stage.string()));
  add_file("to-bin.jpg");
  add_file("to-stage.jpg");
  const auto binned = remove(request({locator("to-bin.jpg")}, "bin"));
  ASSERT_TRUE(binned) << binned.error().error_message();
  EXPECT_EQ(binned->results(0).state(), "deleted");
  // In bin mode the message is "Recycle Bin"; in stage mode, below, it is the path the file was
  // moved to.
  EXPECT_EQ(binned->results(0).message(), "Recycle Bin");
  EXPECT_FALSE(fs::exists(root_ / "to-bin.jpg"));
  EXPECT_TRUE(marked_missing("to-bin.jpg"));

  const auto staged = remove(request({locator("to-stage.jpg")}, "stage"));
  ASSERT_TRUE(staged) << staged.error().error_message();
  EXPECT_EQ(staged->results(0).state(), "deleted");
  const fs::path moved(staged->results(0).message());
  // rfind at position 0 checks that the moved path starts with the stage folder.
  EXPECT_EQ(moved.string().rfind(stage.string(), 0), 0u) << moved;
  EXPECT_TRUE(fs::exists(moved));
  EXPECT_TRUE(marked_missing("to-stage.jpg"));
  auto db = catalog_db();
  // A change that went through gives a data_version above zero.
  EXPECT_GT(binned->data_version(), 0u);
}

// Each case must fail as a whole before any file is touched; the file's survival and the missing
// files_deleted event are checked once after all cases.
TEST_F(DeleteFilesTest, ARequestThatCannotBeCarriedOutTouchesNoFile) {
  add_file("a.jpg");
  struct Case {
    pb::DeleteFilesRequest request;
    grpc::StatusCode code;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back(
      {request({locator("a.jpg")}, "stage"), grpc::StatusCode::FAILED_PRECONDITION, std::string(kNoStageFolder)});
  cases.push_back(
      {request({locator("a.jpg")}, "bin"), grpc::StatusCode::FAILED_PRECONDITION, std::string(kNoBinFolder)});
  cases.push_back(
      {request({locator("a.jpg")}, "Delete"), grpc::StatusCode::INVALID_ARGUMENT, std::string(kUnknownDeleteMode)});
  // 1001 locators, one over the limit of 1000.
  cases.push_back({request(std::vector<pb::FileLocator>(1001, locator("a.jpg"))), grpc::StatusCode::INVALID_ARGUMENT,
                   "at most 1000 files per request"});
  for (const std::string id :
       {"", "123", "6f1c2b7e-3d4a-4b8e-9c0d-1e2f3a4b5c6", "{6f1c2b7e3d4a4b8e9c0d1e2f3a4b5c6d}"}) {
    cases.push_back({request({locator("a.jpg")}), grpc::StatusCode::INVALID_ARGUMENT, std::string(kRequestIdNotUuid)});
    cases.back().request.set_request_id(id);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + " " + c.request.request_id());
    const auto answer = remove(c.request);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().error_code(), c.code);
    EXPECT_EQ(answer.error().error_message(), c.message);
  }
  EXPECT_TRUE(fs::exists(root_ / "a.jpg"));
  EXPECT_TRUE(events_named("files_deleted").empty());

  for (const std::string id :
       {"6F1C2B7E-3D4A-4B8E-9C0D-1E2F3A4B5C6D", "6f1c2b7e3d4a4b8e9c0d1e2f3a4b5c6d",
        "{6f1c2b7e-3d4a-4b8e-9c0d-1e2f3a4b5c6d}", "URN:uuid:6f1c2b7e-3d4a-4b8e-9c0d-1e2f3a4b5c6d"}) {
    EXPECT_TRUE(is_request_uuid(id)) << id;
  }
  // An empty file list is a valid request and gets an empty result list.
  auto empty = remove(request({}));
  ASSERT_TRUE(empty) << empty.error().error_message();
  EXPECT_EQ(empty->results_size(), 0);
}

TEST_F(DeleteFilesTest, AFailedMissingMarkStopsFurtherDisposalsButAnswersEveryFile) {
  for (const std::string rel : {"1.jpg", "2.jpg", "3.jpg", "4.jpg"}) add_file(rel);
  int marks = 0;
  DeleteHooks hooks;
  hooks.mark_missing = [&](const AgentStore& store, std::int64_t file_id) -> AgentResult<void> {
    // The second mark attempt is 2.jpg's, made after that file has already left the disk.
    if (++marks == 2)
      return fail(AgentError::database(5, "database is locked").wrap("lock the catalog database writer"));
    return mark_file_missing(store, file_id);
  };
  const auto answer =
      remove(request({locator("1.jpg"), locator("2.jpg"), locator("3.jpg"), locator("nothing.jpg")}), hooks);
  ASSERT_TRUE(answer) << answer.error().error_message();
  ASSERT_EQ(answer->results_size(), 4);
  EXPECT_EQ(answer->results(0).state(), "deleted");
  EXPECT_EQ(answer->results(1).state(), "deleted");
  // 3.jpg and the unknown nothing.jpg both report "not attempted", with the wrapped error text.
  // The unknown file gets this answer, not "unknown", yet still appears in its request slot.
  for (int i : {2, 3}) {
    EXPECT_EQ(answer->results(i).state(), "failed");
    EXPECT_EQ(answer->results(i).message(), "not attempted: lock the catalog database writer");
  }
  EXPECT_EQ(answer->results(3).file_uuid(), "uuid-nothing.jpg");
  EXPECT_FALSE(fs::exists(root_ / "2.jpg"));
  EXPECT_TRUE(fs::exists(root_ / "3.jpg"));
  EXPECT_TRUE(marked_missing("1.jpg"));
  EXPECT_FALSE(marked_missing("2.jpg"));
  ASSERT_EQ(events_named("file_missing_mark_failed").size(), 1u);
  EXPECT_EQ(events_named("file_missing_mark_failed")[0]["fields"]["file_uuid"], "uuid-2.jpg");
  // The deleted count includes 2.jpg, which left the disk even though its mark failed.
  EXPECT_EQ(events_named("files_deleted").at(0)["fields"]["deleted"], 2);
}

}  // namespace
}  // namespace morvane::agent
