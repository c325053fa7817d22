// Thumbnails per second and BLAKE3 MB/s over a folder of pictures, each
// beside the same machine's figure for a reference tool run here and now,
// single-threaded like ours: `vipsthumbnail --vips-concurrency=1` at 384 px
// and `b3sum --num-threads 1`. Our thumbnails go through the scan's own
// thumbnail route, so the figure is what users get.
//
// Usage: bench_thumbnail_hash [folder]. Without a folder (or with
// MORVANE_BENCH_PICTURES unset) it makes 24 camera-sized JPEGs in a private
// temporary folder first. Only the files a scan would catalogue as photos
// are measured.
#include <fmt/format.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "morvane/base/files/file_util.h"
#include "morvane/catalog/decoding/decode_routes.h"
#include "morvane/catalog/hashing/content_hash.h"
#include "morvane/catalog/listing/directory_walk.h"
#include "morvane/catalog/thumbnails/image_encode.h"

namespace fs = std::filesystem;
using namespace morvane::catalog;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Seconds a shell command took, or a negative number when it failed.
double time_command(const std::string& cmd) {
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = std::system(cmd.c_str());
  const double s = seconds_since(t0);
  return rc == 0 ? s : -1.0;
}

std::vector<fs::path> make_pictures(const fs::path& dir) {
  std::vector<fs::path> out;
  std::mt19937 rng(7);
  for (int i = 0; i < 24; ++i) {
    DecodedImage img = DecodedImage::allocate(4000, 3000, PixelFormat::Rgb8);
    for (std::uint32_t y = 0; y < img.height(); ++y) {
      std::uint8_t* row = img.row(y);
      for (std::uint32_t x = 0; x < img.width(); ++x) {
        const unsigned noise = rng() & 15;
        row[3 * x] = static_cast<std::uint8_t>((x / 16 + i * 9 + noise) & 255);
        row[3 * x + 1] = static_cast<std::uint8_t>((y / 12 + noise) & 255);
        row[3 * x + 2] = static_cast<std::uint8_t>(((x + y) / 24 + noise) & 255);
      }
    }
    auto bytes = encode_rgb8_jpeg(img, 88);
    if (!bytes) continue;
    const fs::path p = dir / fmt::format("picture-{:02}.jpg", i);
    if (!morvane::base::atomic_write_file(p, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()))) continue;
    out.push_back(p);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  auto work = morvane::base::TempDir::create("morvane-bench");
  if (!work) {
    fmt::print(stderr, "cannot make a temporary folder: {}\n", work.error());
    return 1;
  }
  std::vector<fs::path> pictures;
  std::string source;
  const char* env = std::getenv("MORVANE_BENCH_PICTURES");
  const fs::path folder = argc > 1 ? fs::path(argv[1]) : (env != nullptr ? fs::path(env) : fs::path());
  if (!folder.empty()) {
    for (const auto& e : fs::directory_iterator(folder)) {
      const auto name = classify_media_name(e.path().filename().native());
      if (e.is_regular_file() && name && !name->is_video) pictures.push_back(e.path());
    }
    source = folder.string();
  } else {
    fs::create_directory(work->path() / "pictures");
    pictures = make_pictures(work->path() / "pictures");
    source = "24 generated 4000 x 3000 JPEGs";
  }
  std::sort(pictures.begin(), pictures.end());
  std::uint64_t total_bytes = 0;
  for (const auto& p : pictures) total_bytes += fs::file_size(p);
  fmt::print("pictures: {} ({} files, {:.1f} MB)\n", source, pictures.size(), total_bytes / 1e6);
  if (pictures.empty()) return 0;

  // Thumbnails: ours (384 px WebP q80, as a scan makes them) vs vipsthumbnail.
  const fs::path ours_out = work->path() / "ours";
  const fs::path vips_out = work->path() / "vips";
  fs::create_directory(ours_out);
  fs::create_directory(vips_out);
  std::size_t made = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    const auto name = classify_media_name(pictures[i].filename().native());
    if (render_thumbnail(pictures[i], name ? name->ext : std::string(), false, std::nullopt, ThumbnailFormat::WebP, 80,
                         ours_out / fmt::format("{}.webp", i))) {
      ++made;
    }
  }
  const double ours_thumb = seconds_since(t0);
  std::string vips_cmd = "vipsthumbnail --vips-concurrency=1 -s 384 -o " + quote((vips_out / "%s.webp[Q=80]").string());
  for (const auto& p : pictures) vips_cmd += " " + quote(p.string());
  const double vips_thumb = time_command(vips_cmd + " 2>/dev/null");
  const double ours_tps = made / ours_thumb;
  fmt::print("thumbnails: ours {:.2f}/s ({} made)", ours_tps, made);
  if (vips_thumb > 0) {
    const double vips_tps = pictures.size() / vips_thumb;
    fmt::print(", vipsthumbnail {:.2f}/s, ratio {:.2f}\n", vips_tps, ours_tps / vips_tps);
  } else {
    fmt::print(", vipsthumbnail did not run\n");
  }

  // Hashing: warm the page cache first so both read from memory.
  for (const auto& p : pictures) (void)hash_file_blake3(p);
  t0 = std::chrono::steady_clock::now();
  for (int round = 0; round < 3; ++round) {
    for (const auto& p : pictures) (void)hash_file_blake3(p);
  }
  const double ours_hash = seconds_since(t0) / 3;
  std::string b3_cmd = "b3sum --num-threads 1";
  for (const auto& p : pictures) b3_cmd += " " + quote(p.string());
  double b3 = 0;
  for (int round = 0; round < 3; ++round) b3 += time_command(b3_cmd + " >/dev/null");
  const double ours_mbs = total_bytes / 1e6 / ours_hash;
  fmt::print("blake3: ours {:.0f} MB/s", ours_mbs);
  if (b3 > 0) {
    const double b3_mbs = total_bytes / 1e6 / (b3 / 3);
    fmt::print(", b3sum {:.0f} MB/s, ratio {:.2f}\n", b3_mbs, ours_mbs / b3_mbs);
  } else {
    fmt::print(", b3sum did not run\n");
  }
  return 0;
}
