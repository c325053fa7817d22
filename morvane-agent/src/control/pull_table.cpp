/*
 * Reads one page of a synchronized table's changes for a console. A single read-only transaction
 * reads the table's recorded version and row count, the catalogue-wide data version, the rows
 * changed after the cursor and, for consoles past the start, the deletion words. Each of these
 * reads fetches one entry more than the page limit, to learn whether the window holds more than a
 * page. After the catalogue is closed, the console's cursor is saved, and cut_table_page decides
 * how many rows and words fit and where the next page starts. pull_table checks the table name,
 * calls read_table_page and seals the answer.
 */
#include "morvane/agent/control/pull_table.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include "morvane/agent/consoles/consoles.h"
#include "morvane/agent/rows/row_readers.h"
#include "morvane/agent/sync/table_rows.h"
#include "morvane/catalog/scan_control/scan_timing.h"
#include "morvane/protocol/answers/page_checksum.h"
#include "morvane/protocol/answers/table_page_cut.h"

namespace morvane::agent {
namespace {

namespace pb = protocol::pb;

// Each window read fetches at most `fetch` entries in version order. When
// that cut it short, the last version read is read again whole, so the page
// may end after it without losing any of its entries.
AgentResult<TableRowsPage> read_window_rows(catalog::Database& db, protocol::SyncTable table,
                                            std::int64_t after_version, std::int64_t table_version, std::int64_t fetch,
                                            bool& cut_short) {
  // Sets cut_short: reaching fetch entries (the limit plus one) means the window may hold more
  // than this page.
  auto page = read_table_rows(db, table, after_version, table_version, fetch);
  if (!page) return page;
  cut_short = static_cast<std::int64_t>(page->rows.size()) >= fetch;
  if (!cut_short) return page;
  // Suppose fetch is 4 and the read gives versions 7, 8, 9, 9. Both 9s are dropped and every
  // version-9 row (after 8, up to 9) is read again with no limit. A version is therefore never
  // split, even if the page grows past fetch.
  const std::int64_t last = page->rows.back().version;
  // The partial rows of the last version are removed first, so the whole re-read adds no
  // duplicates.
  std::erase_if(page->rows, [&](const TableRowValues& row) { return row.version == last; });
  auto whole = read_table_rows(db, table, last - 1, last, std::numeric_limits<std::int64_t>::max());
  if (!whole) return whole;
  std::ranges::move(whole->rows, std::back_inserter(page->rows));
  return page;
}

// The same windowing as read_window_rows, applied to deletion words keyed by sync_version. The
// last version's words are re-read whole when the fetch filled up.
AgentResult<std::vector<DeleteWordRow>> read_window_words(catalog::Database& db, protocol::SyncTable table,
                                                          std::int64_t after_version, std::int64_t table_version,
                                                          std::int64_t fetch, bool& cut_short) {
  auto words = list_delete_words(db, table, after_version, table_version, fetch);
  if (!words) return words;
  cut_short = static_cast<std::int64_t>(words->size()) >= fetch;
  if (!cut_short) return words;
  const std::int64_t last = words->back().sync_version;
  std::erase_if(*words, [&](const DeleteWordRow& word) { return word.sync_version == last; });
  auto whole = list_delete_words(db, table, last - 1, last, std::numeric_limits<std::int64_t>::max());
  if (!whole) return whole;
  std::ranges::move(*whole, std::back_inserter(*words));
  return words;
}

}  // namespace

AgentResult<TableChanges> read_table_page(const AgentStore& store, const std::string& console_id,
                                          protocol::SyncTable table, std::int64_t after_version, std::uint32_t limit) {
  // The span closes when the function returns, on error paths too.
  catalog::TimingSpan span = catalog::start_timing_span(catalog::TimingStage::RpcPullTable);
  const std::string_view name = protocol::sync_table_name(table);
  after_version = std::max<std::int64_t>(after_version, 0);
  const std::uint32_t effective = protocol::effective_table_page_limit(limit);
  // One more than the page limit, so a full page can be told apart from a window that holds more.
  const std::int64_t fetch = static_cast<std::int64_t>(effective) + 1;

  auto db = open_catalog_read_only(store.catalog_path);
  if (!db) return fail(std::move(db.error()));
  // All reads below share one transaction, so the version, counts, rows and words come from the
  // same catalogue state.
  auto transaction = catalog::Transaction::begin(*db);
  if (!transaction) return fail(transaction.error());

  TableChanges changes;
  {
    auto stmt = db->prepare("SELECT version, row_count FROM sync_versions WHERE table_name = ?1");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, name);
    auto row = stmt->step();
    if (!row) return fail(row.error());
    // A table with no sync_versions row is an error, not an empty page.
    if (!*row) return fail(AgentError::other("the catalogue keeps no sync version for table " + std::string(name)));
    changes.version = stmt->column_int64(0);
    changes.row_count = stmt->column_int64(1);
  }
  // data_version is catalogue-wide, unlike changes.version, which belongs to this table.
  auto data_version = current_sync_version(*db);
  if (!data_version) return fail(std::move(data_version.error()));
  changes.data_version = *data_version;

  bool rows_cut_short = false;
  auto read_rows = read_window_rows(*db, table, after_version, changes.version, fetch, rows_cut_short);
  if (!read_rows) return fail(std::move(read_rows.error()));
  bool words_cut_short = false;
  std::vector<DeleteWordRow> read_words;
  // A console reading from the start gets today's rows; no deletion
  // before them concerns it.
  if (after_version > 0) {
    auto read = read_window_words(*db, table, after_version, changes.version, fetch, words_cut_short);
    if (!read) return fail(std::move(read.error()));
    read_words = std::move(*read);
  }
  if (auto committed = transaction->commit(); !committed) return fail(committed.error());
  // The catalogue is committed and closed before the cursor save, so the save does not run while
  // this read is still open.
  db->close();

  // The cursor saved is after_version, the position the console asked from; a read from the start
  // records nothing.
  if (after_version > 0) {
    if (auto saved = save_console_sync_cursor(store, console_id, name, after_version); !saved) {
      return fail(std::move(saved.error()));
    }
  }

  changes.columns = std::move(read_rows->columns);
  std::vector<pb::TableRow> rows;
  rows.reserve(read_rows->rows.size());
  for (auto& read : read_rows->rows) {
    pb::TableRow& row = rows.emplace_back();
    row.set_version(read.version);
    // Each SQL value is moved into its message form in column order.
    for (auto& value : read.values) *row.add_values() = sql_value_message(std::move(value));
  }
  std::vector<pb::DeleteWord> words;
  words.reserve(read_words.size());
  for (const auto& read : read_words) {
    pb::DeleteWord& word = words.emplace_back();
    word.set_version(read.sync_version);
    word.set_word(read.word);
    word.set_mask(read.mask);
  }
  // Both cut_short flags go to cut_table_page, together with the table version, so it can tell a
  // page that ends the window from one that was cut.
  const protocol::TableWindow window{rows, words, rows_cut_short, words_cut_short, changes.version};
  const protocol::TablePageCut cut = protocol::cut_table_page(window, effective);
  // Truncating to the cut's counts drops the extra entry fetched and anything past the page limit.
  rows.resize(cut.rows);
  words.resize(cut.words);
  changes.rows = std::move(rows);
  changes.words = std::move(words);
  changes.more = cut.more;
  changes.next_version = cut.next_version;
  return changes;
}

std::expected<pb::TablePage, grpc::Status> pull_table(const ControlService& service, const GateCall& call,
                                                      const pb::TableRequest& request) {
  return run_gated(service, call, request, [&](const ConsoleTraffic&) -> std::expected<pb::TablePage, grpc::Status> {
    const auto table = protocol::parse_sync_table(request.table());
    // A name that is not a synchronized table is refused as INVALID_ARGUMENT before the catalogue
    // is opened.
    if (!table) {
      return std::unexpected(
          grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, protocol::not_a_synchronized_table(request.table())));
    }
    auto changes =
        read_table_page(service.store, request.console_id(), *table, request.after_version(), request.limit());
    if (!changes) return std::unexpected(internal_status(changes.error()));
    pb::TablePage page;
    page.set_table(request.table());
    for (auto& column : changes->columns) page.add_columns(std::move(column));
    for (auto& row : changes->rows) *page.add_rows() = std::move(row);
    for (auto& word : changes->words) *page.add_words() = std::move(word);
    page.set_version(changes->version);
    // Negative counts are clamped to 0 before the unsigned cast, so -1 becomes 0 rather than
    // wrapping to a huge number.
    page.set_row_count(static_cast<std::uint64_t>(std::max<std::int64_t>(changes->row_count, 0)));
    page.set_next_version(changes->next_version);
    page.set_more(changes->more);
    page.set_data_version(static_cast<std::uint64_t>(std::max<std::int64_t>(changes->data_version, 0)));
    // Sealed after every field is set.
    protocol::seal_table_page(page);
    return page;
  });
}

}  // namespace morvane::agent
