// Which provider each loaded stand-in model runs on (read under the model's
// own lock), the PDQ hash of the first usable frame, and the progress record.
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "morvane/catalog/fingerprint/pdq.h"
#include "morvane/catalog/inference/descriptor_models.h"
#include "morvane/desktop/library/descriptor_queries.h"
#include "morvane/desktop/library/job_progress.h"

namespace morvane::desktop {
namespace {

using catalog::Accelerator;
using catalog::DecodedImage;
using catalog::PixelFormat;

DecodedImage picture(std::uint32_t w, std::uint32_t h, int seed, PixelFormat format = PixelFormat::Rgb8) {
  DecodedImage image = DecodedImage::allocate(w, h, format);
  auto bytes = image.bytes();
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * seed + i / 97) % 251);
  return image;
}

TEST(DescriptorProviderQuery, StandInModelsReportTheirSessionsProviderUnderTheirLock) {
  const std::filesystem::path folder = MORVANE_MODELS_BUILD_DIR;
  catalog::DescriptorModels models = catalog::load_descriptor_models(std::vector{folder}, true);
  ASSERT_TRUE(models.sscd && models.dino) << "stand-in models are made by ./dev setup: "
                                          << catalog::describe_descriptor_models(models);
  EXPECT_EQ(current_sscd_provider(*models.sscd), Accelerator::Cpu);
  EXPECT_EQ(current_dino_provider(*models.dino), Accelerator::Cpu);
  EXPECT_EQ(catalog::accelerator_display_name(current_sscd_provider(*models.sscd)), "CPU");

  // The query reads the session's recorded provider, and only once the
  // thread that holds the model (as an inference does) lets go.
  std::atomic<bool> answered = false;
  Accelerator seen = Accelerator::Cpu;
  std::thread reader;
  {
    std::unique_lock hold(models.dino->lock);
    reader = std::thread([&] {
      seen = current_dino_provider(*models.dino);
      answered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(answered.load());
    models.dino->model.accelerator = Accelerator::WebGpu;
  }
  reader.join();
  EXPECT_TRUE(answered.load());
  EXPECT_EQ(seen, Accelerator::WebGpu);
  EXPECT_EQ(current_sscd_provider(*models.sscd), Accelerator::Cpu);
}

TEST(FirstPdqHash, SkipsUnusableFramesAndLeavesTheRestUnread) {
  std::vector<DecodedImage> frames;
  frames.push_back(DecodedImage());  // empty
  frames.push_back(picture(40, 30, 3, PixelFormat::Rgba8));  // not packed RGB
  frames.push_back(picture(64, 48, 7));
  frames.push_back(picture(64, 48, 11));
  auto next = frames.begin();
  const auto hash = first_pdq_hash(next, frames.end());
  ASSERT_TRUE(hash);
  EXPECT_EQ(*hash, catalog::pdq_hash_rgb8(frames[2].bytes(), 64, 48).bits);
  EXPECT_NE(*hash, catalog::pdq_hash_rgb8(frames[3].bytes(), 64, 48).bits);
  EXPECT_EQ(next, frames.begin() + 3) << "the fourth frame stays for the caller";

  // The caller goes on from there.
  const auto following = first_pdq_hash(next, frames.end());
  ASSERT_TRUE(following);
  EXPECT_EQ(*following, catalog::pdq_hash_rgb8(frames[3].bytes(), 64, 48).bits);
  EXPECT_EQ(next, frames.end());

  std::vector<DecodedImage> none;
  auto start = none.begin();
  EXPECT_FALSE(first_pdq_hash(start, none.end()));
  std::vector<DecodedImage> unusable;
  unusable.push_back(DecodedImage());
  auto first = unusable.begin();
  EXPECT_FALSE(first_pdq_hash(first, unusable.end()));
  EXPECT_EQ(first, unusable.end());
}

TEST(JobProgressRecord, CarriesNoMessage) {
  const JobProgress progress = job_progress("rules", "done", 1, 1);
  EXPECT_EQ(progress, (JobProgress{"rules", "done", std::nullopt, 1, 1}));
  EXPECT_EQ(job_progress_json(progress),
            nlohmann::json::parse(R"({"job":"rules","phase":"done","message":null,"done":1,"total":1})"));
}

}  // namespace
}  // namespace morvane::desktop
