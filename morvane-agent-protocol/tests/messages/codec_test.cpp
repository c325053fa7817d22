// Decoding and encoding of every protocol message: round trips of fully
// populated messages, the known bytes of the answers, and the decode errors
// with their nesting paths.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "morvane/protocol/messages/codec.h"
#include "morvane/protocol/messages/conventions.h"
#include "morvane/protocol/messages/messages.h"

namespace morvane::protocol {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Builds a byte string from int values, one char per value, so a test can spell out raw wire bytes
// such as 0x00 or 0xFF that a string literal does not hold cleanly.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

// Sets every field of a message (and of its nested messages) to a value
// other than its default, two elements per repeated field; the last member
// of each oneof wins, as on the wire.
void populate(Message& message, int seed, int depth = 0) {
  const Descriptor* d = message.GetDescriptor();
  const auto* r = message.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // Repeated fields get two elements, so both the element count and the element order must
    // survive the round trip.
    const int n = f->is_repeated() ? 2 : 1;
    for (int k = 0; k < n; ++k) {
      // Each field and element gets its own value: with seed 3, field index 2 and second element k
      // = 1, v = 3 + 14 + 1 = 18, so two fields never share a value within one message.
      const int v = seed + i * 7 + k;
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_STRING: {
          // Bytes fields get 0x00 and 0xFF, and 0xFF is never valid UTF-8, so bytes must pass
          // undecoded; text fields carry a two-byte UTF-8 character, so the UTF-8 check on strings
          // sees real multibyte text.
          const std::string s = f->type() == FieldDescriptor::TYPE_BYTES ? bytes({0, 0xFF, v & 0xFF})
                                                                         : "t\u00e9xt-" + std::to_string(v);
          f->is_repeated() ? r->AddString(&message, f, s) : r->SetString(&message, f, s);
          break;
        }
        case FieldDescriptor::CPPTYPE_INT64: {
          // Even v gives a negative value (v = 4 gives -5) and odd v gives 2^40, so both negative
          // and large positive int64 values go through the varint path.
          const std::int64_t x = (v % 2 == 0) ? -static_cast<std::int64_t>(v) - 1 : std::int64_t{1} << 40;
          f->is_repeated() ? r->AddInt64(&message, f, x) : r->SetInt64(&message, f, x);
          break;
        }
        case FieldDescriptor::CPPTYPE_UINT64: {
          // Values just under the uint64 maximum need the longest varints.
          const std::uint64_t x = std::numeric_limits<std::uint64_t>::max() - v;
          f->is_repeated() ? r->AddUInt64(&message, f, x) : r->SetUInt64(&message, f, x);
          break;
        }
        case FieldDescriptor::CPPTYPE_UINT32: {
          // 4000000000 + v lies above INT32_MAX, so the value is only right if it is read as
          // unsigned.
          const std::uint32_t x = 4000000000u + v;
          f->is_repeated() ? r->AddUInt32(&message, f, x) : r->SetUInt32(&message, f, x);
          break;
        }
        case FieldDescriptor::CPPTYPE_BOOL:
          // A bool's only non-default value is true.
          f->is_repeated() ? r->AddBool(&message, f, true) : r->SetBool(&message, f, true);
          break;
        case FieldDescriptor::CPPTYPE_DOUBLE:
          // Adding 0.25 keeps the value exact in binary, so the exact comparison after decoding
          // holds.
          f->is_repeated() ? r->AddDouble(&message, f, v + 0.25) : r->SetDouble(&message, f, v + 0.25);
          break;
        case FieldDescriptor::CPPTYPE_MESSAGE:
          // The depth cap bounds the recursion: nested messages deeper than four levels stay
          // unset, even where a message type contains itself.
          if (depth < 4) {
            Message* child = f->is_repeated() ? r->AddMessage(&message, f) : r->MutableMessage(&message, f);
            populate(*child, v, depth + 1);
          }
          break;
        // FAIL() returns from populate, so any other C++ type (for example int32, float or enum)
        // stops filling that message and fails the test.
        default: FAIL() << "unexpected field type in " << f->full_name();
      }
    }
  }
}

// Collects only the top-level message types of the three files that declare AgentState, FolderPage
// and LocalReply; types nested inside a message are reached only through populate's recursion.
std::vector<const Descriptor*> protocol_messages() {
  std::vector<const Descriptor*> out;
  for (const auto* file : {pb::AgentState::descriptor()->file(), pb::FolderPage::descriptor()->file(),
                           pb::LocalReply::descriptor()->file()}) {
    for (int i = 0; i < file->message_type_count(); ++i) out.push_back(file->message_type(i));
  }
  return out;
}

TEST(Codec, EveryMessageRoundTripsExactly) {
  auto* pool_factory = google::protobuf::MessageFactory::generated_factory();
  const auto messages = protocol_messages();
  // A floor on the count makes the test fail if a whole file's messages drop out of the list.
  ASSERT_GE(messages.size(), 60u);
  for (const Descriptor* d : messages) {
    SCOPED_TRACE(d->full_name());
    std::unique_ptr<Message> original(pool_factory->GetPrototype(d)->New());
    populate(*original, 3);
    const std::string wire = encode_message(*original);
    std::unique_ptr<Message> decoded(original->New());
    // Decodes into a fresh, empty instance of the same type; on failure the decode is run a second
    // time only to print its error.
    ASSERT_TRUE(decode_into(*decoded, wire).has_value()) << decode_into(*decoded, wire).error();
    // Equal values prove nothing was lost, and the identical re-encoding proves the encoder is
    // deterministic in field order and form.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*original, *decoded));
    EXPECT_EQ(encode_message(*decoded), wire);
  }
}

// Each case builds a message with a few chosen fields, and its encoding is compared byte for byte
// with a fixed expected string.
TEST(Codec, AnswersEncodeToTheirKnownBytes) {
  struct Case {
    const char* name;
    std::function<std::string()> encode;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"thumbnail quality 80",
       [] {
         pb::AgentState s;
         s.set_thumbnail_quality(80);
         return encode_message(s);
       },
       bytes({0x70, 0x50})},
      {"bin folders with only the kind",
       [] {
         // Only the nested kind is set, yet the submessage is written because it is present.
         pb::AgentState s;
         s.mutable_bin_folders()->set_bin_kind("system");
         return encode_message(s);
       },
       bytes({0xBA, 0x01, 0x08, 0x0A, 0x06}) + "system"},
      {"protocol range present", [] {
         // The expected bytes depend on what served_protocol_range() returns, so they must change
         // whenever the served range changes.
         pb::AgentState s;
         *s.mutable_protocol() = served_protocol_range();
         return encode_message(s);
       },
       bytes({0x3A, 0x04, 0x08, 0x06, 0x10, 0x06})},
      {"processing state all off", [] { return encode_message(pb::ProcessingState{}); }, ""},
      {"folder stats with zero counters",
       [] {
         pb::FolderStats s;
         s.mutable_metadata()->set_name("metadata");
         s.mutable_thumbnails()->set_name("thumbnails");
         return encode_message(s);
       },
       bytes({0x2A, 0x0A, 0x0A, 0x08}) + "metadata" + bytes({0x32, 0x0C, 0x0A, 0x0A}) + "thumbnails"},
      {"folder list with nothing", [] { return encode_message(pb::FolderList{}); }, ""},
      {"receipt refused without message",
       [] {
         pb::CommandReceipt r;
         r.set_request_id("r");
         // The expected bytes hold only the request id, so an explicit false leaves nothing on the
         // wire.
         r.set_accepted(false);
         return encode_message(r);
       },
       bytes({0x0A, 0x01}) + "r"},
      {"operation with known zero total and zero rate",
       [] {
         pb::OperationInfo o;
         o.set_total(0);
         // Only two bytes are expected: the explicitly set zero total is kept, while a negative
         // zero passed through set_operation_rate adds no bytes.
         set_operation_rate(o, -0.0);
         return encode_message(o);
       },
       bytes({0x48, 0x00})},
      {"operation with NaN rate",
       [] {
         pb::OperationInfo o;
         // A NaN set directly is written out in full; the comparison is of bytes because NaN never
         // equals itself.
         o.set_rate(std::numeric_limits<double>::quiet_NaN());
         return encode_message(o);
       },
       bytes({0x89, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x7F})},
      {"scan progress of a folder that never scanned",
       [] {
         pb::ScanProgress p;
         p.set_folder_id("f");
         p.set_phase("idle");
         return encode_message(p);
       },
       bytes({0x0A, 0x01}) + "f" + bytes({0x12, 0x04}) + "idle"},
      {"empty deletion answer", [] { return encode_message(pb::DeleteFilesResponse{}); }, ""},
      {"notify answer", [] { return encode_message(pb::NotifyResponse{}); }, ""},
      {"thumbnail settings repeated",
       [] {
         pb::ThumbnailSettings t;
         t.set_format("webp");
         t.set_quality(80);
         return encode_message(t);
       },
       bytes({0x0A, 0x04}) + "webp" + bytes({0x10, 0x50})},
      {"pair code expiry",
       [] {
         pb::PairCode c;
         c.set_expires_at(1'700'000'600);
         return encode_message(c);
       },
       bytes({0x10, 0xD8, 0xE6, 0xCF, 0xAA, 0x06})},
      {"processing request with fast mode off",
       [] {
         pb::ProcessingRequest r;
         // Two bytes are expected although the flag is false, so this field keeps presence and an
         // explicit false is still written.
         r.set_fast_mode(false);
         return encode_message(r);
       },
       bytes({0x38, 0x00})},
      {"local request with a short folder",
       [] {
         pb::LocalRequest r;
         r.set_operation("get_file");
         auto* f = r.add_folders();
         f->set_agent_uuid("a");
         f->set_remote_folder_uuid("b");
         f->set_label("c");
         f->set_role("reference");
         r.set_params_json("{}");
         return encode_message(r);
       },
       bytes({0x0A, 0x08}) + "get_file" + bytes({0x12, 0x14, 0x0A, 0x01}) + "a" + bytes({0x12, 0x01}) + "b" +
           bytes({0x1A, 0x01}) + "c" + bytes({0x22, 0x09}) + "reference" + bytes({0x1A, 0x02}) + "{}"},
      {"negative expected time",
       [] {
         pb::FileLocator l;
         // A negative int64 is sign-extended to 64 bits on the wire, so -1 fills the longest
         // varint.
         l.set_expected_mtime_ms(-1);
         return encode_message(l);
       },
       bytes({0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.encode(), c.expected);
  }
}

TEST(Codec, DecodeFaultsNameTheirPathInnermostFirst) {
  struct Case {
    const char* name;
    const Descriptor* type;
    std::string wire;
    std::string expected;
  };
  // A FolderPage whose single text value is not UTF-8, four levels down.
  const std::string sql_value = bytes({0x22, 0x01, 0xFF});
  // Each level adds a tag and a one-byte length: sql_value is 3 bytes, row 5, rows 7 and page 9.
  // Every inner piece stays under 128 bytes, so a single length byte is valid.
  const std::string row = bytes({0x12, static_cast<int>(sql_value.size())}) + sql_value;
  const std::string rows = bytes({0x1A, static_cast<int>(row.size())}) + row;
  const std::string page = bytes({0x2A, static_cast<int>(rows.size())}) + rows;
  // Every error starts with kDecodeErrorPrefix, then names the innermost field first and each
  // enclosing field outward.
  const std::string prefix(kDecodeErrorPrefix);
  // Faults in the key itself, and faults inside unknown fields, carry no field path, because no
  // known field has been identified.
  std::vector<Case> cases = {
      {"known field with another wire type", pb::StateRequest::descriptor(), bytes({0x1A, 0x00}),
       prefix + "StateRequest.known_data_version: invalid wire type: LengthDelimited (expected Varint)"},
      {"text that is not UTF-8, nested", pb::FolderPage::descriptor(), page,
       prefix + "SqlValue.kind: TableRow.values: TableRows.rows: FolderPage.tables: "
                "invalid string value: data is not UTF-8 encoded"},
      {"truncated varint", pb::StateRequest::descriptor(), bytes({0x10, 0x80}),
       prefix + "StateRequest.protocol: invalid varint"},
      {"truncated length", pb::StateRequest::descriptor(), bytes({0x0A, 0x05, 'a'}),
       prefix + "StateRequest.console_id: buffer underflow"},
      {"field number zero", pb::StateRequest::descriptor(), bytes({0x00}), prefix + "invalid tag value: 0"},
      {"wire type seven", pb::StateRequest::descriptor(), bytes({0x0F}), prefix + "invalid wire type value: 7"},
      {"unknown field cut short", pb::StateRequest::descriptor(), bytes({0x7A, 0x05}), prefix + "buffer underflow"},
      {"end marker sent as text", pb::LocalEvent::descriptor(), bytes({0x22, 0x00}),
       prefix + "LocalEvent.event: invalid wire type: LengthDelimited (expected Varint)"},
      {"optional flag sent as text", pb::ProcessingRequest::descriptor(), bytes({0x3A, 0x00}),
       prefix + "ProcessingRequest.fast_mode: invalid wire type: LengthDelimited (expected Varint)"},
      // A tenth varint byte carries bit 63 only; more would be lost.
      {"ten-byte varint with bits past 64", pb::StateRequest::descriptor(),
       bytes({0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}),
       prefix + "StateRequest.known_data_version: invalid varint"},
      {"ten-byte varint of an unknown field", pb::StateRequest::descriptor(),
       bytes({0x78, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F}), prefix + "invalid varint"},
      {"ten-byte key", pb::StateRequest::descriptor(),
       bytes({0x98, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x10, 0x00}), prefix + "invalid varint"},
  };
  auto* factory = google::protobuf::MessageFactory::generated_factory();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Message> m(factory->GetPrototype(c.type)->New());
    const auto result = decode_into(*m, c.wire);
    // ASSERT stops the test at the first malformed input that decodes anyway.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected);
  }
}

TEST(Codec, UnknownFieldsAreSkippedAndDropped) {
  pb::StateRequest request;
  request.set_console_id("c");
  request.set_protocol(6);
  // known is the canonical encoding that any re-encoding after dropping the unknown fields must
  // equal.
  const std::string known = encode_message(request);
  // Field 9 as varint, field 10 as text, field 11 as a group holding a varint, field 12 as fixed32.
  const std::string extra = bytes({0x48, 0x01, 0x52, 0x02, 'h', 'i', 0x5B, 0x08, 0x01, 0x5C, 0x65, 1, 2, 3, 4});
  // The unknown fields follow the known ones, so the decoder must skip past each wire type and
  // keep reading.
  auto decoded = decode_message<pb::StateRequest>(known + extra);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(encode_message(*decoded), known);

  // A value with the retired number 6 of ProcessingRequest is skipped like any unknown field.
  auto processing = decode_message<pb::ProcessingRequest>(bytes({0x30, 0x01, 0x38, 0x01}));
  ASSERT_TRUE(processing.has_value());
  EXPECT_TRUE(processing->has_fast_mode());
  EXPECT_FALSE(processing->has_paused());
  // Re-encoding shows only fast_mode, so the retired field is dropped, not kept.
  EXPECT_EQ(encode_message(*processing), bytes({0x38, 0x01}));

  // The empty answer of Notify reads from nothing and from any valid fields.
  EXPECT_TRUE(decode_message<pb::NotifyResponse>("").has_value());
  // extra holds only unknown fields, so for an empty message any well-formed input decodes.
  EXPECT_TRUE(decode_message<pb::NotifyResponse>(extra).has_value());
}

TEST(Codec, ReadsAsProto3Readers) {
  // Any non-zero varint is true; the last value of a singular field wins.
  auto request = decode_message<pb::ThumbnailSettingsRequest>(
      bytes({0x28, 0x02, 0x1A, 0x03}) + "jpg" + bytes({0x1A, 0x04}) + "webp");
  ASSERT_TRUE(request.has_value());
  EXPECT_TRUE(request->recompute_all());
  EXPECT_EQ(request->format(), "webp");

  // The last member of a oneof wins.
  auto value = decode_message<pb::SqlValue>(bytes({0x08, 0x01, 0x10, 0x05}));
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->kind_case(), pb::SqlValue::kInteger);
  EXPECT_EQ(value->integer(), 5);
}

// Differs from the refused ten-byte case only in its last byte, 0x01 instead of 0x02, which fills
// all 64 bits exactly.
TEST(Codec, TheLargestVarintIsReadWhole) {
  auto request = decode_message<pb::StateRequest>(
      bytes({0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  ASSERT_TRUE(request.has_value()) << request.error();
  EXPECT_EQ(request->known_data_version(), UINT64_MAX);
}

TEST(Codec, ABufferWithoutAMessageIsNoEmptyMessage) {
  // A default ByteBuffer holds no message at all and is refused, unlike a buffer of zero bytes.
  const auto none = decode_message<pb::StateRequest>(grpc::ByteBuffer());
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().starts_with(kDecodeErrorPrefix)) << none.error();
  // The raw-bytes accessor refuses the same buffer.
  EXPECT_FALSE(byte_buffer_bytes(grpc::ByteBuffer()).has_value());
  // An empty message is a valid buffer of no bytes.
  EXPECT_TRUE(decode_message<pb::StateRequest>(to_byte_buffer("")).has_value());
}

TEST(Codec, ByteBuffersCarryTheSameBytes) {
  pb::BlobChunk chunk;
  chunk.set_key("thumb/a.webp");
  chunk.set_data(std::string(100000, 'x'));
  const grpc::ByteBuffer buffer = encode_to_byte_buffer(chunk);
  // The bytes taken out of the buffer equal a plain encode_message, so both encoders produce the
  // same wire form.
  EXPECT_EQ(byte_buffer_bytes(buffer).value(), encode_message(chunk));
  auto back = decode_message<pb::BlobChunk>(buffer);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->data().size(), 100000u);
}

}  // namespace
}  // namespace morvane::protocol
