// Decoding what the built-in decoders cannot: HEIF / HEIC / AVIF through
// libheif, and for camera RAW files the largest embedded JPEG preview,
// extracted with ExifTool and turned upright by the file's orientation tag.
//
// RAW previews need ExifTool: a scan publishes its ExifTool command once
// when it starts (publish_exiftool_command); until then the RAW route is
// "not applicable". The published command is written once and read freely.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/media/image.h"
#include "morvane/catalog/media/image_decode.h"
#include "morvane/catalog/tools/tool_location.h"

namespace morvane::catalog {

// "hif", "heic", "heif", "avif" (case-sensitive, no dot).
bool is_heif_extension(std::string_view extension);
// The twenty RAW extensions: dng cr2 cr3 crw nef nrw arw srf sr2 orf rw2 raf
// pef srw 3fr erf kdc mrw x3f raw (case-sensitive, no dot).
bool is_raw_extension(std::string_view extension);

// Stores a copy of the command when none is published yet; later calls
// change nothing.
void publish_exiftool_command(const ExifToolCommand& command);
// The published command, or null before the first scan published one.
const ExifToolCommand* published_exiftool_command();

// libheif decode of a HEIF / HEIC / AVIF file (or its content when given:
// bytes, or the open file read as needed) into 8-bit RGB, the image's
// rotation and mirroring applied, alpha discarded. Failures are Other with
// libheif's words.
CatalogResult<DecodedImage> decode_heif(const std::filesystem::path& path, const std::optional<ImageInput>& content);

// The largest embedded JPEG preview of a RAW file, upright by the file's
// orientation tag, in the JPEG's own layout (8-bit grey or RGB).
// Failures: Io (preview folder), ExifTool (the run, or "no embedded preview
// in {path}"), Image (the preview cannot be decoded).
CatalogResult<DecodedImage> decode_raw_preview(const std::filesystem::path& path, const ExifToolCommand& exiftool);

// The HEIF route for Heif / Avif content (or unrecognised content with a
// HEIF extension), the RAW route for a RAW extension on TIFF-like, ISO
// media, QuickTime, AVI, Matroska or unrecognised content once a command is
// published. nullopt: neither applies, the caller goes on to its next route.
// The format is recognised from the content's first 32 bytes when given,
// else from the file's. Runs on the calling thread; ExifTool runs obey its scan's
// cancellation.
CatalogResult<std::optional<DecodedImage>> decode_heic_or_preview(const std::filesystem::path& path,
                                                                  const std::optional<ImageInput>& content,
                                                                  std::string_view extension);

}  // namespace morvane::catalog
