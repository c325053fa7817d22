// The socket the local catalogue service listens on: who may connect, what
// it does with a file already at its path, a data folder whose socket path
// is too long for a plain address, and what a stock gRPC client of another
// language (Debian's python3-grpcio) sees of the framing.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>

#include "local_catalog/local_catalog_fixture.h"

namespace morvane::agent {
namespace {

using testing::Json;
using testing::LocalClient;
using testing::ScannedAgent;

// A small client written against the wire format by hand: it builds the
// messages itself and prints one JSON object of outcomes, each
// [status code name, details or a summary of the answer].
constexpr const char* kPythonClient = R"py(
import json, socket, sys
import grpc

sock, agent, folder, mode = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
missing = int(sys.argv[5]) if len(sys.argv) > 5 else 0

def varint(n):
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])

def field(number, data):
    if isinstance(data, str):
        data = data.encode()
    return varint(number << 3 | 2) + varint(len(data)) + data

def request(op, params="", folders=True):
    body = field(1, op)
    if folders:
        body += field(2, field(1, agent) + field(2, folder) + field(3, "label") + field(4, "reference"))
    if params:
        body += field(3, params)
    return body

def header(op):
    return field(1, request(op))

def chunk(data):
    return field(2, data)

def end(value=True):
    return varint(3 << 3 | 0) + varint(1 if value else 0)

PATH = "/morvane.agent.v1.LocalCatalog/"
channel = grpc.insecure_channel("unix:" + sock)
results = {}

def outcome(name, fn):
    try:
        answer = fn()
        if isinstance(answer, list):
            kinds = [a[0] >> 3 for a in answer if a]
            results[name] = ["OK", "events " + ",".join(str(k) for k in kinds)]
        else:
            results[name] = ["OK", "bytes %d" % len(answer)]
    except grpc.RpcError as e:
        results[name] = [e.code().name, e.details()]

call = channel.unary_unary(PATH + "Call")
run = channel.unary_stream(PATH + "Run")
chunked = channel.stream_stream(PATH + "RunChunked")
call_stream = channel.stream_stream(PATH + "Call")
run_stream = channel.stream_stream(PATH + "Run")

def pad(n):
    return '{"pad":"' + "x" * (n - 10) + '"}'

def slices(text):
    data = text.encode()
    return [chunk(data[i:i + 1048576]) for i in range(0, len(data), 1048576)]

if mode == "framing":
    outcome("chunk_before_header", lambda: list(chunked(iter([chunk("{}"), header("stats"), end()]))))
    outcome("second_header", lambda: list(chunked(iter([header("stats"), header("stats"), end()]))))
    outcome("empty_chunk", lambda: list(chunked(iter([header("stats"), chunk(""), end()]))))
    outcome("oversized_chunk", lambda: list(chunked(iter([header("stats"), chunk("x" * 1048577), end()]))))
    outcome("end_false", lambda: list(chunked(iter([header("stats"), end(False)]))))
    outcome("after_end", lambda: list(chunked(iter([header("stats"), end(), chunk("{}")]))))
    outcome("no_end", lambda: list(chunked(iter([header("stats"), chunk("{}")]))))
    outcome("nothing", lambda: list(chunked(iter([]))))
    outcome("call_without_request", lambda: list(call_stream(iter([]))))
    outcome("call_with_two_requests", lambda: list(call_stream(iter([request("stats"), request("stats")]))))
    outcome("run_with_two_requests", lambda: list(run_stream(iter([request("stats"), request("stats")]))))
    outcome("params_1048576", lambda: list(chunked(iter([header("stats")] + slices(pad(1048576)) + [end()]))))
    outcome("params_1048577", lambda: list(chunked(iter([header("stats")] + slices(pad(1048577)) + [end()]))))
    outcome("call_5_mib", lambda: call(request("stats", pad(5 * 1048576))))
    outcome("run_5_mib", lambda: list(run(request("stats", pad(5 * 1048576)))))
    outcome("unknown_path", lambda: channel.unary_unary(PATH + "Nope")(request("stats")))
    outcome("unknown_operation_call", lambda: call(request("nope")))
    outcome("unknown_operation_run", lambda: list(run(request("nope"))))
    outcome("unknown_operation_chunked", lambda: list(chunked(iter([header("nope"), end()]))))
    outcome("empty_folder_entry", lambda: call(field(1, "stats") + field(2, b"")))
elif mode == "peer":
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(sock)
        s.settimeout(10)
        try:
            results["connect"] = ["OK", "closed" if s.recv(1) == b"" else "open"]
        except socket.timeout:
            results["connect"] = ["OK", "open"]
    except OSError as e:
        results["connect"] = [type(e).__name__, str(e.errno)]
    outcome("remove", lambda: call(request("remove_missing", '{"ids":[%d]}' % missing), timeout=20))
print(json.dumps(results))
)py";

// Writes the Python client into the agent's temporary folder with mode 0644, so a user other than
// the owner can read and run it.
std::string write_script(const std::filesystem::path& dir) {
  const auto path = dir / "local_client.py";
  std::ofstream(path) << kPythonClient;
  ::chmod(path.c_str(), 0644);
  return path.string();
}

// Runs the script with /usr/bin/python3 under a 180-second limit. A non-empty prefix runs first as
// the program, followed by its own arguments and then python3. The output is parsed with
// exceptions off, so output that is not JSON yields a discarded value instead of throwing.
Json run_python(const std::vector<std::string>& prefix, const std::vector<std::string>& args) {
  base::ProcessSpec spec;
  spec.program = prefix.empty() ? "/usr/bin/python3" : prefix[0];
  for (std::size_t i = 1; i < prefix.size(); ++i) spec.arguments.push_back(prefix[i]);
  if (!prefix.empty()) spec.arguments.push_back("/usr/bin/python3");
  spec.arguments.insert(spec.arguments.end(), args.begin(), args.end());
  auto run = base::run_process(spec, std::nullopt, {.time_limit = std::chrono::seconds(180), .should_stop = {},
                                                    .poll_interval = std::chrono::milliseconds(20)});
  EXPECT_TRUE(run) << run.error().message;
  if (!run) return Json();
  EXPECT_EQ(run->exit_code, 0u) << run->err;
  return Json::parse(run->out, nullptr, false);
}

// A client that builds protobuf bytes by hand can send streams the C++ client never sends. Each
// expected pair is the gRPC status code name with its details, or "OK" with the field numbers of
// the events answered.
TEST(LocalCatalogSocketTest, AStockGrpcClientSeesTheFramingRules) {
  ScannedAgent agent;
  const auto folders = agent.scan({{"photos", 1}});
  ASSERT_EQ(folders.size(), 1u);
  ASSERT_TRUE(agent.start());
  const Json got = run_python({}, {write_script(agent.tmp()), agent.socket().string(), agent.agent_id(), folders[0], "framing"});
  const std::string invalid = "INVALID_ARGUMENT";
  const std::map<std::string, std::pair<std::string, std::string>> expected = {
      {"chunk_before_header", {invalid, "A parameter chunk arrived before the header."}},
      {"second_header", {invalid, "The request sent a second header."}},
      {"empty_chunk", {invalid, "A parameter chunk must hold 1 to 1048576 bytes; one of 0 bytes arrived."}},
      {"oversized_chunk", {invalid, "A parameter chunk must hold 1 to 1048576 bytes; one of 1048577 bytes arrived."}},
      {"end_false", {invalid, "The end of the parameters must be marked true."}},
      {"after_end", {invalid, "Nothing may follow the end of the parameters."}},
      {"no_end", {invalid, "The request ended before the end of its parameters."}},
      {"nothing", {invalid, "The request ended before its header."}},
      {"call_without_request", {invalid, "The call ended before its LocalRequest arrived."}},
      {"call_with_two_requests", {invalid, "Call takes exactly one LocalRequest; a second message arrived."}},
      {"run_with_two_requests", {invalid, "Run takes exactly one LocalRequest; a second message arrived."}},
      // Results up to 1 MiB come whole: one event of field 2.
      {"params_1048576", {"OK", "events 2"}},
      {"params_1048577", {"OK", "events 2"}},
      {"run_5_mib", {"OK", "events 2"}},
      {"unknown_path", {"UNIMPLEMENTED", ""}},
      {"unknown_operation_call", {invalid, "unknown operation: nope"}},
      {"unknown_operation_run", {invalid, "unknown operation: nope"}},
      {"unknown_operation_chunked", {invalid, "unknown operation: nope"}},
  };
  ASSERT_TRUE(got.is_object()) << got.dump();
  for (const auto& [name, outcome] : expected) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(got.contains(name));
    EXPECT_EQ(got[name][0], outcome.first);
    EXPECT_EQ(got[name][1], outcome.second);
  }
  // Only the status is checked for these two, because their summaries count answer bytes.
  // empty_folder_entry sends a zero-length folder message, which must be accepted.
  EXPECT_EQ(got["call_5_mib"][0], "OK");
  EXPECT_EQ(got["empty_folder_entry"][0], "OK");
}

// As another user, the caller must get nothing: with the folders and the
// socket opened to everyone the peer check closes the connection and no
// operation runs; with only the folders opened the 0600 socket refuses the
// connect itself.
TEST(LocalCatalogSocketTest, APeerOfAnotherUserIsRefused) {
  // Running the child as another user needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  ScannedAgent agent;
  const auto folders = agent.scan({{"photos", 2}});
  ASSERT_EQ(folders.size(), 1u);
  // Marks the lowest-id file missing and removes it from disk. remove_missing then has a row to
  // delete, and whether that row survives shows whether an operation ran.
  std::int64_t missing = 0;
  {
    auto db = agent.catalog();
    missing = testing::query_int(db, "SELECT MIN(id) FROM files");
    testing::exec(db, "UPDATE files SET missing_at = 1 WHERE id = ?1", missing);
    std::filesystem::remove(agent.tmp() / "photos" / testing::query_text(db, "SELECT rel_path FROM files WHERE id = ?1", missing));
  }
  ASSERT_TRUE(agent.start());
  struct stat st {};
  ASSERT_EQ(::lstat(agent.socket().c_str(), &st), 0);
  // The agent creates its socket with mode 0600, readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string script = write_script(agent.tmp());
  ::chmod(agent.tmp().c_str(), 0755);
  ::chmod(agent.data_dir().c_str(), 0755);
  // setpriv switches the child's user and group and clears its supplementary groups before python3
  // starts.
  const std::vector<std::string> nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  const std::vector<std::string> args = {script, agent.socket().string(), agent.agent_id(), folders[0], "peer",
                                         std::to_string(missing)};
  const auto still_missing = [&] {
    auto db = agent.catalog();
    return testing::query_int(db, "SELECT COUNT(*) FROM files WHERE id = ?1", missing);
  };

  // First run: the socket is still 0600, so the connect fails with PermissionError and the call
  // sees UNAVAILABLE.
  const Json refused_connect = run_python(nobody, args);
  EXPECT_EQ(refused_connect["connect"][0], "PermissionError") << refused_connect.dump();
  EXPECT_EQ(refused_connect["remove"][0], "UNAVAILABLE") << refused_connect.dump();
  EXPECT_EQ(still_missing(), 1);

  // With the socket opened to everyone, connect succeeds, so only the agent's peer check can stop
  // the request.
  ASSERT_EQ(::chmod(agent.socket().c_str(), 0666), 0);
  const Json refused_peer = run_python(nobody, args);
  // "closed" means recv returned no bytes within 10 seconds, so the agent dropped the connection
  // without serving it.
  EXPECT_EQ(refused_peer["connect"].dump(), R"(["OK","closed"])");
  EXPECT_EQ(refused_peer["remove"][0], "UNAVAILABLE") << refused_peer.dump();
  EXPECT_EQ(still_missing(), 1);

  // The agent's own user is served.
  const Json served = run_python({}, args);
  EXPECT_EQ(served["remove"][0], "OK") << served.dump();
  EXPECT_EQ(still_missing(), 0);
}

TEST(LocalCatalogSocketTest, ADataFolderOf200BytesIsServedThroughItsDescriptor) {
  ScannedAgent probe;
  // The probe measures the temporary prefix. The agent's data folder is padded to about 200 bytes,
  // with at least 50 bytes of padding, so the socket path no longer fits in sun_path.
  const std::size_t base = (probe.tmp() / "").string().size();
  ScannedAgent agent(std::string(200 - std::min<std::size_t>(base, 150), 'd'));
  ASSERT_GE(agent.data_dir().string().size(), 200u);
  ASSERT_GT(agent.socket().string().size(), sizeof(sockaddr_un::sun_path));
  const auto folders = agent.scan({{"photos", 1}});
  ASSERT_TRUE(agent.start());
  // The client cannot use this path as an address either, so it connects through a descriptor.
  LocalClient client = LocalClient::through_descriptor(agent.socket());
  const auto answer = client.call("stats", {agent.own(folders.at(0))}, "{}");
  ASSERT_TRUE(answer.status.ok()) << answer.status.error_message();
  EXPECT_EQ(testing::parse(answer.result)["photos"], 1);
  EXPECT_EQ(agent.stop(), 0u);
  EXPECT_FALSE(std::filesystem::exists(agent.socket()));  // removed on a clean stop
}

// What start-up does with a file already at the socket's path.
TEST(LocalCatalogSocketTest, AFileAtTheSocketPathIsReplacedOnlyWhenItIsAStaleSocket) {
  // Binds a Unix socket at the path and optionally listens on it, returning the owning descriptor.
  // Closing the descriptor leaves the socket file behind with nobody listening.
  const auto bound_socket = [](const std::filesystem::path& path, bool listen) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (listen) {
      EXPECT_EQ(::listen(fd, 4), 0);
    }
    return base::UniqueFd(fd);
  };
  {
    SCOPED_TRACE("a stale socket");
    ScannedAgent agent;
    std::filesystem::create_directories(agent.data_dir());
    // reset() closes the descriptor at once, so a stale socket file is left at the agent's path.
    bound_socket(agent.socket(), false).reset();  // nobody listens any more
    ASSERT_TRUE(agent.start());
    // The stale file gives way to the agent's own socket, which answers
    // (start() saw a socket file there from the beginning).
    EXPECT_TRUE(test_support::eventually([&] { return agent.client().call("folders", {}, "{}").status.ok(); }));
    const auto answer = agent.client().call("folders", {}, "{}");
    EXPECT_TRUE(answer.status.ok()) << answer.status.error_message();
  }
  struct Case {
    std::string name;
    std::function<base::UniqueFd(const std::filesystem::path&)> make;
    std::string error;
  };
  // Both cases must stop start-up with a non-zero exit and the given message, and must leave the
  // file in place.
  const std::vector<Case> cases = {
      {"a live socket", [&](const std::filesystem::path& p) { return bound_socket(p, true); },
       "another program already serves"},
      {"a regular file",
       [](const std::filesystem::path& p) {
         std::ofstream(p) << "keep me";
         return base::UniqueFd();
       },
       "exists and is not a socket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScannedAgent agent;
    std::filesystem::create_directories(agent.data_dir());
    // held keeps the live socket's descriptor open while the agent runs, so it still finds a
    // listener there.
    const base::UniqueFd held = c.make(agent.socket());
    // The agent program runs directly on a free TCP port, so the socket path is the only conflict
    // it meets.
    auto run = base::run_process({MORVANE_AGENT_PROGRAM, {"--data-dir", agent.data_dir().string(), "run", "--listen", "127.0.0.1:" + std::to_string(ScannedAgent::free_port())}},
                                 std::nullopt, {.time_limit = std::chrono::seconds(120), .should_stop = {},
                                                .poll_interval = std::chrono::milliseconds(20)});
    ASSERT_TRUE(run);
    EXPECT_NE(run->exit_code, 0u);
    EXPECT_NE(run->err.find(c.error), std::string::npos) << run->err;
    struct stat st {};
    EXPECT_EQ(::lstat(agent.socket().c_str(), &st), 0);  // left alone
    // The regular file must keep its text, which proves the agent neither removed nor overwrote
    // it.
    if (c.name == "a regular file") {
      std::ifstream in(agent.socket());
      std::string text;
      std::getline(in, text);
      EXPECT_EQ(text, "keep me");
    }
  }
}

}  // namespace
}  // namespace morvane::agent
