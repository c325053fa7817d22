// Where the inference code looks for files: model files, their external data
// siblings and the cached self-contained copies.
#pragma once

#include <sys/stat.h>

#include <filesystem>

namespace morvane::catalog {

// True when the path names a regular file, following links.
inline bool names_existing_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace morvane::catalog
