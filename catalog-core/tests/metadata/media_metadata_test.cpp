// From ExifTool's JSON to MediaMetadata: value shapes, ranges, fallbacks,
// the quality estimate and the modification-time fallback.
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "morvane/catalog/metadata/media_metadata.h"
#include "morvane/catalog/metadata/tag_values.h"

namespace morvane::catalog {
namespace {

using nlohmann::json;

TEST(TagValues, TextShapes) {
  // Strings are trimmed of ASCII and escaped Unicode spaces, and a blank string gives nothing.
  // Integers print plainly, floats keep one decimal at least ("10.0", "1.5"), and the largest
  // 64-bit unsigned value prints exactly. An array gives its first element only when that is a
  // scalar. Booleans, objects, null, missing keys and a non-object tag set give nothing.
  const json tags = json::parse(R"({
    "S": "  Canon \u3000", "Blank": "   ", "I": 12345, "N": -7, "F": 2.8, "F10": 10.0, "F15": 1.50,
    "Arr": ["first", "second"], "Empty": [], "Nested": [[1]], "B": true, "O": {"a": 1}, "Null": null,
    "Big": 18446744073709551615
  })");
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {"S", "Canon"},  {"Blank", std::nullopt}, {"I", "12345"},          {"N", "-7"},
      {"F", "2.8"},    {"F10", "10.0"},         {"F15", "1.5"},          {"Arr", "first"},
      {"Empty", std::nullopt}, {"Nested", std::nullopt}, {"B", std::nullopt}, {"O", std::nullopt},
      {"Null", std::nullopt},  {"Missing", std::nullopt}, {"Big", "18446744073709551615"},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(value_text(tags, key), want) << key;
  EXPECT_EQ(value_text(json::array(), "S"), std::nullopt);
}

TEST(TagValues, NumberShapes) {
  const json tags = json::parse(R"({
    "N": 4032, "T": " 4032 ", "Frac": "1/250", "Units": "5 mm", "Two": "1 2", "Exp": "1.5e3", "Neg": "-0.5",
    "Dot": ".5", "Trail": "5.", "Inf": "Infinity", "MInf": "-inf", "NaN": "NaN", "Hex": "0x10",
    "Arr": [3, 4], "B": false, "Empty": "", "Plus": "+7"
  })");
  // Plain numbers, trimmed numeric text, exponents, a leading or trailing dot, a plus sign,
  // infinities and NaN are read. Fractions, units, two numbers, hex and empty text are refused,
  // and an array gives its first element.
  EXPECT_EQ(value_number(tags, "N"), 4032.0);
  EXPECT_EQ(value_number(tags, "T"), 4032.0);
  EXPECT_EQ(value_number(tags, "Frac"), std::nullopt);
  EXPECT_EQ(value_number(tags, "Units"), std::nullopt);
  EXPECT_EQ(value_number(tags, "Two"), std::nullopt);
  EXPECT_EQ(value_number(tags, "Exp"), 1500.0);
  EXPECT_EQ(value_number(tags, "Neg"), -0.5);
  EXPECT_EQ(value_number(tags, "Dot"), 0.5);
  EXPECT_EQ(value_number(tags, "Trail"), 5.0);
  EXPECT_EQ(value_number(tags, "Inf"), INFINITY);
  EXPECT_EQ(value_number(tags, "MInf"), -INFINITY);
  EXPECT_TRUE(std::isnan(*value_number(tags, "NaN")));
  EXPECT_EQ(value_number(tags, "Hex"), std::nullopt);
  EXPECT_EQ(value_number(tags, "Arr"), 3.0);
  EXPECT_EQ(value_number(tags, "B"), std::nullopt);
  EXPECT_EQ(value_number(tags, "Empty"), std::nullopt);
  EXPECT_EQ(value_number(tags, "Plus"), 7.0);
}

TEST(MediaMetadata, FieldsRangesAndFallbacks) {
  const json tags = json::parse(R"({
    "ImageWidth": "4032", "ExifImageHeight": 3024, "Orientation": 9, "Duration": -1,
    "LensID": "EF 50mm", "ISO": 99.5, "FNumber": 2.8, "ExposureTime": "1/250", "Flash": 16,
    "SubjectDistance": 1.25, "GPSLatitude": 91, "GPSLongitude": -180, "GPSImgDirection": 360,
    "GPSImgDirectionRef": "T", "ImageNumber": 17, "SerialNumber": 12345, "ColorSpace": 1,
    "ContentIdentifier": "ABC-1", "MIMEType": "image/x-canon-cr2", "Error": "File format error"
  })");
  // The width comes from the string "4032", the height from ExifImageHeight. Orientation 9 and a
  // negative duration are dropped. ISO 99.5 rounds to 100. "1/250" is refused like any fraction.
  // Latitude 91 lies beyond ±90, while -180 and 360 are kept, so those bounds are inclusive.
  // Numeric Flash and SerialNumber become text, and an image/x- type gives quality 100.
  const MediaMetadata m = metadata_from_tags(tags);
  EXPECT_EQ(m.width, 4032);
  EXPECT_EQ(m.height, 3024);
  EXPECT_EQ(m.orientation, std::nullopt);
  EXPECT_EQ(m.duration_secs, std::nullopt);
  EXPECT_EQ(m.lens, "EF 50mm");
  EXPECT_EQ(m.iso, 100);
  EXPECT_EQ(m.f_number, 2.8);
  EXPECT_EQ(m.exposure_time, std::nullopt);
  EXPECT_EQ(m.flash, "16");
  EXPECT_EQ(m.subject_distance, 1.25);
  EXPECT_EQ(m.gps_lat, std::nullopt);
  EXPECT_EQ(m.gps_lon, -180.0);
  EXPECT_EQ(m.gps_img_direction, 360.0);
  EXPECT_EQ(m.gps_img_direction_ref, "T");
  EXPECT_EQ(m.sequence_number, 17);
  EXPECT_EQ(m.camera_serial_number, "12345");
  EXPECT_EQ(m.color_space, "1");
  EXPECT_EQ(m.content_identifier, "ABC-1");
  EXPECT_EQ(m.mime_type, "image/x-canon-cr2");
  EXPECT_EQ(m.quality, 100.0);
  EXPECT_EQ(m.error, "File format error");
  EXPECT_EQ(m.taken_at, std::nullopt);

  // An unreadable ImageWidth falls back to ExifImageWidth. SequenceNumber beats ImageNumber, and
  // LensModel beats LensID.
  const MediaMetadata o = metadata_from_tags(json::parse(R"({"Orientation": 0, "ImageWidth": "NaN",
      "ExifImageWidth": 10, "SequenceNumber": 3, "ImageNumber": 4, "LensModel": "L", "LensID": "I"})"));
  EXPECT_EQ(o.orientation, std::nullopt);
  EXPECT_EQ(o.width, 10);
  EXPECT_EQ(o.sequence_number, 3);
  EXPECT_EQ(o.lens, "L");
  EXPECT_EQ(metadata_from_tags(json::parse(R"({"Orientation": 8})")).orientation, 8);
  // ISO saturates at INT64_MAX and rounds -2.5 away from zero to -3.
  EXPECT_EQ(metadata_from_tags(json::parse(R"({"ISO": 1e300})")).iso, INT64_MAX);
  EXPECT_EQ(metadata_from_tags(json::parse(R"({"ISO": -2.5})")).iso, -3);
}

TEST(MediaMetadata, QualityEstimate) {
  struct Case {
    const char* name;
    const char* tags;
    std::optional<double> quality;
  };
  // Lossless types (png, dng, any image/x-, TIFF with Compression 32946) give 100, and MIME case
  // does not matter. A JPEG's own estimate is used, capped at 100; lossy TIFF uses Quality.
  // Otherwise file size per pixel decides, and also per second for video, so a video without
  // Duration or a JPEG without size facts gives nothing. More bytes per pixel give a higher score:
  // 2.5 MB over 4032x3024 scores 74.5, and 4 MB over 4000x3000 scores 89.2.
  const std::vector<Case> cases = {
      {"png is lossless", R"({"MIMEType": "image/png"})", 100.0},
      {"jpeg with its own estimate", R"({"MIMEType": "image/jpeg", "JPEGQualityEstimate": 93})", 93.0},
      {"estimate clamped", R"({"MIMEType": "image/jpeg", "JPEGQualityEstimate": 120})", 100.0},
      {"jpeg from its size",
       R"({"MIMEType": "image/jpeg", "FileSize": 4000000, "ImageWidth": 4000, "ImageHeight": 3000})", 89.2},
      {"video from its bit rate",
       R"({"MIMEType": "video/mp4", "FileSize": 10000000, "ImageWidth": 1920, "ImageHeight": 1080, "Duration": 10})",
       53.8},
      {"video without duration",
       R"({"MIMEType": "video/mp4", "FileSize": 10000000, "ImageWidth": 1920, "ImageHeight": 1080})", std::nullopt},
      {"lossless tiff", R"({"MIMEType": "image/TIFF", "Compression": 32946})", 100.0},
      {"lossy tiff uses Quality", R"({"MIMEType": "image/tiff", "Compression": 7, "Quality": 80})", 80.0},
      {"dng", R"({"MIMEType": "image/dng"})", 100.0},
      {"no facts", R"({"MIMEType": "image/jpeg"})", std::nullopt},
      {"webp from size", R"({"MIMEType": "image/webp", "FileSize": 10, "ImageWidth": 10, "ImageHeight": 10})",
       63.2},
      {"heic from size", R"({"MIMEType": "image/heic", "FileSize": 250000, "ImageWidth": 4032, "ImageHeight": 3024})",
       25.8},
      {"jpeg without an estimate",
       R"({"MIMEType": "image/jpeg", "FileSize": 2500000, "ImageWidth": 4032, "ImageHeight": 3024})", 74.5},
      {"short video", R"({"MIMEType": "video/mp4", "FileSize": 1000000, "ImageWidth": 1920, "ImageHeight": 1080,
                          "Duration": 10})",
       7.4},
      {"any image/x- type whatever its size",
       R"({"MIMEType": "image/x-canon-cr2", "FileSize": 1, "ImageWidth": 9000, "ImageHeight": 9000})", 100.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(metadata_from_tags(json::parse(c.tags)).quality, c.quality);
  }
}

TEST(MediaMetadata, AnswerParsing) {
  // The outer result says whether the text parsed, the inner whether it held a record. Blank text
  // or an empty array parse to no record, and only the first element counts.
  EXPECT_EQ(parse_exiftool_answer(" \n").value(), std::nullopt);
  EXPECT_EQ(parse_exiftool_answer("[]").value(), std::nullopt);
  const auto one = parse_exiftool_answer("\n[{\"Make\": \"X\"}, {\"Make\": \"Y\"}]\n");
  ASSERT_TRUE(one.has_value() && one->has_value());
  EXPECT_EQ((*one)->make, "X");
  const auto not_object = parse_exiftool_answer("[42]");
  ASSERT_TRUE(not_object.has_value() && not_object->has_value());
  EXPECT_EQ(**not_object, MediaMetadata{});
  // Not an array, trailing text, a truncated array and a plain error line each give a Json error.
  for (const char* bad : {"{\"a\": 1}", "[1] x", "[", "Error: File not found"}) {
    const auto r = parse_exiftool_answer(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind, CatalogErrorKind::Json) << bad;
  }
}

TEST(MediaMetadata, ModificationTimeFallback) {
  // The time is cut to whole seconds towards minus infinity: 1'700'000'000'999 gives
  // 1'700'000'000'000, and -1'500 gives -2'000, not -1'000. An existing time stays untouched.
  EXPECT_EQ(apply_file_mtime_capture_time({}, 1'700'000'000'999).taken_at, 1'700'000'000'000);
  const auto before_1970 = apply_file_mtime_capture_time({}, -1'500);
  EXPECT_EQ(before_1970.taken_at, -2'000);
  EXPECT_EQ(before_1970.taken_source, "file_mtime");
  MediaMetadata known;
  known.taken_at = 5;
  known.taken_source = "DateTimeOriginal";
  EXPECT_EQ(apply_file_mtime_capture_time(known, 1'000'000), known);
}

}  // namespace
}  // namespace morvane::catalog
