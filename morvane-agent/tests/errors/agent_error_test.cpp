/*
 * Tests that AgentError, built from a catalog error or an errno, keeps the first error's kind and
 * code through any number of wraps. message() returns the newest wrap, causes() holds the earlier
 * texts, and full_text joins them all with ": ".
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>

#include "morvane/agent/errors/agent_error.h"

using namespace morvane;
using agent::AgentError;
using agent::AgentErrorKind;

TEST(AgentError, WrappingKeepsKindCodeAndCausesInOrder) {
  const auto busy = catalog::CatalogError::db(SQLITE_BUSY, "database is locked");
  // The outer wrap becomes message(). The inner wrap and then the catalog text become causes, so
  // full_text shows three parts, newest first.
  AgentError error = AgentError::from_catalog(busy).wrap("read the consoles").wrap("authorize console c1");

  EXPECT_EQ(error.message(), "authorize console c1");
  EXPECT_EQ(error.full_text(), "authorize console c1: read the consoles: database error: database is locked");
  EXPECT_TRUE(error.is_database());
  EXPECT_EQ(error.code(), SQLITE_BUSY);
  EXPECT_EQ(error.catalog_kind(), catalog::CatalogErrorKind::Db);
  ASSERT_EQ(error.causes().size(), 2u);
  EXPECT_EQ(error.causes()[0], "read the consoles");
}

TEST(AgentError, EveryCatalogKindStaysReadable) {
  using catalog::CatalogError;
  using catalog::CatalogErrorKind;
  // One error of each catalog kind. Only db and io take a code argument, so the loop also checks
  // that the code passes through for kinds built without one.
  const CatalogError errors[] = {CatalogError::db(SQLITE_CORRUPT, "x"), CatalogError::io(EACCES, "x"),
                                 CatalogError::json("x"),        CatalogError::image("x"),
                                 CatalogError::exiftool("x"),    CatalogError::other("x")};
  for (const auto& e : errors) {
    const AgentError wrapped = AgentError::from_catalog(e).wrap("step");
    EXPECT_EQ(wrapped.catalog_kind(), e.kind);
    EXPECT_EQ(wrapped.code(), e.code);
    // After a single wrap, the first cause is the catalog error's own text.
    EXPECT_EQ(wrapped.causes().front(), e.to_string());
  }
  // An error not built from a catalog error reports no catalog kind.
  EXPECT_EQ(AgentError::not_found("gone").catalog_kind(), std::nullopt);
}

TEST(AgentError, IoErrorTakesTheSystemTextWhenNoneIsGiven) {
  // io(ENOENT) gets no message of its own, so the system text for the errno becomes the last part
  // of full_text.
  const AgentError error = AgentError::io(ENOENT).wrap("create agent state directory /x");
  EXPECT_EQ(error.kind(), AgentErrorKind::Io);
  EXPECT_EQ(error.full_text(), "create agent state directory /x: No such file or directory");
}
