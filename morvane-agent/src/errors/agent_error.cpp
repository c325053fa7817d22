/*
 * Builds agent errors and converts them to and from catalog errors, keeping kind, code and
 * message. wrap stacks context in front of the current message, and full_text joins the chain.
 */
#include "morvane/agent/errors/agent_error.h"

#include "morvane/base/files/file_util.h"

namespace morvane::agent {

AgentError AgentError::io(int err, std::string message) {
  // An empty message is replaced by the errno text.
  if (message.empty()) message = base::errno_text(err);
  return AgentError(AgentErrorKind::Io, std::move(message), err);
}

// Goes through the catalog conversion, so the kind comes out as Database.
AgentError AgentError::database(int sqlite_code, std::string_view message) {
  return from_catalog(catalog::CatalogError::db(sqlite_code, std::string(message)));
}

AgentError AgentError::from_catalog(const catalog::CatalogError& error) {
  using catalog::CatalogErrorKind;
  AgentErrorKind kind = AgentErrorKind::Other;
  switch (error.kind) {
    case CatalogErrorKind::Db: kind = AgentErrorKind::Database; break;
    case CatalogErrorKind::Io: kind = AgentErrorKind::Io; break;
    case CatalogErrorKind::Json: kind = AgentErrorKind::Json; break;
    case CatalogErrorKind::Image: kind = AgentErrorKind::Image; break;
    case CatalogErrorKind::ExifTool: kind = AgentErrorKind::ExifTool; break;
    case CatalogErrorKind::Other: kind = AgentErrorKind::Other; break;
  }
  // The catalog's full to_string text becomes the message, and its code is kept.
  return AgentError(kind, error.to_string(), error.code);
}

// Callable only on an rvalue. The old message becomes the first cause, so wrapping "open failed"
// with "X cannot be created" gives full_text "X cannot be created: open failed".
AgentError AgentError::wrap(std::string message) && {
  causes_.insert(causes_.begin(), std::move(message_));
  message_ = std::move(message);
  return std::move(*this);
}

std::string AgentError::full_text() const {
  std::string text = message_;
  for (const auto& cause : causes_) {
    text += ": ";
    text += cause;
  }
  return text;
}

std::optional<catalog::CatalogErrorKind> AgentError::catalog_kind() const {
  using catalog::CatalogErrorKind;
  switch (kind_) {
    case AgentErrorKind::Database: return CatalogErrorKind::Db;
    case AgentErrorKind::Io: return CatalogErrorKind::Io;
    case AgentErrorKind::Json: return CatalogErrorKind::Json;
    case AgentErrorKind::Image: return CatalogErrorKind::Image;
    case AgentErrorKind::ExifTool: return CatalogErrorKind::ExifTool;
    case AgentErrorKind::Other: return CatalogErrorKind::Other;
    // NotFound has no catalog counterpart and answers nullopt.
    case AgentErrorKind::NotFound: break;
  }
  return std::nullopt;
}

}  // namespace morvane::agent
