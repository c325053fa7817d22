// PullTable: the agent's own rows of one synchronized table that changed
// after a version, with the delete words of the same window, one page at a
// time in ascending version. A page never ends inside one version, so
// asking again from its next_version misses nothing and repeats nothing.
#pragma once

#include <grpcpp/support/status.h>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "morvane/agent/control/request_gate.h"
#include "morvane/protocol/answers/sync_table.h"
#include "morvane/protocol/messages/messages.h"

namespace morvane::agent {

// One read of a table's window, already cut to a page.
struct TableChanges {
  std::vector<std::string> columns;
  std::vector<protocol::pb::TableRow> rows;
  std::vector<protocol::pb::DeleteWord> words;
  std::int64_t version = 0;
  std::int64_t row_count = 0;
  std::int64_t data_version = 0;
  std::int64_t next_version = 0;
  bool more = false;
};

// Reads rows with a version in (after_version, table version] and, when
// after_version is above 0, the delete words of that window, in one read
// transaction; then notes after_version as the console's cursor (best
// effort: a busy agent writer skips it). Timed as rpc.pull_table.
AgentResult<TableChanges> read_table_page(const AgentStore& store, const std::string& console_id,
                                          protocol::SyncTable table, std::int64_t after_version, std::uint32_t limit);

// After the gate: InvalidArgument "<table> is not a synchronized table" for
// any other name; the page sealed with its checksum; any read failure is
// Internal with its own message.
std::expected<protocol::pb::TablePage, grpc::Status> pull_table(const ControlService& service, const GateCall& call,
                                                                const protocol::pb::TableRequest& request);

}  // namespace morvane::agent
