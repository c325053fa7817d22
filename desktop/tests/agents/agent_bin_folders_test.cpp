/*
 * These tests fix the exact JSON that serialize_bin_folders writes for an AgentBinFolders value,
 * and the object that stage_count_to_json builds from a StageCount message. The bin-folders text
 * always carries four keys in a fixed order, and its escaping is pinned byte for byte. A
 * BinFolders protobuf answer is also passed through agent_bin_folders first, which shows that
 * unset fields come out as empty strings. The stage-count object is checked through nlohmann's
 * dump, which writes the keys in sorted order.
 */
#include <gtest/gtest.h>

#include "morvane/desktop/agents/agent_bin_folders.h"
#include "morvane/desktop/agents/stage_count_json.h"

namespace morvane::desktop {
namespace {

TEST(AgentBinFoldersJson, FourKeysInOrderWithJsonEscapes) {
  struct Case {
    AgentBinFolders folders;
    std::string json;
  };
  const std::vector<Case> cases = {
      {{"custom", "", "", ""}, R"({"binKind":"custom","binPath":"","binDefaultPath":"","stagePath":""})"},
      {{}, R"({"binKind":"","binPath":"","binDefaultPath":"","stagePath":""})"},
      {{"custom", "/srv/bin \"old\"", "/home/ann/.local/share/Trash", "C:\\stage"},
       R"({"binKind":"custom","binPath":"/srv/bin \"old\"","binDefaultPath":"/home/ann/.local/share/Trash","stagePath":"C:\\stage"})"},
      {{"a\b\t\n\f\r", "\x01\x1f", "\x7f", "Fotos 写真"},
       R"({"binKind":"a\b\t\n\f\r","binPath":"\u0001\u001f","binDefaultPath":")" "\x7f" R"(","stagePath":"Fotos 写真"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(serialize_bin_folders(c.folders), c.json);

  ::morvane::agent::v1::BinFolders answer;
  // Only two fields are set; binPath and binDefaultPath come out as empty strings.
  answer.set_bin_kind("custom");
  answer.set_stage_path("/srv/stage");
  EXPECT_EQ(serialize_bin_folders(agent_bin_folders(answer)),
            R"({"binKind":"custom","binPath":"","binDefaultPath":"","stagePath":"/srv/stage"})");
}

TEST(AgentBinFoldersJson, StageCountMembersReadInKeyOrder) {
  ::morvane::agent::v1::StageCount count;
  count.set_name("pdq");
  count.set_total(10);
  count.set_done(7);
  count.set_failed(1);
  EXPECT_EQ(stage_count_to_json(count).dump(), R"({"done":7,"failed":1,"name":"pdq","total":10})");

  ::morvane::agent::v1::StageCount big;
  // The largest unsigned 64-bit total must survive exactly as 18446744073709551615, not become a
  // signed or floating value; unset fields read 0 and "".
  big.set_total(UINT64_MAX);
  EXPECT_EQ(stage_count_to_json(big).dump(), R"({"done":0,"failed":0,"name":"","total":18446744073709551615})");
}

}  // namespace
}  // namespace morvane::desktop
