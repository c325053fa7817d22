// Waits that tests of every module share: polling until something that
// other threads or processes bring about has happened. The bounds are
// generous and only end a wait that would otherwise hang; nothing here
// measures speed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>

#include "morvane/base/files/file_util.h"

namespace morvane::test_support {

// Asks `condition` every `step` until it holds or `patience` has passed;
// answers its last value.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds patience = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(25)) {
  for (auto waited = std::chrono::milliseconds(0); waited < patience; waited += step) {
    if (condition()) return true;
    std::this_thread::sleep_for(step);
  }
  return condition();
}

// True once the process no longer runs: it is gone, or a zombie waiting for
// its reaper (a grandchild's reaper is not the test). A patience of zero
// asks once.
inline bool process_gone(pid_t pid, std::chrono::milliseconds patience = std::chrono::seconds(10)) {
  return eventually([pid] {
    const auto line = base::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!line) return true;
    // The state letter follows the command name, which is in parentheses
    // and may itself hold spaces and parentheses.
    const auto close = line->rfind(')');
    return close != std::string::npos && close + 2 < line->size() && (*line)[close + 2] == 'Z';
  }, patience);
}

// True once `path` holds a whole line (a shell's `echo` has finished).
inline bool file_has_line(const std::filesystem::path& path) {
  return eventually([&] {
    const auto text = base::read_file(path);
    return text && text->ends_with('\n');
  });
}

}  // namespace morvane::test_support
