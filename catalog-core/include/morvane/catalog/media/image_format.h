// Recognising a file's kind from its leading bytes, never from its name.
// The picture decoders choose their route by this answer; the name's
// extension is only consulted when the bytes say nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace morvane::catalog {

// The stored byte values are part of the format: never renumber.
enum class SniffedFormat : std::uint8_t {
  Jpeg = 0,
  Png = 1,
  Gif = 2,
  WebP = 3,
  Bmp = 4,
  // TIFF structure: TIFF itself, the TIFF-based camera RAW formats, and the
  // ISO media brand of CR3 files.
  Tiff = 5,
  TiffLike = Tiff,
  Heif = 6,
  Avif = 7,
  IsoMedia = 8,
  QuickTime = 9,
  Avi = 10,
  Matroska = 11,
  Unrecognised = 255,
};

// "jpeg", "png", ..., "unrecognised".
std::string_view sniffed_format_name(SniffedFormat format);

// Looks at the length and the first 12 bytes only. Pure, never fails.
SniffedFormat detect_image_format(std::span<const std::uint8_t> head);

// One read of at most 32 bytes from the start of the file. Any failure
// (missing, denied, a directory, empty) gives Unrecognised.
SniffedFormat sniff_image_format(const std::filesystem::path& path);

}  // namespace morvane::catalog
