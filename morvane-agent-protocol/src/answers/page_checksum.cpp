// Checksums over the deterministic page encoding.
#include "morvane/protocol/answers/page_checksum.h"

#include <fmt/format.h>

#include "morvane/protocol/messages/deterministic_encoding.h"

namespace morvane::protocol {

namespace {
// Copies the raw digest into a string one char per byte, which is the form kept in the checksum
// field, so a sealed checksum is 32 bytes long.
std::string digest_bytes(const base::Sha256Digest& digest) {
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}
}  // namespace

base::Sha256Digest sha256_of_slice(std::span<const std::uint8_t> bytes) { return base::sha256(bytes); }

base::Sha256Digest sha256_of_slice(std::string_view bytes) { return base::sha256(bytes); }

// Takes the encoding by rvalue and moves it into a local, so the buffer is freed once the hash is
// done.
base::Sha256Digest checksum_encoded_page(std::string&& encoded) {
  std::string buffer = std::move(encoded);
  return base::sha256(std::string_view(buffer));
}

// Sealing stores this value and the intact check recomputes it the same way, so both must go
// through the same deterministic encoder.
std::string folder_page_checksum(const pb::FolderPage& page) {
  return digest_bytes(checksum_encoded_page(encode_folder_page_unsealed(page)));
}

std::string table_page_checksum(const pb::TablePage& page) {
  return digest_bytes(checksum_encoded_page(encode_table_page_unsealed(page)));
}

std::string blob_chunk_checksum(std::string_view data) { return digest_bytes(sha256_of_slice(data)); }

void seal_folder_page(pb::FolderPage& page) { page.set_checksum(folder_page_checksum(page)); }
void seal_table_page(pb::TablePage& page) { page.set_checksum(table_page_checksum(page)); }
// A blob chunk hashes only its data bytes, not an encoding of the whole message.
void seal_blob_chunk(pb::BlobChunk& chunk) { chunk.set_checksum(blob_chunk_checksum(chunk.data())); }

// A page that was never sealed, or whose checksum has any length but 32, fails the length test
// before any hashing is done.
bool folder_page_intact(const pb::FolderPage& page) {
  return page.checksum().size() == 32 && page.checksum() == folder_page_checksum(page);
}
bool table_page_intact(const pb::TablePage& page) {
  return page.checksum().size() == 32 && page.checksum() == table_page_checksum(page);
}
bool blob_chunk_intact(const pb::BlobChunk& chunk) {
  return chunk.checksum().size() == 32 && chunk.checksum() == blob_chunk_checksum(chunk.data());
}

std::string damaged_folder_page_message(std::string_view folder_id) {
  return fmt::format("a page of folder {} arrived damaged", folder_id);
}

std::string damaged_thumbnail_message(std::string_view key) {
  return fmt::format("thumbnail {} arrived damaged", key);
}

}  // namespace morvane::protocol
