// One function per built-in codec; image_decode.cpp chooses among them.
// Each checks the allocation limit on the picture's full size before it
// allocates pixels, and fails with Image errors only.
#pragma once

#include <cstdint>
#include <span>

#include "morvane/catalog/media/image_decode.h"

namespace morvane::catalog::detail {

CatalogResult<DecodedPicture> decode_jpeg(std::span<const std::uint8_t> bytes, const DecodeOptions& options);
CatalogResult<DecodedPicture> decode_png(std::span<const std::uint8_t> bytes);
CatalogResult<DecodedPicture> decode_gif(std::span<const std::uint8_t> bytes);
CatalogResult<DecodedPicture> decode_webp(std::span<const std::uint8_t> bytes);
CatalogResult<DecodedPicture> decode_bmp(std::span<const std::uint8_t> bytes);
CatalogResult<DecodedPicture> decode_tiff(std::span<const std::uint8_t> bytes);

}  // namespace morvane::catalog::detail
