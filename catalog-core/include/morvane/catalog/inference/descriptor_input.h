// The SSCD descriptor's input: the middle square of a picture as 288 x 288
// 8-bit RGB (248,832 bytes). Large pictures are first shrunk so their short
// side is the pre-shrink bound (MORVANE_SSCD_BOTTLENECK, default 192, 0 turns
// it off), then the centre square is cut and resized with the Triangle filter.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "morvane/catalog/media/image.h"

namespace morvane::catalog {

inline constexpr std::uint32_t kDefaultSscdBottleneck = 192;

// The prepared picture: Rgb8, 288 x 288. Never fails; the given picture is
// not changed.
DecodedImage prepare_descriptor_input(const DecodedImage& image);
// The same with an explicit pre-shrink bound.
DecodedImage prepare_descriptor_input(const DecodedImage& image, std::uint32_t bottleneck);

// The pre-shrink bound, read from the environment once per process.
std::uint32_t sscd_bottleneck();

// The bound a value of MORVANE_SSCD_BOTTLENECK gives (nullopt: unset): an
// optional '+' and decimal digits that fit 32 bits; anything else is 192.
std::uint32_t parse_sscd_bottleneck(std::optional<std::string_view> value);

}  // namespace morvane::catalog
