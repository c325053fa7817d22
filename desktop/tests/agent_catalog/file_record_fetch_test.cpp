// One file's record from the agent on this computer: what the media routes
// keep of it, and the whole path through reconciliation, the link and the
// strict reader against a real agent, vault mark included.
#include "morvane/desktop/agent_catalog/file_record_fetch.h"

#include <gtest/gtest.h>

#include <string>

#include "agent_catalog/catalogued_agent_fixture.h"
#include "support/fake_desktop.h"
#include "morvane/catalog/file_records/file_record_json.h"
#include "morvane/desktop/agent_catalog/agent_catalog_call.h"
#include "morvane/desktop/agent_catalog/folder_reconciliation.h"
#include "morvane/desktop/local_link/local_link.h"

namespace morvane::desktop {
namespace {

// It holds a negative id, a uuid with control and high bytes, a full path with non-ASCII bytes and
// a backslash, and an uppercase extension, so that copying can be checked byte for byte.
catalog::FileRecord record_of_kind(const std::string& kind) {
  catalog::FileRecord r;
  r.id = -3;
  r.uuid = "u\xff\x01 id";
  r.source_id = 4;
  r.rel_path = "a/b.mov";
  r.full_path = "/media/a/caf\xc3\xa9\\b.mov";
  r.name = "b.mov";
  r.ext = "MOV";
  r.kind = kind;
  r.size = 5;
  r.mtime_ms = 1'700'000'000'001;
  r.availability = "cloud_only";
  r.meta_state = "ok";
  r.scanned_at = 1;
  return r;
}

class AgentCatalogFileFetchTest : public testing::CataloguedAgentTest {};

}  // namespace

// Only the exact kind "video" marks a video: "Video", "VIDEO" and "video " do not. The duration
// stays nullopt unless the metadata has one.
TEST(AgentCatalogFileFetch, MediaInfoKeepsWhatTheMediaRoutesNeed) {
  const struct {
    const char* kind;
    bool is_video;
  } kinds[] = {{"video", true}, {"photo", false}, {"", false}, {"Video", false}, {"VIDEO", false}, {"video ", false}};
  for (const auto& k : kinds) {
    const catalog::FileRecord record = record_of_kind(k.kind);
    const MediaFileInfo info = media_file_info(catalog::FileRecord(record));
    EXPECT_EQ(info, (MediaFileInfo{-3, record.uuid, std::filesystem::path(record.full_path), "MOV", "cloud_only",
                                   1'700'000'000'001, std::nullopt, k.is_video}))
        << k.kind;
    // The path keeps the record's bytes unchanged in its native form.
    EXPECT_EQ(info.full_path.native(), record.full_path);
  }
  catalog::FileRecord timed = record_of_kind("video");
  timed.metadata.duration_secs = 2.5;
  EXPECT_EQ(media_file_info(std::move(timed)).duration_secs, 2.5);
}

// No agent listens at a fresh socket path, so both fetches answer kAgentNotRunning word for word.
TEST(AgentCatalogFileFetch, WithoutARunningAgentTheLinksTextIsAnsweredUnchanged) {
  const auto dir = base::TempDir::create("agent-catalog-fetch");
  ASSERT_TRUE(dir) << dir.error();
  test_support::ScopedEnv env;
  env.set("MORVANE_AGENT_SOCKET", (dir->path() / "controller.sock").string());
  AppState state;
  const auto fetched = fetch_file_record(state, 1);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error(), kAgentNotRunning);
  const auto info = fetch_file_record_task(state, 1);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error(), kAgentNotRunning);
}

TEST_F(AgentCatalogFileFetchTest, RecordsComeFromTheRealAgentWithTheirVaultMarks) {
  ASSERT_NO_FATAL_FAILURE(start_agent());
  // put_photo_in_vault answers 0 when the insert printed no id.
  const std::int64_t item = put_photo_in_vault();
  ASSERT_GT(item, 0);

  const auto photo = fetch_file_record(*state, photo_id);
  ASSERT_TRUE(photo) << photo.error();
  // The reconciliation gave the library's source the agent's id first.
  EXPECT_EQ(library_sql("SELECT id FROM sources"), std::to_string(agent->source_id()) + "\n");
  EXPECT_EQ(photo->id, photo_id);
  EXPECT_EQ(photo->source_id, agent->source_id());
  EXPECT_EQ(photo->name, "photo.jpg");
  EXPECT_EQ(photo->kind, "photo");
  EXPECT_EQ(photo->full_path, (dir() / "pictures" / "photo.jpg").string());
  ASSERT_TRUE(photo->vault.has_value());
  EXPECT_EQ(*photo->vault, (catalog::VaultMark{"backed_up", 100.0, item, "photo in vault.jpg", "items/2026/photo.jpg",
                                               1'700'000'000'000, "anna", "Home vault"}));

  // The page's copy says what the agent said, key for key and in order.
  const auto folders = reconcile_agent_folders(*state);
  ASSERT_TRUE(folders) << folders.error();
  // For both files, the record serialized back equals the raw get_file answer of the link, which
  // shows nothing was lost or reordered.
  for (const std::int64_t id : {photo_id, video_id}) {
    const auto raw = local_call("get_file", *folders, nlohmann::json{{"id", id}});
    ASSERT_TRUE(raw) << raw.error();
    const auto fetched = fetch_file_record(*state, id);
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(nlohmann::json(catalog::serialize_file_record(*fetched)), *raw);
  }
  const auto video = fetch_file_record_task(*state, video_id);
  ASSERT_TRUE(video) << video.error();
  EXPECT_TRUE(video->is_video);
  EXPECT_EQ(video->full_path, dir() / "pictures" / "clip.mp4");
  EXPECT_EQ(video->ext, "mp4");
  // The video has no vault match, so its serialized vault is null.
  EXPECT_EQ(catalog::serialize_file_record(*fetch_file_record(*state, video_id))["vault"], nullptr);

  // An id the agent does not hold: the link's text, without any frame.
  const auto unknown_raw = local_call("get_file", *folders, nlohmann::json{{"id", -77}});
  ASSERT_FALSE(unknown_raw);
  const auto unknown = fetch_file_record(*state, -77);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), unknown_raw.error());
  EXPECT_EQ(fetch_file_record_task(*state, -77).error(), unknown_raw.error());

  // An answer that is not the record asked for is framed with its operation.
  const auto wrong = call_agent_catalog(*state, "list_sources", nlohmann::json::object(), catalog::decode_file_record);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "the agent's answer to list_sources: invalid type: map, expected i64");
}

}  // namespace morvane::desktop
