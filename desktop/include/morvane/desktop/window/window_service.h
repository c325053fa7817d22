// The windows of the program as commands reach them: look a window up by
// its label, show it, give it the input focus, or build another window on
// the program's own page. The native window hands one to the state store
// when it opens; without a native window there is none, and commands that
// need one say so to the page.
//
// Every call may come from any thread; the work itself runs on the window's
// event loop and the caller waits for it. Once the loop has ended, calls
// fail instead of waiting.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace morvane::desktop {

// The label of the program's first window.
inline constexpr std::string_view kMainWindowLabel = "main";

struct WindowSpec {
  std::string label;
  // Appended to the page's origin: "/?compare=1" opens the page that way.
  std::string page;
  std::string title;
  // Inner sizes, in logical pixels.
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

class WindowService {
 public:
  virtual ~WindowService() = default;

  // Whether a window with this label is open.
  virtual bool exists(std::string_view label) = 0;
  virtual std::expected<void, std::string> show(std::string_view label) = 0;
  virtual std::expected<void, std::string> focus(std::string_view label) = 0;
  // Builds and shows the window; refused while one with its label is open.
  virtual std::expected<void, std::string> build(const WindowSpec& spec) = 0;
};

}  // namespace morvane::desktop
