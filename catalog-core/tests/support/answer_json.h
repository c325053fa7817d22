// An answer's text parsed as the desktop's link parses it: base's strict
// reader, a key repeated in one object keeping its last value.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "morvane/base/json/json_reader.h"

namespace morvane::catalog::testing {

inline nlohmann::json parse_answer(const std::string& text) {
  auto value = base::read_json_as<nlohmann::json>(text, {.repeated_keys = base::RepeatedKeys::last_wins});
  EXPECT_TRUE(value) << text << ": " << (value ? "" : value.error().message());
  return value ? *value : nlohmann::json();
}

}  // namespace morvane::catalog::testing
