// The error of the whole catalogue library: six kinds, each shown with its
// fixed prefix. Callers branch on the kind, never on the text.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace morvane::catalog {

enum class CatalogErrorKind { Db, Io, Json, Image, ExifTool, Other };

inline constexpr std::string_view kOperationCancelled = "operation cancelled";

struct CatalogError {
  CatalogErrorKind kind = CatalogErrorKind::Other;
  // The detail after the prefix: SQLite's message, the OS message, ...
  std::string text;
  // SQLite's extended result code for Db, errno for Io; 0 otherwise.
  int code = 0;

  static CatalogError db(int sqlite_code, std::string message) {
    return {CatalogErrorKind::Db, std::move(message), sqlite_code};
  }
  static CatalogError io(int err, std::string message) { return {CatalogErrorKind::Io, std::move(message), err}; }
  static CatalogError json(std::string message) { return {CatalogErrorKind::Json, std::move(message), 0}; }
  static CatalogError image(std::string message) { return {CatalogErrorKind::Image, std::move(message), 0}; }
  static CatalogError exiftool(std::string message) { return {CatalogErrorKind::ExifTool, std::move(message), 0}; }
  static CatalogError other(std::string message) { return {CatalogErrorKind::Other, std::move(message), 0}; }
  static CatalogError cancelled() { return other(std::string(kOperationCancelled)); }

  bool is_cancelled() const { return kind == CatalogErrorKind::Other && text == kOperationCancelled; }

  // "database error: ...", "i/o error: ...", "json error: ...",
  // "image error: ...", "exiftool: ...", or the text alone for Other.
  std::string to_string() const {
    switch (kind) {
      case CatalogErrorKind::Db: return "database error: " + text;
      case CatalogErrorKind::Io: return "i/o error: " + text;
      case CatalogErrorKind::Json: return "json error: " + text;
      case CatalogErrorKind::Image: return "image error: " + text;
      case CatalogErrorKind::ExifTool: return "exiftool: " + text;
      case CatalogErrorKind::Other: break;
    }
    return text;
  }
};

template <class T>
using CatalogResult = std::expected<T, CatalogError>;

}  // namespace morvane::catalog
