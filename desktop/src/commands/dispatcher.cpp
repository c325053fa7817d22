/*
 * Routes named invoke calls to command bodies. A static table of CommandSpec rows, kept sorted by
 * name, gives each command's argument keys and kinds, whether it runs synchronously or on the
 * blocking pool, and whether it needs AppState. CommandBodies maps names to lambdas registered by
 * the add_*_bodies functions. Dispatcher::dispatch looks up the spec, runs or posts run_command,
 * and run_command fetches state, decodes the arguments into CommandArgs, finds the body and
 * resolves or rejects the invoke's answer. Each failure in run_command becomes a rejection with a
 * readable message.
 */
#include "morvane/desktop/commands/dispatcher.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "morvane/desktop/bridge/invoke.h"
#include "morvane/desktop/commands/about_commands.h"
#include "morvane/desktop/commands/agent_catalog_commands.h"
#include "morvane/desktop/commands/agent_folder_commands.h"
#include "morvane/desktop/commands/agent_commands.h"
#include "morvane/desktop/commands/agent_poll_commands.h"
#include "morvane/desktop/commands/application_commands.h"
#include "morvane/desktop/commands/compare_commands.h"
#include "morvane/desktop/commands/duplicate_result_commands.h"
#include "morvane/desktop/commands/job_commands.h"
#include "morvane/desktop/commands/library_commands.h"
#include "morvane/desktop/commands/library_list_commands.h"
#include "morvane/desktop/commands/local_agent_commands.h"
#include "morvane/desktop/commands/safe_delete_commands.h"
#include "morvane/desktop/program/app_handle.h"
#include "morvane/desktop/state/app_state.h"

namespace morvane::desktop {

namespace {

using K = ArgKind;
// Short names so each table row fits on one line: S rows run on the calling thread, T rows on the
// blocking pool.
constexpr CommandRuns S = CommandRuns::Sync;
constexpr CommandRuns T = CommandRuns::Task;

// Rows must stay sorted by name, because find_command binary-searches this vector with
// lower_bound; a row out of order can make lookups miss it. Argument entries with a trailing true
// are the optional ones that decode_arguments lets be absent or null.
std::vector<CommandSpec> build_table() {
  // Arguments in decoding order; the last column says whether the row needs
  // the application's state.
  return {
      {"accept_agreement", {{"version", K::Integer}}, S, true},
      {"accepted_agreement", {}, S, true},
      {"add_local_agent_folder", {{"path", K::String}, {"role", K::String}}, T, true},
      {"app_info", {}, S, true},
      {"apply_reference_rules", {{"set", K::RuleSet, true}, {"commit", K::Boolean}, {"selectedIds", K::IntegerList}}, T, true},
      {"archive_verify_report", {{"agentId", K::String}}, T, true},
      {"attach_library", {{"path", K::String}, {"name", K::String, true}}, T, true},
      {"attach_remote_folder", {{"agentId", K::String}, {"folderId", K::String}, {"accessRoot", K::String, true}, {"role", K::String}}, T, true},
      {"cancel_archive_verify", {{"agentId", K::String}}, T, true},
      {"cancel_duplicate_scan", {}, S, true},
      {"cancel_export", {}, S, false},
      {"cancel_import_job", {}, S, true},
      {"cancel_pending_safe_deletes", {{"ids", K::IntegerList}}, S, true},
      {"cancel_reference_rules", {}, S, true},
      {"cancel_remote_scan", {{"agentId", K::String}, {"folderId", K::String}}, T, true},
      {"clear_adhoc_compare", {}, S, true},
      {"clear_duplicate_result", {}, S, true},
      {"clear_import_plan", {}, S, true},
      {"compare_adhoc_files", {{"paths", K::StringList}}, T, true},
      {"consolidation_ids", {{"status", K::String}}, T, true},
      {"consolidation_report", {{"status", K::String}, {"offset", K::Integer}, {"limit", K::Integer}, {"sort", K::String, true}, {"descending", K::Boolean, true}}, T, true},
      {"control_remote_operation", {{"agentId", K::String}, {"operationId", K::String}, {"action", K::String}}, T, true},
      {"create_library", {{"path", K::String}, {"name", K::String, true}}, T, true},
      {"delete_rule_set", {{"id", K::Integer}}, S, true},
      {"export_files", {{"ids", K::IntegerList}, {"destination", K::String}}, T, true},
      {"file_metadata", {{"id", K::Integer}}, T, true},
      {"find_similar_files", {{"fileId", K::Integer}, {"limit", K::Unsigned}}, T, true},
      {"forget_library", {{"path", K::String}}, S, true},
      {"get_compare_session", {}, S, true},
      {"get_date_tree", {}, T, true},
      {"get_duplicate_result", {}, S, true},
      {"get_file", {{"id", K::Integer}}, T, true},
      {"get_import_plan", {}, S, true},
      {"get_settings", {}, S, true},
      {"get_stats", {}, T, true},
      {"install_local_agent", {}, T, true},
      {"integrity_findings", {{"agentId", K::String, true}, {"folderId", K::String, true}, {"issue", K::String, true}, {"offset", K::Unsigned32, true}, {"limit", K::Unsigned32, true}}, T, true},
      {"library_pipelines", {}, T, true},
      {"library_report", {}, T, true},
      {"licence_text", {{"file", K::String}}, S, false},
      {"list_file_ids", {{"query", K::ListQuery}}, T, true},
      {"list_files", {{"query", K::ListQuery}}, T, true},
      {"list_issues", {{"kind", K::String, true}, {"sourceId", K::Integer, true}, {"offset", K::Integer}, {"limit", K::Integer}}, T, true},
      {"list_libraries", {}, T, true},
      {"list_missing", {{"sourceId", K::Integer, true}, {"offset", K::Integer}, {"limit", K::Integer}}, T, true},
      {"list_pending_safe_deletes", {}, S, true},
      {"list_remote_agents", {}, S, true},
      {"list_rule_sets", {}, S, true},
      {"list_saved_duplicate_searches", {{"offset", K::Integer}, {"limit", K::Integer}}, S, true},
      {"list_sources", {}, T, true},
      {"load_saved_duplicate_search", {{"id", K::Integer}}, T, true},
      {"local_agent_status", {}, S, true},
      {"missing_ids", {{"sourceId", K::Integer, true}}, T, true},
      {"move_console_folders_to_agent", {}, T, true},
      {"open_compare_window", {{"session", K::AnyValue}}, S, true},
      {"open_file", {{"id", K::Integer}}, T, true},
      {"open_library_folder", {}, S, true},
      {"open_local_agent_console", {}, S, true},
      {"open_notice_link", {{"url", K::String}}, S, false},
      {"pair_remote_agent", {{"input", K::PairAgentInput}}, T, true},
      {"period_counts", {{"query", K::ListQuery}}, T, true},
      {"plan_library_location", {{"path", K::String}}, T, true},
      {"poll_due_remote_agents", {}, T, true},
      {"prepare_media", {{"id", K::Integer}, {"rendition", K::String}}, T, true},
      {"quit_app", {}, S, false},
      {"refresh_remote_agent", {{"agentId", K::String}}, T, true},
      {"refresh_remote_agents", {}, T, true},
      {"remote_agent_diagnostics", {{"agentId", K::String}, {"offset", K::Unsigned32, true}, {"limit", K::Unsigned32, true}}, S, true},
      {"remote_operations", {{"agentId", K::String}}, T, true},
      {"remote_scan_files", {{"agentId", K::String}, {"folderId", K::String}, {"action", K::String}, {"fileUuid", K::String, true}, {"offset", K::Unsigned, true}, {"kind", K::String, true}}, T, true},
      {"remote_scan_progress", {{"agentId", K::String}}, T, true},
      {"remove_duplicate_files", {{"ids", K::IntegerList}, {"disposal", K::Disposal}}, T, true},
      {"remove_import_duplicates", {{"ids", K::UnsignedList}, {"moveToBin", K::Boolean}}, T, true},
      {"remove_missing_files", {{"ids", K::IntegerList}}, T, true},
      {"remove_remote_agent", {{"agentId", K::String}}, S, true},
      {"remove_source", {{"id", K::Integer}}, T, true},
      {"rename_duplicate_search", {{"id", K::Integer}, {"name", K::String}}, S, true},
      {"rename_library", {{"path", K::String}, {"name", K::String}}, S, true},
      {"repair_local_agent", {}, T, true},
      {"rescan_remote_agent", {{"agentId", K::String}}, T, true},
      {"resolve_consolidation", {{"ids", K::IntegerList}}, T, true},
      {"resync_remote_agent", {{"agentId", K::String}}, T, true},
      {"retry_safe_deletes", {}, T, true},
      {"reveal_in_finder", {{"id", K::Integer}}, T, true},
      {"reveal_licences", {}, S, false},
      {"reveal_path", {{"path", K::String}}, S, false},
      {"reveal_rules_file", {}, S, true},
      {"rotate_image", {{"id", K::Integer}, {"clockwise", K::Boolean}}, T, true},
      {"run_import", {{"ids", K::UnsignedList}, {"mode", K::String}}, T, true},
      {"safe_delete_duplicate_files", {{"ids", K::IntegerList}, {"disposal", K::Disposal}}, T, true},
      {"save_duplicate_search", {{"name", K::String}, {"selectedIds", K::IntegerList}, {"id", K::Integer, true}}, S, true},
      {"save_rule_set", {{"set", K::RuleSet}}, S, true},
      {"search_by_file", {{"path", K::String}, {"limit", K::Unsigned, true}, {"excludePath", K::String, true}}, T, true},
      {"selftest_enabled", {}, S, false},
      {"selftest_local_agent_folder", {}, S, false},
      {"selftest_report", {{"report", K::String}}, S, false},
      {"set_active_rule_set", {{"id", K::Integer, true}}, S, true},
      {"set_agent_bin_folders", {{"agentId", K::String}, {"binPath", K::String}, {"stagePath", K::String}}, T, true},
      {"set_agent_folder_schedule", {{"agentId", K::String}, {"folderId", K::String}, {"scanIntervalSeconds", K::Unsigned}}, T, true},
      {"set_agent_processing", {{"agentId", K::String}, {"paused", K::Boolean, true}, {"dinoEnabled", K::Boolean, true}, {"timingLogs", K::Boolean, true}, {"fastMode", K::Boolean, true}}, T, true},
      {"set_agent_thumbnail_settings", {{"agentId", K::String}, {"format", K::String}, {"quality", K::Byte}, {"recomputeAll", K::Boolean}}, T, true},
      {"set_import_destination", {{"sourceId", K::Integer}}, T, true},
      {"set_library_location", {{"path", K::String}, {"mode", K::String}}, T, true},
      {"set_menu_theme", {{"theme", K::String}}, S, false},
      {"set_model_options", {{"sscd", K::Boolean}, {"dino", K::Boolean}}, T, true},
      {"set_remote_folder_mapping", {{"agentId", K::String}, {"folderId", K::String}, {"accessRoot", K::String, true}}, S, true},
      {"set_source_details", {{"id", K::Integer}, {"logicalName", K::String, true}, {"userLabel", K::String, true}, {"category", K::String, true}}, T, true},
      {"set_source_role", {{"id", K::Integer}, {"role", K::String}}, T, true},
      {"start_archive_verify", {{"agentId", K::String}, {"folderIds", K::StringList, true}}, T, true},
      {"start_duplicate_scan", {{"threshold", K::Number}, {"sourceId", K::Integer, true}}, T, true},
      {"start_import_check", {{"folder", K::String}, {"destinationId", K::Integer, true}}, T, true},
      {"swap_with_reference", {{"groupId", K::Unsigned}, {"auxiliaryId", K::Integer}}, T, true},
      {"switch_library", {{"path", K::String}}, T, true},
      {"third_party_notices", {}, S, false},
      {"trigger_remote_scan", {{"agentId", K::String}, {"folderId", K::String}, {"mode", K::String, true}}, T, true},
      {"uninstall_local_agent", {}, T, true},
      {"update_duplicate_review", {{"groupId", K::Unsigned}, {"fileId", K::Integer}, {"action", K::String}, {"selectedIds", K::IntegerList}}, S, true},
      {"vault_call", {{"method", K::String}, {"params", K::AnyValue, true}}, T, true},
  };
}

// Compact output (indent -1); the replace handler swaps invalid UTF-8 in strings for U+FFFD
// instead of throwing, so a body's bad bytes cannot make the answer fail.
std::string dump_answer(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Describes a received value for error messages; strings are shown in their quoted dumped form and
// cut to 60 characters plus "...", so a 100-character string shows only its first 60 quoted
// characters.
std::string found_text(const nlohmann::json& v) {
  constexpr std::size_t kShown = 60;
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_integer:
    // Signed and unsigned storage both read as "integer", since which one nlohmann picks depends
    // only on the sign.
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case nlohmann::json::value_t::string: {
      std::string shown = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      if (shown.size() > kShown) shown = shown.substr(0, kShown) + "...";
      return "string " + shown;
    }
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::object: return "an object";
    // Covers binary values and any other remaining value_t.
    default: return "binary data";
  }
}

// Human wording of each argument kind, appended after "expected" in mismatch messages.
std::string expected_text(ArgKind kind) {
  switch (kind) {
    case K::String: return "a string";
    case K::Integer: return "a whole number from -9223372036854775808 to 9223372036854775807";
    case K::Unsigned: return "a whole number from 0 to 18446744073709551615";
    case K::Unsigned32: return "a whole number from 0 to 4294967295";
    case K::Byte: return "a whole number from 0 to 255";
    case K::Number: return "a number";
    case K::Boolean: return "true or false";
    // substr(2) drops the leading "a ", so the Integer text becomes "a list of whole number from
    // -9223372036854775808 to 9223372036854775807s".
    case K::IntegerList: return "a list of " + expected_text(K::Integer).substr(2) + "s";
    case K::UnsignedList: return "a list of " + expected_text(K::Unsigned).substr(2) + "s";
    case K::StringList: return "a list of strings";
    case K::Object: return "an object";
    case K::AnyValue: return "any value";
    case K::Disposal: return "one of \"delete\", \"bin\", \"stage\"";
    case K::ListQuery: return "a file-list query object";
    case K::PairAgentInput: return "a pairing input object";
    case K::RuleSet: return "a rule-set object";
  }
  // Reached only for a value outside the listed enumerators.
  return "a value";
}

// wrong_type false marks a value of the right JSON type but out of range, e.g. -1 for Unsigned
// gives "invalid value: integer `-1`, expected a whole number from 0 to 18446744073709551615".
std::string mismatch(const nlohmann::json& v, ArgKind kind, bool wrong_type = true) {
  return fmt::format("invalid {}: {}, expected {}", wrong_type ? "type" : "value", found_text(v), expected_text(kind));
}

// Whole numbers only: nlohmann keeps numbers written with a fraction or an
// exponent as floats, so 3.0 and 1e0 never reach these.
std::expected<std::int64_t, std::string> as_int64(const nlohmann::json& v, ArgKind kind) {
  // nlohmann stores non-negative integers as unsigned, so 9223372036854775808 lands here and is
  // rejected as a value error, not a type error.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(mismatch(v, kind, false));
    }
    return static_cast<std::int64_t>(u);
  }
  // Only negative integers reach this branch, and every one of them fits in int64.
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::unexpected(mismatch(v, kind));
}

// Accepts unsigned storage or non-negative signed storage, then caps at max. For Byte, 256 and -3
// are value errors, while "3" is a type error.
std::expected<std::uint64_t, std::string> as_uint64(const nlohmann::json& v, ArgKind kind, std::uint64_t max) {
  std::uint64_t u = 0;
  if (v.is_number_unsigned()) {
    u = v.get<std::uint64_t>();
  } else if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < 0) return std::unexpected(mismatch(v, kind, false));
    u = static_cast<std::uint64_t>(i);
  } else {
    return std::unexpected(mismatch(v, kind));
  }
  if (u > max) return std::unexpected(mismatch(v, kind, false));
  return u;
}

// Decodes every element with read and stops at the first failure, prefixing its index. For
// IntegerList, [1, "x"] fails with "element 1: invalid type: string \"x\", ...". An empty array
// gives an empty list.
template <class T, class Read>
std::expected<ArgValue, std::string> as_list(const nlohmann::json& v, ArgKind kind, Read read) {
  if (!v.is_array()) return std::unexpected(mismatch(v, kind));
  std::vector<T> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto item = read(v[i]);
    if (!item) return std::unexpected(fmt::format("element {}: {}", i, item.error()));
    out.push_back(std::move(*item));
  }
  return ArgValue(std::move(out));
}

// Wraps a typed decode result as an ArgValue result, keeping the error text.
template <class T>
std::expected<ArgValue, std::string> lift(std::expected<T, std::string> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  return ArgValue(*value);
}

// Checks one JSON value against one argument kind and stores it in the matching ArgValue
// alternative; Unsigned, Unsigned32 and Byte all keep a uint64 and differ only in the cap.
std::expected<ArgValue, std::string> decode_value(const nlohmann::json& v, ArgKind kind) {
  constexpr auto kU64 = std::numeric_limits<std::uint64_t>::max();
  switch (kind) {
    case K::String:
      if (!v.is_string()) return std::unexpected(mismatch(v, kind));
      return ArgValue(v.get<std::string>());
    case K::Integer:
      return lift(as_int64(v, kind));
    case K::Unsigned:
      return lift(as_uint64(v, kind, kU64));
    case K::Unsigned32:
      return lift(as_uint64(v, kind, 4294967295u));
    case K::Byte:
      return lift(as_uint64(v, kind, 255u));
    case K::Number:
      // Any JSON number passes, including integers, and is read as a double.
      if (!v.is_number()) return std::unexpected(mismatch(v, kind));
      return ArgValue(v.get<double>());
    case K::Boolean:
      if (!v.is_boolean()) return std::unexpected(mismatch(v, kind));
      return ArgValue(v.get<bool>());
    case K::IntegerList:
      return as_list<std::int64_t>(v, kind, [](const nlohmann::json& e) { return as_int64(e, K::Integer); });
    case K::UnsignedList:
      return as_list<std::uint64_t>(v, kind, [&](const nlohmann::json& e) { return as_uint64(e, K::Unsigned, kU64); });
    case K::StringList:
      return as_list<std::string>(v, kind, [](const nlohmann::json& e) -> std::expected<std::string, std::string> {
        if (!e.is_string()) return std::unexpected(mismatch(e, K::String));
        return e.get<std::string>();
      });
    case K::Object:
    // These kinds only check for an object; the JSON is kept as is, and the body reads the fields
    // itself.
    case K::ListQuery:
    case K::PairAgentInput:
    case K::RuleSet:
      if (!v.is_object()) return std::unexpected(mismatch(v, kind));
      return ArgValue(v);
    case K::AnyValue:
      // AnyValue takes null too: a required AnyValue key sent as null, such as session, reaches
      // the body as JSON null.
      return ArgValue(v);
    case K::Disposal: {
      if (!v.is_string()) return std::unexpected(mismatch(v, kind));
      // Only words base::parse_disposal accepts pass; a string it rejects is a value error, not a
      // type error.
      const auto d = base::parse_disposal(v.get_ref<const std::string&>());
      if (!d) return std::unexpected(mismatch(v, kind, false));
      return ArgValue(*d);
    }
  }
  // Reached only for a kind outside the enumerators handled above.
  return std::unexpected(mismatch(v, kind));
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// Steps that need nothing but the invoke and the store: state, arguments,
// body. Runs on the command thread for a sync command, in the task otherwise.
void run_command(AppHandle& app, const CommandSpec& spec, const CommandBodies& bodies, Invoke& invoke) {
  // Stays null for rows whose last column is false, so those bodies must not touch call.state.
  std::shared_ptr<AppState> state;
  if (spec.takes_state) {
    state = app.state().get<AppState>();
    // State is looked up on each run, so a command arriving before the state is stored is rejected
    // rather than run.
    if (!state) {
      invoke.answer.reject(state_not_managed_text(spec.name));
      return;
    }
  }
  // Arguments are decoded before the body lookup, so a bad argument is reported even for a command
  // with no body yet.
  auto args = decode_arguments(spec, invoke);
  if (!args) {
    invoke.answer.reject(std::move(args.error()));
    return;
  }
  // A table row with no registered body is answered with the not-built message instead of being
  // treated as unknown.
  const CommandBody* body = bodies.find(spec.name);
  if (body == nullptr) {
    invoke.answer.reject(not_built_text(spec.name));
    return;
  }
  // The call holds its own shared pointer to AppState, keeping the state alive while the body
  // runs.
  CommandCall call{app, spec, std::move(state), std::move(*args)};
  try {
    auto result = (*body)(call);
    if (result) {
      // Only a successful body result is dumped; error text from the body is sent unchanged as the
      // rejection.
      invoke.answer.resolve(dump_answer(*result));
    } else {
      invoke.answer.reject(std::move(result.error()));
    }
  } catch (const std::exception& e) {
    // Nothing thrown leaves the command: the page gets the failure instead.
    invoke.answer.reject(fmt::format("The command {} failed: {}", spec.name, e.what()));
  }
}

}  // namespace

// Built once on first use; a function-local static is initialised safely even if several threads
// call this at once.
const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = build_table();
  return table;
}

// Binary search over the sorted table; lower_bound gives the first row not less than name, so the
// exact-equality check is still needed.
const CommandSpec* find_command(std::string_view name) {
  const auto& table = command_table();
  const auto it = std::lower_bound(table.begin(), table.end(), name,
                                   [](const CommandSpec& spec, std::string_view n) { return spec.name < n; });
  return it != table.end() && it->name == name ? &*it : nullptr;
}

// Appends without checking for duplicates; decode_arguments adds each spec key once, in table
// order.
void CommandArgs::add(std::string_view key, ArgValue value) { values_.emplace_back(std::string(key), std::move(value)); }

// Linear scan in decoding order; an absent or null optional, stored as monostate, reads as
// nullptr, the same as a key never added.
const ArgValue* CommandArgs::find(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return std::holds_alternative<std::monostate>(v) ? nullptr : &v;
  }
  return nullptr;
}

// Rebuilds the decoded arguments as one ordered object whose keys follow decoding order, with
// absent optionals written as null.
nlohmann::ordered_json CommandArgs::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [key, value] : values_) {
    out[key] = std::visit(
        [](const auto& v) -> nlohmann::ordered_json {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::monostate>) {
            return nullptr;
          } else if constexpr (std::is_same_v<V, base::Disposal>) {
            return std::string(base::disposal_word(v));
          } else if constexpr (std::is_same_v<V, nlohmann::json>) {
            // nlohmann::json and ordered_json are different basic_json types, so the value crosses
            // by dump and parse; the replace handler keeps invalid UTF-8 from throwing.
            return nlohmann::ordered_json::parse(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
          } else {
            return v;
          }
        },
        value);
  }
  return out;
}

// Setting a name that already has a body replaces it, so a later registration wins.
void CommandBodies::set(std::string_view name, CommandBody body) { bodies_[std::string(name)] = std::move(body); }

// Returns a pointer into the map, valid as long as this CommandBodies is kept unchanged.
const CommandBody* CommandBodies::find(std::string_view name) const {
  const auto it = bodies_.find(name);
  return it == bodies_.end() ? nullptr : &it->second;
}

// Gathers every group's bodies into one registry; because set overwrites, a name registered by two
// groups keeps the later group's body.
CommandBodies CommandBodies::built_in() {
  CommandBodies bodies;
  add_application_bodies(bodies);
  add_about_bodies(bodies);
  add_agent_bodies(bodies);
  add_agent_catalog_bodies(bodies);
  add_agent_poll_bodies(bodies);
  add_agent_folder_bodies(bodies);
  add_compare_bodies(bodies);
  add_duplicate_result_bodies(bodies);
  add_job_bodies(bodies);
  add_library_bodies(bodies);
  add_library_list_bodies(bodies);
  add_local_agent_bodies(bodies);
  add_safe_delete_queue_bodies(bodies);
  return bodies;
}

// Walks the spec's arguments in order and stops at the first problem. A bytes payload fails only
// for commands that declare at least one argument, so argument-free commands accept it. Arguments
// that are not a JSON object count as every key missing. A missing optional key, or one sent as
// null, is stored as monostate. A required key sent as null goes to decode_value, which rejects it
// for every kind except AnyValue.
std::expected<CommandArgs, std::string> decode_arguments(const CommandSpec& spec, const Invoke& invoke) {
  CommandArgs args;
  const nlohmann::json& object = invoke.arguments();
  for (const ArgSpec& arg : spec.args) {
    if (invoke.is_bytes()) {
      return std::unexpected(invalid_args(
          arg.key, spec.name,
          fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", spec.name,
                      arg.key)));
    }
    const nlohmann::json* value = nullptr;
    if (object.is_object()) {
      const auto it = object.find(std::string(arg.key));
      if (it != object.end()) value = &*it;
    }
    if (value == nullptr || (value->is_null() && arg.optional)) {
      if (!arg.optional) {
        return std::unexpected(invalid_args(
            arg.key, spec.name, fmt::format("command {} missing required key {}", spec.name, arg.key)));
      }
      args.add(arg.key, std::monostate{});
      continue;
    }
    auto decoded = decode_value(*value, arg.kind);
    if (!decoded) return std::unexpected(invalid_args(arg.key, spec.name, decoded.error()));
    args.add(arg.key, std::move(*decoded));
  }
  return args;
}

// Public wrappers let other command files build messages in the same format as this decoder.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return invalid_args(key, command, reason);
}

// Same wording as mismatch, but with free-form expected text for callers checking nested fields.
std::string invalid_type_text(const nlohmann::json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found_text(found), expected);
}

std::string state_not_managed_text(std::string_view command) {
  return fmt::format(
      "state not managed for field `state` on command `{}`. The application's state must be handed to the state "
      "store before this command is used; the program is still starting.",
      command);
}

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

std::string not_built_text(std::string_view command) {
  return fmt::format("The command {} is not built yet.", command);
}

// Bodies sit behind a shared pointer to const so posted tasks can keep them alive and read them
// from other threads.
Dispatcher::Dispatcher(CommandBodies bodies) : bodies_(std::make_shared<const CommandBodies>(std::move(bodies))) {}

// Returns false only for an unknown name, leaving the invoke untouched and unanswered for the
// caller; true means the invoke was answered here or handed to a task that will answer it.
bool Dispatcher::dispatch(AppHandle& app, Invoke& invoke) const {
  const CommandSpec* spec = find_command(invoke.name);
  if (spec == nullptr) return false;
  // Sync rows run on the calling thread, and the answer is set before dispatch returns.
  if (spec->runs == CommandRuns::Sync) {
    run_command(app, *spec, *bodies_, invoke);
    return true;
  }
  // Task bodies may block (databases, files, other programs), so they run on
  // the blocking pool and never hold a thread that sync commands or the
  // bridge need. std::function wants a copyable callable: the move-only
  // invoke travels behind a shared pointer.
  auto moved = std::make_shared<Invoke>(std::move(invoke));
  // Each task keeps its own reference to the bodies, so they outlive the dispatcher if need be.
  auto bodies = bodies_;
  // The task captures only a pointer, so the AppHandle must outlive every posted command.
  AppHandle* handle = &app;
  const bool posted = app.executor().blocking().post(
      [handle, spec, bodies, moved] { run_command(*handle, *spec, *bodies, *moved); });
  // If the pool refuses the task, the moved invoke is rejected here so the page still gets an
  // answer.
  if (!posted) moved->answer.reject(fmt::format("The program is closing; the command {} did not run.", spec->name));
  return true;
}

bool dispatch_command(AppHandle& app, Invoke& invoke) {
  // A single Dispatcher, built on first call and shared by every later dispatch.
  static const Dispatcher dispatcher;
  return dispatcher.dispatch(app, invoke);
}

}  // namespace morvane::desktop
