// The process-wide counter that makes the names of temporary media files
// unique within the process (video frame files, pivot files, thumbnails in
// the making). Combined with the process id in every name.
#pragma once

#include <cstdint>

namespace morvane::catalog {

// The next value, starting at 0; atomic, so any thread may draw from it.
std::uint64_t next_temp_name_value();

}  // namespace morvane::catalog
