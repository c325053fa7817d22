// Locating FFmpeg, ExifTool and the model folders. The locators never fail:
// a candidate that is missing, is a folder, cannot start, exits non-zero or
// times out is skipped, and finding nothing is an absent result.
#include "morvane/catalog/tools/tool_location.h"

#include <unistd.h>

#include <array>
#include <cstring>
#include <system_error>

#include "morvane/base/text/utf8.h"
#include "morvane/catalog/scan_control/scan_context.h"

#ifndef MORVANE_SOURCE_TREE_ROOT
#define MORVANE_SOURCE_TREE_ROOT ""
#endif
#ifndef MORVANE_BUILD_OUTPUT_ROOT
#define MORVANE_BUILD_OUTPUT_ROOT ""
#endif

namespace fs = std::filesystem;

namespace morvane::catalog {

namespace {

bool is_file_not_folder(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (ec || !fs::exists(st)) return false;
  return !fs::is_directory(st);
}

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Same path component by component: "a//b/" and "a/b" are one entry.
bool same_components(const fs::path& a, const fs::path& b) {
  auto ia = a.begin(), ib = b.begin();
  auto skip_empty = [](fs::path::iterator& it, const fs::path& p) {
    while (it != p.end() && it->empty()) ++it;
  };
  for (;;) {
    skip_empty(ia, a);
    skip_empty(ib, b);
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (*ia != *ib) return false;
    ++ia;
    ++ib;
  }
}

std::vector<fs::path> path_folders(const base::EnvLookup& env) {
  std::vector<fs::path> out;
  auto path = env("PATH");
  if (!path) return out;
  std::string_view rest = *path;
  while (true) {
    auto colon = rest.find(':');
    std::string_view item = rest.substr(0, colon);
    // An empty entry would mean the current folder; a tool is never taken
    // from wherever the process happens to stand.
    if (!item.empty()) out.emplace_back(std::string(item));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

fs::path running_executable() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

bool is_elf_program(const fs::path& p) {
  FILE* f = std::fopen(p.c_str(), "rbe");
  if (f == nullptr) return false;
  std::array<char, 4> magic{};
  bool elf = std::fread(magic.data(), 1, 4, f) == 4 && std::memcmp(magic.data(), "\x7f" "ELF", 4) == 0;
  std::fclose(f);
  return elf;
}

}  // namespace

ResourceFolders build_resource_folders(const base::EnvLookup& env, const fs::path& executable,
                                       const std::vector<fs::path>& build_folders) {
  ResourceFolders raw;
  if (auto r = env("MORVANE_AGENT_RESOURCES")) raw.emplace_back(*r);
  if (!executable.empty() && executable.has_parent_path()) {
    fs::path dir = executable.parent_path();
    if (dir.has_parent_path() && dir.parent_path() != dir) raw.push_back(dir.parent_path());
    raw.push_back(dir);
  }
  for (const auto& b : build_folders) {
    if (!b.empty()) raw.push_back(b);
  }
  ResourceFolders out;
  for (auto& p : raw) {
    bool dup = false;
    for (const auto& q : out) dup = dup || same_components(p, q);
    if (!dup) out.push_back(std::move(p));
  }
  return out;
}

const ResourceFolders& resource_root() {
  static const ResourceFolders folders = [] {
    std::vector<fs::path> build;
    if (std::strlen(MORVANE_SOURCE_TREE_ROOT) > 0) build.emplace_back(MORVANE_SOURCE_TREE_ROOT);
    if (std::strlen(MORVANE_BUILD_OUTPUT_ROOT) > 0) build.emplace_back(MORVANE_BUILD_OUTPUT_ROOT);
    return build_resource_folders(base::process_env(), running_executable(), build);
  }();
  return folders;
}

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

std::optional<fs::path> FfmpegLocator::locate() {
  const auto context = current_scan_context();
  const CancelFlag scan = context ? context->cancel : nullptr;
  auto same_scan = [&] {
    return scan && !searched_for_.owner_before(scan) && !scan.owner_before(searched_for_);
  };
  std::lock_guard lock(mutex_);
  if (searched_ && same_scan()) return found_;
  std::optional<fs::path> found;
  for (const auto& candidate : candidates_) {
    if (!is_file_not_folder(candidate)) continue;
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
  if (scan) {
    searched_for_ = scan;
    searched_ = true;
    found_ = found;
  }
  return found;
}

std::optional<fs::path> find_ffmpeg() {
  static FfmpegLocator* locator = new FfmpegLocator(ffmpeg_candidates(resource_root(), base::process_env()));
  return locator->locate();
}

CatalogResult<ExifToolCommand> exiftool_command_for(const fs::path& path) {
  if (!is_file_not_folder(path)) return std::unexpected(CatalogError::exiftool("not found: " + path.string()));
  fs::path interpreter = "perl";
  for (const char* p : {"/usr/bin/perl", "/opt/homebrew/bin/perl", "/usr/local/bin/perl"}) {
    if (is_file_not_folder(p)) {
      interpreter = p;
      break;
    }
  }
  return ExifToolCommand{interpreter, path};
}

std::optional<ExifToolCommand> exiftool_in_folder(const fs::path& folder) {
  if (auto c = exiftool_command_for(folder / "exiftool")) return *c;
  return std::nullopt;
}

namespace {

CatalogResult<ExifToolCommand> packaged_perl(const fs::path& r) {
  fs::path script = r / "tools" / "exiftool" / "exiftool";
  fs::path interpreter = r / "tools" / "perl" / "bin" / "perl";
  if (!is_file_not_folder(script)) return std::unexpected(CatalogError::exiftool("not found: " + script.string()));
  if (!is_file_not_folder(interpreter)) {
    return std::unexpected(CatalogError::exiftool("packaged Perl not found: " + interpreter.string()));
  }
  return ExifToolCommand{interpreter, script};
}

std::optional<ExifToolCommand> file_or_folder(const fs::path& candidate) {
  if (is_folder(candidate)) return exiftool_in_folder(candidate);
  if (auto c = exiftool_command_for(candidate)) return *c;
  return std::nullopt;
}

}  // namespace

std::optional<ExifToolCommand> find_exiftool(const ResourceFolders& resources, const base::EnvLookup& env) {
  auto from_env = env("MORVANE_EXIFTOOL");
  if (from_env) {
    if (auto c = exiftool_command_for(*from_env)) return *c;
  }
  for (const auto& r : resources) {
    if (auto c = exiftool_command_for(r / "tools" / "exiftool")) return *c;
    if (auto c = packaged_perl(r)) return *c;
  }
  for (const auto& r : resources) {
    if (auto c = file_or_folder(r / "exiftool")) return c;
    if (auto c = file_or_folder(r / "vendor" / "exiftool")) return c;
  }
  if (from_env && base::is_valid_utf8(*from_env)) {
    if (auto c = file_or_folder(*from_env)) return c;
  }
  for (const auto& dir : path_folders(env)) {
    if (auto c = exiftool_in_folder(dir)) return c;
  }
  return std::nullopt;
}

ToolCommand exiftool_process_command(const ExifToolCommand& command) {
  std::string name = command.script.filename().string();
  std::string ext;
  if (name != "..") {
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) ext = name.substr(dot + 1);
  }
  bool direct = base::ascii_lower(ext) == "exe" || is_elf_program(command.script);
  if (direct) return ToolCommand{command.script, {}};
  return ToolCommand{command.interpreter, {command.script.string()}};
}

std::vector<fs::path> models_dir(const ResourceFolders& resources, const fs::path& data_folder,
                                 const base::EnvLookup& env) {
  std::vector<fs::path> out;
  if (auto v = env("MORVANE_MODELS_DIR")) out.emplace_back(*v);
  out.push_back(data_folder / "models");
  for (const auto& r : resources) out.push_back(r / "models");
  return out;
}

bool is_direct_image_extension(std::string_view ext) {
  for (std::string_view e : {"jpg", "jpe", "jpeg", "png", "gif", "bmp", "tif", "tiff", "webp"}) {
    if (ext == e) return true;
  }
  return false;
}

}  // namespace morvane::catalog
