/*
 * Checks the helpers that report per-file errors and the fixed positions of the algorithms.
 * record_file_error and record_file_error_text pass each entry to the sink unless the current unit
 * of work was asked to skip or the scan was cancelled; in those two cases they push nothing and
 * return true. to_catalog_other_error turns foreign errors into the Other kind while keeping their
 * text.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "morvane/catalog/processing/processing_context.h"

using namespace morvane::catalog;

TEST(ProcessingErrors, EntriesReachTheSinkUnlessTheWorkIsStopping) {
  std::vector<FileErrorEntry> seen;
  FileErrorSink sink = [&](const FileErrorEntry& e) { seen.push_back(e); };

  // The stored message is the error's rendered text, so an image error arrives with the "image
  // error: " prefix in front of its own words.
  record_file_error(sink, "decode", "/m/a.jpg", CatalogError::image("bad marker"));
  EXPECT_FALSE(record_file_error_text(sink, "content", "/m/b.jpg", "short read"));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (FileErrorEntry{"/m/a.jpg", "image error: bad marker", "decode"}));
  EXPECT_EQ(seen[1], (FileErrorEntry{"/m/b.jpg", "short read", "content"}));

  // No sink: nothing happens, and it is not a stop.
  EXPECT_FALSE(record_file_error_text(FileErrorSink{}, "metadata", "/m/c.jpg", "x"));

  // A skipped unit of work and a cancelled scan push nothing.
  ScanContext ctx{make_cancel_flag(), std::make_shared<InFlightFile>("/m/d.jpg", "", 1)};
  // The record calls are never given ctx, so they can see the skip request and the cancel flag
  // only through this scope.
  ScanContextScope scope(ctx);
  ctx.unit->skip_requested = true;
  EXPECT_TRUE(record_file_error_text(sink, "thumbnail", "/m/d.jpg", "x"));
  // A cancelled error pushes nothing even with only the skip set, which the unchanged count of two
  // at the end shows.
  record_file_error(sink, "thumbnail", "/m/d.jpg", CatalogError::cancelled());
  // The skip is cleared first so that the cancel flag alone is what stops the next call.
  ctx.unit->skip_requested = false;
  ctx.cancel->store(true);
  EXPECT_TRUE(record_file_error_text(sink, "thumbnail", "/m/d.jpg", "x"));
  EXPECT_EQ(seen.size(), 2u);
}

TEST(ProcessingErrors, ForeignErrorsBecomeOtherWithTheirText) {
  EXPECT_EQ(to_catalog_other_error(CatalogError::io(5, "disk gone")).to_string(), "i/o error: disk gone");
  EXPECT_EQ(to_catalog_other_error(CatalogError::io(5, "disk gone")).kind, CatalogErrorKind::Other);
  EXPECT_EQ(to_catalog_other_error(std::runtime_error("lock broke")).text, "lock broke");
  EXPECT_EQ(to_catalog_other_error(std::make_error_code(std::errc::permission_denied)).text,
            std::make_error_code(std::errc::permission_denied).message());
}

TEST(ProcessingCounters, AlgorithmPositionsFollowTheFixedOrder) {
  EXPECT_EQ(processing_algo_index("blake3"), 0u);
  EXPECT_EQ(processing_algo_index("sscd"), 6u);
  EXPECT_EQ(processing_algo_index("vdino"), 9u);
  // The lookup is case-sensitive: "PDQ" has no position although "pdq" is a known name.
  EXPECT_EQ(processing_algo_index("PDQ"), std::nullopt);
  EXPECT_EQ(processing_algo_index("md5"), std::nullopt);
}
