// The self-test hand-over: an automated test sets MORVANE_SELFTEST to the
// path of a report file (and MORVANE_SELFTEST_LOCAL_AGENT to a folder the
// page may catalogue); the page runs its checks and hands back its report,
// which is written out as it is. The environment is read on every call.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/base/process/env.h"

namespace morvane::desktop {

// Set means present, the empty value included.
bool selftest_enabled(const base::EnvLookup& env);

// Replaces the report file's content with `report` ("self-test not
// enabled", or the system's text when the file cannot be written).
std::expected<void, std::string> write_selftest_report(const base::EnvLookup& env, std::string_view report);

// The test folder, only while the self-test is on and the value is UTF-8.
std::optional<std::string> selftest_local_agent_folder(const base::EnvLookup& env);

}  // namespace morvane::desktop
