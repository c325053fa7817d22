// The deterministic page encoding and the checksums of folder pages, table
// pages and blob chunks.
#include <gtest/gtest.h>

#include <limits>

#include "morvane/base/text/hex.h"
#include "morvane/base/crypto/sha256.h"
#include "morvane/protocol/messages/codec.h"
#include "morvane/protocol/messages/deterministic_encoding.h"
#include "morvane/protocol/answers/page_checksum.h"

namespace morvane::protocol {
namespace {

// Each int becomes one char, so the values 0..255 give raw bytes, NUL included.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

// The row covers every value kind, values that are set but zero or empty, one value with no
// member, and non-ASCII text.
pb::TableRow sample_row(std::int64_t version) {
  pb::TableRow row;
  row.set_version(version);
  row.add_values()->set_null(false);
  row.add_values()->set_integer(0);
  row.add_values()->set_text("");
  row.add_values();  // no member
  row.add_values()->set_integer(-42);
  row.add_values()->set_real(-2.5);
  row.add_values()->set_blob(bytes({0, 1, 2}));
  row.add_values()->set_text("Gr\u00fc\u00dfe");
  return row;
}

// The page uses edge values: a mask with only bit 63, the largest uint64, an empty column name and
// empty list elements. A disagreement with the library encoder then shows on any of them.
pb::FolderPage sample_page() {
  pb::FolderPage page;
  page.set_owner_id("2f0d6e9a-1111-4c4c-9d9d-000000000001");
  page.set_folder_id("folder-1");
  page.set_watermark(1'734'000'000'123);
  auto* deletes = page.add_deletes();
  deletes->set_table("files");
  auto* word = deletes->add_words();
  word->set_version(5);
  word->set_word(0);
  word->set_mask(std::numeric_limits<std::int64_t>::min());  // bit 63 only
  deletes->add_words();                                     // all zero: an empty body
  auto* rows = page.add_tables();
  rows->set_table("files");
  rows->add_columns("id");
  rows->add_columns("");
  *rows->add_rows() = sample_row(7);
  *rows->add_rows() = sample_row(0);
  page.add_tables();  // an element whose body is empty still has its key
  page.set_next_file(99);
  page.set_more(true);
  page.set_file_count(3);
  page.set_remaining_thumbnails(std::numeric_limits<std::uint64_t>::max());
  return page;
}

TEST(DeterministicEncoding, VarintsAndRowsHaveTheirKnownBytes) {
  // A varint holds seven bits per byte, low group first, with the high bit marking that more bytes
  // follow. 300 is written as 0x2C|0x80, then 0x02; the largest uint64 needs ten bytes.
  const std::vector<std::pair<std::uint64_t, std::string>> varints = {
      {0, bytes({0x00})},
      {1, bytes({0x01})},
      {127, bytes({0x7F})},
      {128, bytes({0x80, 0x01})},
      {300, bytes({0xAC, 0x02})},
      {std::numeric_limits<std::uint64_t>::max(),
       bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
  };
  for (const auto& [value, expected] : varints) {
    std::string out;
    encode_varint(value, out);
    EXPECT_EQ(out, expected) << value;
    // varint_size must predict exactly the number of bytes encode_varint writes.
    EXPECT_EQ(varint_size(value), expected.size());
  }

  pb::TableRow row;
  row.add_values()->set_null(false);  // key and value kept: 8, 0
  row.add_values()->set_integer(0);
  row.add_values()->set_text("");
  row.add_values();
  // A negative int64 is written as its 64-bit two's-complement value.
  row.add_values()->set_integer(-1);  // ten bytes
  std::string out;
  encode_table_row(row, out);
  const std::string expected = bytes({0x1A, 0x1B,                          //
                                      0x12, 0x02, 0x08, 0x00,              //
                                      0x12, 0x02, 0x10, 0x00,              //
                                      0x12, 0x02, 0x22, 0x00,              //
                                      0x12, 0x00,                          //
                                      0x12, 0x0B, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                      0x01});
  // Members that are set to zero, and the empty value, are still written with their keys.
  EXPECT_EQ(out, expected);

  pb::DeleteWord word;
  word.set_version(5);
  word.set_mask(1);
  out.clear();
  encode_delete_word(4, word, out);
  EXPECT_EQ(out, bytes({0x22, 0x04, 0x08, 0x05, 0x18, 0x01}));
}

TEST(DeterministicEncoding, AgreesWithTheLibraryEncoderOnKnownFields) {
  pb::FolderPage page = sample_page();
  const std::string ours = encode_folder_page_unsealed(page);
  // The length function must equal the size of the actual encoding.
  EXPECT_EQ(ours.size(), folder_page_encoded_len(page));
  page.set_checksum(std::string(32, 'x'));
  EXPECT_EQ(encode_folder_page_unsealed(page), ours);  // the checksum field is never covered
  page.clear_checksum();
  // Once the checksum is cleared, the library's serialization is byte for byte the same as the
  // deterministic one.
  EXPECT_EQ(encode_message(page), ours);

  pb::TablePage table;
  table.set_table("content");
  table.add_columns("id");
  *table.add_rows() = sample_row(11);
  *table.add_words() = page.deletes(0).words(0);
  table.set_version(12);
  table.set_row_count(1);
  table.set_next_version(12);
  table.set_data_version(40);
  const std::string encoded = encode_table_page_unsealed(table);
  EXPECT_EQ(encoded.size(), table_page_encoded_len(table));
  EXPECT_EQ(encode_message(table), encoded);
  pb::TablePage only_rows;
  *only_rows.mutable_rows() = table.rows();
  // The rows-only length includes each row's key and length prefix, just as a page holding only
  // those rows does.
  EXPECT_EQ(table_rows_encoded_len(table.rows()), encode_message(only_rows).size());
}

TEST(PageChecksum, ASealedPageSurvivesTheWire) {
  pb::FolderPage page = sample_page();
  const pb::FolderPage before = page;
  // The checksum is the 32-byte SHA-256 of the unsealed encoding, and computing it leaves the page
  // as it was; seal_folder_page then stores it.
  const std::string sum = folder_page_checksum(page);
  EXPECT_EQ(sum.size(), 32u);
  EXPECT_EQ(page.SerializeAsString(), before.SerializeAsString());  // the caller's page is untouched
  seal_folder_page(page);
  // A trip through the wire bytes keeps the page intact, but changing one integer afterwards
  // breaks it.
  auto received = decode_message<pb::FolderPage>(encode_message(page));
  ASSERT_TRUE(received.has_value());
  EXPECT_TRUE(folder_page_intact(*received));

  received->mutable_tables(0)->mutable_rows(0)->mutable_values(1)->set_integer(1);
  EXPECT_FALSE(folder_page_intact(*received));
}

TEST(PageChecksum, PagesWithoutAFullChecksumAreDamaged) {
  pb::FolderPage page = sample_page();
  // Neither an empty checksum nor a 31-byte one is accepted.
  EXPECT_FALSE(folder_page_intact(page));  // empty
  page.set_checksum(folder_page_checksum(page).substr(0, 31));
  EXPECT_FALSE(folder_page_intact(page));
  EXPECT_EQ(damaged_folder_page_message("f1"), "a page of folder f1 arrived damaged");
}

TEST(PageChecksum, APageWithFieldsUnknownHereIsDamaged) {
  // A newer sender covers its field 13 in the checksum; this side drops it.
  pb::FolderPage page = sample_page();
  const std::string extra = bytes({0x68, 0x07});
  const std::string sender_encoding = encode_folder_page_unsealed(page) + extra;
  const auto digest = base::sha256(std::string_view(sender_encoding));
  page.set_checksum(std::string(digest.begin(), digest.end()));
  // The receiver drops field 13 when decoding, so its recomputed digest covers less than the
  // sender's, and the page reads as damaged.
  auto received = decode_message<pb::FolderPage>(encode_message(page) + extra);
  ASSERT_TRUE(received.has_value());
  EXPECT_FALSE(folder_page_intact(*received));
}

TEST(PageChecksum, KnownDigests) {
  // A table page holding only its name hashes exactly "\x0A\x05files".
  pb::TablePage table;
  table.set_table("files");
  seal_table_page(table);
  // A page with only its name hashes just that field's key, length and text; every empty field is
  // left out.
  const auto expected = base::sha256(std::string_view(bytes({0x0A, 0x05}) + "files"));
  EXPECT_EQ(table.checksum(), std::string(expected.begin(), expected.end()));
  EXPECT_TRUE(table_page_intact(table));

  pb::BlobChunk chunk;
  seal_blob_chunk(chunk);
  // The checksum of an empty chunk is SHA-256 over no bytes.
  EXPECT_EQ(base::to_hex({reinterpret_cast<const std::uint8_t*>(chunk.checksum().data()), chunk.checksum().size()}),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(blob_chunk_intact(chunk));
  // Data changed after sealing leaves the stored checksum stale.
  chunk.set_data("x");
  EXPECT_FALSE(blob_chunk_intact(chunk));
  EXPECT_EQ(damaged_thumbnail_message("thumb/a.webp"), "thumbnail thumb/a.webp arrived damaged");
}

}  // namespace
}  // namespace morvane::protocol
