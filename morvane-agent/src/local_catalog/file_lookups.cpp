// File records by id and by folder and uuid, within the library's scope. A
// file outside the scope is as unknown as one the catalogue never had.
#include <fmt/format.h>

#include <map>
#include <utility>

#include "morvane/agent/local_catalog/local_operations.h"
#include "morvane/agent/local_catalog/scoped_files.h"

namespace morvane::agent {

namespace {

// Upper bound on the entries one files_by_uuid call may ask for.
constexpr std::size_t kMaxUuidLookups = 1000;

}  // namespace

LocalResult<LocalJson> op_get_file(LocalCall& call) {
  auto id = int_param(call, "id");
  if (!id) return std::unexpected(id.error());
  auto reader = CatalogReader::open(call);
  if (!reader) return std::unexpected(reader.error());
  auto scope = resolve_scope(reader->db(), call);
  if (!scope) return std::unexpected(scope.error());
  // The source-id condition makes an id outside the scope answer the same not_found as an unknown
  // id.
  auto records = read_scoped_records(call, reader->db(), *scope, "",
                                     " WHERE f.id = ?1 AND f.source_id IN (SELECT value FROM json_each(?2))",
                                     [&](catalog::Statement& s) { s.bind(1, *id).bind(2, scope->ids_json()); });
  if (!records) return std::unexpected(records.error());
  if (records->empty()) return std::unexpected(LocalError::not_found(fmt::format("no such file: {}", *id)));
  return records_json(*records).front();
}

namespace {

// (sourceId, uuid) pairs to records; pairs outside the scope find nothing.
LocalResult<std::map<std::pair<std::int64_t, std::string>, catalog::FileRecord>> records_by_uuid(
    LocalCall& call, const std::vector<std::pair<std::int64_t, std::string>>& wanted) {
  std::map<std::pair<std::int64_t, std::string>, catalog::FileRecord> found;
  auto reader = CatalogReader::open(call);
  if (!reader) return std::unexpected(reader.error());
  auto scope = resolve_scope(reader->db(), call);
  if (!scope) return std::unexpected(scope.error());
  LocalJson pairs = LocalJson::array();
  for (const auto& [source_id, uuid] : wanted) {
    // Pairs outside the scope, or with an empty uuid, are dropped. If none remain, the database is
    // not queried.
    if (scope->contains(source_id) && !uuid.empty()) pairs.push_back(LocalJson::array({source_id, uuid}));
  }
  if (pairs.empty()) return found;
  // DISTINCT joins each requested pair once, so a repeated pair does not repeat records.
  auto records = read_scoped_records(
      call, reader->db(), *scope, "",
      " JOIN (SELECT DISTINCT json_extract(value, '$[0]') AS sid, json_extract(value, '$[1]') AS uid "
      "FROM json_each(?1)) w ON w.sid = f.source_id AND w.uid = f.uuid",
      [&](catalog::Statement& s) { s.bind(1, pairs.dump()); });
  if (!records) return std::unexpected(records.error());
  for (auto& record : *records) {
    auto key = std::make_pair(record.source_id, record.uuid);
    // If two records share a (source, uuid) pair, emplace keeps the first one read.
    found.emplace(std::move(key), std::move(record));
  }
  return found;
}

}  // namespace

LocalResult<LocalJson> op_file_by_uuid(LocalCall& call) {
  auto source_id = int_param(call, "sourceId");
  if (!source_id) return std::unexpected(source_id.error());
  auto uuid = text_param(call, "uuid");
  if (!uuid) return std::unexpected(uuid.error());
  auto found = records_by_uuid(call, {{*source_id, *uuid}});
  if (!found) return std::unexpected(found.error());
  // A miss answers JSON null rather than an error, unlike op_get_file.
  if (found->empty()) return LocalJson();
  return records_json({found->begin()->second}).front();
}

LocalResult<LocalJson> op_files_by_uuid(LocalCall& call) {
  const auto it = call.params.find("files");
  if (it == call.params.end()) return std::unexpected(LocalError::invalid("The parameters of files_by_uuid lack \"files\"."));
  if (!it->is_array()) {
    return std::unexpected(LocalError::invalid("\"files\" in the parameters of files_by_uuid must be an array."));
  }
  // The size is checked before any entry is read.
  if (it->size() > kMaxUuidLookups) {
    return std::unexpected(LocalError::invalid(fmt::format(
        "files_by_uuid looks up at most {} files at a time; {} were asked for.", kMaxUuidLookups, it->size())));
  }
  std::vector<std::pair<std::int64_t, std::string>> wanted;
  for (std::size_t i = 0; i < it->size(); ++i) {
    const LocalJson& entry = (*it)[i];
    const auto bad = [&](std::string_view what) {
      // The entry index in messages counts from 0.
      return LocalError::invalid(fmt::format("Entry {} of \"files\" in files_by_uuid {}.", i, what));
    };
    if (!entry.is_object()) return std::unexpected(bad("is not an object"));
    const auto sid = entry.find("sourceId");
    const auto uid = entry.find("uuid");
    if (sid == entry.end()) return std::unexpected(bad("lacks \"sourceId\""));
    if (uid == entry.end()) return std::unexpected(bad("lacks \"uuid\""));
    const auto source_id = json_int64(*sid);
    if (!source_id) return std::unexpected(bad("has a \"sourceId\" that is not a signed 64-bit integer"));
    if (!uid->is_string()) return std::unexpected(bad("has a \"uuid\" that is not a string"));
    wanted.emplace_back(*source_id, uid->get<std::string>());
  }
  auto found = records_by_uuid(call, wanted);
  if (!found) return std::unexpected(found.error());
  LocalJson out = LocalJson::array();
  // Answers in request order, one entry per request, with null for misses. For example, [(1,"a"),
  // (9,"b"), (1,"a")] with source 9 outside the scope gives [record, null, record].
  for (const auto& key : wanted) {
    const auto hit = found->find(key);
    out.push_back(hit == found->end() ? LocalJson() : records_json({hit->second}).front());
  }
  return out;
}

}  // namespace morvane::agent
