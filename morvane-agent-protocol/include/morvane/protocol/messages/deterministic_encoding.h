// The deterministic protobuf encoding that catalogue-page checksums cover.
//
// Known fields only, in ascending field number; a singular scalar at zero,
// false or empty is left out; every element of a repeated field gets its own
// key; the set member of a SqlValue is always written (null = false is the
// two bytes 8, 0); 64-bit integers are plain varints of their two's
// complement (a negative value takes 10 bytes); doubles are 8 bytes little
// endian. Unknown fields of a received message are never reproduced, so a
// page that carried any no longer matches its checksum.
//
// Lengths are computed exactly first so that a page's buffer is allocated
// once and never grows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "morvane/protocol/messages/messages.h"

namespace morvane::protocol {

using TableRowList = google::protobuf::RepeatedPtrField<pb::TableRow>;

std::size_t varint_size(std::uint64_t value);
// Base-128, low bits first, the high bit set on every byte but the last.
void encode_varint(std::uint64_t value, std::string& out);

// Bytes the rows take as field 3 of their message: keys, length prefixes and
// bodies.
std::size_t table_rows_encoded_len(const TableRowList& rows);
// Appends one row as field 3: key 26, body length, body.
void encode_table_row(const pb::TableRow& row, std::string& out);

// Bytes one word takes as a nested message under `field`.
std::size_t delete_word_encoded_len(std::uint32_t field, const pb::DeleteWord& word);
// Appends the word under `field`: key, body length, then version, word and
// mask, each only when non-zero.
void encode_delete_word(std::uint32_t field, const pb::DeleteWord& word, std::string& out);

// The whole page with its checksum field left out.
std::size_t folder_page_encoded_len(const pb::FolderPage& page);
std::string encode_folder_page_unsealed(const pb::FolderPage& page);
std::size_t table_page_encoded_len(const pb::TablePage& page);
std::string encode_table_page_unsealed(const pb::TablePage& page);

}  // namespace morvane::protocol
