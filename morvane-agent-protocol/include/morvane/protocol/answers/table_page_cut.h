// Where a PullTable page ends.
//
// The page takes rows and delete words of the requested version window in
// ascending version (a word before a row of the same version) until it holds
// `limit` items or its size estimate passes 2 MiB - 1. It never ends between
// two items of the same version: the next call asks for versions above the
// page's `next_version`, so a split version would lose its remaining items.
// A version therefore stays whole on one page, even past the limit or the
// size estimate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "morvane/protocol/messages/messages.h"

namespace morvane::protocol {

inline constexpr std::uint32_t kTablePageMaxItems = 2000;
// The page stops growing once its estimate has passed this many bytes.
inline constexpr std::uint64_t kTablePageSizeBudget = 0x1FFFFF;
inline constexpr std::uint64_t kDeleteWordSizeEstimate = 24;

// The request's limit when it is 1 to 2000; 2000 otherwise (0 included).
std::uint32_t effective_table_page_limit(std::uint32_t requested);

// 8 bytes per null, integer or real value, plus the length of every text
// or blob value.
std::uint64_t table_row_size_estimate(const pb::TableRow& row);

// The read of one window: its rows and words, each in ascending version.
// A list that the read's LIMIT cut short (`*_cut_short`) must still hold
// every item of the window up to its own last version: the reader tops up
// that last version before cutting.
struct TableWindow {
  std::span<const pb::TableRow> rows;
  std::span<const pb::DeleteWord> words;
  bool rows_cut_short = false;
  bool words_cut_short = false;
  std::int64_t table_version = 0;  // upper end of the window
};

struct TablePageCut {
  std::size_t rows = 0;   // the page holds rows[0, rows)
  std::size_t words = 0;  // and words[0, words)
  bool more = false;
  // The version of the page's last item when more follows, else the
  // table's version.
  std::int64_t next_version = 0;
};

TablePageCut cut_table_page(const TableWindow& window, std::uint32_t limit);

// Fills `rows`, `words`, `more` and `next_version` of a page from a cut.
void fill_table_page(pb::TablePage& page, const TableWindow& window, const TablePageCut& cut);

}  // namespace morvane::protocol
