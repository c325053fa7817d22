// A real agent program serving a small catalogue on its controller.sock.
//
// The catalogue is made the way the agent makes it: a folder of generated
// pictures is published and scanned by the agent's own scan driver, then the
// rows are edited with SQL where a case needs it (capture dates, missing
// files, other owners' copies). Then `morvane-agent run` is started on the
// data folder (with TZ=Europe/Berlin, so local dates are tested off UTC) and
// reached over the socket with gRPC's generated LocalCatalog stub.
#pragma once

#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvane/agent/console/publish_folder.h"
#include "morvane/agent/scan/scanner.h"
#include "morvane/agent/settings/agent_settings.h"
#include "morvane/agent/state/agent_state.h"
#include "morvane/agent/v1/local_catalog.grpc.pb.h"
#include "morvane/base/executor/executor.h"
#include "morvane/base/files/file_util.h"
#include "morvane/base/process/process.h"
#include "morvane/catalog/database/database.h"
#include "morvane/protocol/transport/local_socket_path.h"
#include "support/catalog_rows.h"
#include "support/image_fixtures.h"
#include "child_output.h"
#include "wait_helpers.h"

namespace morvane::agent::testing {

namespace v1 = ::morvane::agent::v1;
using Json = nlohmann::ordered_json;

// Small distinct JPEGs in `root`, named p0.jpg, p1.jpg, ...
inline void write_pictures(const std::filesystem::path& root, int count, int seed = 0) {
  std::filesystem::create_directories(root);
  for (int i = 0; i < count; ++i) {
    const int k = i + seed;
    const auto px = catalog::fixtures::make_pixels(48, 32, 3, [k](unsigned x, unsigned y, unsigned c) {
      return static_cast<std::uint8_t>((x * (k % 5 + 2) + y * (k % 3 + 1) + c * 50 + k * 37) & 0xff);
    });
    catalog::fixtures::write_file(root / ("p" + std::to_string(i) + ".jpg"),
                                  catalog::fixtures::jpeg_bytes(48, 32, 3, px));
  }
}

struct CallAnswer {
  grpc::Status status;
  std::string result;  // result_json
};

struct StreamAnswer {
  grpc::Status status;
  std::vector<v1::LocalEvent> events;
  // The result as the desktop assembles it: the whole_result, or the
  // joined chunks once result_end arrived; empty when neither did.
  std::optional<std::string> result() const {
    std::string joined;
    for (const auto& e : events) {
      if (e.event_case() == v1::LocalEvent::kWholeResult) return e.whole_result();
      if (e.event_case() == v1::LocalEvent::kResultChunk) joined += e.result_chunk();
      if (e.event_case() == v1::LocalEvent::kResultEnd) return joined;
    }
    return std::nullopt;
  }
  std::size_t count(v1::LocalEvent::EventCase kind) const {
    std::size_t n = 0;
    for (const auto& e : events) n += e.event_case() == kind;
    return n;
  }
};

inline v1::LocalRequest make_request(const std::string& operation, const std::vector<v1::LocalFolder>& folders,
                                     const std::string& params) {
  v1::LocalRequest request;
  request.set_operation(operation);
  for (const auto& f : folders) *request.add_folders() = f;
  request.set_params_json(params);
  return request;
}

inline v1::LocalFolder library_folder(const std::string& agent, const std::string& folder) {
  v1::LocalFolder f;
  f.set_agent_uuid(agent);
  f.set_remote_folder_uuid(folder);
  f.set_label("library label");
  f.set_role("reference");
  return f;
}

// A client of the agent's LocalCatalog.
class LocalClient {
 public:
  explicit LocalClient(std::shared_ptr<grpc::Channel> channel)
      : channel_(std::move(channel)), stub_(v1::LocalCatalog::NewStub(channel_)) {}

  static LocalClient at(const std::filesystem::path& socket) {
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(4'194'304);
    return LocalClient(grpc::CreateCustomChannel("unix:" + socket.string(), grpc::InsecureChannelCredentials(), args));
  }

  // Through a descriptor connected here, for socket paths too long for
  // "unix:" targets.
  static LocalClient through_descriptor(const std::filesystem::path& socket) {
    auto fd = protocol::connect_local_socket(socket);
    EXPECT_TRUE(fd) << base::errno_text(fd.error());
    return LocalClient(grpc::CreateInsecureChannelFromFd("local", fd ? fd->release() : -1));
  }

  CallAnswer call(const v1::LocalRequest& request) {
    grpc::ClientContext context;
    v1::LocalReply reply;
    const grpc::Status status = stub_->Call(&context, request, &reply);
    return {status, reply.result_json()};
  }
  CallAnswer call(const std::string& op, const std::vector<v1::LocalFolder>& folders, const std::string& params) {
    return call(make_request(op, folders, params));
  }

  StreamAnswer run(const v1::LocalRequest& request) {
    grpc::ClientContext context;
    auto reader = stub_->Run(&context, request);
    StreamAnswer out;
    v1::LocalEvent event;
    while (reader->Read(&event)) out.events.push_back(event);
    out.status = reader->Finish();
    return out;
  }

  // Sends the items as they are, then ends the request stream. When
  // `cancel_after_progress` the call is cancelled at the first progress item.
  StreamAnswer run_chunked(const std::vector<v1::LocalChunk>& items, bool cancel_after_progress = false) {
    grpc::ClientContext context;
    auto stream = stub_->RunChunked(&context);
    for (const auto& item : items) {
      if (!stream->Write(item)) break;
    }
    stream->WritesDone();
    StreamAnswer out;
    v1::LocalEvent event;
    while (stream->Read(&event)) {
      out.events.push_back(event);
      if (cancel_after_progress && event.event_case() == v1::LocalEvent::kProgressJson) context.TryCancel();
    }
    out.status = stream->Finish();
    return out;
  }

  // The desktop's way: header, slices of at most 1 MiB, end marker.
  StreamAnswer run_chunked(const std::string& op, const std::vector<v1::LocalFolder>& folders,
                           const std::string& params, bool cancel_after_progress = false) {
    return run_chunked(chunked_items(op, folders, params), cancel_after_progress);
  }

  static std::vector<v1::LocalChunk> chunked_items(const std::string& op, const std::vector<v1::LocalFolder>& folders,
                                                   const std::string& params) {
    std::vector<v1::LocalChunk> items(1);
    *items[0].mutable_header() = make_request(op, folders, "");
    for (std::size_t at = 0; at < params.size(); at += 1'048'576) {
      items.emplace_back().set_params_chunk(params.substr(at, 1'048'576));
    }
    items.emplace_back().set_params_end(true);
    return items;
  }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<v1::LocalCatalog::Stub> stub_;
};

// The data folder, its scanned catalogue and the running program.
class ScannedAgent {
 public:
  // `data_name` lets a test choose a long data folder path.
  explicit ScannedAgent(std::string data_name = "data") {
    auto made = base::TempDir::create("morvane-local-catalog");
    EXPECT_TRUE(made) << made.error();
    tmp_.emplace(std::move(*made));
    data_dir_ = tmp_->path() / data_name;
  }
  ~ScannedAgent() { stop(); }

  const std::filesystem::path& tmp() const { return tmp_->path(); }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::filesystem::path socket() const { return data_dir_ / "controller.sock"; }
  const std::string& agent_id() const { return agent_id_; }

  // Publishes each folder of `count` pictures and scans them all with the
  // agent's scan driver; answers the folder ids in order.
  std::vector<std::string> scan(const std::vector<std::pair<std::string, int>>& folders) {
    auto store = open_agent_state(data_dir_);
    EXPECT_TRUE(store) << store.error().full_text();
    if (!store) return {};
    auto identity = init_agent_identity(*store, "test agent", "127.0.0.1:0");
    EXPECT_TRUE(identity) << identity.error().full_text();
    if (identity) agent_id_ = identity->id;
    std::vector<std::string> ids;
    int seed = 0;
    for (const auto& [name, count] : folders) {
      write_pictures(tmp() / name, count, seed);
      seed += count;
      auto folder = publish_folder(*store, (tmp() / name).string(), kDefaultPublishIntervalSeconds);
      EXPECT_TRUE(folder) << folder.error().full_text();
      if (folder) ids.push_back(folder->folder_id);
    }
    base::Executor executor{base::steady_clock(), 4};
    {
      auto scanner = open_scanner(*store, executor);
      EXPECT_TRUE(scanner) << scanner.error().full_text();
      if (!scanner) return ids;
      for (const auto& id : ids) EXPECT_TRUE(queue_scan(*scanner, id, "manual"));
      for (const auto& id : ids) {
        EXPECT_TRUE(test_support::eventually(
            [&] { return get_scan_status(*scanner, id).phase == "done"; }, std::chrono::seconds(180)))
            << get_scan_status(*scanner, id).phase << ": " << get_scan_status(*scanner, id).message;
      }
    }
    executor.shutdown();
    return ids;
  }

  catalog::Database catalog() {
    auto db = catalog::open_database(data_dir_ / "catalog.sqlite");
    EXPECT_TRUE(db) << db.error().to_string();
    return std::move(*db);
  }

  // `morvane-agent run` with TZ=Europe/Berlin; true once the socket answers.
  bool start() {
    auto spawned = base::ChildProcess::spawn(
        {"/usr/bin/env",
         {"TZ=Europe/Berlin", MORVANE_AGENT_PROGRAM, "--data-dir", data_dir_.string(), "run", "--listen",
          "127.0.0.1:" + std::to_string(free_port())}},
        base::StdinMode::Null);
    EXPECT_TRUE(spawned) << spawned.error().message;
    if (!spawned) return false;
    child_.emplace(std::move(*spawned));
    const bool up = test_support::eventually(
        [&] {
          struct stat st {};
          return ::lstat(socket().c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && output().find("management console") != std::string::npos;
        },
        std::chrono::seconds(120));
    EXPECT_TRUE(up) << output() << errors();
    return up;
  }

  // SIGTERM and wait; the exit status.
  std::optional<std::uint32_t> stop() {
    if (!child_) return std::nullopt;
    ::kill(child_->pid(), SIGTERM);
    const auto code = child_->wait();
    drain();
    child_.reset();
    return code;
  }

  std::string output() {
    drain();
    return output_.out();
  }
  std::string errors() {
    drain();
    return output_.err();
  }

  LocalClient client() { return LocalClient::at(socket()); }

  // This agent's folder as the library names it.
  v1::LocalFolder own(const std::string& folder_id) const { return library_folder(agent_id_, folder_id); }

  // A loopback port that was free a moment ago.
  static std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
    socklen_t length = sizeof in;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length);
    ::close(fd);
    return ntohs(in.sin_port);
  }

 private:
  void drain() {
    if (child_) output_.drain(*child_);
  }

  std::optional<base::TempDir> tmp_;
  std::filesystem::path data_dir_;
  std::string agent_id_;
  std::optional<base::ChildProcess> child_;
  test_support::ChildOutput output_;
};

inline Json parse(const std::string& text) { return Json::parse(text); }

}  // namespace morvane::agent::testing
