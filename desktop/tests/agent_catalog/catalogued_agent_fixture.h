// A real agent program that has catalogued a folder of one picture and one
// video, and a library whose source is linked to that folder, for the tests
// that go all the way through reconciliation and the local link.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "agent_catalog/agent_library_fixture.h"
#include "support/media_tools.h"
#include "support/published_agent_folder.h"
#include "wait_helpers.h"

namespace morvane::desktop::testing {

class CataloguedAgentTest : public AgentLibraryTest {
 protected:
  // Starts the agent on pictures/ (photo.jpg, clip.mp4), links a library
  // source to its folder under another id than the agent's, and waits until
  // the agent has hashed both files.
  void start_agent() {
    std::filesystem::create_directories(dir() / "pictures");
    make_picture(dir() / "pictures" / "photo.jpg", 64, 48);
    make_video(dir() / "pictures" / "clip.mp4", 1.0);
    agent = std::make_unique<PublishedAgentFolder>(dir() / "agent", dir() / "pictures");
    ASSERT_TRUE(agent->ready());
    ASSERT_EQ(library_sql("INSERT INTO sources(id,path,label,added_at,kind,agent_uuid,remote_folder_uuid) VALUES(" +
                          std::to_string(agent->source_id() + 10) + ",'" + (dir() / "pictures").string() +
                          "','Pictures',1,'remote','" + agent->agent_id() + "','" + agent->folder_id() + "')"),
              "");
    const bool hashed = test_support::eventually(
        [&] { return agent_sql("SELECT count(*) FROM files WHERE content_id IS NOT NULL") == "2\n"; },
        std::chrono::seconds(240));
    ASSERT_TRUE(hashed) << agent_sql("SELECT name, content_id, missing_at FROM files");
    photo_id = std::stoll(agent_sql("SELECT id FROM files WHERE name = 'photo.jpg'"));
    video_id = std::stoll(agent_sql("SELECT id FROM files WHERE name = 'clip.mp4'"));
  }

  // The agent's vault "Home vault" holds the picture's bytes, uploaded by
  // "anna"; answers the vault item's id.
  std::int64_t put_photo_in_vault() {
    EXPECT_EQ(sqlite3_shell(dir() / "agent" / "agent.sqlite",
                            "INSERT INTO vault_config(id,name,items_location,vault_id,updated_at) "
                            "VALUES(1,'Home vault','/srv/vault','vault-1',0)"),
              "");
    const std::string item = agent_sql(
        "INSERT INTO vault_item(vault_id,digest,size_bytes,kind,name,item_key,meta_key,uploaded_at,uploaded_by,"
        "meta_json) SELECT 'vault-1', c.exact_digest, c.size_bytes, 'photo', 'photo in vault.jpg', "
        "'items/2026/photo.jpg', 'meta/photo', 1700000000000, 'anna', '{}' FROM files f JOIN content c "
        "ON c.id = f.content_id WHERE f.id = " + std::to_string(photo_id) + " RETURNING id;"
        "INSERT INTO vault_match(digest,size_bytes,item_id,kind,percent,computed_at) SELECT c.exact_digest, "
        "c.size_bytes, (SELECT max(id) FROM vault_item), 'exact', 100, 0 FROM files f JOIN content c "
        "ON c.id = f.content_id WHERE f.id = " + std::to_string(photo_id));
    return item.empty() ? 0 : std::stoll(item);
  }

  std::string agent_sql(const std::string& statement) const {
    return sqlite3_shell(dir() / "agent" / "catalog.sqlite", statement);
  }

  std::unique_ptr<PublishedAgentFolder> agent;
  std::int64_t photo_id = 0;
  std::int64_t video_id = 0;
};

}  // namespace morvane::desktop::testing
