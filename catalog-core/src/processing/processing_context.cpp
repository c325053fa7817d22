// Error entries of a processing run and the conversion of foreign errors
// into the catalogue's Other kind. An entry is never pushed for work that
// is being cancelled or skipped: those "failures" are the stop itself.
#include "morvane/catalog/processing/processing_context.h"

namespace morvane::catalog {

bool record_file_error_text(const FileErrorSink& sink, std::string_view kind, std::string_view path,
                            std::string_view message) {
  if (scan_cancel_requested()) return true;
  if (!sink) return false;
  sink(FileErrorEntry{std::string(path), std::string(message), std::string(kind)});
  return false;
}

void record_file_error(const FileErrorSink& sink, std::string_view kind, std::string_view path,
                       const CatalogError& error) {
  if (!sink || scan_cancel_requested()) return;
  record_file_error_text(sink, kind, path, error.to_string());
}

std::optional<std::size_t> processing_algo_index(std::string_view name) {
  for (std::size_t i = 0; i < kProcessingAlgoNames.size(); ++i) {
    if (kProcessingAlgoNames[i] == name) return i;
  }
  return std::nullopt;
}

CatalogError to_catalog_other_error(const CatalogError& error) { return CatalogError::other(error.to_string()); }
CatalogError to_catalog_other_error(const std::error_code& error) { return CatalogError::other(error.message()); }
CatalogError to_catalog_other_error(const std::exception& error) { return CatalogError::other(error.what()); }
CatalogError to_catalog_other_error(std::string_view text) { return CatalogError::other(std::string(text)); }

}  // namespace morvane::catalog
