// Picking one published folder's record out of a listing by its id.
#pragma once

#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "morvane/agent/errors/agent_error.h"

namespace morvane::agent::folders_detail {

inline AgentError unknown_folder(std::string_view folder_id) {
  return AgentError::not_found(fmt::format("unknown agent folder {}", folder_id));
}

// The record whose folder_id is exactly `folder_id` (byte for byte); a
// listing's error is passed on unchanged.
template <class Record>
AgentResult<Record> pick_folder(AgentResult<std::vector<Record>> listed, std::string_view folder_id) {
  if (!listed) return std::unexpected(std::move(listed.error()));
  for (auto& record : *listed) {
    if (record.folder_id == folder_id) return std::move(record);
  }
  return fail(unknown_folder(folder_id));
}

}  // namespace morvane::agent::folders_detail
