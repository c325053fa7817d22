/*
 * Registers the application-level bodies. Every one of them comes from a table row that takes no
 * AppState, so call.state is null here. These bodies reach resources through call.app, the process
 * environment or the export job registry. Most answer JSON null on success through null_or, and
 * pass failure text through as the command's error.
 */
#include "morvane/desktop/commands/application_commands.h"

#include "morvane/base/process/env.h"
#include "morvane/desktop/commands/dispatcher.h"
#include "morvane/desktop/export/export_job.h"
#include "morvane/desktop/notices/notices.h"
#include "morvane/desktop/opener/opener.h"
#include "morvane/desktop/program/app_handle.h"
#include "morvane/desktop/selftest/selftest.h"

namespace morvane::desktop {

namespace {

// Maps a void result to JSON null on success, or to the failure text as the command's error.
CommandResult null_or(std::expected<void, std::string> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  return nullptr;
}

const std::string& text_arg(const CommandCall& call, std::string_view key) {
  // The dispatcher has decoded every required string before the body runs.
  return *call.args.get<std::string>(key);
}

}  // namespace

void add_application_bodies(CommandBodies& bodies) {
  // There is no native menu, so there are no theme items to mark.
  bodies.set("set_menu_theme", [](CommandCall&) -> CommandResult { return nullptr; });
  bodies.set("third_party_notices", [](CommandCall& call) -> CommandResult {
    auto components = load_components(call.app.resource_dir());
    // A failed notices load answers null instead of an error, so the page gets an empty answer
    // rather than a rejection.
    if (!components) return nullptr;
    return std::move(*components);
  });
  bodies.set("licence_text", [](CommandCall& call) -> CommandResult {
    // The requested file name is resolved against the application's resource directory; its
    // failure text is forwarded.
    auto text = licence_text(call.app.resource_dir(), text_arg(call, "file"));
    if (!text) return std::unexpected(std::move(text.error()));
    return std::move(*text);
  });
  bodies.set("open_notice_link", [](CommandCall& call) -> CommandResult {
    return null_or(open_notice_link(call.app.resource_dir(), text_arg(call, "url")));
  });
  bodies.set("reveal_licences",
             [](CommandCall& call) -> CommandResult { return null_or(reveal_licences(call.app.resource_dir())); });
  bodies.set("cancel_export", [](CommandCall&) -> CommandResult {
    // Cancels through the process-wide export job registry, so no state is needed, and the answer
    // is null whether or not an export was running.
    export_jobs().cancel();
    return nullptr;
  });
  bodies.set("quit_app", [](CommandCall& call) -> CommandResult {
    // Only asks the application to exit; the null answer is sent before the exit takes effect.
    call.app.request_exit();
    return nullptr;
  });
  bodies.set("reveal_path",
             [](CommandCall& call) -> CommandResult { return null_or(reveal_path(text_arg(call, "path"))); });
  bodies.set("selftest_enabled",
             [](CommandCall&) -> CommandResult { return selftest_enabled(base::process_env()); });
  bodies.set("selftest_report", [](CommandCall& call) -> CommandResult {
    return null_or(write_selftest_report(base::process_env(), text_arg(call, "report")));
  });
  bodies.set("selftest_local_agent_folder", [](CommandCall&) -> CommandResult {
    auto folder = selftest_local_agent_folder(base::process_env());
    // Without a configured self-test folder the answer is null rather than an error.
    if (!folder) return nullptr;
    return std::move(*folder);
  });
}

}  // namespace morvane::desktop
