// Leading-byte signatures, tested in a fixed order; the first match decides.
// A "BM" bitmap needs 15 bytes and RIFF / "ftyp" tests need 12: with fewer,
// the later tests still run (or nothing matches).
#include "morvane/catalog/media/image_format.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "morvane/base/files/unique_fd.h"

namespace morvane::catalog {

// Each known format maps to a fixed lowercase name; Unrecognised breaks out of the switch and
// shares the trailing return with any value no case lists.
std::string_view sniffed_format_name(SniffedFormat format) {
  switch (format) {
    case SniffedFormat::Jpeg: return "jpeg";
    case SniffedFormat::Png: return "png";
    case SniffedFormat::Gif: return "gif";
    case SniffedFormat::WebP: return "webp";
    case SniffedFormat::Bmp: return "bmp";
    case SniffedFormat::Tiff: return "tiff";
    case SniffedFormat::Heif: return "heif";
    case SniffedFormat::Avif: return "avif";
    case SniffedFormat::IsoMedia: return "iso-media";
    case SniffedFormat::QuickTime: return "quicktime";
    case SniffedFormat::Avi: return "avi";
    case SniffedFormat::Matroska: return "matroska";
    case SniffedFormat::Unrecognised: break;
  }
  return "unrecognised";
}

namespace {

// Holds only when the whole signature fits in b starting at offset at, and the size test runs
// before memcmp, so a short buffer yields false. For example, at 8 with a 4-byte signature needs
// b.size() of at least 12.
bool starts(std::span<const std::uint8_t> b, std::size_t at, std::string_view sig) {
  return b.size() >= at + sig.size() && std::memcmp(b.data() + at, sig.data(), sig.size()) == 0;
}

}  // namespace

SniffedFormat detect_image_format(std::span<const std::uint8_t> b) {
  using namespace std::string_view_literals;
  const std::size_t n = b.size();
  if (n >= 3 && starts(b, 0, "\xFF\xD8\xFF"sv)) return SniffedFormat::Jpeg;
  if (n >= 4 && starts(b, 0, "\x89PNG"sv)) return SniffedFormat::Png;
  if (n >= 4 && starts(b, 0, "GIF8"sv)) return SniffedFormat::Gif;
  if (n >= 15 && starts(b, 0, "BM"sv)) return SniffedFormat::Bmp;
  if (n >= 4 && (starts(b, 0, "II\x2A\x00"sv) || starts(b, 0, "MM\x00\x2A"sv))) return SniffedFormat::Tiff;
  // A RIFF header that is neither AVI nor WEBP returns Unrecognised here, so the Matroska and ftyp
  // tests below are never tried for it.
  if (n >= 12 && starts(b, 0, "RIFF"sv)) {
    if (starts(b, 8, "AVI "sv)) return SniffedFormat::Avi;
    if (starts(b, 8, "WEBP"sv)) return SniffedFormat::WebP;
    return SniffedFormat::Unrecognised;
  }
  if (n >= 4 && starts(b, 0, "\x1A\x45\xDF\xA3"sv)) return SniffedFormat::Matroska;
  // Only the tag at offset 4 is compared; the four bytes before it are not checked, and the brand
  // read next sits at offsets 8 to 11, which n >= 12 keeps inside the buffer.
  if (n >= 12 && starts(b, 4, "ftyp"sv)) {
    const std::string_view brand(reinterpret_cast<const char*>(b.data() + 8), 4);
    if (brand == "avif" || brand == "avis") return SniffedFormat::Avif;
    if (brand == "crx ") return SniffedFormat::Tiff;
    for (std::string_view heif : {"heic", "heim", "heis", "heix", "hevc", "hevx", "mif1", "msf1"}) {
      if (brand == heif) return SniffedFormat::Heif;
    }
    if (brand == "qt  ") return SniffedFormat::QuickTime;
    // Any brand not listed above, such as "mp42", ends here as generic ISO media.
    return SniffedFormat::IsoMedia;
  }
  return SniffedFormat::Unrecognised;
}

// Makes one read of up to 32 bytes, retried only on EINTR, and tests whatever came back. A short
// first read is tested as is, so it can match only the signatures that fit. An open failure, a
// read error and an empty file all give Unrecognised, so a caller cannot tell them apart.
SniffedFormat sniff_image_format(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO given by mistake must not stall the caller.
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return SniffedFormat::Unrecognised;
  std::uint8_t buf[32];
  ssize_t got;
  do {
    got = ::read(fd.get(), buf, sizeof buf);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return SniffedFormat::Unrecognised;  // EISDIR, EPIPE, empty
  return detect_image_format({buf, static_cast<std::size_t>(got)});
}

}  // namespace morvane::catalog
