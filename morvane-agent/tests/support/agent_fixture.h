// A fresh agent state in a private temporary folder, opened with manual
// clocks, and the rows that publish a folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "morvane/agent/state/agent_state.h"
#include "morvane/agent/state/agent_store.h"
#include "morvane/base/crypto/uuid.h"
#include "morvane/base/files/file_util.h"
#include "morvane/base/time/clock.h"
#include "support/catalog_rows.h"

namespace morvane::agent::testing {

struct PublishedFolder {
  std::string folder_id;
  std::int64_t source_id = 0;
};

class AgentStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = base::TempDir::create("morvane-agent-test");
    ASSERT_TRUE(made) << made.error();
    tmp_.emplace(std::move(*made));
    wall_.set(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
  }

  const std::filesystem::path& tmp() const { return tmp_->path(); }
  std::filesystem::path data_dir() const { return tmp() / "data"; }

  AgentStateOptions options() { return AgentStateOptions{.access = {}, .clocks = {.wall = &wall_, .steady = &steady_}}; }

  // Opens the state on data_dir() and keeps it as store().
  void open_state() {
    auto opened = open_agent_state(data_dir(), options());
    ASSERT_TRUE(opened) << opened.error().full_text();
    store_.emplace(std::move(*opened));
  }
  AgentStore& store() { return *store_; }

  catalog::Database catalog_db() {
    auto db = catalog::open_database(data_dir() / "catalog.sqlite");
    EXPECT_TRUE(db) << db.error().to_string();
    return std::move(*db);
  }
  catalog::Database agent_db() {
    auto db = catalog::open_database(data_dir() / "agent.sqlite");
    EXPECT_TRUE(db) << db.error().to_string();
    return std::move(*db);
  }

  // A catalogue source at `path` and its folders row (no state row yet).
  PublishedFolder publish(const std::string& path, std::string folder_id = base::new_uuid_v4()) {
    auto catalog = catalog_db();
    const std::int64_t source_id = insert_source(catalog, path);
    auto agent = agent_db();
    exec(agent, "INSERT INTO folders (folder_id, catalog_source_id) VALUES (?1, ?2)", folder_id, source_id);
    return {std::move(folder_id), source_id};
  }

  base::ManualWallClock wall_;
  base::ManualClock steady_;

 private:
  std::optional<base::TempDir> tmp_;
  std::optional<AgentStore> store_;
};

}  // namespace morvane::agent::testing
