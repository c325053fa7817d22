// The agent's one error value: a message, a kind and a chain of causes.
//
// A step that fails on a lower error wraps it with its own message ("lock
// the agent database writer") and keeps the lower text as a cause. The kind
// and the code travel up unchanged, so a database failure deep inside a
// wrapped error is still recognised as one (the request gate answers those
// as a temporarily unavailable database). Shown alone, an error is its
// message (per-file reasons, refusals); in full it is the message followed
// by ": " and each cause in turn.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "morvane/catalog/database/catalog_error.h"

namespace morvane::agent {

enum class AgentErrorKind {
  Other,
  Database,  // SQLite; code() is its extended result code
  Io,        // the operating system; code() is errno
  Json,
  Image,
  ExifTool,
  NotFound,  // the thing asked for is gone (a file, a row)
};

class AgentError {
 public:
  static AgentError other(std::string message) { return AgentError(AgentErrorKind::Other, std::move(message), 0); }
  static AgentError not_found(std::string message) {
    return AgentError(AgentErrorKind::NotFound, std::move(message), 0);
  }
  // `message` is the operating system's text for `err` when empty.
  static AgentError io(int err, std::string message = {});
  // Shown as the catalogue shows its database errors: "database error: ...".
  static AgentError database(int sqlite_code, std::string_view message);
  // Same kind and code; the message is the catalogue error's display text.
  static AgentError from_catalog(const catalog::CatalogError& error);

  // This error as the cause of a new one with `message`; kind and code stay.
  AgentError wrap(std::string message) &&;
  AgentError wrap(std::string message) const& { return AgentError(*this).wrap(std::move(message)); }

  AgentErrorKind kind() const { return kind_; }
  int code() const { return code_; }
  bool is_database() const { return kind_ == AgentErrorKind::Database; }
  const std::string& message() const { return message_; }
  // Outermost first.
  const std::vector<std::string>& causes() const { return causes_; }
  // The message and every cause joined by ": ".
  std::string full_text() const;

  // The catalogue's kind when this error came from the catalogue library (or
  // has the same meaning); none for the agent's own kinds.
  std::optional<catalog::CatalogErrorKind> catalog_kind() const;

 private:
  AgentError(AgentErrorKind kind, std::string message, int code)
      : kind_(kind), code_(code), message_(std::move(message)) {}

  AgentErrorKind kind_;
  int code_;
  std::string message_;
  std::vector<std::string> causes_;
};

template <class T>
using AgentResult = std::expected<T, AgentError>;

// A catalogue result as an agent result, optionally wrapped with a step's
// own message.
template <class T>
AgentResult<T> from_catalog(catalog::CatalogResult<T>&& result) {
  if (result) {
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*result);
  }
  return std::unexpected(AgentError::from_catalog(result.error()));
}

inline std::unexpected<AgentError> fail(AgentError error) { return std::unexpected(std::move(error)); }
inline std::unexpected<AgentError> fail(const catalog::CatalogError& error) {
  return std::unexpected(AgentError::from_catalog(error));
}

}  // namespace morvane::agent
