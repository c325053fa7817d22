// The route between libheif and RAW previews, and the published ExifTool
// command the RAW route needs. Extensions compare byte for byte.
#include "morvane/catalog/media/heic_or_preview.h"

#include <array>
#include <atomic>
#include <mutex>

#include "morvane/catalog/media/image_format.h"

namespace morvane::catalog {
namespace {

// Set at most once. The release store pairs with the acquire loads, so a reader that sees the
// pointer also sees the finished command.
std::atomic<const ExifToolCommand*> g_published{nullptr};
// Serialises publishers so two first calls cannot both allocate and store.
std::mutex g_publish_mutex;

}  // namespace

bool is_heif_extension(std::string_view e) { return e == "hif" || e == "heic" || e == "heif" || e == "avif"; }

bool is_raw_extension(std::string_view e) {
  static constexpr std::array<std::string_view, 20> kRaw = {"dng", "cr2", "cr3", "crw", "nef", "nrw", "arw",
                                                           "srf", "sr2", "orf", "rw2", "raf", "pef", "srw",
                                                           "3fr", "erf", "kdc", "mrw", "x3f", "raw"};
  for (std::string_view r : kRaw) {
    if (e == r) return true;
  }
  return false;
}

// The first published command wins; any later call returns without effect, even with a different
// command.
void publish_exiftool_command(const ExifToolCommand& command) {
  std::lock_guard lock(g_publish_mutex);
  if (g_published.load(std::memory_order_acquire) != nullptr) return;
  // Lives until the process ends; readers hold the pointer without locking.
  g_published.store(new ExifToolCommand(command), std::memory_order_release);
}

// Null until publish_exiftool_command has run once.
const ExifToolCommand* published_exiftool_command() { return g_published.load(std::memory_order_acquire); }

CatalogResult<std::optional<DecodedImage>> decode_heic_or_preview(const std::filesystem::path& path,
                                                                  const std::optional<ImageInput>& content,
                                                                  std::string_view extension) {
  // Sniffs the supplied content when there is any, otherwise the file at path.
  const SniffedFormat format = content ? sniff_input_format(*content) : sniff_image_format(path);
  // A HEIF or AVIF signature goes to libheif regardless of extension. The extension decides only
  // when the content is not recognised at all.
  if (format == SniffedFormat::Heif || format == SniffedFormat::Avif ||
      (format == SniffedFormat::Unrecognised && is_heif_extension(extension))) {
    auto image = decode_heif(path, content);
    if (!image) return std::unexpected(image.error());
    return std::optional<DecodedImage>(std::move(*image));
  }
  // Only these container signatures, or no recognised signature, let a RAW-extension file take the
  // preview route. A .dng whose content sniffs as JPEG, for example, gets no result here.
  bool raw_content = false;
  switch (format) {
    case SniffedFormat::Tiff:
    case SniffedFormat::IsoMedia:
    case SniffedFormat::QuickTime:
    case SniffedFormat::Avi:
    case SniffedFormat::Matroska:
    case SniffedFormat::Unrecognised: raw_content = true; break;
    default: break;
  }
  const ExifToolCommand* exiftool = published_exiftool_command();
  // An empty optional means neither route applies, which is not an error. A .jpg, or a RAW file
  // before any command is published, both end here.
  if (!is_raw_extension(extension) || !raw_content || exiftool == nullptr) return std::optional<DecodedImage>();
  // The preview is read through path, not through content.
  auto image = decode_raw_preview(path, *exiftool);
  if (!image) return std::unexpected(image.error());
  return std::optional<DecodedImage>(std::move(*image));
}

}  // namespace morvane::catalog
