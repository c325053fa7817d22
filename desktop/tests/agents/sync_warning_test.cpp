/*
 * Checks owner_warning against a table of JSON answers for the owner "a1". It must return the
 * warning of the first element that is an object, whose ownerId is exactly the text "a1", and
 * whose warning is text. It passes over elements that fail any of these tests and returns nothing
 * for input that is not an array. Every case runs through both nlohmann::json and ordered_json, so
 * the function must accept either type.
 */
#include "morvane/desktop/agents/sync_warning.h"

#include <gtest/gtest.h>

namespace morvane::desktop {
namespace {

TEST(SyncWarning, PicksTheFirstTextWarningOfTheAgentsOwnFolders) {
  struct Case {
    const char* name;
    const char* answer;
    // std::nullopt means no warning is expected; an empty string is a warning that was found.
    std::optional<std::string> warning;
  };
  const Case cases[] = {
      {"a matching folder", R"([{"ownerId":"a1","warning":"rows may be missing"}])", "rows may be missing"},
      {"the first match without a warning is passed over",
       R"([{"ownerId":"a1"},{"ownerId":"a1","warning":"second"},{"ownerId":"a1","warning":"third"}])", "second"},
      {"a warning that is not text is passed over", R"([{"ownerId":"a1","warning":7},{"ownerId":"a1","warning":"t"}])",
       "t"},
      {"a number only", R"([{"ownerId":"a1","warning":7}])", std::nullopt},
      {"null", R"([{"ownerId":"a1","warning":null}])", std::nullopt},
      {"another owner", R"([{"ownerId":"a2","warning":"theirs"}])", std::nullopt},
      {"letter case differs", R"([{"ownerId":"A1","warning":"theirs"}])", std::nullopt},
      {"owner id that is not text", R"([{"ownerId":1,"warning":"x"}])", std::nullopt},
      {"elements that are not objects", R"(["a1",["a1"],null,{"ownerId":"a1","warning":"kept"}])", "kept"},
      {"an empty warning is a warning", R"([{"ownerId":"a1","warning":""}])", ""},
      {"an empty array", "[]", std::nullopt},
      {"an object, not an array", R"({"ownerId":"a1","warning":"x"})", std::nullopt},
      {"a text", R"("a1")", std::nullopt},
  };
  // The case name is streamed into each expectation, so a failure names the row that broke.
  for (const auto& c : cases) {
    EXPECT_EQ(owner_warning(nlohmann::json::parse(c.answer), "a1"), c.warning) << c.name;
    EXPECT_EQ(owner_warning(nlohmann::ordered_json::parse(c.answer), "a1"), c.warning) << c.name;
  }
}

}  // namespace
}  // namespace morvane::desktop
