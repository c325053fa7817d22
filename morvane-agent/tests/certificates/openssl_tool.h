// The real openssl command for the certificate tests: what it says about the
// files the agent writes is the check, not our own reading of them.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "morvane/base/crypto/sha256.h"
#include "morvane/base/process/process.h"
#include "morvane/base/text/hex.h"

namespace morvane::agent::testing_support {

// Standard output of `program arguments...`, fed `input`; the failure text
// holds both outputs when the program does not exit with 0.
inline std::expected<std::string, std::string> run_tool(const std::string& program, std::vector<std::string> arguments,
                                                        std::optional<std::string> input = std::nullopt) {
  auto run = base::run_process({program, std::move(arguments)}, std::move(input), {});
  if (!run) return std::unexpected(run.error().message);
  if (run->end != base::ProcessEnd::Exited || run->exit_code != 0) {
    return std::unexpected(program + " failed (" + std::to_string(run->exit_code) + "): " + run->out + run->err);
  }
  return run->out;
}

inline std::expected<std::string, std::string> openssl(std::vector<std::string> arguments,
                                                       std::optional<std::string> input = std::nullopt) {
  return run_tool(MORVANE_OPENSSL_COMMAND, std::move(arguments), std::move(input));
}

// `openssl x509 -noout -text` of a PEM certificate.
inline std::string certificate_text(const std::string& pem) {
  auto text = openssl({"x509", "-noout", "-text"}, pem);
  return text ? *text : "openssl could not read the certificate: " + text.error();
}

// What `openssl x509 -noout -serial` must print for a certificate whose
// public key is the P-256 key in `public_key_pem`: the first 20 bytes of the
// SHA-256 of the public point, top bit cleared, leading zero bytes dropped.
inline std::expected<std::string, std::string> serial_line_for(const std::string& public_key_pem) {
  auto spki = openssl({"pkey", "-pubin", "-outform", "DER"}, public_key_pem);
  if (!spki) return spki;
  if (spki->size() < 65 || (*spki)[spki->size() - 65] != '\x04') return std::unexpected("not an uncompressed point");
  const base::Sha256Digest digest = base::sha256(std::string_view(*spki).substr(spki->size() - 65));
  std::vector<std::uint8_t> serial(digest.begin(), digest.begin() + 20);
  serial[0] &= 0x7f;
  while (serial.size() > 1 && serial.front() == 0) serial.erase(serial.begin());
  std::string hex = base::to_hex(serial);
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "serial=" + hex + "\n";
}

}  // namespace morvane::agent::testing_support
