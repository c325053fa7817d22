// A virtual X server of a test's own (Xvfb on a free display) and ways to
// find the program's windows on it by their titles.
#pragma once

#ifdef MORVANE_XVFB

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <optional>
#include <string>
#include <vector>

#include "morvane/base/process/process.h"

namespace morvane::desktop::testing {

// A virtual X server of the test's own, on a free display.
class VirtualDisplay {
 public:
  static std::optional<VirtualDisplay> start() {
    // Xvfb writes the display number it took to its standard output.
    auto child = base::ChildProcess::spawn(
        {"/bin/sh", {"-c", std::string("exec ") + MORVANE_XVFB +
                               " -displayfd 1 -screen 0 1600x1000x24 -nolisten tcp -noreset 2>/dev/null"}},
        base::StdinMode::Null);
    if (!child) return std::nullopt;
    std::string number;
    char c = 0;
    while (true) {
      pollfd p{child->stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) break;
      if (::read(child->stdout_fd(), &c, 1) != 1 || c == '\n') break;
      number.push_back(c);
    }
    if (number.empty()) return std::nullopt;
    VirtualDisplay display(std::move(*child), ":" + number);
    return display;
  }
  VirtualDisplay(VirtualDisplay&&) = default;
  ~VirtualDisplay() {
    if (!server_.reaped()) server_.kill_group(SIGTERM);
  }
  const std::string& name() const { return name_; }

 private:
  VirtualDisplay(base::ChildProcess server, std::string name) : server_(std::move(server)), name_(std::move(name)) {}
  base::ChildProcess server_;
  std::string name_;
};

// A window's title: _NET_WM_NAME (UTF-8) when set, else WM_NAME.
inline std::optional<std::string> window_title(Display* display, Window window) {
  const Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &items, &after, &data) ==
          Success &&
      data != nullptr) {
    std::string title(reinterpret_cast<const char*>(data), items);
    XFree(data);
    if (type == utf8) return title;
  }
  char* name = nullptr;
  if (XFetchName(display, window, &name) && name != nullptr) {
    std::string title(name);
    XFree(name);
    return title;
  }
  return std::nullopt;
}

// Every window under `from` (itself included) whose title is `title`.
inline void collect_windows(Display* display, Window from, const std::string& title, std::vector<Window>& found) {
  if (window_title(display, from) == title) found.push_back(from);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, from, &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i) collect_windows(display, children[i], title, found);
    if (children != nullptr) XFree(children);
  }
}

// The first window whose title is `title`, or 0.
inline Window find_window(Display* display, Window from, const std::string& title) {
  std::vector<Window> found;
  collect_windows(display, from, title, found);
  return found.empty() ? 0 : found.front();
}

}  // namespace morvane::desktop::testing

#endif
