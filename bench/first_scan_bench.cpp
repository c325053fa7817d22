// First-scan throughput beside the stand-alone tools, on the same files in
// the same run.
//
// Makes N camera-sized JPEGs (3840 x 2160, quality 90, with a small EXIF
// block) in a private temporary folder, or takes the JPEGs of --folder, then:
//   1. the catalogue's first scan of the folder through morvane-scan-bench
//      on a fresh data folder (then an unchanged rescan of it);
//   2. b3sum (one thread per file, one process per core), exiftool -j -n -r,
//      and vipsthumbnail -s 384 (one process per core), one after the other;
// and prints both rates, their ratio, the CPU time each side spent a file,
// the scan's peak RSS beside its memory budget plus the decoders' working
// memory, the scan's stage profile per file, what one file costs in each of
// the scan's steps on one thread beside libjpeg-turbo's own decode of it,
// and the catalogue's BLAKE3 speed beside the bare C library's.
//
// Cores are the ones this process may run on, so `taskset -c 0,1
// bench_first_scan` measures two cores. Figures only: nothing is asserted.
//
// Usage: bench_first_scan [--files N] [--folder DIR] [--scan-bench PATH] [--keep]
// --keep leaves the made pictures (and the scan's data folder) in place and
// says where, so that later runs can take them with --folder.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <blake3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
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
#include "morvane/base/files/unique_fd.h"
#include "morvane/base/process/process.h"
#include "morvane/catalog/decoding/decode_routes.h"
#include "morvane/catalog/fingerprint/perceptual_hash.h"
#include "morvane/catalog/hashing/content_hash.h"
#include "morvane/catalog/inference/descriptor_input.h"
#include "morvane/catalog/media/image.h"
#include "morvane/catalog/media/image_decode.h"
#include "morvane/catalog/media/resample.h"
#include "morvane/catalog/thumbnails/image_encode.h"
#include "morvane/catalog/thumbnails/thumbnail_store.h"

namespace fs = std::filesystem;
using namespace morvane;
using namespace morvane::catalog;
using namespace morvane::bench;

namespace {

constexpr std::uint32_t kWidth = 3840;
constexpr std::uint32_t kHeight = 2160;
constexpr std::uint8_t kQuality = 90;
constexpr std::uint64_t kScanBudgetBytes = 536870912;  // the scan's default memory budget

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(CPU_COUNT(&set), 1);
  return std::max(std::thread::hardware_concurrency(), 1u);
}

// Children are started by absolute path: the first executable `name` on PATH.
std::optional<fs::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// ---- pictures

// A tiny little-endian EXIF block: Make, Model, Orientation 1, DateTime.
std::vector<std::uint8_t> exif_segment(int index) {
  std::vector<std::uint8_t> tiff = {'I', 'I', 42, 0, 8, 0, 0, 0};
  const std::string make = "Morvane";
  const std::string model = "Bench Camera";
  const std::string when = fmt::format("2024:05:{:02} 12:{:02}:{:02}", 1 + index % 28, index / 60 % 60, index % 60);
  struct Entry {
    std::uint16_t tag, type;
    std::string text;
    std::uint16_t value;
  };
  const std::vector<Entry> entries = {
      {0x010F, 2, make, 0}, {0x0110, 2, model, 0}, {0x0112, 3, {}, 1}, {0x0132, 2, when, 0}};
  auto put16 = [&](std::vector<std::uint8_t>& v, std::uint32_t x) {
    v.push_back(static_cast<std::uint8_t>(x));
    v.push_back(static_cast<std::uint8_t>(x >> 8));
  };
  auto put32 = [&](std::vector<std::uint8_t>& v, std::uint32_t x) {
    put16(v, x & 0xFFFF);
    put16(v, x >> 16);
  };
  std::uint32_t data_at = 8 + 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
  std::vector<std::uint8_t> data;
  put16(tiff, static_cast<std::uint32_t>(entries.size()));
  for (const Entry& e : entries) {
    put16(tiff, e.tag);
    put16(tiff, e.type);
    if (e.type == 3) {
      put32(tiff, 1);
      put16(tiff, e.value);
      put16(tiff, 0);
    } else {
      const auto count = static_cast<std::uint32_t>(e.text.size() + 1);
      put32(tiff, count);
      put32(tiff, data_at + static_cast<std::uint32_t>(data.size()));
      data.insert(data.end(), e.text.begin(), e.text.end());
      data.push_back(0);
    }
  }
  put32(tiff, 0);  // no next IFD
  tiff.insert(tiff.end(), data.begin(), data.end());
  std::vector<std::uint8_t> segment = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
  segment.insert(segment.end(), tiff.begin(), tiff.end());
  const std::size_t length = segment.size() - 2;
  segment[2] = static_cast<std::uint8_t>(length >> 8);
  segment[3] = static_cast<std::uint8_t>(length);
  return segment;
}

// A picture with coarse shapes, smooth colour and fine grain, so that it
// compresses about as a camera's picture does (about 2 MB at quality 90).
DecodedImage make_picture(int index) {
  DecodedImage img = DecodedImage::allocate(kWidth, kHeight, PixelFormat::Rgb8);
  constexpr std::uint32_t kCell = 48;
  const std::uint32_t gw = kWidth / kCell + 2, gh = kHeight / kCell + 2;
  std::vector<float> grid(static_cast<std::size_t>(gw) * gh * 3);
  for (std::size_t i = 0; i < grid.size(); ++i)
    grid[i] = static_cast<float>(mix(static_cast<std::uint32_t>(i) * 2654435761U + index * 97U) & 255);
  const float phase = static_cast<float>(index) * 0.7f;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    std::uint8_t* row = img.row(y);
    const std::uint32_t gy = y / kCell;
    const float fy = static_cast<float>(y % kCell) / kCell;
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const std::uint32_t gx = x / kCell;
      const float fx = static_cast<float>(x % kCell) / kCell;
      const std::uint32_t grain = mix(y * kWidth + x + static_cast<std::uint32_t>(index) * 0x9E3779B9U);
      const float wave = 24.0f * std::sin(static_cast<float>(x) * 0.004f + phase) *
                         std::cos(static_cast<float>(y) * 0.006f - phase);
      for (unsigned c = 0; c < 3; ++c) {
        auto at = [&](std::uint32_t cx, std::uint32_t cy) { return grid[(std::size_t{cy} * gw + cx) * 3 + c]; };
        const float top = at(gx, gy) + (at(gx + 1, gy) - at(gx, gy)) * fx;
        const float bottom = at(gx, gy + 1) + (at(gx + 1, gy + 1) - at(gx, gy + 1)) * fx;
        const float noise = 0.65f * (static_cast<float>((grain >> (8 * c)) & 31) - 15.5f);
        const float v = 0.6f * (top + (bottom - top) * fy) + 40.0f + wave + noise;
        row[3 * x + c] = static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
      }
    }
  }
  return img;
}

std::optional<std::string> make_pictures(const fs::path& folder, int count, unsigned threads) {
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::jthread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int i = next++; i < count && !failed; i = next++) {
        auto jpeg = encode_rgb8_jpeg(make_picture(i), kQuality);
        if (!jpeg || jpeg->size() < 4) {
          failed = true;
          return;
        }
        // The EXIF block goes right after the JFIF segment the encoder writes.
        std::size_t at = 2;
        if ((*jpeg)[2] == 0xFF && (*jpeg)[3] == 0xE0) at = 4 + ((*jpeg)[4] << 8 | (*jpeg)[5]);
        const auto exif = exif_segment(i);
        jpeg->insert(jpeg->begin() + static_cast<std::ptrdiff_t>(at), exif.begin(), exif.end());
        if (!write_file(folder / fmt::format("IMG_{:04}.jpg", i), *jpeg)) failed = true;
      }
    });
  }
  pool.clear();
  if (failed) return "could not make the pictures";
  return std::nullopt;
}

// ---- running the tools

struct Timed {
  double seconds = -1.0;  // negative: failed
  double cpu_seconds = 0.0;  // user + system time of the children and theirs
  std::string error;
};

// CPU time of every child reaped so far (with the children they reaped).
double children_cpu_seconds() {
  struct rusage usage {};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

std::optional<std::string> run_checked(const fs::path& program, std::vector<std::string> args,
                                       std::string* out = nullptr) {
  base::ProcessSpec spec{program.string(), std::move(args)};
  auto run = base::run_process(spec, std::nullopt, {});
  if (!run) return fmt::format("{} could not start: {}", program.string(), run.error().message);
  if (run->exit_code != 0) {
    return fmt::format("{} exited with {}: {}", program.string(), run->exit_code,
                       run->err.substr(0, std::min<std::size_t>(run->err.size(), 400)));
  }
  if (out) *out = std::move(run->out);
  return std::nullopt;
}

Timed timed(const fs::path& program, std::vector<std::string> args, std::string* out = nullptr) {
  const double cpu0 = children_cpu_seconds();
  const auto t0 = Clock::now();
  auto error = run_checked(program, std::move(args), out);
  Timed t;
  if (error) {
    t.error = *error;
  } else {
    t.seconds = seconds_since(t0);
    t.cpu_seconds = children_cpu_seconds() - cpu0;
  }
  return t;
}

// `parts` processes of program, each with fixed_args followed by its share
// of the files, all at once.
Timed timed_split(const fs::path& program, const std::vector<std::string>& fixed_args,
                  const std::vector<fs::path>& files, unsigned parts) {
  parts = std::max(1u, std::min<unsigned>(parts, static_cast<unsigned>(files.size())));
  std::vector<std::optional<std::string>> errors(parts);
  const double cpu0 = children_cpu_seconds();
  const auto t0 = Clock::now();
  {
    std::vector<std::jthread> pool;
    for (unsigned p = 0; p < parts; ++p) {
      pool.emplace_back([&, p] {
        std::vector<std::string> args = fixed_args;
        for (std::size_t i = p; i < files.size(); i += parts) args.push_back(files[i].string());
        errors[p] = run_checked(program, std::move(args));
      });
    }
  }
  Timed t;
  for (auto& e : errors) {
    if (e) {
      t.error = *e;
      return t;
    }
  }
  t.seconds = seconds_since(t0);
  t.cpu_seconds = children_cpu_seconds() - cpu0;
  return t;
}

// ---- BLAKE3 through the catalogue and through the bare C library

std::pair<double, double> blake3_rates(const fs::path& file) {
  auto bytes = read_image_file(file);
  if (!bytes || bytes->empty()) return {0.0, 0.0};
  const double mb = static_cast<double>(bytes->size()) / 1048576.0;
  constexpr int kRounds = 20;
  std::uint8_t sink = 0;
  auto once = [&](auto&& hash) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kRounds; ++i) sink ^= hash();
    return seconds_since(t0);
  };
  auto ours_hash = [&] { return blake3_digest(*bytes)[0]; };
  auto bare_hash = [&] {
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, bytes->data(), bytes->size());
    std::uint8_t out[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&h, out, sizeof out);
    return out[0];
  };
  // Alternating rounds, best of each, so that a busy moment hits both alike.
  double best_ours = 1e9, best_bare = 1e9;
  for (int r = 0; r < 7; ++r) {
    best_ours = std::min(best_ours, once(ours_hash));
    best_bare = std::min(best_bare, once(bare_hash));
  }
  const double ours = mb * kRounds / best_ours;
  const double bare = mb * kRounds / best_bare;
  if (sink == 0x5A) std::printf(" ");  // keeps the digests alive
  return {ours, bare};
}

// ---- One file on one thread: where a file's time goes inside the scan's
// steps, beside libjpeg-turbo's own full decode of the same file.

template <class F>
double best_ms(F&& f) {
  double best = 1e9;
  for (int r = 0; r < 5; ++r) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, 1000.0 * seconds_since(t0));
  }
  return best;
}

void print_single_file_costs(const fs::path& file, const fs::path& scratch) {
  auto bytes = read_image_file(file);
  if (!bytes) return;
  const std::span<const std::uint8_t> content(*bytes);
  auto pivot = decode_image(file, content, "jpg", false);
  if (!pivot) return;
  std::printf("one file on one thread (ms, best of 5):\n");
  std::printf("  %-34s %8.2f\n", "libjpeg full decode", best_ms([&] { (void)decode_image_bytes(content); }));
  std::printf("  %-34s %8.2f\n", "pivot (decode, turn, shrink)",
              best_ms([&] { (void)decode_image(file, content, "jpg", false); }));
  // The same pivot with the resampler kept to its narrow vector steps.
  if (allow_wide_vector_resampling(false)) {
    std::printf("  %-34s %8.2f\n", "pivot, narrow vector steps",
                best_ms([&] { (void)decode_image(file, content, "jpg", false); }));
  }
  allow_wide_vector_resampling(true);
  // A file above the per-file cap is decoded from its descriptor as it is read.
  const base::UniqueFd open_file(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (open_file.valid()) {
    const ImageInput from_file = ImageInput::file(open_file.get(), bytes->size());
    std::printf("  %-34s %8.2f\n", "pivot from the open file",
                best_ms([&] { (void)decode_image(file, from_file, "jpg", false); }));
  }
  std::printf("  %-34s %8.2f\n", "perceptual hashes", best_ms([&] { (void)compute_perceptual_hashes(*pivot); }));
  std::printf("  %-34s %8.2f\n", "SSCD input", best_ms([&] { (void)prepare_descriptor_input(*pivot); }));
  const fs::path out = scratch / "thumbnail.webp";
  std::printf("  %-34s %8.2f\n", "thumbnail (shrink, WebP, write)", best_ms([&] {
                (void)encode_webp(*pivot, CacheImageKind::Thumbnail, ThumbnailFormat::WebP, 80, out);
              }));
  std::printf("  %-34s %8.2f\n", "BLAKE3 of the bytes", best_ms([&] { (void)blake3_digest(content); }));
}

int fail(const std::string& message) {
  std::fprintf(stderr, "bench_first_scan: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  base::ignore_sigpipe();
  int count = 120;
  std::optional<fs::path> given;
  fs::path scan_bench = own_folder() / "morvane-scan-bench";
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--files" && i + 1 < argc) {
      count = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--folder" && i + 1 < argc) {
      given = fs::absolute(argv[++i]);
    } else if (arg == "--scan-bench" && i + 1 < argc) {
      scan_bench = fs::absolute(argv[++i]);
    } else if (arg == "--keep") {
      keep = true;
    } else {
      return fail("usage: bench_first_scan [--files N] [--folder DIR] [--scan-bench PATH] [--keep]");
    }
  }
  if (::access(scan_bench.c_str(), X_OK) != 0) return fail(scan_bench.string() + " is not built");
  const unsigned cores = usable_cores();

  auto work = base::TempDir::create("morvane-first-scan");
  if (!work) return fail(work.error());
  fs::path folder = given ? *given : work->path() / "pictures";
  if (!given) {
    std::error_code ec;
    fs::create_directory(folder, ec);
    if (ec) return fail(ec.message());
    const auto t0 = Clock::now();
    if (auto error = make_pictures(folder, count, cores)) return fail(*error);
    std::printf("made %d pictures %ux%u q%u in %.1f s\n", count, kWidth, kHeight, kQuality, seconds_since(t0));
  }
  std::vector<fs::path> files;
  std::uint64_t bytes = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string ext = entry.path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (entry.is_regular_file() && (ext == ".jpg" || ext == ".jpeg")) {
      files.push_back(entry.path());
      bytes += entry.file_size();
    }
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) return fail("no JPEG files in " + folder.string());
  const double n = static_cast<double>(files.size());
  std::printf("%zu files, %.2f MB each on average, %u cores\n", files.size(), static_cast<double>(bytes) / n / 1e6,
              cores);

  // 1. The scan, then an unchanged rescan.
  const fs::path data = work->path() / "data";
  std::string scan_out;
  const Timed scan = timed(scan_bench, {"--data-dir", data.string(), folder.string()}, &scan_out);
  if (scan.seconds < 0) return fail(scan.error);
  auto report = nlohmann::json::parse(scan_out, nullptr, false);
  if (report.is_discarded() || !report.is_object()) return fail("the scan printed no report: " + scan_out);
  std::string rescan_out;
  const Timed rescan = timed(scan_bench, {"--data-dir", data.string(), folder.string()}, &rescan_out);

  // 2. The stand-alone tools, one after the other.
  const auto b3sum = find_program("b3sum");
  const auto exiftool = find_program("exiftool");
  const auto vips = find_program("vipsthumbnail");
  std::optional<Timed> t_b3, t_exif, t_vips;
  const fs::path thumbs = work->path() / "vips";
  std::error_code ec;
  fs::create_directory(thumbs, ec);
  if (b3sum) t_b3 = timed_split(*b3sum, {"--num-threads", "1"}, files, cores);
  if (exiftool) t_exif = timed(*exiftool, {"-j", "-n", "-r", folder.string()});
  if (vips) t_vips = timed_split(*vips, {"-s", "384", "-o", (thumbs / "%s.jpg").string()}, files, cores);

  const double scan_seconds = report.value("seconds", scan.seconds);
  const double scan_rate = n / scan_seconds;
  std::printf("\nscan:  %.2f s, %.1f files/s (process %.2f s; CPU %.1f ms a file)\n", scan_seconds, scan_rate,
              scan.seconds, 1000.0 * scan.cpu_seconds / n);
  if (rescan.seconds >= 0) std::printf("unchanged rescan: %.2f s\n", rescan.seconds);

  double tools_seconds = 0.0, tools_cpu = 0.0;
  bool tools_ok = true;
  auto show = [&](const char* name, const std::optional<Timed>& t) {
    if (!t) {
      std::printf("  %-14s not found on PATH\n", name);
      tools_ok = false;
    } else if (t->seconds < 0) {
      std::printf("  %-14s failed: %s\n", name, t->error.c_str());
      tools_ok = false;
    } else {
      std::printf("  %-14s %.2f s (CPU %.1f ms a file)\n", name, t->seconds, 1000.0 * t->cpu_seconds / n);
      tools_seconds += t->seconds;
      tools_cpu += t->cpu_seconds;
    }
  };
  std::printf("tools, one after the other:\n");
  show("b3sum", t_b3);
  show("exiftool", t_exif);
  show("vipsthumbnail", t_vips);
  if (tools_ok && tools_seconds > 0) {
    const double tools_rate = n / tools_seconds;
    std::printf("tools: %.2f s, %.1f files/s (CPU %.1f ms a file)\n", tools_seconds, tools_rate,
                1000.0 * tools_cpu / n);
    std::printf("ratio scan / tools: %.2f (CPU a file, tools / scan: %.2f)\n", scan_rate / tools_rate,
                scan.cpu_seconds > 0 ? tools_cpu / scan.cpu_seconds : 0.0);
  }

  // Peak RSS beside the budget of bytes held plus what each photo worker's
  // decode may hold at most: a full-size picture and a first pass of float
  // rows. The scan runs one photo worker per processor the system has,
  // whatever this process's affinity.
  const double peak = report.value("peak_rss_mb", 0.0);
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  const double per_decode_mb = (3.0 * kWidth * kHeight + 4.0 * 3 * kWidth * 512) / 1048576.0;
  std::printf("peak RSS: %.0f MB (budget %.0f MB + %u workers x %.0f MB = %.0f MB)\n", peak,
              static_cast<double>(kScanBudgetBytes) / 1048576.0, workers, per_decode_mb,
              static_cast<double>(kScanBudgetBytes) / 1048576.0 + workers * per_decode_mb);

  std::printf("stage profile per file (ms, CPU time summed over threads):\n");
  std::vector<std::pair<std::string, double>> stages;
  if (report.contains("stages_ms")) {
    for (const auto& [name, ms] : report["stages_ms"].items()) stages.emplace_back(name, ms.get<double>() / n);
  }
  std::sort(stages.begin(), stages.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& [name, ms] : stages) {
    if (ms >= 0.05) std::printf("  %-28s %8.2f\n", name.c_str(), ms);
  }

  print_single_file_costs(files.front(), work->path());

  const auto [ours, bare] = blake3_rates(files.front());
  if (bare > 0) std::printf("blake3: %.0f MB/s, bare C library %.0f MB/s, ratio %.2f\n", ours, bare, ours / bare);
  if (keep) {
    std::printf("kept %s\n", work->path().c_str());
    work->release();
  }
  return 0;
}
