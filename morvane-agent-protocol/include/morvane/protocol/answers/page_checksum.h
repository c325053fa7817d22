// SHA-256 checksums of catalogue pages and blob chunks.
//
// A FolderPage (field 8) and a TablePage (field 9) carry the digest of their
// own deterministic encoding with the checksum field left out; a BlobChunk
// (field 4) carries the digest of its data alone. A receiver recomputes the
// digest from what it decoded and applies nothing of a page that differs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "morvane/base/crypto/sha256.h"
#include "morvane/protocol/messages/messages.h"

namespace morvane::protocol {

base::Sha256Digest sha256_of_slice(std::span<const std::uint8_t> bytes);
base::Sha256Digest sha256_of_slice(std::string_view bytes);
// Takes the encoded buffer over and releases it as soon as it is hashed.
base::Sha256Digest checksum_encoded_page(std::string&& encoded);

// 32-byte digests, as the bytes fields hold them. The page is not changed.
std::string folder_page_checksum(const pb::FolderPage& page);
std::string table_page_checksum(const pb::TablePage& page);
std::string blob_chunk_checksum(std::string_view data);

// Stores the checksum in the message, before it is sent.
void seal_folder_page(pb::FolderPage& page);
void seal_table_page(pb::TablePage& page);
void seal_blob_chunk(pb::BlobChunk& chunk);

// True when the carried checksum is 32 bytes and equals the recomputed one.
bool folder_page_intact(const pb::FolderPage& page);
bool table_page_intact(const pb::TablePage& page);
bool blob_chunk_intact(const pb::BlobChunk& chunk);

// "a page of folder {} arrived damaged"; "thumbnail {} arrived damaged".
std::string damaged_folder_page_message(std::string_view folder_id);
std::string damaged_thumbnail_message(std::string_view key);

}  // namespace morvane::protocol
