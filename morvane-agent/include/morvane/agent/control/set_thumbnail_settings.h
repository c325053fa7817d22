// SetThumbnailSettings: a console chooses the thumbnail format and quality
// and may have every thumbnail of the agent's folders made again.
#pragma once

#include <grpcpp/support/status.h>

#include <expected>

#include "morvane/agent/control/request_gate.h"
#include "morvane/protocol/messages/messages.h"

namespace morvane::agent {

inline constexpr std::string_view kThumbnailFormatRefused = "thumbnail format must be jpeg or webp";
inline constexpr std::string_view kThumbnailQualityRefused = "thumbnail quality must be between 1 and 100";

// InvalidArgument for a format other than jpg, jpeg or webp (trimmed, any
// ASCII case; checked before the quality) and for a quality outside
// 1..100; FailedPrecondition for a recompute while a folder scans; Internal
// with the failure's text when the change fails. Every success, changed or
// not, logs thumbnail_settings_changed. The answer's format is "jpeg" or
// "webp".
std::expected<protocol::pb::ThumbnailSettings, grpc::Status> set_thumbnail_settings_body(
    const ControlService& service, const GateCall& call, const protocol::pb::ThumbnailSettingsRequest& request);

}  // namespace morvane::agent
