// PullBlob and PullFile: whole blobs and files through the real TLS endpoint
// (checked chunk by chunk and by digest), the verdicts on blob keys, every
// refusal, and a link swapped into the path after the file was located.
#include "morvane/agent/control/file_streams.h"

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

#include "control/control_listener.h"
#include "control/control_fixture.h"
#include "morvane/agent/control/agent_control.h"
#include "morvane/agent/file_lookup/file_lookup.h"
#include "morvane/agent/settings/agent_settings.h"
#include "morvane/agent/v1/agent_control.grpc.pb.h"
#include "morvane/base/executor/executor.h"
#include "morvane/catalog/hashing/content_hash.h"
#include "morvane/protocol/answers/page_checksum.h"
#include "morvane/protocol/control/control_server.h"
#include "morvane/protocol/transport/pinned_certificate.h"

namespace morvane::agent {
namespace {

using namespace std::chrono_literals;
namespace pb = protocol::pb;

// Tests the agent's blob and file streaming in two ways: through the TLS listener with a generated
// stub, and by calling pull_blob_body, pull_file_body and file_chunk_source directly with a
// GateCall that carries the console's certificate. SetUp sets the clock, registers the "desk"
// console, initializes the agent identity and publishes a "photos" folder as "folder".
// start_server must run before stub_ is used. Test bytes come from a fixed pattern, are written to
// disk and catalogued under the uuid "uuid-<rel>". Each received stream is checked for contiguous
// offsets, a SHA-256 per chunk and a single final eof, and its joined bytes are compared by BLAKE3
// digest.
std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + seed + i / 4093) % 251);
  return bytes;
}

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  // Parent directories are created first so nested paths such as "ab/cd.webp" can be written;
  // truncating makes a rewrite replace the old contents.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

catalog::ContentDigest digest_of(std::string_view bytes) {
  // Comparing digests keeps a failed multi-mebibyte comparison down to two short values in the
  // test output.
  return catalog::blake3_digest(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Every chunk carries the SHA-256 of its data and starts where the previous
// one ended; answers the bytes put together.
std::string join_checked(const std::vector<pb::BlobChunk>& chunks, std::uint64_t offset) {
  std::string joined;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const pb::BlobChunk& chunk = chunks[i];
    // Contiguity: the first chunk must start at the requested offset, and each later one at that
    // offset plus the bytes joined so far.
    EXPECT_EQ(chunk.offset(), offset + joined.size()) << "chunk " << i;
    const auto sum = protocol::sha256_of_slice(std::string_view(chunk.data()));
    // The checksum field holds the raw digest bytes, so the array is copied byte for byte into a
    // string rather than hex-encoded.
    EXPECT_EQ(chunk.checksum(), std::string(reinterpret_cast<const char*>(sum.data()), sum.size())) << "chunk " << i;
    // Only the last chunk may set eof; an empty vector makes no eof check at all.
    EXPECT_EQ(chunk.eof(), i + 1 == chunks.size()) << "chunk " << i;
    joined += chunk.data();
  }
  return joined;
}

// Drains a stream the way the server does: chunks until the end or a status.
struct Drained {
  std::vector<pb::BlobChunk> chunks;
  grpc::Status status;
};
// next() answers an expected holding an optional chunk: an error ends the drain with that status,
// an empty optional ends it normally, and a value is one more chunk.
Drained drain(protocol::BlobChunkSource& source) {
  Drained out;
  for (;;) {
    auto item = source.next();
    if (!item) {
      out.status = item.error();
      return out;
    }
    // A normal end leaves out.status default-constructed, which is grpc's OK status.
    if (!*item) return out;
    out.chunks.push_back(std::move(**item));
  }
}

class FileStreamsTest : public testing::ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    // The handshake checks certificate dates against the real clock.
    wall_.set(std::chrono::system_clock::now());
    // The console is registered with an expiry one day (86,400 s) after the store's current time.
    desk_ = issue("desk");
    register_console("desk", desk_, store().now_secs() + 86'400);
    auto config = init_agent_identity(store(), "agent", "127.0.0.1:1");
    ASSERT_TRUE(config) << config.error().full_text();
    root_ = tmp() / "photos";
    std::filesystem::create_directories(root_);
    // Publishes the root under the id "folder", which is the default folder in file_request.
    folder_ = publish(root_.string(), "folder");
  }
  void TearDown() override { listener_.stop(); }

  void start_server() {
    // The listener serves AgentControl with the service's TLS setup; the stub's channel presents
    // desk_'s certificate.
    auto started = listener_.start(*service().tls, std::make_shared<AgentControl>(service()));
    ASSERT_TRUE(started) << started.error();
    stub_ = pb::AgentControl::NewStub(listener_.channel(&desk_));
  }

  template <class Request>
  Request from_desk(Request request = {}) const {
    request.set_console_id("desk");
    request.set_protocol(6);
    return request;
  }
  GateCall desk_call() const {
    // Lets the *_body functions be called without a server, with the caller identified only by
    // desk's DER certificate.
    GateCall call;
    call.client_certificate = desk_.der();
    return call;
  }

  // A file in the published folder and its catalogue row "uuid-<rel>".
  void add_file(const std::string& rel, std::string_view bytes) {
    write_bytes(root_ / rel, bytes);
    auto db = catalog_db();
    testing::FileRow row(rel);
    row.size = static_cast<std::int64_t>(bytes.size());
    // Each catalogued file gets its own media_metadata row in state 'done'.
    row.metadata_id = testing::insert_row(db, "INSERT INTO media_metadata (state) VALUES ('done')");
    const std::int64_t id = testing::insert_file(db, folder_.source_id, row);
    // The uuid is set after the insert so requests can name the file as "uuid-<rel>".
    testing::exec(db, "UPDATE files SET uuid = ?1 WHERE id = ?2", "uuid-" + rel, id);
  }

  pb::PullFileRequest file_request(const std::string& rel, std::uint64_t offset = 0,
                                   std::string folder = "folder") const {
    auto request = from_desk<pb::PullFileRequest>();
    request.mutable_file()->set_folder_id(std::move(folder));
    request.mutable_file()->set_file_uuid("uuid-" + rel);
    request.set_offset(offset);
    return request;
  }

  template <class Reader>
  Drained read_all(Reader&& reader) {
    // Read refills the same message until the stream ends; push_back copies it each time, and
    // Finish then supplies the final status.
    Drained out;
    pb::BlobChunk chunk;
    while (reader->Read(&chunk)) out.chunks.push_back(chunk);
    out.status = reader->Finish();
    return out;
  }

  std::filesystem::path thumbnails() const { return data_dir() / "thumbnails"; }

  testing::ConsoleIdentity desk_;
  std::filesystem::path root_;
  testing::PublishedFolder folder_;
  testing::ControlListener listener_;
  std::unique_ptr<pb::AgentControl::Stub> stub_;
};

TEST(BlobKeyTest, OnlyPlainNamesBelowThumbnailsWithAnExactExtension) {
  struct Case {
    std::string key;
    std::optional<std::string> path;
  };
  // Accepted keys start with "thumb/" and end in exactly ".webp" or ".jpg" in lowercase. Empty and
  // "." segments deeper in the path are dropped, but an empty or "." segment right after "thumb/"
  // is refused. The cases also refuse "..", a leading slash, a bare extension and an embedded NUL;
  // the 17-byte literal keeps its NUL.
  const std::vector<Case> cases = {
      {"thumb/ab/cd.webp", "ab/cd.webp"},
      {"thumb/ab/cd.jpg", "ab/cd.jpg"},
      {"thumb/ab//./cd.webp", "ab/cd.webp"},
      // "\" is an ordinary name character: one name, inside the folder.
      {"thumb/..\\x.webp", "..\\x.webp"},
      {"thumb/a\\..\\..\\x.webp", "a\\..\\..\\x.webp"},
      {"/etc/x.webp", std::nullopt},
      {"thumb//etc/x.webp", std::nullopt},
      {"thumb/", std::nullopt},
      {"thumb", std::nullopt},
      {"Thumb/ab/cd.webp", std::nullopt},
      {"thumb/ab/cd.WEBP", std::nullopt},
      {"thumb/ab/cd.jpeg", std::nullopt},
      {"thumb/ab/cd", std::nullopt},
      {"thumb/.webp", std::nullopt},
      {"thumb/./cd.webp", std::nullopt},
      {"thumb/ab/../cd.webp", std::nullopt},
      {"thumb/../previews/cd.webp", std::nullopt},
      {std::string("thumb/ab\0/cd.webp", 17), std::nullopt},
  };
  // The answer is the path relative to the thumbnails folder, or nullopt for a refused key.
  for (const Case& c : cases) EXPECT_EQ(blob_relative_path(c.key), c.path) << c.key;
}

TEST_F(FileStreamsTest, BlobAndMultiMebibyteFileArriveWholeAndInOrderOverTls) {
  // The 150,000-byte blob is read once from the start and once from offset 70,000.
  const std::string blob = pattern(150'000, 3);
  write_bytes(thumbnails() / "ab" / "cd.webp", blob);
  // 5 × 1,048,576 + 123 = 5,243,003 bytes, so the file spans more than five whole mebibytes.
  const std::string movie = pattern(5 * 1'048'576 + 123, 11);
  add_file("trip/movie.mp4", movie);
  start_server();

  for (const std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{70'000}}) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 30s);
    auto request = from_desk<pb::BlobRequest>();
    request.set_key("thumb/ab/cd.webp");
    request.set_offset(offset);
    const Drained got = read_all(stub_->PullBlob(&context, request));
    ASSERT_TRUE(got.status.ok()) << got.status.error_message();
    ASSERT_FALSE(got.chunks.empty());
    // Every chunk but the last must be exactly kBlobChunkBytes long.
    for (std::size_t i = 0; i + 1 < got.chunks.size(); ++i) EXPECT_EQ(got.chunks[i].data().size(), kBlobChunkBytes);
    for (const auto& chunk : got.chunks) EXPECT_EQ(chunk.key(), "thumb/ab/cd.webp");
    // The joined chunks must equal the blob's tail from the requested offset.
    EXPECT_EQ(digest_of(join_checked(got.chunks, offset)), digest_of(std::string_view(blob).substr(offset)));
  }

  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 60s);
  const Drained got = read_all(stub_->PullFile(&context, file_request("trip/movie.mp4")));
  ASSERT_TRUE(got.status.ok()) << got.status.error_message();
  // At least six chunks are expected for these 5,243,003 bytes.
  EXPECT_GE(got.chunks.size(), 6u);
  for (const auto& chunk : got.chunks) {
    EXPECT_EQ(chunk.key(), "uuid-trip/movie.mp4");
    EXPECT_LE(chunk.data().size(), kFileChunkBytes);
  }
  EXPECT_EQ(digest_of(join_checked(got.chunks, 0)), digest_of(movie));
}

TEST_F(FileStreamsTest, ALinkSwappedInAfterLocatingSendsNoByteFromOutside) {
  const std::string inside = pattern(3 * 1'048'576, 5);
  add_file("sub/clip.mp4", inside);
  const std::filesystem::path outside = tmp() / "outside";
  // Every pattern byte is (…) % 251, so at most 250; any 0xff in the output therefore came from
  // the outside file.
  write_bytes(outside / "clip.mp4", std::string(3 * 1'048'576, '\xff'));

  // The callback renames the real directory and puts a symlink to the outside folder in its place.
  // The bytes sent must still be the original file's.
  auto answer = pull_file_body(service(), desk_call(), file_request("sub/clip.mp4"), [&] {
    std::filesystem::rename(root_ / "sub", root_ / "sub-old");
    std::filesystem::create_directory_symlink(outside, root_ / "sub");
  });
  ASSERT_TRUE(answer) << answer.error().error_message();
  const Drained got = drain(*answer->source);
  ASSERT_TRUE(got.status.ok()) << got.status.error_message();
  const std::string sent = join_checked(got.chunks, 0);
  EXPECT_EQ(sent.find('\xff'), std::string::npos);  // the pattern never holds 0xff
  EXPECT_EQ(digest_of(sent), digest_of(inside));

  // Located afresh, the linked path is refused outright.
  auto again = pull_file_body(service(), desk_call(), file_request("sub/clip.mp4"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST_F(FileStreamsTest, RefusalsAnswerTheirStatusBeforeAnyChunk) {
  add_file("a.jpg", "twelve bytes");
  add_file("gone.jpg", "x");
  // Removing the file after cataloguing leaves a catalogue row whose file is gone.
  std::filesystem::remove(root_ / "gone.jpg");
  write_bytes(thumbnails() / "small.webp", "blob");
  // These set up a blob outside the thumbnails folder, a directory named like a blob, and a
  // symlink inside thumbnails that points at a file outside it.
  write_bytes(data_dir() / "x.webp", "outside the thumbnails folder");
  write_bytes(data_dir() / "secret.webp", "secret");
  std::filesystem::create_directories(thumbnails() / "dir.webp");
  std::filesystem::create_symlink(data_dir() / "secret.webp", thumbnails() / "link.webp");

  auto blob = [&](std::string key, std::uint64_t offset = 0) {
    auto request = from_desk<pb::BlobRequest>();
    request.set_key(std::move(key));
    request.set_offset(offset);
    return pull_blob_body(service(), desk_call(), request);
  };
  // A request with no file message at all.
  auto no_file = from_desk<pb::PullFileRequest>();
  auto no_uuid = file_request("a.jpg");
  no_uuid.mutable_file()->clear_file_uuid();
  // Paired with an empty GateCall below, so the call carries no client certificate.
  auto no_certificate = file_request("a.jpg");

  struct Case {
    std::string name;
    protocol::StreamResult answer;
    grpc::StatusCode code;
    std::string message;
  };
  // "thumb/..\\x.webp" is a valid key naming no file, so it is NOT_FOUND, not INVALID_ARGUMENT.
  // small.webp is 4 bytes and a.jpg is 12, so offsets 5 and 13 lie past their ends.
  Case cases[] = {
      {"bad key", blob("thumb/../x.webp"), grpc::StatusCode::INVALID_ARGUMENT, "invalid blob key"},
      {"backslash name", blob("thumb/..\\x.webp"), grpc::StatusCode::NOT_FOUND, "blob not found"},
      {"missing blob", blob("thumb/none.webp"), grpc::StatusCode::NOT_FOUND, "blob not found"},
      {"directory blob", blob("thumb/dir.webp"), grpc::StatusCode::NOT_FOUND, "blob not found"},
      {"linked blob", blob("thumb/link.webp"), grpc::StatusCode::NOT_FOUND, "blob not found"},
      {"blob offset", blob("thumb/small.webp", 5), grpc::StatusCode::OUT_OF_RANGE, "offset is beyond the blob"},
      {"no file", pull_file_body(service(), desk_call(), no_file), grpc::StatusCode::INVALID_ARGUMENT,
       "name the file to download"},
      {"no uuid", pull_file_body(service(), desk_call(), no_uuid), grpc::StatusCode::INVALID_ARGUMENT,
       "every file needs a folder id and a file uuid"},
      {"unknown folder", pull_file_body(service(), desk_call(), file_request("a.jpg", 0, "other")),
       grpc::StatusCode::NOT_FOUND, std::string(kFolderNotPublished)},
      {"unknown file", pull_file_body(service(), desk_call(), file_request("b.jpg")), grpc::StatusCode::NOT_FOUND,
       std::string(kFileNotCatalogued)},
      {"gone", pull_file_body(service(), desk_call(), file_request("gone.jpg")), grpc::StatusCode::NOT_FOUND,
       "the file is gone"},
      {"file offset", pull_file_body(service(), desk_call(), file_request("a.jpg", 13)),
       grpc::StatusCode::OUT_OF_RANGE, "offset is beyond the file"},
      {"no certificate", pull_file_body(service(), GateCall{}, no_certificate), grpc::StatusCode::UNAUTHENTICATED,
       std::string(kCertificateRequired)},
  };
  for (const Case& c : cases) {
    // Each refusal comes back as the error of the body call itself, before any chunk source
    // exists.
    ASSERT_FALSE(c.answer.has_value()) << c.name;
    EXPECT_EQ(c.answer.error().error_code(), c.code) << c.name;
    EXPECT_EQ(c.answer.error().error_message(), c.message) << c.name;
  }
}

TEST_F(FileStreamsTest, OffsetsAtTheEndGiveAnEmptyBlobStreamAndOneEmptyFileChunk) {
  add_file("a.jpg", "twelve bytes");
  write_bytes(thumbnails() / "small.webp", "blob");

  auto blob_request = from_desk<pb::BlobRequest>();
  blob_request.set_key("thumb/small.webp");
  // The offset equals the blob's 4-byte size.
  blob_request.set_offset(4);
  auto blob = pull_blob_body(service(), desk_call(), blob_request);
  ASSERT_TRUE(blob) << blob.error().error_message();
  const Drained blob_items = drain(*blob->source);
  EXPECT_TRUE(blob_items.status.ok());
  // At the end of a blob the stream has no chunks.
  EXPECT_TRUE(blob_items.chunks.empty());

  // 12 is the size of "twelve bytes". For a file the answer is one empty chunk at offset 12 with
  // eof set.
  auto file = pull_file_body(service(), desk_call(), file_request("a.jpg", 12));
  ASSERT_TRUE(file) << file.error().error_message();
  const Drained file_items = drain(*file->source);
  EXPECT_TRUE(file_items.status.ok());
  ASSERT_EQ(file_items.chunks.size(), 1u);
  EXPECT_EQ(file_items.chunks[0].offset(), 12u);
  EXPECT_TRUE(file_items.chunks[0].data().empty());
  EXPECT_TRUE(file_items.chunks[0].eof());

  auto middle = pull_file_body(service(), desk_call(), file_request("a.jpg", 7));
  ASSERT_TRUE(middle) << middle.error().error_message();
  const Drained tail = drain(*middle->source);
  ASSERT_EQ(tail.chunks.size(), 1u);
  // Bytes 7 to 11 of "twelve bytes" are "bytes", and they fit in one chunk.
  EXPECT_EQ(join_checked(tail.chunks, 7), "bytes");
}

TEST_F(FileStreamsTest, AReadFailureEndsTheStreamUnavailableAndACancelledSourceStops) {
  const int dir = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  // The source reads from a directory descriptor, so the first read fails with EISDIR.
  auto failing = file_chunk_source(base::UniqueFd(dir), "k", 0, 10);
  const Drained failed = drain(*failing);
  EXPECT_TRUE(failed.chunks.empty());
  // The failure ends the stream with UNAVAILABLE and the strerror text, and no chunk is sent.
  EXPECT_EQ(failed.status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(failed.status.error_message(), std::strerror(EISDIR));

  // A 3 MiB file, so the first chunk is not the last one.
  add_file("big.bin", pattern(3 * 1'048'576, 1));
  auto answer = pull_file_body(service(), desk_call(), file_request("big.bin"));
  ASSERT_TRUE(answer);
  auto first = answer->source->next();
  ASSERT_TRUE(first && *first);
  EXPECT_FALSE((*first)->eof());
  answer->source->cancel();
  // After cancel, next answers a normal end rather than a further chunk or an error.
  auto after = answer->source->next();
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->has_value());
}

}  // namespace
}  // namespace morvane::agent
