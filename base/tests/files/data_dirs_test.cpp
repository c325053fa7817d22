/*
 * Checks how the data-folder helpers pick the agent's and the desktop's folders from an
 * environment map, an optional command-line path and the agent's scope. Each case builds its
 * environment with fixed_env, so the process's real variables stay out, except that an unset HOME
 * sends home_dir to the user database. The resolve functions are expected to take a non-empty
 * option first, then a variable, then the XDG or home default. The system scope always ends at one
 * machine-wide folder. The last two tests check path comparison: by components for the
 * machine-wide folder, and through the filesystem for same_data_dir.
 */
#include <gtest/gtest.h>

#include "morvane/base/files/data_dirs.h"
#include "morvane/base/files/file_util.h"

using namespace morvane::base;

TEST(DataDirs, DefaultsFollowXdgAndHome) {
  // Each case pairs an environment with the agent and desktop folders expected from it;
  // std::less<> makes the map transparent, so keys can be looked up with string views.
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::string agent;
    std::string desktop;
  } cases[] = {
      {{{"HOME", "/home/ann"}}, "/home/ann/.local/share/morvane-agent", "/home/ann/.local/share/morvane"},
      {{{"HOME", "/home/ann"}, {"XDG_DATA_HOME", "/data/x"}}, "/data/x/morvane-agent", "/data/x/morvane"},
      // Relative or empty XDG_DATA_HOME is ignored.
      {{{"HOME", "/home/ann"}, {"XDG_DATA_HOME", "rel/x"}}, "/home/ann/.local/share/morvane-agent",
       "/home/ann/.local/share/morvane"},
      {{{"HOME", "/home/ann"}, {"XDG_DATA_HOME", ""}}, "/home/ann/.local/share/morvane-agent",
       "/home/ann/.local/share/morvane"},
  };
  // Both defaults come from one environment. An absolute XDG_DATA_HOME gets "morvane-agent" or
  // "morvane" appended; otherwise the base is HOME/.local/share, so /home/ann gives
  // /home/ann/.local/share/morvane-agent.
  for (const auto& c : cases) {
    auto env = fixed_env(c.env);
    EXPECT_EQ(agent_user_data_dir(env), c.agent);
    EXPECT_EQ(desktop_data_dir_default(env), c.desktop);
  }
  // The system folder takes no environment at all, so no variable can move it.
  EXPECT_EQ(agent_system_data_dir(), "/var/lib/morvane-agent");
}

TEST(DataDirs, WithoutHomeTheUserDatabaseDecides) {
  // An empty map leaves HOME unset, so home_dir must ask the user database; the account is unknown
  // here, so only the shape of the answer is checked and then reused.
  auto env = fixed_env({});
  auto home = home_dir(env);
  EXPECT_TRUE(home.is_absolute() || home == ".");
  EXPECT_EQ(agent_user_data_dir(env), home / ".local/share/morvane-agent");
  // A relative HOME is not trusted either.
  EXPECT_EQ(home_dir(fixed_env({{"HOME", "relative"}})), home);
}

TEST(DataDirs, AgentFolderByOptionScopeAndVariable) {
  using P = std::optional<std::filesystem::path>;
  // with_var carries the agent's own variable, plain only HOME, so each scope can be seen both
  // with and without it.
  const std::map<std::string, std::string, std::less<>> with_var = {{"HOME", "/h"}, {"MORVANE_AGENT_DATA_DIR", "/a"}};
  const std::map<std::string, std::string, std::less<>> plain = {{"HOME", "/h"}};
  struct Case {
    P cli;
    AgentScope scope;
    std::map<std::string, std::string, std::less<>> env;
    std::string expected;
  } cases[] = {
      {P("/cli"), AgentScope::User, with_var, "/cli"},
      {P("/cli"), AgentScope::System, with_var, "/cli"},
      {P("rel/dir/"), AgentScope::User, with_var, "rel/dir/"},  // taken exactly as given
      {P(""), AgentScope::User, with_var, "/a"},                // an empty option is no option
      {std::nullopt, AgentScope::User, with_var, "/a"},
      // A user's variable never moves the machine-wide agent.
      {std::nullopt, AgentScope::System, with_var, "/var/lib/morvane-agent"},
      {std::nullopt, AgentScope::System, plain, "/var/lib/morvane-agent"},
      {std::nullopt, AgentScope::User, plain, "/h/.local/share/morvane-agent"},
      {std::nullopt, AgentScope::User, {{"HOME", "/h"}, {"MORVANE_AGENT_DATA_DIR", ""}}, "/h/.local/share/morvane-agent"},
  };
  // Precedence traced by the cases: a non-empty option wins in either scope and is kept as given,
  // even when relative. Next comes a non-empty MORVANE_AGENT_DATA_DIR, for the user scope only.
  // Last is the scope's default, e.g. HOME /h gives /h/.local/share/morvane-agent.
  for (const auto& c : cases) {
    // The streamed option and scope number identify the failing case, since the loop has no index.
    EXPECT_EQ(resolve_agent_data_dir(c.cli, c.scope, fixed_env(c.env)), c.expected)
        << (c.cli ? c.cli->string() : "(none)") << " scope " << static_cast<int>(c.scope);
  }
}

TEST(DataDirs, DesktopOverridesComeFirst) {
  auto env = fixed_env({{"HOME", "/h"}, {"MORVANE_DATA_DIR", "/d"}});
  // MORVANE_DATA_DIR names the desktop's library folder, never its data folder.
  EXPECT_EQ(resolve_desktop_data_dir(std::nullopt, env), "/h/.local/share/morvane");
  EXPECT_EQ(resolve_desktop_data_dir(std::filesystem::path("/cli"), env), "/cli");
  EXPECT_EQ(resolve_desktop_data_dir(std::filesystem::path("/cli"), env), "/cli");
  // With the variable gone the result is unchanged, confirming the variable played no part in the
  // first check.
  EXPECT_EQ(resolve_desktop_data_dir(std::nullopt, fixed_env({{"HOME", "/h"}})), "/h/.local/share/morvane");
}

TEST(DataDirs, MachineWideFolderComparedByComponents) {
  struct Case {
    std::string path;
    bool machine_wide;
  } cases[] = {
      {"/var/lib/morvane-agent", true},    {"/var/lib/morvane-agent/", true}, {"/var/lib//morvane-agent", true},
      {"/var/./lib/morvane-agent", true},  {"/var/lib", false},               {"/var/lib/morvane-agent/x", false},
      {"var/lib/morvane-agent", false},    {"/var/lib/morvane-agentx", false}, {"/home/ann/.local/share/morvane-agent", false},
  };
  // A path counts as machine-wide when its components match after normalising: trailing slash,
  // doubled slash and "." steps pass, while a relative path, a parent, a child or a longer last
  // name fail.
  for (const auto& c : cases) EXPECT_EQ(is_agent_system_data_dir(c.path), c.machine_wide) << c.path;
}

TEST(DataDirs, SameFolderThroughALinkOrParentStep) {
  // The temporary folder is removed when tmp goes out of scope, taking the symlink and folders
  // with it.
  auto tmp = TempDir::create("data-dirs");
  ASSERT_TRUE(tmp.has_value()) << tmp.error();
  const auto real = tmp->path() / "real";
  std::filesystem::create_directories(real / "sub");
  std::filesystem::create_directory_symlink(real, tmp->path() / "link");
  // A link and its target are one folder, so for existing paths same_data_dir must resolve them
  // rather than compare their text.
  EXPECT_TRUE(same_data_dir(tmp->path() / "link", real));
  EXPECT_TRUE(same_data_dir(real / "sub" / "..", real));
  EXPECT_FALSE(same_data_dir(real / "sub", real));
  // Neither exists: only the text can decide.
  EXPECT_FALSE(same_data_dir(tmp->path() / "gone" / "..", tmp->path()));
}
