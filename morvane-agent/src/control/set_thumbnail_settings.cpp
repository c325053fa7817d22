/*
 * Validates and applies a console's thumbnail format and quality. The format is parsed first, and
 * the quality must lie in 1..100. When a full recompute is asked for and a scanner exists, the
 * request is refused while scans are running. apply_thumbnail_settings then makes the change, the
 * event is logged, and the answer echoes the settings along with what changed and how many scans
 * were queued.
 */
#include "morvane/agent/control/set_thumbnail_settings.h"

#include <string>

#include "morvane/agent/scan/scan_activity.h"
#include "morvane/agent/settings/thumbnail_settings.h"
#include "morvane/catalog/thumbnails/thumbnail_store.h"

namespace morvane::agent {
namespace {

namespace pb = protocol::pb;

grpc::Status refusal(grpc::StatusCode code, std::string_view message) {
  return grpc::Status(code, std::string(message));
}

}  // namespace

std::expected<pb::ThumbnailSettings, grpc::Status> set_thumbnail_settings_body(
    const ControlService& service, const GateCall& call, const pb::ThumbnailSettingsRequest& request) {
  return run_gated(
      service, call, request, [&](const ConsoleTraffic&) -> std::expected<pb::ThumbnailSettings, grpc::Status> {
        auto format = catalog::parse_thumbnail_format(request.format());
        // An unparseable format is refused before the quality is looked at.
        if (!format) return std::unexpected(refusal(grpc::StatusCode::INVALID_ARGUMENT, kThumbnailFormatRefused));
        // Checked on the raw value before narrowing to uint8, so 256 is refused rather than
        // wrapping to 0. Both 0 and 101 are refused.
        if (request.quality() < 1 || request.quality() > 100) {
          return std::unexpected(refusal(grpc::StatusCode::INVALID_ARGUMENT, kThumbnailQualityRefused));
        }
        const auto quality = static_cast<std::uint8_t>(request.quality());
        const Scanner* scanner = service.scanner.get();
        // Without a scanner, or without a recompute, there is no running-scan check here.
        if (request.recompute_all() && scanner) {
          auto running = scans_running(service.store, *scanner);
          if (!running) return std::unexpected(internal_status(running.error()));
          if (*running) {
            return std::unexpected(refusal(grpc::StatusCode::FAILED_PRECONDITION, kRecomputeWhileScanning));
          }
        }
        // It checks for running scans again: one may have been queued since.
        auto change = apply_thumbnail_settings(service.store, scanner, *format, quality, request.recompute_all());
        if (!change) return std::unexpected(internal_status(change.error()));

        // Any format that is_webp rejects is reported as "jpeg" in both the log and the answer.
        const std::string word = catalog::is_webp(*format) ? "webp" : "jpeg";
        log_event(service.store.events(), "info", "thumbnail_settings_changed",
                  {{"console_id", request.console_id()},
                   {"format", word},
                   {"quality", request.quality()},
                   {"recompute_all", request.recompute_all()}});
        pb::ThumbnailSettings answer;
        answer.set_format(word);
        // Quality is echoed from the request, already known to lie within 1..100.
        answer.set_quality(request.quality());
        answer.set_changed(change->changed);
        answer.set_scans_queued(change->scans_queued);
        return answer;
      });
}

}  // namespace morvane::agent
