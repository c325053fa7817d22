#include "morvane/agent/disposal/bin_folders.h"

#include <gtest/gtest.h>

#include "morvane/base/files/file_util.h"

namespace morvane::agent {
namespace {
namespace fs = std::filesystem;

TEST(BinFolderPlacement, RefusesInsideAndAroundButNotBeside) {
  auto tmp = base::TempDir::create("morvane-bin-placement");
  ASSERT_TRUE(tmp);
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

}  // namespace
}  // namespace morvane::agent
