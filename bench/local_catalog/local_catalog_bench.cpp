// Round trips per second of the agent's local catalogue service: the
// "folders" request the desktop sends before every other, and 200-file
// pages of list_files over a catalogue of 100,000 files. The server runs in
// this process on a socket in a temporary folder; the client is gRPC's
// generated stub over that socket, as the desktop's would be.
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <random>

#include "morvane/agent/console/publish_folder.h"
#include "morvane/agent/local_catalog/local_catalog_server.h"
#include "morvane/agent/settings/agent_settings.h"
#include "morvane/agent/state/agent_state.h"
#include "morvane/agent/v1/local_catalog.grpc.pb.h"
#include "morvane/base/executor/executor.h"
#include "morvane/base/files/file_util.h"
#include "morvane/catalog/database/database.h"

namespace {

using namespace morvane;
namespace v1 = ::morvane::agent::v1;

// The catalogue size; list_files offsets are drawn below kFiles - 200, so every 200-file page lies
// wholly inside the rows: the largest offset, 99,799, ends the page at row 99,999.
constexpr int kFiles = 100'000;

// Times `rounds` calls of fn, each given its round index. The first call that returns false stops
// the loop, and no rate is printed for it. The rate is rounds / seconds, so 2,000 round trips in
// 0.5 s print 4000 per second.
template <class Fn>
void measure(const char* what, int rounds, Fn&& fn) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    if (!fn(i)) {
      std::fprintf(stderr, "%s: a request failed\n", what);
      return;
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fmt::print("{}: {} round trips in {:.2f} s, {:.0f} per second\n", what, rounds, secs, rounds / secs);
}

// Sets up agent state, an identity and a published empty folder, fills the catalogue by SQL, then
// serves it over a socket and measures two requests. Returns 1 if any setup step fails.
int run() {
  auto tmp = base::TempDir::create("morvane-local-catalog-bench");
  if (!tmp) return 1;
  const auto data = tmp->path() / "data";
  std::filesystem::create_directories(tmp->path() / "photos");
  auto store = agent::open_agent_state(data);
  if (!store) return 1;
  auto identity = agent::init_agent_identity(*store, "bench", "127.0.0.1:0");
  auto folder = agent::publish_folder(*store, (tmp->path() / "photos").string(), 3600);
  if (!identity || !folder) return 1;
  {
    // The handle lives only in this block, so it goes out of scope before the server starts.
    auto db = catalog::open_database(store->catalog_path);
    if (!db) return 1;
    // One metadata row is shared by every file. The recursive CTE counts i from 1 to kFiles,
    // spreads the files over 20 'year/' subfolders by i % 20, and ties them to the published
    // folder's source id.
    const std::string sql = fmt::format(
        "INSERT INTO media_metadata (state, taken_at, taken_source) VALUES ('ok', 1600000000000, 'exif');"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
        "INSERT INTO files (source_id, rel_path, name, ext, kind, size, mtime_ms, scanned_at, uuid, metadata_id) "
        "SELECT {1}, 'year/' || (i % 20) || '/img' || i || '.jpg', 'img' || i || '.jpg', 'jpg', 'photo', i * 10, "
        "1600000000000 + i, 1600000000, 'uuid-' || i, (SELECT MAX(id) FROM media_metadata) FROM n;",
        kFiles, folder->catalog_source_id);
    if (!db->execute(sql)) return 1;
  }
  base::Executor executor;
  agent::LocalCatalogOptions options = agent::local_catalog_options(data, false);
  auto server = agent::LocalCatalogServer::start(agent::LocalServiceContext{*store, identity->id}, executor, options);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  auto channel = grpc::CreateChannel("unix:" + options.socket_path.string(), grpc::InsecureChannelCredentials());
  auto stub = v1::LocalCatalog::NewStub(channel);
  v1::LocalRequest folders;
  folders.set_operation("folders");
  folders.set_params_json("{}");
  // The request is built once and sent unchanged each round; each call gets a fresh ClientContext,
  // as gRPC does not reuse one across calls.
  measure("folders", 2'000, [&](int) {
    grpc::ClientContext context;
    v1::LocalReply reply;
    return stub->Call(&context, folders, &reply).ok();
  });
  // A fixed seed, so every run asks for the same offsets.
  std::mt19937 random(7);
  v1::LocalRequest page;
  page.set_operation("list_files");
  auto* f = page.add_folders();
  f->set_agent_uuid(identity->id);
  f->set_remote_folder_uuid(folder->folder_id);
  measure("list_files, 200 of 100,000 files", 200, [&](int) {
    page.set_params_json(fmt::format(R"({{"offset":{},"limit":200}})", random() % (kFiles - 200)));
    grpc::ClientContext context;
    v1::LocalReply reply;
    // A reply of 1000 bytes or less counts as a failed request, so an empty page stops the
    // measure.
    return stub->Call(&context, page, &reply).ok() && reply.result_json().size() > 1000;
  });
  (*server)->stop(std::chrono::seconds(1));
  executor.shutdown();
  return 0;
}

}  // namespace

int main() { return run(); }
