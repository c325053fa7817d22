// The sqlite3 shell and find(1), for tests that compare a figure with what
// the standard tools compute on their own.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "morvane/catalog/tools/tool_runner.h"

namespace morvane::catalog::testing {

// Runs the program (absolute path first) and answers its standard output;
// a failure to run or a non-zero exit fails the test.
inline std::string run_program_output(const std::vector<std::string>& argv) {
  auto out = run_tool({argv[0], {argv.begin() + 1, argv.end()}}, std::nullopt, 60);
  EXPECT_TRUE(out) << out.error().to_string();
  if (!out) return {};
  EXPECT_EQ(out->exit_code, 0u) << out->standard_error;
  return out->standard_output;
}

// What the sqlite3 shell prints for the statement on the database.
inline std::string sqlite3_output(const std::filesystem::path& database, const std::string& sql) {
  return run_program_output({"/usr/bin/sqlite3", database.string(), sql});
}

}  // namespace morvane::catalog::testing
