// Storing the thumbnail settings and the recompute, on a real agent state
// with a scanner whose processing is paused, so queued scans stay queued.
#include "morvane/agent/settings/thumbnail_settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "morvane/agent/settings/agent_settings.h"
#include "morvane/agent/settings/processing_switches.h"
#include "morvane/base/executor/executor.h"
#include "morvane/base/files/file_util.h"
#include "support/agent_fixture.h"
#include "support/scan_settling.h"
#include "wait_helpers.h"

namespace morvane::agent {
namespace {

using catalog::ThumbnailFormat;
using testing::exec;
using testing::query_text;

// SetUp opens the state, creates the identity, stores processing as paused and only then opens a
// scanner on a two-thread executor.
class ThumbnailSettingsTest : public testing::AgentStateTest {
 protected:
  void SetUp() override {
    AgentStateTest::SetUp();
    open_state();
    ASSERT_TRUE(init_agent_identity(store(), "agent", "127.0.0.1:1"));
    ASSERT_TRUE(save_processing_settings(store(), ProcessingSettings{.processing_paused = true}));
    auto scanner = open_scanner(store(), executor_);
    ASSERT_TRUE(scanner) << scanner.error().full_text();
    scanner_.emplace(std::move(*scanner));
  }
  // Scans queued for the recorded folders are cancelled and awaited, for up to 30 s, before the
  // executor they run on shuts down.
  void TearDown() override {
    if (scanner_) {
      testing::cancel_and_settle_scans(*scanner_, folders_, std::chrono::seconds(30));
    }
    executor_.shutdown();
  }

  std::filesystem::path thumbnails() const { return data_dir() / "thumbnails"; }

  // A file of the source with its uuid, a thumbnails row, and the image at
  // the path the row names. Answers that path.
  std::filesystem::path thumbnailed_file(std::int64_t source_id, std::int64_t owner_id, const std::string& uuid) {
    auto catalog = catalog_db();
    testing::FileRow row("img-" + uuid + ".jpg");
    row.owner_id = owner_id;
    const std::int64_t file_id = testing::insert_file(catalog, source_id, row);
    // The failure mark lets a test see whether a recompute cleared it for this file.
    exec(catalog, "UPDATE files SET uuid = ?1, thumbnail_failure = 'no decoder' WHERE id = ?2", uuid, file_id);
    // The path is always built for the WebP kind, matching the 'webp' kind of the row inserted
    // below.
    const auto path =
        catalog::thumbnail_blob_key(thumbnails(), uuid, catalog::CacheImageKind::Thumbnail, ThumbnailFormat::WebP);
    EXPECT_TRUE(path);
    // The row stores the key as text relative to the thumbnails directory, and the file is written
    // at the full path.
    const auto key = catalog::blob_key_text(thumbnails(), *path);
    EXPECT_TRUE(key);
    exec(catalog,
         "INSERT INTO thumbnails (owner_id, file_id, kind, blob_key, bytes, source_size, source_mtime_ms, created_at) "
         "VALUES (?1, ?2, 'webp', ?3, 4, 100, 5000, 1)",
         owner_id, file_id, *key);
    std::filesystem::create_directories(path->parent_path());
    // Writes four bytes, matching the bytes value of the row.
    std::ofstream(*path, std::ios::binary) << "webp";
    return *path;
  }

  // Owner 0 marks the agent's own files. The folder and its thumbnail path are recorded so
  // TearDown and the checks can find them.
  std::string own_folder(const std::string& name) {
    const auto folder = publish("/photos/" + name, name);
    folders_.push_back(folder.folder_id);
    own_paths_.push_back(thumbnailed_file(folder.source_id, 0, name + "-uuid"));
    return folder.folder_id;
  }

  std::pair<ThumbnailFormat, int> stored() {
    auto config = load_agent_config(store());
    EXPECT_TRUE(config) << config.error().full_text();
    return {config->thumbnail_format, config->thumbnail_quality};
  }

  // Declared before scanner_, so it is destroyed after the scanner.
  base::Executor executor_{base::steady_clock(), 2};
  std::optional<Scanner> scanner_;
  std::vector<std::string> folders_;
  std::vector<std::filesystem::path> own_paths_;
};

TEST_F(ThumbnailSettingsTest, ARecomputeResetsOnlyTheAgentsOwnFoldersAndQueuesTheirScans) {
  own_folder("a-own");
  own_folder("b-own");
  // A folder copied from a peer, with a thumbnail fetched from it.
  std::int64_t owner = 0;
  std::int64_t peer_source = 0;
  {
    auto catalog = catalog_db();
    owner = testing::insert_row(catalog, "INSERT INTO owners (agent_uuid) VALUES ('peer')");
    // The peer source is given the owner row just inserted, so its files are not the agent's own.
    peer_source = testing::insert_source(catalog, "/peer/photos", owner);
  }
  const auto peer_path = thumbnailed_file(peer_source, owner, "peer-uuid");

  // Asks for jpeg at quality 70 with a recompute.
  auto change = apply_thumbnail_settings(store(), &*scanner_, ThumbnailFormat::Jpeg, 70, true);
  ASSERT_TRUE(change) << change.error().full_text();
  // Only the two own folders are queued for a scan.
  EXPECT_EQ(*change, (ThumbnailChange{.changed = true, .scans_queued = 2}));
  EXPECT_EQ(stored(), std::make_pair(ThumbnailFormat::Jpeg, 70));

  for (const auto& own : own_paths_) EXPECT_FALSE(std::filesystem::exists(own)) << own;
  // The peer's thumbnail file is still on disk with its bytes, and its row and failure mark
  // survive below.
  EXPECT_EQ(base::read_file(peer_path).value_or(""), "webp");
  auto catalog = catalog_db();
  EXPECT_EQ(query_text(catalog, "SELECT group_concat(f.uuid) FROM thumbnails t JOIN files f ON f.id = t.file_id"),
            "peer-uuid");
  EXPECT_EQ(query_text(catalog, "SELECT group_concat(uuid) FROM files WHERE thumbnail_failure IS NOT NULL"),
            "peer-uuid");
  for (const auto& folder : folders_) EXPECT_EQ(get_scan_status(*scanner_, folder).phase, "queued");

  // The queued scans count as running: a second recompute changes nothing.
  auto refused = apply_thumbnail_settings(store(), &*scanner_, ThumbnailFormat::WebP, 90, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kRecomputeWhileScanning);
  EXPECT_EQ(stored(), std::make_pair(ThumbnailFormat::Jpeg, 70));
}

TEST_F(ThumbnailSettingsTest, StoredValuesChangeOnlyWhenTheyDiffer) {
  struct Case {
    ThumbnailFormat format;
    std::uint8_t quality;
    bool recompute;
    bool with_scanner;
    std::string failure;
    bool changed;
    std::pair<ThumbnailFormat, int> after;
  };
  // Each row starts from what the row before stored. webp 80 equals the defaults, so nothing
  // changes. The recompute without a scanner fails and leaves jpeg 81. With a scanner and no
  // folders the recompute stores webp 10, and repeating it changes nothing.
  const Case cases[] = {
      {ThumbnailFormat::WebP, 80, false, true, "", false, {ThumbnailFormat::WebP, 80}},
      {ThumbnailFormat::WebP, 81, false, false, "", true, {ThumbnailFormat::WebP, 81}},
      {ThumbnailFormat::Jpeg, 81, false, false, "", true, {ThumbnailFormat::Jpeg, 81}},
      {ThumbnailFormat::WebP, 10, true, false, std::string(kRecomputeNeedsService), false, {ThumbnailFormat::Jpeg, 81}},
      // No folders: the recompute queues nothing, the settings still change.
      {ThumbnailFormat::WebP, 10, true, true, "", true, {ThumbnailFormat::WebP, 10}},
      {ThumbnailFormat::WebP, 10, true, true, "", false, {ThumbnailFormat::WebP, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.quality) + (c.recompute ? " recompute" : ""));
    auto change =
        apply_thumbnail_settings(store(), c.with_scanner ? &*scanner_ : nullptr, c.format, c.quality, c.recompute);
    if (!c.failure.empty()) {
      ASSERT_FALSE(change);
      EXPECT_EQ(change.error().message(), c.failure);
    } else {
      ASSERT_TRUE(change) << change.error().full_text();
      EXPECT_EQ(*change, (ThumbnailChange{.changed = c.changed, .scans_queued = 0}));
    }
    EXPECT_EQ(stored(), c.after);
  }
}

}  // namespace
}  // namespace morvane::agent
