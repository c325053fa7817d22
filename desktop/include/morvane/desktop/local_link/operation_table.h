// The operations of the local catalogue service that the desktop sends, and
// for each whether the request carries the library's folder list (catalogue
// requests) or none (requests about agents, peers and the vault), and
// whether it is a long operation that goes through run_local_operation.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace morvane::desktop {

enum class LocalFolderScope {
  library,  // the folder list from the library's reconciliation
  none,     // an empty list
};

enum class LocalMethod {
  call,  // one answer (local_call)
  run,   // progress and an answer (run_local_operation)
};

struct LocalOperation {
  std::string_view name;
  LocalFolderScope folders;
  LocalMethod method;
};

// Every named operation, in no particular order.
std::span<const LocalOperation> local_operations();

// The operation's row; the vault operations ("vault_" and a name) are
// single-answer requests without folders. Nullopt for a name the desktop
// never sends.
std::optional<LocalOperation> find_local_operation(std::string_view name);

}  // namespace morvane::desktop
