// A command's answer as the page sees it over the bridge: 200 and the JSON
// answer, or 400 and the error text as a JSON string; and a table row of a
// command call with what xdg-open should have been given.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace morvane::desktop::testing {

struct PageReply {
  int status = 0;
  std::string body;
  bool operator==(const PageReply&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const PageReply& r) { return out << r.status << " " << r.body; }

inline PageReply ok(std::string json_text) { return {200, std::move(json_text)}; }
inline PageReply err(const std::string& text) { return {400, nlohmann::json(text).dump()}; }

struct CommandCase {
  std::string command;
  nlohmann::json args;
  PageReply reply;
  std::vector<std::string> opened;  // xdg-open's arguments
};

}  // namespace morvane::desktop::testing
