#include "morvane/desktop/agents/agent_key_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "morvane/base/files/file_util.h"
#include "morvane/base/text/pem.h"

namespace morvane::desktop {

std::expected<std::filesystem::path, std::string> write_agent_key(const std::filesystem::path& data_folder,
                                                                  std::string_view file_name,
                                                                  std::span<const std::uint8_t> key_der) {
  const auto folder = data_folder / kAgentCredentialsFolder;
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    std::filesystem::create_directories(data_folder, ec);
    if (ec) return std::unexpected(ec.message());
    // Owner only from the start; an existing folder keeps what it has.
    if (::mkdir(folder.c_str(), 0700) == 0) {
      // mkdir's mode passes through the umask; the folder is 0700 whatever it is.
      if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected(base::errno_text(errno));
    } else if (errno != EEXIST) {
      return std::unexpected(base::errno_text(errno));
    }
  }
  const auto path = folder / file_name;
  if (auto written = base::atomic_write_file(path, base::encode_pem(kPrivateKeyPemLabel, key_der), 0600); !written) {
    return std::unexpected(written.error());
  }
  return path;
}

}  // namespace morvane::desktop
