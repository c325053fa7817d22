// Where the outside tools (FFmpeg, ExifTool) and the model files are found.
//
// Resource folders, in order: MORVANE_AGENT_RESOURCES, the folder above the
// running program's folder, the program's own folder, the source tree the
// program was built from and the build's output folder (where bin/ and
// models/ live). The resource list is computed once per process; FFmpeg is
// searched once per scan, ExifTool and the model folders on every call.
// Tools go by their Linux names ("ffmpeg", "exiftool", "perl").
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/base/process/env.h"
#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/tools/tool_runner.h"

namespace morvane::catalog {

using ResourceFolders = std::vector<std::filesystem::path>;

// The process's resource folder list (built on first use, then fixed).
const ResourceFolders& resource_root();
// The same, with the caller's own resource folders placed right after
// MORVANE_AGENT_RESOURCES (the desktop passes its installation's
// share/morvane). Only the first call of either form builds the list: call
// this before anything else asks, later extra folders are ignored.
const ResourceFolders& resource_root(const std::vector<std::filesystem::path>& extra);

// The list for given inputs, duplicates (compared component by component)
// removed, first occurrence kept. `executable` may be empty (unknown).
ResourceFolders build_resource_folders(const base::EnvLookup& env, const std::filesystem::path& executable,
                                       const std::vector<std::filesystem::path>& build_folders);
// With the caller's extra folders after MORVANE_AGENT_RESOURCES.
ResourceFolders build_resource_folders(const base::EnvLookup& env, const std::vector<std::filesystem::path>& extra,
                                       const std::filesystem::path& executable,
                                       const std::vector<std::filesystem::path>& build_folders);

// FFmpeg candidates in search order: MORVANE_FFMPEG; R/ffmpeg and
// R/tools/ffmpeg for each resource folder; /opt/homebrew/bin/ffmpeg,
// /usr/local/bin/ffmpeg, /usr/bin/ffmpeg; then ffmpeg in each absolute PATH folder.
std::vector<std::filesystem::path> ffmpeg_candidates(const ResourceFolders& resources, const base::EnvLookup& env);

// Searches FFmpeg and remembers the outcome for the scan of the calling
// thread (its cancel flag, see ScanContext): every thread of that scan gets
// the same answer, and the next scan searches again, so FFmpeg installed or
// removed while the program runs is noticed. A caller outside any scan
// searches every time. A candidate counts when it is a regular file (links
// followed) and `-hide_banner -nostdin -version` exits 0 within 40 s. A search cut short by
// the caller's scan cancellation is not remembered, so the next caller
// searches again.
class FfmpegLocator {
 public:
  explicit FfmpegLocator(std::vector<std::filesystem::path> candidates) : candidates_(std::move(candidates)) {}
  std::optional<std::filesystem::path> locate();

 private:
  std::vector<std::filesystem::path> candidates_;
  std::mutex mutex_;
  // The scan the remembered outcome belongs to. Held weakly: compared by
  // owner, an ended scan's flag can never be mistaken for a new one's.
  std::weak_ptr<std::atomic<bool>> searched_for_;
  bool searched_ = false;
  std::optional<std::filesystem::path> found_;
};

// The process's FFmpeg location for the calling thread's scan (absent: not
// installed).
std::optional<std::filesystem::path> find_ffmpeg();

// How ExifTool is started: `script` through `interpreter` (Perl), or `script`
// directly when it is a native program.
struct ExifToolCommand {
  std::filesystem::path interpreter;
  std::filesystem::path script;
};

// /usr/bin/perl, /opt/homebrew/bin/perl, /usr/local/bin/perl.
const std::vector<std::filesystem::path>& default_perl_locations();
// The Perl that runs ExifTool scripts, as an absolute path: the first of
// `fixed` that is a regular file, else the first executable "perl" in an
// absolute PATH folder (empty and relative entries skipped). Absent: none.
std::optional<std::filesystem::path> find_perl(const base::EnvLookup& env,
                                               const std::vector<std::filesystem::path>& fixed = default_perl_locations());

// `path` must be an existing regular file (links followed); the interpreter
// is find_perl's answer, or none for a native program. Errors: ExifTool
// "not found: {path}", or "no Perl found to run {path}".
CatalogResult<ExifToolCommand> exiftool_command_for(const std::filesystem::path& path,
                                                    const base::EnvLookup& env = base::process_env());
// `folder`/exiftool.
std::optional<ExifToolCommand> exiftool_in_folder(const std::filesystem::path& folder,
                                                  const base::EnvLookup& env = base::process_env());
// MORVANE_EXIFTOOL; each resource folder's tools/exiftool, then its packaged
// Perl (tools/perl/bin/perl running tools/exiftool/exiftool); each resource
// folder's exiftool and vendor/exiftool (file or folder); MORVANE_EXIFTOOL as a
// folder; then each absolute PATH folder. Only regular files count, and
// nothing else is ever opened. Never fails: nothing found is nullopt.
std::optional<ExifToolCommand> find_exiftool(const ResourceFolders& resources,
                                             const base::EnvLookup& env = base::process_env());
// The program and first arguments that start ExifTool; the caller appends
// ExifTool's own arguments. A script named *.exe (any case) or a native
// (ELF) program is started directly; anything else through the interpreter.
ToolCommand exiftool_process_command(const ExifToolCommand& command);

// Candidate model folders, duplicates kept, existence untested:
// MORVANE_MODELS_DIR, data_folder/models, then each resource folder's models.
std::vector<std::filesystem::path> models_dir(const ResourceFolders& resources,
                                              const std::filesystem::path& data_folder,
                                              const base::EnvLookup& env = base::process_env());
// Without a data folder (the desktop's list): MORVANE_MODELS_DIR, then each
// resource folder's models.
std::vector<std::filesystem::path> models_dir(const ResourceFolders& resources, const base::EnvLookup& env);

// The extensions the built-in image decoders read directly (case-sensitive,
// no dot): jpg jpe jpeg png gif bmp tif tiff webp.
bool is_direct_image_extension(std::string_view ext);

}  // namespace morvane::catalog
