// Making a folder's processing be done again. A reset discards chosen kinds
// of results for a whole folder; a retry clears the failure marks (and user
// skips) of a folder's failed files. Neither reads a file or processes
// anything: the next scan does the work, driven by the cleared state.
// Callers hold the catalogue writer lock for the whole call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/database/database.h"

namespace morvane::catalog {

// Which results of a folder to discard. A present local file is a row of the
// folder with availability 'local' that is not missing.
struct ProcessingReset {
  bool metadata = false;      // capture metadata of present local files: "pending" again
  bool hashes = false;        // content links of present local files, and their fingerprints
  bool fingerprints = false;  // fingerprints of the present local files' current contents
  bool thumbnails = false;    // every thumbnail of the folder, files and rows, and recorded failures
};

// The switches a scan request's refresh mode asks for: "scan" (or none)
// nothing, "thumbnails", "metadata", "hashes" and "fingerprints" (both
// hashes and fingerprints), "all".
ProcessingReset processing_reset_for_refresh(std::string_view mode);

// Discards the chosen results of the folder so the next scan recomputes
// them. Thumbnail files are removed from the store below `thumbnail_root`
// first; the two thumbnail statements then run in one transaction; the
// other steps commit statement by statement, and a failure skips the later
// steps. Shared rows are shared: a metadata row or fingerprint of bytes that
// another folder also holds is reset for that folder too.
CatalogResult<void> reset_folder_processing(Database& db, std::int64_t folder_id, const ProcessingReset& reset,
                                            const std::filesystem::path& thumbnail_root);

// Clears, in one transaction, the failure marks of every failed, skipped or
// missing file of the folder (or of the one file with `file_uuid`; the empty
// text means every file) and returns how many files it chose. Only files
// with a metadata row are chosen. `missing_at` is never cleared here.
CatalogResult<std::int64_t> retry_failed_files(Database& db, std::int64_t folder_id, std::string_view file_uuid);

}  // namespace morvane::catalog
