// The program's start, serve and exit sequence.
#include "morvane/desktop/program/run_desktop.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "morvane/desktop/bridge/bridge_server.h"
#include "morvane/desktop/program/command_thread.h"
#include "morvane/desktop/program/data_folder.h"
#include "morvane/desktop/program/exit_signals.h"
#include "morvane/desktop/window/native_window.h"

namespace morvane::desktop {

namespace {

// How long the exit waits for a sync command that is still running, and for
// the bridge's connections to end.
constexpr auto kCommandStopBound = std::chrono::seconds(10);
constexpr auto kBridgeStopBound = std::chrono::seconds(5);

void write_line(std::FILE* stream, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

// The exit request, from any thread, waited for on the main thread.
struct ExitGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool requested = false;
  NativeWindow* window = nullptr;

  void request() {
    NativeWindow* to_quit = nullptr;
    {
      std::lock_guard lock(mutex);
      requested = true;
      to_quit = window;
    }
    changed.notify_all();
    if (to_quit != nullptr) to_quit->quit();
  }
  void wait() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return requested; });
  }
};

}  // namespace

DesktopOutput console_output() {
  return DesktopOutput{.out = [](std::string_view line) { write_line(stdout, line); },
                       .err = [](std::string_view line) { write_line(stderr, line); }};
}

int run_desktop(const DesktopOptions& options, DesktopHooks hooks, DesktopOutput output) {
  const auto fail_build = [&](std::string_view why) {
    output.err("error while building Morvane: " + std::string(why));
    return 1;
  };

  // The folder's lock comes before anything that could touch the folder.
  const std::filesystem::path data_dir = desktop_data_folder(options.data_dir);
  if (auto made = make_data_folder(data_dir); !made) return fail_build(made.error());
  auto lock = DataFolderLock::acquire(data_dir);
  if (!lock) {
    if (lock.error().held_elsewhere) {
      output.err(lock.error().text);
      return 1;
    }
    return fail_build(lock.error().text);
  }

  auto bridge = BridgeServer::bind();
  if (!bridge) return fail_build(bridge.error());

  ExitGate gate;
  AppHandle app(AppHandle::Setup{
      .data_dir = data_dir,
      .resource_dir = options.resource_dir.empty() ? default_resource_dir() : options.resource_dir,
      .exit = [&gate] { gate.request(); }});

  auto signals = ExitSignals::watch([&app](int) { app.request_exit(); });
  if (!signals) return fail_build(signals.error());

  auto commands = CommandThread::start();
  if (!commands) return fail_build(commands.error());

  // The window, or the address line.
  std::unique_ptr<NativeWindow> window;
  if (!options.no_window) {
    WindowEvents events{
        .closed = [&app] { app.request_exit(); },
        .open_external =
            [open = hooks.open_external](const std::string& url) {
              if (!open) return;
              // The opener may wait for the handler; the window must not.
              try {
                std::thread([open, url] { open(url); }).detach();
              } catch (const std::system_error&) {
              }
            },
        .report = output.err,
    };
    auto opened = NativeWindow::open((*bridge)->address(), (*bridge)->secret().origin(), std::move(events));
    if (opened) {
      window = std::move(*opened);
    } else {
      output.err("Morvane opens no window: " + opened.error() + ". Open the address below in a browser.");
    }
  }
  if (!window) output.out(std::string(kAddressPrefix) + (*bridge)->address());
  // Commands reach the windows through the state store; without a window
  // there is nothing to hand over.
  if (window) app.state().manage<WindowService>(window->windows());
  {
    std::lock_guard guard(gate.mutex);
    gate.window = window.get();
  }

  // The set-up hook, before any command is answered.
  std::optional<std::string> setup_error;
  (*commands)->run_and_wait([&] {
    if (!hooks.setup) return;
    try {
      if (auto done = hooks.setup(app); !done) setup_error = done.error();
    } catch (const std::exception& error) {
      setup_error = error.what();
    }
  });
  if (setup_error) {
    output.err("Failed to setup app: " + *setup_error);
    (*commands)->close(kCommandStopBound);
    if (window) window->close();
    return 1;
  }

  CommandThread* command_thread = commands->get();
  auto dispatch = hooks.dispatch;
  auto served = (*bridge)->serve(
      [command_thread, &app, dispatch](Invoke invoke) {
        auto call = std::make_shared<Invoke>(std::move(invoke));
        command_thread->post([call, &app, dispatch](bool run) {
          if (!run) {
            call->answer.reject("Morvane is closing.");
            return;
          }
          bool handled = false;
          try {
            handled = dispatch && dispatch(app, *call);
          } catch (const std::exception& error) {
            call->answer.reject(std::string("The command failed unexpectedly: ") + error.what());
            return;
          }
          if (!handled) call->answer.answer(CommandAnswer::not_found(call->name));
        });
      },
      app.events());
  if (!served) return fail_build(served.error());
  if (hooks.serving) hooks.serving(app, (*bridge)->address());

  // Until the exit event.
  if (window) {
    window->run();
  }
  gate.wait();

  // The exit event: no sync command starts any more, the one running ends.
  if (!(*commands)->close(kCommandStopBound)) {
    output.err("A command was still running when Morvane closed.");
  }
  if (hooks.on_exit) {
    try {
      hooks.on_exit(app);
    } catch (const std::exception& error) {
      output.err(std::string("The exit hook failed: ") + error.what());
    }
  }
  {
    std::lock_guard guard(gate.mutex);
    gate.window = nullptr;
  }
  if (window) window->close();
  app.events().close();
  if (!(*bridge)->stop(kBridgeStopBound)) {
    output.err("The bridge did not stop in time; Morvane exits without waiting for it.");
  }
  signals->reset();
  if (options.exit_process) {
    // Tasks may still run on the handle's executor; they are not waited for.
    std::fflush(nullptr);
    ::_exit(0);
  }
  return 0;
}

}  // namespace morvane::desktop
