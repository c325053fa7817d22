// Long operations with the library's folders: the reconciliation's "folders"
// call comes first and its failure ends the operation before anything runs;
// the answer is decoded into the caller's record, a record that does not
// decode named after the operation. Played against the scripted
// LocalCatalog server.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "agent_catalog/agent_library_fixture.h"
#include "morvane/desktop/agent_catalog/agent_catalog_call.h"
#include "support/fake_desktop.h"
#include "support/scripted_local_server.h"

namespace morvane::desktop {
namespace {

using testing::LocalScript;
using Json = nlohmann::json;

struct Groups {
  std::int64_t count = 0;
};

std::expected<Groups, std::string> decode_groups(const Json& answer) {
  if (!answer.is_object() || !answer.contains("groups")) return std::unexpected("missing field `groups`");
  if (!answer["groups"].is_number_integer()) return std::unexpected("invalid type: expected i64");
  return Groups{answer["groups"].get<std::int64_t>()};
}

class AgentOperationTest : public testing::AgentLibraryTest {
 protected:
  void SetUp() override {
    AgentLibraryTest::SetUp();
    server_.emplace(dir() / "controller.sock");
    env_.set("MORVANE_AGENT_SOCKET", (dir() / "controller.sock").string());
  }

  std::expected<Groups, std::string> run_scan() {
    std::atomic<bool> cancel(false);
    return run_local_operation(*state, "duplicate_scan", Json{{"threshold", 4}}, cancel,
                               [&](const Json& progress) { progress_.push_back(progress); }, decode_groups);
  }
  std::vector<std::string> operations_called() const {
    std::vector<std::string> out;
    for (const auto& call : server_->calls()) out.push_back(call.method + " " + call.operation());
    return out;
  }

  std::optional<testing::ScriptedLocalServer> server_;
  test_support::ScopedEnv env_;
  std::vector<Json> progress_;
};

TEST_F(AgentOperationTest, FoldersAreReconciledFirstThenTheAnswerIsDecoded) {
  server_->script("Call", "folders", LocalScript{{testing::reply_bytes("[]")}});
  server_->script("RunChunked", "duplicate_scan",
                  LocalScript{{testing::progress_event(R"({"done":1})"), testing::whole_result_event(R"({"groups":3})")}});
  const auto groups = run_scan();
  ASSERT_TRUE(groups) << groups.error();
  EXPECT_EQ(groups->count, 3);
  EXPECT_EQ(progress_, (std::vector<Json>{Json{{"done", 1}}}));
  EXPECT_EQ(operations_called(), (std::vector<std::string>{"Call folders", "RunChunked duplicate_scan"}));
}

TEST_F(AgentOperationTest, FailuresKeepTheirOwnWordsOrNameTheOperation) {
  struct Case {
    const char* name;
    LocalScript folders;
    std::optional<LocalScript> scan;  // nullopt: the scan must never be sent
    std::string error;
  };
  const std::vector<Case> cases = {
      {"reconciliation refused", LocalScript{{}, grpc::StatusCode::UNAVAILABLE, "busy"}, std::nullopt, ""},
      {"record does not decode", LocalScript{{testing::reply_bytes("[]")}},
       LocalScript{{testing::whole_result_event(R"({"groups":"three"})")}},
       "the agent's answer to duplicate_scan: invalid type: expected i64"},
      {"link status passes through", LocalScript{{testing::reply_bytes("[]")}},
       LocalScript{{}, grpc::StatusCode::INTERNAL, "scan broke"}, ""},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case, on its own socket.
    const auto socket = dir() / ("case-" + std::to_string(++round) + ".sock");
    server_.reset();
    server_.emplace(socket);
    env_.set("MORVANE_AGENT_SOCKET", socket.string());
    server_->script("Call", "folders", c.folders);
    if (c.scan) server_->script("RunChunked", "duplicate_scan", *c.scan);
    const auto groups = run_scan();
    ASSERT_FALSE(groups);
    if (!c.error.empty()) {
      EXPECT_EQ(groups.error(), c.error);
    } else {
      // The status text of the link, not framed as a decoding failure.
      EXPECT_EQ(groups.error().find("the agent's answer to"), std::string::npos) << groups.error();
      EXPECT_NE(groups.error().find(c.scan ? "scan broke" : "busy"), std::string::npos) << groups.error();
    }
    const auto called = operations_called();
    EXPECT_EQ(called.size(), c.scan ? 2u : 1u);
  }
}

}  // namespace
}  // namespace morvane::desktop
