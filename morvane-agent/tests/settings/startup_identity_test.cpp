/*
 * Tests load_or_init_agent_config as the agent starts. On an empty state it creates the identity
 * from the given name and listen address and stores quality 80. When an identity exists it fills
 * in only the missing keys and keeps the stored values. A bad stored value or a catalogue that
 * cannot be read fails startup without rewriting name or listen. The last test checks that
 * save_processing_settings writes all five switches as "1" or "0".
 */
#include "morvane/agent/settings/startup_identity.h"

#include <gtest/gtest.h>

#include "morvane/agent/settings/processing_switches.h"
#include "support/agent_fixture.h"

namespace morvane::agent {
namespace {

using testing::exec;
using testing::query_text;

class StartupIdentityTest : public testing::AgentStateTest {
 protected:
  void SetUp() override {
    AgentStateTest::SetUp();
    open_state();
  }
  // Reads the raw stored text, so tests see exactly what was written to agent_meta.
  std::string meta(const std::string& key) {
    auto db = agent_db();
    return query_text(db, "SELECT value FROM agent_meta WHERE key = ?1", key);
  }
};

TEST_F(StartupIdentityTest, FirstStartCreatesTheIdentityWithTheDefaults) {
  auto config = load_or_init_agent_config(store(), "host", "0.0.0.0:7443");
  ASSERT_TRUE(config) << config.error().full_text();
  EXPECT_TRUE(base::is_uuid_text(config->id));
  EXPECT_EQ(config->name, "host");
  EXPECT_EQ(config->listen, "0.0.0.0:7443");
  EXPECT_EQ(meta("thumbnail_quality"), "80");
}

TEST_F(StartupIdentityTest, OnlyMissingSettingsAreFilledIn) {
  ASSERT_TRUE(init_agent_identity(store(), "studio", "10.0.0.5:9000"));
  const std::string id = meta("id");
  {
    auto db = agent_db();
    exec(db, "DELETE FROM agent_meta WHERE key = 'listen'");
    exec(db, "UPDATE agent_meta SET value = '55' WHERE key = 'thumbnail_quality'");
  }
  // The stored name wins over "default-name", while listen was deleted and so takes the given
  // default.
  auto config = load_or_init_agent_config(store(), "default-name", "0.0.0.0:7443");
  ASSERT_TRUE(config) << config.error().full_text();
  EXPECT_EQ(config->id, id);
  EXPECT_EQ(config->name, "studio");
  EXPECT_EQ(config->listen, "0.0.0.0:7443");
  EXPECT_EQ(config->thumbnail_quality, 55);
}

TEST_F(StartupIdentityTest, ABadStoredSettingFailsStartUpWithoutResettingTheIdentity) {
  ASSERT_TRUE(init_agent_identity(store(), "studio", "10.0.0.5:9000"));
  {
    auto db = agent_db();
    exec(db, "UPDATE agent_meta SET value = '0' WHERE key = 'thumbnail_quality'");
  }
  auto config = load_or_init_agent_config(store(), "default-name", "0.0.0.0:7443");
  ASSERT_FALSE(config);
  // A stored quality of 0 is an invalid value rather than a missing key, so it is not filled in
  // and the identity stays as stored.
  EXPECT_FALSE(is_missing_setting(config.error()));
  EXPECT_EQ(meta("name"), "studio");
  EXPECT_EQ(meta("listen"), "10.0.0.5:9000");
}

TEST_F(StartupIdentityTest, AnUnreadableCatalogueFailsStartUpWithoutResettingTheIdentity) {
  ASSERT_TRUE(init_agent_identity(store(), "studio", "10.0.0.5:9000"));
  // The catalogue file is replaced by a directory of the same name, so opening it fails.
  std::filesystem::remove(store().catalog_path);
  std::filesystem::create_directory(store().catalog_path);
  auto config = load_or_init_agent_config(store(), "default-name", "0.0.0.0:7443");
  ASSERT_FALSE(config);
  EXPECT_EQ(meta("name"), "studio");
  EXPECT_EQ(meta("listen"), "10.0.0.5:9000");
}

TEST_F(StartupIdentityTest, ProcessingSwitchesAreStoredTogetherAsOneOrZero) {
  const ProcessingSettings all_off{false, false, false, false, false};
  ASSERT_TRUE(save_processing_settings(store(), all_off));
  for (const char* key : {"processing_paused", "dino_enabled", "timing_logs", "fast_mode", "change_tracking"}) {
    EXPECT_EQ(meta(key), "0") << key;
  }
  auto read = load_processing_settings(store().agent_path);
  ASSERT_TRUE(read);
  // Change tracking reads on when absent, so reading back "0" as off shows the stored value is
  // used.
  EXPECT_EQ(*read, all_off) << "change tracking reads back off, not its default";
  const ProcessingSettings mixed{true, false, true, false, true};
  ASSERT_TRUE(save_processing_settings(store(), mixed));
  EXPECT_EQ(load_processing_settings(store().agent_path), mixed);
}

}  // namespace
}  // namespace morvane::agent
