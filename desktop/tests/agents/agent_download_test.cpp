// Downloads from a scripted AgentControl server over TLS: the table of
// chunk streams, statuses and destinations with what each leaves on disk,
// in the traffic counters and in the event history. The real agent's side
// is in agent_download_agent_test.cpp.
#include "morvane/desktop/agents/agent_download.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agents/agent_registry_fixture.h"
#include "morvane/base/crypto/sha256.h"
#include "morvane/base/files/unique_fd.h"
#include "morvane/base/text/hex.h"
#include "support/running_agent.h"
#include "support/scripted_file_agent.h"

namespace morvane::desktop {
namespace {

using testing::AgentRegistryTest;
using testing::ScriptedChunkSource;
using testing::ScriptedFileAgent;

// Files are split at this size, so the 200,000-byte file becomes chunks at offsets 0, 65536,
// 131072 and 196608, the last one 3,392 bytes long.
constexpr std::size_t kChunk = 65536;

// 200,000 bytes that differ from chunk to chunk.
std::string file_bytes() {
  // Each byte is the top byte of a fixed-seed linear congruential sequence, so every run builds
  // the same file and no two chunks hold the same bytes.
  std::string out(200000, '\0');
  std::uint32_t x = 12345;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// Builds one chunk under the key "k". Its checksum is the raw 32-byte SHA-256 of the data, not hex
// text.
pb::BlobChunk chunk(std::uint64_t offset, std::string data, bool eof) {
  pb::BlobChunk out;
  out.set_key("k");
  out.set_offset(offset);
  const auto sum = base::sha256(std::string_view(data));
  out.set_checksum(std::string(sum.begin(), sum.end()));
  out.set_data(std::move(data));
  out.set_eof(eof);
  return out;
}

// The file's chunks from `from`, at most `count` of them; the last chunk of
// the file carries eof.
std::vector<pb::BlobChunk> chunks_from(const std::string& file, std::uint64_t from, std::size_t count = 1000) {
  std::vector<pb::BlobChunk> out;
  // Stops at the end of the file or after `count` chunks. With count 1 from offset 0, the single
  // chunk has eof false, because 0 + 65536 is not 200000.
  for (std::uint64_t at = from; at < file.size() && out.size() < count; at += kChunk) {
    const std::string data = file.substr(at, kChunk);
    out.push_back(chunk(at, data, at + data.size() == file.size()));
  }
  return out;
}

// Wraps the chunks in a scripted source that hands them out in order. When `end` is given, that
// status follows the last chunk.
protocol::StreamResult stream(std::vector<pb::BlobChunk> chunks, std::optional<grpc::Status> end = std::nullopt) {
  return protocol::ChunkStream(std::make_unique<ScriptedChunkSource>(std::move(chunks), std::move(end)));
}

// The answer of attempt n (1-based) to a request for the file from `offset`.
using PullScript = std::function<protocol::StreamResult(int attempt, std::uint64_t offset)>;

// One row of the download table: the server's script, the error and retry_later the download
// should end with, the offset each attempt asks for, and how many leading file bytes the
// destination keeps.
struct DownloadCase {
  std::string name;
  PullScript script;
  std::string error;  // "" on success
  bool retry_later = false;
  std::vector<std::uint64_t> offsets;  // asked for, per attempt
  std::size_t written = 0;             // the destination's length: a prefix of the file
};

class AgentDownloadTest : public AgentRegistryTest {
 protected:
  // The agent row "a1" points at the scripted server. The locator's expected_size matches the
  // length file_bytes produces.
  void SetUp() override {
    AgentRegistryTest::SetUp();
    server.emplace(dir() / "server");
    add_agent("a1", "studio", server->row_columns());
    locator.set_folder_id("f1");
    locator.set_file_uuid("0f6c0d1e-2b3a-4c5d-8e9f-a0b1c2d3e4f5");
    locator.set_rel_path("trips/clip.mp4");
    locator.set_expected_size(200000);
  }

  std::int64_t received_bytes() { return std::stoll(sql("SELECT bytes_received FROM agents WHERE agent_id='a1'")); }
  // The sql helper returns rows as '|'-joined columns ending in a newline, which is the shape the
  // expectations below compare against.
  std::string last_event() {
    return sql("SELECT succeeded, bytes, detail FROM agent_events WHERE kind='file_download' ORDER BY id DESC LIMIT 1");
  }

  std::optional<ScriptedFileAgent> server;
  pb::FileLocator locator;
};

TEST_F(AgentDownloadTest, StreamsAndStatusesEndAsTheTableSays) {
  const std::string file = file_bytes();
  const auto whole = [&](int, std::uint64_t offset) { return stream(chunks_from(file, offset)); };
  // On the first attempt this sends chunks 0 and 1, then `bad`; on later attempts it serves the
  // file from the asked offset. `bad` is copied into the returned lambda because that lambda
  // outlives this call, while `file` outlives every case.
  const auto first_two_then = [&](pb::BlobChunk bad) {
    return [&file, bad](int attempt, std::uint64_t offset) {
      if (attempt > 1) return stream(chunks_from(file, offset));
      auto chunks = chunks_from(file, 0, 2);
      chunks.push_back(bad);
      return stream(std::move(chunks));
    };
  };
  // The data is right for offset 131072 but its checksum is over other bytes. Both this case and
  // the checksum-less copy resume at 2 * kChunk, so a missing checksum is refused like a wrong
  // one.
  pb::BlobChunk bad_sum = chunk(2 * kChunk, file.substr(2 * kChunk, kChunk), false);
  bad_sum.set_checksum(chunk(0, "other bytes", false).checksum());
  pb::BlobChunk no_sum = bad_sum;
  no_sum.clear_checksum();

  // In the clean-end case each attempt sends one chunk without eof. The attempts ask for 0, 65536
  // and 131072, then the download gives up with 196608 bytes kept and marks the failure worth
  // retrying.
  const std::vector<DownloadCase> cases = {
      {"the whole file, eof on the last chunk that carries data", whole, "", false, {0}, file.size()},
      {"a chunk ahead of the copy", first_two_then(chunk(3 * kChunk, file.substr(3 * kChunk, kChunk), false)), "",
       false, {0, 2 * kChunk}, file.size()},
      {"a chunk behind the copy", first_two_then(chunk(kChunk, file.substr(kChunk, kChunk), false)), "", false,
       {0, 2 * kChunk}, file.size()},
      {"a checksum over other bytes", first_two_then(bad_sum), "", false, {0, 2 * kChunk}, file.size()},
      {"no checksum", first_two_then(no_sum), "", false, {0, 2 * kChunk}, file.size()},
      {"a clean end without eof, three times",
       [&](int, std::uint64_t offset) { return stream(chunks_from(file, offset, 1)); },
       std::string(kAgentStoppedSending), true, {0, kChunk, 2 * kChunk}, 3 * kChunk},
      {"a transient failure after a chunk, then the rest",
       [&](int attempt, std::uint64_t offset) {
         // ABORTED arrives after one chunk, so the second attempt asks for 65536 and finishes the
         // file.
         if (attempt == 1) return stream(chunks_from(file, 0, 1), grpc::Status(grpc::StatusCode::ABORTED, "reset"));
         return stream(chunks_from(file, offset));
       },
       "", false, {0, kChunk}, file.size()},
      {"too old to send files",
       [](int, std::uint64_t) -> protocol::StreamResult {
         // UNIMPLEMENTED is reported as the agent being too old. The status is final, so there is
         // only one attempt.
         return std::unexpected(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "PullFile is not available"));
       },
       std::string(kAgentTooOldToSendFiles), false, {0}, 0},
      {"a file the agent does not have",
       [](int, std::uint64_t) -> protocol::StreamResult {
         // NOT_FOUND is final, and its message reaches the caller unchanged.
         return std::unexpected(grpc::Status(grpc::StatusCode::NOT_FOUND, "file is not in the catalogue"));
       },
       "file is not in the catalogue", false, {0}, 0},
      {"unavailable three times: the third message",
       [](int attempt, std::uint64_t) -> protocol::StreamResult {
         // Nothing is written, so all three attempts ask for offset 0. The error carries the last
         // attempt's message, "away 3".
         return std::unexpected(grpc::Status(grpc::StatusCode::UNAVAILABLE, "away " + std::to_string(attempt)));
       },
       "away 3", true, {0, 0, 0}, 0},
      {"a final status after some chunks keeps them",
       [&](int, std::uint64_t) {
         // The final status ends the download after one attempt. The two chunks already written,
         // 131072 bytes, stay in the copy.
         return stream(chunks_from(file, 0, 2), grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "stop"));
       },
       "stop", false, {0}, 2 * kChunk},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint64_t> asked;
    std::mutex mutex;
    // The server calls this on its own thread, hence the mutex. The count of requests so far gives
    // the 1-based attempt number. The script is replaced for each case before the locals it
    // captures change.
    server->service().pull_script = [&](const pb::PullFileRequest& request) {
      std::lock_guard lock(mutex);
      asked.push_back(request.offset());
      return c.script(static_cast<int>(asked.size()), request.offset());
    };
    const auto destination = dir() / "copy.bin";
    std::vector<std::uint64_t> progress;
    // Every case runs against the same agent row, so only the counter's growth during this case is
    // compared.
    const auto received_before = received_bytes();

    auto result = download_agent_file(data(), "a1", locator, destination,
                                      [&](std::uint64_t written) { progress.push_back(written); });

    EXPECT_EQ(asked, c.offsets);
    const std::string copy = base::read_file(destination).value_or("<missing>");
    EXPECT_EQ(copy.size(), c.written);
    // EXPECT_TRUE keeps a failure message to the byte count rather than printing both 200 KB
    // strings.
    EXPECT_TRUE(copy == file.substr(0, c.written)) << "the copy is not the file's first " << c.written << " bytes";
    // The counter grows by the bytes kept, not the bytes sent. A chunk that is ahead, behind or
    // has a bad sum is left out.
    EXPECT_EQ(received_bytes() - received_before, static_cast<std::int64_t>(c.written));
    // Progress is continuous across attempts and ends at the bytes written.
    for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_LT(progress[i - 1], progress[i]);
    // When no progress was reported, the last value is taken as 0.
    EXPECT_EQ(progress.empty() ? 0 : progress.back(), c.written);

    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(result->bytes, file.size());
      // The result's digest must equal what b3sum prints for the file as written: lowercase hex
      // followed by a newline.
      const auto b3sum = testing::run_tool("/usr/bin/b3sum", {"--no-names", destination.string()});
      EXPECT_EQ(base::to_hex(result->digest) + "\n", b3sum.out);
      // A success event records 1, the bytes written and the file's relative path. A failure
      // records 0 and adds ": " and the error to the detail.
      EXPECT_EQ(last_event(), "1|" + std::to_string(c.written) + "|trips/clip.mp4\n");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, c.error);
      EXPECT_EQ(result.error().retry_later, c.retry_later);
      EXPECT_EQ(last_event(), "0|" + std::to_string(c.written) + "|trips/clip.mp4: " + c.error + "\n");
    }
  }
}

TEST_F(AgentDownloadTest, EmptyFileGivesTheDigestOfNothing) {
  // One empty chunk with eof is the whole file.
  server->service().pull_script = [](const pb::PullFileRequest&) { return stream({chunk(0, "", true)}); };
  const auto destination = dir() / "empty.bin";
  // The old content must be truncated away, not left behind the empty copy.
  ASSERT_TRUE(base::atomic_write_file(destination, "old content", 0644));
  std::vector<std::uint64_t> progress;
  auto result = download_agent_file(data(), "a1", locator, destination,
                                    [&](std::uint64_t written) { progress.push_back(written); });
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->bytes, 0u);
  EXPECT_EQ(base::read_file(destination).value_or("<missing>"), "");
  const auto b3sum = testing::run_tool("/usr/bin/b3sum", {"--no-names", destination.string()});
  EXPECT_EQ(base::to_hex(result->digest) + "\n", b3sum.out);
  // Even an empty copy reports progress once, at 0.
  EXPECT_EQ(progress, std::vector<std::uint64_t>{0});
  EXPECT_EQ(last_event(), "1|0|trips/clip.mp4\n");
  // The request names the file and this console, from the start.
  const auto pulls = server->service().pulls();
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_EQ(pulls[0].console_id(), "console-a1");
  EXPECT_EQ(pulls[0].protocol(), 6u);
  // The request carries the locator exactly as the caller gave it.
  EXPECT_EQ(pulls[0].file().SerializeAsString(), locator.SerializeAsString());
}

TEST_F(AgentDownloadTest, DestinationThatIsNoRegularFileIsNeverWritten) {
  server->service().pull_script = [](const pb::PullFileRequest&) { return stream({chunk(0, "data", true)}); };
  const auto target = dir() / "target.txt";
  ASSERT_TRUE(base::atomic_write_file(target, "keep me", 0644));
  const auto link = dir() / "link.bin";
  std::filesystem::create_symlink(target, link);
  const auto dangling = dir() / "dangling.bin";
  std::filesystem::create_symlink(dir() / "nowhere.bin", dangling);
  const auto fifo = dir() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto read_fifo = dir() / "read-pipe";
  ASSERT_EQ(::mkfifo(read_fifo.c_str(), 0600), 0);
  // A reader on the second FIFO lets the open succeed; the type check refuses it.
  base::UniqueFd reader(::open(read_fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());
  const auto folder = dir() / "folder";
  std::filesystem::create_directories(folder);

  // The reasons are system error texts. Both symlinks fail with the loop error, so a link is never
  // followed. The FIFO with no reader fails at open.
  const std::vector<std::pair<std::filesystem::path, std::string>> cases = {
      {link, "Too many levels of symbolic links"},
      {dangling, "Too many levels of symbolic links"},
      {fifo, "No such device or address"},
      {read_fifo, "not a regular file"},
      {folder, "Is a directory"},
      {"/dev/null", "not a regular file"},
      {dir() / "missing-folder" / "copy.bin", "No such file or directory"},
  };
  for (const auto& [destination, reason] : cases) {
    SCOPED_TRACE(destination.string());
    // No destination here may get as far as reporting progress.
    auto result = download_agent_file(data(), "a1", locator, destination, [](std::uint64_t) {
      ADD_FAILURE() << "progress reported";
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, std::string(kCouldNotWriteCopy) + reason);
    EXPECT_FALSE(result.error().retry_later);
  }
  EXPECT_EQ(base::read_file(target).value_or(""), "keep me");
  EXPECT_FALSE(std::filesystem::exists(dir() / "nowhere.bin"));
  char byte = 0;
  // With no writer left, the read sees end of file at once.
  EXPECT_EQ(::read(reader.get(), &byte, 1), 0);  // nothing went into the pipe
  // Every refusal comes before the agent is asked: there are no pulls, no bytes counted and no
  // events.
  EXPECT_TRUE(server->service().pulls().empty());
  EXPECT_EQ(sql("SELECT bytes_received, (SELECT count(*) FROM agent_events) FROM agents"), "0|0\n");
}

TEST_F(AgentDownloadTest, AgentsThatCannotBeReachedOrAreGone) {
  // No longer paired: final, counted against nobody.
  auto gone = download_agent_file(data(), "gone", locator, dir() / "gone.bin", {});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, kNoLongerPaired);
  EXPECT_FALSE(gone.error().retry_later);

  // Nothing listens: three connection attempts, transient, recorded once.
  add_agent("away", "away", "endpoint='https://127.0.0.1:1'");
  auto away = download_agent_file(data(), "away", locator, dir() / "away.bin", {});
  ASSERT_FALSE(away);
  EXPECT_TRUE(away.error().retry_later);
  // Three attempts are recorded as a single failed event with zero bytes.
  EXPECT_EQ(sql("SELECT count(*), sum(succeeded), sum(bytes) FROM agent_events WHERE agent_id='away'"), "1|0|0\n");
  EXPECT_EQ(sql("SELECT detail LIKE 'trips/clip.mp4: %' FROM agent_events WHERE agent_id='away'"), "1\n");

  // INTERNAL is worth a retry and OUT_OF_RANGE is final, the same split the client test's is_final
  // makes.
  EXPECT_EQ(describe_pull_file_status(grpc::Status(grpc::StatusCode::INTERNAL, "bad")).retry_later, true);
  EXPECT_EQ(describe_pull_file_status(grpc::Status(grpc::StatusCode::OUT_OF_RANGE, "big")).retry_later, false);
}

}  // namespace
}  // namespace morvane::desktop
