// The agent's own certificate authority and server identity, kept as four
// PEM files in the `certificates` folder of the data directory:
//
//   ca.pem          self-signed CA certificate ("Morvane agent <id>")
//   ca-key.pem      its PKCS#8 key (0600)
//   server.pem      server certificate for the host name, issued by the CA
//   server-key.pem  its PKCS#8 key (0600)
//
// The set is made once and afterwards only loaded. It is made anew only when
// one of the files is absent, and then always as a whole: into a private
// folder beside `certificates`, flushed, and swapped in with one rename, so a
// failure or a crash part-way leaves the previous set in place and a load
// never sees files of two generations. A replaced set is kept under a dated
// name. Every load checks that each key belongs to its certificate and that
// the server certificate was issued by the CA, and refuses a mixed set.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "morvane/agent/errors/agent_error.h"
#include "morvane/base/time/clock.h"

namespace morvane::agent {

// Loaded or made once per start; never changed afterwards and shared
// read-only by the listener set-up and the console-certificate signer.
struct TlsMaterial {
  std::string ca_certificate_pem;
  std::string server_certificate_pem;
  std::string server_key_pem;
  // The CA key stays on disk; signing reads it at every call.
  std::filesystem::path ca_key_path;
};

struct TlsMaterialOptions {
  // Dates the name under which a replaced set is kept.
  const base::WallClock* clock = nullptr;
  // Called for each file of a new set once it is created and before its
  // content is written; a non-zero errno fails that write as if the system
  // had. For tests.
  std::function<int(const std::filesystem::path& file)> before_write;
};

inline constexpr std::string_view kCertificatesFolder = "certificates";
inline constexpr std::string_view kCertificatesLockFile = "certificates.lock";
inline constexpr std::string_view kCaCertificateFile = "ca.pem";
inline constexpr std::string_view kCaKeyFile = "ca-key.pem";
inline constexpr std::string_view kServerCertificateFile = "server.pem";
inline constexpr std::string_view kServerKeyFile = "server-key.pem";

// Loads the set, or makes a new one when a file is absent: "not found" (a
// dangling link included) or a name that is not a regular file. Any other
// error reading a path's information stops here with its text rather than
// replacing the CA. Holds the OFD writer lock on `certificates.lock` in the
// data directory across the check and the creation, so two callers never
// make two sets. `agent_id` goes into the CA's common name, `host_name` into
// the server certificate's common name and first subjectAltName (an
// iPAddress when it parses as an address, else a dNSName).
AgentResult<std::shared_ptr<const TlsMaterial>> load_or_create_tls_material(const std::filesystem::path& data_directory,
                                                                            std::string_view agent_id,
                                                                            std::string_view host_name,
                                                                            const TlsMaterialOptions& options = {});

// The SHA-256 of the DER of the first certificate in `server_certificate_pem`
// (other PEM items before it are skipped), as 64 lower-case hex digits.
// Fails with "the persisted server certificate is not valid PEM".
AgentResult<std::string> server_certificate_fingerprint(std::string_view server_certificate_pem);

}  // namespace morvane::agent
