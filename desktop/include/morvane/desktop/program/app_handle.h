// What the program offers every command besides its JSON arguments: the
// way out, the event hub, the runtime for task commands, the data and
// resource folders, and the state store keyed by type into which the
// set-up hook hands the application's state.
#pragma once

#include <any>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>

#include "morvane/base/executor/executor.h"
#include "morvane/desktop/bridge/event_hub.h"

namespace morvane::desktop {

inline constexpr std::string_view kProgramName = "Morvane";
inline constexpr std::string_view kProgramVersion = "0.1.0";

// Values keyed by their type; each type is handed over once and then kept
// until the process ends.
class StateStore {
 public:
  // False (and nothing changes) when a value of this type is already held.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return values_.try_emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }
  // The value of type T, or null while none has been handed over.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    const auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

class AppHandle {
 public:
  struct Setup {
    std::filesystem::path data_dir;
    std::filesystem::path resource_dir;
    // Starts the program's way out; called at most once by request_exit.
    std::function<void()> exit;
  };
  explicit AppHandle(Setup setup);
  // Shuts the runtime down, waiting for its tasks; the program itself ends
  // without destroying its handle, so tasks are never waited for at exit.
  ~AppHandle();
  AppHandle(const AppHandle&) = delete;
  AppHandle& operator=(const AppHandle&) = delete;

  // Ends the program through the exit event (exit hook, windows closed,
  // streams ended, exit code 0). Returns at once; later calls do nothing.
  void request_exit();
  bool exit_requested() const;

  EventHub& events() { return events_; }
  StateStore& state() { return state_; }
  // The shared runtime of task commands, created on first use.
  base::Executor& executor();

  const std::filesystem::path& data_dir() const { return setup_.data_dir; }
  // The installation's resource folder (its `licenses/` among others).
  const std::filesystem::path& resource_dir() const { return setup_.resource_dir; }
  std::string_view version() const { return kProgramVersion; }

 private:
  Setup setup_;
  EventHub events_;
  StateStore state_;
  mutable std::mutex mutex_;
  bool exit_requested_ = false;
  std::once_flag executor_once_;
  std::unique_ptr<base::Executor> executor_;
};

// share/morvane beside the folder that holds the running program.
std::filesystem::path default_resource_dir();

}  // namespace morvane::desktop
