/*
 * Converts one stage count into a JSON object with its name, total, done and failed values.
 */
#include "morvane/desktop/agents/stage_count_json.h"

namespace morvane::desktop {

nlohmann::json stage_count_to_json(const ::morvane::agent::v1::StageCount& count) {
  nlohmann::json object = nlohmann::json::object();
  object["name"] = count.name();
  object["total"] = count.total();
  object["done"] = count.done();
  object["failed"] = count.failed();
  return object;
}

}  // namespace morvane::desktop
