// The table-page cut: a merge of rows and words by version that stops only
// at a version boundary.
#include "morvane/protocol/answers/table_page_cut.h"

namespace morvane::protocol {

// Zero, or anything above kTablePageMaxItems, falls back to the maximum, so a request for 0 gets
// the largest page rather than an empty one.
std::uint32_t effective_table_page_limit(std::uint32_t requested) {
  return requested >= 1 && requested <= kTablePageMaxItems ? requested : kTablePageMaxItems;
}

// A rough byte count: eight per fixed-width value, and the payload length for text and blob; field
// tags and framing are not counted.
std::uint64_t table_row_size_estimate(const pb::TableRow& row) {
  std::uint64_t size = 0;
  for (const auto& value : row.values()) {
    switch (value.kind_case()) {
      case pb::SqlValue::kNull:
      case pb::SqlValue::kInteger:
      case pb::SqlValue::kReal: size += 8; break;
      case pb::SqlValue::kText: size += value.text().size(); break;
      case pb::SqlValue::kBlob: size += value.blob().size(); break;
      case pb::SqlValue::KIND_NOT_SET: break;
    }
  }
  return size;
}

// Merges rows and delete words in version order, taking words first on a tie. When more follows,
// next_version is the last version taken; otherwise it is the table's version.
TablePageCut cut_table_page(const TableWindow& window, std::uint32_t limit) {
  TablePageCut cut;
  std::uint64_t count = 0;
  std::uint64_t size = 0;
  bool any = false;
  std::int64_t last_version = 0;
  const auto& rows = window.rows;
  const auto& words = window.words;
  while (cut.rows < rows.size() || cut.words < words.size()) {
    const bool take_word =
        cut.words < words.size() && (cut.rows == rows.size() || words[cut.words].version() <= rows[cut.rows].version());
    const std::int64_t version = take_word ? words[cut.words].version() : rows[cut.rows].version();
    const bool full = count >= limit || size > kTablePageSizeBudget;
    // The first item is always taken, and a full page is cut only where the version changes. For
    // example, with limit 2 and versions 5, 5, 5, 6, the third 5 still joins the page, and the cut
    // falls before 6 with next_version 5.
    if (any && full && version != last_version) {
      cut.more = true;
      cut.next_version = last_version;
      return cut;
    }
    if (take_word) {
      size += kDeleteWordSizeEstimate;
      ++cut.words;
    } else {
      size += table_row_size_estimate(rows[cut.rows]);
      ++cut.rows;
    }
    ++count;
    any = true;
    last_version = version;
  }
  if (any && (window.rows_cut_short || window.words_cut_short)) {
    // Everything given fit, but the read left items of later versions out.
    cut.more = true;
    cut.next_version = last_version;
    return cut;
  }
  cut.more = false;
  cut.next_version = window.table_version;
  return cut;
}

void fill_table_page(pb::TablePage& page, const TableWindow& window, const TablePageCut& cut) {
  page.clear_rows();
  page.clear_words();
  // The cut holds only how many items to take from the front of each list, so the window must be
  // the one cut_table_page was given.
  for (std::size_t i = 0; i < cut.rows; ++i) *page.add_rows() = window.rows[i];
  for (std::size_t i = 0; i < cut.words; ++i) *page.add_words() = window.words[i];
  page.set_more(cut.more);
  page.set_next_version(cut.next_version);
}

}  // namespace morvane::protocol
