// The scripted TLS HTTP/2 server (scripted_grpc_server.py on Debian's
// python3-h2) as a test fixture, and server certificates made with the
// openssl command.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvane/base/files/file_util.h"
#include "morvane/base/process/process.h"
#include "morvane/protocol/transport/fingerprint.h"
#include "support/running_agent.h"
#include "wait_helpers.h"

namespace morvane::desktop::testing {

// The files a certificate was written to, and the fingerprint read back from the certificate file;
// the fingerprint stays empty when that file could not be read or parsed.
struct ServerCertificate {
  std::filesystem::path certificate;
  std::filesystem::path key;
  std::string fingerprint;  // 64 hex digits
};

// Returns an empty string rather than an error when the file is missing or holds no certificate,
// so a failed openssl run shows up as an empty fingerprint.
inline std::string fingerprint_of(const std::filesystem::path& certificate) {
  const auto pem = base::read_file(certificate);
  if (!pem) return {};
  const auto fp = protocol::certificate_fingerprint_from_pem(*pem);
  return fp ? protocol::fingerprint_hex(*fp) : std::string();
}

// A self-signed P-256 certificate for `dns_name`; `prefix` runs openssl
// through another program (faketime, for one that has already expired).
inline ServerCertificate make_server_certificate(const std::filesystem::path& dir, const std::string& name,
                                                 const std::string& dns_name, std::vector<std::string> prefix = {},
                                                 const std::string& days = "30") {
  // For name "files-ca" in dir D the files are D/files-ca.pem and D/files-ca-key.pem; the
  // fingerprint is filled in only after openssl has run.
  ServerCertificate out{dir / (name + ".pem"), dir / (name + "-key.pem"), {}};
  // The prefix goes first, so with prefix {"faketime", "<time>"} faketime becomes the program and
  // openssl its first argument; with no prefix openssl itself is the program.
  std::vector<std::string> argv = prefix;
  argv.insert(argv.end(), {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                           "-days", days, "-subj", "/CN=" + dns_name, "-addext", "subjectAltName=DNS:" + dns_name,
                           "-keyout", out.key.string(), "-out", out.certificate.string()});
  const std::string program = argv.front();
  argv.erase(argv.begin());
  const auto run = run_tool(program, argv);
  // A failing openssl marks the test failed but does not stop it; the certificate is still
  // returned, with whatever fingerprint the files give.
  EXPECT_EQ(run.exit_code, 0u) << run.err;
  out.fingerprint = fingerprint_of(out.certificate);
  return out;
}

// A leaf for `dns_name` signed by the authority `ca` (made by
// make_server_certificate, which marks it usable as one).
inline ServerCertificate make_leaf_certificate(const std::filesystem::path& dir, const std::string& name,
                                               const std::string& dns_name, const ServerCertificate& ca) {
  ServerCertificate out{dir / (name + ".pem"), dir / (name + "-key.pem"), {}};
  const auto csr = dir / (name + ".csr");
  auto run = run_tool("openssl", {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                  "-subj", "/CN=" + dns_name, "-keyout", out.key.string(), "-out", csr.string()});
  EXPECT_EQ(run.exit_code, 0u) << run.err;
  // The leaf is signed by the authority's own key pair; -CAcreateserial lets openssl create the
  // serial number file when none exists yet.
  run = run_tool("openssl", {"x509", "-req", "-in", csr.string(), "-CA", ca.certificate.string(), "-CAkey",
                             ca.key.string(), "-CAcreateserial", "-days", "30", "-out", out.certificate.string()});
  EXPECT_EQ(run.exit_code, 0u) << run.err;
  out.fingerprint = fingerprint_of(out.certificate);
  return out;
}

// Runs the Python server as a child process and learns its port from the port file it writes; the
// record file is only read, never cleared, so counts grow over the object's life.
class ScriptedServer {
 public:
  // `alpn`: the names the server may select ("h2,grpc-exp"), or "none".
  ScriptedServer(const std::filesystem::path& dir, const ServerCertificate& certificate,
                 const std::string& alpn = "grpc-exp,h2")
      : port_file_(dir / ("port-" + std::to_string(++counter()))),
        record_(dir / ("record-" + std::to_string(counter()))) {
    auto spawned = base::ChildProcess::spawn(
        {"/usr/bin/python3",
         {std::string(MORVANE_SOURCE_DIR) + "/desktop/tests/support/scripted_grpc_server.py",
          certificate.certificate.string(), certificate.key.string(), port_file_.string(), record_.string(), alpn}},
        base::StdinMode::Null);
    EXPECT_TRUE(spawned) << (spawned ? "" : spawned.error().message);
    if (!spawned) return;
    child_.emplace(std::move(*spawned));
    // Waits at most 30 seconds; if the port file never appears, the port stays 0 and the check
    // below fails.
    test_support::eventually([&] { return std::filesystem::exists(port_file_); }, std::chrono::seconds(30));
    port_ = std::stoi(base::read_file(port_file_).value_or("0"));
    EXPECT_GT(port_, 0);
  }

  std::string endpoint() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // What arrived, one JSON object per line: "connect", "handshake" (with
  // the selected ALPN), "handshake failed", "request" (with the headers).
  std::vector<nlohmann::json> record() const {
    std::vector<nlohmann::json> out;
    const auto text = base::read_file(record_).value_or("");
    std::size_t start = 0;
    while (start < text.size()) {
      const auto end = text.find('\n', start);
      out.push_back(nlohmann::json::parse(text.substr(start, end - start), nullptr, false));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }
  std::size_t count(const std::string& event) const {
    std::size_t n = 0;
    for (const auto& entry : record()) n += entry.value("event", "") == event ? 1 : 0;
    return n;
  }

 private:
  // A function-local static shared by every ScriptedServer in the process, so servers sharing a
  // folder get distinct port and record files.
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path port_file_;
  std::filesystem::path record_;
  std::optional<base::ChildProcess> child_;
  int port_ = 0;
};

}  // namespace morvane::desktop::testing
