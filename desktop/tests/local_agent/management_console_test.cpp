/*
 * Checks the desktop's handling of the agent's management console: reading the console URL from
 * the agent's kManagementUiFile, stripping a query from an address, deciding which addresses may
 * be opened, and writing a private redirect page that leads to the address. Each test works in its
 * own temporary folder made by the fixture. The URL tests rewrite or remove the file before every
 * case, so a case never sees an earlier case's file.
 */
#include "morvane/desktop/local_agent/management_console.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "morvane/base/files/file_util.h"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;

class LocalAgentConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = base::TempDir::create("local-agent-console");
    ASSERT_TRUE(made) << made.error();
    dir_.emplace(std::move(*made));
  }
  fs::path root() const { return dir_->path(); }

  // Held in an optional because the folder can only be created in SetUp, where a failed create
  // ends the test.
  std::optional<base::TempDir> dir_;
};

// Uses lstat so a symlink is described as itself and not followed; the mask keeps the permission
// and special bits and drops the file-type bits.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(LocalAgentConsoleTest, UrlIsTheStringMemberOfTheAgentsFile) {
  struct Case {
    const char* name;
    // An empty file member means no file exists at all.
    std::optional<std::string> file;  // none: no file
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {"the address with its token", R"({"url":"http://127.0.0.1:4567/?token=0a1b","pid":12})",
       "http://127.0.0.1:4567/?token=0a1b"},
      {"any string, unchanged", R"({"url":"localhost"})", "localhost"},
      {"the last of a repeated key", R"({"url":"a","url":"b"})", "b"},
      {"url a number", R"({"url":4567})", std::nullopt},
      {"url null", R"({"url":null})", std::nullopt},
      {"an array file", R"([{"url":"http://127.0.0.1:4567/"}])", std::nullopt},
      {"not JSON", "url=http://127.0.0.1:4567/", std::nullopt},
      {"no url key", R"({"URL":"http://127.0.0.1:4567/"})", std::nullopt},
      {"not UTF-8", "{\"url\":\"http://127.0.0.1:4567/\",\"n\":\"\xff\"}", std::nullopt},
      {"no file", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file first is what makes the "no file" case meaningful.
    fs::remove(root() / kManagementUiFile);
    if (c.file) {
      // The file is written atomically with mode 0600.
      ASSERT_TRUE(base::atomic_write_file(root() / kManagementUiFile, *c.file, 0600));
    }
    EXPECT_EQ(management_console_url(root()), c.url);
  }

  // Something else at the file's place is no address either.
  fs::remove(root() / kManagementUiFile);
  // A FIFO and then a directory at the file's path must both give no URL.
  ASSERT_EQ(::mkfifo((root() / kManagementUiFile).c_str(), 0600), 0);
  EXPECT_EQ(management_console_url(root()), std::nullopt);
  fs::remove(root() / kManagementUiFile);
  fs::create_directory(root() / kManagementUiFile);
  EXPECT_EQ(management_console_url(root()), std::nullopt);
}

TEST_F(LocalAgentConsoleTest, AddressRules) {
  // The cut happens at the first '?', so "x?y" goes away entirely.
  EXPECT_EQ(address_without_query("http://127.0.0.1:5/?token=x?y"), "http://127.0.0.1:5/");
  EXPECT_EQ(address_without_query("http://127.0.0.1:5/console"), "http://127.0.0.1:5/console");
  // A leading '?' leaves an empty address.
  EXPECT_EQ(address_without_query("?token"), "");

  struct Case {
    std::string url;
    bool opens;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4567/?token=x", true}, {"http://127.0.0.1:", true},
      {"http://127.0.0.1", false},              {"http://localhost:4567/", false},
      {"https://127.0.0.1:4567/", false},       {"HTTP://127.0.0.1:4567/", false},
      {"http://127.0.0.10:4567/", false},       {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_console_address(c.url), c.opens);
  }
}

TEST_F(LocalAgentConsoleTest, RedirectPageIsPrivateAndLeadsToTheAddress) {
  const std::string url = "http://127.0.0.1:4567/?token=5ec7e7";
  const auto page = write_console_redirect(root(), url);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(*page, root() / kConsoleLinkFolder / kConsoleLinkFile);
  // The folder has to be 0700 and the page 0600.
  EXPECT_EQ(mode_of(page->parent_path()), 0700u);
  EXPECT_EQ(mode_of(*page), 0600u);
  const auto text = base::read_file(*page);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("<meta http-equiv=\"refresh\" content=\"0; url=" + url + "\">"), std::string::npos) << *text;

  // Written again, the page is replaced whole and the folder made private
  // again; markup in the address stays text.
  ASSERT_EQ(::chmod(page->parent_path().c_str(), 0755), 0);
  // The address contains quote, angle-bracket, ampersand and apostrophe characters so the escaping
  // can be checked.
  const auto again = write_console_redirect(root(), "http://127.0.0.1:1/?a=\"><script>&b='");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(mode_of(page->parent_path()), 0700u);
  const auto replaced = base::read_file(*again);
  ASSERT_TRUE(replaced);
  // The old page's token is gone, so the page was replaced and not appended to.
  EXPECT_EQ(replaced->find("5ec7e7"), std::string::npos);
  EXPECT_EQ(replaced->find("<script>"), std::string::npos);
  // The escaping in this example maps " to &quot;, > to &gt;, < to &lt;, & to &amp; and ' to
  // &#39;.
  EXPECT_NE(replaced->find("url=http://127.0.0.1:1/?a=&quot;&gt;&lt;script&gt;&amp;b=&#39;\""), std::string::npos)
      << *replaced;
}

TEST_F(LocalAgentConsoleTest, RedirectFolderThatIsALinkIsRefused) {
  const fs::path elsewhere = root() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(root() / "desktop");
  // The link folder under desktop is a symlink that leads to elsewhere.
  fs::create_directory_symlink(elsewhere, root() / "desktop" / kConsoleLinkFolder);
  const auto page = write_console_redirect(root() / "desktop", "http://127.0.0.1:4567/?token=x");
  ASSERT_FALSE(page);
  EXPECT_NE(page.error().find("not a private folder"), std::string::npos) << page.error();
  // Nothing was written through the link.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

}  // namespace
}  // namespace morvane::desktop
