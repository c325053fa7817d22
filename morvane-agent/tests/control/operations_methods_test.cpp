// ListOperations and ControlOperation over the scan driver's registry and a
// real agent.sqlite.
#include "morvane/agent/control/operations_methods.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "control/served_console_fixture.h"
#include "morvane/agent/scan/scanner.h"
#include "morvane/base/executor/executor.h"

namespace morvane::agent {
namespace {

namespace pb = protocol::pb;
using namespace std::chrono_literals;

// Zero-pads to three digits, so 7 becomes op-007 and 249 becomes op-249. The tests call it only
// with 0 to 249.
std::string fmt_id(int i) {
  std::string digits = std::to_string(i);
  return "op-" + std::string(3 - digits.size(), '0') + digits;
}

class OperationsMethodsTest : public testing::ServedConsoleTest {
 protected:
  // Gives the service a scanner built over this fixture's registry. ListOperations and
  // ControlOperation then reach the same live operations that begin() creates.
  void SetUp() override {
    ServedConsoleTest::SetUp();
    registry_ = std::make_shared<OperationRegistry>(store(), false);
    auto state = std::make_shared<ScannerState>(store(), registry_, executor_);
    service().scanner = std::make_shared<const Scanner>(state);
  }
  void TearDown() override {
    ServedConsoleTest::TearDown();
    // The executor stops after the base fixture's teardown.
    executor_.shutdown();
  }

  // An empty folder id selects every folder, as the first case below shows.
  std::expected<pb::OperationList, grpc::Status> list(const std::string& folder = "") {
    auto request = from_desk<pb::OperationsRequest>();
    request.set_folder_id(folder);
    return list_operations_body(service(), desk_call(), request);
  }
  std::expected<pb::OperationInfo, grpc::Status> control(const std::string& id, const std::string& action) {
    auto request = from_desk<pb::OperationControlRequest>();
    request.set_operation_id(id);
    request.set_action(action);
    return control_operation_body(service(), desk_call(), request);
  }

  // A stored row only: nothing live holds it.
  void store_row(const std::string& id, std::optional<std::string> folder, std::int64_t created_at) {
    // A folder makes this a scan row; without one it is a vault_sync row with no folder. Every
    // stored row is Done and finishes 5 seconds after it was created.
    OperationRecord record;
    record.id = id;
    record.kind = folder ? "scan" : "vault_sync";
    record.folder_id = std::move(folder);
    record.trigger = "scheduled";
    record.state = OperationState::Done;
    record.created_at = created_at;
    record.updated_at = created_at;
    record.finished_at = created_at + 5;
    auto db = agent_db();
    // Written straight to agent.sqlite, without going through the registry.
    auto written = upsert_operation_row(db, record);
    ASSERT_TRUE(written) << written.error().full_text();
  }

  // A live operation of its own folder, begun at the agent's current time.
  std::string begin(const std::string& folder, std::string_view kind = "scan") {
    // On failure, the EXPECT records the error and the caller gets an empty id.
    auto began = registry_->begin_operation(kind, folder, "requested", "files");
    EXPECT_TRUE(began) << began.error().full_text();
    return began ? began->handle.id() : std::string();
  }

  base::Executor executor_{base::steady_clock(), 2};
  std::shared_ptr<OperationRegistry> registry_;
};

// Checks the plain record-to-message mapping, with no fixture or database.
TEST(OperationInfoTest, EveryFieldIsFilledFromTheRecord) {
  const OperationRecord full{.id = "op-1",
                             .kind = "scan",
                             .folder_id = "folder-1",
                             .trigger = "requested",
                             .state = OperationState::Paused,
                             .pause_reason = "user",
                             .paused_until = 99,
                             .phase = "hashing",
                             .unit = "files",
                             .done = 7,
                             .total = 10,
                             .bytes_done = 700,
                             .bytes_total = 1000,
                             .message = "hashing 7 of 10",
                             .error = "disk gone",
                             .created_at = 100,
                             .started_at = 101,
                             .updated_at = 102,
                             .finished_at = 103,
                             .rate = 2.5,
                             .eta_seconds = 2,
                             .held_by_global_pause = true};
  OperationRecord bare;
  bare.id = "op-2";
  bare.kind = "vault_sync";
  bare.state = OperationState::Running;
  // Negative zero compares equal to 0.0, so only the signbit check at the end tells whether its
  // sign was passed through.
  bare.rate = -0.0;

  const pb::OperationInfo a = to_operation_info(full);
  EXPECT_EQ(a.id(), "op-1");
  EXPECT_EQ(a.kind(), "scan");
  EXPECT_EQ(a.folder_id(), "folder-1");
  EXPECT_EQ(a.trigger(), "requested");
  // The state enum is sent as its lowercase word.
  EXPECT_EQ(a.state(), "paused");
  EXPECT_EQ(a.phase(), "hashing");
  EXPECT_EQ(a.unit(), "files");
  EXPECT_EQ(a.done(), 7u);
  // total, bytes_total and eta_seconds are optional in the message. They are set when the record
  // has them and absent for the bare record.
  ASSERT_TRUE(a.has_total());
  EXPECT_EQ(a.total(), 10u);
  EXPECT_EQ(a.bytes_done(), 700u);
  ASSERT_TRUE(a.has_bytes_total());
  EXPECT_EQ(a.bytes_total(), 1000u);
  EXPECT_EQ(a.message(), "hashing 7 of 10");
  EXPECT_EQ(a.error(), "disk gone");
  EXPECT_EQ(a.created_at(), 100);
  EXPECT_EQ(a.updated_at(), 102);
  EXPECT_EQ(a.finished_at(), 103);
  EXPECT_DOUBLE_EQ(a.rate(), 2.5);
  ASSERT_TRUE(a.has_eta_seconds());
  EXPECT_EQ(a.eta_seconds(), 2u);
  EXPECT_TRUE(a.held_by_global_pause());
  EXPECT_EQ(a.pause_reason(), "user");

  const pb::OperationInfo b = to_operation_info(bare);
  EXPECT_EQ(b.folder_id(), "");
  EXPECT_EQ(b.error(), "");
  EXPECT_EQ(b.pause_reason(), "");
  EXPECT_EQ(b.state(), "running");
  EXPECT_FALSE(b.has_total());
  EXPECT_FALSE(b.has_bytes_total());
  EXPECT_FALSE(b.has_eta_seconds());
  // An unset finish time is sent as 0.
  EXPECT_EQ(b.finished_at(), 0);
  EXPECT_FALSE(b.held_by_global_pause());
  // A negative zero rate is sent as no rate at all.
  EXPECT_FALSE(std::signbit(b.rate()));
}

TEST_F(OperationsMethodsTest, ListsTheNewestRowsOfTheSelectionAndEveryLiveOperation) {
  // A live scan of f1 begun before every stored row of it.
  wall_.set(std::chrono::system_clock::time_point(1500s));
  const std::string live = begin("f1");
  wall_.set(std::chrono::system_clock::time_point(1'700'000'000s));
  // 250 f1 rows are created at 2000 to 2249, with ids op-000 to op-249, so the newest is op-249.
  for (int i = 0; i < 250; ++i) store_row(fmt_id(i), "f1", 2000 + i);
  // Both f2 rows share created_at 3000, and they are expected as op-b then op-a.
  store_row("op-a", "f2", 3000);
  store_row("op-b", "f2", 3000);
  store_row("op-vault", std::nullopt, 2500);

  struct Case {
    std::string folder;
    std::size_t count;
    std::string first;
    std::string last;
  };
  // Stored rows are capped at 200 per listing. Unfiltered, 253 rows compete and 200 survive. For
  // f1, the listing holds its 200 newest rows, 2249 down to 2050, plus the live scan.
  const Case cases[] = {
      // 3000 x2, 2500 and f1's 197 newest fill the 200; the live scan joins them.
      {"", 201, "op-b", live},
      {"f1", 201, fmt_id(249), live},
      {"f2", 2, "op-b", "op-a"},
      {"no-such-folder", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("folder '" + c.folder + "'");
    auto answer = list(c.folder);
    ASSERT_TRUE(answer) << answer.error().error_message();
    ASSERT_EQ(static_cast<std::size_t>(answer->operations_size()), c.count);
    if (c.count == 0) continue;
    EXPECT_EQ(answer->operations(0).id(), c.first);
    EXPECT_EQ(answer->operations(answer->operations_size() - 1).id(), c.last);
    // The whole list, live operation included, must be non-increasing in created_at.
    for (int i = 1; i < answer->operations_size(); ++i) {
      EXPECT_GE(answer->operations(i - 1).created_at(), answer->operations(i).created_at());
    }
  }
  auto all = list();
  ASSERT_TRUE(all);
  // After the two rows at 3000 comes op-vault at 2500, with no folder.
  EXPECT_EQ(all->operations(2).id(), "op-vault");
  EXPECT_EQ(all->operations(2).folder_id(), "");
  // f1's older rows fell out of the 200: the oldest one kept is 2053.
  EXPECT_EQ(all->operations(199).created_at(), 2053);
  // Index 200 is the live scan, which was begun with no progress reported and is listed as queued.
  EXPECT_EQ(all->operations(200).state(), "queued");
}

TEST_F(OperationsMethodsTest, LiveValuesComeOnlyWithTheListing) {
  const std::string id = begin("f1");
  registry_->update_operation_progress(id, "hashing", 0, 100);
  steady_.advance(1s);
  auto early = list();
  ASSERT_TRUE(early) << early.error().error_message();
  EXPECT_EQ(early->operations(0).state(), "running");
  EXPECT_EQ(early->operations(0).rate(), 0.0);  // one second of a phase is too short to tell
  EXPECT_FALSE(early->operations(0).has_eta_seconds());

  steady_.advance(3s);
  // Three more seconds make four since progress was 0 of 100. With 40 done, the rate is 40 / 4 =
  // 10 per second and the ETA is (100 - 40) / 10 = 6 seconds.
  registry_->update_operation_progress(id, "hashing", 40, 100);
  auto later = list();
  ASSERT_TRUE(later);
  EXPECT_DOUBLE_EQ(later->operations(0).rate(), 10.0);
  ASSERT_TRUE(later->operations(0).has_eta_seconds());
  EXPECT_EQ(later->operations(0).eta_seconds(), 6u);
  EXPECT_FALSE(later->operations(0).held_by_global_pause());

  // The control answer carries no live values, whatever the progress.
  auto resumed = control(id, "resume");
  ASSERT_TRUE(resumed) << resumed.error().error_message();
  EXPECT_EQ(resumed->state(), "running");
  EXPECT_EQ(resumed->rate(), 0.0);
  EXPECT_FALSE(resumed->has_eta_seconds());

  // The global pause leaves the operation's own state alone, but the listing marks it held and
  // reports its rate as 0.
  registry_->set_operations_paused(true);
  auto held = list();
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->operations(0).held_by_global_pause());
  EXPECT_EQ(held->operations(0).rate(), 0.0);
  // Resumed under the global pause: running by its own state, still held.
  auto again = control(id, "resume");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->state(), "running");
  auto still = list();
  ASSERT_TRUE(still);
  EXPECT_TRUE(still->operations(0).held_by_global_pause());

  // A stored row at created_at 10 is older than the live one, so it lists second. Even under the
  // global pause, it reports no rate, ETA or hold.
  store_row("stored", "f1", 10);
  auto with_stored = list("f1");
  ASSERT_TRUE(with_stored);
  const pb::OperationInfo& stored = with_stored->operations(1);
  EXPECT_EQ(stored.id(), "stored");
  EXPECT_EQ(stored.rate(), 0.0);
  EXPECT_FALSE(stored.has_eta_seconds());
  EXPECT_FALSE(stored.held_by_global_pause());
}

// Drives each action against an operation placed in one registry state. Each case checks the
// status, message, answer, stored row, log event and cancel hook.
TEST_F(OperationsMethodsTest, EachActionByTheOperationsStateInTheRegistry) {
  enum class Setup { Queued, Running, PausedStarted, PausedUnstarted, DoneLive, Dropped, Unknown };
  struct Case {
    Setup setup;
    std::string action;
    grpc::StatusCode code;
    std::string message;  // "{}" stands for the operation id
    std::string state;
    std::string reason;
  };
  const auto ok = grpc::StatusCode::OK;
  const auto refused = grpc::StatusCode::FAILED_PRECONDITION;
  // Action words must match exactly, so Pause, a leading space or an empty action are unknown. A
  // paused operation resumes to running if it had progress and to queued if not, and cancel keeps
  // the user pause reason.
  const Case cases[] = {
      {Setup::Unknown, "pause", refused, "operation {} is not running", "", ""},
      {Setup::Queued, "pause", ok, "", "paused", "user"},
      {Setup::Queued, "resume", ok, "", "queued", ""},
      {Setup::Queued, "cancel", ok, "", "cancelling", ""},
      {Setup::Running, "pause", ok, "", "paused", "user"},
      {Setup::Running, "resume", ok, "", "running", ""},
      {Setup::PausedStarted, "pause", ok, "", "paused", "user"},
      {Setup::PausedStarted, "resume", ok, "", "running", ""},
      {Setup::PausedUnstarted, "resume", ok, "", "queued", ""},
      {Setup::PausedStarted, "cancel", ok, "", "cancelling", "user"},
      {Setup::DoneLive, "pause", refused, "operation {} has finished", "", ""},
      {Setup::DoneLive, "resume", ok, "", "done", ""},
      {Setup::DoneLive, "cancel", ok, "", "cancelling", ""},
      {Setup::Dropped, "cancel", refused, "operation {} is not running", "", ""},
      {Setup::Running, "Pause", grpc::StatusCode::INVALID_ARGUMENT, "unknown operation action Pause", "", ""},
      {Setup::Running, " pause", grpc::StatusCode::INVALID_ARGUMENT, "unknown operation action  pause", "", ""},
      {Setup::Running, "", grpc::StatusCode::INVALID_ARGUMENT, "unknown operation action ", "", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets a fresh folder, so no operation carries state over from an earlier case.
    const std::string folder = "folder-" + std::to_string(n++);
    SCOPED_TRACE(folder + " " + c.action);
    std::string id = "never-" + folder;
    auto hooked = std::make_shared<std::atomic<bool>>(false);
    // Unknown and DoneLive never call begin and keep the never-folder-N id.
    if (c.setup != Setup::Unknown && c.setup != Setup::DoneLive) id = begin(folder);
    switch (c.setup) {
      case Setup::Running:
      case Setup::PausedStarted:
        // Reporting progress is what separates a started operation from a queued one here.
        registry_->update_operation_progress(id, "hashing", 1, 5);
        if (c.setup == Setup::PausedStarted) {
          ASSERT_TRUE(registry_->control_operation(id, OperationAction::Pause));
        }
        break;
      case Setup::PausedUnstarted:
        ASSERT_TRUE(registry_->control_operation(id, OperationAction::Pause));
        break;
      // Placed straight into the registry as a Done entry under the never-folder-N id. Pause is
      // refused as finished, resume leaves it done, and cancel still moves it to cancelling.
      case Setup::DoneLive: {
        OperationRecord done;
        done.id = id;
        done.kind = "scan";
        done.folder_id = folder;
        done.state = OperationState::Done;
        registry_->register_operation_entry(done);
        break;
      }
      case Setup::Dropped: {
        auto began = registry_->begin_operation("vault_upload", folder, "requested", "files");
        ASSERT_TRUE(began);
        // Finished through its handle, after which control treats it as not running.
        registry_->finish_operation(began->handle, OperationState::Done, std::nullopt);
        id = began->handle.id();
        break;
      }
      default:
        break;
    }
    // The hook is set even for ids the registry does not hold, and the checks below expect it to
    // fire only on a successful cancel.
    registry_->set_cancel_hook(id, [hooked] { *hooked = true; });
    const std::size_t events_before = events_named("operation_controlled").size();
    auto answer = control(id, c.action);
    const auto logged = events_named("operation_controlled");
    if (c.code != ok) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().error_code(), c.code);
      std::string message = c.message;
      if (auto at = message.find("{}"); at != std::string::npos) message.replace(at, 2, id);
      EXPECT_EQ(answer.error().error_message(), message);
      // A refused action logs nothing and leaves the hook unfired.
      EXPECT_EQ(logged.size(), events_before);
      EXPECT_FALSE(*hooked);
      continue;
    }
    ASSERT_TRUE(answer) << answer.error().error_message();
    EXPECT_EQ(answer->id(), id);
    EXPECT_EQ(answer->state(), c.state);
    EXPECT_EQ(answer->pause_reason(), c.reason);
    EXPECT_EQ(hooked->load(), c.action == "cancel");
    ASSERT_EQ(logged.size(), events_before + 1);
    EXPECT_EQ(logged.back()["level"], "info");
    // The event records the console id, operation id and action word as sent.
    EXPECT_EQ(logged.back()["fields"],
              (nlohmann::json{{"console_id", "desk"}, {"operation_id", id}, {"action", c.action}}));
    // The change is stored, not only held in memory.
    auto row = load_operation_rows(store().agent_path, id);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(operation_state_word((*row)->state), c.state);
  }
}

// With the scanner removed, the stored row is still listed. Control of that stored id is refused
// as not running.
TEST_F(OperationsMethodsTest, WithoutAScanDriverStoredRowsAreListedAndNothingIsControlled) {
  service().scanner.reset();
  store_row("kept", "f1", 10);
  auto listed = list();
  ASSERT_TRUE(listed) << listed.error().error_message();
  ASSERT_EQ(listed->operations_size(), 1);
  EXPECT_EQ(listed->operations(0).state(), "done");
  auto refused = control("kept", "cancel");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(refused.error().error_message(), "operation kept is not running");
}

TEST_F(OperationsMethodsTest, BothMethodsAnswerOverTheListener) {
  const std::string id = begin("f1");
  // serve() starts the listener, and call_live reaches the same two methods by their RPC names.
  serve();
  pb::OperationsRequest request;
  request.set_folder_id("f1");
  auto listed = call_live<pb::OperationList>("ListOperations", request);
  ASSERT_TRUE(listed) << listed.error().error_message();
  ASSERT_EQ(listed->operations_size(), 1);
  EXPECT_EQ(listed->operations(0).id(), id);

  pb::OperationControlRequest pause;
  pause.set_operation_id(id);
  pause.set_action("pause");
  auto paused = call_live<pb::OperationInfo>("ControlOperation", pause);
  ASSERT_TRUE(paused) << paused.error().error_message();
  EXPECT_EQ(paused->state(), "paused");
  EXPECT_EQ(paused->pause_reason(), "user");

  // Reuses the request with an action word the handler does not know.
  pause.set_action("stop");
  auto refused = call_live<pb::OperationInfo>("ControlOperation", pause);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(refused.error().error_message(), "unknown operation action stop");
}

}  // namespace
}  // namespace morvane::agent
