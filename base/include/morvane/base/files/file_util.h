// Small file helpers: whole-file reads, atomic replacement, private temporary
// folders. Errors come back as whole sentences naming the path.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace morvane::base {

using Status = std::expected<void, std::string>;

std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// Writes to a fresh temporary file beside `path`, fsyncs it, renames it over
// `path` and fsyncs the directory, so readers see the old or the new content,
// never a mix. `mode` is applied to the new file before the rename.
Status atomic_write_file(const std::filesystem::path& path, std::string_view content, mode_t mode = 0644);

// fsync of a directory, so a rename or unlink inside it survives a crash.
Status fsync_directory(const std::filesystem::path& dir);

// A folder made with mkdtemp (mode 0700) and removed with everything in it
// when the object goes away.
class TempDir {
 public:
  // Made under `parent`, or under $TMPDIR (default /tmp) when empty.
  static std::expected<TempDir, std::string> create(std::string_view prefix = "morvane",
                                                    const std::filesystem::path& parent = {});
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  // Keeps the folder on disk after destruction.
  void release() { path_.clear(); }

 private:
  explicit TempDir(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

// Text of errno for messages ("No such file or directory").
std::string errno_text(int err);

}  // namespace morvane::base
