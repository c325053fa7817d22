// This test process itself: the arguments it was started with (a test that
// needs a process of its own starts the test program again with a role
// argument, and the role acts before the tests are set up), and its
// descriptor limit, lowered for a while to make descriptors run out.
#pragma once

#include <sys/resource.h>

#include <string>
#include <string_view>
#include <vector>

#include "morvane/base/files/file_util.h"

namespace morvane::test_support {

// argv as the kernel holds it (/proc/self/cmdline).
inline std::vector<std::string> own_arguments() {
  std::vector<std::string> out;
  auto text = base::read_file("/proc/self/cmdline");
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    out.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

// The soft RLIMIT_NOFILE as it was, put back when this goes.
class DescriptorLimit {
 public:
  DescriptorLimit() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
  ~DescriptorLimit() { restore(); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

  // Only descriptors below `soft` can be opened from now on.
  bool lower_to(rlim_t soft) {
    rlimit tight = saved_;
    tight.rlim_cur = soft;
    return ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
  }
  void restore() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

}  // namespace morvane::test_support
