// What the agent registry's tests share: a private data folder whose
// controller.sqlite is made by the real opener, rows written and read with
// the sqlite3 shell, and clocks the test sets by hand.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "library/library_fixture.h"
#include "morvane/base/time/clock.h"
#include "morvane/desktop/agents/agent_connection.h"
#include "morvane/desktop/agents/controller_errors.h"
#include "morvane/desktop/library/console_database.h"

namespace morvane::desktop::testing {

// A certificate expiry far ahead (2100-01-01), so checks see a valid one.
inline constexpr std::int64_t kFarExpiry = 4102444800;

class AgentRegistryTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    auto db = open_controller_db(data());
    ASSERT_TRUE(db) << db.error();
  }

  fs::path data() const { return dir() / "data"; }
  fs::path controller() const { return data() / kConsoleDatabaseName; }

  // What the sqlite3 shell prints for `statement` on controller.sqlite.
  std::string sql(const std::string& statement) const { return sqlite3_shell(controller(), statement); }

  // An agent as pairing stores it; `extra` sets more columns
  // ("status='revoked', poll_failures=2").
  void add_agent(const std::string& id, const std::string& name = "agent", const std::string& extra = "") const {
    const std::string insert =
        "INSERT INTO agents(agent_id,console_id,name,endpoint,fingerprint,ca_cert_pem,client_cert_pem,key_path,"
        "created_at,client_cert_expires_at) VALUES('" + id + "','console-" + id + "','" + name +
        "','https://127.0.0.1:7443','ab','ca','cert','/keys/" + id + ".key.pem',1," + std::to_string(kFarExpiry) +
        ");";
    const std::string update = extra.empty() ? "" : "UPDATE agents SET " + extra + " WHERE agent_id='" + id + "';";
    ASSERT_EQ(sql(insert + update), "");
  }

  base::ManualWallClock wall{std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000))};
  base::ManualClock steady;
};

}  // namespace morvane::desktop::testing
