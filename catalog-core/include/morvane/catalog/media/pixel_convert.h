// Conversions between pixel layouts. The standard conversions: 16-bit
// samples become 8-bit as (v + 128) / 257 (nearest), floats as
// round(clamp(v, 0, 1) x 255) (NaN as 0); grey is copied into R, G and B;
// alpha is dropped when the target has none and is full when the source has
// none; colour to grey is the Rec. 709 luma 0.2126 R + 0.7152 G + 0.0722 B
// of the stored values, rounded.
//
// flatten_to_rgb8 lays alpha onto white instead of dropping it: each of R, G,
// B becomes (v a + 255 (255 - a)) / 255 with integer division, computed on
// the 8-bit RGBA form.
//
// Every conversion allocates its result once and runs one tight loop per
// source layout. They do not fail (running out of memory throws
// std::bad_alloc, as a standard container would).
#pragma once

#include "morvane/catalog/media/image.h"

namespace morvane::catalog {

DecodedImage to_rgb8(const DecodedImage& image);
DecodedImage to_rgba8(const DecodedImage& image);
DecodedImage to_gray8(const DecodedImage& image);

// The opaque 8-bit RGB form of any image, transparency laid onto white.
DecodedImage flatten_to_rgb8(const DecodedImage& image);

}  // namespace morvane::catalog
