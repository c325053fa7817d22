/*
 * Drives FairSlot through tables of steps and checks the order in which grant callbacks run and
 * what each withdraw answers. "+X" acquires with a callback that records X and keeps the ticket
 * under X, "-X" withdraws that ticket, and "release" frees the slot. The cases cover a free slot
 * granted at once, waiters granted in arrival order, a withdrawn waiter skipped, no withdrawal
 * after a grant, and late arrivals never overtaking a waiter.
 */
#include "morvane/agent/scan/scan_slot.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace morvane::agent {
namespace {

// One step of a table: a waiter arrives ("+A"), withdraws ("-A") or the
// holder releases ("release").
struct FairnessCase {
  std::string name;
  std::vector<std::string> steps;
  std::vector<std::string> granted;  // in grant order
  std::vector<bool> withdrawn;       // the answer of each "-X", in order
};

class FairSlotTable : public ::testing::TestWithParam<FairnessCase> {};

TEST_P(FairSlotTable, GrantsInArrivalOrder) {
  const auto& c = GetParam();
  FairSlot slot;
  std::vector<std::string> granted;
  std::vector<bool> withdrawn;
  std::map<std::string, FairSlot::Ticket> tickets;
  for (const auto& step : c.steps) {
    if (step == "release") {
      slot.release();
    } else if (step[0] == '+') {
      const std::string who = step.substr(1);
      // On a free slot the callback runs during acquire, so "+A" alone already records A.
      tickets[who] = slot.acquire([&granted, who] { granted.push_back(who); });
    } else {
      // tickets.at throws for a name never acquired, so each "-X" row must follow a "+X".
      withdrawn.push_back(slot.withdraw(tickets.at(step.substr(1))));
    }
  }
  EXPECT_EQ(granted, c.granted);
  EXPECT_EQ(withdrawn, c.withdrawn);
}

// Each test is named from its name field, so names must be unique and made only of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Arrivals, FairSlotTable,
    ::testing::Values(
        FairnessCase{"FreeSlotIsGrantedAtOnce", {"+A"}, {"A"}, {}},
        FairnessCase{"WaitersFollowInArrivalOrder",
                     {"+A", "+C", "+B", "+D", "release", "release", "release"},
                     {"A", "C", "B", "D"},
                     {}},
        FairnessCase{"AWithdrawnWaiterIsSkipped",
                     {"+A", "+B", "+C", "-B", "release", "release"},
                     {"A", "C"},
                     {true}},
        FairnessCase{"AGrantedWaiterCannotWithdraw", {"+A", "+B", "release", "-B", "-A"}, {"A", "B"}, {false, false}},
        FairnessCase{"ALateArrivalNeverOvertakesAWaiter",
                     {"+A", "+B", "release", "+C", "release", "+D", "release"},
                     {"A", "B", "C", "D"},
                     {}},
        FairnessCase{"AReleasedSlotIsFreeForTheNext", {"+A", "release", "+B"}, {"A", "B"}, {}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace morvane::agent
