// Reading environment variables through a lookup that tests can replace, so
// code that depends on the environment is tested without touching the
// process's own.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::base {

// Returns the variable's value, or nullopt when it is not set. A variable set
// to the empty text is set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process's own environment (getenv).
const EnvLookup& process_env();

// A fixed environment, for tests.
EnvLookup fixed_env(std::map<std::string, std::string, std::less<>> vars);

}  // namespace morvane::base
