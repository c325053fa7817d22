/*
 * Gives environment lookups as callables. process_env reads the live environment through getenv on
 * every call, while fixed_env answers only from the map it captured.
 */
#include "morvane/base/process/env.h"

#include <cstdlib>

namespace morvane::base {

const EnvLookup& process_env() {
  static const EnvLookup lookup = [](std::string_view name) -> std::optional<std::string> {
    std::string key(name);
    const char* value = std::getenv(key.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  return lookup;
}

EnvLookup fixed_env(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    // The transparent std::less<> lets find take the string_view without building a std::string.
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace morvane::base
