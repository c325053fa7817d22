// Writing cached images (thumbnails, previews, pivots): scale to fit the
// kind's longest side with the Triangle resampler (never enlarging), flatten
// to opaque 8-bit RGB (alpha laid onto white), then encode lossy WebP
// (libwebp defaults, method 4) or baseline JPEG (libjpeg-turbo, standard
// tables scaled by quality) into the output path, replacing any file there.
// Callers write to a temporary name beside the final path and rename it into
// place; a half-written file after a failure is theirs to discard.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/media/image.h"
#include "morvane/catalog/media/resample.h"
#include "morvane/catalog/thumbnails/thumbnail_store.h"

namespace morvane::catalog {

// The output size for a picture of full_width x full_height: fit_within
// the kind's longest side.
ImageSize cache_image_size(std::uint32_t full_width, std::uint32_t full_height, CacheImageKind kind);

// Writes image as the cached image of kind. Failures: Io when the output
// cannot be created or written; Image when the encoder fails.
CatalogResult<void> encode_webp(const DecodedImage& image, CacheImageKind kind, ThumbnailFormat format,
                                std::uint8_t quality, const std::filesystem::path& output);

// The same with the output size given: for a picture decoded at reduced
// scale, whose target size comes from its full size (cache_image_size).
CatalogResult<void> encode_cache_image(const DecodedImage& image, ImageSize target, ThumbnailFormat format,
                                       std::uint8_t quality, const std::filesystem::path& output);

// Encoders of packed 8-bit RGB rows into memory (the bytes a file would hold).
CatalogResult<std::vector<std::uint8_t>> encode_rgb8_jpeg(const DecodedImage& rgb8, std::uint8_t quality);

}  // namespace morvane::catalog
