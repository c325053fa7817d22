// The desktop program from start to exit.
//
// Start, in this order: the data folder and its lock; the bridge's port;
// the window, or the address line on standard output; the set-up hook on
// the command thread; then the bridge answers. Sync commands run one at a
// time on the command thread, after the hook; task commands run on the
// handle's executor; the window's loop runs on the calling (main) thread.
//
// The exit event (the window closed, quit_app, SIGINT or SIGTERM): no new
// sync command starts, the exit hook runs once, the window closes, event
// streams end, the bridge stops within a bound, and the exit code is 0.
// Running tasks are not waited for.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/desktop/bridge/invoke.h"
#include "morvane/desktop/program/app_handle.h"

namespace morvane::desktop {

struct DesktopOptions {
  bool no_window = false;
  std::optional<std::filesystem::path> data_dir;
  // The installation's resource folder; default_resource_dir() when empty.
  std::filesystem::path resource_dir;
  // After the exit event, end the process at once with code 0 instead of
  // returning (the program does; tests return).
  bool exit_process = false;
};

struct DesktopHooks {
  // Once, on the command thread, before any command; its error ends the start.
  std::function<std::expected<void, std::string>(AppHandle&)> setup;
  // Once, at the exit event, before the window closes.
  std::function<void(AppHandle&)> on_exit;
  // Once the bridge answers, with its token address (also when a window
  // shows the page and no address line is written).
  std::function<void(AppHandle&, const std::string& address)> serving;
  // The command handler: false when the name is not a command.
  std::function<bool(AppHandle&, Invoke&)> dispatch;
  // Opens an address with the system's handler (links the window sends
  // out); called from a thread of its own.
  std::function<void(const std::string& url)> open_external;
};

// Where the program's lines go: stdout's lines (the address) and stderr's.
struct DesktopOutput {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
};
DesktopOutput console_output();

inline constexpr std::string_view kAddressPrefix = "address: ";

// Runs the program until its exit event; answers the exit code: 0 after
// the exit event, 1 when the start fails (one line on `err`).
int run_desktop(const DesktopOptions& options, DesktopHooks hooks, DesktopOutput output = console_output());

}  // namespace morvane::desktop
