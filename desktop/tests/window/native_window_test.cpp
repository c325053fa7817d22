#include "morvane/desktop/window/native_window.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <optional>
#include <string>

#include "morvane/base/files/file_util.h"
#include "morvane/base/process/process.h"
#include "support/fake_desktop.h"
#include "support/running_morvane.h"
#include "support/virtual_display.h"
#include "support/wait_helpers.h"

#ifdef MORVANE_XVFB
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#endif

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;

TEST(WindowLinks, OnlyNewWindowOrModifiedLinksOfFourSchemesGoOut) {
  const LinkActivation plain{}, blank{.new_window = true}, ctrl{.control_or_shift = true},
      blank_alt{.new_window = true, .alt_or_meta = true};
  struct Case {
    LinkActivation how;
    const char* url;
    bool out;
  } cases[] = {
      {blank, "https://example.org/a", true},
      {blank, "HTTP://example.org/", true},
      {blank, "mailto:someone@example.org", true},
      {blank, "tel:+441234", true},
      {ctrl, "https://example.org/", true},
      {plain, "https://example.org/", false},
      {blank_alt, "https://example.org/", false},
      {blank, "file:///etc/passwd", false},
      {blank, "javascript:alert(1)", false},
      {blank, "ftp://example.org/", false},
      {blank, "https", false},
      {ctrl, "smb://server/share", false},
  };
  for (const auto& c : cases) EXPECT_EQ(opens_externally(c.how, c.url), c.out) << c.url;

  const std::string origin = "http://127.0.0.1:8080";
  EXPECT_TRUE(stays_on_page("http://127.0.0.1:8080/", origin));
  EXPECT_TRUE(stays_on_page("http://127.0.0.1:8080", origin));
  EXPECT_TRUE(stays_on_page("http://127.0.0.1:8080/ipc/x?y", origin));
  EXPECT_FALSE(stays_on_page("http://127.0.0.1:80800/", origin));
  EXPECT_FALSE(stays_on_page("http://127.0.0.1:8080@attacker.example/", origin));
  EXPECT_FALSE(stays_on_page("https://example.org/", origin));
}

#ifdef MORVANE_XVFB

using testing::find_window;
using testing::VirtualDisplay;

void press(Display* display, KeySym key) {
  const KeyCode code = XKeysymToKeycode(display, key);
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  XFlush(display);
}

TEST(NativeWindow, LoadsThePageSendsABlankLinkOutAndClosingEndsTheProgram) {
  ASSERT_TRUE(window_built());
  auto tmp = base::TempDir::create("native-window");
  ASSERT_TRUE(tmp) << tmp.error();
  const fs::path root = tmp->path();

  auto display = VirtualDisplay::start();
  ASSERT_TRUE(display) << "Xvfb did not start";
  test_support::FakeDesktop fake(root / "desktop");
  fake.env().set("DISPLAY", display->name());
  fake.env().set("WAYLAND_DISPLAY", std::nullopt);
  fake.env().set("NO_AT_BRIDGE", "1");

  auto child = base::ChildProcess::spawn({testing::kMorvaneProgram, {"--data-dir", (root / "data").native()}},
                                         base::StdinMode::Null);
  ASSERT_TRUE(child);
  testing::RunningMorvane running = testing::RunningMorvane::adopt(std::move(*child));
  ASSERT_TRUE(running.stderr_says("The window loaded the page.")) << running.stderr_so_far();

  Display* x = XOpenDisplay(display->name().c_str());
  ASSERT_NE(x, nullptr);
  Window window = 0;
  ASSERT_TRUE(test_support::eventually([&] { return (window = find_window(x, DefaultRootWindow(x), "Morvane")) != 0; }));
  XWindowAttributes attributes{};
  ASSERT_TRUE(XGetWindowAttributes(x, window, &attributes));
  EXPECT_EQ(attributes.width, kWindowWidth);
  EXPECT_EQ(attributes.height, kWindowHeight);
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(x, window, &hints, &supplied));
  EXPECT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, kWindowMinWidth);
  EXPECT_EQ(hints.min_height, kWindowMinHeight);

  // Focus the page with a click on its empty lower part, then reach the
  // first link (target _blank) with Tab and follow it with Return.
  int x_at = 0, y_at = 0;
  Window ignored = 0;
  XTranslateCoordinates(x, window, DefaultRootWindow(x), 0, 0, &x_at, &y_at, &ignored);
  XTestFakeMotionEvent(x, DefaultScreen(x), x_at + attributes.width / 2, y_at + attributes.height - 40, CurrentTime);
  XTestFakeButtonEvent(x, 1, True, CurrentTime);
  XTestFakeButtonEvent(x, 1, False, CurrentTime);
  XFlush(x);
  std::vector<std::string> opened;
  EXPECT_TRUE(test_support::eventually(
      [&] {
        press(x, XK_Tab);
        press(x, XK_Return);
        for (auto& line : fake.take_opened()) opened.push_back(line);
        return !opened.empty();
      },
      std::chrono::seconds(30), std::chrono::milliseconds(500)));
  ASSERT_FALSE(opened.empty());
  EXPECT_EQ(opened.front(), "https://webkitgtk.org/");

  // Closing the window is the exit event.
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = window;
  close.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  XSendEvent(x, window, False, NoEventMask, &close);
  XFlush(x);
  EXPECT_EQ(running.child().wait(), 0u);
  XCloseDisplay(x);
  // With a window there is no address line.
  EXPECT_EQ(testing::read_some(running.child().stdout_fd(), std::chrono::seconds(1)), "");
}

#else

TEST(NativeWindow, LoadsThePageSendsABlankLinkOutAndClosingEndsTheProgram) {
  GTEST_SKIP() << "This build has no window: WebKitGTK 4.1 was not found when it was configured.";
}

#endif

}  // namespace
}  // namespace morvane::desktop
