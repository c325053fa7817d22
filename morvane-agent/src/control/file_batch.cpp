/*
 * Checks a batch of file locators against a size limit and required fields, and turns a catalogued
 * hex content hash into raw digest bytes.
 */
#include "morvane/agent/control/file_batch.h"

#include <string>

#include "morvane/base/text/hex.h"

namespace morvane::agent {

std::expected<void, grpc::Status> check_file_batch(
    const google::protobuf::RepeatedPtrField<protocol::pb::FileLocator>& files, std::size_t limit) {
  // The count check runs before any entry is inspected, so an oversized batch is refused whatever
  // it holds; an empty batch passes both checks.
  if (static_cast<std::size_t>(files.size()) > limit) {
    return std::unexpected(
        grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "at most " + std::to_string(limit) + " files per request"));
  }
  for (const auto& file : files) {
    if (file.folder_id().empty() || file.file_uuid().empty()) {
      return std::unexpected(
          grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "every file needs a folder id and a file uuid"));
    }
  }
  return {};
}

std::optional<catalog::Blob> catalogued_digest(const catalog::FileRecord& file) {
  // A missing hash, an empty hash and one that from_hex rejects all give no digest rather than an
  // error.
  if (!file.content_hash || file.content_hash->empty()) return std::nullopt;
  auto bytes = base::from_hex(*file.content_hash);
  if (!bytes) return std::nullopt;
  return catalog::Blob(bytes->begin(), bytes->end());
}

}  // namespace morvane::agent
