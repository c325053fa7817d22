// Test certificates made with the real openssl command: a self-signed
// server certificate, and a certificate authority that signs client
// certificates, all with P-256 keys.
#pragma once

#include <array>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>

#include "morvane/base/files/file_util.h"

namespace morvane::protocol::testing_support {

// Both members hold PEM text read back from the files openssl wrote.
struct TestCertificate {
  std::string certificate_pem;
  std::string private_key_pem;
};

inline std::expected<std::string, std::string> run_openssl(const std::string& arguments) {
  // The 2>&1 sends openssl's error output into the same pipe, so a failure's message comes back in
  // the error text.
  const std::string command = std::string(MORVANE_OPENSSL_COMMAND) + " " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::unexpected("could not start openssl");
  std::string output;
  std::array<char, 4096> buffer{};
  while (std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
  // pclose returns the shell's wait status; any non-zero value, whether an exit code or a signal,
  // counts as failure.
  const int status = pclose(pipe);
  if (status != 0) return std::unexpected("openssl " + arguments + " failed: " + output);
  return output;
}

// Reads <name>.pem and <name>-key.pem from dir, the names that the two make functions pass to
// openssl.
inline std::expected<TestCertificate, std::string> load(const std::filesystem::path& dir, const std::string& name) {
  auto cert = base::read_file(dir / (name + ".pem"));
  if (!cert) return std::unexpected(cert.error());
  auto key = base::read_file(dir / (name + "-key.pem"));
  if (!key) return std::unexpected(key.error());
  return TestCertificate{*cert, *key};
}

// Single quotes make the shell take spaces in a path literally.
inline std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// A self-signed certificate for `dns_name`, usable as a TLS server and as a CA.
inline std::expected<TestCertificate, std::string> make_self_signed(const std::filesystem::path& dir,
                                                                    const std::string& name,
                                                                    const std::string& dns_name) {
  // -nodes writes the key unencrypted and -days 2 keeps the certificate short-lived; for example,
  // the name "server" with "morvane-agent" writes server.pem and server-key.pem, with that name as
  // both CN and DNS subjectAltName.
  auto made = run_openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=" +
                          dns_name + "' -addext 'subjectAltName=DNS:" + dns_name + "' -keyout " +
                          quoted(dir / (name + "-key.pem")) + " -out " + quoted(dir / (name + ".pem")));
  if (!made) return std::unexpected(made.error());
  return load(dir, name);
}

// A client certificate signed by the CA `ca_name` made earlier in `dir`.
inline std::expected<TestCertificate, std::string> make_client(const std::filesystem::path& dir,
                                                               const std::string& name,
                                                               const std::string& ca_name) {
  // The request goes to <name>.csr and carries only a CN equal to name, with no subjectAltName.
  auto request = run_openssl("req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=" + name +
                             "' -keyout " + quoted(dir / (name + "-key.pem")) + " -out " +
                             quoted(dir / (name + ".csr")));
  if (!request) return std::unexpected(request.error());
  // -CAcreateserial makes openssl create a serial file for the CA when none exists, so the first
  // client signed in dir does not fail.
  auto signed_cert = run_openssl("x509 -req -days 2 -in " + quoted(dir / (name + ".csr")) + " -CA " +
                                 quoted(dir / (ca_name + ".pem")) + " -CAkey " +
                                 quoted(dir / (ca_name + "-key.pem")) + " -CAcreateserial -out " +
                                 quoted(dir / (name + ".pem")));
  if (!signed_cert) return std::unexpected(signed_cert.error());
  return load(dir, name);
}

}  // namespace morvane::protocol::testing_support
