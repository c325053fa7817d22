/*
 * Asks exiftool for its version by running it with "-ver" under a deadline in seconds, and answers
 * its trimmed standard output. A nonzero exit becomes an exiftool error that carries its trimmed
 * standard error. A failure to run at all passes the runner's own error through.
 */
#include "morvane/desktop/metadata/exiftool_version.h"

#include "morvane/base/text/utf8.h"
#include "morvane/catalog/tools/tool_runner.h"

namespace morvane::desktop {

catalog::CatalogResult<std::string> exiftool_version(const catalog::ExifToolCommand& location,
                                                     std::uint64_t deadline_secs) {
  catalog::ToolCommand command = catalog::exiftool_process_command(location);
  command.arguments.emplace_back("-ver");
  auto ran = catalog::run_tool(std::move(command), std::string(), deadline_secs);
  if (!ran) return std::unexpected(ran.error());
  if (ran->exit_code != 0) {
    return std::unexpected(catalog::CatalogError::exiftool(
        std::string(base::trim_unicode_whitespace(base::utf8_lossy(ran->standard_error)))));
  }
  return std::string(base::trim_unicode_whitespace(base::utf8_lossy(ran->standard_output)));
}

}  // namespace morvane::desktop
