// The compare window in a program that has its native window: the program
// runs in this process on a virtual display, and the page's calls and
// events go through the real bridge.
#include "morvane/desktop/commands/compare_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvane/base/files/file_util.h"
#include "morvane/desktop/commands/dispatcher.h"
#include "morvane/desktop/library/library_folder.h"
#include "morvane/desktop/program/run_desktop.h"
#include "morvane/desktop/state/app_state.h"
#include "morvane/desktop/window/native_window.h"
#include "support/bridge_client.h"
#include "support/fake_desktop.h"
#include "support/virtual_display.h"
#include "support/wait_helpers.h"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(CompareWindowSpec, IsTheComparePageInASecondWindowOfItsOwnSize) {
  const WindowSpec spec = compare_window_spec();
  EXPECT_EQ(spec.label, "compare");
  EXPECT_EQ(spec.page, "/?compare=1");
  EXPECT_EQ(spec.title, "Compare \xC2\xB7 Morvane");
  EXPECT_EQ(std::vector<int>({spec.width, spec.height, spec.min_width, spec.min_height}),
            std::vector<int>({1280, 820, 760, 520}));
}

#ifdef MORVANE_XVFB

using testing::collect_windows;
using testing::Page;
using testing::VirtualDisplay;

// WebKit starts its processes for the first window; a loaded machine is slow.
constexpr std::chrono::seconds kPatience{60};

std::vector<Window> compare_windows(Display* x) {
  std::vector<Window> found;
  collect_windows(x, DefaultRootWindow(x), compare_window_spec().title, found);
  // GTK may name a frame and its client alike: count top-level clients once.
  std::vector<Window> clients;
  for (Window w : found) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(x, w, &a) && a.map_state == IsViewable) clients.push_back(w);
  }
  return clients;
}

TEST(CompareWindow, TwoOpensLeaveOneWindowAndTheSecondTellsThePage) {
  ASSERT_TRUE(window_built());
  auto tmp = base::TempDir::create("compare-window");
  ASSERT_TRUE(tmp) << tmp.error();
  const fs::path data = tmp->path() / "data";
  auto display = VirtualDisplay::start();
  ASSERT_TRUE(display) << "Xvfb did not start";
  test_support::ScopedEnv env;
  env.set("DISPLAY", display->name());
  env.set("WAYLAND_DISPLAY", std::nullopt);
  env.set("NO_AT_BRIDGE", "1");

  std::mutex lines_mutex;
  std::string lines;
  DesktopOutput output{.out = [](std::string_view) {},
                       .err = [&](std::string_view line) {
                         std::lock_guard lock(lines_mutex);
                         lines.append(line).push_back('\n');
                       }};
  const auto said = [&](const std::string& needle) {
    std::lock_guard lock(lines_mutex);
    return lines.find(needle) != std::string::npos;
  };

  std::promise<std::pair<AppHandle*, std::string>> serving;
  auto serving_future = serving.get_future();
  DesktopHooks hooks;
  hooks.setup = [&](AppHandle& app) -> std::expected<void, std::string> {
    AppStateInit init;
    init.data_dir = data;
    init.default_library_dir = data;
    init.library_paths = library_paths_for(data);
    app.state().manage(std::make_shared<AppState>(std::move(init)));
    return {};
  };
  hooks.dispatch = [](AppHandle& app, Invoke& invoke) { return dispatch_command(app, invoke); };
  hooks.serving = [&](AppHandle& app, const std::string& address) { serving.set_value({&app, address}); };

  std::thread page_side([&] {
    auto [app, address] = serving_future.get();
    if (app == nullptr) return;  // the program did not start
    // Whatever happens below, the program ends.
    struct Exit {
      AppHandle* app;
      ~Exit() { app->request_exit(); }
    } exit{app};

    const auto page = Page::from_address(address);
    ASSERT_TRUE(page) << address;
    testing::EventReader events(*page);
    ASSERT_TRUE(events.read_until(": open"));
    Display* x = XOpenDisplay(display->name().c_str());
    ASSERT_NE(x, nullptr);

    const json first = {{"a", {{"kind", "image"}}}, {"b", {{"kind", "video"}}}, {"score", 97}};
    const json second = {{"a", {{"kind", "Video"}}}, {"b", json::object()}, {"groupId", 4}};
    // The page asks for the compare window from inside the main window, which
    // by then holds the run's cookie that the related view shares; wait for
    // that load before asking from here.
    ASSERT_TRUE(test_support::eventually([&] { return said("The window loaded the page."); }, kPatience)) << lines;
    auto opened = page->invoke("open_compare_window", json{{"session", first}}.dump());
    EXPECT_EQ(opened.status, 200) << opened.body;
    EXPECT_EQ(opened.body, "null");
    EXPECT_TRUE(test_support::eventually([&] { return compare_windows(x).size() == 1; }, kPatience));
    EXPECT_TRUE(test_support::eventually([&] { return said("The window \"compare\" loaded the page."); }, kPatience))
        << lines;
    EXPECT_EQ(json::parse(page->invoke("get_compare_session").body), first);

    // The window is open: the second call stores, tells the pages and
    // brings the window forward without building another.
    opened = page->invoke("open_compare_window", json{{"session", second}}.dump());
    EXPECT_EQ(opened.status, 200) << opened.body;
    EXPECT_TRUE(events.read_until("event: compare-session"));
    EXPECT_EQ(events.data_of("compare-session"), std::vector<std::string>{"null"});
    EXPECT_EQ(compare_windows(x).size(), 1u);
    EXPECT_EQ(json::parse(page->invoke("get_compare_session").body), second);

    // Closed by the user, it is built again at its first size.
    const auto windows = compare_windows(x);
    ASSERT_EQ(windows.size(), 1u);
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = windows.front();
    close.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    close.xclient.data.l[1] = CurrentTime;
    XSendEvent(x, windows.front(), False, NoEventMask, &close);
    XFlush(x);
    EXPECT_TRUE(test_support::eventually([&] { return compare_windows(x).empty(); }, kPatience));
    opened = page->invoke("open_compare_window", json{{"session", 3}}.dump());
    EXPECT_EQ(opened.status, 200) << opened.body;
    EXPECT_TRUE(test_support::eventually([&] { return compare_windows(x).size() == 1; }, kPatience));
    const auto again = compare_windows(x);
    if (again.size() == 1) {
      XWindowAttributes a{};
      ASSERT_TRUE(XGetWindowAttributes(x, again.front(), &a));
      EXPECT_EQ(std::pair(a.width, a.height), std::pair(1280, 820));
      XSizeHints hints{};
      long supplied = 0;
      ASSERT_TRUE(XGetWMNormalHints(x, again.front(), &hints, &supplied));
      EXPECT_EQ(std::pair(hints.min_width, hints.min_height), std::pair(760, 520));
    }
    // The main window is still there, and the closed one sent nothing.
    EXPECT_NE(testing::find_window(x, DefaultRootWindow(x), "Morvane"), 0u);
    EXPECT_EQ(events.data_of("compare-session").size(), 1u);
    XCloseDisplay(x);
  });

  DesktopOptions options;
  options.data_dir = data;
  const int code = run_desktop(options, std::move(hooks), output);
  try {
    serving.set_value({nullptr, ""});
  } catch (const std::future_error&) {
    // It served; the page side has its address.
  }
  page_side.join();
  EXPECT_EQ(code, 0) << lines;
}

#endif

}  // namespace
}  // namespace morvane::desktop
