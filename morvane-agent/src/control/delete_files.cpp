/*
 * Removes files a console selected by deleting them, moving them to a bin, or moving them to a
 * stage folder. delete_files_body validates the request id, batch size and mode inside run_gated.
 * delete_files then picks one disposal target for the whole request and opens the catalogue
 * read-only. For each locator it resolves the catalogued file and checks it against the console's
 * view and the disk, then disposes of it, and records files no longer at their path as missing.
 * Each file gets its own state in the answer, which also carries the catalogue version, and
 * DeleteHooks can replace disposal and marking.
 */
#include "morvane/agent/control/delete_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <variant>

#include "morvane/agent/control/file_batch.h"
#include "morvane/agent/disposal/bin_folders.h"
#include "morvane/agent/file_lookup/file_lookup.h"
#include "morvane/agent/scan/scanner.h"
#include "morvane/agent/settings/agent_settings.h"
#include "morvane/base/crypto/uuid.h"
#include "morvane/catalog/file_records/file_rows.h"

namespace morvane::agent {
namespace {

namespace pb = protocol::pb;
using base::IntegrityState;

// Prefix of the error text when the stage folder cannot be created or sits in a refused place.
constexpr std::string_view kStageLabel = "The stage folder";

// True for an empty string as well, so callers check the length first.
bool is_hex(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

grpc::Status failed_precondition(std::string message) {
  return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, std::move(message));
}

// Matched exactly and case-sensitively; anything else, the empty string included, is nullopt and
// the request is refused.
std::optional<DeleteMode> parse_mode(std::string_view text) {
  if (text == "delete") return DeleteMode::Delete;
  if (text == "bin") return DeleteMode::Bin;
  if (text == "stage") return DeleteMode::Stage;
  return std::nullopt;
}

// The disposal every file of the request gets, or why none can be used.
std::expected<DisposalTarget, grpc::Status> choose_disposal(const ControlService& service, DeleteMode mode) {
  // Settings and published folders are loaded for every mode, so even a plain delete fails with
  // FAILED_PRECONDITION if either cannot be read.
  auto settings = load_bin_folders(service.store.agent_path);
  if (!settings) return std::unexpected(failed_precondition(settings.error().message()));
  auto published = list_agent_folders(service.store);
  if (!published) return std::unexpected(failed_precondition(published.error().message()));
  switch (mode) {
    case DeleteMode::Delete:
      return DisposalTarget{DisposalTarget::Kind::Delete, {}};
    case DeleteMode::Bin: {
      // The bin target comes from the stored settings, the agent default and the published
      // folders; its refusal is passed on as FAILED_PRECONDITION.
      auto target = bin_disposal_target(*settings, service.default_bin_path, *published);
      if (!target) return std::unexpected(failed_precondition(target.error().message()));
      return *target;
    }
    case DeleteMode::Stage:
      break;
  }
  // Stage mode needs a configured stage folder. The folder is created on demand, then held to the
  // same placement check as a bin folder.
  if (settings->stage_path.empty()) return std::unexpected(failed_precondition(std::string(kNoStageFolder)));
  const std::filesystem::path stage(settings->stage_path);
  std::error_code error;
  std::filesystem::create_directories(stage, error);
  if (error) {
    return std::unexpected(failed_precondition(std::string(kStageLabel) + " " + settings->stage_path +
                                               " cannot be used: " + error.message()));
  }
  if (auto placed = check_bin_folder_placement(kStageLabel, stage, *published); !placed) {
    return std::unexpected(failed_precondition(placed.error().message()));
  }
  return DisposalTarget{DisposalTarget::Kind::StageFolder, stage};
}

// Size and mtime must equal what the console was shown. The digest is compared only if the console
// sent one, and then as raw bytes; in that case a file with no catalogued digest never matches.
bool matches_console(const catalog::FileRecord& file, const pb::FileLocator& locator) {
  if (static_cast<std::int64_t>(locator.expected_size()) != file.size) return false;
  if (locator.expected_mtime_ms() != file.mtime_ms) return false;
  if (locator.expected_digest().empty()) return true;
  const auto digest = catalogued_digest(file);
  return digest &&
         std::string_view(reinterpret_cast<const char*>(digest->data()), digest->size()) == locator.expected_digest();
}

// A file reported as NotFound, or as an I/O error with ENOENT, vanished before or during disposal,
// so it counts as already gone rather than failed.
bool is_gone(const AgentError& error) {
  return error.kind() == AgentErrorKind::NotFound || (error.kind() == AgentErrorKind::Io && error.code() == ENOENT);
}

// state becomes the per-file state string. mark_missing asks delete_files to record the file as
// missing, and is set for every outcome where the file is no longer at its path.
struct Outcome {
  std::string_view state;
  std::string message;
  bool mark_missing = false;
};

// Everything between the catalogue lookup and the disposal, for one file.
Outcome remove_one(const DisposalTarget& target, const LocatedFile& found, const pb::FileLocator& locator,
                   const DeleteHooks& hooks) {
  // Checks run in order: the catalogue against the console's view, then the disk against the
  // catalogue, then the name against the opened file.
  if (!matches_console(found.file, locator)) return {"changed", std::string(kCatalogueChanged)};
  auto resolved = catalog::resolve_file_path(found.folder.source.path, found.file.rel_path);
  if (!resolved) {
    const catalog::FileCheckOutcome& why = resolved.error();
    // A path that resolves to nothing is reported as already gone and marked missing. Offline
    // folders and other refusals keep their own message and leave the catalogue alone.
    if (why.state == IntegrityState::Missing) return {"already_gone", std::string(kAlreadyGone), true};
    if (why.state == IntegrityState::Offline) return {"offline", why.message};
    return {"refused", why.message};
  }
  // Negative catalogued sizes are clamped to 0 before the unsigned comparison, so they can only
  // match an empty file.
  if (resolved->size() != static_cast<std::uint64_t>(std::max<std::int64_t>(found.file.size, 0)) ||
      resolved->mtime_ms() != found.file.mtime_ms) {
    return {"changed", std::string(kFileChangedOnDisk)};
  }
  // before_disposal sees the file after the catalogue and disk checks; the identity recheck below
  // still runs after it.
  if (hooks.before_disposal) hooks.before_disposal(*resolved);
  // The name must still hold the very file that was checked: neither a link
  // swapped in nor another file renamed over it may be removed.
  struct stat now {};
  // The lookup goes through the directory descriptor held by resolved, so it examines the same
  // directory that was checked. A name that has vanished counts as already gone.
  if (::fstatat(resolved->directory_fd(), resolved->leaf_name().c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {"already_gone", std::string(kAlreadyGone), true};
    return {"failed", std::strerror(errno)};
  }
  // Device and inode identify the file; any difference means another file now holds the name.
  if (now.st_dev != resolved->metadata().st_dev || now.st_ino != resolved->metadata().st_ino) {
    return {"changed", std::string(kFileChangedOnDisk)};
  }
  auto disposed = hooks.dispose ? hooks.dispose(target, *resolved) : remove_file_to_bin(target, *resolved);
  if (!disposed) {
    if (is_gone(disposed.error())) return {"already_gone", std::string(kAlreadyGone), true};
    const bool to_bin =
        target.kind == DisposalTarget::Kind::BinFolder || target.kind == DisposalTarget::Kind::DesktopTrash;
    return {"failed",
            to_bin ? "could not move it to the Bin: " + disposed.error().message() : disposed.error().message()};
  }
  // The success message says where the file went: empty for a delete, Recycle Bin for either bin
  // kind, and for a stage folder the text the disposal returned.
  switch (target.kind) {
    case DisposalTarget::Kind::Delete:
      return {"deleted", "", true};
    case DisposalTarget::Kind::BinFolder:
    case DisposalTarget::Kind::DesktopTrash:
      return {"deleted", "Recycle Bin", true};
    case DisposalTarget::Kind::StageFolder:
      break;
  }
  return {"deleted", std::move(*disposed), true};
}

pb::FileDeletion deletion(const std::string& uuid, std::string_view state, std::string message) {
  pb::FileDeletion out;
  out.set_file_uuid(uuid);
  out.set_state(std::string(state));
  out.set_message(std::move(message));
  return out;
}

}  // namespace

// Accepts four spellings: 32 hex digits, the 36-character hyphenated form, that form in braces (38
// characters), or behind a case-insensitive urn:uuid: prefix (45 = 9 + 36). Wrappers are stripped
// only at those exact lengths, so a braced or prefixed 32-digit form is refused.
bool is_request_uuid(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() == 45 && equals_ignoring_case(text.substr(0, kUrn.size()), kUrn))
    text.remove_prefix(kUrn.size());
  else if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    text = text.substr(1, 36);
  if (text.size() == 32) return is_hex(text);
  return text.size() == 36 && base::is_uuid_text(text);
}

// Takes the catalogue writer lock and opens its own connection for each mark, separate from the
// read-only one; the lock is held until the mark returns.
AgentResult<void> mark_file_missing(const AgentStore& store, std::int64_t file_id) {
  auto guard = lock_catalog_writer(store);
  if (!guard) return fail(std::move(guard.error()));
  auto db = from_catalog(catalog::open_catalog(store.catalog_path));
  if (!db) return fail(std::move(db.error()));
  return from_catalog(catalog::set_file_missing_now(*db, file_id));
}

std::expected<pb::DeleteFilesResponse, grpc::Status> delete_files(
    const ControlService& service, std::string_view console_id,
    const google::protobuf::RepeatedPtrField<pb::FileLocator>& files, DeleteMode mode, const DeleteHooks& hooks) {
  const AgentStore& store = service.store;
  // The target is fixed before any file is touched, so an unusable folder setting refuses the
  // whole request with no per-file results.
  auto target = choose_disposal(service, mode);
  if (!target) return std::unexpected(std::move(target.error()));
  auto folders = map_agent_folders(store);
  if (!folders) return std::unexpected(internal_status(folders.error()));
  auto db = open_catalog_read_only(store.catalog_path);
  if (!db) return std::unexpected(internal_status(db.error()));

  pb::DeleteFilesResponse answer;
  // Set once a missing mark failed: nothing more is removed, since the
  // catalogue can no longer record what leaves.
  std::optional<std::string> stopped;
  // The answer has one result per locator, in the locators' order, whatever happens to each.
  for (const pb::FileLocator& locator : files) {
    // Every locator after a failed mark is answered as failed and not attempted, with the mark's
    // error appended.
    if (stopped) {
      *answer.add_results() = deletion(locator.file_uuid(), "failed", std::string(kNotAttempted) + *stopped);
      continue;
    }
    auto located = resolve_file_locator(*db, *folders, locator);
    // A locator that names no catalogued file gets state unknown with the refusal's reason.
    if (const auto* refusal = std::get_if<LocatorRefusal>(&located)) {
      *answer.add_results() = deletion(locator.file_uuid(), "unknown", refusal->reason);
      continue;
    }
    const LocatedFile& found = std::get<LocatedFile>(located);
    Outcome outcome = remove_one(*target, found, locator, hooks);
    // Files already marked missing are not marked again. A failed mark stops the batch, but the
    // current file still reports its own outcome.
    if (outcome.mark_missing && !found.file.missing_at) {
      auto marked =
          hooks.mark_missing ? hooks.mark_missing(store, found.file.id) : mark_file_missing(store, found.file.id);
      if (!marked) {
        stopped = marked.error().message();
        log_event(store.events(), "error", "file_missing_mark_failed",
                  {{"console_id", std::string(console_id)},
                   {"folder_id", found.folder.folder_id},
                   {"file_uuid", locator.file_uuid()},
                   {"cause", marked.error().full_text()}});
      }
    }
    *answer.add_results() = deletion(locator.file_uuid(), outcome.state, std::move(outcome.message));
  }
  // The read connection is closed before the config is read. The reported data version is the
  // catalogue version, clamped to 0 when negative.
  db->close();
  auto config = load_agent_config(store);
  if (!config) return std::unexpected(internal_status(config.error()));
  answer.set_data_version(static_cast<std::uint64_t>(std::max<std::int64_t>(config->catalog_version, 0)));
  return answer;
}

std::expected<pb::DeleteFilesResponse, grpc::Status> delete_files_body(const ControlService& service,
                                                                       const GateCall& call,
                                                                       const pb::DeleteFilesRequest& request,
                                                                       const DeleteHooks& hooks) {
  return run_gated(
      service, call, request, [&](const ConsoleTraffic&) -> std::expected<pb::DeleteFilesResponse, grpc::Status> {
        // Checks run in this order before anything is touched: request id format, batch size, then
        // mode.
        if (!is_request_uuid(request.request_id())) {
          return std::unexpected(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::string(kRequestIdNotUuid)));
        }
        if (auto batch = check_file_batch(request.files(), kDeleteBatchLimit); !batch) {
          return std::unexpected(std::move(batch.error()));
        }
        const auto mode = parse_mode(request.mode());
        if (!mode)
          return std::unexpected(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::string(kUnknownDeleteMode)));
        auto answer = delete_files(service, request.console_id(), request.files(), *mode, hooks);
        if (!answer) return answer;
        std::int64_t deleted = 0;
        // Only files actually removed are counted. The scanner hears of a catalogue change only
        // when at least one was removed and a scanner is attached.
        for (const auto& result : answer->results()) deleted += result.state() == "deleted" ? 1 : 0;
        if (deleted > 0 && service.scanner) service.scanner->catalog_changed().raise();
        log_event(service.store.events(), "info", "files_deleted",
                  {{"console_id", request.console_id()},
                   {"request_id", request.request_id()},
                   {"mode", request.mode()},
                   {"requested", answer->results_size()},
                   {"deleted", deleted}});
        return answer;
      });
}

}  // namespace morvane::agent
