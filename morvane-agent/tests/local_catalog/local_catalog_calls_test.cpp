// How the local catalogue service takes requests and gives answers: the
// framing of the three methods, parameter sizes, answers too large for one
// message, and a removal cancelled half-way. The real agent program on its
// socket, over a catalogue it scanned.
#include <gtest/gtest.h>

#include "local_catalog/local_catalog_fixture.h"
#include "morvane/catalog/database/writer_lock.h"
#include "morvane/protocol/transport/generic_call.h"

namespace morvane::agent {
namespace {

using testing::Json;
using testing::LocalClient;
using testing::ScannedAgent;
namespace v1 = ::morvane::agent::v1;

// One scanned folder of two pictures and, when asked, `bulk` more file rows
// copied from them with long paths; `missing` of those are missing (their
// files were never there) and have thumbnail rows.
class LocalCatalogCallsTest : public ::testing::Test {
 protected:
  // Builds the catalogue and starts the agent; tests call it once, before any client is made. With
  // bulk = 3 and missing = 2, rows bulk-1 and bulk-2 get missing_at, and bulk-3 stays present.
  void build(int bulk = 0, int missing = 0) {
    const auto folders = agent_.scan({{"photos", 2}});
    ASSERT_EQ(folders.size(), 1u);
    folder_ = folders[0];
    auto db = agent_.catalog();
    // The one scanned folder's source row. The bulk rows are attached to it so that the library's
    // folder covers them.
    source_id_ = testing::query_int(db, "SELECT id FROM sources WHERE folder_uuid = ?1", folder_);
    if (bulk > 0) {
      const std::string long_dir(240, 'd');
      // The recursive CTE yields 1..bulk. Each row copies the first scanned file's size, mtime,
      // metadata and content, sits under a 240-character directory, and gets a missing_at only
      // while i <= missing; otherwise the CASE gives NULL.
      testing::exec(
          db,
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?2) "
          "INSERT INTO files (source_id, rel_path, name, ext, kind, size, mtime_ms, availability, scanned_at, uuid, "
          "metadata_id, content_id, missing_at) SELECT f.source_id, ?3 || '/' || n.i || '.jpg', n.i || '.jpg', 'jpg', "
          "'photo', f.size, f.mtime_ms, 'local', f.scanned_at, 'bulk-' || n.i, f.metadata_id, f.content_id, "
          "CASE WHEN n.i <= ?4 THEN 1700000000 END FROM n, (SELECT * FROM files WHERE source_id = ?1 ORDER BY id LIMIT 1) f",
          source_id_, bulk, long_dir, missing);
      // One webp thumbnail row for every bulk row, missing or not. This gives the removal
      // something to delete along with each file.
      testing::exec(db,
                    "INSERT INTO thumbnails (file_id, kind, blob_key, bytes, source_size, source_mtime_ms, created_at) "
                    "SELECT id, 'webp', uuid || '.webp', 10, size, mtime_ms, 1 FROM files WHERE uuid LIKE 'bulk-%'");
    }
    // The rows are in place before the agent starts, so it serves them from its first call.
    ASSERT_TRUE(agent_.start());
    // Read after the insert, so it is the lowest missing row's id.
    missing_id_ = testing::query_int(db, "SELECT MIN(id) FROM files WHERE missing_at IS NOT NULL");
  }
  // The agent must exit with status 0 on SIGTERM, even after refused or cancelled calls.
  void TearDown() override { EXPECT_EQ(agent_.stop(), 0u) << agent_.errors(); }

  std::vector<v1::LocalFolder> library() const { return {agent_.own(folder_)}; }
  std::int64_t missing_files() {
    auto db = agent_.catalog();
    return testing::query_int(db, "SELECT COUNT(*) FROM files WHERE missing_at IS NOT NULL");
  }

  ScannedAgent agent_;
  std::string folder_;
  std::int64_t source_id_ = 0;
  std::int64_t missing_id_ = 0;
};

TEST_F(LocalCatalogCallsTest, FramingFaultsAreRefusedBeforeAnythingStarts) {
  build(1, 1);
  // A single-row removal gives a side effect to watch: any case that ran it would drop the missing
  // count to zero.
  const std::string params = R"({"ids":[)" + std::to_string(missing_id_) + "]}";
  const auto good = LocalClient::chunked_items("remove_missing", library(), params);
  ASSERT_EQ(good.size(), 3u);  // header, one chunk, end
  v1::LocalChunk empty_chunk;
  empty_chunk.set_params_chunk("");
  v1::LocalChunk big_chunk;
  // One byte over the 1048576-byte chunk limit.
  big_chunk.set_params_chunk(std::string(1'048'577, ' '));
  v1::LocalChunk end_false;
  end_false.set_params_end(false);
  // A header that also carries params_json, which the chunked framing forbids.
  v1::LocalChunk header_with_params;
  *header_with_params.mutable_header() = testing::make_request("remove_missing", library(), params);
  struct Case {
    std::string name;
    std::vector<v1::LocalChunk> items;
    std::string message;
  };
  // Each case is refused with INVALID_ARGUMENT and its exact message, before any event is sent and
  // before the removal starts.
  const std::vector<Case> cases = {
      {"a chunk before the header", {good[1], good[0], good[2]}, "A parameter chunk arrived before the header."},
      {"the end before the header", {good[2]}, "The end of the parameters arrived before the header."},
      {"a second header", {good[0], good[0], good[1], good[2]}, "The request sent a second header."},
      {"an empty chunk", {good[0], empty_chunk, good[1], good[2]},
       "A parameter chunk must hold 1 to 1048576 bytes; one of 0 bytes arrived."},
      {"an oversized chunk", {good[0], big_chunk, good[2]},
       "A parameter chunk must hold 1 to 1048576 bytes; one of 1048577 bytes arrived."},
      {"an end marked false", {good[0], good[1], end_false}, "The end of the parameters must be marked true."},
      {"a chunk after the end", {good[0], good[1], good[2], good[1]}, "Nothing may follow the end of the parameters."},
      {"a second end", {good[0], good[1], good[2], good[2]}, "Nothing may follow the end of the parameters."},
      {"a header after the end", {good[0], good[1], good[2], good[0]}, "Nothing may follow the end of the parameters."},
      {"the stream ends before the end marker", {good[0], good[1]}, "The request ended before the end of its parameters."},
      {"nothing at all", {}, "The request ended before its header."},
      {"an item with nothing in it", {good[0], v1::LocalChunk(), good[1], good[2]},
       "A request item must carry a header, a parameter chunk or the end of the parameters."},
      {"parameters inside the header", {header_with_params, good[2]},
       "The header must not carry parameters; they follow it in chunks."},
  };
  LocalClient client = agent_.client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = client.run_chunked(c.items);
    EXPECT_EQ(answer.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(answer.status.error_message(), c.message);
    EXPECT_TRUE(answer.events.empty());
    // Still 1 after every case, so no malformed stream ran the operation even partly.
    EXPECT_EQ(missing_files(), 1);  // the removal never ran
  }
  // The same request, framed right, runs.
  const auto done = client.run_chunked(good);
  ASSERT_TRUE(done.status.ok()) << done.status.error_message();
  EXPECT_EQ(testing::parse(*done.result())["removed"], Json::array({missing_id_}));
  EXPECT_EQ(missing_files(), 0);
}

TEST_F(LocalCatalogCallsTest, UnknownPathsAreUnimplementedAndUnknownOperationsInvalid) {
  build();
  LocalClient client = agent_.client();
  // An unknown operation is refused the same way by Call, Run and RunChunked.
  const auto request = testing::make_request("no_such_operation", library(), "{}");
  const auto called = client.call(request);
  const auto run = client.run(request);
  const auto chunked = client.run_chunked("no_such_operation", library(), "{}");
  for (const grpc::Status& status : {called.status, run.status, chunked.status}) {
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(), "unknown operation: no_such_operation");
  }

  auto channel = grpc::CreateChannel("unix:" + agent_.socket().string(), grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  // Raw method paths that the server does not serve: another method name, another service, and a
  // lower-case "call". gRPC matches method paths by exact text, so each ends UNIMPLEMENTED.
  for (const std::string path : {"/morvane.agent.v1.LocalCatalog/Stream", "/morvane.agent.v1.AgentControl/GetState",
                                 "/morvane.agent.v1.LocalCatalog/call"}) {
    SCOPED_TRACE(path);
    grpc::ClientContext context;
    const auto answer = protocol::unary_call_bytes(stub, context, path, protocol::encode_to_byte_buffer(request));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }

  // Parameters that are not one JSON object.
  for (const auto& [params, message] : std::vector<std::pair<std::string, std::string>>{
           {"[1]", "The parameters of stats must be one JSON object."},
           {R"({"a":1,"a":2})", "The parameters of stats are not valid JSON: "},
           {"{", "The parameters of stats are not valid JSON: "},
           {std::string(200, '[') + std::string(200, ']'), "The parameters of stats are not valid JSON: "}}) {
    // The parameters must be one JSON object. A duplicate key and nesting 200 deep are refused as
    // invalid JSON, and only the message's prefix is checked because the parser's detail follows
    // it.
    const auto answer = client.call("stats", library(), params);
    EXPECT_EQ(answer.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << params;
    EXPECT_TRUE(answer.status.error_message().starts_with(message)) << answer.status.error_message();
  }
  // 5.0 is a JSON float, so it is not taken as an integer id.
  const auto wrong_type = client.call("get_file", library(), R"({"id":5.0})");
  EXPECT_EQ(wrong_type.status.error_message(), "\"id\" in the parameters of get_file must be a signed 64-bit integer.");
}

TEST_F(LocalCatalogCallsTest, ParametersOfAnySizeAreTaken) {
  build();
  LocalClient client = agent_.client();
  // {"pad":"..."} of exactly n bytes.
  const auto params_of = [](std::size_t n) { return R"({"pad":")" + std::string(n - 10, 'x') + R"("})"; };
  // 1048576 bytes fills exactly one chunk: header, chunk and end make three items. One byte more
  // needs a second chunk, so there are four items.
  for (const std::size_t size : {std::size_t{1'048'576}, std::size_t{1'048'577}}) {
    SCOPED_TRACE(size);
    const std::string params = params_of(size);
    ASSERT_EQ(params.size(), size);
    const auto items = LocalClient::chunked_items("stats", library(), params);
    EXPECT_EQ(items.size(), size == 1'048'576 ? 3u : 4u);
    const auto answer = client.run_chunked(items);
    ASSERT_TRUE(answer.status.ok()) << answer.status.error_message();
    EXPECT_EQ(testing::parse(*answer.result())["sources"], 1);
  }
  // Five MiB of parameters in a single request message is accepted on Call and on Run. stats
  // ignores the unknown "pad" key.
  const auto big = client.call("stats", library(), params_of(5 * 1'048'576));
  ASSERT_TRUE(big.status.ok()) << big.status.error_message();
  EXPECT_EQ(testing::parse(big.result)["photos"], 2);
  const auto run = client.run(testing::make_request("stats", library(), params_of(5 * 1'048'576)));
  ASSERT_TRUE(run.status.ok()) << run.status.error_message();
}

TEST_F(LocalCatalogCallsTest, AnAnswerOverOneMessageComesInChunksOrIsRefusedOnCall) {
  // 5000 bulk rows plus the 2 scanned pictures make 5002 entries. The 240-character paths make the
  // listing larger than one Call answer may be.
  build(5'000, 0);
  LocalClient client = agent_.client();
  const std::string query = R"({"limit":6000,"sort":"path"})";
  const auto called = client.call("list_files", library(), query);
  // Call cannot split its answer, so it refuses with the entry count and the 4194304-byte limit.
  EXPECT_EQ(called.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_TRUE(called.status.error_message().starts_with("The answer to list_files lists 5002 entries in "))
      << called.status.error_message();
  EXPECT_TRUE(called.status.error_message().ends_with(
      " bytes, more than one Call answer can carry (4194304 bytes); ask for a smaller part or use Run."));

  for (const bool chunked : {true, false}) {
    SCOPED_TRACE(chunked ? "RunChunked" : "Run");
    const auto answer = chunked ? client.run_chunked("list_files", library(), query)
                                : client.run(testing::make_request("list_files", library(), query));
    ASSERT_TRUE(answer.status.ok()) << answer.status.error_message();
    EXPECT_EQ(answer.count(v1::LocalEvent::kWholeResult), 0u);
    // At least five chunks of at most 1 MiB each confirms the answer exceeds 4 MiB. It arrives
    // only as chunks, never as whole_result.
    EXPECT_GE(answer.count(v1::LocalEvent::kResultChunk), 5u);
    ASSERT_EQ(answer.count(v1::LocalEvent::kResultEnd), 1u);
    EXPECT_EQ(answer.events.back().event_case(), v1::LocalEvent::kResultEnd);
    EXPECT_TRUE(answer.events.back().result_end());
    for (const auto& e : answer.events) {
      if (e.event_case() == v1::LocalEvent::kResultChunk) {
        EXPECT_LE(e.result_chunk().size(), 1'048'576u);
      }
    }
    const Json page = testing::parse(*answer.result());
    EXPECT_EQ(page["total"], 5'002);
    EXPECT_EQ(page["items"].size(), 5'002u);
  }
  // Every id fits one answer.
  const auto ids = client.call("list_file_ids", library(), "{}");
  ASSERT_TRUE(ids.status.ok()) << ids.status.error_message();
  EXPECT_EQ(testing::parse(ids.result).size(), 5'002u);
}

TEST_F(LocalCatalogCallsTest, ACancelledRemovalStopsBetweenBatchesAndARepeatRemovesTheRest) {
  // 3000 rows, all missing and all with thumbnails, so the removal takes many batches.
  build(3'000, 3'000);
  auto db = agent_.catalog();
  const Json ids = Json(testing::parse(agent_.client().call("missing_ids", library(), "{}").result));
  ASSERT_EQ(ids.size(), 3'000u);
  const std::string params = Json{{"ids", ids}}.dump();

  // The client cancels as soon as the first progress event arrives.
  const auto cancelled = agent_.client().run_chunked("remove_missing", library(), params, true);
  EXPECT_EQ(cancelled.status.error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_FALSE(cancelled.result().has_value());

  // The call has ended: the catalogue's writer is free.
  auto lock = catalog::open_writer_lock(catalog::writer_lock_path(agent_.data_dir() / "catalog.sqlite"), 0600);
  // Taking the writer lock here only succeeds once the agent has released it, so this shows the
  // cancelled call has finished writing.
  ASSERT_TRUE(lock);
  EXPECT_TRUE(test_support::eventually([&] {
    auto held = catalog::try_lock_writer(*lock);
    return held && held->has_value();
  }));
  // The database must be intact after the cancellation, with no dangling foreign keys.
  EXPECT_EQ(testing::query_text(db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(testing::query_int(db, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
  // Each file is whole or wholly gone: no thumbnail row outlives its file,
  // and every remaining missing file still has its own.
  EXPECT_EQ(testing::query_int(db, "SELECT COUNT(*) FROM thumbnails t LEFT JOIN files f ON f.id = t.file_id WHERE f.id IS NULL"), 0);
  // Every file still missing keeps its thumbnail, and no thumbnail is left without a file, so each
  // batch was committed whole or not at all.
  const std::int64_t left = missing_files();
  EXPECT_EQ(testing::query_int(db, "SELECT COUNT(*) FROM thumbnails t JOIN files f ON f.id = t.file_id WHERE f.missing_at IS NOT NULL"),
            left);
  // Cancellation at the first progress event still leaves that batch removed. A remainder that is
  // a multiple of 100 fits batches of 100 rows.
  EXPECT_LT(left, 3'000);  // the first batch was committed before its progress went out
  EXPECT_EQ(left % 100, 0);

  // Repeating the same ids removes exactly what is left.
  const auto repeat = agent_.client().run_chunked("remove_missing", library(), params);
  ASSERT_TRUE(repeat.status.ok()) << repeat.status.error_message();
  const Json outcome = testing::parse(*repeat.result());
  EXPECT_EQ(outcome["removed"].size(), static_cast<std::size_t>(left));
  EXPECT_EQ(outcome["skipped"].size(), static_cast<std::size_t>(3'000 - left));
  // Ids already removed no longer match any row, so they come back skipped as outside the
  // library's folders.
  for (const auto& skipped : outcome["skipped"]) EXPECT_EQ(skipped["reason"], "This file is not in the library's folders.");
  EXPECT_GE(repeat.count(v1::LocalEvent::kProgressJson), 1u);
  EXPECT_EQ(missing_files(), 0);
  EXPECT_EQ(testing::query_text(db, "PRAGMA integrity_check"), "ok");
  // The user's folder is untouched.
  EXPECT_TRUE(std::filesystem::exists(agent_.tmp() / "photos" / "p0.jpg"));
  EXPECT_TRUE(std::filesystem::exists(agent_.tmp() / "photos" / "p1.jpg"));
}

TEST_F(LocalCatalogCallsTest, RemovalSkipsFilesItMustNotTouchWithAReason) {
  // Two bulk rows, both missing. The lower one is missing_id_; the higher one is made to reappear
  // on disk below.
  build(2, 2);
  auto db = agent_.catalog();
  const std::int64_t present = testing::query_int(db, "SELECT MIN(id) FROM files WHERE missing_at IS NULL");
  // The second missing row's file has come back.
  const std::int64_t back = testing::query_int(db, "SELECT MAX(id) FROM files WHERE missing_at IS NOT NULL");
  const std::string back_path = testing::query_text(db, "SELECT rel_path FROM files WHERE id = ?1", back);
  std::filesystem::create_directories((agent_.tmp() / "photos" / back_path).parent_path());
  catalog::fixtures::write_file(agent_.tmp() / "photos" / back_path, std::vector<std::uint8_t>{1, 2, 3});
  // The ids are a present file, a file back on disk, a truly missing file, and an id with no row.
  // Only the third is removed.
  const Json outcome = testing::parse(
      agent_.client()
          .call("remove_missing", library(),
                Json{{"ids", {present, back, missing_id_, 987654}}}.dump())
          .result);
  EXPECT_EQ(outcome["removed"], Json::array({missing_id_}));
  ASSERT_EQ(outcome["skipped"].size(), 3u);
  // Skipped entries keep the order the ids were given in, and each carries the file's catalogue
  // name.
  EXPECT_EQ(outcome["skipped"][0]["id"], present);
  EXPECT_EQ(outcome["skipped"][0]["name"], testing::query_text(db, "SELECT name FROM files WHERE id = ?1", present));
  EXPECT_EQ(outcome["skipped"][0]["reason"], "This file is not missing.");
  EXPECT_EQ(outcome["skipped"][1]["id"], back);
  EXPECT_EQ(outcome["skipped"][1]["reason"], "The file is back on disk; the next scan catalogues it again.");
  EXPECT_EQ(outcome["skipped"][2]["id"], 987654);
  // An id with no row has no name, so the name is the empty string.
  EXPECT_EQ(outcome["skipped"][2]["name"], "");
  EXPECT_EQ(outcome["skipped"][2]["reason"], "This file is not in the library's folders.");
  // Neither file nor row of the skipped ones was touched.
  EXPECT_TRUE(std::filesystem::exists(agent_.tmp() / "photos" / back_path));
  // Both skipped rows remain, and the recreated file was not deleted from disk.
  EXPECT_EQ(testing::query_int(db, "SELECT COUNT(*) FROM files WHERE id IN (?1, ?2)", present, back), 2);
}

}  // namespace
}  // namespace morvane::agent
