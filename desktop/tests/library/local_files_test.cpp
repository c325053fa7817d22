// Catalogued files resolved on this computer, on real folders: joined
// relative paths (only "/" separates), every check state of a resolution
// with its message, percent decoding, and access roots turned into local
// paths through a mount-table fixture and a GVfs folder.
#include "morvane/desktop/library/local_files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "library_fixture.h"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;

using base::IntegrityState;
using testing::LibraryTest;

class LocalFilesTest : public LibraryTest {
 protected:
  fs::path folder() const { return dir() / "photos"; }
};

// Each "/"-separated part must be non-empty and neither "." nor "..", and the path may not start
// with "/". Backslashes, colons and drive-like prefixes are kept as ordinary name characters.
TEST_F(LocalFilesTest, JoinAppendsOrdinaryPartsAndRefusesTheRest) {
  struct Case {
    std::string rel_path;
    std::optional<fs::path> joined;  // relative to the folder; nullopt: refused
  };
  // "a/" and "a//b.jpg" fail because of an empty part. The length-7 string keeps its NUL byte,
  // which is also refused.
  const std::vector<Case> cases = {
      {"2020/summer trip/a b.jpg", fs::path("2020") / "summer trip" / "a b.jpg"},
      {"a\\b.jpg", fs::path("a\\b.jpg")},
      {"12:30.jpg", fs::path("12:30.jpg")},
      {"C:/x.jpg", fs::path("C:") / "x.jpg"},
      {"..a/b..", fs::path("..a") / "b.."},
      {"./a.jpg", std::nullopt},
      {"a/../b.jpg", std::nullopt},
      {"..", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"a//b.jpg", std::nullopt},
      {"a/", std::nullopt},
      {"a/.", std::nullopt},
      {std::string("a\0b.jpg", 7), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel_path);
    auto joined = join_inside_folder(folder(), c.rel_path);
    if (c.joined) {
      ASSERT_TRUE(joined) << joined.error();
      EXPECT_EQ(*joined, folder() / *c.joined);
    } else {
      ASSERT_FALSE(joined);
      EXPECT_EQ(joined.error(), "not a path inside the folder: " + c.rel_path);
    }
  }
  auto empty = join_inside_folder(folder(), "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "empty path");
}

// A resolution succeeds only for a regular file reached without leaving the folder. Links are not
// followed as a way in: the inside link is "not a regular file" and the outside link leads
// outside.
TEST_F(LocalFilesTest, ResolutionStatesAndMessages) {
  testing::write_text(folder() / "2020" / "a b.jpg", "12345");
  testing::write_text(folder() / "a\\b.jpg", "x");
  testing::write_text(folder() / "12:30.jpg", "xyz");
  testing::write_text(dir() / "elsewhere" / "secret.jpg", "secret");
  testing::write_text(folder() / "inside.jpg", "in");
  // out.jpg and the directory link "away" lead outside the folder, while in-link.jpg points to a
  // file inside it. These separate the outside message from the not-regular one.
  fs::create_symlink(dir() / "elsewhere" / "secret.jpg", folder() / "out.jpg");
  fs::create_symlink(folder() / "inside.jpg", folder() / "in-link.jpg");
  fs::create_directory_symlink(dir() / "elsewhere", folder() / "away");
  ASSERT_EQ(::mkfifo((folder() / "pipe.jpg").c_str(), 0600), 0);

  const std::string outside = "the path leads outside the folder";
  const std::string not_regular = "not a regular file";
  struct Case {
    std::string rel_path;
    std::optional<std::uintmax_t> size;  // resolved
    IntegrityState state = IntegrityState::Unreadable;
    std::string message;
  };
  // A name under a regular file ("2020/a b.jpg/x") counts as gone, not as unreadable. A ".." path
  // fails at joining and carries the join message.
  const std::vector<Case> cases = {
      {"2020/a b.jpg", 5, IntegrityState::Verified, ""},
      {"a\\b.jpg", 1, IntegrityState::Verified, ""},
      {"12:30.jpg", 3, IntegrityState::Verified, ""},
      {"2020/gone.jpg", std::nullopt, IntegrityState::Missing, "the file is gone"},
      {"nowhere/gone.jpg", std::nullopt, IntegrityState::Missing, "the file is gone"},
      {"2020/a b.jpg/x", std::nullopt, IntegrityState::Missing, "the file is gone"},
      {"2020", std::nullopt, IntegrityState::Unreadable, not_regular},
      {"pipe.jpg", std::nullopt, IntegrityState::Unreadable, not_regular},
      {"out.jpg", std::nullopt, IntegrityState::Unreadable, outside},
      {"in-link.jpg", std::nullopt, IntegrityState::Unreadable, not_regular},
      {"away/secret.jpg", std::nullopt, IntegrityState::Unreadable, outside},
      {"../elsewhere/secret.jpg", std::nullopt, IntegrityState::Unreadable,
       "not a path inside the folder: ../elsewhere/secret.jpg"},
      {"", std::nullopt, IntegrityState::Unreadable, "empty path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel_path);
    auto resolved = resolve_local_file(folder(), c.rel_path);
    if (c.size) {
      ASSERT_TRUE(resolved) << resolved.error().message;
      // The resolved path is the joined path itself, not a symlink target, and its size matches
      // the file on disk.
      EXPECT_EQ(resolved->path(), *join_inside_folder(folder(), c.rel_path));
      EXPECT_EQ(resolved->size(), *c.size);
      EXPECT_EQ(resolved->size(), fs::file_size(resolved->path()));
    } else {
      ASSERT_FALSE(resolved);
      EXPECT_EQ(resolved.error().state, c.state);
      EXPECT_EQ(resolved.error().message, c.message);
    }
  }
}

// A folder that is missing, or is a plain file, gives Offline even for "../x" and "", so the
// folder check comes before path validation.
TEST_F(LocalFilesTest, UnreachableFolderIsOfflineBeforeAnyOtherCheck) {
  testing::write_text(folder() / "a.jpg", "x");
  testing::write_text(dir() / "plain-file", "x");
  fs::rename(folder(), dir() / "renamed-away");
  for (const fs::path& root : {folder(), dir() / "plain-file"}) {
    for (const char* rel_path : {"a.jpg", "../x", ""}) {
      SCOPED_TRACE(root.string() + " " + rel_path);
      auto resolved = resolve_local_file(root, rel_path);
      ASSERT_FALSE(resolved);
      EXPECT_EQ(resolved.error().state, IntegrityState::Offline);
      EXPECT_EQ(resolved.error().message, "the folder is not reachable (drive unplugged or share not mounted)");
    }
  }
}

// Only complete %XX pairs with hex digits of either case are decoded; a lone or broken escape
// stays as written. In "%%41" the first "%" stays and "%41" becomes "A". If the decoded bytes are
// not valid UTF-8, the whole text is returned undecoded.
TEST(LocalFilesPercentDecoding, EscapesAndTheirLimits) {
  struct Case {
    std::string text, decoded;
  };
  const std::vector<Case> cases = {
      {"My%20Trips", "My Trips"},
      {"%C3%A9t%c3%a9", "\u00e9t\u00e9"},
      {"100%", "100%"},
      {"a%2", "a%2"},
      {"%zz%2g", "%zz%2g"},
      {"%%41", "%A"},
      {"%FF", "%FF"},                  // not UTF-8 once decoded: undecoded
      {"x%20%C3", "x%20%C3"},          // a cut sequence: the whole text undecoded
      {"a%2Fb", "a/b"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(percent_decode_text(c.text), c.decoded);
  }
}

class LocalFilesAccessRootTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // Two mounts of one share (the later one is visible), a share whose
    // name holds a blank, and a local disk.
    testing::write_text(dir() / "mountinfo",
                        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                        "40 22 0:50 / /mnt/old rw,relatime shared:2 - cifs //nas.local/Photos rw,vers=3.1.1\n"
                        "41 22 0:51 / /mnt/nas rw,relatime shared:3 - cifs //NAS.LOCAL/Photos rw,vers=3.1.1\n"
                        "42 22 0:52 / /mnt/my\\040share rw,relatime shared:4 - cifs //nas.local/Holiday\\040Pics rw\n"
                        "43 22 0:53 / /mnt/backup rw,relatime shared:5 - smb3 //backup/archive/ rw\n");
    // The folder name follows GVfs's "smb-share:server=…,share=…" form and serves shares missing
    // from the mount table.
    fs::create_directories(dir() / "gvfs" / "smb-share:server=fileserver,share=media");
    shares_.mountinfo = dir() / "mountinfo";
    shares_.gvfs = dir() / "gvfs";
  }
  ShareLocations shares_;
};

TEST_F(LocalFilesAccessRootTest, UrlsBecomeLocalPathsWhereMounted) {
  const fs::path gvfs_share = dir() / "gvfs" / "smb-share:server=fileserver,share=media";
  struct Case {
    std::string text;
    std::optional<fs::path> path;
  };
  // Schemes and host names compare without case, and user and port are dropped. The later mount of
  // //nas.local/Photos wins, and path parts are percent-decoded with repeated slashes collapsed. A
  // URL without a share, with ".." (even encoded), or with another scheme gives nullopt.
  const std::vector<Case> cases = {
      {"/home/u/Pictures", fs::path("/home/u/Pictures")},
      {"relative\\folder:x", fs::path("relative\\folder:x")},
      {"SMB://someone@nas.local:445/Photos/My%20Trips/2020/", fs::path("/mnt/nas/My Trips/2020")},
      {"cifs://Nas.Local/Photos", fs::path("/mnt/nas")},
      {"smb://nas.local/Photos//a///b", fs::path("/mnt/nas/a/b")},
      {"smb://nas.local/Holiday%20Pics/x", fs::path("/mnt/my share/x")},
      {"smb://backup/archive", fs::path("/mnt/backup")},
      {"smb://FileServer/media/2021/a", gvfs_share / "2021" / "a"},
      {"smb://nas.local/", std::nullopt},
      {"smb://nas.local", std::nullopt},
      {"smb://user@/Photos", std::nullopt},
      {"smb://elsewhere/Photos/x", std::nullopt},
      {"smb://nas.local/Photos/../../etc", std::nullopt},
      {"smb://nas.local/Photos/%2e%2e/etc", std::nullopt},
      {"file://localhost/C:/x", fs::path("/C:/x")},
      {"file:///home/u/My%20Pics", fs::path("/home/u/My Pics")},
      {"FILE:///srv/a", fs::path("/srv/a")},
      {"https://example.com/photos", std::nullopt},
      {"://nothing", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(access_root_to_local_path(c.text, shares_), c.path);
  }
}

TEST_F(LocalFilesAccessRootTest, WithoutMountsOrGvfsSharesGiveNothing) {
  // The mount table file is absent and gvfs is left unset, so share URLs resolve to nothing, while
  // a plain path is still returned unchanged.
  ShareLocations none;
  none.mountinfo = dir() / "absent-mountinfo";
  EXPECT_EQ(access_root_to_local_path("smb://nas.local/Photos", none), std::nullopt);
  EXPECT_EQ(access_root_to_local_path("smb://fileserver/media", none), std::nullopt);
  EXPECT_EQ(access_root_to_local_path("/plain", none), fs::path("/plain"));
}

}  // namespace
}  // namespace morvane::desktop
