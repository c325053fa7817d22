// SetThumbnailSettings: the request's checks in their order, the refusal of
// a recompute while a folder scans, the stored settings and the event.
#include "morvane/agent/control/set_thumbnail_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "control/served_console_fixture.h"
#include "morvane/agent/scan/scanner.h"
#include "morvane/agent/settings/agent_settings.h"
#include "morvane/agent/settings/thumbnail_settings.h"
#include "morvane/base/executor/executor.h"

namespace morvane::agent {
namespace {

namespace pb = protocol::pb;

// Runs on the served fixture so that one test can reach the body through the real listener; the
// other tests call the body directly as "desk".
class SetThumbnailSettingsTest : public testing::ServedConsoleTest {
 protected:
  // The base teardown, which stops the listener, runs before the executor that scanning() hands to
  // the scanner state is shut down.
  void TearDown() override {
    ServedConsoleTest::TearDown();
    executor_.shutdown();
  }

  // Calls the body directly, with no listener, on a request built as from "desk". recompute_all
  // stays false unless asked for, so scans never block these calls.
  std::expected<pb::ThumbnailSettings, grpc::Status> set(const std::string& format, std::uint32_t quality,
                                                         bool recompute = false) {
    auto request = from_desk<pb::ThumbnailSettingsRequest>();
    request.set_format(format);
    request.set_quality(quality);
    request.set_recompute_all(recompute);
    return set_thumbnail_settings_body(service(), desk_call(), request);
  }

  // A scanner whose only folder is hashing.
  void scanning() {
    const auto folder = publish("/photos/busy", "busy");
    auto state = std::make_shared<ScannerState>(store(), nullptr, executor_);
    // A folder in the "hashing" state is what makes a recompute request refused below as
    // FAILED_PRECONDITION.
    state->statuses.emplace(folder.folder_id, scan_status(folder.folder_id, "hashing"));
    // Until this runs the service has no scanner, and a recompute is refused as INTERNAL instead.
    service().scanner = std::make_shared<const Scanner>(state);
  }

  // Reads the settings back from the store rather than from the answer. Any format that is not
  // webp prints as "jpeg"; a stored webp at quality 80 gives "webp 80".
  std::string stored() {
    auto config = load_agent_config(store());
    EXPECT_TRUE(config) << config.error().full_text();
    return std::string(catalog::is_webp(config->thumbnail_format) ? "webp" : "jpeg") + " " +
           std::to_string(config->thumbnail_quality);
  }

  // Shared with the scanner state that scanning() builds.
  base::Executor executor_{base::steady_clock(), 2};
};

// The cases share one store and run in order, so each stored_after is what the last accepted case
// left. The first call moves the default "webp 80" to "jpeg 80", and the second, asking for the
// same, answers changed false.
TEST_F(SetThumbnailSettingsTest, ChecksFormatThenQualityAndStoresWhatItAccepts) {
  using Code = grpc::StatusCode;
  const std::string bad_format(kThumbnailFormatRefused);
  const std::string bad_quality(kThumbnailQualityRefused);
  struct Case {
    std::string format;
    std::uint32_t quality;
    Code code;
    std::string message_or_word;  // the refusal, or the answered format word
    bool changed;
    std::string stored_after;
  };
  // "png" with quality 0 is refused for its format, so the format is checked first. Qualities 0,
  // 101, 255, 256 and 4294967295 are all refused, so the 1 to 100 bound holds over the whole
  // 32-bit field, not just its low byte. " JPG " and "jpg" are trimmed, case-folded and answered
  // as "jpeg".
  const Case cases[] = {
      {" JPG ", 80, Code::OK, "jpeg", true, "jpeg 80"},
      {"jpeg", 80, Code::OK, "jpeg", false, "jpeg 80"},
      {"png", 0, Code::INVALID_ARGUMENT, bad_format, false, "jpeg 80"},
      {"", 50, Code::INVALID_ARGUMENT, bad_format, false, "jpeg 80"},
      {"webp", 0, Code::INVALID_ARGUMENT, bad_quality, false, "jpeg 80"},
      {"webp", 101, Code::INVALID_ARGUMENT, bad_quality, false, "jpeg 80"},
      {"webp", 255, Code::INVALID_ARGUMENT, bad_quality, false, "jpeg 80"},
      {"webp", 256, Code::INVALID_ARGUMENT, bad_quality, false, "jpeg 80"},
      {"webp", 4294967295u, Code::INVALID_ARGUMENT, bad_quality, false, "jpeg 80"},
      {"WebP", 1, Code::OK, "webp", true, "webp 1"},
      {"jpg", 100, Code::OK, "jpeg", true, "jpeg 100"},
  };
  // Counts the calls accepted so far; each must have added exactly one event, the unchanged second
  // case included.
  std::size_t successes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.format + "' " + std::to_string(c.quality));
    auto answer = set(c.format, c.quality);
    if (c.code != Code::OK) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().error_code(), c.code);
      EXPECT_EQ(answer.error().error_message(), c.message_or_word);
    } else {
      ASSERT_TRUE(answer) << answer.error().error_message();
      ++successes;
      EXPECT_EQ(answer->format(), c.message_or_word);
      EXPECT_EQ(answer->quality(), c.quality);
      EXPECT_EQ(answer->changed(), c.changed);
      EXPECT_EQ(answer->scans_queued(), 0u);
    }
    EXPECT_EQ(stored(), c.stored_after);
    // Every success is logged, changed or not; no refusal is.
    const auto logged = events_named("thumbnail_settings_changed");
    ASSERT_EQ(logged.size(), successes);
    if (c.code == Code::OK) {
      EXPECT_EQ(logged.back()["fields"], (nlohmann::json{{"console_id", "desk"},
                                                         {"format", c.message_or_word},
                                                         {"quality", c.quality},
                                                         {"recompute_all", false}}));
    }
  }
}

// The call without a scanner comes first, since scanning() installs one for the rest of the test.
TEST_F(SetThumbnailSettingsTest, ARecomputeIsRefusedWhileAFolderScansOrWithoutTheScanDriver) {
  auto without_driver = set("jpeg", 40, true);
  ASSERT_FALSE(without_driver);
  EXPECT_EQ(without_driver.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(without_driver.error().error_message(), kRecomputeNeedsService);

  scanning();
  auto busy = set("jpeg", 40, true);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(busy.error().error_message(), kRecomputeWhileScanning);
  // Neither refusal stored anything: the default "webp 80" is still there, and no event was
  // written.
  EXPECT_EQ(stored(), "webp 80");
  EXPECT_TRUE(events_named("thumbnail_settings_changed").empty());

  // Without the recompute, scans do not stand in the way.
  auto plain = set("jpeg", 40);
  ASSERT_TRUE(plain) << plain.error().error_message();
  EXPECT_TRUE(plain->changed());
  EXPECT_EQ(stored(), "jpeg 40");
}

// serve() moves the clock to real time and pairs "live"; the event shows the console id carried by
// the listener call.
TEST_F(SetThumbnailSettingsTest, AnswersOverTheListener) {
  serve();
  pb::ThumbnailSettingsRequest request;
  request.set_format("jpeg");
  request.set_quality(60);
  auto answer = call_live<pb::ThumbnailSettings>("SetThumbnailSettings", request);
  ASSERT_TRUE(answer) << answer.error().error_message();
  EXPECT_EQ(answer->format(), "jpeg");
  EXPECT_EQ(answer->quality(), 60u);
  EXPECT_TRUE(answer->changed());
  EXPECT_EQ(stored(), "jpeg 60");
  const auto logged = events_named("thumbnail_settings_changed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["fields"]["console_id"], "live");
}

}  // namespace
}  // namespace morvane::agent
