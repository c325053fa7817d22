// Embedded previews of camera RAW files. ExifTool writes every JpgFromRaw,
// PreviewImage and OtherImage it finds into a fresh private folder; the
// longest entry that starts like a JPEG wins (the first listed among equals),
// is decoded as JPEG, and is turned upright by the orientation tag of the
// RAW file itself (a second, short ExifTool run). The folder is removed
// before returning, whatever happened.
//
// The folder is made with mkdtemp (mode 0700, a name nobody can predict or
// pre-create) in a base whose path holds no "%", since ExifTool's -W pattern
// would expand it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "morvane/base/text/utf8.h"
#include "morvane/catalog/media/heic_or_preview.h"
#include "morvane/catalog/media/image_decode.h"
#include "morvane/catalog/media/orientation.h"
#include "morvane/catalog/scan_control/scan_timing.h"
#include "morvane/catalog/tools/tool_runner.h"

namespace morvane::catalog {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kExtractDeadlineSecs = 40;
constexpr std::uint64_t kOrientationDeadlineSecs = 20;

std::uint64_t next_preview_folder_value() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

// A file argument ExifTool can never take for an option.
std::string file_argument(const fs::path& path) {
  const std::string s = path.string();
  if (!s.empty() && s[0] == '-') return "./" + s;
  return s;
}

CatalogResult<fs::path> make_preview_folder(std::uint64_t n) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec || base.string().find('%') != std::string::npos) base = "/tmp";
  if (base.string().find('%') != std::string::npos) {
    return std::unexpected(CatalogError::io(EINVAL, "the temporary folder's path holds a \"%\", which ExifTool would expand"));
  }
  std::string tmpl = (base / fmt::format("morvane-preview-{}-{}-XXXXXX", ::getpid(), n)).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    const int err = errno;
    return std::unexpected(CatalogError::io(err, fmt::format("{}: {}", tmpl, std::strerror(err))));
  }
  return fs::path(tmpl);
}

// The longest regular file in `folder` that begins FF D8; strictly longer
// replaces, so the first listed wins among equals.
CatalogResult<std::optional<std::vector<std::uint8_t>>> pick_preview(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    const int err = errno;
    return std::unexpected(CatalogError::io(err, fmt::format("{}: {}", folder.string(), std::strerror(err))));
  }
  std::optional<std::vector<std::uint8_t>> best;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    auto bytes = read_image_file(folder / entry->d_name);
    if (!bytes) continue;  // unreadable entries are skipped
    if (bytes->size() < 2 || (*bytes)[0] != 0xFF || (*bytes)[1] != 0xD8) continue;
    if (!best || bytes->size() > best->size()) best = std::move(*bytes);
  }
  ::closedir(dir);
  return best;
}

// "6" (white space around it, an optional "+") as 0..255; anything else none.
std::optional<int> parse_orientation(const std::string& out) {
  std::string text = base::utf8_lossy(out);
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return std::nullopt;
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  std::string_view t(text.data() + first, last - first + 1);
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty() || t[0] < '0' || t[0] > '9') return std::nullopt;
  unsigned value = 0;
  const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec != std::errc() || ptr != t.data() + t.size() || value > 255) return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace

CatalogResult<DecodedImage> decode_raw_preview(const fs::path& path, const ExifToolCommand& exiftool) {
  const std::uint64_t n = next_preview_folder_value();
  std::vector<std::uint8_t> chosen;
  {
    TimingSpan span = start_timing_span(TimingStage::PictureRawPreview);
    auto folder = make_preview_folder(n);
    if (!folder) return std::unexpected(folder.error());
    struct Remover {
      fs::path dir;
      ~Remover() {
        std::error_code ec;
        fs::remove_all(dir, ec);
      }
    } remover{*folder};

    ToolCommand cmd = exiftool_process_command(exiftool);
    for (std::string arg : {"-q", "-b", "-charset", "filename=UTF8", "-W"}) cmd.arguments.push_back(arg);
    cmd.arguments.push_back((*folder / "%t.bin").string());
    for (std::string arg : {"-JpgFromRaw", "-PreviewImage", "-OtherImage"}) cmd.arguments.push_back(arg);
    cmd.arguments.push_back(file_argument(path));
    auto ran = run_tool(std::move(cmd), std::nullopt, kExtractDeadlineSecs);
    if (!ran) return std::unexpected(CatalogError::exiftool(ran.error().to_string()));

    auto picked = pick_preview(*folder);
    if (!picked) return std::unexpected(picked.error());
    if (!*picked) return std::unexpected(CatalogError::exiftool(fmt::format("no embedded preview in {}", path.string())));
    chosen = std::move(**picked);
    finish_timing_span(span);
  }

  // The JPEG's own orientation is not applied: the RAW file's tag decides.
  auto picture = decode_with_codec(chosen, ImageCodec::Jpeg);
  if (!picture) return std::unexpected(picture.error());

  ToolCommand cmd = exiftool_process_command(exiftool);
  for (std::string arg : {"-s3", "-n", "-Orientation", "-charset", "filename=UTF8"}) cmd.arguments.push_back(arg);
  cmd.arguments.push_back(file_argument(path));
  int orientation = 1;
  if (auto ran = run_tool(std::move(cmd), std::nullopt, kOrientationDeadlineSecs)) {
    if (auto value = parse_orientation(ran->standard_output)) orientation = *value;
  }
  try {
    return apply_orientation(std::move(picture->image), orientation);
  } catch (const std::bad_alloc&) {
    return std::unexpected(CatalogError::image("out of memory while turning the preview upright"));
  }
}

}  // namespace morvane::catalog
