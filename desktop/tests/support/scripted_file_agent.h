// An AgentControl server in the test process for the desktop's scan and
// file calls: the protocol's own listener (generic service over TLS) with a
// service whose TriggerScan, CancelScan, VerifyFiles, DeleteFiles and
// PullFile answers each test scripts, keeping every request received and
// counting the calls. Certificates come from the openssl command: a
// self-signed server certificate the console pins, and a console
// certificate signed by the authority the server trusts.
#pragma once

#include <gtest/gtest.h>

#include <deque>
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
#include "support/scripted_control_listener.h"
#include "support/scripted_server.h"

namespace morvane::desktop::testing {

namespace pb = ::morvane::agent::v1;

// Chunks handed out in order, then the end: OK, or the status given.
class ScriptedChunkSource final : public protocol::BlobChunkSource {
 public:
  ScriptedChunkSource(std::vector<pb::BlobChunk> chunks, std::optional<grpc::Status> end)
      : chunks_(chunks.begin(), chunks.end()), end_(std::move(end)) {}

  std::expected<std::optional<pb::BlobChunk>, grpc::Status> next() override {
    if (!chunks_.empty()) {
      pb::BlobChunk chunk = std::move(chunks_.front());
      chunks_.pop_front();
      return chunk;
    }
    if (end_) return std::unexpected(*end_);
    return std::optional<pb::BlobChunk>();
  }

 private:
  std::deque<pb::BlobChunk> chunks_;
  std::optional<grpc::Status> end_;
};

class ScriptedFileService final : public protocol::AgentControlService {
 public:
  template <class Answer, class Request>
  using Script = std::function<protocol::BodyResult<Answer>(const Request&)>;

  // The answers; a missing script answers Unimplemented. Set them before
  // the calls they answer.
  Script<pb::CommandReceipt, pb::ScanRequest> trigger_scan_script;
  Script<pb::CommandReceipt, pb::ScanRequest> cancel_scan_script;
  Script<pb::VerifyFilesResponse, pb::VerifyFilesRequest> verify_script;
  Script<pb::DeleteFilesResponse, pb::DeleteFilesRequest> delete_script;
  std::function<protocol::StreamResult(const pb::PullFileRequest&)> pull_script;

  std::vector<pb::ScanRequest> triggers() const { return copy(triggers_); }
  std::vector<pb::ScanRequest> cancels() const { return copy(cancels_); }
  std::vector<pb::VerifyFilesRequest> verifies() const { return copy(verifies_); }
  std::vector<pb::DeleteFilesRequest> deletes() const { return copy(deletes_); }
  std::vector<pb::PullFileRequest> pulls() const { return copy(pulls_); }

  protocol::BodyResult<pb::CommandReceipt> trigger_scan(const protocol::CallContext& call,
                                                        const pb::ScanRequest& request) override {
    return answer(call, request, triggers_, trigger_scan_script, [&] { return AgentControlService::trigger_scan(call, request); });
  }
  protocol::BodyResult<pb::CommandReceipt> cancel_scan(const protocol::CallContext& call,
                                                       const pb::ScanRequest& request) override {
    return answer(call, request, cancels_, cancel_scan_script, [&] { return AgentControlService::cancel_scan(call, request); });
  }
  protocol::BodyResult<pb::VerifyFilesResponse> verify_files(const protocol::CallContext& call,
                                                             const pb::VerifyFilesRequest& request) override {
    return answer(call, request, verifies_, verify_script, [&] { return AgentControlService::verify_files(call, request); });
  }
  protocol::BodyResult<pb::DeleteFilesResponse> delete_files(const protocol::CallContext& call,
                                                             const pb::DeleteFilesRequest& request) override {
    return answer(call, request, deletes_, delete_script, [&] { return AgentControlService::delete_files(call, request); });
  }
  protocol::StreamResult pull_file(const protocol::CallContext& call, const pb::PullFileRequest& request) override {
    return answer(call, request, pulls_, pull_script, [&] { return AgentControlService::pull_file(call, request); });
  }

 private:
  template <class Request, class Script, class Fallback>
  auto answer(const protocol::CallContext&, const Request& request, std::vector<Request>& into, const Script& script,
              Fallback fallback) -> decltype(fallback()) {
    Script chosen;
    {
      std::lock_guard lock(mutex_);
      into.push_back(request);
      chosen = script;
    }
    // Outside the lock: a script may look at what arrived so far.
    return chosen ? chosen(request) : fallback();
  }
  template <class T>
  std::vector<T> copy(const std::vector<T>& from) const {
    std::lock_guard lock(mutex_);
    return from;
  }

  mutable std::mutex mutex_;
  std::vector<pb::ScanRequest> triggers_;
  std::vector<pb::ScanRequest> cancels_;
  std::vector<pb::VerifyFilesRequest> verifies_;
  std::vector<pb::DeleteFilesRequest> deletes_;
  std::vector<pb::PullFileRequest> pulls_;
};

// The listener on a free loopback port, and what an agents row needs to
// reach it with a console certificate the server accepts.
class ScriptedFileAgent {
 public:
  explicit ScriptedFileAgent(const std::filesystem::path& dir)
      : made_(std::filesystem::create_directories(dir)),
        ca_(make_server_certificate(dir, "files-ca", "agent-ca")),
        server_certificate_(make_server_certificate(dir, "files-server", "morvane-agent")),
        console_(make_leaf_certificate(dir, "files-console", "console-files", ca_)),
        service_(std::make_shared<ScriptedFileService>()) {
    server_ = start_scripted_control(ca_, server_certificate_, service_, executor_);
  }
  ~ScriptedFileAgent() {
    if (server_) server_->shutdown();
  }

  ScriptedFileService& service() { return *service_; }

  // The columns of an agents row that lead to this server, as an SQL
  // assignment list for AgentRegistryTest::add_agent.
  std::string row_columns() const {
    return "endpoint='https://127.0.0.1:" + std::to_string(server_ ? server_->port() : 0) + "', fingerprint='" +
           server_certificate_.fingerprint + "', client_cert_pem='" +
           base::read_file(console_.certificate).value_or("") + "', key_path='" + console_.key.string() + "'";
  }

 private:
  base::Executor executor_;
  bool made_;
  ServerCertificate ca_;
  ServerCertificate server_certificate_;
  ServerCertificate console_;
  std::shared_ptr<ScriptedFileService> service_;
  std::unique_ptr<protocol::ControlServer> server_;
};

}  // namespace morvane::desktop::testing
