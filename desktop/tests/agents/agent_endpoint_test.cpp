#include <gtest/gtest.h>

#include "morvane/desktop/agents/agent_endpoint.h"

namespace morvane::desktop {
namespace {

TEST(AgentEndpointParse, TargetsAndRefusals) {
  struct Case {
    std::string uri;
    std::string target;  // empty: "invalid URI"
  };
  const std::vector<Case> cases = {
      {"https://127.0.0.1:7443", "127.0.0.1:7443"},
      {"https://127.0.0.1:7443/", "127.0.0.1:7443"},
      {"HTTPS://Study-PC.local:7443", "Study-PC.local:7443"},
      {"https://study-pc", "study-pc:443"},
      {"https://[::1]:7443", "[::1]:7443"},
      {"https://[fe80::1]", "[fe80::1]:443"},
      {"https://host:65535", "host:65535"},
      {"https://host:07443", "host:7443"},
      {"http://127.0.0.1:7443", ""},
      {"127.0.0.1:7443", ""},
      {"https://", ""},
      {"https:///", ""},
      {"https://:7443", ""},
      {"https://host:", ""},
      {"https://host:0", ""},
      {"https://host:65536", ""},
      {"https://host:-1", ""},
      {"https://host:+1", ""},
      {"https://host:74x3", ""},
      {"https://user@host:7443", ""},
      {"https://host:7443/path", ""},
      {"https://host:7443?x=1", ""},
      {"https://ho st:7443", ""},
      {"https://[::1", ""},
      {"https://[not-v6]:7443", ""},
      {"https://[::1]7443", ""},
      {"https://::1:7443", ""},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_agent_endpoint(c.uri);
    if (c.target.empty()) {
      ASSERT_FALSE(parsed) << c.uri << " -> " << parsed->target();
      EXPECT_EQ(parsed.error(), "invalid URI");
    } else {
      ASSERT_TRUE(parsed) << c.uri;
      EXPECT_EQ(parsed->target(), c.target) << c.uri;
    }
  }
}

}  // namespace
}  // namespace morvane::desktop
