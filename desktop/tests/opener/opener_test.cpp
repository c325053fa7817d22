#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "morvane/base/files/file_util.h"
#include "morvane/base/process/process.h"
#include "morvane/desktop/opener/opener.h"
#include "support/fake_desktop.h"
#include "wait_helpers.h"

using namespace morvane;
using namespace morvane::desktop;
namespace fs = std::filesystem;

namespace {

class OpenerTest : public ::testing::Test {
 protected:
  // value() throws if the temporary folder cannot be made, failing the test before any case runs.
  OpenerTest() : dir_(base::TempDir::create("opener").value()), desktop_(dir_.path() / "desktop") {}

  base::TempDir dir_;
  test_support::FakeDesktop desktop_;
};

// Maps success to an empty string so each case can compare errors as plain text.
std::string error_of(const std::expected<void, std::string>& r) { return r ? "" : r.error(); }

}  // namespace

TEST_F(OpenerTest, XdgOpenGetsTheTargetAsOneArgumentAndItsFailureIsTheError) {
  const struct {
    std::string target;
    int exit_code;
    std::string said;
    std::string error;  // empty: opened
    std::vector<std::string> opened;
  } cases[] = {
      {"https://example.org/a?b=c d", 0, "", "", {"https://example.org/a?b=c d"}},
      {"/data/a folder/f\xC3\xA9.jpg", 0, "", "", {"/data/a folder/f\xC3\xA9.jpg"}},
      {"/x", 4, "xdg-open: no method available for opening '/x'\n",
       "xdg-open could not open /x (exit code 4): xdg-open: no method available for opening '/x'", {"/x"}},
      {"/y", 3, "", "xdg-open could not open /y (exit code 3)", {"/y"}},
      // Never handed over as one of xdg-open's own options.
      {"--manual", 0, "", "cannot open \"--manual\": not a path or an address", {}},
      {"", 0, "", "cannot open \"\": not a path or an address", {}},
  };
  for (const auto& c : cases) {
    desktop_.answer_with(c.exit_code, c.said);
    // The target reaches xdg-open as one argument, even with spaces or non-ASCII bytes. A non-zero
    // exit makes an error holding the target, the exit code and the trimmed output. A target
    // starting with a dash, or an empty one, is refused before xdg-open runs, so nothing is
    // opened.
    EXPECT_EQ(error_of(open_with_default_handler(c.target)), c.error) << c.target;
    EXPECT_EQ(desktop_.take_opened(), c.opened) << c.target;
  }
}

TEST_F(OpenerTest, AHandlerStillRunningAfterFiveSecondsHasOpened) {
  // With the third argument given, exit code 9 does not become an error, unlike exit codes 3 and 4
  // in the previous test.
  desktop_.answer_with(9, "", 8);
  EXPECT_EQ(error_of(open_with_default_handler("https://example.org/")), "");
  EXPECT_EQ(desktop_.take_opened(), std::vector<std::string>{"https://example.org/"});
}

TEST_F(OpenerTest, WithoutXdgOpenTheErrorSaysSo) {
  // PATH points at a path with no xdg-open in it, so the lookup fails before anything runs.
  desktop_.env().set("PATH", (dir_.path() / "empty").native());
  EXPECT_EQ(error_of(open_with_default_handler("https://example.org/")),
            "xdg-open was not found; install xdg-utils to open files and links");
}

TEST_F(OpenerTest, RevealPathWithoutABusOpensTheFolderThatHoldsTheItem) {
  // The root is made canonical so the expected folders match the resolved form that reveal_path
  // opens.
  const fs::path root = fs::canonical(dir_.path());
  fs::create_directories(root / "pics" / "sub");
  ASSERT_TRUE(base::atomic_write_file(root / "pics" / "a b.jpg", "x"));
  fs::create_symlink(root / "gone", root / "dangling");
  const fs::path old_cwd = fs::current_path();
  // Changing the working folder lets the relative case resolve against root; it is set back after
  // the cases.
  fs::current_path(root);
  // A trailing slash on a folder still reveals its parent. A path through a regular file, or a
  // dangling link, counts as missing.
  const struct {
    std::string path;
    std::string error;
    std::vector<std::string> opened;
  } cases[] = {
      {(root / "pics" / "a b.jpg").native(), "", {(root / "pics").native()}},
      {"pics/a b.jpg", "", {(root / "pics").native()}},  // against the current folder
      {(root / "pics" / "sub").native() + "/", "", {(root / "pics").native()}},
      {"", "cannot make an empty path absolute", {}},
      {(root / "absent.jpg").native(), "path doesn't exist", {}},
      {(root / "pics" / "a b.jpg" / "x").native(), "path doesn't exist", {}},
      {(root / "dangling").native(), "path doesn't exist", {}},
  };
  for (const auto& c : cases) {
    desktop_.answer_with(0);
    EXPECT_EQ(error_of(reveal_path(c.path)), c.error) << c.path;
    EXPECT_EQ(desktop_.take_opened(), c.opened) << c.path;
  }
  fs::current_path(old_cwd);
}

TEST_F(OpenerTest, FileUris) {
  const struct {
    std::string path;
    std::string uri;
  } cases[] = {
      {"/a/b.jpg", "file:///a/b.jpg"},
      {"/a b/#1?%.jpg", "file:///a%20b/%231%3F%25.jpg"},
      {"/caf\xC3\xA9/x~_-.y", "file:///caf%C3%A9/x~_-.y"},
      {"/bad\xFF", "file:///bad%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_uri(c.path), c.uri) << c.path;
}

TEST_F(OpenerTest, APrivateBusFileManagerIsAskedToShowTheItem) {
  const fs::path bus_socket = dir_.path() / "bus";
  // A private bus on a socket in the temporary folder keeps the test off any real session bus.
  auto daemon = base::ChildProcess::spawn(
      {"/usr/bin/dbus-daemon", {"--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus_socket.native()}},
      base::StdinMode::Null);
  ASSERT_TRUE(daemon) << daemon.error().message;
  // Waits until the daemon has made its socket before pointing DBUS_SESSION_BUS_ADDRESS at it.
  ASSERT_TRUE(test_support::eventually([&] { return fs::exists(bus_socket); }));
  desktop_.env().set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus_socket.native());

  // Nobody has the file manager's name yet: the folder opens instead.
  const fs::path item = fs::canonical(dir_.path()) / "caf\xC3\xA9 1.jpg";
  ASSERT_TRUE(base::atomic_write_file(item, "x"));
  EXPECT_EQ(error_of(reveal_path(item.native())), "");
  EXPECT_EQ(desktop_.take_opened(), std::vector<std::string>{item.parent_path().native()});

  const fs::path shown = dir_.path() / "shown";
  auto manager = base::ChildProcess::spawn(
      {"/usr/bin/python3", {MORVANE_SOURCE_DIR "/desktop/tests/opener/fake_file_manager.py", shown.native()}},
      base::StdinMode::Null);
  ASSERT_TRUE(manager) << manager.error().message;
  ASSERT_TRUE(test_support::eventually([&] { return fs::exists(shown.native() + ".ready"); }));

  EXPECT_EQ(error_of(reveal_path(item.native())), "");
  EXPECT_EQ(base::read_file(shown).value_or(""), file_uri(item) + "\n");
  EXPECT_EQ(file_uri(item).substr(file_uri(item).rfind('/')), "/caf%C3%A9%201.jpg");
  EXPECT_TRUE(desktop_.take_opened().empty());
}
