// The program's native window: WebKitGTK showing the bridge's page. It is
// optional at build time; without it, or without a display, the program
// prints its address instead.
//
// Everything here runs on the process's main thread, except quit().
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "morvane/desktop/window/window_service.h"

namespace morvane::desktop {

inline constexpr int kWindowWidth = 1280;
inline constexpr int kWindowHeight = 820;
inline constexpr int kWindowMinWidth = 860;
inline constexpr int kWindowMinHeight = 520;

// Whether this build has the window.
bool window_built();

struct WindowEvents {
  // The user closed the window.
  std::function<void()> closed;
  // A link to open with the system's handler (http, https, mailto, tel);
  // called on the main thread, so it must not wait for the handler.
  std::function<void(const std::string& url)> open_external;
  // One line for standard error.
  std::function<void(std::string_view line)> report;
};

// Whether a link goes to the system's handler: target _blank (a new-window
// request), or Ctrl or Shift held without Alt or Meta; and the address uses
// http, https, mailto or tel.
struct LinkActivation {
  bool new_window = false;
  bool control_or_shift = false;
  bool alt_or_meta = false;
};
bool opens_externally(const LinkActivation& activation, std::string_view url);
// Whether a navigation stays on the bridge's own origin ("http://127.0.0.1:<port>").
bool stays_on_page(std::string_view url, std::string_view origin);

class NativeWindow {
 public:
  // Sets GTK up on this thread and opens the main window on `address`
  // (the token address: the page trades it for its cookie). The error says
  // why no window can be opened.
  static std::expected<std::unique_ptr<NativeWindow>, std::string> open(const std::string& address,
                                                                        const std::string& origin,
                                                                        WindowEvents events);
  ~NativeWindow();
  NativeWindow(const NativeWindow&) = delete;
  NativeWindow& operator=(const NativeWindow&) = delete;

  // Runs the window's event loop until quit().
  void run();
  // Ends run(); safe from any thread, also before run() starts.
  void quit();
  // Closes the window (and every window built through windows()) and lets
  // GTK release it.
  void close();

  // The program's windows for commands: this one under kMainWindowLabel and
  // those built through the service. Its calls fail once run() has ended.
  std::shared_ptr<WindowService> windows();

  struct Impl;

 private:
  explicit NativeWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvane::desktop
