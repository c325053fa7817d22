/*
 * Tests where Bin and stage folders may sit, and how they are stored and chosen. A folder is
 * refused if it is or lies inside a published folder, or if it holds one, while a sibling whose
 * name only shares a prefix is accepted. set_bin_folders trims the texts and refuses relative,
 * invalid or uncreatable paths with a message naming the folder. It creates the accepted folders
 * and leaves the stored settings untouched on any refusal. The default Bin is the account's trash,
 * taken from XDG_DATA_HOME or HOME, with none for the system scope; bin_disposal_target prefers
 * the chosen Bin, then that default, else refuses.
 */
#include "morvane/agent/disposal/bin_folders.h"

#include <gtest/gtest.h>

#include <fstream>

#include "morvane/base/files/file_util.h"
#include "support/agent_fixture.h"

namespace morvane::agent {
namespace {
namespace fs = std::filesystem;

TEST(BinFolderPlacement, RefusesInsideAndAroundButNotBeside) {
  auto tmp = base::TempDir::create("morvane-bin-placement");
  ASSERT_TRUE(tmp);
  // The canonical base gives the published paths and the expected messages one spelling.
  const fs::path base = fs::canonical(tmp->path());
  fs::create_directories(base / "photos" / "sub");
  fs::create_directories(base / "other");
  std::vector<AgentFolder> published(2);
  published[0].source.path = (base / "photos").string();
  published[1].source.path = (base / "other").string();
  struct Case {
    fs::path candidate;
    std::string message;  // empty: accepted
  };
  const std::string inside = " is inside the published folder ";
  // "photos2" is accepted beside "photos", so containment goes by path components, not by a text
  // prefix; the label passed in opens every message.
  for (const Case& c : {Case{base / "photos", "The stage folder" + inside + (base / "photos").string() +
                                                  ": its files would be catalogued again"},
                        Case{base / "photos" / "sub" / "stage", "The stage folder" + inside +
                                                                    (base / "photos").string() +
                                                                    ": its files would be catalogued again"},
                        Case{base, "The stage folder holds the published folder " + (base / "photos").string() +
                                       "; choose a folder outside it"},
                        Case{base / "photos2", ""}, Case{base / "stage", ""}}) {
    auto checked = check_bin_folder_placement("The stage folder", c.candidate, published);
    if (c.message.empty()) EXPECT_TRUE(checked) << c.candidate;
    else {
      ASSERT_FALSE(checked) << c.candidate;
      EXPECT_EQ(checked.error().message(), c.message);
    }
  }
}

class BinFolderSettingsTest : public testing::AgentStateTest {
 protected:
  void SetUp() override {
    AgentStateTest::SetUp();
    open_state();
    base_ = std::filesystem::canonical(tmp());
    std::filesystem::create_directories(base_ / "photos");
    publish((base_ / "photos").string());
  }
  // Falls back to empty settings after recording the failure, so the comparison that follows still
  // runs.
  BinFolderSettings stored() {
    auto loaded = load_bin_folders(store().agent_path);
    EXPECT_TRUE(loaded) << loaded.error().full_text();
    return loaded.value_or(BinFolderSettings{});
  }
  fs::path base_;
};

TEST_F(BinFolderSettingsTest, StoresTrimmedFullPathsAndCreatesThem) {
  const fs::path bin = base_ / "new" / "bin", stage = base_ / "stage";
  // A leading space, tab and newline, and a trailing space and no-break space (C2 A0 in UTF-8),
  // are trimmed. The missing parent "new" is created along with the Bin.
  auto saved = set_bin_folders(store(), " \t" + bin.string() + "\xC2\xA0", "\n" + stage.string() + " ");
  ASSERT_TRUE(saved) << saved.error().full_text();
  EXPECT_EQ(*saved, (BinFolderSettings{bin.string(), stage.string()}));
  EXPECT_EQ(stored(), *saved);
  EXPECT_TRUE(fs::is_directory(bin));
  EXPECT_TRUE(fs::is_directory(stage));

  // Blank texts clear both folders; the folders stay on disk.
  auto cleared = set_bin_folders(store(), " ", "\u3000");
  ASSERT_TRUE(cleared) << cleared.error().full_text();
  EXPECT_EQ(*cleared, BinFolderSettings{});
  EXPECT_EQ(stored(), BinFolderSettings{});
  EXPECT_TRUE(fs::is_directory(bin));
}

TEST_F(BinFolderSettingsTest, RefusalsNameTheFolderAndStoreNothing) {
  const BinFolderSettings before{(base_ / "old-bin").string(), (base_ / "old-stage").string()};
  ASSERT_TRUE(set_bin_folders(store(), before.bin_path, before.stage_path));
  std::ofstream(base_ / "plain-file") << "x";
  const std::string ok = (base_ / "ok").string();
  // 4097 bytes, one beyond what the text check lets through.
  const std::string long_path = "/" + std::string(4096, 'a');
  struct Case {
    std::string bin, stage, message;
  };
  const std::string inside = " is inside the published folder " + (base_ / "photos").string() +
                             ": its files would be catalogued again";
  // Every refusal must leave the settings saved just above in place.
  for (const Case& c : {
           Case{"relative/bin", ok, "The Bin folder must be a full path, such as /home/<user>/morvane-stage"},
           Case{ok, "stage", "The stage folder must be a full path, such as /home/<user>/morvane-stage"},
           Case{ok, "/tmp/a\tb", "The stage folder is not a valid path"},
           Case{"/tmp/a\xC2\x85" "b", ok, "The Bin folder is not a valid path"},  // U+0085, a C1 control
           Case{"/tmp/\xFF", ok, "The Bin folder is not a valid path"},
           Case{ok, long_path, "The stage folder is not a valid path"},
           // 4096 bytes pass the text check; the system then refuses the name.
           Case{ok, long_path.substr(0, 4096), "The stage folder " + long_path.substr(0, 4096) + " cannot be created"},
           Case{ok, (base_ / "plain-file" / "stage").string(),
                "The stage folder " + (base_ / "plain-file" / "stage").string() + " cannot be created"},
           Case{(base_ / "photos" / "bin").string(), ok, "The Bin folder" + inside},
           Case{ok, (base_ / "photos").string(), "The stage folder" + inside},
           Case{base_.string(), ok,
                "The Bin folder holds the published folder " + (base_ / "photos").string() +
                    "; choose a folder outside it"},
       }) {
    auto saved = set_bin_folders(store(), c.bin, c.stage);
    ASSERT_FALSE(saved) << c.bin << " | " << c.stage;
    EXPECT_EQ(saved.error().message(), c.message);
    EXPECT_EQ(stored(), before);
  }
  // With the Bin cleared, the uncreatable stage shows the error kind and errno: the path runs
  // through a plain file, hence ENOTDIR.
  auto uncreatable = set_bin_folders(store(), "", (base_ / "plain-file" / "stage").string());
  ASSERT_FALSE(uncreatable);
  EXPECT_EQ(uncreatable.error().kind(), AgentErrorKind::Io);
  EXPECT_EQ(uncreatable.error().code(), ENOTDIR);
}

// XDG_DATA_HOME wins over HOME; without it the trash sits under HOME/.local/share.
TEST(BinDefault, TheAccountsTrashExceptForTheSystemService) {
  const auto env = base::fixed_env({{"HOME", "/home/ann"}, {"XDG_DATA_HOME", "/data/ann"}});
  EXPECT_EQ(bin_default_path(base::AgentScope::User, env), "/data/ann/Trash");
  EXPECT_EQ(bin_default_path(base::AgentScope::User, base::fixed_env({{"HOME", "/home/ann"}})),
            "/home/ann/.local/share/Trash");
  EXPECT_EQ(bin_default_path(base::AgentScope::System, env), "");
  EXPECT_EQ(kBinKind, "custom");
}

TEST(BinTarget, ChosenFolderElseTheTrashElseARefusal) {
  std::vector<AgentFolder> published(1);
  published[0].source.path = "/srv/photos";
  struct Case {
    BinFolderSettings settings;
    std::string default_path;
    std::optional<DisposalTarget::Kind> kind;  // none: refused
    std::string folder_or_message;
  };
  // A chosen Bin wins. Without one, the stage path plays no part and the default trash is used;
  // with neither, the answer is kNoBinFolder. A chosen Bin inside a published folder is refused
  // even though a default exists.
  for (const Case& c : {
           Case{{"/srv/bin", ""}, "/home/a/.local/share/Trash", DisposalTarget::Kind::BinFolder, "/srv/bin"},
           Case{{"", "/stage"}, "/home/a/.local/share/Trash", DisposalTarget::Kind::DesktopTrash,
                "/home/a/.local/share/Trash"},
           Case{{"", "/stage"}, "", std::nullopt, std::string(kNoBinFolder)},
           Case{{"/srv/photos/bin", ""}, "/t", std::nullopt,
                "The Bin folder is inside the published folder /srv/photos: its files would be catalogued again"},
       }) {
    auto target = bin_disposal_target(c.settings, c.default_path, published);
    if (c.kind) {
      ASSERT_TRUE(target) << target.error().full_text();
      EXPECT_EQ(target->kind, *c.kind);
      EXPECT_EQ(target->folder, c.folder_or_message);
    } else {
      ASSERT_FALSE(target);
      EXPECT_EQ(target.error().message(), c.folder_or_message);
    }
  }
}

}  // namespace
}  // namespace morvane::agent
