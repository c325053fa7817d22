// One function per built-in codec; image_decode.cpp chooses among them.
// Each reads its input as it decodes (an open file is never read whole
// unless the format needs it), checks the allocation limit on the picture's
// full size before it allocates pixels, and fails with Image errors only.
#pragma once

#include <cstdint>
#include <span>

#include "morvane/catalog/media/image_decode.h"

namespace morvane::catalog::detail {

CatalogResult<DecodedPicture> decode_jpeg(const ImageInput& input, const DecodeOptions& options);
CatalogResult<DecodedPicture> decode_png(const ImageInput& input);
CatalogResult<DecodedPicture> decode_gif(const ImageInput& input);
CatalogResult<DecodedPicture> decode_webp(const ImageInput& input);
CatalogResult<DecodedPicture> decode_bmp(const ImageInput& input);
CatalogResult<DecodedPicture> decode_tiff(const ImageInput& input);

}  // namespace morvane::catalog::detail
