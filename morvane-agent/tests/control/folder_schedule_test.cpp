// SetFolderSchedule over a real agent state: the intervals taken and
// refused, the folder answered as ListFolders reports it, and the two
// failures that come after the interval is stored.
#include "morvane/agent/control/folder_schedule.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "control/paired_console_fixture.h"
#include "control/served_console_fixture.h"

namespace morvane::agent {
namespace {

namespace pb = protocol::pb;

// Tests set_folder_schedule_body directly through the paired console fixture, and once through a
// live listener. SetUp publishes "/photos/trips" as "Trips-1" with a catalogue state of 4 files
// and 3 photos, which the answered stats must report; its stored interval starts at 3600. kLargest
// is the int64 maximum held as a uint64: the largest interval the cases accept, with one more
// refused. Some failures come only after the new interval has been written, and that interval
// stays stored.
constexpr std::uint64_t kLargest = std::numeric_limits<std::int64_t>::max();

class FolderScheduleTest : public testing::PairedConsoleTest {
 protected:
  void SetUp() override {
    PairedConsoleTest::SetUp();
    folder_ = publish("/photos/trips", "Trips-1").folder_id;
    // Without a folder_catalog_state row, answering fails with INTERNAL even though the interval
    // was stored, as the no-state case below shows.
    agent_sql("INSERT INTO folder_catalog_state (folder_id, files, photos) VALUES (?1, 4, 3)", folder_);
  }

  std::expected<pb::RemoteFolder, grpc::Status> set(const std::string& folder_id, std::uint64_t seconds) {
    pb::FolderScheduleRequest request = from_desk<pb::FolderScheduleRequest>();
    request.set_folder_id(folder_id);
    request.set_scan_interval_seconds(seconds);
    return set_folder_schedule_body(service(), desk_call(), request);
  }
  std::int64_t stored_interval(const std::string& folder_id) {
    auto db = agent_db();
    // Reads the stored interval straight from the agent database, independent of the handler's
    // answer.
    return testing::query_int(db, "SELECT scan_interval_seconds FROM folders WHERE folder_id = ?1", folder_id);
  }

  std::string folder_;
};

TEST_F(FolderScheduleTest, IntervalsAreStoredOrRefusedAsTheyShouldBe) {
  struct Case {
    std::string folder_id;
    std::uint64_t seconds;
    std::string refusal;        // empty: accepted
    std::int64_t stored_after;  // the folder's stored interval afterwards
  };
  const std::string too_short = "scan interval must be at least 60 seconds";
  for (const Case& c : {
           // The ids are case-sensitive ("trips-1" is unknown), and an empty id leaves a trailing
           // space in the message.
           Case{"Trips-1", 59, too_short, 3600},
           Case{"Trips-1", 0, too_short, 3600},
           Case{"Trips-1", kLargest + 1, "scan interval must be at most 9223372036854775807 seconds", 3600},
           Case{"Trips-1", std::numeric_limits<std::uint64_t>::max(),
                "scan interval must be at most 9223372036854775807 seconds", 3600},
           Case{"trips-1", 600, "unknown agent folder trips-1", 3600},
           Case{"", 600, "unknown agent folder ", 3600},
           Case{"Trips-1", 60, "", 60},
           Case{"Trips-1", 60, "", 60},  // the same again: nothing written, still answered and logged
           Case{"Trips-1", kLargest, "", static_cast<std::int64_t>(kLargest)},
       }) {
    SCOPED_TRACE(c.folder_id + " " + std::to_string(c.seconds));
    const auto logged = events_named("folder_schedule_changed").size();
    auto answer = set(c.folder_id, c.seconds);
    // Trips-1's interval is checked after every case, so a refused case proves nothing was
    // written.
    EXPECT_EQ(stored_interval("Trips-1"), c.stored_after);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
      EXPECT_EQ(answer.error().error_message(), c.refusal);
      // A refusal logs no folder_schedule_changed event.
      EXPECT_EQ(events_named("folder_schedule_changed").size(), logged);
      continue;
    }
    ASSERT_TRUE(answer) << answer.error().error_message();
    EXPECT_EQ(answer->folder_id(), "Trips-1");
    EXPECT_EQ(answer->path(), "/photos/trips");
    EXPECT_EQ(answer->scan_interval_seconds(), c.seconds);
    EXPECT_EQ(answer->scan_state(), "idle");
    ASSERT_TRUE(answer->has_stats());
    EXPECT_EQ(answer->stats().files(), 4u);
    const auto events = events_named("folder_schedule_changed");
    ASSERT_EQ(events.size(), logged + 1);
    // The event records the console, the folder and the interval as requested.
    EXPECT_EQ(events.back()["fields"],
              (nlohmann::json{{"console_id", "desk"}, {"folder_id", "Trips-1"}, {"interval_seconds", c.seconds}}));
  }
}

TEST_F(FolderScheduleTest, FailuresAfterTheWriteKeepTheNewInterval) {
  // no_state gets no folder_catalog_state row, and gone has its catalogue source deleted. Both
  // still have an agents folder row to write to.
  const std::string no_state = publish("/photos/no-state", "no-state").folder_id;
  const std::string gone = publish("/photos/gone", "gone").folder_id;
  {
    auto catalog = catalog_db();
    testing::exec(catalog, "DELETE FROM sources WHERE path = '/photos/gone'");
  }
  struct Case {
    std::string folder_id;
    grpc::StatusCode code;
  };
  for (const Case& c : {Case{no_state, grpc::StatusCode::INTERNAL}, Case{gone, grpc::StatusCode::INVALID_ARGUMENT}}) {
    SCOPED_TRACE(c.folder_id);
    auto answer = set(c.folder_id, 900);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().error_code(), c.code);
    EXPECT_EQ(answer.error().error_message(), "unknown agent folder " + c.folder_id);
    // The interval of 900 is stored even though the answer failed.
    EXPECT_EQ(stored_interval(c.folder_id), 900);
  }
  // Neither failure logs a schedule event.
  EXPECT_TRUE(events_named("folder_schedule_changed").empty());
}

class FolderScheduleServedTest : public testing::ServedConsoleTest {};

TEST_F(FolderScheduleServedTest, AConsoleSetsAnIntervalThroughTheListener) {
  const std::string folder = publish("/photos/home", "home").folder_id;
  // A catalogue state row with only the folder id, so the answer can be built.
  agent_sql("INSERT INTO folder_catalog_state (folder_id) VALUES (?1)", folder);
  serve();
  pb::FolderScheduleRequest request;
  request.set_folder_id(folder);
  request.set_scan_interval_seconds(7200);
  auto answer = call_live<pb::RemoteFolder>("SetFolderSchedule", request);
  ASSERT_TRUE(answer) << answer.error().error_message();
  EXPECT_EQ(answer->folder_id(), "home");
  EXPECT_EQ(answer->scan_interval_seconds(), 7200u);

  // 30 seconds is below the 60-second minimum, so the live call is refused with INVALID_ARGUMENT.
  request.set_scan_interval_seconds(30);
  auto refused = call_live<pb::RemoteFolder>("SetFolderSchedule", request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
}

}  // namespace
}  // namespace morvane::agent
