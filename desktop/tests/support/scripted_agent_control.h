// An AgentControl server in the test process that answers what the test
// tells it: the protocol's own listener (generic service over TLS) with a
// service whose enrolment, state, folder list and renewal answers the test
// sets, and which keeps every request it received. Certificates are made by
// the openssl command: a self-signed server certificate that consoles pin,
// and an authority that signs the consoles' certificate requests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "morvane/base/executor/executor.h"
#include "morvane/base/files/file_util.h"
#include "morvane/protocol/control/agent_control_service.h"
#include "morvane/protocol/control/control_server.h"
#include "support/running_agent.h"
#include "support/scripted_control_listener.h"
#include "support/scripted_server.h"

namespace morvane::desktop::testing {

namespace pb = ::morvane::agent::v1;

// A client certificate for `csr_pem`, signed by the authority, as PEM.
inline std::string sign_console_request(const std::filesystem::path& dir, const ServerCertificate& ca,
                                        const std::string& csr_pem) {
  // The static mutex and counter are shared by every call in the process, so each request gets its
  // own file names (the first call writes request-1.csr and issued-1.pem). The lock is held
  // through the whole openssl run, so concurrent enrolments and renewals never share names or race
  // on the authority's serial file.
  static std::mutex mutex;
  static int counter = 0;
  std::lock_guard lock(mutex);
  // The counter was already incremented under the lock, so the certificate reuses that number
  // instead of incrementing it again.
  const auto csr = dir / ("request-" + std::to_string(++counter) + ".csr");
  const auto certificate = dir / ("issued-" + std::to_string(counter) + ".pem");
  EXPECT_TRUE(base::atomic_write_file(csr, csr_pem));
  // Signs with the authority's key for 30 days; -CAcreateserial makes the serial file when it is
  // missing.
  const auto run = run_tool("openssl", {"x509", "-req", "-in", csr.string(), "-CA", ca.certificate.string(), "-CAkey",
                                        ca.key.string(), "-CAcreateserial", "-days", "30", "-out",
                                        certificate.string()});
  EXPECT_EQ(run.exit_code, 0u) << run.err;
  // An empty string when openssl wrote no certificate.
  return base::read_file(certificate).value_or("");
}

// The handlers run on server threads, so each one locks mutex_ before reading the public answer
// fields or recording its request.
class ScriptedAgentService final : public protocol::AgentControlService {
 public:
  // Enrolment and state both report agent-1 with protocol range 6..6, and renewals reuse the
  // enrolment's expiry value.
  ScriptedAgentService(std::filesystem::path dir, ServerCertificate ca) : dir_(std::move(dir)), ca_(std::move(ca)) {
    enroll_answer.set_agent_id("agent-1");
    enroll_answer.set_agent_name("Studio agent");
    enroll_answer.mutable_protocol()->set_min(6);
    enroll_answer.mutable_protocol()->set_max(6);
    enroll_answer.set_client_certificate_expires_at(4102444800);
    state.set_agent_id("agent-1");
    state.set_name("Studio agent");
    state.mutable_protocol()->set_min(6);
    state.mutable_protocol()->set_max(6);
    renew_expires_at = 4102444800;
  }

  // What the next calls answer; change between calls only.
  pb::EnrollResponse enroll_answer;  // certificate fields filled in by signing
  // When set, the request is still recorded, but this status is answered and nothing is signed.
  std::optional<grpc::Status> enroll_failure;
  pb::AgentState state;
  std::optional<grpc::Status> state_failure;
  pb::FolderList folders;
  std::int64_t renew_expires_at = 0;
  std::optional<grpc::Status> renew_failure;
  // It runs while mutex_ is held, so it must not call enrolments(), state_requests() or
  // renewals(), which lock the same non-recursive mutex.
  std::function<void()> before_renew_answer;  // runs inside the renewal, before its answer

  // Each accessor returns a copy taken under the lock, so a test can read while a call is being
  // handled.
  std::vector<pb::EnrollRequest> enrolments() const { return copy(enrolled_); }
  std::vector<pb::StateRequest> state_requests() const { return copy(state_requests_); }
  std::vector<pb::RenewCertificateRequest> renewals() const { return copy(renewals_); }

  protocol::BodyResult<pb::EnrollResponse> enroll(const protocol::CallContext&,
                                                  const pb::EnrollRequest& request) override {
    std::lock_guard lock(mutex_);
    enrolled_.push_back(request);
    if (enroll_failure) return std::unexpected(*enroll_failure);
    pb::EnrollResponse answer = enroll_answer;
    // Every enrolment signs its own request, so two enrolments get two distinct certificates from
    // the same authority.
    answer.set_client_certificate_pem(sign_console_request(dir_, ca_, request.csr_pem()));
    answer.set_ca_certificate_pem(base::read_file(ca_.certificate).value_or(""));
    return answer;
  }
  protocol::BodyResult<pb::AgentState> get_state(const protocol::CallContext&,
                                                 const pb::StateRequest& request) override {
    std::lock_guard lock(mutex_);
    state_requests_.push_back(request);
    if (state_failure) return std::unexpected(*state_failure);
    return state;
  }
  // Folder listings are answered but not recorded.
  protocol::BodyResult<pb::FolderList> list_folders(const protocol::CallContext&, const pb::FolderRequest&) override {
    std::lock_guard lock(mutex_);
    return folders;
  }
  protocol::BodyResult<pb::RenewCertificateResponse> renew_certificate(
      const protocol::CallContext&, const pb::RenewCertificateRequest& request) override {
    // The order is record, then the failure check, then the hook, then signing, so a failed
    // renewal is still counted and the hook never runs for it.
    std::lock_guard lock(mutex_);
    renewals_.push_back(request);
    if (renew_failure) return std::unexpected(*renew_failure);
    if (before_renew_answer) before_renew_answer();
    pb::RenewCertificateResponse answer;
    answer.set_client_certificate_pem(sign_console_request(dir_, ca_, request.csr_pem()));
    answer.set_expires_at(renew_expires_at);
    return answer;
  }

 private:
  template <class T>
  std::vector<T> copy(const std::vector<T>& from) const {
    // mutex_ is mutable so that these const accessors can lock it.
    std::lock_guard lock(mutex_);
    return from;
  }

  std::filesystem::path dir_;
  ServerCertificate ca_;
  mutable std::mutex mutex_;
  std::vector<pb::EnrollRequest> enrolled_;
  std::vector<pb::StateRequest> state_requests_;
  std::vector<pb::RenewCertificateRequest> renewals_;
};

// The listener on a free loopback port with the scripted service.
class ScriptedAgentControl {
 public:
  // Members initialise in declaration order: made_ comes before ca_, so the directory exists
  // before certificates are written into it. executor_ is declared first, so it is destroyed last,
  // after the server has shut down.
  explicit ScriptedAgentControl(const std::filesystem::path& dir)
      : made_(std::filesystem::create_directories(dir)),
        ca_(make_server_certificate(dir, "agent-ca", "agent-ca")),
        server_certificate_(make_server_certificate(dir, "agent-server", "morvane-agent")),
        service_(std::make_shared<ScriptedAgentService>(dir, ca_)) {
    // server_ is null when the listener failed to start; address() then reports port 0.
    server_ = start_scripted_control(ca_, server_certificate_, service_, executor_);
  }
  ~ScriptedAgentControl() {
    if (server_) server_->shutdown();
  }

  ScriptedAgentService& service() { return *service_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(server_ ? server_->port() : 0); }
  const std::string& fingerprint() const { return server_certificate_.fingerprint; }

 private:
  base::Executor executor_;
  bool made_;
  ServerCertificate ca_;
  ServerCertificate server_certificate_;
  std::shared_ptr<ScriptedAgentService> service_;
  std::unique_ptr<protocol::ControlServer> server_;
};

}  // namespace morvane::desktop::testing
