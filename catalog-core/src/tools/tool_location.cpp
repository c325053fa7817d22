// Locating FFmpeg, ExifTool and the model folders. The locators never fail:
// a candidate that is missing, is not a regular file, cannot start, exits
// non-zero or times out is skipped, and finding nothing is an absent result.
// Nothing here opens a file that is not regular: a FIFO or a device put in
// a tool's place must not block the search.
#include "morvane/catalog/tools/tool_location.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "morvane/base/files/unique_fd.h"
#include "morvane/base/process/process.h"
#include "morvane/base/text/utf8.h"
#include "morvane/catalog/scan_control/scan_context.h"

#ifndef MORVANE_SOURCE_TREE_ROOT
// Left empty when the build does not define it, so the strlen check in resource_root leaves the
// source tree out of the resource folders.
#define MORVANE_SOURCE_TREE_ROOT ""
#endif
#ifndef MORVANE_BUILD_OUTPUT_ROOT
// Empty by default in the same way, so no build output folder is added unless the build defines
// one.
#define MORVANE_BUILD_OUTPUT_ROOT ""
#endif

namespace fs = std::filesystem;

namespace morvane::catalog {

namespace {

// A regular file, directly or through links.
bool is_regular(const fs::path& p) {
  // stat follows links without opening anything, so a FIFO is never blocked on here. A dangling
  // link or a missing path fails stat and gives false.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The error_code overload turns a missing or unreadable path into false instead of an exception.
bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Same path component by component: "a//b/" and "a/b" are one entry.
bool same_components(const fs::path& a, const fs::path& b) {
  // fs::path iteration already folds repeated slashes, and a trailing slash yields one empty final
  // element, which skip_empty passes over. The root "/" is an element of its own, so "/a" and "a"
  // never match.
  auto ia = a.begin(), ib = b.begin();
  auto skip_empty = [](fs::path::iterator& it, const fs::path& p) {
    while (it != p.end() && it->empty()) ++it;
  };
  for (;;) {
    skip_empty(ia, a);
    skip_empty(ib, b);
    // Both sides must run out together: "a/b" against "a/b/c" ends one side early and gives false.
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (*ia != *ib) return false;
    ++ia;
    ++ib;
  }
}

// Yields the absolute PATH entries in order. An unset PATH gives an empty list. Example:
// "/usr/bin::bin:/opt" gives /usr/bin and /opt.
std::vector<fs::path> path_folders(const base::EnvLookup& env) {
  std::vector<fs::path> out;
  auto path = env("PATH");
  if (!path) return out;
  std::string_view rest = *path;
  while (true) {
    // With no colon left, substr(0, npos) takes the whole remainder, so the last entry is handled
    // too. A trailing colon leaves an empty last item, which is dropped.
    auto colon = rest.find(':');
    std::string_view item = rest.substr(0, colon);
    // An empty or relative entry would mean a place below the current
    // folder; a tool is never taken from wherever the process happens to
    // stand.
    if (item.starts_with('/')) out.emplace_back(std::string(item));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

fs::path running_executable() {
  std::error_code ec;
  // Read through the Linux /proc link. On failure the empty path tells build_resource_folders
  // there is no executable folder to add.
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

// Compares the first four bytes with the ELF header magic.
bool is_elf_program(const fs::path& p) {
  // Non-blocking, and checked after opening too: the name may have been
  // replaced by a FIFO since it was looked at.
  const base::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  // A missing or unreadable file is simply not a program.
  if (!fd.valid()) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::array<char, 4> magic{};
  ssize_t got;
  // Reads are retried only when interrupted. A file shorter than four bytes leaves got below 4, so
  // the result is false.
  do {
    got = ::read(fd.get(), magic.data(), magic.size());
  } while (got < 0 && errno == EINTR);
  return got == 4 && std::memcmp(magic.data(), "\x7f" "ELF", 4) == 0;
}

}  // namespace

ResourceFolders build_resource_folders(const base::EnvLookup& env, const fs::path& executable,
                                       const std::vector<fs::path>& build_folders) {
  return build_resource_folders(env, {}, executable, build_folders);
}

ResourceFolders build_resource_folders(const base::EnvLookup& env, const std::vector<fs::path>& extra,
                                       const fs::path& executable, const std::vector<fs::path>& build_folders) {
  // Priority order: the variable, the extra folders, the executable's grandparent and then its own
  // folder, then the build folders. Example: /opt/app/bin/tool adds /opt/app, then /opt/app/bin.
  ResourceFolders raw;
  if (auto r = env("MORVANE_AGENT_RESOURCES")) raw.emplace_back(*r);
  for (const auto& e : extra) {
    if (!e.empty()) raw.push_back(e);
  }
  // A bare program name has no parent, so nothing is added for it.
  if (!executable.empty() && executable.has_parent_path()) {
    fs::path dir = executable.parent_path();
    // For an executable in "/", the parent of "/" is "/" itself, so no grandparent is added and
    // only "/" is pushed.
    if (dir.has_parent_path() && dir.parent_path() != dir) raw.push_back(dir.parent_path());
    raw.push_back(dir);
  }
  for (const auto& b : build_folders) {
    if (!b.empty()) raw.push_back(b);
  }
  ResourceFolders out;
  // Keeps the first spelling of each folder, so the priority order survives. For example,
  // "/opt/app/" from the variable hides a later /opt/app.
  for (auto& p : raw) {
    bool dup = false;
    for (const auto& q : out) dup = dup || same_components(p, q);
    if (!dup) out.push_back(std::move(p));
  }
  return out;
}

const ResourceFolders& resource_root() { return resource_root({}); }

// Built once per process. Only the first call's extra folders count, and later arguments are
// ignored. The list is never deleted, so the returned reference stays valid until the process
// ends.
const ResourceFolders& resource_root(const std::vector<fs::path>& extra) {
  static std::once_flag built;
  static const ResourceFolders* folders = nullptr;
  std::call_once(built, [&] {
    std::vector<fs::path> build;
    if (std::strlen(MORVANE_SOURCE_TREE_ROOT) > 0) build.emplace_back(MORVANE_SOURCE_TREE_ROOT);
    if (std::strlen(MORVANE_BUILD_OUTPUT_ROOT) > 0) build.emplace_back(MORVANE_BUILD_OUTPUT_ROOT);
    folders = new ResourceFolders(build_resource_folders(base::process_env(), extra, running_executable(), build));
  });
  return *folders;
}

// Candidates in order: the variable, two places per resource folder, the fixed system paths, then
// each absolute PATH entry. Duplicates are kept, and locate stops at the first that works.
std::vector<fs::path> ffmpeg_candidates(const ResourceFolders& resources, const base::EnvLookup& env) {
  std::vector<fs::path> out;
  if (auto v = env("MORVANE_FFMPEG")) out.emplace_back(*v);
  for (const auto& r : resources) {
    out.push_back(r / "ffmpeg");
    out.push_back(r / "tools" / "ffmpeg");
  }
  for (const char* fixed : {"/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg"}) {
    out.emplace_back(fixed);
  }
  for (const auto& dir : path_folders(env)) out.push_back(dir / "ffmpeg");
  return out;
}

// A result is reused only within the same scan, identified by its cancel flag. Without a scan
// context nothing is cached and every call searches again.
std::optional<fs::path> FfmpegLocator::locate() {
  const auto context = current_scan_context();
  const CancelFlag scan = context ? context->cancel : nullptr;
  auto same_scan = [&] {
    // When neither pointer is owner_before the other, both share one owner, so they hold the same
    // scan's flag. A null flag never matches.
    return scan && !searched_for_.owner_before(scan) && !scan.owner_before(searched_for_);
  };
  // The lock is held for the whole search, so a concurrent caller of the same scan waits and then
  // takes the cached answer.
  std::lock_guard lock(mutex_);
  if (searched_ && same_scan()) return found_;
  std::optional<fs::path> found;
  for (const auto& candidate : candidates_) {
    if (!is_regular(candidate)) continue;
    // A run error, a non-zero exit or passing the 40-second deadline all fall through to the next
    // candidate.
    auto out = run_tool(ToolCommand{candidate, {"-hide_banner", "-nostdin", "-version"}}, std::nullopt, 40);
    if (out && out->exit_code == 0) {
      found = candidate;
      break;
    }
    if (scan_cancel_requested()) {
      // Cut short: this caller gets nothing, the next one searches again.
      return std::nullopt;
    }
  }
  // An absent result is cached too, so one scan does not search again for an FFmpeg that is not
  // there.
  if (scan) {
    searched_for_ = scan;
    searched_ = true;
    found_ = found;
  }
  return found;
}

std::optional<fs::path> find_ffmpeg() {
  // The candidate list is fixed at the first call. Later changes to PATH or MORVANE_FFMPEG are not
  // seen.
  static FfmpegLocator* locator = new FfmpegLocator(ffmpeg_candidates(resource_root(), base::process_env()));
  return locator->locate();
}

const std::vector<fs::path>& default_perl_locations() {
  static const std::vector<fs::path> locations{"/usr/bin/perl", "/opt/homebrew/bin/perl", "/usr/local/bin/perl"};
  return locations;
}

// The first fixed location that is a regular file wins, before PATH is consulted at all.
std::optional<fs::path> find_perl(const base::EnvLookup& env, const std::vector<fs::path>& fixed) {
  for (const auto& p : fixed) {
    if (is_regular(p)) return p;
  }
  // Our own search, which skips empty PATH entries, so the Perl that runs is
  // never one that happens to lie in the current folder.
  auto path = env("PATH");
  if (!path) return std::nullopt;
  auto found = base::find_program("perl", *path);
  if (!found) return std::nullopt;
  return fs::path(*found);
}

// When Perl is found, it is paired with the file even if that file is native.
// exiftool_process_command later runs an ELF file directly regardless of the interpreter.
CatalogResult<ExifToolCommand> exiftool_command_for(const fs::path& path, const base::EnvLookup& env) {
  if (!is_regular(path)) return std::unexpected(CatalogError::exiftool("not found: " + path.string()));
  if (auto perl = find_perl(env)) return ExifToolCommand{*perl, path};
  // A native ExifTool needs no interpreter.
  if (is_elf_program(path)) return ExifToolCommand{fs::path(), path};
  return std::unexpected(CatalogError::exiftool("no Perl found to run " + path.string()));
}

std::optional<ExifToolCommand> exiftool_in_folder(const fs::path& folder, const base::EnvLookup& env) {
  if (auto c = exiftool_command_for(folder / "exiftool", env)) return *c;
  return std::nullopt;
}

namespace {

// The packaged layout needs both the script and its own Perl below r/tools. A missing script is
// reported before a missing interpreter.
CatalogResult<ExifToolCommand> packaged_perl(const fs::path& r) {
  fs::path script = r / "tools" / "exiftool" / "exiftool";
  fs::path interpreter = r / "tools" / "perl" / "bin" / "perl";
  if (!is_regular(script)) return std::unexpected(CatalogError::exiftool("not found: " + script.string()));
  if (!is_regular(interpreter)) {
    return std::unexpected(CatalogError::exiftool("packaged Perl not found: " + interpreter.string()));
  }
  return ExifToolCommand{interpreter, script};
}

std::optional<ExifToolCommand> file_or_folder(const fs::path& candidate, const base::EnvLookup& env) {
  if (is_folder(candidate)) return exiftool_in_folder(candidate, env);
  if (auto c = exiftool_command_for(candidate, env)) return *c;
  return std::nullopt;
}

}  // namespace

// MORVANE_EXIFTOOL is tried first only as a file. As a folder it is tried only after every
// resource folder, and only when it is valid UTF-8.
std::optional<ExifToolCommand> find_exiftool(const ResourceFolders& resources, const base::EnvLookup& env) {
  auto from_env = env("MORVANE_EXIFTOOL");
  if (from_env) {
    if (auto c = exiftool_command_for(*from_env, env)) return *c;
  }
  for (const auto& r : resources) {
    // When r/tools/exiftool is a folder, the regular-file check fails, and packaged_perl looks
    // inside that folder instead.
    if (auto c = exiftool_command_for(r / "tools" / "exiftool", env)) return *c;
    if (auto c = packaged_perl(r)) return *c;
  }
  for (const auto& r : resources) {
    if (auto c = file_or_folder(r / "exiftool", env)) return c;
    if (auto c = file_or_folder(r / "vendor" / "exiftool", env)) return c;
  }
  if (from_env && base::is_valid_utf8(*from_env)) {
    if (auto c = file_or_folder(*from_env, env)) return c;
  }
  // PATH entries are searched only as folders that hold a file named exiftool.
  for (const auto& dir : path_folders(env)) {
    if (auto c = exiftool_in_folder(dir, env)) return c;
  }
  return std::nullopt;
}

// A name such as "exiftool.EXE" gives the extension "EXE", which lowercases to "exe", so it runs
// directly. A leading-dot name such as ".exe" has no extension because dot must exceed 0.
ToolCommand exiftool_process_command(const ExifToolCommand& command) {
  std::string name = command.script.filename().string();
  std::string ext;
  if (name != "..") {
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) ext = name.substr(dot + 1);
  }
  bool direct = base::ascii_lower(ext) == "exe" || is_elf_program(command.script);
  if (direct) return ToolCommand{command.script, {}};
  // Otherwise the interpreter runs with the script as its only argument.
  return ToolCommand{command.interpreter, {command.script.string()}};
}

// Example: with the variable set the order is the variable, then data/models, then each
// resources/models. Without it, data/models comes first.
std::vector<fs::path> models_dir(const ResourceFolders& resources, const fs::path& data_folder,
                                 const base::EnvLookup& env) {
  std::vector<fs::path> out = models_dir(resources, env);
  const auto after_variable = out.begin() + (env("MORVANE_MODELS_DIR") ? 1 : 0);
  out.insert(after_variable, data_folder / "models");
  return out;
}

std::vector<fs::path> models_dir(const ResourceFolders& resources, const base::EnvLookup& env) {
  std::vector<fs::path> out;
  if (auto v = env("MORVANE_MODELS_DIR")) out.emplace_back(*v);
  for (const auto& r : resources) out.push_back(r / "models");
  return out;
}

// Exact lowercase match without a dot, so "JPG" and ".jpg" both give false.
bool is_direct_image_extension(std::string_view ext) {
  for (std::string_view e : {"jpg", "jpe", "jpeg", "png", "gif", "bmp", "tif", "tiff", "webp"}) {
    if (ext == e) return true;
  }
  return false;
}

}  // namespace morvane::catalog
