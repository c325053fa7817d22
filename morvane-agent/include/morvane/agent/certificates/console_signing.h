// Console certificates: the agent's CA signs the PKCS#10 request that a
// console (the desktop, or a peer agent pairing as one) sends with Enroll or
// RenewCertificate, for client authentication over 90 days.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/agent/certificates/tls_material.h"
#include "morvane/agent/errors/agent_error.h"
#include "morvane/base/time/clock.h"

namespace morvane::agent {

inline constexpr std::string_view kInvalidConsoleRequest = "invalid console certificate signing request";

struct SignedConsoleCertificate {
  std::string certificate_pem;  // CR LF PEM, one CERTIFICATE item
  std::vector<std::uint8_t> certificate_der;
  std::int64_t expires_at = 0;  // notAfter, whole Unix seconds
};

// Reads the CA key from `material.ca_key_path` at every call and refuses a
// key that is not that of `material.ca_certificate_pem`, so a set replaced
// on disk while the agent runs never issues certificates its listener does
// not trust. The certificate keeps the request's subject, public key and
// subjectAltName, gets digitalSignature and clientAuth whatever was asked,
// never basicConstraints, and is valid from five minutes before the clock's
// reading (whole seconds) to 90 days after it.
//
// Any fault of the request fails with kInvalidConsoleRequest as the message
// and the reason as its cause; a request that asks for an extension other
// than subjectAltName, keyUsage, extendedKeyUsage and basicConstraints, or
// for a purpose outside the seven of RFC 5280, is such a fault. A missing or
// unreadable CA key is the system's error (kind Io, its errno).
AgentResult<SignedConsoleCertificate> sign_console_csr(const TlsMaterial& material, std::string_view csr_pem,
                                                       const base::WallClock& clock = base::system_wall_clock());

}  // namespace morvane::agent
