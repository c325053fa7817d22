// Pictures for the descriptor tests: synthetic ones made in memory, and real
// photographs (and their resized, recompressed copies) made and decoded by the
// real FFmpeg.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "morvane/catalog/inference/descriptor_models.h"
#include "morvane/catalog/media/image.h"
#include "morvane/catalog/tools/tool_runner.h"

namespace descriptor_test {

using morvane::catalog::DecodedImage;
using morvane::catalog::PixelFormat;

// Puts the quiet, no-stdin and overwrite flags before the caller's arguments, so FFmpeg never
// stops to ask about an output file that already exists. If the tool cannot be run, the test fails
// and an empty string comes back. If it runs but exits non-zero, the test fails too, yet its
// standard output is still returned.
inline std::string ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"-v", "error", "-nostdin", "-y"});
  auto out = morvane::catalog::run_tool({"ffmpeg", std::move(args)}, std::nullopt, 120);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().to_string());
  if (!out) return {};
  EXPECT_EQ(out->exit_code, 0u) << out->standard_error;
  return out->standard_output;
}

// Raw 8-bit RGB as FFmpeg decoded it, of a known size.
inline DecodedImage read_rgb(const std::filesystem::path& file, std::uint32_t w, std::uint32_t h) {
  // Reads the whole raw file into memory. Its length must equal w * h * 3; for a 640 x 480 picture
  // that is 921600 bytes.
  std::ifstream in(file, std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(raw.size(), std::size_t{w} * h * 3) << file;
  DecodedImage image = DecodedImage::allocate(w, h, PixelFormat::Rgb8);
  // Copies the smaller of the two sizes, so a file of the wrong length never writes past the image
  // or reads past the string.
  std::memcpy(image.bytes().data(), raw.data(), std::min(raw.size(), image.bytes().size()));
  return image;
}

// copy_of_bridge is true for the original bridge and its resized, recompressed and re-encoded
// copies. It is false for the turned and flipped bridge and for the generated patterns, which
// marks the pairs a near-copy descriptor should match.
struct TestPicture {
  std::string name;
  bool copy_of_bridge;
  DecodedImage image;
};

// The bridge photograph, its resized, recompressed and re-encoded copies, and
// different pictures (the bridge turned and flipped, FFmpeg's test patterns),
// each decoded by FFmpeg. Two FFmpeg runs in all: its start-up is slow.
inline std::vector<TestPicture> near_copy_pictures(const std::filesystem::path& work) {
  const std::string original = std::string(MORVANE_TEST_DATA_DIR) + "/pdq/bridge-1-original.jpg";
  auto at = [&](const char* name) { return (work / name).string(); };
  // The first run splits the photograph five ways. Three branches are scaled to sizes close to the
  // original's 1600 x 1004 shape: small.jpg at low quality 25, one at 12, and one saved as
  // lossless PNG. transpose=1 turns the picture a quarter turn and vflip mirrors it top to bottom.
  ffmpeg({"-i", original, "-filter_complex",
          "[0]split=5[a][b][c][d][e];[a]scale=533:334[s];[b]scale=1120:702[r];[c]scale=800:502[p];"
          "[d]transpose=1[t];[e]vflip[u]",
          "-map", "[s]", "-q:v", "25", at("small.jpg"), "-map", "[r]", "-q:v", "12", at("recompressed.jpg"),
          "-map", "[p]", at("reencoded.png"), "-map", "[t]", "-q:v", "2", at("turned.jpg"),
          "-map", "[u]", "-q:v", "2", at("flipped.jpg")});
  // lavfi marks an input that is an FFmpeg filter source rather than a file. w and h are the sizes
  // read_rgb checks; turned swaps them to 1004 x 1600.
  struct Out {
    std::string name;
    std::string input;
    bool lavfi;
    std::uint32_t w, h;
    bool copy;
  };
  const std::vector<Out> outs = {
      {"original", original, false, 1600, 1004, true},
      {"small", at("small.jpg"), false, 533, 334, true},
      {"recompressed", at("recompressed.jpg"), false, 1120, 702, true},
      {"reencoded", at("reencoded.png"), false, 800, 502, true},
      {"turned", at("turned.jpg"), false, 1004, 1600, false},
      {"flipped", at("flipped.jpg"), false, 1600, 1004, false},
      {"mandelbrot", "mandelbrot=s=640x480", true, 640, 480, false},
      {"testsrc2", "testsrc2=s=640x480", true, 640, 480, false},
      {"cellauto", "cellauto=s=640x480", true, 640, 480, false},
      {"smptebars", "smptebars=s=640x480", true, 640, 480, false},
  };
  std::vector<std::string> args;
  for (const Out& o : outs) {
    // -f applies to the next -i, so it must come just before each generated source.
    if (o.lavfi) args.insert(args.end(), {"-f", "lavfi"});
    args.insert(args.end(), {"-i", o.input});
  }
  // Output i takes one frame of input i's video and writes it as packed rgb24 to <name>.rgb. This
  // gives exactly the w * h * 3 bytes that read_rgb expects.
  for (std::size_t i = 0; i < outs.size(); ++i) {
    args.insert(args.end(), {"-map", std::to_string(i) + ":v", "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
                             "rgb24", at((outs[i].name + ".rgb").c_str())});
  }
  ffmpeg(args);
  std::vector<TestPicture> pictures;
  // Pictures come back in the same order as outs, which starts with the original.
  for (const Out& o : outs) pictures.push_back({o.name, o.copy, read_rgb(work / (o.name + ".rgb"), o.w, o.h)});
  return pictures;
}

// The stand-in models that set-up writes beside the programs.
inline std::filesystem::path models_folder() { return MORVANE_MODELS_BUILD_DIR; }

// Loads the named model from models_folder() on the CPU with the given batch size. If loading
// fails, the test fails and nullptr is returned, so callers must check the result. The 2 passed to
// the loader is also stored in the shared session's model.
inline std::unique_ptr<morvane::catalog::SharedModelSession> load_stand_in(std::string_view file, std::size_t batch) {
  const auto path = models_folder() / file;
  auto loaded = morvane::catalog::load_model_session(path, 2, morvane::catalog::InferenceProvider::Cpu, batch);
  EXPECT_TRUE(loaded.has_value()) << "run ./dev setup to make the stand-in models: "
                                  << (loaded ? "" : loaded.error().text);
  if (!loaded) return nullptr;
  auto shared = std::make_unique<morvane::catalog::SharedModelSession>();
  shared->model = {std::move(loaded->session), path, 2, batch, loaded->accelerator, loaded->identity};
  return shared;
}

// A picture whose every pixel differs: R from x, G from y, B from both.
inline DecodedImage gradient_picture(std::uint32_t w, std::uint32_t h) {
  DecodedImage image = DecodedImage::allocate(w, h, PixelFormat::Rgb8);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = image.row(y) + x * 3;
      // Each channel wraps modulo 256 through the uint8 cast. Pixel (1, 2), for example, gives R =
      // 10, G = 11 and B = (1 ^ 2) * 3 = 9, while x = 37 gives R = 262 - 256 = 6.
      p[0] = static_cast<std::uint8_t>(x * 7 + 3);
      p[1] = static_cast<std::uint8_t>(y * 5 + 1);
      p[2] = static_cast<std::uint8_t>((x ^ y) * 3);
    }
  }
  return image;
}

inline DecodedImage uniform_picture(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  DecodedImage image = DecodedImage::allocate(w, h, PixelFormat::Rgb8);
  auto bytes = image.bytes();
  // Walks the packed bytes three at a time and writes one pixel per step.
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    bytes[i] = r;
    bytes[i + 1] = g;
    bytes[i + 2] = b;
  }
  return image;
}

}  // namespace descriptor_test
