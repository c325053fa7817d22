// The console's private keys, one PEM file per key in the data folder's
// `agent-credentials` folder. Whoever reads a key can act as this console
// towards its agent, so the folder is made 0700 and every key file 0600,
// and a file is replaced whole (a reader never sees half a key).
//
// Pairing names its file after the console id it made ("<console
// id>.key.pem"); a certificate renewal adds a new UUID ("<console
// id>-<uuid>.key.pem"), so a renewed key never replaces the key still in use. The caller stores the returned path as `key_path`.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace morvane::desktop {

inline constexpr std::string_view kAgentCredentialsFolder = "agent-credentials";
inline constexpr std::string_view kPrivateKeyPemLabel = "PRIVATE KEY";

// Writes the PKCS #8 key bytes as one PEM block (64-character base64 lines,
// every line ending with CR LF, no headers) to `file_name` in
// `data_folder`/agent-credentials, creating the folders when missing, and
// answers the file's full path. Fails with the system's text when a folder
// cannot be made or the file cannot be written; nothing is written when the
// folder cannot be made.
std::expected<std::filesystem::path, std::string> write_agent_key(const std::filesystem::path& data_folder,
                                                                  std::string_view file_name,
                                                                  std::span<const std::uint8_t> key_der);

}  // namespace morvane::desktop
