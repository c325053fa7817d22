/*
 * Tests resolve_file_path and verify_file_content, which compare the file at a path relative to a
 * catalog folder with its catalogued size, modification time and BLAKE3 digest. Resolution refuses
 * any path that is not made of plain components and follows no link below the root. It sorts
 * failures into the Offline, Missing and Unreadable states, each with a fixed message.
 * Verification passes those refusals on and otherwise reports Verified, Unhashed, Modified or
 * Corrupted. The fixture gives each test a fresh temporary tree holding root/a/b and a sibling
 * outside folder.
 */
#include "morvane/catalog/verification/file_verification.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "morvane/base/files/file_util.h"

namespace morvane::catalog {
namespace {

namespace fs = std::filesystem;

// Writes the text as exact bytes and replaces any earlier content.
void write_text(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Builds the digest verify_file_content expects: the BLAKE3 bytes of the text, as a Blob.
Blob digest_of(std::string_view text) {
  const auto d = blake3_digest({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  return Blob(d.begin(), d.end());
}

std::int64_t mtime_ms_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  // Converts the stat time to milliseconds, so 1,600,000,000 s and 0 ns give 1,600,000,000,000.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

void set_mtime_secs(const fs::path& p, time_t secs) {
  // Sets both access and modification time to whole seconds, so a test can put a file's time back
  // after rewriting it.
  const struct timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Runs `body` in a child that gave up root, and returns what it wrote.
std::string as_unprivileged_user(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The group is dropped before the user, because once setuid succeeds the process may no longer
    // change its group. If either call fails, the body is not run and a fixed text is sent
    // instead, so the test only truly runs as another user when it starts as root.
    std::string out = (::setgid(65534) == 0 && ::setuid(65534) == 0) ? body() : "could not drop privileges";
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent has closed its write end, so the reads end when the child's copy closes at _exit,
  // after its one write.
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  // The exit status is not checked, and the result is only what the child wrote.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// The TempDir sits in an optional because it is made in SetUp, where ASSERT_TRUE can stop the test
// before anything is stored.
class FileVerificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = base::TempDir::create("morvane-verify");
    ASSERT_TRUE(made) << made.error();
    tmp_.emplace(std::move(*made));
    root_ = tmp_->path() / "root";
    fs::create_directories(root_ / "a" / "b");
    fs::create_directories(tmp_->path() / "outside");
  }
  const fs::path& root() const { return root_; }
  fs::path outside() const { return tmp_->path() / "outside"; }
  const fs::path& tmp_path() const { return tmp_->path(); }

 private:
  std::optional<base::TempDir> tmp_;
  fs::path root_;
};

TEST_F(FileVerificationTest, RelPathsThatAreNotPlainComponentsAreRefused) {
  write_text(root() / "a" / "b" / "x.jpg", "x");
  const std::string with_nul("a/\0x.jpg", 8);
  // Empty components, leading or trailing slashes, "." or ".." anywhere, and an embedded NUL are
  // all refused as Unreadable. The message echoes the path, and no size is given.
  for (const std::string& rel : std::vector<std::string>{"a//b/x.jpg", "a/b/", "/a/b/x.jpg", "./a/b/x.jpg",
                                                         "a/./b/x.jpg", "../root/a/b/x.jpg", "a/../a/b/x.jpg",
                                                         "a/b/..", ".", with_nul}) {
    auto got = resolve_file_path(root(), rel);
    ASSERT_FALSE(got) << rel;
    EXPECT_EQ(got.error().state, base::IntegrityState::Unreadable) << rel;
    EXPECT_EQ(got.error().message, "not a path inside the folder: " + rel) << rel;
    EXPECT_FALSE(got.error().size) << rel;
  }
  // The empty path has its own message.
  auto empty = resolve_file_path(root(), "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "empty path");
}

TEST_F(FileVerificationTest, BackslashAndColonAreOrdinaryNameCharacters) {
  // Only "/" separates components, so backslash and colon stay part of the leaf name.
  const std::string rel = "a/b/c:\\d.jpg";
  write_text(root() / "a" / "b" / "c:\\d.jpg", "bytes");
  auto got = resolve_file_path(root(), rel);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->leaf_name(), "c:\\d.jpg");
  EXPECT_EQ(got->path(), root() / "a" / "b" / "c:\\d.jpg");
  EXPECT_EQ(got->size(), 5u);
  // The record holds digest, size and modification time. A stored time of 0 still verifies here
  // because the digest and size match.
  const auto outcome = verify_file_content(root(), rel, {digest_of("bytes"), 5, 0});
  EXPECT_EQ(outcome.state, base::IntegrityState::Verified) << outcome.message;
}

TEST_F(FileVerificationTest, WhatIsNotARegularFileInsideTheFolderIsRefused) {
  write_text(root() / "a" / "in.jpg", "inside");
  write_text(outside() / "out.jpg", "outside");
  write_text(root() / "plain", "file");
  fs::create_symlink(outside() / "out.jpg", root() / "a" / "to_out.jpg");
  fs::create_symlink(root() / "a" / "in.jpg", root() / "a" / "to_in.jpg");
  fs::create_symlink(root() / "a" / "gone.jpg", root() / "a" / "dangling.jpg");
  fs::create_directory_symlink(outside(), root() / "linkdir");
  fs::create_directory_symlink(root() / "a", root() / "inner_linkdir");
  ASSERT_EQ(::mkfifo((root() / "a" / "pipe.jpg").c_str(), 0600), 0);

  struct Case {
    std::string rel;
    base::IntegrityState state;
    std::string message;
  };
  // A link to a file inside the folder reads as "not a regular file", while a dangling link or one
  // that points outward reads as leading outside. A missing folder on the way, or a regular file
  // used as a folder, makes the file Missing.
  const Case cases[] = {
      {"a/b", base::IntegrityState::Unreadable, "not a regular file"},
      {"a/pipe.jpg", base::IntegrityState::Unreadable, "not a regular file"},
      {"a/to_out.jpg", base::IntegrityState::Unreadable, "the path leads outside the folder"},
      {"a/dangling.jpg", base::IntegrityState::Unreadable, "the path leads outside the folder"},
      {"a/to_in.jpg", base::IntegrityState::Unreadable, "not a regular file"},
      // A link on the way is never followed, wherever it points.
      {"linkdir/out.jpg", base::IntegrityState::Unreadable, "the path leads outside the folder"},
      {"inner_linkdir/in.jpg", base::IntegrityState::Unreadable, "the path leads outside the folder"},
      {"a/nothing.jpg", base::IntegrityState::Missing, "the file is gone"},
      {"nodir/x.jpg", base::IntegrityState::Missing, "the file is gone"},
      {"plain/x.jpg", base::IntegrityState::Missing, "the file is gone"},
  };
  for (const Case& c : cases) {
    auto got = resolve_file_path(root(), c.rel);
    ASSERT_FALSE(got) << c.rel;
    EXPECT_EQ(got.error().state, c.state) << c.rel;
    EXPECT_EQ(got.error().message, c.message) << c.rel;
    // verify_file_content passes refusals on unchanged.
    EXPECT_EQ(verify_file_content(root(), c.rel, {digest_of("inside"), 6, 0}), got.error()) << c.rel;
  }
  // A plain file inside the folder resolves.
  EXPECT_TRUE(resolve_file_path(root(), "a/in.jpg"));
}

TEST_F(FileVerificationTest, AnUnreachableRootIsOfflineWhateverTheRelPath) {
  write_text(root() / "file", "x");
  // A missing root, or a root that is a file, is Offline before the relative path is looked at, so
  // even "" and "../etc/passwd" get this state.
  for (const fs::path& r : {root() / "unplugged", root() / "file"}) {
    for (const char* rel : {"a/x.jpg", "", "../etc/passwd"}) {
      auto got = resolve_file_path(r, rel);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().state, base::IntegrityState::Offline);
      EXPECT_EQ(got.error().message, "the folder is not reachable (drive unplugged or share not mounted)");
    }
  }
  // The root itself may be a link: it is the folder as configured.
  fs::create_directory_symlink(root(), outside() / "root_link");
  write_text(root() / "a" / "x.jpg", "x");
  // Links are refused only below the root, not within the root path itself.
  EXPECT_TRUE(resolve_file_path(outside() / "root_link", "a/x.jpg"));
}

TEST_F(FileVerificationTest, OutcomesOfTheComparison) {
  const fs::path file = root() / "a" / "f.jpg";
  write_text(file, "original bytes");
  // A fixed time lets the same time be written back after the bytes change.
  set_mtime_secs(file, 1'600'000'000);
  const std::int64_t mtime = mtime_ms_of(file);
  const Blob good = digest_of("original bytes");
  const std::uint64_t size = 14;

  // When all three values match, the file is Verified with an empty message, and the size, time
  // and digest are all filled in.
  auto verified = verify_file_content(root(), "a/f.jpg", {good, size, mtime});
  EXPECT_EQ(verified.state, base::IntegrityState::Verified);
  EXPECT_EQ(verified.message, "");
  EXPECT_EQ(verified.size, size);
  EXPECT_EQ(verified.mtime_ms, mtime);
  ASSERT_TRUE(verified.digest);
  EXPECT_EQ(Blob(verified.digest->begin(), verified.digest->end()), good);

  // Without a catalogued digest the result is Unhashed, and no digest is returned.
  auto unhashed = verify_file_content(root(), "a/f.jpg", {std::nullopt, size, mtime});
  EXPECT_EQ(unhashed.state, base::IntegrityState::Unhashed);
  EXPECT_EQ(unhashed.message, "the catalog has no exact hash for this file");
  EXPECT_FALSE(unhashed.digest);

  // A size other than the catalogued one is Modified; it reports the actual size and returns no
  // digest.
  auto bigger = verify_file_content(root(), "a/f.jpg", {good, size + 1, mtime});
  EXPECT_EQ(bigger.state, base::IntegrityState::Modified);
  EXPECT_EQ(bigger.message, "the file was modified or replaced since it was catalogued");
  EXPECT_EQ(bigger.size, size);
  EXPECT_FALSE(bigger.digest);

  // A digest of another length never verifies, even as a prefix.
  Blob short_digest(good.begin(), good.end() - 1);
  // Size and time still match, so this mismatch reads as Corrupted rather than Modified.
  EXPECT_EQ(verify_file_content(root(), "a/f.jpg", {short_digest, size, mtime}).state, base::IntegrityState::Corrupted);

  // Same size, other bytes, time kept: corruption. With a new time: modified.
  write_text(file, "ORIGINAL BYTES");
  set_mtime_secs(file, 1'600'000'000);
  // The same size and a restored time with other bytes give Corrupted, and the new digest is
  // returned.
  auto corrupted = verify_file_content(root(), "a/f.jpg", {good, size, mtime});
  EXPECT_EQ(corrupted.state, base::IntegrityState::Corrupted);
  EXPECT_EQ(corrupted.message,
            "the bytes differ although size and modification time are unchanged: possible corruption");
  ASSERT_TRUE(corrupted.digest);
  EXPECT_EQ(Blob(corrupted.digest->begin(), corrupted.digest->end()), digest_of("ORIGINAL BYTES"));
  set_mtime_secs(file, 1'700'000'000);
  auto modified = verify_file_content(root(), "a/f.jpg", {good, size, mtime});
  EXPECT_EQ(modified.state, base::IntegrityState::Modified);
  // The reported time is the file's new one in milliseconds: 1,700,000,000 s gives
  // 1,700,000,000,000.
  EXPECT_EQ(modified.mtime_ms, 1'700'000'000'000);
  EXPECT_TRUE(modified.digest);

  write_text(root() / "empty.jpg", "");
  // An empty file verifies against the digest of no bytes.
  EXPECT_EQ(verify_file_content(root(), "empty.jpg", {digest_of(""), 0, 0}).state, base::IntegrityState::Verified);
}

TEST_F(FileVerificationTest, AFileAppendedToWhileItIsHashedIsReportedAsChanging) {
  const fs::path file = root() / "grow.jpg";
  // Three hash blocks give the callback more than one call during the read.
  write_text(file, std::string(3 * kHashBlockBytes, 'g'));
  struct Probe {
    fs::path path;
    int calls = 0;
  } probe{file};
  // The callback receives the Probe through void*, and on its second call (when calls is 1) it
  // appends four bytes while hashing is under way.
  auto append_once = [](void* c) {
    auto* p = static_cast<Probe*>(c);
    if (p->calls++ == 1) {
      std::ofstream out(p->path, std::ios::binary | std::ios::app);
      out << "more";
    }
  };
  // Even though the size first matches the record, growth during the read gives Unreadable with no
  // size or digest, and the message asks for another try.
  const auto got = verify_file_content(root(), "grow.jpg", {Blob(32, 0), 3 * kHashBlockBytes, 0}, append_once, &probe);
  EXPECT_EQ(got.state, base::IntegrityState::Unreadable);
  EXPECT_EQ(got.message, "the file changed while it was read; try again");
  EXPECT_FALSE(got.size);
  EXPECT_FALSE(got.digest);
}

TEST_F(FileVerificationTest, AResolvedFileKeepsItsDirectoryWhenThePathIsSwappedForALink) {
  write_text(root() / "a" / "b" / "keep.jpg", "the catalogued file");
  write_text(outside() / "keep.jpg", "somebody else's file");
  // Resolution keeps hold of the directory it walked, so later use does not look the path up
  // again.
  auto resolved = resolve_file_path(root(), "a/b/keep.jpg");
  ASSERT_TRUE(resolved);
  // Between the check and the use, the folder is moved away and a link to
  // another place takes its name.
  fs::rename(root() / "a" / "b", root() / "a" / "b_old");
  fs::create_directory_symlink(outside(), root() / "a" / "b");
  // The open goes through the kept directory, so it reads the original file, now in b_old, and not
  // the file behind the new link.
  auto fd = resolved->open_for_reading();
  ASSERT_TRUE(fd) << fd.error().to_string();
  char buf[64] = {};
  const ssize_t n = ::read(fd->get(), buf, sizeof buf);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "the catalogued file");
  // Resolving again now refuses the link.
  EXPECT_EQ(resolve_file_path(root(), "a/b/keep.jpg").error().message, "the path leads outside the folder");

  // Another file renamed over the resolved name is not opened in its place.
  write_text(root() / "a" / "b_old" / "other.jpg", "replacement");
  fs::rename(root() / "a" / "b_old" / "other.jpg", root() / "a" / "b_old" / "keep.jpg");
  // The name now belongs to another file, and open_for_reading refuses it, so only the file that
  // was resolved can be opened.
  EXPECT_FALSE(resolved->open_for_reading());
}

TEST_F(FileVerificationTest, PermissionProblemsAreUnreadableWithTheSystemsWords) {
  write_text(root() / "a" / "b" / "locked.jpg", "locked");
  write_text(root() / "a" / "secret.jpg", "secret");
  ::chmod(tmp_path().c_str(), 0755);
  ::chmod(root().c_str(), 0755);
  ::chmod((root() / "a").c_str(), 0755);
  ::chmod((root() / "a" / "b").c_str(), 0700);  // not searchable by others
  ::chmod((root() / "a" / "secret.jpg").c_str(), 0600);
  // The child runs without root, so the mode bits set above apply: others cannot search b or read
  // secret.jpg.
  const std::string got = as_unprivileged_user([&] {
    const auto in_locked_dir = verify_file_content(root(), "a/b/locked.jpg", {digest_of("locked"), 6, 0});
    const auto unreadable_file = verify_file_content(root(), "a/secret.jpg", {digest_of("secret"), 6, 0});
    return std::string(integrity_state_text(in_locked_dir.state)) + "|" + in_locked_dir.message + "|" +
           std::string(integrity_state_text(unreadable_file.state)) + "|" + unreadable_file.message;
  });
  // A denied directory gives the system's bare text, while a denied file open comes back as an i/o
  // error that names the path.
  EXPECT_EQ(got, "unreadable|Permission denied|unreadable|i/o error: " + (root() / "a" / "secret.jpg").string() +
                     ": Permission denied");
}

}  // namespace
}  // namespace morvane::catalog
