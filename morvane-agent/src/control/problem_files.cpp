/*
 * Turns the current row of a prepared problem-file query into a JSON object, reading columns 0 to
 * 4 as uuid, path, size, kind and detail. An exhausted query gives an empty optional, and any step
 * or column error is passed up unchanged.
 */
#include "morvane/agent/control/problem_files.h"

namespace morvane::agent {

AgentResult<std::optional<nlohmann::json>> next_problem_file_entry(catalog::Statement& query) {
  auto row = query.step();
  if (!row) return fail(row.error());
  // An empty optional, not an error, is what ends the caller's paging loop.
  if (!*row) return std::optional<nlohmann::json>();
  auto uuid = query.get<std::string>(0);
  if (!uuid) return fail(uuid.error());
  auto path = query.get<std::string>(1);
  if (!path) return fail(path.error());
  auto size = query.get<std::int64_t>(2);
  if (!size) return fail(size.error());
  auto kind = query.get<std::string>(3);
  if (!kind) return fail(kind.error());
  auto detail = query.get<std::string>(4);
  if (!detail) return fail(detail.error());
  nlohmann::json entry = nlohmann::json::object();
  entry["uuid"] = std::move(*uuid);
  entry["path"] = std::move(*path);
  entry["sizeBytes"] = *size;
  entry["kind"] = std::move(*kind);
  entry["detail"] = std::move(*detail);
  return std::optional<nlohmann::json>(std::move(entry));
}

}  // namespace morvane::agent
