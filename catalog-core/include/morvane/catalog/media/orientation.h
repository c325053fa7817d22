// The EXIF orientation table (rotations clockwise):
//   1 none, 2 mirror left-right, 3 rotate 180, 4 mirror top-bottom,
//   5 rotate 90 then mirror left-right, 6 rotate 90,
//   7 rotate 270 then mirror left-right, 8 rotate 270.
// Any other value changes nothing.
#pragma once

#include <cstdint>
#include <span>

#include "morvane/catalog/media/image.h"

namespace morvane::catalog {

// The upright image; values 5-8 swap width and height. Works on every
// pixel layout, in the image's own buffer (a quarter turn needs one more bit
// per pixel meanwhile); throws std::bad_alloc only when memory runs out.
DecodedImage apply_orientation(DecodedImage image, int orientation);

// The orientation tag (274) of an EXIF block: the TIFF structure that
// follows "Exif\0\0" in a JPEG APP1 segment, a PNG eXIf chunk or a WebP EXIF
// chunk (a leading "Exif\0\0" is skipped). 1 when absent, malformed or out
// of 1-8.
std::uint8_t exif_orientation(std::span<const std::uint8_t> exif);

}  // namespace morvane::catalog
