// Previews of a library's media, rendered by the real decoders, ExifTool and
// FFmpeg and read back with dwebp: sizes per kind of media, the stale check,
// failure markers (and their end when the file changes or the missing tool
// appears), the seek times FFmpeg gets, the library gate, and eight threads
// rendering one item at once.
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "library/library_fixture.h"
#include "morvane/base/files/file_util.h"
#include "morvane/catalog/media/heic_or_preview.h"
#include "morvane/catalog/thumbnails/thumbnail_store.h"
#include "morvane/desktop/library/library_gate.h"
#include "morvane/desktop/library/preview_render.h"
#include "support/media_tools.h"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;
using catalog::CacheImageKind;
using catalog::ThumbnailFormat;
using testing::LibraryTest;

using Bytes = std::string;

// A TIFF-based RAW file: IFD0 with two SubIFDs, each pointing at an embedded
// JPEG (ExifTool calls them JpgFromRaw and OtherImage).
Bytes raw_with_two_jpegs(const Bytes& first, const Bytes& second) {
  // Bytes are appended in little-endian order to match the "II" header: u16 writes the low byte
  // first, and u32 writes two u16s, low half first.
  Bytes b;
  auto u16 = [&](std::uint32_t v) {
    b.push_back(static_cast<char>(v & 0xFF));
    b.push_back(static_cast<char>((v >> 8) & 0xFF));
  };
  auto u32 = [&](std::uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  // One 12-byte IFD entry: tag, type, count, then the value or offset. A single SHORT (type 3)
  // takes the first two bytes of the value field, padded with zero.
  auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
    u16(tag), u16(type), u32(count);
    if (type == 3 && count == 1) {
      u16(value), u16(0);
    } else {
      u32(value);
    }
  };
  const std::string make = "NIKON CORPORATION";
  // The offsets must match the order of writing below. IFD0 at 8 is 66 bytes (5 entries), so sub0
  // is at 74, sub1 at 128 (54 bytes each) and the two-offset list at 182; Make starts at 190, and
  // its 17 characters plus NUL end at 208, where the first JPEG begins after rounding up to even.
  const std::uint32_t ifd0 = 8, ifd0_size = 2 + 5 * 12 + 4, sub_size = 2 + 4 * 12 + 4;
  const std::uint32_t sub0 = ifd0 + ifd0_size, sub1 = sub0 + sub_size, list = sub1 + sub_size;
  const std::uint32_t make_at = list + 8;
  const std::uint32_t first_at = (make_at + static_cast<std::uint32_t>(make.size()) + 2) / 2 * 2;
  const std::uint32_t second_at = first_at + static_cast<std::uint32_t>(first.size());
  b = "II*";
  b.push_back('\0');
  u32(ifd0);
  u16(5);
  // Width 16, height 16, Make (count includes its NUL), Orientation 1, and SubIFDs pointing at the
  // two-entry list.
  entry(0x100, 4, 1, 16);
  entry(0x101, 4, 1, 16);
  entry(0x10F, 2, static_cast<std::uint32_t>(make.size() + 1), make_at);
  entry(0x112, 3, 1, 1);
  entry(0x14A, 4, 2, list);
  u32(0);
  // Each SubIFD: NewSubfileType 0 or 1, Compression 6, then the offset and length of its embedded
  // JPEG; a next-IFD offset of 0 ends it.
  for (auto [at, size, kind] : {std::tuple{first_at, first.size(), 0u}, std::tuple{second_at, second.size(), 1u}}) {
    u16(4);
    entry(0xFE, 4, 1, kind);
    entry(0x103, 3, 1, 6);
    entry(0x201, 4, 1, at);
    entry(0x202, 4, 1, static_cast<std::uint32_t>(size));
    u32(0);
  }
  u32(sub0), u32(sub1);
  b += make;
  // resize pads with zeros up to first_at, which also supplies Make's terminating NUL.
  b.resize(first_at, '\0');
  return b + first + second;
}

class PreviewRenderTest : public LibraryTest {
 protected:
  fs::path thumbnails() const { return dir() / "lib" / "thumbnails"; }
  // The path in the store where the item's preview of that format is kept.
  fs::path stored(std::string_view uuid, ThumbnailFormat f = ThumbnailFormat::WebP) const {
    return *catalog::thumbnail_blob_key(thumbnails(), uuid, CacheImageKind::Preview, f);
  }
  MediaItem item(std::string uuid, const fs::path& path, std::string ext, bool video = false,
                 std::optional<double> duration = std::nullopt) const {
    // Items are "local" and carry the file's mtime as it stands now, so an item made before the
    // file changes holds the old time.
    return MediaItem{std::move(uuid), path, std::move(ext), video, duration, "local", testing::mtime_ms(path)};
  }
  // Decodes the WebP through read.ppm and returns its width and height; read.ppm stays behind for
  // tests that read its pixels.
  std::pair<int, int> size_of(const fs::path& webp) const { return testing::webp_size(webp, dir() / "read.ppm"); }
  // Temporary files of renders anywhere in the library.
  std::vector<fs::path> temporaries() const {
    // Files left by renders, matched by ".tmp" or "poster" in their names.
    auto found = testing::files_named_like(dir() / "lib", ".tmp");
    for (auto& p : testing::files_named_like(dir() / "lib", "poster")) found.push_back(p);
    return found;
  }

  // One gate shared by every call of a test, so an exclusive hold can block the other calls.
  LibraryGate gate_;
};

TEST_F(PreviewRenderTest, EachKindOfMediaBecomesAWebPAtMostAtThePreviewSize) {
  // RAW previews need a published ExifTool; without one the RAW case fails, as a later test shows.
  catalog::publish_exiftool_command(testing::system_exiftool());
  testing::make_picture(dir() / "big.jpg", 3000, 2000);
  testing::make_picture(dir() / "mid.png", 1000, 800);
  testing::make_picture(dir() / "card.png", 200, 100);
  testing::run_fixture_tool("/usr/bin/heif-enc", {"-o", (dir() / "real.heic").string(), (dir() / "card.png").string()});
  fs::copy_file(dir() / "real.heic", dir() / "heic-inside.jpg");
  testing::make_video(dir() / "clip.mp4", 10.0, 96, 64);
  testing::make_picture(dir() / "small.jpg", 120, 90);
  testing::make_picture(dir() / "other.jpg", 200, 150);
  testing::make_picture(dir() / "largest.jpg", 320, 240);
  testing::write_text(dir() / "shot.nef", raw_with_two_jpegs(base::read_file(dir() / "small.jpg").value(),
                                                             base::read_file(dir() / "other.jpg").value()));
  // ExifTool puts the largest preview in place of the first.
  testing::write_tags(dir() / "shot.nef", {"-JpgFromRaw<=" + (dir() / "largest.jpg").string()});

  struct Case {
    const char* uuid;
    const char* file;
    const char* ext;
    bool video;
    std::optional<double> duration;
    std::pair<int, int> size;
  };
  // Worked sizes: 3000x2000 fits the 1600 box as 1600x1067 (2000*1600/3000 rounds to 1067);
  // 1000x800 is not enlarged; HEIC content named .jpg is decoded as HEIC; the 96x64 video is
  // enlarged to 1600x1067.
  const std::vector<Case> cases = {
      {"0a1b2c-big", "big.jpg", "jpg", false, std::nullopt, {1600, 1067}},
      {"0a1b2c-mid", "mid.png", "png", false, std::nullopt, {1000, 800}},
      {"3d4e5f-heic", "real.heic", "heic", false, std::nullopt, {200, 100}},
      {"3d4e5f-jpg", "heic-inside.jpg", "jpg", false, std::nullopt, {200, 100}},
      // FFmpeg fits the frame into the 1600 box, small videos included.
      {"6a7b8c-clip", "clip.mp4", "mp4", true, 10.0, {1600, 1067}},
      {"9d0e1f-raw", "shot.nef", "nef", false, std::nullopt, {320, 240}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto preview = ensure_preview(gate_, thumbnails(), item(c.uuid, dir() / c.file, c.ext, c.video, c.duration));
    ASSERT_TRUE(preview) << preview.error().to_string();
    EXPECT_EQ(*preview, stored(c.uuid));
    EXPECT_EQ(size_of(*preview), c.size);
    // A success leaves no failure marker beside the preview.
    EXPECT_FALSE(fs::exists(catalog::thumbnail_fail_marker_path(*preview)));
  }
  EXPECT_EQ(temporaries(), std::vector<fs::path>{});
}

TEST_F(PreviewRenderTest, TransparencyIsLaidOntoWhite) {
  // A 64x64 fully transparent black frame.
  testing::run_fixture_tool("/usr/bin/ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i",
                                                "color=c=black@0.0:s=64x64,format=rgba", "-frames:v", "1",
                                                (dir() / "clear.png").string()});
  auto preview = ensure_preview(gate_, thumbnails(), item("abcdef-clear", dir() / "clear.png", "png"));
  ASSERT_TRUE(preview) << preview.error().to_string();
  ASSERT_EQ(size_of(*preview), (std::pair{64, 64}));
  const std::string ppm = base::read_file(dir() / "read.ppm").value();
  const std::string header = "P6\n64 64\n255\n";
  ASSERT_EQ(ppm.substr(0, header.size()), header);
  // Every byte of the decoded picture must be near 255: laid onto white, the transparent black
  // comes out white; if alpha were dropped it would come out black.
  for (std::size_t i = header.size(); i < ppm.size(); ++i) {
    ASSERT_GE(static_cast<unsigned char>(ppm[i]), 250) << "byte " << i;
  }
}

TEST_F(PreviewRenderTest, StalePreviewsAreReplacedOnlyForLocalFiles) {
  testing::make_picture(dir() / "a.jpg", 300, 200);
  const MediaItem local = item("aa11bb-item", dir() / "a.jpg", "jpg");
  auto first = ensure_preview(gate_, thumbnails(), local);
  ASSERT_TRUE(first) << first.error().to_string();

  // Every file of the item, as a scan and the media scheme leave them.
  std::vector<fs::path> others{*catalog::thumbnail_poster_path(thumbnails(), local.uuid)};
  for (CacheImageKind kind : {CacheImageKind::Thumbnail, CacheImageKind::Preview, CacheImageKind::Pivot}) {
    for (ThumbnailFormat f : {ThumbnailFormat::Jpeg, ThumbnailFormat::WebP}) {
      const fs::path p = *catalog::thumbnail_blob_key(thumbnails(), local.uuid, kind, f);
      if (p != *first) others.push_back(p);
      others.push_back(catalog::thumbnail_fail_marker_path(p));
    }
  }
  ASSERT_EQ(others.size(), 12u);
  for (const fs::path& p : others) testing::write_text(p, "old");
  // An mtime of 1000 ms makes the preview older than the source file.
  testing::set_mtime_ms(*first, 1000);

  // Not local: the old preview is served as it is.
  MediaItem cloud = local;
  cloud.availability = "cloud_only";
  auto served = ensure_preview(gate_, thumbnails(), cloud);
  ASSERT_TRUE(served);
  EXPECT_EQ(*served, *first);
  // Served as it stands: the mtime is unchanged and the other files stay.
  EXPECT_EQ(testing::mtime_ms(*first), 1000);
  for (const fs::path& p : others) EXPECT_TRUE(fs::exists(p)) << p;

  // Local and newer than the preview: everything goes, a new one comes.
  auto renewed = ensure_preview(gate_, thumbnails(), local);
  ASSERT_TRUE(renewed) << renewed.error().to_string();
  EXPECT_EQ(*renewed, *first);
  EXPECT_GE(testing::mtime_ms(*renewed), local.mtime_ms);
  EXPECT_EQ(size_of(*renewed), (std::pair{300, 200}));
  for (const fs::path& p : others) EXPECT_FALSE(fs::exists(p)) << p;

  // A stored JPEG preview is served too; without any, a file that is not
  // local cannot be rendered and nothing is written.
  const MediaItem jpeg_item = item("cc22dd-jpeg", dir() / "a.jpg", "jpg");
  // The stored text is no image, so the JPEG preview is handed back as it stands.
  testing::write_text(stored(jpeg_item.uuid, ThumbnailFormat::Jpeg), "jpeg preview");
  auto jpeg = ensure_preview(gate_, thumbnails(), jpeg_item);
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(*jpeg, stored(jpeg_item.uuid, ThumbnailFormat::Jpeg));
  MediaItem absent = item("ee33ff-cloud", dir() / "a.jpg", "jpg");
  absent.availability = "cloud_only";
  auto refused = ensure_preview(gate_, thumbnails(), absent);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "file is not available locally (cloud placeholder)");
  // Refused before anything is written: no folder exists for the item.
  EXPECT_FALSE(fs::exists(stored(absent.uuid).parent_path()));
}

TEST_F(PreviewRenderTest, MarkersStopRepeatedAttemptsUntilTheFileChanges) {
  testing::make_picture(dir() / "photo.jpg", 80, 60);
  const MediaItem photo = item("0f0f0f-photo", dir() / "photo.jpg", "jpg");
  const fs::path marker = catalog::thumbnail_fail_marker_path(stored(photo.uuid));
  struct MarkerCase {
    const char* text;
    const char* error;
  };
  // A marker holding only whitespace gives a generic message; any other text is returned as the
  // error itself.
  for (const MarkerCase& c : {MarkerCase{"  \n", "no thumbnail could be generated for this file"},
                              MarkerCase{"broken file", "broken file"}}) {
    testing::write_text(marker, c.text);
    auto failed = ensure_preview(gate_, thumbnails(), photo);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), c.error);
  }
  fs::remove(marker);

  // JPEG content under a HEIF name: no decoder takes it.
  fs::copy_file(dir() / "photo.jpg", dir() / "odd.heic");
  const MediaItem odd = item("1e1e1e-odd", dir() / "odd.heic", "heic");
  const std::string no_decoder = "no decoder available for " + odd.path.string() + " on this platform";
  auto failed = ensure_preview(gate_, thumbnails(), odd);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), no_decoder);
  const fs::path odd_marker = catalog::thumbnail_fail_marker_path(stored(odd.uuid));
  // The failure writes its own message into the marker, and no temporary files stay behind.
  EXPECT_EQ(base::read_file(odd_marker).value_or(""), no_decoder);
  EXPECT_EQ(temporaries(), std::vector<fs::path>{});

  // Unchanged file: the marker answers at once.
  auto again = ensure_preview(gate_, thumbnails(), odd);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), no_decoder);

  // The file is replaced by a real HEIC picture: newer than the marker, so
  // the marker goes and the render is tried again.
  testing::make_picture(dir() / "card.png", 48, 32);
  testing::run_fixture_tool("/usr/bin/heif-enc", {"-o", odd.path.string(), (dir() / "card.png").string()});
  // The file's mtime is set 5 seconds past the marker's, so the marker counts as older than the
  // file.
  testing::set_mtime_ms(odd.path, testing::mtime_ms(odd_marker) + 5000);
  // The item is built again so it carries the new mtime.
  const MediaItem changed = item(odd.uuid, odd.path, "heic");
  auto rendered = ensure_preview(gate_, thumbnails(), changed);
  ASSERT_TRUE(rendered) << rendered.error().to_string();
  EXPECT_EQ(size_of(*rendered), (std::pair{48, 32}));
  EXPECT_FALSE(fs::exists(odd_marker));
}

TEST_F(PreviewRenderTest, MissingFfmpegLeavesNoMarkerAndInstallingItIsEnough) {
  testing::make_video(dir() / "clip.mp4", 2.0, 64, 48);
  const MediaItem clip = item("2b2b2b-clip", dir() / "clip.mp4", "mp4", true, 2.0);
  // A lookup that finds no ffmpeg fails without writing a marker, so a later call with ffmpeg can
  // still render.
  auto absent = ensure_preview(gate_, thumbnails(), clip, [] { return std::optional<fs::path>(); });
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().to_string(), "ffmpeg is not installed");
  EXPECT_FALSE(fs::exists(catalog::thumbnail_fail_marker_path(stored(clip.uuid))));

  auto present = ensure_preview(gate_, thumbnails(), clip, [] { return std::optional<fs::path>("/usr/bin/ffmpeg"); });
  ASSERT_TRUE(present) << present.error().to_string();
  // 64x48 fits the 1600 box as 1600x1200.
  EXPECT_EQ(size_of(*present), (std::pair{1600, 1200}));
  EXPECT_EQ(temporaries(), std::vector<fs::path>{});
}

// Runs in a process of its own (ctest): nothing has published ExifTool yet.
TEST_F(PreviewRenderTest, RawFileWithoutExifToolFailsWithoutAMarker) {
  // Needs a process in which no ExifTool has been published yet.
  ASSERT_EQ(catalog::published_exiftool_command(), nullptr) << "run this test in a process of its own";
  testing::make_picture(dir() / "small.jpg", 60, 40);
  const Bytes jpeg = base::read_file(dir() / "small.jpg").value();
  testing::write_text(dir() / "shot.nef", raw_with_two_jpegs(jpeg, jpeg));
  const MediaItem raw = item("3c3c3c-raw", dir() / "shot.nef", "nef");
  auto failed = ensure_preview(gate_, thumbnails(), raw);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "no decoder available for " + raw.path.string() + " on this platform");
  // No marker, so the same file can render once ExifTool is published.
  EXPECT_FALSE(fs::exists(catalog::thumbnail_fail_marker_path(stored(raw.uuid))));

  // Once ExifTool is known the same file renders.
  catalog::publish_exiftool_command(testing::system_exiftool());
  auto rendered = ensure_preview(gate_, thumbnails(), raw);
  ASSERT_TRUE(rendered) << rendered.error().to_string();
  EXPECT_EQ(size_of(*rendered), (std::pair{60, 40}));
}

TEST_F(PreviewRenderTest, VideoFramesAreSoughtWhereTheDurationSays) {
  const fs::path log = dir() / "ffmpeg.log";
  const fs::path wrapper = dir() / "ffmpeg";
  // A shell wrapper that appends each call's arguments to ffmpeg.log, then runs the real ffmpeg
  // with them unchanged.
  testing::write_text(wrapper, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log.string() +
                                   "'\nexec /usr/bin/ffmpeg \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  const catalog::FfmpegLookup logged = [&] { return std::optional<fs::path>(wrapper); };
  testing::make_video(dir() / "ten.mp4", 10.0);
  // 4096 bytes of 'n': no video, so probing it fails.
  testing::write_text(dir() / "noise.mp4", std::string(4096, 'n'));

  struct Case {
    const char* name;
    const char* file;
    std::optional<double> duration;
    std::vector<std::string> seeks;
    int probes;
    bool renders;
  };
  // Worked cases: a 10 s duration, given or found by one probe, seeks to 0.500; 0.04 s seeks to
  // 0.000; when the probe fails, 0.000 and then 0 are tried and no frame comes out.
  const std::vector<Case> cases = {
      {"ten seconds", "ten.mp4", 10.0, {"0.500"}, 0, true},
      {"ten seconds, probed", "ten.mp4", std::nullopt, {"0.500"}, 1, true},
      {"a 0.04 s video", "ten.mp4", 0.04, {"0.000"}, 0, true},
      {"no duration, the probe fails", "noise.mp4", std::nullopt, {"0.000", "0"}, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log);
    const fs::path out = dir() / "out.webp";
    const fs::path media = dir() / c.file;
    auto done = render_rendition(media, "mp4", true, c.duration, CacheImageKind::Pivot, 80, out, logged);
    EXPECT_EQ(done.has_value(), c.renders);
    if (!c.renders) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().to_string(), "ffmpeg could not render a frame of " + media.string());
    }
    std::ifstream lines(log);
    std::vector<std::string> seeks;
    int probes = 0;
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      // The value after " -ss " is a seek; a line starting with "-hide_banner -nostdin -i " counts
      // as one probe.
      if (std::regex_search(line, m, std::regex(" -ss (\\S+) "))) {
        seeks.push_back(m[1]);
      } else if (line.rfind("-hide_banner -nostdin -i ", 0) == 0) {
        ++probes;
      }
    }
    EXPECT_EQ(seeks, c.seeks);
    EXPECT_EQ(probes, c.probes);
    // No poster files stay in dir() after a render, whether it succeeds or fails.
    EXPECT_EQ(testing::files_named_like(dir(), "poster"), std::vector<fs::path>{});
  }
}

TEST_F(PreviewRenderTest, EightThreadsOnOneItemLeaveOneValidPreview) {
  testing::make_picture(dir() / "shared.jpg", 2400, 1600);
  const MediaItem shared = item("4d4d4d-shared", dir() / "shared.jpg", "jpg");
  // Each slot starts as a "not run" error, so a thread that never stores its result fails the
  // check.
  std::vector<catalog::CatalogResult<fs::path>> results(8, std::unexpected(catalog::CatalogError::other("not run")));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = ensure_preview(gate_, thumbnails(), shared); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, stored(shared.uuid));
  }
  // Only the preview itself carries the uuid: the eight renders leave no second copy and no
  // temporary file.
  const auto in_store = testing::files_named_like(dir() / "lib", shared.uuid);
  EXPECT_EQ(in_store, std::vector<fs::path>{stored(shared.uuid)});
  EXPECT_EQ(size_of(stored(shared.uuid)), (std::pair{1600, 1067}));
}

TEST_F(PreviewRenderTest, NothingIsWrittenWhileAMoveHoldsTheLibraryOrForAnUnsafeKey) {
  testing::make_picture(dir() / "a.jpg", 40, 30);
  const MediaItem kept = item("5e5e5e-kept", dir() / "a.jpg", "jpg");
  ASSERT_TRUE(ensure_preview(gate_, thumbnails(), kept));
  const MediaItem fresh = item("6f6f6f-fresh", dir() / "a.jpg", "jpg");
  {
    // While the exclusive hold lives, writing is refused; it is released at the end of this block.
    LibraryGate::ExclusiveHold moving = gate_.hold_exclusively();
    auto refused = ensure_preview(gate_, thumbnails(), fresh);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), kLibraryBeingChanged);
    // No folder is created for the refused item.
    EXPECT_FALSE(fs::exists(stored(fresh.uuid).parent_path()));
    auto served = ensure_preview(gate_, thumbnails(), kept);  // reading needs no hold
    ASSERT_TRUE(served) << served.error().to_string();
  }
  // With the hold gone, the same item renders.
  EXPECT_TRUE(ensure_preview(gate_, thumbnails(), fresh));

  // A key that climbs out of the store with "..", and one with an embedded NUL (built with length
  // 5 so the NUL is kept), both fail with an Other error.
  for (const std::string& key : {std::string("ab/../../escape"), std::string("ab\0cd", 5)}) {
    auto unsafe = ensure_preview(gate_, thumbnails(), item(key, dir() / "a.jpg", "jpg"));
    ASSERT_FALSE(unsafe);
    EXPECT_EQ(unsafe.error().kind, catalog::CatalogErrorKind::Other);
  }
  EXPECT_FALSE(fs::exists(dir() / "escape"));
}

}  // namespace
}  // namespace morvane::desktop
