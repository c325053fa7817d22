// The desktop program's entry point: its command line, then the program.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "morvane/desktop/commands/dispatcher.h"
#include "morvane/desktop/opener/opener.h"
#include "morvane/desktop/program/desktop_setup.h"
#include "morvane/desktop/program/run_desktop.h"

int main(int argc, char** argv) {
  CLI::App cli{"Morvane: catalogues photo and video collections."};
  cli.name("morvane");
  bool no_window = false;
  std::string data_dir;
  cli.add_flag("--no-window", no_window, "Print the page's address instead of opening a window");
  cli.add_option("--data-dir", data_dir, "The data folder (default: $XDG_DATA_HOME/morvane)");
  // On --help or a parse error, CLI11_PARSE returns from main with CLI11's code before anything
  // starts.
  CLI11_PARSE(cli, argc, argv);

  morvane::desktop::DesktopOptions options;
  options.no_window = no_window;
  // An empty --data-dir counts as not given, leaving data_dir unset.
  if (!data_dir.empty()) options.data_dir = std::filesystem::path(data_dir);
  // With exit_process set, run_desktop ends the process itself after the exit event. The return
  // below is therefore reached after a failed start.
  options.exit_process = true;

  morvane::desktop::DesktopHooks hooks;
  hooks.setup = [](morvane::desktop::AppHandle& app) {
    return morvane::desktop::desktop_setup(app, morvane::desktop::console_output());
  };
  // The clean shutdown record comes with the program's telemetry.
  hooks.on_exit = [](morvane::desktop::AppHandle&) {};
  // Returns false when the name is not a command.
  hooks.dispatch = [](morvane::desktop::AppHandle& app, morvane::desktop::Invoke& invoke) {
    return morvane::desktop::dispatch_command(app, invoke);
  };
  // This runs on a thread of its own, and a failure only writes one line to stderr.
  hooks.open_external = [](const std::string& url) {
    if (auto opened = morvane::desktop::open_with_default_handler(url); !opened) {
      std::fprintf(stderr, "Morvane could not open a link: %s\n", opened.error().c_str());
    }
  };
  const int code = morvane::desktop::run_desktop(options, std::move(hooks));
  // Flushes every C stream so that lines already printed reach their files before main returns.
  std::fflush(nullptr);
  return code;
}
