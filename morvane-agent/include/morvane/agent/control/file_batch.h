// The check every batch of files a console names passes before a body acts
// on any of them.
#pragma once

#include <grpcpp/support/status.h>

#include <cstddef>
#include <expected>
#include <optional>

#include <google/protobuf/repeated_ptr_field.h>

#include "morvane/catalog/file_records/file_record.h"
#include "morvane/protocol/messages/messages.h"

namespace morvane::agent {

inline constexpr std::size_t kDeleteBatchLimit = 1000;
inline constexpr std::size_t kVerifyBatchLimit = 256;

// InvalidArgument "at most <limit> files per request" for a longer list
// (counted first), else "every file needs a folder id and a file uuid" at
// the first entry without either. An empty list passes.
std::expected<void, grpc::Status> check_file_batch(
    const google::protobuf::RepeatedPtrField<protocol::pb::FileLocator>& files, std::size_t limit);

// The content digest the catalogue holds for a file; none when it has none
// or its text is empty or not hexadecimal.
std::optional<catalog::Blob> catalogued_digest(const catalog::FileRecord& file);

}  // namespace morvane::agent
