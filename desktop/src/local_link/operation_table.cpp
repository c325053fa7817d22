/*
 * Keeps a fixed table of the local operations, each with a folder scope and a method, and looks
 * names up in it. A name found in the table gets its row. Any other name that starts with the
 * vault prefix and has more after it gets an unlisted row with no folder scope and the call
 * method. Every other name gets nullopt.
 */
#include "morvane/desktop/local_link/operation_table.h"

#include <algorithm>
#include <array>

namespace morvane::desktop {

namespace {

using enum LocalFolderScope;
using enum LocalMethod;

// Lookup scans this array from the front, so a repeated name would always answer with its first
// row; local_operations() exposes the rows in this same order.
constexpr std::array kOperations = {
    LocalOperation{"folders", none, call},
    LocalOperation{"get_file", library, call},
    LocalOperation{"files_by_uuid", library, call},
    LocalOperation{"file_by_uuid", library, call},
    LocalOperation{"list_files", library, call},
    LocalOperation{"period_counts", library, call},
    LocalOperation{"list_file_ids", library, call},
    LocalOperation{"consolidation_ids", library, call},
    LocalOperation{"missing_ids", library, call},
    LocalOperation{"consolidation", library, call},
    LocalOperation{"move_to_logical", library, call},
    LocalOperation{"remove_missing", library, call},
    LocalOperation{"list_issues", library, call},
    LocalOperation{"list_missing", library, call},
    LocalOperation{"date_tree", library, call},
    LocalOperation{"stats", library, call},
    LocalOperation{"list_sources", library, call},
    LocalOperation{"pipelines", library, call},
    LocalOperation{"swap", library, call},
    LocalOperation{"subscribe", none, call},
    LocalOperation{"unsubscribe", none, call},
    LocalOperation{"resync", none, call},
    LocalOperation{"integrity", none, call},
    LocalOperation{"peers", none, call},
    LocalOperation{"pair_peer", none, call},
    LocalOperation{"import_check", library, run},
    LocalOperation{"import_run", library, run},
    LocalOperation{"duplicate_scan", library, run},
    LocalOperation{"search_by_file", library, run},
    LocalOperation{"find_similar", library, run},
    LocalOperation{"apply_rules", library, run},
};

constexpr std::string_view kVaultPrefix = "vault_";

}  // namespace

std::span<const LocalOperation> local_operations() { return kOperations; }

std::optional<LocalOperation> find_local_operation(std::string_view name) {
  const auto found = std::ranges::find(kOperations, name, &LocalOperation::name);
  if (found != kOperations.end()) return *found;
  // The strict length check turns away the bare prefix: "vault_" alone gives nullopt, while
  // "vault_x" gets a row of its own.
  if (name.size() > kVaultPrefix.size() && name.starts_with(kVaultPrefix)) return LocalOperation{name, none, call};
  return std::nullopt;
}

}  // namespace morvane::desktop
