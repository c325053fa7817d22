// Long operations and single calls against the scripted LocalCatalog
// server: what the desktop sends, byte for byte, and how it reads every
// kind of answer stream the real agent does not produce on demand.
#include "morvane/desktop/local_link/long_operation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "morvane/base/files/file_util.h"
#include "morvane/base/json/json_reader.h"
#include "support/fake_desktop.h"
#include "support/scripted_local_server.h"

namespace morvane::desktop {
namespace {

using testing::LocalScript;
using testing::ScriptedLocalServer;
using Json = nlohmann::json;

// The base reader's own wording for an empty text, placed where the link
// reports it: before the first column.
std::string end_of_text_message() {
  // Reads an empty text through the base reader and keeps only its error. Setting the column to 0
  // makes the message match what the link reports for a text with nothing in it. The
  // end-marker-without-pieces case and both empty replies in CallReadsItsReplyStrictly expect
  // exactly this wording.
  auto error = base::read_json_as<Json>("").error();
  error.column = 0;
  return error.message();
}

// Turns each byte into two lowercase hex digits, high half first, so a newline byte becomes "0a".
// Comparing hex strings means a failed byte-for-byte check prints readable text instead of raw
// bytes.
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A parameter object whose compact text is exactly `size` bytes.
Json params_of_size(std::size_t size) { return Json{{"p", std::string(size - 8, 'x')}}; }

// Each test gets a fresh temporary folder holding the scripted server's socket. The environment
// variable points the desktop code at that socket, so run_local_operation and local_call reach
// only the scripted server.
class LocalLinkScriptedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = base::TempDir::create("morvane-link");
    // A fatal assertion in SetUp stops the set-up, and gtest then skips the test body, so no test
    // runs against a half-built fixture.
    ASSERT_TRUE(made) << made.error();
    dir_.emplace(std::move(*made));
    server_.emplace(dir_->path() / "controller.sock");
    env_.set("MORVANE_AGENT_SOCKET", (dir_->path() / "controller.sock").string());
  }

  // Runs the operation with the scripts given, returning the answer and the
  // progress objects the sink received.
  std::expected<Json, std::string> run(const std::vector<std::pair<std::string, LocalScript>>& scripts,
                                       const Json& params = Json::object(), bool cancelled = false) {
    // Every script is registered with an empty second argument. A method given no script here gets
    // the server's default answer, which the fallback cases below expect to send the link on from
    // RunChunked to Run.
    for (const auto& [method, script] : scripts) server_->script(method, "", script);
    // When cancelled is true the flag is already raised as the operation starts. The sink appends
    // every progress object to progress_, which keeps growing across calls until a test clears it.
    std::atomic<bool> cancel(cancelled);
    return run_local_operation("duplicate_scan", folders_, params, cancel,
                               [&](const Json& progress) { progress_.push_back(progress); });
  }

  // Lists method names in the order the server logged the calls. Callers wait for the calls to
  // finish first so the list is complete.
  std::vector<std::string> methods_called() {
    std::vector<std::string> out;
    for (const auto& call : server_->calls()) out.push_back(call.method);
    return out;
  }

  std::optional<base::TempDir> dir_;
  std::optional<ScriptedLocalServer> server_;
  test_support::ScopedEnv env_;
  // One folder with its first four fields filled and the last four empty. Every operation in these
  // tests is sent for it unless a case passes folders of its own.
  std::vector<LocalFolder> folders_{{"agent-1", "folder-1", "Pictures", "reference", "", "", "", ""}};
  std::vector<Json> progress_;
};

TEST_F(LocalLinkScriptedTest, AnswerStreamsEndAsTheirItemsSay) {
  using testing::progress_event;
  using testing::result_chunk_event;
  using testing::result_end_event;
  using testing::whole_result_event;
  // Builds a script that sends the given items, if any, and then ends the call with the given
  // status code and message.
  const auto status = [](grpc::StatusCode code, std::string message, std::vector<std::string> items = {}) {
    return LocalScript{std::move(items), code, std::move(message), false};
  };
  // Builds a script that sends the messages in order and ends with OK and no message.
  const auto items = [](std::vector<std::string> messages) {
    return LocalScript{std::move(messages), grpc::StatusCode::OK, "", false};
  };
  // The first piece, with its tag and 4-byte length, is a 4,194,304-byte message.
  const std::string largest_piece(kLocalReceiveLimit - 6, 'x');
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, LocalScript>> scripts;
    std::expected<Json, std::string> answer;
    std::vector<std::string> methods;
    std::vector<Json> progress;
  };
  // Each case names the scripts, the answer or exact error text, the methods the server must have
  // seen in order, and the progress objects the sink must have received. For example, in the join
  // case the pieces {"a": and [1,2]} are concatenated into {"a":[1,2]} and parsed once, at the end
  // marker.
  const std::vector<Case> cases = {
      {"a service without RunChunked is asked again over Run",
       {{"Run", items({whole_result_event(R"({"over":"run"})")})}},
       Json{{"over", "run"}},
       {"RunChunked", "Run"},
       {}},
      {"another status is not retried",
       {{"RunChunked", status(grpc::StatusCode::FAILED_PRECONDITION, "the catalogue is busy")},
        {"Run", items({whole_result_event("1")})}},
       std::unexpected("the catalogue is busy"),
       {"RunChunked"},
       {}},
      {"Run's own status is the answer",
       {{"Run", status(grpc::StatusCode::INVALID_ARGUMENT, "unknown operation: duplicate_scan")}},
       std::unexpected("unknown operation: duplicate_scan"),
       {"RunChunked", "Run"},
       {}},
      {"a false end marker",
       {{"RunChunked", items({result_chunk_event("[1]"), result_end_event(false)})}},
       std::unexpected(std::string(kInvalidResultMarker)),
       {"RunChunked"},
       {}},
      {"an end marker without pieces reads an empty text",
       {{"RunChunked", items({result_end_event(true)})}},
       std::unexpected(end_of_text_message()),
       {"RunChunked"},
       {}},
      {"pieces are joined and read once at the end marker",
       {{"RunChunked", items({result_chunk_event(R"({"a":)"), result_chunk_event("[1,2]}"), result_end_event(true)})}},
       Json{{"a", {1, 2}}},
       {"RunChunked"},
       {}},
      {"a whole answer after pieces replaces them",
       {{"RunChunked", items({result_chunk_event("[1,"), whole_result_event(R"({"whole":true})")})}},
       Json{{"whole", true}},
       {"RunChunked"},
       {}},
      {"progress that is not JSON is dropped, the rest passed on as sent",
       {{"RunChunked", items({progress_event("half way"), progress_event(R"({"job":"scan","done":1,"done":2})"),
                              progress_event("[]"), whole_result_event("[3]")})}},
       Json{3},
       {"RunChunked"},
       {Json{{"job", "scan"}, {"done", 2}}, Json::array()}},
      {"progress and then the end of the stream",
       {{"RunChunked", items({progress_event(R"({"done":1})")})}},
       std::unexpected(std::string(kAgentStoppedWithoutAnswer)),
       {"RunChunked"},
       {Json{{"done", 1}}}},
      {"a status after progress",
       {{"RunChunked", status(grpc::StatusCode::INTERNAL, "disk full", {progress_event(R"({"done":1})")})}},
       std::unexpected("disk full"),
       {"RunChunked"},
       {Json{{"done", 1}}}},
      {"Unimplemented after an item is a failure, not a fallback",
       {{"RunChunked", status(grpc::StatusCode::UNIMPLEMENTED, "no such step", {progress_event("{}")})}},
       std::unexpected("no such step"),
       {"RunChunked"},
       {Json::object()}},
      {"an item without a member is skipped",
       {{"RunChunked", items({"", whole_result_event("5")})}},
       Json(5),
       {"RunChunked"},
       {}},
      {"a message of exactly 4,194,304 bytes is taken",
       {{"RunChunked", items({result_chunk_event("\"" + largest_piece), result_chunk_event("\""),
                              result_end_event(true)})}},
       Json(largest_piece),
       {"RunChunked"},
       {}},
      {"an answer that is not JSON",
       {{"RunChunked", items({whole_result_event("{\"a\":1}\n}")})}},
       std::unexpected(base::read_json_as<Json>("{\"a\":1}\n}").error().message()),
       {"RunChunked"},
       {}},
  };
  // Each case gets a new server on the same socket path so earlier scripts and call logs do not
  // carry over; progress_ is cleared for the same reason.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.emplace(dir_->path() / "controller.sock");
    progress_.clear();
    const auto answer = run(c.scripts);
    // A case holding a value must succeed with an equal JSON answer. A case holding an error must
    // fail with exactly that text, not a similar one.
    if (c.answer) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, *c.answer);
    } else {
      ASSERT_FALSE(answer) << answer->dump();
      EXPECT_EQ(answer.error(), c.answer.error());
    }
    EXPECT_EQ(progress_, c.progress);
    // Waits until as many calls as the case expects have finished before reading the log, so a
    // fallback call to Run that is still closing is not missed.
    EXPECT_TRUE(server_->wait_for_finished_calls(c.methods.size()));
    EXPECT_EQ(methods_called(), c.methods);
  }
}

// Items the client refuses end the operation with the client's status
// text: one larger than the receive limit, one that does not decode.
TEST_F(LocalLinkScriptedTest, ItemsTheClientRefusesEndTheOperation) {
  // The first item's payload is 4 bytes under the limit. Since a payload of limit minus 5 plus its
  // tag and 4-byte length is exactly the limit, this item is one byte over, which is why its error
  // must mention kLocalReceiveLimit + 1.
  struct Case {
    const char* name;
    std::string item;
    std::string expected_part;
  } cases[] = {
      {"an item of 4 MiB + 1 byte", testing::result_chunk_event(std::string(kLocalReceiveLimit - 4, 'x')),
       std::to_string(kLocalReceiveLimit + 1)},
      {"an item that does not decode", std::string("\x0a\x05\xff\xfe\xfd\xfc\xfb", 7),
       std::string(protocol::kDecodeErrorPrefix)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.emplace(dir_->path() / "controller.sock");
    // Each refused item is followed by a whole answer of 1 that would otherwise succeed. The
    // failure therefore shows that the refused item itself ended the operation.
    const auto answer =
        run({{"RunChunked", LocalScript{{c.item, testing::whole_result_event("1")}, grpc::StatusCode::OK, "", false}}});
    ASSERT_FALSE(answer);
    // Only part of the client's text is checked: the size one byte over the limit, or the
    // decode-error prefix.
    EXPECT_NE(answer.error().find(c.expected_part), std::string::npos) << answer.error();
  }
}

// The request stream: the header without parameters, the parameter text in
// slices of at most 1 MiB, the end marker; Run, after Unimplemented, gets
// the whole request with the parameters inline.
TEST_F(LocalLinkScriptedTest, ParametersTravelInSlicesOfAtMostOneMebibyte) {
  // Each case gives the parameters and the expected slice sizes of their compact text. An empty
  // object is the 2 bytes {} and null is the 4 bytes null, while params_of_size(2 *
  // kParamsSliceBytes + 3) splits into two full slices and a 3-byte remainder.
  struct Case {
    const char* name;
    Json params;
    std::vector<std::size_t> slices;
  } cases[] = {
      {"empty object", Json::object(), {2}},
      {"null", Json(nullptr), {4}},
      {"exactly 1 MiB", params_of_size(kParamsSliceBytes), {kParamsSliceBytes}},
      {"1 MiB and 1 byte", params_of_size(kParamsSliceBytes + 1), {kParamsSliceBytes, 1}},
      {"2 MiB and 3 bytes", params_of_size(2 * kParamsSliceBytes + 3), {kParamsSliceBytes, kParamsSliceBytes, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.emplace(dir_->path() / "controller.sock");
    // Only Run is scripted, so every case makes two calls: the chunked stream first, then the
    // fallback Run, whose answer true lets the operation succeed.
    const auto answer = run({{"Run", LocalScript{{testing::whole_result_event("true")}, grpc::StatusCode::OK, "", false}}},
                            c.params);
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(server_->wait_for_finished_calls(2));
    const auto calls = server_->calls();
    ASSERT_EQ(calls.size(), 2u);

    // Builds the same request the link sends, to get the expected header and parameter text
    // without reading them back from the wire bytes.
    const auto request = build_local_request("duplicate_scan", folders_, c.params);
    ASSERT_TRUE(request);
    const auto& chunked = calls[0].messages;
    // The chunked call must carry one header message, one message per slice and one end marker.
    ASSERT_EQ(chunked.size(), c.slices.size() + 2);
    protocol::pb::LocalChunk item;
    ASSERT_TRUE(item.ParseFromString(chunked.front()));
    // The header is the request with its parameter text cleared. The first message must be the
    // byte 0x0a, then the header's encoded size written here as a single byte, then the encoded
    // header.
    auto header = *request;
    header.clear_params_json();
    EXPECT_EQ(hex(chunked.front()), hex("\x0a" + std::string(1, static_cast<char>(protocol::encode_message(header).size())) +
                                        protocol::encode_message(header)));
    // Joining the slices in order must give back the whole parameter text, so no byte is lost or
    // repeated at a slice border.
    std::string joined;
    for (std::size_t i = 0; i < c.slices.size(); ++i) {
      ASSERT_TRUE(item.ParseFromString(chunked[i + 1]));
      ASSERT_EQ(item.item_case(), protocol::pb::LocalChunk::kParamsChunk);
      EXPECT_EQ(item.params_chunk().size(), c.slices[i]);
      joined += item.params_chunk();
    }
    EXPECT_EQ(joined, request->params_json());
    // The last message is the fixed end marker, the same for every parameter size.
    EXPECT_EQ(hex(chunked.back()), "1801");

    // Run receives the whole request as a single message, with the parameters inline.
    ASSERT_EQ(calls[1].messages.size(), 1u);
    EXPECT_EQ(calls[1].messages[0], protocol::encode_message(*request));
  }
}

TEST_F(LocalLinkScriptedTest, ARaisedCancelFlagEndsTheOperationAndTheCall) {
  // Raised before the stream opens, with the answer already on its way.
  auto answer =
      run({{"RunChunked", LocalScript{{testing::whole_result_event("1")}, grpc::StatusCode::OK, "", false}}},
          Json::object(), true);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kOperationCancelled);

  // Raised while the service is silent, after a progress report.
  server_.emplace(dir_->path() / "controller.sock");
  // The last field true, unlike every other script here, leaves the call open after the progress
  // item, so only the cancel flag can end it.
  server_->script("RunChunked", "", LocalScript{{testing::progress_event("{}")}, grpc::StatusCode::OK, "", true});
  std::atomic<bool> cancel(false);
  // The sink raises the flag on the first progress object, so the cancel is seen while the link
  // waits for the next item.
  answer = run_local_operation("apply_rules", folders_, Json::object(), cancel,
                               [&](const Json&) { cancel.store(true); });
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kOperationCancelled);
  ASSERT_TRUE(server_->wait_for_finished_calls(1));
  // The server must record the call as cancelled, showing that the link ended the call itself
  // rather than only stopping its own read.
  EXPECT_TRUE(server_->calls().at(0).cancelled);
}

// What Call puts on the wire: fields in order, empty ones left out, the
// parameters as compact JSON with sorted keys.
TEST_F(LocalLinkScriptedTest, CallSendsTheRequestByteForByte) {
  const LocalFolder bare{"A", "F", "L", "reference", "", "", "", ""};
  const LocalFolder full{"A", "F", "L", "auxiliary", "c", "n", "u", "r"};
  struct Case {
    const char* name;
    std::string operation;
    std::vector<LocalFolder> folders;
    Json params;
    std::string bytes_hex;
  } cases[] = {
      {"no folders, empty object", "folders", {}, Json::object(), "0a07666f6c64657273" "1a027b7d"},
      {"null parameters", "peers", {}, Json(nullptr), "0a057065657273" "1a046e756c6c"},
      {"empty operation left out", "", {}, Json::array(), "1a025b5d"},
      {"a folder with only its first four fields", "get_file", {bare}, Json{{"id", 7}},
       "0a086765745f66696c65"
       "1214" "0a0141" "120146" "1a014c" "22097265666572656e6365"
       "1a087b226964223a377d"},
      {"two folders in the caller's order, all fields", "stats", {full, bare}, Json::object(),
       "0a057374617473"
       "1220" "0a0141" "120146" "1a014c" "2209617578696c69617279" "2a0163" "32016e" "3a0175" "420172"
       "1214" "0a0141" "120146" "1a014c" "22097265666572656e6365"
       "1a027b7d"},
      {"keys sorted by bytes, no white space, UTF-8 as is", "list_files", {},
       Json{{"b", 1.5}, {"a", {true, "\xc3\xa9"}}, {"B", nullptr}},
       "0a0a6c6973745f66696c6573"
       "1a22" "7b2242223a6e756c6c2c2261223a5b747275652c22c3a9225d2c2262223a312e357d"},
  };
  // One script answers every Call with {}, and the server is not replaced between cases. The call
  // log therefore grows by one per case, and the newest entry is the one checked.
  server_->script("Call", "", LocalScript{{testing::reply_bytes("{}")}, grpc::StatusCode::OK, "", false});
  std::size_t count = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = local_call(c.operation, c.folders, c.params);
    ASSERT_TRUE(answer) << answer.error();
    // count is pre-incremented so each case waits for its own call on top of the earlier ones.
    ASSERT_TRUE(server_->wait_for_finished_calls(++count));
    const auto call = server_->calls().back();
    EXPECT_EQ(call.method, "Call");
    ASSERT_EQ(call.messages.size(), 1u);
    // The expected hex strings are split into adjacent literals only for reading; the compiler
    // joins each into one string.
    EXPECT_EQ(hex(call.messages[0]), c.bytes_hex);
  }
}

TEST_F(LocalLinkScriptedTest, CallReadsItsReplyStrictly) {
  // Worked outcomes: with a repeated key the last value wins, so a becomes {"c":2}. An empty
  // result text and an empty reply message both fail with the base reader's end-of-text wording.
  // Two values in one text fail with the reader's own message. A non-OK status gives its message
  // alone as the error.
  struct Case {
    const char* name;
    LocalScript script;
    std::expected<Json, std::string> answer;
  } cases[] = {
      {"a repeated key keeps its last value", {{testing::reply_bytes(R"({"a":1,"b":[],"a":{"c":2}})")}},
       Json{{"a", {{"c", 2}}}, {"b", Json::array()}}},
      {"an empty result", {{testing::reply_bytes("")}}, std::unexpected(end_of_text_message())},
      {"an empty reply message", {{""}}, std::unexpected(end_of_text_message())},
      {"two values", {{testing::reply_bytes("1 2")}},
       std::unexpected(base::read_json_as<Json>("1 2").error().message())},
      {"the service's status message alone",
       {{}, grpc::StatusCode::NOT_FOUND, "No catalogued file has the id 9."},
       std::unexpected("No catalogued file has the id 9.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Unlike the stream tests, these cases share one server and script Call again before each
    // call.
    server_->script("Call", "", c.script);
    const auto answer = local_call("get_file", folders_, Json{{"id", 9}});
    if (c.answer) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, *c.answer);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), c.answer.error());
    }
  }
  // An answer message over the receive limit fails with the client's text.
  server_->script("Call", "", LocalScript{{testing::reply_bytes(std::string(kLocalReceiveLimit, ' '))}});
  const auto big = local_call("get_file", folders_, Json{{"id", 9}});
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().find(std::to_string(kLocalReceiveLimit)), std::string::npos) << big.error();
}

}  // namespace
}  // namespace morvane::desktop
