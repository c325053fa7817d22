/*
 * Checks detect_image_format on the leading bytes of each image and container format, including
 * prefixes that are too short and RIFF and ftyp headers whose subtype or brand decides the result.
 * It also checks sniff_image_format on files, where the name is ignored and empty files,
 * directories and missing paths give Unrecognised instead of an error.
 */
#include "morvane/catalog/media/image_format.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "morvane/base/files/file_util.h"

namespace morvane::catalog {
namespace {

// Wraps the string's bytes as a span; each case builds its string with an explicit length so that
// embedded zero bytes are kept.
SniffedFormat detect(const std::string& bytes) {
  return detect_image_format({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

TEST(DetectImageFormat, LeadingBytesNameTheFormat) {
  using std::string;
  // The pairs fix the minimum lengths: three leading bytes for the JPEG case but not two, and "BM"
  // plus 13 bytes. For RIFF only the subtype decides, and the AVI tag needs its trailing space; a
  // brand cut to three letters matches nothing.
  struct Case {
    string bytes;
    SniffedFormat want;
  } cases[] = {
      {string("\xFF\xD8\xFF", 3), SniffedFormat::Jpeg},
      {string("\xFF\xD8", 2), SniffedFormat::Unrecognised},
      {string("\x89PNG\r\n\x1a\n", 8), SniffedFormat::Png},
      {"GIF89a", SniffedFormat::Gif},
      {"BM" + string(12, '\0'), SniffedFormat::Unrecognised},
      {"BM" + string(13, '\0'), SniffedFormat::Bmp},
      {string("II\x2A\x00", 4), SniffedFormat::Tiff},
      {string("MM\x00\x2A", 4), SniffedFormat::Tiff},
      {string("RIFF\0\0\0\0WAVE", 12), SniffedFormat::Unrecognised},
      {string("RIFF\0\0\0\0AVIX", 12), SniffedFormat::Unrecognised},
      {string("RIFF\0\0\0\0AVI ", 12), SniffedFormat::Avi},
      {string("RIFF\0\0\0\0WEBPVP8 ", 16), SniffedFormat::WebP},
      {string("\x1A\x45\xDF\xA3", 4), SniffedFormat::Matroska},
      {string("\0\0\0\x18" "ftypisom", 12), SniffedFormat::IsoMedia},
      {string("\0\0\0\x18" "ftypmp42", 12), SniffedFormat::IsoMedia},
      {string("\0\0\0\x18" "ftypcrx ", 12), SniffedFormat::Tiff},
      {string("\0\0\0\x18" "ftypheic", 12), SniffedFormat::Heif},
      {string("\0\0\0\x18" "ftypmif1", 12), SniffedFormat::Heif},
      {string("\0\0\0\x18" "ftypavif", 12), SniffedFormat::Avif},
      {string("\0\0\0\x18" "ftypavis", 12), SniffedFormat::Avif},
      {string("\0\0\0\x18" "ftypqt  ", 12), SniffedFormat::QuickTime},
      {string("\0\0\0\x18" "ftyphei", 11), SniffedFormat::Unrecognised},
      {"", SniffedFormat::Unrecognised},
      {"hello world, plain text", SniffedFormat::Unrecognised},
  };
  for (const auto& c : cases) {
    // Raw bytes print poorly, so a failure reports the length and the expected format instead.
    EXPECT_EQ(detect(c.bytes), c.want) << "bytes of length " << c.bytes.size() << ": "
                                       << sniffed_format_name(c.want);
  }
}

TEST(SniffImageFormat, ReadsTheFileHeadAndSwallowsFailures) {
  auto dir = *base::TempDir::create("morvane-sniff");
  const auto png = dir.path() / "picture.jpg";  // the name does not matter
  {
    // The temporary stream closes at the end of the statement, so the bytes are on disk before
    // sniffing.
    std::ofstream(png, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8) << std::string(100, 'x');
  }
  EXPECT_EQ(sniff_image_format(png), SniffedFormat::Png);
  const auto empty = dir.path() / "empty.png";
  { std::ofstream(empty, std::ios::binary); }
  EXPECT_EQ(sniff_image_format(empty), SniffedFormat::Unrecognised);
  // A directory and a missing path come back as Unrecognised rather than as an error.
  EXPECT_EQ(sniff_image_format(dir.path()), SniffedFormat::Unrecognised);
  EXPECT_EQ(sniff_image_format(dir.path() / "missing"), SniffedFormat::Unrecognised);
}

}  // namespace
}  // namespace morvane::catalog
