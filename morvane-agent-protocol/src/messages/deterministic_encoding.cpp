// Hand-written encoder for the checksummed pages. It does not go through the
// protobuf library on purpose: the checksum must cover exactly the known
// fields as this side understands them, whatever the received message held.
#include "morvane/protocol/messages/deterministic_encoding.h"

#include <bit>
#include <cstring>

namespace morvane::protocol {

namespace {

// Only these three wire types occur in the pages encoded here.
constexpr std::uint32_t kVarint = 0;
constexpr std::uint32_t kFixed64 = 1;
constexpr std::uint32_t kLen = 2;

// Field 3 with the length-delimited wire type gives (3 << 3) | 2 = 26.
std::uint64_t key_of(std::uint32_t field, std::uint32_t wire) { return (std::uint64_t{field} << 3) | wire; }

// The three wire bits never change a key's length, so wire 0 stands for all of them. Fields 1 to
// 15 take one byte; fields 16 and up take two or more.
std::size_t key_size(std::uint32_t field) { return varint_size(key_of(field, 0)); }

// Key, then length prefix, then body. A 200-byte body under field 1 costs 1 + 2 + 200 = 203 bytes.
std::size_t len_field_size(std::uint32_t field, std::size_t body) {
  return key_size(field) + varint_size(body) + body;
}

// Singular fields that are left out at their default.
std::size_t string_size(std::uint32_t field, const std::string& s) {
  return s.empty() ? 0 : len_field_size(field, s.size());
}
std::size_t varint_field_size(std::uint32_t field, std::uint64_t v) {
  return v == 0 ? 0 : key_size(field) + varint_size(v);
}
std::size_t bool_field_size(std::uint32_t field, bool v) { return v ? key_size(field) + 1 : 0; }

void put_key(std::uint32_t field, std::uint32_t wire, std::string& out) { encode_varint(key_of(field, wire), out); }

// Writes the field even when the string is empty; put_string is the variant that leaves empty
// strings out.
void put_bytes(std::uint32_t field, const std::string& s, std::string& out) {
  put_key(field, kLen, out);
  encode_varint(s.size(), out);
  out.append(s);
}
void put_string(std::uint32_t field, const std::string& s, std::string& out) {
  if (!s.empty()) put_bytes(field, s, out);
}
void put_varint(std::uint32_t field, std::uint64_t v, std::string& out) {
  if (v == 0) return;
  put_key(field, kVarint, out);
  encode_varint(v, out);
}
void put_bool(std::uint32_t field, bool v, std::string& out) {
  if (!v) return;
  put_key(field, kVarint, out);
  out.push_back('\x01');
}

// Reinterprets signed values as two's complement, so -1 becomes a ten-byte varint while small
// positive values stay short.
std::uint64_t bits(std::int64_t v) { return static_cast<std::uint64_t>(v); }

// Must equal what encode_sql_value_body writes. The set kind is written even at its default, so
// null takes 2 bytes (key 0x08 and a flag byte), real takes 9 (key and 8 bytes), integer 0 takes
// 2, and an unset kind is an empty body.
std::size_t sql_value_body_len(const pb::SqlValue& value) {
  switch (value.kind_case()) {
    case pb::SqlValue::kNull: return 2;
    case pb::SqlValue::kInteger: return 1 + varint_size(bits(value.integer()));
    case pb::SqlValue::kReal: return 9;
    case pb::SqlValue::kText: return len_field_size(4, value.text().size());
    case pb::SqlValue::kBlob: return len_field_size(5, value.blob().size());
    case pb::SqlValue::KIND_NOT_SET: return 0;
  }
  return 0;
}

void encode_sql_value_body(const pb::SqlValue& value, std::string& out) {
  switch (value.kind_case()) {
    case pb::SqlValue::kNull:
      put_key(1, kVarint, out);
      // Unlike put_bool, the flag byte is written even when false, because a set oneof member
      // always appears.
      out.push_back(value.null() ? '\x01' : '\x00');
      break;
    case pb::SqlValue::kInteger:
      put_key(2, kVarint, out);
      encode_varint(bits(value.integer()), out);
      break;
    case pb::SqlValue::kReal: {
      put_key(3, kFixed64, out);
      const auto raw = std::bit_cast<std::uint64_t>(value.real());
      // The double's bits go out low byte first, as fixed64 requires.
      for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((raw >> (8 * i)) & 0xFF));
      break;
    }
    case pb::SqlValue::kText: put_bytes(4, value.text(), out); break;
    case pb::SqlValue::kBlob: put_bytes(5, value.blob(), out); break;
    case pb::SqlValue::KIND_NOT_SET: break;
  }
}

// The version is left out at zero. Each value is wrapped as field 2 with its own length, even when
// that body is empty.
std::size_t table_row_body_len(const pb::TableRow& row) {
  std::size_t n = varint_field_size(1, bits(row.version()));
  for (const auto& value : row.values()) n += len_field_size(2, sql_value_body_len(value));
  return n;
}

std::size_t delete_word_body_len(const pb::DeleteWord& word) {
  return varint_field_size(1, bits(word.version())) + varint_field_size(2, bits(word.word())) +
         varint_field_size(3, bits(word.mask()));
}

std::size_t repeated_strings_size(std::uint32_t field, const google::protobuf::RepeatedPtrField<std::string>& list) {
  std::size_t n = 0;
  for (const auto& s : list) n += len_field_size(field, s.size());  // empty elements keep their key
  return n;
}
void put_repeated_strings(std::uint32_t field, const google::protobuf::RepeatedPtrField<std::string>& list,
                          std::string& out) {
  for (const auto& s : list) put_bytes(field, s, out);
}

std::size_t table_deletes_body_len(const pb::TableDeletes& deletes) {
  std::size_t n = string_size(1, deletes.table());
  for (const auto& word : deletes.words()) n += delete_word_encoded_len(2, word);
  return n;
}

// Table name, column names and rows go out as fields 1, 2 and 3, the same layout the folder page
// encoder writes inline.
std::size_t table_rows_body_len(const pb::TableRows& rows) {
  return string_size(1, rows.table()) + repeated_strings_size(2, rows.columns()) +
         table_rows_encoded_len(rows.rows());
}

}  // namespace

// Seven bits per byte: 0 to 127 take one byte, 300 takes two, and the largest 64-bit value takes
// ten.
std::size_t varint_size(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

// Low seven bits first, with the continuation bit set on every byte but the last. For example, 300
// is written as 0xAC 0x02.
void encode_varint(std::uint64_t value, std::string& out) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

std::size_t table_rows_encoded_len(const TableRowList& rows) {
  std::size_t n = 0;
  for (const auto& row : rows) n += len_field_size(3, table_row_body_len(row));
  return n;
}

// The body length is computed before the body is written. Every *_len helper must therefore count
// exactly the bytes its matching writer emits, or the prefix misstates the body.
void encode_table_row(const pb::TableRow& row, std::string& out) {
  put_key(3, kLen, out);
  encode_varint(table_row_body_len(row), out);
  put_varint(1, bits(row.version()), out);
  for (const auto& value : row.values()) {
    put_key(2, kLen, out);
    encode_varint(sql_value_body_len(value), out);
    encode_sql_value_body(value, out);
  }
}

// The field number is a parameter because a delete word is nested as field 2 inside table deletes
// but as field 4 in a table page.
std::size_t delete_word_encoded_len(std::uint32_t field, const pb::DeleteWord& word) {
  return len_field_size(field, delete_word_body_len(word));
}

void encode_delete_word(std::uint32_t field, const pb::DeleteWord& word, std::string& out) {
  put_key(field, kLen, out);
  encode_varint(delete_word_body_len(word), out);
  put_varint(1, bits(word.version()), out);
  put_varint(2, bits(word.word()), out);
  put_varint(3, bits(word.mask()), out);
}

// Mirrors encode_folder_page_unsealed field for field. The total only sizes the reserve, but the
// nested *_body_len helpers it calls also produce the length prefixes.
std::size_t folder_page_encoded_len(const pb::FolderPage& page) {
  std::size_t n = string_size(1, page.owner_id()) + string_size(2, page.folder_id()) +
                  varint_field_size(3, bits(page.watermark()));
  for (const auto& deletes : page.deletes()) n += len_field_size(4, table_deletes_body_len(deletes));
  for (const auto& rows : page.tables()) n += len_field_size(5, table_rows_body_len(rows));
  n += varint_field_size(6, bits(page.next_file())) + bool_field_size(7, page.more()) +
       varint_field_size(9, page.file_count()) + varint_field_size(10, page.thumbnail_count()) +
       varint_field_size(11, page.remaining_files()) + varint_field_size(12, page.remaining_thumbnails());
  return n;
}

// Fields are written in ascending field-number order, with zero, false and empty singular fields
// left out, so equal content always gives equal bytes.
std::string encode_folder_page_unsealed(const pb::FolderPage& page) {
  std::string out;
  out.reserve(folder_page_encoded_len(page));
  put_string(1, page.owner_id(), out);
  put_string(2, page.folder_id(), out);
  put_varint(3, bits(page.watermark()), out);
  for (const auto& deletes : page.deletes()) {
    put_key(4, kLen, out);
    // The nested length comes from table_deletes_body_len, which must count the table name and
    // words exactly as the next two lines write them.
    encode_varint(table_deletes_body_len(deletes), out);
    put_string(1, deletes.table(), out);
    for (const auto& word : deletes.words()) encode_delete_word(2, word, out);
  }
  for (const auto& rows : page.tables()) {
    put_key(5, kLen, out);
    // Same pattern for each table: the length comes from table_rows_body_len, then the name,
    // columns and rows follow.
    encode_varint(table_rows_body_len(rows), out);
    put_string(1, rows.table(), out);
    put_repeated_strings(2, rows.columns(), out);
    for (const auto& row : rows.rows()) encode_table_row(row, out);
  }
  put_varint(6, bits(page.next_file()), out);
  put_bool(7, page.more(), out);
  put_varint(9, page.file_count(), out);
  put_varint(10, page.thumbnail_count(), out);
  put_varint(11, page.remaining_files(), out);
  put_varint(12, page.remaining_thumbnails(), out);
  return out;
}

// Mirrors encode_table_page_unsealed and is used only to size the reserve.
std::size_t table_page_encoded_len(const pb::TablePage& page) {
  std::size_t n = string_size(1, page.table()) + repeated_strings_size(2, page.columns()) +
                  table_rows_encoded_len(page.rows());
  for (const auto& word : page.words()) n += delete_word_encoded_len(4, word);
  n += varint_field_size(5, bits(page.version())) + varint_field_size(6, page.row_count()) +
       varint_field_size(7, bits(page.next_version())) + bool_field_size(8, page.more()) +
       varint_field_size(10, page.data_version());
  return n;
}

// Rows go out as field 3 through encode_table_row and delete words as field 4, between the column
// names and the scalar fields.
std::string encode_table_page_unsealed(const pb::TablePage& page) {
  std::string out;
  out.reserve(table_page_encoded_len(page));
  put_string(1, page.table(), out);
  put_repeated_strings(2, page.columns(), out);
  for (const auto& row : page.rows()) encode_table_row(row, out);
  for (const auto& word : page.words()) encode_delete_word(4, word, out);
  put_varint(5, bits(page.version()), out);
  put_varint(6, page.row_count(), out);
  put_varint(7, bits(page.next_version()), out);
  put_bool(8, page.more(), out);
  put_varint(10, page.data_version(), out);
  return out;
}

}  // namespace morvane::protocol
