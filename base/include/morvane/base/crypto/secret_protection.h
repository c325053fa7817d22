// Secrets kept at rest in a database column (private keys, object-store
// credentials), sealed with AES-256-GCM under a key that lives outside the
// data directory, in a file only its owner can read.
//
// A sealed value is "enc:v1:" followed by base64 of the 12-byte random nonce,
// the ciphertext and the 16-byte tag. The associated data names where the
// value is stored (its table and column), so a sealed value copied into
// another column does not open. A value without the marker is plain text
// kept from before, and reads as it is. A sealed value never falls back to
// plain text: without its key it is an error.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "morvane/base/files/data_dirs.h"

namespace morvane::base {

inline constexpr std::string_view kSealedSecretMarker = "enc:v1:";

// $XDG_CONFIG_HOME/morvane-agent/secret.key for an agent of one user,
// /etc/morvane-agent/secret.key for the system service.
std::filesystem::path secret_key_path(AgentScope scope, const EnvLookup& env = process_env());

// The associated data of a value stored in `table`.`column`.
std::string secret_place(std::string_view table, std::string_view column);

bool is_sealed_secret(std::string_view stored);

// Seals `plain` under the key file, creating the key (32 random bytes, mode
// 0600, in a folder made 0700) when it does not exist yet. An existing key
// file is never replaced.
std::expected<std::string, std::string> seal_secret(const std::filesystem::path& key_file, std::string_view plain,
                                                    std::string_view place);

// The plain text of a stored value: unsealed with the key file when it
// carries the marker (the key is never created here), else the value itself.
std::expected<std::string, std::string> open_secret(const std::filesystem::path& key_file, std::string_view stored,
                                                    std::string_view place);

}  // namespace morvane::base
