// A stand-in for a running service's management console: an HTTP server on
// loopback that records every request and answers from a table, published
// through management-ui.json in a data folder like the real one.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace morvane::agent::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string body;
  std::string token;  // x-morvane-token
};

class RecordingConsole {
 public:
  // Every request is answered 403 when `refusing`: the console is there but
  // not this token's, so every connection attempt is recorded and fails.
  explicit RecordingConsole(bool refusing = false) : refusing_(refusing) {
    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      requests_.push_back({request.method, request.path, request.body, request.get_header_value("x-morvane-token")});
      if (refusing_) {
        response.status = 403;
        response.set_content(R"({"error":"wrong session"})", "application/json");
        return;
      }
      const auto answer = answers_.find(request.path);
      response.set_content(answer == answers_.end() ? "{\"ok\":true}" : answer->second, "application/json");
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    // Bound and listening before the accept loop starts, so a client may
    // connect at once.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~RecordingConsole() {
    server_.stop();
    thread_.join();
  }
  RecordingConsole(const RecordingConsole&) = delete;
  RecordingConsole& operator=(const RecordingConsole&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/?t=" + std::string(kToken); }
  void publish_in(const std::filesystem::path& data_dir) const {
    std::filesystem::create_directories(data_dir);
    std::ofstream(data_dir / "management-ui.json") << R"({"pid":1,"url":")" << url() << "\"}";
  }
  void answer(const std::string& path, std::string json) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(json);
  }
  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The requests other than the connection check.
  std::vector<RecordedRequest> commands() const {
    std::vector<RecordedRequest> out;
    for (auto& request : requests()) {
      if (request.path != "/api/ping") out.push_back(request);
    }
    return out;
  }
  std::size_t pings() const { return requests().size() - commands().size(); }
  void clear() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }

  static constexpr std::string_view kToken = "session-token";

 private:
  bool refusing_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::map<std::string, std::string> answers_;
};

}  // namespace morvane::agent::testing
