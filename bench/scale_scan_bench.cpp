// Scans at scale: many small pictures, and unchanged rescans of a growing
// tree.
//
// Makes a tree of small distinct JPEGs (64 x 64, 500 to a folder) in a
// private temporary folder and scans it through morvane-scan-bench on one
// fresh data folder:
//   1. the first scan of the first --files pictures (40 folders by default):
//      files/s, the process's peak RSS and the stage profile per file;
//   2. unchanged rescans of that tree, then of the tree grown to 50,000 and
//      to --tree files (each growth scanned first): the scan's seconds (best
//      of three warm runs), the walk's and the planning's share, the peak RSS,
//      and the stages a rescan ran beside them: an unchanged rescan shows only
//      the walk and the planning, since it opens no media file. Each growth's
//      scan prints its peak RSS too, so the first scan's memory can be
//      followed as the catalogue grows.
// Files past the small set are copies of its pictures with bytes of their own
// after the picture's end, so they are distinct files that cost no encoding.
//
// Figures only: nothing is asserted.
//
// Usage: bench_scale_scan [--files N] [--tree N] [--scan-bench PATH] [--keep]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "morvane/base/files/file_util.h"
#include "morvane/base/process/process.h"
#include "morvane/catalog/media/image.h"
#include "morvane/catalog/thumbnails/image_encode.h"

namespace fs = std::filesystem;
using namespace morvane;
using namespace morvane::catalog;
using namespace morvane::bench;

namespace {

constexpr std::uint32_t kSide = 64;
constexpr int kPerFolder = 500;
constexpr int kMiddleTree = 50000;

fs::path folder_of(const fs::path& root, int index) { return root / fmt::format("set_{:03}", index / kPerFolder); }

fs::path picture_path(const fs::path& root, int index) {
  return folder_of(root, index) / fmt::format("small_{:06}.jpg", index);
}

// A 64 x 64 picture: a 4 x 4 grid of colours blended smoothly, with grain,
// different for every index.
DecodedImage small_picture(int index) {
  DecodedImage img = DecodedImage::allocate(kSide, kSide, PixelFormat::Rgb8);
  constexpr std::uint32_t kGrid = 5;
  float grid[kGrid][kGrid][3];
  for (std::uint32_t gy = 0; gy < kGrid; ++gy)
    for (std::uint32_t gx = 0; gx < kGrid; ++gx)
      for (std::uint32_t c = 0; c < 3; ++c)
        grid[gy][gx][c] =
            static_cast<float>(mix(static_cast<std::uint32_t>(index) * 977U + (gy * kGrid + gx) * 3 + c) & 255);
  constexpr float kCell = static_cast<float>(kSide) / (kGrid - 1);
  for (std::uint32_t y = 0; y < kSide; ++y) {
    std::uint8_t* row = img.row(y);
    const float fy = static_cast<float>(y) / kCell;
    const auto gy = std::min<std::uint32_t>(static_cast<std::uint32_t>(fy), kGrid - 2);
    for (std::uint32_t x = 0; x < kSide; ++x) {
      const float fx = static_cast<float>(x) / kCell;
      const auto gx = std::min<std::uint32_t>(static_cast<std::uint32_t>(fx), kGrid - 2);
      const float ty = fy - static_cast<float>(gy), tx = fx - static_cast<float>(gx);
      const std::uint32_t grain = mix(y * kSide + x + static_cast<std::uint32_t>(index) * 0x9E3779B9U);
      for (std::uint32_t c = 0; c < 3; ++c) {
        const float top = grid[gy][gx][c] + (grid[gy][gx + 1][c] - grid[gy][gx][c]) * tx;
        const float bottom = grid[gy + 1][gx][c] + (grid[gy + 1][gx + 1][c] - grid[gy + 1][gx][c]) * tx;
        const float noise = static_cast<float>((grain >> (8 * c)) & 15) - 7.5f;
        row[3 * x + c] = static_cast<std::uint8_t>(std::clamp(top + (bottom - top) * ty + noise, 0.0f, 255.0f));
      }
    }
  }
  return img;
}

// Pictures [from, to) of the tree: the first `distinct` are encoded, the rest
// copy one of them with eight bytes of their own index after the end.
std::optional<std::string> make_files(const fs::path& root, int from, int to, int distinct) {
  std::atomic<int> next{from};
  std::atomic<bool> failed{false};
  std::vector<std::jthread> pool;
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  for (int f = from / kPerFolder; f * kPerFolder < to; ++f) {
    std::error_code ec;
    fs::create_directories(folder_of(root, f * kPerFolder), ec);
    if (ec) return ec.message();
  }
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int i = next++; i < to && !failed; i = next++) {
        auto jpeg = encode_rgb8_jpeg(small_picture(i < distinct ? i : i % distinct), 90);
        if (!jpeg) {
          failed = true;
          return;
        }
        if (i >= distinct) {
          for (int b = 0; b < 8; ++b) jpeg->push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(i) >> (8 * b)));
        }
        if (!write_file(picture_path(root, i), *jpeg)) failed = true;
      }
    });
  }
  pool.clear();
  if (failed) return "could not make the pictures";
  return std::nullopt;
}

// One run of the scan benchmark: its JSON report, or an error.
struct ScanRun {
  nlohmann::json report;
  std::string error;
  double seconds() const { return report.value("seconds", 0.0); }
  double peak_mb() const { return report.value("peak_rss_mb", 0.0); }
  double stage_ms(const std::string& name) const {
    const auto stages = report.find("stages_ms");
    if (stages == report.end() || !stages->contains(name)) return 0.0;
    return (*stages)[name].get<double>();
  }
};

ScanRun scan(const fs::path& scan_bench, const fs::path& data, const fs::path& tree) {
  ScanRun run;
  base::ProcessSpec spec{scan_bench.string(), {"--data-dir", data.string(), tree.string()}};
  auto done = base::run_process(spec, std::nullopt, {});
  if (!done) {
    run.error = fmt::format("{} could not start: {}", scan_bench.string(), done.error().message);
  } else if (done->exit_code != 0) {
    run.error = fmt::format("the scan exited with {}: {}", done->exit_code,
                            done->err.substr(0, std::min<std::size_t>(done->err.size(), 400)));
  } else {
    run.report = nlohmann::json::parse(done->out, nullptr, false);
    if (run.report.is_discarded() || !run.report.is_object()) run.error = "the scan printed no report: " + done->out;
  }
  return run;
}

void print_stages(const ScanRun& run, double per, const char* unit) {
  std::vector<std::pair<std::string, double>> stages;
  for (const auto& [name, ms] : run.report["stages_ms"].items()) stages.emplace_back(name, ms.get<double>() / per);
  std::sort(stages.begin(), stages.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& [name, value] : stages) {
    if (value > 0.0) std::printf("  %-28s %10.3f %s\n", name.c_str(), value, unit);
  }
}

int fail(const std::string& message) {
  std::fprintf(stderr, "bench_scale_scan: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  base::ignore_sigpipe();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known
  int small = 20000;
  int tree = 100000;
  fs::path scan_bench = own_folder() / "morvane-scan-bench";
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--files" && i + 1 < argc) {
      small = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--tree" && i + 1 < argc) {
      tree = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--scan-bench" && i + 1 < argc) {
      scan_bench = fs::absolute(argv[++i]);
    } else if (arg == "--keep") {
      keep = true;
    } else {
      return fail("usage: bench_scale_scan [--files N] [--tree N] [--scan-bench PATH] [--keep]");
    }
  }
  if (::access(scan_bench.c_str(), X_OK) != 0) return fail(scan_bench.string() + " is not built");
  tree = std::max(tree, small);

  auto work = base::TempDir::create("morvane-scale-scan");
  if (!work) return fail(work.error());
  const fs::path root = work->path() / "tree";
  const fs::path data = work->path() / "data";

  auto t0 = Clock::now();
  if (auto error = make_files(root, 0, small, small)) return fail(*error);
  std::printf("made %d pictures %ux%u in %d folders in %.1f s\n", small, kSide, kSide,
              (small + kPerFolder - 1) / kPerFolder, seconds_since(t0));

  // 1. The first scan of the small pictures.
  const ScanRun first = scan(scan_bench, data, root);
  if (!first.error.empty()) return fail(first.error);
  const double n = first.report.value("files", 0.0);
  std::printf("\nfirst scan: %.0f files in %.2f s, %.1f files/s, peak RSS %.0f MB\n", n, first.seconds(),
              n / first.seconds(), first.peak_mb());
  std::printf("stage profile per file (CPU time summed over threads):\n");
  print_stages(first, n / 1000.0, "us");

  // 2. Unchanged rescans as the tree grows; each growth is scanned once first.
  std::vector<int> sizes = {small};
  if (kMiddleTree > small && kMiddleTree < tree) sizes.push_back(kMiddleTree);
  if (tree > small) sizes.push_back(tree);
  int made = small;
  std::printf("\nunchanged rescans (best of 3 warm runs):\n");
  for (int size : sizes) {
    if (size > made) {
      t0 = Clock::now();
      if (auto error = make_files(root, made, size, small)) return fail(*error);
      const double making = seconds_since(t0);
      const ScanRun growth = scan(scan_bench, data, root);
      if (!growth.error.empty()) return fail(growth.error);
      std::printf("  grown to %d files (%.1f s to make, %.1f s to scan the new ones, %.1f files/s, peak RSS %.0f MB)\n",
                  size, making, growth.seconds(), (size - made) / std::max(growth.seconds(), 1e-9), growth.peak_mb());
      made = size;
    }
    std::optional<ScanRun> best;
    for (int r = 0; r < 3; ++r) {
      ScanRun run = scan(scan_bench, data, root);
      if (!run.error.empty()) return fail(run.error);
      if (!best || run.seconds() < best->seconds()) best = std::move(run);
    }
    std::printf("  %6d files: %.3f s (%.1f us a file; walk %.0f ms, planning %.0f ms), peak RSS %.0f MB\n", size,
                best->seconds(), 1e6 * best->seconds() / size, best->stage_ms("walk"), best->stage_ms("scan.planning"),
                best->peak_mb());
    std::printf("  stages of that rescan (ms in total):\n");
    print_stages(*best, 1.0, "ms");
  }

  if (keep) {
    std::printf("kept %s\n", work->path().c_str());
    work->release();
  }
  return 0;
}
