// SetBinFolders over a real agent state and real folders: what is stored,
// created and answered, and the whole texts of the refusals.
#include "morvane/agent/control/bin_folders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "control/paired_console_fixture.h"
#include "control/served_console_fixture.h"
#include "morvane/agent/disposal/bin_folders.h"

namespace morvane::agent {
namespace {

namespace fs = std::filesystem;
namespace pb = protocol::pb;

// The default Bin path set on the service. Cases that leave the default empty model an agent with
// no Trash.
constexpr std::string_view kTrash = "/home/desk/.local/share/Trash";

class BinFoldersTest : public testing::PairedConsoleTest {
 protected:
  // base_ is the canonical temporary folder, and at() builds expected paths from it. "photos" is
  // published so that cases can place folders inside it, at it or around it. "plain-file" is a
  // file that the "Not a directory" cases run into.
  void SetUp() override {
    PairedConsoleTest::SetUp();
    base_ = fs::canonical(tmp());
    fs::create_directories(base_ / "photos");
    publish((base_ / "photos").string());
    std::ofstream(base_ / "plain-file") << "x";
  }

  // Calls the body directly with the paired desk's call, without the listener. An empty path is
  // sent as empty.
  std::expected<pb::BinFolders, grpc::Status> set(const std::string& bin, const std::string& stage) {
    pb::BinFoldersRequest request = from_desk<pb::BinFoldersRequest>();
    request.set_bin_path(bin);
    request.set_stage_path(stage);
    return set_bin_folders_body(service(), desk_call(), request);
  }
  // Reads the stored settings back from the agent state. If loading fails, the test fails and
  // empty settings are returned.
  BinFolderSettings stored() {
    auto loaded = load_bin_folders(store().agent_path);
    EXPECT_TRUE(loaded) << loaded.error().full_text();
    return loaded.value_or(BinFolderSettings{});
  }
  std::string at(const char* name) const { return (base_ / name).string(); }

  fs::path base_;
};

// Settings are stored first, so each refusal can be shown to leave them as they were and to log no
// bin_folders_changed event.
TEST_F(BinFoldersTest, RefusalsAreInvalidArgumentWithTheirWholeTextAndChangeNothing) {
  const BinFolderSettings before{at("old-bin"), at("old-stage")};
  ASSERT_TRUE(set(before.bin_path, before.stage_path));
  const auto logged = events_named("bin_folders_changed").size();

  // Shared tails of the expected messages; each case prefixes the folder it names.
  const std::string example = " must be a full path, such as /home/<user>/morvane-stage";
  const std::string inside =
      " is inside the published folder " + at("photos") + ": its files would be catalogued again";
  struct Case {
    const char* what;
    std::string default_bin, bin, stage, message;
  };
  const std::string trash(kTrash);
  // Each case gives a default Bin, a Bin, a stage and the exact message. The last two have an
  // empty default, so an empty or blank Bin has nothing to fall back to and is refused with
  // kNoBinFolder.
  for (const Case& c : {
           Case{"relative stage", trash, "", "stage", "The stage folder" + example},
           Case{"relative Bin", trash, "bin/here", at("ok"), "The Bin folder" + example},
           Case{"drive-style stage", trash, "", "D:\\Morvane stage", "The stage folder" + example},
           Case{"a file in place of the stage folder", trash, "", at("plain-file"),
                "The stage folder " + at("plain-file") + " cannot be created: Not a directory"},
           Case{"a file in place of a parent", trash, at("plain-file") + "/bin", "",
                "The Bin folder " + at("plain-file") + "/bin cannot be created: Not a directory"},
           Case{"stage inside a published folder", trash, "", at("photos") + "/stage", "The stage folder" + inside},
           Case{"Bin at a published folder", trash, at("photos"), "", "The Bin folder" + inside},
           Case{"stage around a published folder", trash, "", base_.string(),
                "The stage folder holds the published folder " + at("photos") + "; choose a folder outside it"},
           Case{"stage with a line break", trash, "", at("a\nb"), "The stage folder is not a valid path"},
           Case{"no Bin folder and no Trash", "", "", at("stage"), std::string(kNoBinFolder)},
           Case{"a blank Bin folder and no Trash", "", " \t", "", std::string(kNoBinFolder)},
       }) {
    SCOPED_TRACE(c.what);
    // Set per case because the default decides the outcome of an empty Bin: with the Trash path it
    // is accepted, and with none it is refused.
    service().default_bin_path = c.default_bin;
    auto answer = set(c.bin, c.stage);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(answer.error().error_message(), c.message);
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(events_named("bin_folders_changed").size(), logged);
  }
}

TEST_F(BinFoldersTest, AcceptedFoldersAreCreatedStoredAndAnsweredWithTheAgentsBin) {
  struct Case {
    const char* what;
    std::string default_bin, bin, stage;
    BinFolderSettings stored;
  };
  const std::string trash(kTrash);
  for (const Case& c : {
           Case{"missing parents are created", trash, at("new") + "/deep/bin", " " + at("new") + "/stage\t",
                {at("new") + "/deep/bin", at("new") + "/stage"}},
           Case{"beside a published folder", trash, "", at("photos2"), {"", at("photos2")}},
           Case{"cleared: the Trash is the Bin", trash, "  ", "\u3000", {"", ""}},
           Case{"the system service with a Bin folder", "", at("service-bin"), "", {at("service-bin"), ""}},
       }) {
    SCOPED_TRACE(c.what);
    service().default_bin_path = c.default_bin;
    const auto logged = events_named("bin_folders_changed").size();
    auto answer = set(c.bin, c.stage);
    ASSERT_TRUE(answer) << answer.error().error_message();
    EXPECT_EQ(answer->bin_kind(), "custom");
    EXPECT_EQ(answer->bin_path(), c.stored.bin_path);
    EXPECT_EQ(answer->bin_default_path(), c.default_bin);
    EXPECT_EQ(answer->stage_path(), c.stored.stage_path);
    EXPECT_EQ(stored(), c.stored);
    // An empty stored path creates no folder, so only non-empty ones are checked.
    for (const std::string& folder : {c.stored.bin_path, c.stored.stage_path}) {
      if (!folder.empty()) {
        EXPECT_TRUE(fs::is_directory(folder)) << folder;
      }
    }
    const auto events = events_named("bin_folders_changed");
    // Each accepted call logs exactly one event.
    ASSERT_EQ(events.size(), logged + 1);
    // The log keeps paths out of its lines.
    EXPECT_EQ(events.back()["fields"],
              (nlohmann::json{{"console_id", "desk"}, {"bin_path", "[redacted]"}, {"stage_path", "[redacted]"}}));
  }
}

// GateCall{} carries no client certificate, so the body answers UNAUTHENTICATED and the stage
// folder is never created.
TEST_F(BinFoldersTest, TheGateAnswersAnUnpairedCallerAndNothingIsCreated) {
  pb::BinFoldersRequest request = from_desk<pb::BinFoldersRequest>();
  request.set_stage_path(at("stage"));
  auto answer = set_bin_folders_body(service(), GateCall{}, request);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_FALSE(fs::exists(base_ / "stage"));
}

class BinFoldersServedTest : public testing::ServedConsoleTest {};

// The same body reached over the real listener: the stage folder is created and the Trash default
// is answered.
TEST_F(BinFoldersServedTest, AConsoleChoosesAStageFolderThroughTheListener) {
  service().default_bin_path = std::string(kTrash);
  serve();
  const std::string stage = (fs::canonical(tmp()) / "stage").string();
  pb::BinFoldersRequest request;
  request.set_stage_path(stage);
  auto answer = call_live<pb::BinFolders>("SetBinFolders", request);
  ASSERT_TRUE(answer) << answer.error().error_message();
  EXPECT_EQ(answer->bin_kind(), "custom");
  EXPECT_EQ(answer->bin_default_path(), kTrash);
  EXPECT_EQ(answer->stage_path(), stage);
  EXPECT_TRUE(fs::is_directory(stage));
}

}  // namespace
}  // namespace morvane::agent
