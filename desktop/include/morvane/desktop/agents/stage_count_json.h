// One processing stage's counts of a published folder, as the desktop stores
// them in the folder's statistics: an object with "name", "total", "done"
// and "failed". The object keeps its members ordered by key, so its text
// always reads "done", "failed", "name", "total".
#pragma once

#include <nlohmann/json.hpp>

#include "morvane/agent/v1/agent_control.pb.h"

namespace morvane::desktop {

nlohmann::json stage_count_to_json(const ::morvane::agent::v1::StageCount& count);

}  // namespace morvane::desktop
