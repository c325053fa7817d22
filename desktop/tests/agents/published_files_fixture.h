// A real morvane-agent that publishes a folder of generated pictures and a
// video of a few MiB (`local-add-folder`), reached through a TCP relay and
// paired with the desktop's own pairing on a private data folder. Files
// are named to the agent by locators read from its catalog.sqlite with the
// sqlite3 shell, once its scan has catalogued and hashed them.
//
// Starting the agent and waiting for its scan takes a while, so a test
// suite makes one in SetUpTestSuite and its tests share it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_desktop.h"
#include "library/library_fixture.h"
#include "morvane/base/files/file_util.h"
#include "morvane/base/files/unique_fd.h"
#include "morvane/base/text/hex.h"
#include "morvane/desktop/agents/agent_pairing.h"
#include "morvane/desktop/library/console_database.h"
#include "morvane/desktop/state/app_state.h"
#include "support/media_tools.h"
#include "support/running_agent.h"
#include "support/tcp_relay.h"
#include "wait_helpers.h"

namespace morvane::desktop::testing {

namespace pb = ::morvane::agent::v1;

inline constexpr const char* kVideoName = "clip.mp4";
inline const std::vector<std::string> kPictureNames = {"card.jpg", "wide.png", "small.jpg"};

class PublishedFiles {
 public:
  explicit PublishedFiles(std::string name) {
    auto made = base::TempDir::create(name);
    EXPECT_TRUE(made) << made.error();
    if (!made) return;
    tmp_.emplace(std::move(*made));
    folder_ = tmp_->path() / "media";
    std::filesystem::create_directories(folder_);
    make_picture(folder_ / kPictureNames[0], 320, 240);
    make_picture(folder_ / kPictureNames[1], 640, 200);
    make_picture(folder_ / kPictureNames[2], 64, 48);
    // Busy frames at the best quality: a few MiB in three seconds.
    run_fixture_tool("/usr/bin/ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=1280x720:r=25", "-t",
                                         "3", "-c:v", "mpeg4", "-q:v", "1", "-pix_fmt", "yuv420p",
                                         (folder_ / kVideoName).string()});

    // The scan needs its descriptor models: the stand-ins beside the build.
    env_.set("MORVANE_MODELS_DIR", std::string(MORVANE_MODELS_BUILD_DIR));
    agent_.emplace(agent_dir());
    if (!agent_->wait_serving()) {
      ADD_FAILURE() << "the agent did not start: " << agent_->err();
      return;
    }
    const auto setup = agent_->local_setup();
    if (!setup) return;
    const auto added = run_tool(MORVANE_AGENT_PROGRAM,
                                {"--data-dir", agent_dir().string(), "local-add-folder", folder_.string()});
    EXPECT_EQ(added.exit_code, 0u) << added.err;
    folder_id_ = added.out.substr(0, added.out.find('\n'));

    // Catalogued and hashed: every file has its content digest.
    const std::string hashed = std::to_string(kPictureNames.size() + 1) + "\n";
    const bool scanned = test_support::eventually(
        [&] { return catalog_sql("SELECT count(*) FROM files WHERE content_id IS NOT NULL") == hashed; },
        std::chrono::seconds(180));
    EXPECT_TRUE(scanned) << "the agent did not hash the folder: " << agent_->err();
    if (!scanned) return;

    relay_.emplace(agent_->port());
    state_ = std::make_unique<AppState>(AppStateInit{.data_dir = data()});
    auto paired = pair_agent(*state_, PairAgentRequest{.endpoint = "127.0.0.1:" + std::to_string(relay_->port()),
                                                       .pair_code = setup->pair_code,
                                                       .fingerprint = setup->fingerprint});
    EXPECT_TRUE(paired) << (paired ? "" : paired.error());
    if (!paired) return;
    agent_id_ = paired->id;
    ready_ = true;
  }

  bool ready() const { return ready_; }
  const std::string& agent_id() const { return agent_id_; }
  const std::string& folder_id() const { return folder_id_; }
  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path data() const { return tmp_->path() / "desktop"; }
  std::filesystem::path agent_dir() const { return tmp_->path() / "agent"; }
  std::filesystem::path scratch() const { return tmp_->path(); }
  TcpRelay& relay() { return *relay_; }
  AppState& state() { return *state_; }

  std::string catalog_sql(const std::string& statement) const {
    return sqlite3_shell(agent_dir() / "catalog.sqlite", statement);
  }
  std::string controller_sql(const std::string& statement) const {
    return sqlite3_shell(data() / kConsoleDatabaseName, statement);
  }

  // Flips one bit of the byte at `offset` of the published file `rel_path`
  // in place and puts its modification time back: only the hash can tell.
  void flip_byte_keeping_mtime(const std::string& rel_path, off_t offset = 100) const {
    const auto path = folder_ / rel_path;
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    {
      base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
      ASSERT_TRUE(fd.valid());
      char byte = 0;
      ASSERT_EQ(::pread(fd.get(), &byte, 1, offset), 1);
      byte = static_cast<char>(byte ^ 0x01);
      ASSERT_EQ(::pwrite(fd.get(), &byte, 1, offset), 1);
    }
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  // The catalogue's locator of `rel_path`, as the agent's catalogue has it.
  pb::FileLocator locator(const std::string& rel_path) const {
    const std::string row = catalog_sql(
        "SELECT f.uuid, f.rel_path, hex(c.exact_digest), f.size, f.mtime_ms FROM files f "
        "JOIN content c ON c.id = f.content_id WHERE f.rel_path = '" + rel_path + "'");
    pb::FileLocator out;
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t bar; (bar = row.find('|', start)) != std::string::npos; start = bar + 1) {
      parts.push_back(row.substr(start, bar - start));
    }
    parts.push_back(row.substr(start, row.find('\n', start) - start));
    EXPECT_EQ(parts.size(), 5u) << "no catalogue row for " << rel_path << ": " << row;
    if (parts.size() != 5) return out;
    out.set_folder_id(folder_id_);
    out.set_file_uuid(parts[0]);
    out.set_rel_path(parts[1]);
    const auto digest = base::from_hex(parts[2]);
    EXPECT_TRUE(digest && digest->size() == 32) << parts[2];
    if (digest) out.set_expected_digest(std::string(digest->begin(), digest->end()));
    out.set_expected_size(std::stoull(parts[3]));
    out.set_expected_mtime_ms(std::stoll(parts[4]));
    return out;
  }

 private:
  std::optional<base::TempDir> tmp_;
  test_support::ScopedEnv env_;
  std::filesystem::path folder_;
  std::optional<RunningAgent> agent_;
  std::optional<TcpRelay> relay_;
  std::unique_ptr<AppState> state_;
  std::string folder_id_;
  std::string agent_id_;
  bool ready_ = false;
};

}  // namespace morvane::desktop::testing
