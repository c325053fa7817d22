// A real agent state with a scanner on its own executor, folders of small
// generated pictures published through the catalogue, and the waits the
// scan driver's tests share.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvane/agent/events/event_log.h"
#include "morvane/agent/folders/folder_catalog_state.h"
#include "morvane/agent/scan/scanner.h"
#include "morvane/agent/settings/agent_settings.h"
#include "morvane/agent/state/agent_state.h"
#include "morvane/base/crypto/uuid.h"
#include "morvane/base/executor/executor.h"
#include "morvane/base/files/file_util.h"
#include "morvane/catalog/database/writer_lock.h"
#include "morvane/catalog/sources/folder_source_registration.h"
#include "support/catalog_rows.h"
#include "support/image_fixtures.h"
#include "wait_helpers.h"

namespace morvane::agent::testing {

// Folders whose runs stop right after their take until released.
class TakeGate {
 public:
  // Must come before the folder's run reaches its take; a hold added later does not stop a run
  // that has already passed the hook.
  void hold(const std::string& folder) {
    std::lock_guard lock(mutex_);
    held_.insert(folder);
  }
  // Wakes every run blocked in reached so that this folder's run can go on.
  void release(const std::string& folder) {
    std::lock_guard lock(mutex_);
    held_.erase(folder);
    cv_.notify_all();
  }
  // Called from the after_take hook on the worker thread. It records the take, wakes wait_taken,
  // then blocks on the same mutex until the folder is no longer held.
  void reached(std::string_view folder) {
    std::unique_lock lock(mutex_);
    taken_.push_back(std::string(folder));
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_.contains(std::string(folder)); });
  }
  // Blocks until `folder`'s run has taken its requests `count` times.
  bool wait_taken(const std::string& folder, std::size_t count = 1) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      return static_cast<std::size_t>(std::count(taken_.begin(), taken_.end(), folder)) >= count;
    });
  }
  // A copy of all takes in the order they happened, taken under the lock.
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex_);
    return taken_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  // Folders whose runs block in reached.
  std::set<std::string> held_;
  // Every take in order, duplicates kept, shared between the test thread and the worker.
  std::vector<std::string> taken_;
};

class ScanDriverTest : public ::testing::Test {
 protected:
  // The order matters: a temp dir, the agent state under its data dir, an identity, then the
  // scanner opened over that state.
  void SetUp() override {
    auto made = base::TempDir::create("morvane-scan-test");
    ASSERT_TRUE(made) << made.error();
    tmp_.emplace(std::move(*made));
    auto opened = open_agent_state(data_dir());
    ASSERT_TRUE(opened) << opened.error().full_text();
    store_.emplace(std::move(*opened));
    auto identity = init_agent_identity(*store_, "test agent", "127.0.0.1:0");
    ASSERT_TRUE(identity) << identity.error().full_text();
    open();
  }

  void TearDown() override {
    // Scans still under way end through their cancel before the pools stop.
    if (scanner_) {
      // Cancel first, then release, so a run freed from the gate already sees its cancel. Then
      // wait up to 60 seconds for each folder to reach a finished phase.
      for (const auto& folder : folders_) (void)request_scan_cancellation(*scanner_, folder);
      for (const auto& folder : folders_) gate_.release(folder);
      for (const auto& folder : folders_) {
        EXPECT_TRUE(test_support::eventually([&] { return is_finished_phase(status(folder).phase); },
                                             std::chrono::seconds(60)));
      }
    }
    // The executor is stopped before the scanner is destroyed.
    executor_.shutdown();
    scanner_.reset();
  }

  void open() {
    ScannerOptions options;
    // Every take goes through the gate, so each one is recorded and held folders block there.
    options.hooks.after_take = [this](std::string_view folder) { gate_.reached(folder); };
    auto scanner = open_scanner(*store_, executor_, std::move(options));
    ASSERT_TRUE(scanner) << scanner.error().full_text();
    scanner_.emplace(std::move(*scanner));
  }

  std::filesystem::path data_dir() const { return tmp_->path() / "data"; }
  const AgentStore& store() const { return *store_; }
  const Scanner& scanner() const { return *scanner_; }

  // A folder of `pictures` small JPEGs, published and with its state row.
  std::string publish_pictures(const std::string& name, int pictures = 2) {
    const auto root = tmp_->path() / name;
    std::filesystem::create_directories(root);
    for (int i = 0; i < pictures; ++i) {
      // 48×32 three-channel pixels; the index term makes each picture's bytes differ. A count of 0
      // leaves the folder empty.
      const auto px = catalog::fixtures::make_pixels(48, 32, 3, [i](unsigned x, unsigned y, unsigned c) {
        return static_cast<std::uint8_t>((x * 5 + y * 3 + c * 40 + i * 70) & 0xff);
      });
      catalog::fixtures::write_file(root / ("p" + std::to_string(i) + ".jpg"),
                                    catalog::fixtures::jpeg_bytes(48, 32, 3, px));
    }
    return publish(root);
  }

  // Registers the root as a folder source under the catalogue writer lock. It then maps a fresh
  // UUID folder id to that source in the agent database, builds its state row, and keeps the id
  // for teardown.
  std::string publish(const std::filesystem::path& root) {
    std::int64_t source_id = 0;
    {
      auto guard = catalog::lock_writer(store_->catalog_lock);
      EXPECT_TRUE(guard);
      auto db = catalog::open_catalog(store_->catalog_path);
      EXPECT_TRUE(db) << db.error().to_string();
      auto source = catalog::add_folder_source(*db, root);
      EXPECT_TRUE(source) << source.error().to_string();
      source_id = source->id;
    }
    const std::string folder = base::new_uuid_v4();
    {
      auto db = catalog::open_database(store_->agent_path);
      EXPECT_TRUE(db);
      exec(*db, "INSERT INTO folders (folder_id, catalog_source_id) VALUES (?1, ?2)", folder, source_id);
    }
    auto state = refresh_folder_catalog_state(*store_, folder);
    EXPECT_TRUE(state) << state.error().full_text();
    folders_.push_back(folder);
    return folder;
  }

  ScanStatus status(const std::string& folder) const { return get_scan_status(*scanner_, folder); }

  // The folder's scan has let go of its entries (the worker's last step
  // but the closing log line of a cancel).
  bool forgotten(const std::string& folder) {
    // Polls the controls map under its mutex until the folder's entry is gone.
    return test_support::eventually([&] {
      std::lock_guard lock(scanner().state().controls_mutex);
      return !scanner().state().controls.contains(folder);
    });
  }

  // The folder's scan has ended, with this phase.
  bool finishes(const std::string& folder, std::string_view phase) {
    const bool ended = test_support::eventually(
        [&] { return is_finished_phase(status(folder).phase) && forgotten(folder); }, std::chrono::seconds(120));
    EXPECT_TRUE(ended) << status(folder).phase;
    EXPECT_EQ(status(folder).phase, phase) << status(folder).message;
    // True only if the run ended and ended with the expected phase.
    return ended && status(folder).phase == phase;
  }

  // Events of this name, oldest first.
  std::vector<nlohmann::json> events(std::string_view name, const std::string& folder = {}) const {
    std::vector<nlohmann::json> out;
    for (const auto& line : read_event_log_lines(data_dir())) {
      auto parsed = nlohmann::json::parse(line, nullptr, false);
      if (parsed.is_discarded() || parsed.value("event", "") != name) continue;
      if (!folder.empty() && parsed["fields"].value("folder_id", "") != folder) continue;
      out.insert(out.begin(), std::move(parsed));
    }
    return out;
  }

  // Yields "state:message", for example "failed:cancelled".
  std::string receipt_state(const std::string& request_id) {
    auto db = catalog::open_database(store_->agent_path);
    EXPECT_TRUE(db);
    return query_text(*db, "SELECT state || ':' || message FROM command_receipts WHERE request_id = ?1", request_id);
  }

  // Opens the catalogue database, not the agent database.
  catalog::Database catalog_db() {
    auto db = catalog::open_database(store_->catalog_path);
    EXPECT_TRUE(db);
    return std::move(*db);
  }

  // Four worker threads, shut down in TearDown.
  base::Executor executor_{base::steady_clock(), 4};
  std::optional<base::TempDir> tmp_;
  std::optional<AgentStore> store_;
  std::optional<Scanner> scanner_;
  // Each published folder, cancelled and awaited in TearDown.
  std::vector<std::string> folders_;
  TakeGate gate_;
};

}  // namespace morvane::agent::testing
