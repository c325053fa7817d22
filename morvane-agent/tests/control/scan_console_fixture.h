// A paired console and a real scanner on the agent's store, with folders of
// small generated pictures, for the scan methods' tests. The console's
// certificate is dated by the real clock so the same console can also call
// through the TLS listener.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "control/paired_console_fixture.h"
#include "morvane/agent/folders/folder_catalog_state.h"
#include "morvane/agent/scan/scanner.h"
#include "morvane/base/executor/executor.h"
#include "morvane/catalog/database/writer_lock.h"
#include "morvane/catalog/sources/folder_source_registration.h"
#include "support/image_fixtures.h"
#include "wait_helpers.h"

namespace morvane::agent::testing {

// Stops every scan run right after it took its requests, until opened.
class RunLatch {
 public:
  void arrive(std::string_view folder) {
    std::unique_lock lock(mutex_);
    arrived_.emplace(folder);
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  bool wait_arrived(const std::string& folder) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return arrived_.contains(folder); });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::set<std::string> arrived_;
  bool open_ = false;
};

class ScanConsoleTest : public PairedConsoleTest {
 protected:
  void SetUp() override {
    PairedConsoleTest::SetUp();
    // The handshake checks certificate dates against the real clock: the
    // console calls with a certificate issued now.
    wall_.set(std::chrono::system_clock::now());
    desk_ = issue("desk");
    add_certificate("desk", desk_.der(), store().now_secs() + 86'400);
    ScannerOptions options;
    options.hooks.after_take = [this](std::string_view folder) { latch_.arrive(folder); };
    auto scanner = open_scanner(store(), executor_, std::move(options));
    ASSERT_TRUE(scanner) << scanner.error().full_text();
    scanner_ = std::make_shared<const Scanner>(std::move(*scanner));
    service().scanner = scanner_;
  }

  void TearDown() override {
    if (scanner_) {
      for (const auto& folder : folders_) (void)request_scan_cancellation(*scanner_, folder);
      latch_.open();
      for (const auto& folder : folders_) EXPECT_TRUE(settles(folder));
    }
    executor_.shutdown();
  }

  const Scanner& scanner() const { return *scanner_; }

  // A published folder of `pictures` small JPEGs, with its state row.
  PublishedFolder publish_pictures(const std::string& name, int pictures = 2) {
    const auto root = tmp() / name;
    std::filesystem::create_directories(root);
    for (int i = 0; i < pictures; ++i) {
      const auto px = catalog::fixtures::make_pixels(40, 24, 3, [i](unsigned x, unsigned y, unsigned c) {
        return static_cast<std::uint8_t>((x * 7 + y * 2 + c * 50 + i * 90) & 0xff);
      });
      catalog::fixtures::write_file(root / ("p" + std::to_string(i) + ".jpg"),
                                    catalog::fixtures::jpeg_bytes(40, 24, 3, px));
    }
    std::int64_t source_id = 0;
    {
      auto guard = catalog::lock_writer(store().catalog_lock);
      EXPECT_TRUE(guard);
      auto db = catalog::open_catalog(store().catalog_path);
      EXPECT_TRUE(db) << db.error().to_string();
      auto source = catalog::add_folder_source(*db, root);
      EXPECT_TRUE(source) << source.error().to_string();
      source_id = source->id;
    }
    PublishedFolder folder{base::new_uuid_v4(), source_id};
    agent_sql("INSERT INTO folders (folder_id, catalog_source_id) VALUES (?1, ?2)", folder.folder_id, source_id);
    auto state = refresh_folder_catalog_state(store(), folder.folder_id);
    EXPECT_TRUE(state) << state.error().full_text();
    folders_.push_back(folder.folder_id);
    return folder;
  }

  // The folder's scan has ended and let go of its entries.
  bool settles(const std::string& folder) {
    return test_support::eventually(
        [&] {
          if (!is_finished_phase(get_scan_status(scanner(), folder).phase)) return false;
          std::lock_guard lock(scanner().state().controls_mutex);
          return !scanner().state().controls.contains(folder);
        },
        std::chrono::seconds(120));
  }

  RunLatch latch_;
  base::Executor executor_{base::steady_clock(), 4};
  std::shared_ptr<const Scanner> scanner_;
  std::vector<std::string> folders_;
};

}  // namespace morvane::agent::testing
