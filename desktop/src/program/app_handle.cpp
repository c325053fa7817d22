// The application handle that commands receive.
#include "morvane/desktop/program/app_handle.h"

#include <unistd.h>

#include <system_error>

namespace morvane::desktop {

AppHandle::AppHandle(Setup setup) : setup_(std::move(setup)) {}

AppHandle::~AppHandle() = default;

void AppHandle::request_exit() {
  {
    std::lock_guard lock(mutex_);
    // Only the first call sets the flag and runs the exit callback; later calls return at once.
    if (exit_requested_) return;
    exit_requested_ = true;
  }
  // The callback runs after the lock is released, so it may call exit_requested() without
  // deadlocking.
  if (setup_.exit) setup_.exit();
}

bool AppHandle::exit_requested() const {
  std::lock_guard lock(mutex_);
  return exit_requested_;
}

base::Executor& AppHandle::executor() {
  // The executor is made on first use, and exactly once even when threads race here.
  std::call_once(executor_once_, [this] { executor_ = std::make_unique<base::Executor>(); });
  return *executor_;
}

std::filesystem::path default_resource_dir() {
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  // Gives an empty path when /proc/self/exe cannot be read or is not absolute. Otherwise, for
  // example, /opt/m/bin/prog gives /opt/m/share/morvane.
  if (error || !program.is_absolute()) return {};
  return program.parent_path().parent_path() / "share" / "morvane";
}

}  // namespace morvane::desktop
