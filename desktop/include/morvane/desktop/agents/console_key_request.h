// A new private key for this console and the certificate request that asks
// an agent to certify it: an ECDSA P-256 key (held as PKCS #8 DER only until
// the caller writes it) and a PKCS #10 request signed with it, whose subject
// common name and only subject alternative name (a DNS name) are
// "console-<console id>". The request asks for no other extension: the
// agent's signer refuses what it does not know.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::desktop {

struct ConsoleKeyRequest {
  std::vector<std::uint8_t> private_key_der;  // PKCS #8, unencrypted
  std::string csr_pem;                        // "-----BEGIN CERTIFICATE REQUEST-----" ...
};

// Fails with OpenSSL's own text for the step that failed.
std::expected<ConsoleKeyRequest, std::string> make_console_key_request(std::string_view console_id);

}  // namespace morvane::desktop
