#include "morvane/desktop/agents/agent_events.h"

#include <thread>
#include <vector>

#include "agents/agent_registry_fixture.h"

namespace morvane::desktop {
namespace {

using namespace std::chrono_literals;
using testing::AgentRegistryTest;

class AgentEventsTest : public AgentRegistryTest {
 protected:
  void SetUp() override {
    AgentRegistryTest::SetUp();
    add_agent("a1");
    auto opened = open_controller_db(data());
    ASSERT_TRUE(opened) << opened.error();
    db = std::move(*opened);
  }

  std::expected<void, std::string> insert(std::optional<std::string_view> detail, bool succeeded = true,
                                          std::string_view agent = "a1") {
    return insert_agent_event(db, agent, kEventConnect, succeeded, 12, 34, detail, wall);
  }

  catalog::Database db;
};

std::string repeat(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

TEST_F(AgentEventsTest, DetailsAreCutAfterFiveHundredCharactersNeverInsideOne) {
  struct Case {
    const char* name;
    std::optional<std::string> detail;
    std::string row;  // detail|length in characters|typeof, as the shell prints them
  };
  const std::string e_acute = "\xC3\xA9";      // two bytes
  const std::string bird = "\xF0\x9F\x90\xA6";  // four bytes
  const std::string ellipsis = "\xE2\x80\xA6";
  const Case cases[] = {
      {"no text", std::nullopt, "||null"},
      {"empty text", "", "|0|text"},
      {"500 two-byte characters", repeat(e_acute, 500), repeat(e_acute, 500) + "|500|text"},
      {"501 two-byte characters", repeat(e_acute, 501), repeat(e_acute, 500) + ellipsis + "|501|text"},
      {"600 characters of mixed widths", repeat("a" + bird + e_acute, 200),
       repeat("a" + bird + e_acute, 166) + "a" + bird + ellipsis + "|501|text"},
      {"bytes that are not UTF-8", std::string("ok\xFF\xFE"), "ok\xEF\xBF\xBD\xEF\xBF\xBD|4|text"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(sql("DELETE FROM agent_events"), "");
    ASSERT_TRUE(insert(c.detail)) << c.name;
    EXPECT_EQ(sql("SELECT detail, length(detail), typeof(detail) FROM agent_events"), c.row + "\n") << c.name;
  }
}

TEST_F(AgentEventsTest, KeepsTheNewestThousandAndOrdersEqualTimesByInsertion) {
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(insert(std::to_string(i)));
  EXPECT_EQ(sql("SELECT count(*), min(detail + 0), max(detail + 0) FROM agent_events"), "1000|0|999\n");
  // Every event so far has the same `at`; the 1001st pushes out the first written.
  ASSERT_TRUE(insert("1000"));
  EXPECT_EQ(sql("SELECT count(*), min(detail + 0), max(detail + 0) FROM agent_events"), "1000|1|1000\n");
  // A newer second outranks every lower id: the oldest by time goes first.
  wall.advance(1s);
  ASSERT_TRUE(insert("newer"));
  EXPECT_EQ(sql("SELECT count(*), min(detail + 0) FROM agent_events WHERE detail <> 'newer'"), "999|2\n");
  EXPECT_EQ(sql("SELECT at - 1800000000, kind, succeeded, duration_ms, bytes FROM agent_events "
                "WHERE detail = 'newer'"),
            "1|connect|1|12|34\n");
}

TEST_F(AgentEventsTest, EventsOfOneAgentLeaveTheOthersAlone) {
  add_agent("a2");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(insert("other", true, "a2"));
  for (int i = 0; i < 1001; ++i) ASSERT_TRUE(insert("mine"));
  EXPECT_EQ(sql("SELECT agent_id, count(*) FROM agent_events GROUP BY agent_id ORDER BY agent_id"),
            "a1|1000\na2|3\n");
}

TEST_F(AgentEventsTest, AnUnknownAgentGetsNoEventAndNoError) {
  EXPECT_TRUE(insert("ghost", false, "no-such-agent"));
  EXPECT_EQ(sql("SELECT count(*) FROM agent_events"), "0\n");
}

TEST_F(AgentEventsTest, AClockBefore1970StampsZero) {
  wall.set(std::chrono::system_clock::time_point(-5s));
  ASSERT_TRUE(insert("early"));
  EXPECT_EQ(sql("SELECT at FROM agent_events"), "0\n");
}

TEST_F(AgentEventsTest, AFailedInsertIsAnsweredAndPrunesNothing) {
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(insert("old"));
  ASSERT_EQ(sql("CREATE TRIGGER refuse BEFORE INSERT ON agent_events BEGIN SELECT RAISE(ABORT, 'events are "
                "frozen'); END;"),
            "");
  auto failed = insert("new");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "events are frozen");
  EXPECT_EQ(sql("SELECT count(*) FROM agent_events"), "1000\n");
}

TEST_F(AgentEventsTest, RecordedEventsMeasureTheirDurationAndKeepTheirOutcome) {
  struct Case {
    const char* name;
    std::chrono::milliseconds started_before;
    AgentEventOutcome outcome;
    std::string row;  // succeeded|duration_ms|bytes|detail|typeof(detail)
  };
  const Case cases[] = {
      {"success without text", 1500ms, AgentEventOutcome::success(), "1|1500|7||null"},
      {"success with text", 2ms, AgentEventOutcome::success("3 folders"), "1|2|7|3 folders|text"},
      {"failure with text", 0ms, AgentEventOutcome::failure("refused"), "0|0|7|refused|text"},
      {"failure without text", 0ms, AgentEventOutcome::failure(""), "0|0|7||text"},
      {"a start that lies ahead", -40ms, AgentEventOutcome::success(), "1|0|7||null"},
  };
  steady.advance(1h);
  for (const auto& c : cases) {
    ASSERT_EQ(sql("DELETE FROM agent_events"), "");
    record_agent_event(data(), "a1", kEventFileDownload, steady.now() - c.started_before, 7, c.outcome, steady,
                       wall);
    EXPECT_EQ(sql("SELECT succeeded, duration_ms, bytes, detail, typeof(detail) FROM agent_events "
                  "WHERE kind = 'file_download'"),
              c.row + "\n")
        << c.name;
  }
}

TEST_F(AgentEventsTest, RecordingWithoutADatabaseDoesNothing) {
  const auto file = dir() / "a-file";
  testing::write_text(file, "not a folder");
  record_agent_event(file, "a1", kEventPair, steady.now(), 0, AgentEventOutcome::failure("x"), steady, wall);
  add_agent_traffic(file, "a1", 1, 1);
  EXPECT_EQ(testing::read_text(file), "not a folder");
}

TEST_F(AgentEventsTest, EightConcurrentTrafficWritersAllCount) {
  constexpr int kWriters = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) add_agent_traffic(data(), "a1", w + 1, 1000 * (w + 1));
    });
  }
  for (auto& t : writers) t.join();
  // Each writer adds (w+1) and 1000(w+1) kEach times: 36 * 25 = 900.
  EXPECT_EQ(sql("SELECT bytes_sent, session_bytes_sent, bytes_received, session_bytes_received FROM agents"),
            "900|900|900000|900000\n");
}

TEST_F(AgentEventsTest, TrafficForAMissingAgentChangesNothing) {
  add_agent_traffic(data(), "no-such-agent", 5, 5);
  add_agent_traffic(data(), "a1", -3, 4);
  EXPECT_EQ(sql("SELECT bytes_sent, session_bytes_sent, bytes_received, session_bytes_received FROM agents"),
            "-3|-3|4|4\n");
}

}  // namespace
}  // namespace morvane::desktop
