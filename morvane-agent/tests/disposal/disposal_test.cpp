// Disposal of catalogued files: delete, Bin folder with sidecars, stage
// folder with its log, numbering, racing disposals and the no-replace
// fallback.
#include "morvane/agent/disposal/disposal.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>

#include <cerrno>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "morvane/base/files/file_util.h"
#include "morvane/base/files/rename.h"

namespace morvane::agent {
namespace {
namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class Disposal : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = base::TempDir::create("morvane-disposal");
    ASSERT_TRUE(made) << made.error();
    tmp_.emplace(std::move(*made));
    root_ = tmp_->path() / "photos";
  }
  catalog::ResolvedFile resolve(const std::string& rel, std::string_view content) {
    write_text(root_ / rel, content);
    auto file = catalog::resolve_file_path(root_, rel);
    EXPECT_TRUE(file.has_value());
    return std::move(*file);
  }
  fs::path dir(const char* name) const { return tmp_->path() / name; }

  std::optional<base::TempDir> tmp_;
  fs::path root_;
};

TEST_F(Disposal, DeleteRemovesTheFileAndAVanishedFileIsNotFound) {
  auto file = resolve("a.jpg", "x");
  auto done = remove_file_to_bin({DisposalTarget::Kind::Delete, {}}, file);
  ASSERT_TRUE(done) << done.error().full_text();
  EXPECT_EQ(*done, "");
  EXPECT_FALSE(fs::exists(root_ / "a.jpg"));
  auto again = remove_file_to_bin({DisposalTarget::Kind::Delete, {}}, file);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), ENOENT);
}

TEST_F(Disposal, BinFolderWritesTheSidecarAndNumbersNames) {
  const fs::path bin = dir("bin");
  auto first = resolve("sub dir/a b.jpg", "one");
  auto moved = remove_file_to_bin({DisposalTarget::Kind::BinFolder, bin}, first);
  ASSERT_TRUE(moved) << moved.error().full_text();
  EXPECT_EQ(*moved, (bin / "files" / "a b.jpg").string());
  EXPECT_EQ(read_text(bin / "files" / "a b.jpg"), "one");
  const std::string info = read_text(bin / "info" / "a b.jpg.trashinfo");
  const std::string encoded = encode_trash_path((root_ / "sub dir/a b.jpg").string());
  EXPECT_NE(encoded.find("sub%20dir/a%20b.jpg"), std::string::npos);
  EXPECT_TRUE(std::regex_match(info, std::regex("\\[Trash Info\\]\nPath=" + std::regex_replace(encoded, std::regex("[.]"), "\\.") +
                                                "\nDeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n")))
      << info;

  auto second = resolve("a b.jpg", "two");
  auto numbered = remove_file_to_bin({DisposalTarget::Kind::BinFolder, bin}, second);
  ASSERT_TRUE(numbered) << numbered.error().full_text();
  EXPECT_EQ(read_text(bin / "files" / "a b.2.jpg"), "two");
  EXPECT_TRUE(fs::exists(bin / "info" / "a b.2.jpg.trashinfo"));

  // A file without a sidecar still holds its name; the reserved sidecar goes.
  write_text(bin / "files" / "c.jpg", "stray");
  auto third = resolve("c.jpg", "three");
  ASSERT_TRUE(remove_file_to_bin({DisposalTarget::Kind::BinFolder, bin}, third));
  EXPECT_FALSE(fs::exists(bin / "info" / "c.jpg.trashinfo"));
  EXPECT_EQ(read_text(bin / "files" / "c.2.jpg"), "three");
  EXPECT_EQ(read_text(bin / "files" / "c.jpg"), "stray");
}

TEST_F(Disposal, StageMirrorsTheFullPathNumbersNamesAndLogsEachFile) {
  const fs::path stage = dir("stage");
  const fs::path mirrored = stage / staged_relative_path(root_ / "a.jpg");
  write_text(mirrored, "old1");
  write_text(mirrored.parent_path() / "a (2).jpg", "old2");
  auto file = resolve("a.jpg", "new");
  auto staged = remove_file_to_bin({DisposalTarget::Kind::StageFolder, stage}, file);
  ASSERT_TRUE(staged) << staged.error().full_text();
  const fs::path want = mirrored.parent_path() / "a (3).jpg";
  EXPECT_EQ(*staged, want.string());
  EXPECT_EQ(read_text(want), "new");
  EXPECT_EQ(read_text(mirrored), "old1");

  const std::string log = read_text(stage / "morvane-staging-log.jsonl");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), '\n');
  EXPECT_EQ(log.find('\n'), log.size() - 1);
  auto line = nlohmann::ordered_json::parse(log);
  std::vector<std::string> keys;
  for (auto& [k, v] : line.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"from", "size", "stagedAt", "to"}));
  EXPECT_EQ(line["from"], (root_ / "a.jpg").string());
  EXPECT_EQ(line["size"], 3);
  EXPECT_EQ(line["to"], want.string());
  EXPECT_LT(line["stagedAt"].get<std::int64_t>(), 100'000'000'000);  // seconds, not milliseconds
}

TEST_F(Disposal, AnExistingDestinationIsNeverReplaced) {
  const fs::path target_dir = dir("target");
  write_text(target_dir / "a.jpg", "keep");
  auto file = resolve("a.jpg", "mine");
  auto folder = base::UniqueFd(::open(target_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto moved = move_or_copy_file(file, folder.get(), "a.jpg", target_dir / "a.jpg");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().code(), EEXIST);
  EXPECT_EQ(moved.error().message(), (target_dir / "a.jpg").string() + " already exists");
  EXPECT_EQ(read_text(target_dir / "a.jpg"), "keep");
  EXPECT_EQ(read_text(root_ / "a.jpg"), "mine");
}

int refuse_flag(int, const char*, int, const char*, unsigned) {
  errno = EINVAL;
  return -1;
}

TEST_F(Disposal, WithoutTheNoReplaceFlagTheLinkFallbackMovesAndStillRefusesToReplace) {
  auto previous = base::replace_renameat2_for_tests(&refuse_flag);
  const fs::path stage = dir("stage");
  auto file = resolve("a.jpg", "one");
  auto staged = remove_file_to_bin({DisposalTarget::Kind::StageFolder, stage}, file);
  ASSERT_TRUE(staged) << staged.error().full_text();
  EXPECT_EQ(read_text(*staged), "one");
  EXPECT_FALSE(fs::exists(root_ / "a.jpg"));

  write_text(root_ / "b.jpg", "b");
  write_text(stage / "b.jpg", "kept");
  auto folder = base::UniqueFd(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  auto stage_fd = base::UniqueFd(::open(stage.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  auto refused = base::rename_no_replace_at(folder.get(), "b.jpg", stage_fd.get(), "b.jpg");
  base::replace_renameat2_for_tests(previous);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), EEXIST);
  EXPECT_EQ(read_text(stage / "b.jpg"), "kept");
  EXPECT_EQ(read_text(root_ / "b.jpg"), "b");
}

TEST_F(Disposal, TwoDisposalsRacingForOneNameBothKeepTheirFiles) {
  // Two files of one name from different folders meet in the Bin's files
  // folder; the sidecar's exclusive creation reserves each name.
  for (auto kind : {DisposalTarget::Kind::BinFolder}) {
    const fs::path folder = dir("bin");
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
      const std::string name = "r" + std::to_string(round) + ".jpg";
      auto a = resolve("x/" + name, "from x");
      auto b = resolve("y/" + name, "from y");
      AgentResult<std::string> ra, rb;
      std::thread ta([&] { ra = remove_file_to_bin({kind, folder}, a); });
      std::thread tb([&] { rb = remove_file_to_bin({kind, folder}, b); });
      ta.join();
      tb.join();
      ASSERT_TRUE(ra) << ra.error().full_text();
      ASSERT_TRUE(rb) << rb.error().full_text();
      EXPECT_NE(*ra, *rb);
      EXPECT_EQ(read_text(*ra), "from x");
      EXPECT_EQ(read_text(*rb), "from y");
    }
  }
}

TEST(DisposalNames, NumberingEncodingAndMirroredPaths) {
  struct Numbered {
    const char* name;
    int n;
    const char* bin;
    const char* stage;
  };
  for (const Numbered& c : {Numbered{"a.jpg", 1, "a.jpg", "a.jpg"}, Numbered{"a.jpg", 2, "a.2.jpg", "a (2).jpg"},
                            Numbered{"a.tar.gz", 3, "a.tar.3.gz", "a.tar (3).gz"},
                            Numbered{"notes", 2, "notes.2", "notes (2)"},
                            Numbered{".hidden", 2, ".hidden.2", ".hidden (2)"},
                            Numbered{"a.jpg", 9999, "a.9999.jpg", "a (9999).jpg"}}) {
    EXPECT_EQ(bin_candidate_name(c.name, c.n), c.bin);
    EXPECT_EQ(stage_candidate_name(c.name, c.n), c.stage);
  }
  EXPECT_EQ(encode_trash_path("/home/a b/x-y_z.~1.jpg"), "/home/a%20b/x-y_z.~1.jpg");
  EXPECT_EQ(encode_trash_path("/p/\xC3\xA9%:"), "/p/%C3%A9%25%3A");
  EXPECT_EQ(trash_deletion_date(0), "1970-01-01T00:00:00");
  EXPECT_EQ(trash_deletion_date(951782400 + 86399), "2000-02-29T23:59:59");
  EXPECT_EQ(staged_relative_path("/home/a/x.jpg"), fs::path("home/a/x.jpg"));
  EXPECT_EQ(staged_relative_path("/home/./a/../x.jpg"), fs::path("home/a/_/x.jpg"));
}

}  // namespace
}  // namespace morvane::agent
