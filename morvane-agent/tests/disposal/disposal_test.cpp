// Disposal of catalogued files: delete, Bin folder with sidecars, stage
// folder with its log, numbering, racing disposals and the no-replace
// fallback.
#include "morvane/agent/disposal/disposal.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "forked_child.h"
#include "morvane/base/files/file_util.h"
#include "morvane/base/files/rename.h"
#include "morvane/base/process/process.h"

namespace morvane::agent {
namespace {
namespace fs = std::filesystem;

// Reads the whole file as bytes.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates missing parent folders first.
void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// renameat2 answers one scripted errno per call (0: the real call), so a
// move can be sent down the cross-volume copy on one volume and fail at a
// chosen step; kSwapFirst puts another file under the name being renamed
// (as a disposal running beside could) before the real call.
std::deque<int> g_rename_script;
// Negative, so it cannot clash with an errno value in the script.
constexpr int kSwapFirst = -1;

// Each call pops one script entry. 0 runs the real call; kSwapFirst unlinks the source name and
// creates a new four-byte file there before the real call; any other value fails with that errno
// without touching files. Once the script is empty, every call is real.
int scripted_renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  if (!g_rename_script.empty()) {
    const int err = g_rename_script.front();
    g_rename_script.pop_front();
    if (err == kSwapFirst) {
      ::unlinkat(from_dir, from, 0);
      // O_EXCL makes the swap create a fresh file, so the rename that follows moves "half", not
      // the file it was meant to move.
      base::UniqueFd other(::openat(from_dir, from, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      (void)base::write_all(other.get(), "half");
    } else if (err != 0) {
      errno = err;
      return -1;
    }
  }
  return ::renameat2(from_dir, from, to_dir, to, flags);
}

// Installs the script and the hook for its lifetime, and on destruction restores the previous hook
// and clears the script, also when an assertion returns early. Copying is deleted so the restore
// happens once.
class ScriptedRenames {
 public:
  explicit ScriptedRenames(std::deque<int> script) {
    g_rename_script = std::move(script);
    previous_ = base::replace_renameat2_for_tests(&scripted_renameat2);
  }
  ~ScriptedRenames() {
    base::replace_renameat2_for_tests(previous_);
    g_rename_script.clear();
  }
  ScriptedRenames(const ScriptedRenames&) = delete;
  ScriptedRenames& operator=(const ScriptedRenames&) = delete;

 private:
  base::Renameat2Fn previous_ = nullptr;
};

// Counts leftover ".morvane-partial" files anywhere below the folder. An iteration error ends the
// count, so a folder that does not exist counts 0.
int count_partials(const fs::path& folder) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().native().ends_with(".morvane-partial")) ++n;
  }
  return n;
}

// The Path line of the sidecar of a file in a Bin's files folder.
std::string recorded_path(const fs::path& binned) {
  // Goes from files/<name> up two levels to the Bin root, reads info/<name>.trashinfo, and answers
  // "<no sidecar>" when no Path line is found.
  const std::string info = read_text(binned.parent_path().parent_path() / "info" / (binned.filename().native() + ".trashinfo"));
  std::smatch m;
  return std::regex_search(info, m, std::regex("\nPath=([^\n]*)\n")) ? m[1].str() : "<no sidecar>";
}

// Success gives the answered path and failure gives "error <errno> <text>", which the
// child-process tests print and the nobody test matches by prefix.
std::string answer_text(const AgentResult<std::string>& answer) {
  return answer ? *answer : "error " + std::to_string(answer.error().code()) + " " + answer.error().full_text();
}

// Each test gets a fresh temp dir; root_ is created on the first write below it.
class Disposal : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = base::TempDir::create("morvane-disposal");
    ASSERT_TRUE(made) << made.error();
    tmp_.emplace(std::move(*made));
    root_ = tmp_->path() / "photos";
  }
  // Writes the file, then resolves it under root_, so disposal works on the file as it stood at
  // resolve time.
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

// Delete answers an empty path; the same resolved file a second time gives ENOENT.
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
  // The sidecar must be exactly three lines: the header, the percent-encoded Path of the original,
  // and a DeletionDate to the second with no zone. Dots in the encoded path are escaped so the
  // regex matches them literally.
  EXPECT_TRUE(std::regex_match(info, std::regex("\\[Trash Info\\]\nPath=" + std::regex_replace(encoded, std::regex("[.]"), "\\.") +
                                                "\nDeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n")))
      << info;

  auto second = resolve("a b.jpg", "two");
  // A second "a b.jpg" finds the name taken and gets "a b.2.jpg", with the number put before the
  // extension.
  auto numbered = remove_file_to_bin({DisposalTarget::Kind::BinFolder, bin}, second);
  ASSERT_TRUE(numbered) << numbered.error().full_text();
  EXPECT_EQ(read_text(bin / "files" / "a b.2.jpg"), "two");
  EXPECT_TRUE(fs::exists(bin / "info" / "a b.2.jpg.trashinfo"));

  // A file without a sidecar still holds its name; the reserved sidecar goes.
  write_text(bin / "files" / "c.jpg", "stray");
  // The stray file holds c.jpg, so the move lands at c.2.jpg, and no c.jpg.trashinfo is left
  // beside the stray.
  auto third = resolve("c.jpg", "three");
  ASSERT_TRUE(remove_file_to_bin({DisposalTarget::Kind::BinFolder, bin}, third));
  EXPECT_FALSE(fs::exists(bin / "info" / "c.jpg.trashinfo"));
  EXPECT_EQ(read_text(bin / "files" / "c.2.jpg"), "three");
  EXPECT_EQ(read_text(bin / "files" / "c.jpg"), "stray");
}

TEST_F(Disposal, StageMirrorsTheFullPathNumbersNamesAndLogsEachFile) {
  const fs::path stage = dir("stage");
  // The stage mirrors the original's full path below the stage folder.
  const fs::path mirrored = stage / staged_relative_path(root_ / "a.jpg");
  write_text(mirrored, "old1");
  write_text(mirrored.parent_path() / "a (2).jpg", "old2");
  auto file = resolve("a.jpg", "new");
  // a.jpg and "a (2).jpg" are taken, so the file lands at "a (3).jpg". The stage numbers with "
  // (n)", unlike the Bin.
  auto staged = remove_file_to_bin({DisposalTarget::Kind::StageFolder, stage}, file);
  ASSERT_TRUE(staged) << staged.error().full_text();
  const fs::path want = mirrored.parent_path() / "a (3).jpg";
  EXPECT_EQ(*staged, want.string());
  EXPECT_EQ(read_text(want), "new");
  EXPECT_EQ(read_text(mirrored), "old1");

  const std::string log = read_text(stage / "morvane-staging-log.jsonl");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), '\n');
  // Exactly one newline-terminated line: one log line for the one staged file.
  EXPECT_EQ(log.find('\n'), log.size() - 1);
  auto line = nlohmann::ordered_json::parse(log);
  std::vector<std::string> keys;
  for (auto& [k, v] : line.items()) keys.push_back(k);
  // ordered_json keeps the keys in file order, so this checks they are written sorted.
  EXPECT_EQ(keys, (std::vector<std::string>{"from", "size", "stagedAt", "to"}));
  EXPECT_EQ(line["from"], (root_ / "a.jpg").string());
  // 3 is the length of "new".
  EXPECT_EQ(line["size"], 3);
  EXPECT_EQ(line["to"], want.string());
  EXPECT_LT(line["stagedAt"].get<std::int64_t>(), 100'000'000'000);  // seconds, not milliseconds
}

TEST_F(Disposal, AnExistingDestinationIsNeverReplaced) {
  const fs::path target_dir = dir("target");
  write_text(target_dir / "a.jpg", "keep");
  auto file = resolve("a.jpg", "mine");
  auto folder = base::UniqueFd(::open(target_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // move_or_copy_file into an open folder refuses an existing name with EEXIST and the full path
  // in the message; neither file changes.
  auto moved = move_or_copy_file(file, folder.get(), "a.jpg", target_dir / "a.jpg");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().code(), EEXIST);
  EXPECT_EQ(moved.error().message(), (target_dir / "a.jpg").string() + " already exists");
  EXPECT_EQ(read_text(target_dir / "a.jpg"), "keep");
  EXPECT_EQ(read_text(root_ / "a.jpg"), "mine");
}

// Answers every call with EINVAL, as a system without the no-replace flag would, so the disposal
// must take its link fallback.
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
  // Called directly, the fallback still refuses an existing destination with EEXIST and keeps both
  // files.
  auto refused = base::rename_no_replace_at(folder.get(), "b.jpg", stage_fd.get(), "b.jpg");
  // The hook is put back before the last assertions, so a failure among them cannot leave it
  // installed.
  base::replace_renameat2_for_tests(previous);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), EEXIST);
  EXPECT_EQ(read_text(stage / "b.jpg"), "kept");
  EXPECT_EQ(read_text(root_ / "b.jpg"), "b");
}

TEST_F(Disposal, TwoDisposalsRacingForOneNameBothKeepTheirFiles) {
  // Two files of one name from different folders meet in the Bin's files
  // folder; the sidecar's exclusive creation reserves each name.
  for (auto kind : {DisposalTarget::Kind::BinFolder, DisposalTarget::Kind::DesktopTrash}) {
    const fs::path folder = dir(kind == DisposalTarget::Kind::BinFolder ? "bin" : "trash");
    // Twenty rounds give the two threads many chances to meet on one name; each round uses a new
    // name.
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
      // The answers differ and each holds its own file's bytes, so neither disposal overwrote the
      // other.
      EXPECT_NE(*ra, *rb);
      EXPECT_EQ(read_text(*ra), "from x");
      EXPECT_EQ(read_text(*rb), "from y");
    }
  }
}

// Every case starts with EXDEV on the first rename, so the move falls back to copying through a
// partial file; the second scripted entry chooses how the copy ends.
TEST_F(Disposal, ACopyThatFailsAfterItsPartialIsWrittenKeepsTheSource) {
  struct Case {
    const char* name;
    std::deque<int> script;  // the first rename reports another volume
    bool leftover;           // a partial copy from an interrupted attempt
    int code;
  };
  // EIO on the partial's rename into place fails with EIO; a leftover partial under the same name
  // fails with EEXIST; a swap just before that rename ends in an error whose code is 0.
  for (const Case& c : {Case{"rename into place fails", {EXDEV, EIO}, false, EIO},
                        Case{"a leftover partial copy", {EXDEV}, true, EEXIST},
                        Case{"the partial name reused before the rename", {EXDEV, kSwapFirst}, false, 0}}) {
    SCOPED_TRACE(c.name);
    // Each case gets its own Bin, named after the case.
    const fs::path bin = dir(c.name);
    if (c.leftover) write_text(bin / "files" / "a.jpg.morvane-partial", "stale");
    auto file = resolve("a.jpg", "photo");
    // 04750 is setuid plus 0750, to see which bits a copy keeps.
    ASSERT_EQ(::chmod((root_ / "a.jpg").c_str(), 04750), 0);
    // Leaves the access time alone and sets the modification time to 1600000000 s and 123000000
    // ns.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1'600'000'000, 123'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "a.jpg").c_str(), times, 0), 0);
    {
      ScriptedRenames renames(c.script);
      auto failed = remove_file_to_bin({DisposalTarget::Kind::BinFolder, bin}, file);
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().code(), c.code) << failed.error().full_text();
    }
    // The source is kept whichever step failed.
    EXPECT_EQ(read_text(root_ / "a.jpg"), "photo");
    // What another disposal put under the name stays; it is not this copy.
    if (c.script.back() == kSwapFirst) {
      EXPECT_EQ(read_text(bin / "files" / "a.jpg"), "half");
      fs::remove(bin / "files" / "a.jpg");
    }
    EXPECT_FALSE(fs::exists(bin / "files" / "a.jpg"));
    EXPECT_FALSE(fs::exists(bin / "info" / "a.jpg.trashinfo"));
    // No partial is left anywhere in the temp dir, the leftover one included.
    EXPECT_EQ(count_partials(tmp_->path()), 0);

    // The next attempt copies, keeping the permission bits (not setuid) and
    // the modification time, and deletes the source last.
    ScriptedRenames renames({EXDEV});
    auto moved = remove_file_to_bin({DisposalTarget::Kind::BinFolder, bin}, file);
    ASSERT_TRUE(moved) << moved.error().full_text();
    EXPECT_EQ(read_text(bin / "files" / "a.jpg"), "photo");
    EXPECT_FALSE(fs::exists(root_ / "a.jpg"));
    struct stat st {};
    ASSERT_EQ(::stat((bin / "files" / "a.jpg").c_str(), &st), 0);
    // The copy keeps 0750 but drops setuid.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123'000'000);
    EXPECT_EQ(count_partials(tmp_->path()), 0);
  }
}

TEST_F(Disposal, AFileRenamedOverTheNameIsNeitherMovedNorDeleted) {
  // For each kind, a file renamed over the resolved name after resolving is refused with the same
  // message: the newcomer stays and no sidecar is written. resolve() rewrites a.jpg each round, so
  // every kind starts fresh.
  for (auto kind : {DisposalTarget::Kind::Delete, DisposalTarget::Kind::BinFolder, DisposalTarget::Kind::StageFolder}) {
    auto file = resolve("a.jpg", "resolved");
    write_text(root_ / "other.jpg", "newcomer");
    fs::rename(root_ / "other.jpg", root_ / "a.jpg");
    auto refused = remove_file_to_bin({kind, dir("out")}, file);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the file was replaced since it was checked; it was left where it is");
    EXPECT_EQ(read_text(root_ / "a.jpg"), "newcomer");
    EXPECT_FALSE(fs::exists(dir("out") / "info" / "a.jpg.trashinfo"));
  }
}

TEST_F(Disposal, TheAccountsTrashOnTheFilesVolumeRecordsTheFullPath) {
  const fs::path trash = dir("data") / "Trash";
  auto file = resolve("sub/a.jpg", "photo");
  // A desktop trash on the same volume as the file is used as given. The file goes to
  // files/<name>, the full encoded path goes into Path, and the trash folder ends owner-only,
  // 0700.
  auto moved = remove_file_to_bin({DisposalTarget::Kind::DesktopTrash, trash}, file);
  ASSERT_TRUE(moved) << moved.error().full_text();
  EXPECT_EQ(*moved, (trash / "files" / "a.jpg").string());
  EXPECT_EQ(recorded_path(*moved), encode_trash_path((root_ / "sub/a.jpg").string()));
  EXPECT_EQ(fs::status(trash).permissions(), fs::perms::owner_all);
}

bool running_as_root() { return ::geteuid() == 0; }

// One disposal from a tmpfs mounted at `top` in a private mount namespace:
// what the child saw, as key/value lines.
std::map<std::string, std::string> dispose_from_tmpfs(const fs::path& top, const DisposalTarget& target,
                                                      const std::function<void(const fs::path&)>& prepare,
                                                      const fs::path& scratch, bool through_link, int* exit_code) {
  // Runs one disposal in a child with its own mounts and returns its report lines as a map from
  // the first word to the rest. The child mounts a 16 MB tmpfs at top, lets prepare shape it and
  // writes photos/a.jpg. It reports the answer, the content and sidecar path, the trash folder's
  // mode for a desktop trash, whether the source is left, the partials under scratch, and how many
  // entries "elsewhere" holds.
  const auto report = morvane::testing::run_with_private_mounts([&](const morvane::testing::ChildVoice& child) {
    if (::mount("tmpfs", top.c_str(), "tmpfs", 0, "size=16m,mode=0755") != 0) child.fail("mount tmpfs");
    prepare(top);
    write_text(top / "photos" / "a.jpg", "photo");
    // A published root may reach the volume through a link.
    const fs::path root = through_link ? scratch / "link" : top / "photos";
    // The link lives in scratch, off the tmpfs, so the resolved root is reached only through it.
    if (through_link) fs::create_directory_symlink(top / "photos", root);
    auto file = catalog::resolve_file_path(root, "a.jpg");
    if (!file) child.fail("resolve");
    auto answer = remove_file_to_bin(target, *file);
    child.say("answer " + answer_text(answer));
    if (answer) {
      child.say("content " + read_text(*answer));
      if (target.kind != DisposalTarget::Kind::StageFolder) child.say("path " + recorded_path(*answer));
      // The answer sits in files/, so two levels up is the trash folder whose mode is reported.
      const fs::path holder = fs::path(*answer).parent_path().parent_path();
      if (target.kind == DisposalTarget::Kind::DesktopTrash)
        child.say(fmt::format("trash-mode {:o}", static_cast<unsigned>(fs::status(holder).permissions())));
    }
    child.say(std::string("source ") + (fs::exists(top / "photos" / "a.jpg") ? "left" : "gone"));
    child.say("partials " + std::to_string(count_partials(scratch)));
    std::error_code ec;
    // A missing "elsewhere" folder sets ec and counts 0.
    child.say("elsewhere " + std::to_string(std::distance(fs::directory_iterator(top / "elsewhere", ec), fs::directory_iterator())));
    return 0;
  });
  *exit_code = report.exit_code;
  std::map<std::string, std::string> seen;
  std::istringstream lines(report.output);
  for (std::string line; std::getline(lines, line);) {
    const auto blank = line.find(' ');
    // A line with no space maps its word to "".
    seen[line.substr(0, blank)] = blank == std::string::npos ? "" : line.substr(blank + 1);
  }
  return seen;
}

TEST_F(Disposal, AcrossVolumesTheBinCopiesAndTheTrashUsesTheVolumesOwn) {
  if (!running_as_root()) GTEST_SKIP() << "mounting a tmpfs needs root";
  // Mount points are canonical, and the trash answers name them.
  const fs::path top = fs::canonical(tmp_->path()) / "disk", home_trash = dir("home") / "Trash";
  fs::create_directories(top);
  // The uid names the per-user trash folders, .Trash-<uid> and .Trash/<uid>.
  const std::string uid = std::to_string(::geteuid());
  // The full encoded path, which a sidecar holds when the file leaves its volume; a trash on the
  // volume records "photos/a.jpg", relative to the mount.
  const std::string absolute = encode_trash_path((top / "photos" / "a.jpg").string());
  auto mkdir_mode = [](const fs::path& p, mode_t mode) {
    fs::create_directories(p);
    ::chmod(p.c_str(), mode);
  };
  struct Case {
    const char* name;
    DisposalTarget target;
    std::function<void(const fs::path&)> prepare;
    fs::path answer;
    std::string path;        // the sidecar's Path; empty for the stage
    std::string trash_mode;  // of the trash folder, for the account's Trash
    bool through_link = false;
  };
  const fs::path in_top_trash = top / (".Trash-" + uid) / "files" / "a.jpg";
  const fs::path in_home = home_trash / "files" / "a.jpg";
  // The account's trash lies off the tmpfs, so each desktop-trash case shows which trash on the
  // volume is taken or why it is passed over. A sticky shared .Trash gives .Trash/<uid>, and a
  // shared .Trash that is not sticky or is a link is skipped for .Trash-<uid>. A .Trash-<uid> that
  // is a link, belongs to another user or is writable by others sends the file to the account's
  // trash with the full path.
  const std::vector<Case> cases = {
      {"chosen Bin folder", {DisposalTarget::Kind::BinFolder, dir("bin")}, [](const fs::path&) {},
       dir("bin") / "files" / "a.jpg", absolute, ""},
      {"stage folder", {DisposalTarget::Kind::StageFolder, dir("stage")}, [](const fs::path&) {},
       dir("stage") / staged_relative_path(top / "photos" / "a.jpg"), "", ""},
      {"the volume's .Trash-uid", {DisposalTarget::Kind::DesktopTrash, home_trash}, [](const fs::path&) {},
       in_top_trash, "photos/a.jpg", "700"},
      {"a sticky shared .Trash",
       {DisposalTarget::Kind::DesktopTrash, home_trash},
       [&](const fs::path& t) { mkdir_mode(t / ".Trash", 01777); },
       top / ".Trash" / uid / "files" / "a.jpg", "photos/a.jpg", "700"},
      {"a shared .Trash without the sticky bit",
       {DisposalTarget::Kind::DesktopTrash, home_trash},
       [&](const fs::path& t) { mkdir_mode(t / ".Trash", 0777); }, in_top_trash, "photos/a.jpg", "700"},
      {"a shared .Trash that is a link",
       {DisposalTarget::Kind::DesktopTrash, home_trash},
       [&](const fs::path& t) {
         mkdir_mode(t / "elsewhere", 01777);
         fs::create_directory_symlink(t / "elsewhere", t / ".Trash");
       },
       in_top_trash, "photos/a.jpg", "700"},
      {"a planted .Trash-uid link",
       {DisposalTarget::Kind::DesktopTrash, home_trash},
       [&](const fs::path& t) {
         mkdir_mode(t / "elsewhere", 0777);
         fs::create_directory_symlink(t / "elsewhere", t / (".Trash-" + uid));
       },
       in_home, absolute, "700"},
      {"a .Trash-uid of another user",
       {DisposalTarget::Kind::DesktopTrash, home_trash},
       [&](const fs::path& t) {
         mkdir_mode(t / (".Trash-" + uid), 0700);
         (void)!::chown((t / (".Trash-" + uid)).c_str(), 65534, 65534);
       },
       in_home, absolute, "700"},
      {"a .Trash-uid others can write",
       {DisposalTarget::Kind::DesktopTrash, home_trash},
       [&](const fs::path& t) { mkdir_mode(t / (".Trash-" + uid), 0777); }, in_home, absolute, "700"},
      {"a root that reaches the volume through a link", {DisposalTarget::Kind::DesktopTrash, home_trash},
       [](const fs::path&) {}, in_top_trash, "photos/a.jpg", "700", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int exit_code = -1;
    auto seen = dispose_from_tmpfs(top, c.target, c.prepare, tmp_->path(), c.through_link, &exit_code);
    // A refused namespace skips the whole test rather than failing it.
    if (exit_code == morvane::testing::kChildSetupRefused) GTEST_SKIP() << "no private mount namespace here";
    ASSERT_EQ(exit_code, 0);
    EXPECT_EQ(seen["answer"], c.answer.string());
    EXPECT_EQ(seen["content"], "photo");
    if (!c.path.empty()) {
      EXPECT_EQ(seen["path"], c.path);
    }
    if (!c.trash_mode.empty()) {
      EXPECT_EQ(seen["trash-mode"], c.trash_mode);
    }
    EXPECT_EQ(seen["source"], "gone");
    EXPECT_EQ(seen["partials"], "0");
    EXPECT_EQ(seen["elsewhere"], "0");  // nothing went through a link
    // The tmpfs existed only in the child's namespace, but the home trash and the link live in the
    // shared temp dir, so they are removed between cases.
    fs::remove_all(dir("home"));
    fs::remove(dir("link"));
  }
}

TEST_F(Disposal, TrashListShowsWhatWentIntoTheHomeTrashAndAVolumesTrash) {
  if (!running_as_root()) GTEST_SKIP() << "mounting a tmpfs needs root";
  const fs::path top = fs::canonical(tmp_->path()) / "disk", data = dir("data");
  fs::create_directories(top);
  // Resolved in the parent, on the temp dir off the tmpfs, so it goes to the account's trash while
  // b.jpg goes to the volume's own.
  auto at_home = resolve("home a.jpg", "one");
  const auto report = morvane::testing::run_with_private_mounts([&](const morvane::testing::ChildVoice& child) {
    if (::mount("tmpfs", top.c_str(), "tmpfs", 0, "size=16m,mode=0755") != 0) child.fail("mount tmpfs");
    write_text(top / "photos" / "b.jpg", "two");
    auto on_volume = catalog::resolve_file_path(top / "photos", "b.jpg");
    if (!on_volume) child.fail("resolve");
    for (const catalog::ResolvedFile* file : {&at_home, &*on_volume})
      child.say("answer " + answer_text(remove_file_to_bin({DisposalTarget::Kind::DesktopTrash, data / "Trash"}, *file)));
    // trash-list looks at every mount it sees, so it runs inside this namespace.
    base::RunControl control;
    control.time_limit = std::chrono::seconds(60);
    // env sets XDG_DATA_HOME so trash-list reads the same account trash the disposals used.
    auto listed =
        base::run_process({"/usr/bin/env", {"XDG_DATA_HOME=" + data.string(), "trash-list"}}, std::nullopt, control);
    if (!listed) child.fail("trash-list: " + listed.error().message);
    child.say(listed->out);
    return 0;
  });
  if (report.exit_code == morvane::testing::kChildSetupRefused) GTEST_SKIP() << "no private mount namespace here";
  ASSERT_EQ(report.exit_code, 0) << report.output;
  const std::string uid = std::to_string(::geteuid());
  EXPECT_NE(report.output.find("answer " + (data / "Trash" / "files" / "home a.jpg").string() + "\n"), std::string::npos)
      << report.output;
  EXPECT_NE(report.output.find("answer " + (top / (".Trash-" + uid) / "files" / "b.jpg").string() + "\n"),
            std::string::npos)
      << report.output;
  // Each listed line is a date and time, then the original's full path.
  const std::string stamp = "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ";
  for (const fs::path& original : {root_ / "home a.jpg", top / "photos" / "b.jpg"}) {
    EXPECT_TRUE(std::regex_search(report.output, std::regex("(^|\\n)" + stamp + std::regex_replace(original.string(), std::regex("[.]"), "\\.") + "\\n")))
        << original << "\n" << report.output;
  }
}

// Each case runs the disposal in a child as nobody. It must fail with EACCES, keep the source, and
// leave no file, only folders, under its destination.
TEST_F(Disposal, WithoutWriteAccessNothingMovesAndNothingIsLeftBehind) {
  if (!running_as_root()) GTEST_SKIP() << "dropping to nobody needs root";
  // Lets nobody reach the folders below.
  ASSERT_EQ(::chmod(tmp_->path().c_str(), 0755), 0);
  auto owned_by_nobody = [](const fs::path& p) { ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0); };
  struct Case {
    const char* name;
    DisposalTarget::Kind kind;
    bool source_folder_ours;  // else only the file is nobody's
    bool destination_ours;
    std::deque<int> script;
  };
  const std::vector<Case> cases = {
      {"Bin folder not writable", DisposalTarget::Kind::BinFolder, true, false, {}},
      {"stage folder not writable", DisposalTarget::Kind::StageFolder, true, false, {}},
      // The copy is made, but the source's folder refuses the deletion: the
      // copy goes again and the file stays where it was.
      {"source not deletable after a copy", DisposalTarget::Kind::BinFolder, false, true, {EXDEV}},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own source and destination folders, so nothing carries over between cases.
    const fs::path source = dir("src") / std::to_string(round), out = dir("out") / std::to_string(round);
    ++round;
    write_text(source / "a.jpg", "photo");
    fs::create_directories(out / "files");
    fs::create_directories(out / "info");
    fs::permissions(dir("src"), fs::perms(0755));
    fs::permissions(dir("out"), fs::perms(0755));
    owned_by_nobody(source / "a.jpg");
    // Owning the source folder lets nobody remove the file from it; in the last case it cannot.
    if (c.source_folder_ours) owned_by_nobody(source);
    // Owning the destination is what lets nobody write there; the first two cases leave it to
    // root.
    if (c.destination_ours)
      for (const fs::path& p : {out, out / "files", out / "info"}) owned_by_nobody(p);
    auto file = catalog::resolve_file_path(source, "a.jpg");
    ASSERT_TRUE(file);
    const auto report = morvane::testing::run_in_child({.as_nobody = true}, [&](const morvane::testing::ChildVoice& child) {
      ScriptedRenames renames(c.script);
      child.say(answer_text(remove_file_to_bin({c.kind, out}, *file)));
      return 0;
    });
    if (report.exit_code == morvane::testing::kChildSetupRefused) GTEST_SKIP() << report.output;
    ASSERT_EQ(report.exit_code, 0) << report.output;
    EXPECT_TRUE(report.output.starts_with("error " + std::to_string(EACCES) + " ")) << report.output;
    EXPECT_EQ(read_text(source / "a.jpg"), "photo");
    std::vector<fs::path> left;
    for (const auto& entry : fs::recursive_directory_iterator(out))
      if (!entry.is_directory()) left.push_back(entry.path());
    EXPECT_EQ(left, std::vector<fs::path>{});
  }
}

TEST_F(Disposal, WhenEveryNumberedNameIsTakenNothingMoves) {
  const fs::path bin = dir("bin"), stage = dir("stage");
  const fs::path mirrored = (stage / staged_relative_path(root_ / "a.jpg")).parent_path();
  fs::create_directories(bin / "info");
  fs::create_directories(mirrored);
  // Every name from the plain one (n = 1) to number 9999 is taken, in the Bin by its sidecars
  // alone and in the stage by its files. Both disposals refuse, and nothing moves.
  for (int n = 1; n <= 9999; ++n) {
    // A sidecar alone holds a Bin name, since it is the sidecar that reserves it.
    std::ofstream(bin / "info" / (bin_candidate_name("a.jpg", n) + ".trashinfo"));
    std::ofstream(mirrored / stage_candidate_name("a.jpg", n));
  }
  struct Case {
    DisposalTarget target;
    const char* message;
  };
  for (const Case& c : {Case{{DisposalTarget::Kind::BinFolder, bin}, "the Bin has too many files of this name"},
                        Case{{DisposalTarget::Kind::StageFolder, stage},
                             "the stage folder has too many files of this name"}}) {
    auto file = resolve("a.jpg", "photo");
    auto refused = remove_file_to_bin(c.target, file);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.message);
    EXPECT_EQ(read_text(root_ / "a.jpg"), "photo");
  }
  EXPECT_FALSE(fs::exists(bin / "files" / "a.jpg"));
}

TEST_F(Disposal, AStagingLogThatCannotBeWrittenDoesNotFailTheMove) {
  const fs::path stage = dir("stage");
  fs::create_directories(stage / "morvane-staging-log.jsonl");  // a folder where the log belongs
  auto file = resolve("a.jpg", "photo");
  // The move is kept although the log cannot be written where a folder stands.
  auto staged = remove_file_to_bin({DisposalTarget::Kind::StageFolder, stage}, file);
  ASSERT_TRUE(staged) << staged.error().full_text();
  EXPECT_EQ(read_text(*staged), "photo");
  EXPECT_FALSE(fs::exists(root_ / "a.jpg"));
}

TEST(DisposalNames, NumberingEncodingAndMirroredPaths) {
  struct Numbered {
    const char* name;
    int n;
    const char* bin;
    const char* stage;
  };
  // The Bin puts ".n" before the last extension and the stage " (n)", and n = 1 gives the plain
  // name. A name with no dot, or with only a leading one, takes the number at its end.
  for (const Numbered& c : {Numbered{"a.jpg", 1, "a.jpg", "a.jpg"}, Numbered{"a.jpg", 2, "a.2.jpg", "a (2).jpg"},
                            Numbered{"a.tar.gz", 3, "a.tar.3.gz", "a.tar (3).gz"},
                            Numbered{"notes", 2, "notes.2", "notes (2)"},
                            Numbered{".hidden", 2, ".hidden.2", ".hidden (2)"},
                            Numbered{"a.jpg", 9999, "a.9999.jpg", "a (9999).jpg"}}) {
    EXPECT_EQ(bin_candidate_name(c.name, c.n), c.bin);
    EXPECT_EQ(stage_candidate_name(c.name, c.n), c.stage);
  }
  // Letters, digits, "-", "_", ".", "~" and "/" stay as they are; a space becomes %20.
  EXPECT_EQ(encode_trash_path("/home/a b/x-y_z.~1.jpg"), "/home/a%20b/x-y_z.~1.jpg");
  // UTF-8 bytes, "%" and ":" are encoded in uppercase hex.
  EXPECT_EQ(encode_trash_path("/p/\xC3\xA9%:"), "/p/%C3%A9%25%3A");
  EXPECT_EQ(trash_deletion_date(0), "1970-01-01T00:00:00");
  // The last second of a leap day.
  EXPECT_EQ(trash_deletion_date(951782400 + 86399), "2000-02-29T23:59:59");
  EXPECT_EQ(staged_relative_path("/home/a/x.jpg"), fs::path("home/a/x.jpg"));
  // "." is dropped and ".." becomes "_", so no component of the mirrored path is "..".
  EXPECT_EQ(staged_relative_path("/home/./a/../x.jpg"), fs::path("home/a/_/x.jpg"));
}

}  // namespace
}  // namespace morvane::agent
