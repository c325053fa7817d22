// The agent's identity and settings in agent_meta.
#include <gtest/gtest.h>

#include <future>

#include "morvane/agent/settings/agent_settings.h"
#include "support/agent_fixture.h"

namespace morvane::agent {
namespace {

using namespace std::chrono_literals;
using testing::AgentStateTest;
using testing::exec;
using testing::query_text;

class AgentSettings : public AgentStateTest {
 protected:
  void SetUp() override {
    AgentStateTest::SetUp();
    open_state();
  }
  // Upserts through ON CONFLICT so a test can overwrite a key that init already wrote.
  void set_meta(std::string_view key, std::string_view value) {
    auto db = agent_db();
    exec(db, "INSERT INTO agent_meta(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
         key, value);
  }
  void drop_meta(std::string_view key) {
    auto db = agent_db();
    exec(db, "DELETE FROM agent_meta WHERE key = ?1", key);
  }
};

// On the first start there is no stored identity, so init makes a uuid id, the defaults webp and
// quality 80, and catalog version 0.
TEST_F(AgentSettings, FirstStartMakesAnIdentityThatLaterStartsKeep) {
  auto first = init_agent_identity(store(), "host-a", "0.0.0.0:7443");
  ASSERT_TRUE(first) << first.error().full_text();
  EXPECT_TRUE(base::is_uuid_text(first->id));
  EXPECT_EQ(first->name, "host-a");
  EXPECT_EQ(first->thumbnail_format, catalog::ThumbnailFormat::WebP);
  EXPECT_EQ(first->thumbnail_quality, 80);
  EXPECT_EQ(first->catalog_version, 0);

  set_meta("thumbnail_format", "jpeg");
  set_meta("thumbnail_quality", "55");
  // The second init keeps the id but takes the new name and listen address. It reads the thumbnail
  // settings stored in between rather than resetting them.
  auto second = init_agent_identity(store(), "host-b", "127.0.0.1:9000");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->name, "host-b");
  EXPECT_EQ(second->listen, "127.0.0.1:9000");
  EXPECT_EQ(second->thumbnail_format, catalog::ThumbnailFormat::Jpeg);
  EXPECT_EQ(second->thumbnail_quality, 55);
}

// Quality values that cannot be read (300, "abc", " 80", "-5", "") fall back to 80, while "+42"
// reads as 42. The format is trimmed and matched without case, with "JPG" read as jpeg. 0, 150 and
// png are refused with the messages shown.
TEST_F(AgentSettings, ConfigurationReadsThumbnailSettingsLenientlyWithinLimits) {
  ASSERT_TRUE(init_agent_identity(store(), "n", "l"));
  struct Case {
    const char* format;
    const char* quality;
    std::optional<std::pair<catalog::ThumbnailFormat, int>> read;
    const char* error;
  } cases[] = {
      {"webp", "300", std::pair(catalog::ThumbnailFormat::WebP, 80), ""},
      {"webp", "abc", std::pair(catalog::ThumbnailFormat::WebP, 80), ""},
      {"webp", " 80", std::pair(catalog::ThumbnailFormat::WebP, 80), ""},
      {"webp", "-5", std::pair(catalog::ThumbnailFormat::WebP, 80), ""},
      {"webp", "", std::pair(catalog::ThumbnailFormat::WebP, 80), ""},
      {"webp", "+42", std::pair(catalog::ThumbnailFormat::WebP, 42), ""},
      {" JPG ", "90", std::pair(catalog::ThumbnailFormat::Jpeg, 90), ""},
      {"webp", "0", std::nullopt, "thumbnail quality must be between 1 and 100"},
      {"webp", "150", std::nullopt, "thumbnail quality must be between 1 and 100"},
      {"png", "80", std::nullopt, "thumbnail format must be jpeg or webp"},
  };
  // Every row overwrites the same two keys, so no row sees a value left from the one before.
  for (const auto& c : cases) {
    set_meta("thumbnail_format", c.format);
    set_meta("thumbnail_quality", c.quality);
    auto config = load_agent_config(store());
    if (c.read) {
      ASSERT_TRUE(config) << c.format << "/" << c.quality << ": " << config.error().full_text();
      EXPECT_EQ(config->thumbnail_format, c.read->first) << c.format;
      EXPECT_EQ(config->thumbnail_quality, c.read->second) << c.quality;
    } else {
      ASSERT_FALSE(config) << c.format << "/" << c.quality;
      EXPECT_EQ(config.error().message(), c.error);
    }
  }
}

TEST_F(AgentSettings, AMissingRequiredKeyNamesTheFirstOneMissing) {
  ASSERT_TRUE(init_agent_identity(store(), "n", "l"));
  drop_meta("listen");
  drop_meta("thumbnail_quality");
  auto config = load_agent_config(store());
  ASSERT_FALSE(config);
  // listen is named although thumbnail_quality is missing too, so listen is checked first.
  EXPECT_EQ(config.error().message(), "agent is not initialized (missing listen); run init");
  // full_text adds the underlying database cause after the message.
  EXPECT_EQ(config.error().full_text(),
            "agent is not initialized (missing listen); run init: database error: query returned no rows");

  // With id also gone, the message names id, so id is checked before listen.
  drop_meta("id");
  EXPECT_EQ(load_agent_config(store()).error().message(), "agent is not initialized (missing id); run init");
}

TEST_F(AgentSettings, CatalogueVersionIsTheHighestHandedOut) {
  ASSERT_TRUE(init_agent_identity(store(), "n", "l"));
  {
    auto catalog = catalog_db();
    testing::insert_source(catalog, "/p");
  }
  auto config = load_agent_config(store());
  ASSERT_TRUE(config);
  auto catalog = catalog_db();
  // With one source inserted, the version read equals that source's sync_version.
  EXPECT_EQ(config->catalog_version, testing::query_int(catalog, "SELECT sync_version FROM sources"));
  EXPECT_GT(config->catalog_version, 0);
}

TEST_F(AgentSettings, RequiredReadsAreExact) {
  // A stored empty value counts as present, as the check on empty below shows.
  set_meta("name", "");
  set_meta("Listen", "x");
  auto db = open_agent_db(data_dir() / "agent.sqlite");
  ASSERT_TRUE(db);
  auto empty = read_meta_required(*db, "name");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  // The row was stored as "Listen", so reading "listen" finds nothing.
  EXPECT_FALSE(read_meta_required(*db, "listen")) << "keys are compared exactly";
  {
    auto raw = agent_db();
    // The raw connection is closed at the end of this block, before the required read sees the
    // byte 0xff stored as text.
    exec(raw, "INSERT INTO agent_meta VALUES ('bad', CAST(x'ff' AS TEXT))");
  }
  auto bad = read_meta_required(*db, "bad");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("not valid UTF-8"), std::string::npos) << bad.error().message();
}

// Only the exact text "1" turns a switch on. When the keys are absent, paused reads off and change
// tracking reads on, and a stored "0" turns tracking off.
TEST_F(AgentSettings, SwitchesAreOnOnlyWhenStoredAsOne) {
  struct Case {
    std::optional<const char*> stored;
    bool paused;
    bool tracking;
  } cases[] = {
      {std::nullopt, false, true}, {"1", true, true}, {"0", false, false},
      {"true", false, false},      {"yes", false, false}, {" 1", false, false},
  };
  for (const auto& c : cases) {
    if (c.stored) {
      set_meta("processing_paused", *c.stored);
      set_meta("change_tracking", *c.stored);
    } else {
      drop_meta("processing_paused");
      drop_meta("change_tracking");
    }
    auto settings = load_processing_settings(data_dir() / "agent.sqlite");
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->processing_paused, c.paused) << c.stored.value_or("(absent)");
    EXPECT_EQ(settings->change_tracking, c.tracking) << c.stored.value_or("(absent)");
    // The other three switches stay off in every row, since nothing stores them here.
    EXPECT_FALSE(settings->dino_enabled || settings->timing_logs || settings->fast_mode);
  }
}

TEST_F(AgentSettings, AbsentAndEmptyFolderSettingsMeanNone) {
  auto none = load_bin_folders(data_dir() / "agent.sqlite");
  ASSERT_TRUE(none);
  // With neither key stored, both paths read as empty strings.
  EXPECT_EQ(*none, (BinFolderSettings{"", ""}));
  // A stored empty bin_path reads the same as an absent one.
  set_meta("bin_path", "");
  set_meta("stage_path", "/stage");
  auto stage_only = load_bin_folders(data_dir() / "agent.sqlite");
  ASSERT_TRUE(stage_only);
  EXPECT_EQ(*stage_only, (BinFolderSettings{"", "/stage"}));
}

TEST_F(AgentSettings, ListenAddressWaitsForAnotherWriterInsteadOfFailing) {
  ASSERT_TRUE(init_agent_identity(store(), "n", "0.0.0.0:7443"));
  auto other = catalog::open_writer_lock(catalog::writer_lock_path(data_dir() / "agent.sqlite"));
  ASSERT_TRUE(other);
  auto held = catalog::lock_writer(*other);
  ASSERT_TRUE(held);
  // Runs on its own thread because it blocks while the other writer holds the lock.
  auto saving = std::async(std::launch::async, [&] { return save_listen_address(store(), "0.0.0.0:7500"); });
  // The 200 ms timeout shows the save is waiting rather than failing, and the stored listen value
  // is unchanged meanwhile.
  EXPECT_EQ(saving.wait_for(200ms), std::future_status::timeout);
  {
    auto db = agent_db();
    EXPECT_EQ(query_text(db, "SELECT value FROM agent_meta WHERE key = 'listen'"), "0.0.0.0:7443");
  }
  held->release();
  // Once the lock is released, the pending save completes and the new address is read back.
  ASSERT_TRUE(saving.get());
  EXPECT_EQ(load_agent_config(store())->listen, "0.0.0.0:7500");
}

}  // namespace
}  // namespace morvane::agent
