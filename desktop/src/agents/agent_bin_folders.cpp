#include "morvane/desktop/agents/agent_bin_folders.h"

#include <nlohmann/json.hpp>

namespace morvane::desktop {
namespace {

// A JSON string; text that is not UTF-8 (never from a decoded answer) is
// written with replacement characters instead of failing.
void append_string(std::string& out, const std::string& text) {
  out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

AgentBinFolders agent_bin_folders(const ::morvane::agent::v1::BinFolders& answer) {
  return AgentBinFolders{answer.bin_kind(), answer.bin_path(), answer.bin_default_path(), answer.stage_path()};
}

std::string serialize_bin_folders(const AgentBinFolders& folders) {
  std::string out = "{\"binKind\":";
  append_string(out, folders.bin_kind);
  out += ",\"binPath\":";
  append_string(out, folders.bin_path);
  out += ",\"binDefaultPath\":";
  append_string(out, folders.bin_default_path);
  out += ",\"stagePath\":";
  append_string(out, folders.stage_path);
  out += "}";
  return out;
}

}  // namespace morvane::desktop
