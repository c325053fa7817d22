#include <gtest/gtest.h>

#include "morvane/base/files/data_dirs.h"

using namespace morvane::base;

TEST(DataDirs, DefaultsFollowXdgAndHome) {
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
  for (const auto& c : cases) {
    auto env = fixed_env(c.env);
    EXPECT_EQ(agent_user_data_dir(env), c.agent);
    EXPECT_EQ(desktop_data_dir_default(env), c.desktop);
  }
  EXPECT_EQ(agent_system_data_dir(), "/var/lib/morvane-agent");
}

TEST(DataDirs, WithoutHomeTheUserDatabaseDecides) {
  auto env = fixed_env({});
  auto home = home_dir(env);
  EXPECT_TRUE(home.is_absolute() || home == ".");
  EXPECT_EQ(agent_user_data_dir(env), home / ".local/share/morvane-agent");
  // A relative HOME is not trusted either.
  EXPECT_EQ(home_dir(fixed_env({{"HOME", "relative"}})), home);
}

TEST(DataDirs, OverridesComeFirst) {
  auto env = fixed_env({{"HOME", "/h"}, {"MORVANE_AGENT_DATA_DIR", "/a"}, {"MORVANE_DATA_DIR", "/d"}});
  EXPECT_EQ(resolve_agent_data_dir(std::nullopt, AgentScope::User, env), "/a");
  EXPECT_EQ(resolve_agent_data_dir(std::filesystem::path("/cli"), AgentScope::System, env), "/cli");
  EXPECT_EQ(resolve_desktop_data_dir(std::nullopt, env), "/d");
  auto plain = fixed_env({{"HOME", "/h"}});
  EXPECT_EQ(resolve_agent_data_dir(std::nullopt, AgentScope::System, plain), "/var/lib/morvane-agent");
  EXPECT_EQ(resolve_agent_data_dir(std::nullopt, AgentScope::User, plain), "/h/.local/share/morvane-agent");
  EXPECT_EQ(resolve_desktop_data_dir(std::nullopt, plain), "/h/.local/share/morvane");
}
