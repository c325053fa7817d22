// One counter for every temporary media file name of the process.
#include "morvane/catalog/video/temp_names.h"

#include <atomic>

namespace morvane::catalog {

std::uint64_t next_temp_name_value() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace morvane::catalog
