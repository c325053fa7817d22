// Strict decoding on top of the generated parsers.
//
// The stock parser files a known field that arrives with another wire type
// under unknown fields and keeps unknown fields around; both would let a
// damaged or foreign message pass as valid. So the bytes are first walked
// against the message descriptor, which names the faulty field with its
// whole nesting path, and only then handed to the generated parser.
#include "morvane/protocol/messages/codec.h"

#include <google/protobuf/descriptor.h>

#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "morvane/base/text/utf8.h"

namespace morvane::protocol {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// Wire types as carried in the low three bits of every key. Values 6 and 7 are not defined and are
// refused wherever a key is read.
enum Wire : std::uint32_t { kVarint = 0, kFixed64 = 1, kLen = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

// Gives the names used in the wire-type mismatch message. Any value outside 0 to 5 reads as
// "Unknown".
std::string_view wire_name(std::uint32_t wire) {
  switch (wire) {
    case kVarint: return "Varint";
    case kFixed64: return "SixtyFourBit";
    case kLen: return "LengthDelimited";
    case kStartGroup: return "StartGroup";
    case kEndGroup: return "EndGroup";
    case kFixed32: return "ThirtyTwoBit";
  }
  return "Unknown";
}

// A fault with the nesting frames collected while unwinding, innermost first.
struct Fault {
  std::string description;
  // Filled by check_message as each level returns, so the deepest message comes first and the
  // top-level message comes last.
  std::vector<std::string> frames;
};

// A half-open byte range [pos, end). check_message takes it by value, so a nested body is walked
// on its own copy while the caller's cursor has already moved past it.
struct Cursor {
  const std::uint8_t* pos;
  const std::uint8_t* end;
  std::size_t left() const { return static_cast<std::size_t>(end - pos); }
};

// Reads a little-endian base-128 number, seven bits per byte, low group first. For example, 0xAC
// 0x02 gives 0x2C | (2 << 7) = 300. It returns false when the bytes end before a byte without the
// continuation bit.
bool read_varint(Cursor& c, std::uint64_t& value) {
  value = 0;
  for (int i = 0; i < 10; ++i) {
    if (c.pos == c.end) return false;
    const std::uint8_t byte = *c.pos++;
    // The tenth byte holds bit 63 alone: anything more would not fit in 64
    // bits and would be lost, not read.
    if (i == 9 && byte > 1) return false;
    value |= std::uint64_t{byte & 0x7Fu} << (7 * i);
    if ((byte & 0x80) == 0) return true;
  }
  return false;  // more than ten bytes
}

// Maps a declared field type to the wire type that a single value of it uses. Every type not
// listed here (the integer, bool and enum types) falls to varint.
std::uint32_t expected_wire(const FieldDescriptor& field) {
  switch (field.type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64: return kFixed64;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32: return kFixed32;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE: return kLen;
    case FieldDescriptor::TYPE_GROUP: return kStartGroup;
    default: return kVarint;
  }
}

// Builds one path frame as "Message.field". real_containing_oneof leaves out the synthetic oneofs
// of proto3 optional fields, so those fields keep their own name.
std::string frame_of(const Descriptor& message, const FieldDescriptor& field) {
  // A member of a oneof is reported under the oneof's name.
  const auto* oneof = field.real_containing_oneof();
  return fmt::format("{}.{}", message.name(), oneof != nullptr ? oneof->name() : field.name());
}

// Declared ahead because skip_value and skip_group call each other for nested groups.
std::optional<Fault> skip_value(Cursor& c, std::uint32_t wire, std::uint32_t number, int depth);

// Skips an unknown group up to its matching end tag.
std::optional<Fault> skip_group(Cursor& c, std::uint32_t number, int depth) {
  // Each nested group raises depth by one, so kMaxNesting bounds the recursion however the bytes
  // are built.
  if (depth > kMaxNesting) return Fault{"recursion limit reached", {}};
  while (true) {
    std::uint64_t key = 0;
    if (!read_varint(c, key)) return Fault{"invalid varint", {}};
    const auto wire = static_cast<std::uint32_t>(key & 7);
    const auto inner = static_cast<std::uint32_t>(key >> 3);
    if (wire == kEndGroup) {
      // The end tag must carry the group's own number: a group opened by field 5 (key 0x2B) must
      // close with key 0x2C.
      if (inner != number) return Fault{"unexpected end group tag", {}};
      return std::nullopt;
    }
    if (inner == 0) return Fault{"invalid tag value: 0", {}};
    // Values inside an unknown group are skipped by the same rules, including deeper groups.
    if (auto fault = skip_value(c, wire, inner, depth)) return fault;
  }
}

// Moves the cursor past one value of the given wire type without reading its meaning. Each branch
// checks the remaining length first, so pos never passes end.
std::optional<Fault> skip_value(Cursor& c, std::uint32_t wire, std::uint32_t number, int depth) {
  std::uint64_t v = 0;
  switch (wire) {
    case kVarint:
      if (!read_varint(c, v)) return Fault{"invalid varint", {}};
      return std::nullopt;
    case kFixed64:
      if (c.left() < 8) return Fault{"buffer underflow", {}};
      c.pos += 8;
      return std::nullopt;
    case kFixed32:
      if (c.left() < 4) return Fault{"buffer underflow", {}};
      c.pos += 4;
      return std::nullopt;
    case kLen:
      if (!read_varint(c, v)) return Fault{"invalid varint", {}};
      if (v > c.left()) return Fault{"buffer underflow", {}};
      c.pos += v;
      return std::nullopt;
    case kStartGroup: return skip_group(c, number, depth + 1);
    // An end tag with no group open.
    case kEndGroup: return Fault{"unexpected end group tag", {}};
    default: return Fault{fmt::format("invalid wire type value: {}", wire), {}};
  }
}

std::optional<Fault> check_message(const Descriptor& descriptor, Cursor c, int depth);

// Checks the value of a known field whose wire type already matched.
std::optional<Fault> check_known_value(const FieldDescriptor& field, std::uint32_t wire, Cursor& c, int depth) {
  std::uint64_t v = 0;
  if (wire == kLen) {
    if (!read_varint(c, v)) return Fault{"invalid varint", {}};
    if (v > c.left()) return Fault{"buffer underflow", {}};
    Cursor body{c.pos, c.pos + v};
    c.pos += v;
    switch (field.type()) {
      case FieldDescriptor::TYPE_STRING:
        // Text fields must be valid UTF-8, while bytes fields take any content.
        if (!base::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(body.pos), body.left()))) {
          return Fault{"invalid string value: data is not UTF-8 encoded", {}};
        }
        return std::nullopt;
      case FieldDescriptor::TYPE_BYTES: return std::nullopt;
      // Nested messages are walked with their own descriptor, one level deeper. A fault found
      // inside comes back with the inner frames already attached.
      case FieldDescriptor::TYPE_MESSAGE: return check_message(*field.message_type(), body, depth + 1);
      default: {
        // A packed run of a repeated scalar.
        const std::uint32_t element = expected_wire(field);
        // Every element must fit inside the body. A packed fixed32 run of 6 bytes skips the first
        // 4, then fails with buffer underflow on the remaining 2.
        while (body.left() > 0) {
          if (auto fault = skip_value(body, element, field.number(), depth)) return fault;
        }
        return std::nullopt;
      }
    }
  }
  // A group field of the schema is only skipped to its end tag; its contents are not checked
  // against the group's own fields.
  if (wire == kStartGroup) return skip_group(c, field.number(), depth + 1);
  return skip_value(c, wire, field.number(), depth);
}

// Walks every key and value to the end of the cursor. Unknown field numbers are skipped, while a
// known field must match its wire type and carry a well-formed value. Empty input passes.
std::optional<Fault> check_message(const Descriptor& descriptor, Cursor c, int depth) {
  if (depth > kMaxNesting) return Fault{"recursion limit reached", {}};
  while (c.left() > 0) {
    std::uint64_t key = 0;
    if (!read_varint(c, key)) return Fault{"invalid varint", {}};
    // Keys above 32 bits are refused. Below that, the field number fits in 29 bits, so the cast to
    // int for the lookup cannot overflow.
    if (key > 0xFFFFFFFFu) return Fault{fmt::format("invalid key value: {}", key), {}};
    const auto wire = static_cast<std::uint32_t>(key & 7);
    const auto number = static_cast<std::uint32_t>(key >> 3);
    if (wire > kFixed32) return Fault{fmt::format("invalid wire type value: {}", wire), {}};
    if (number == 0) return Fault{"invalid tag value: 0", {}};
    const FieldDescriptor* field = descriptor.FindFieldByNumber(static_cast<int>(number));
    if (field == nullptr) {
      if (auto fault = skip_value(c, wire, number, depth)) return fault;
      continue;
    }
    const std::uint32_t want = expected_wire(*field);
    // A repeated scalar may also arrive packed, as one length-delimited run of elements, even
    // though its single-value wire type differs.
    const bool packed_ok = field->is_packable() && wire == kLen;
    std::optional<Fault> fault;
    if (wire != want && !packed_ok) {
      fault = Fault{fmt::format("invalid wire type: {} (expected {})", wire_name(wire), wire_name(want)), {}};
    } else {
      fault = check_known_value(*field, wire, c, depth);
    }
    if (fault) {
      // Only faults under a known field gain a frame at this level. A fault while skipping an
      // unknown field gets frames from the enclosing levels only.
      fault->frames.push_back(frame_of(descriptor, *field));
      return fault;
    }
  }
  return std::nullopt;
}

// Joins the prefix, the frames and the description. For example, frames {"Inner.name",
// "Outer.inner"} with a UTF-8 fault give the prefix, then "Inner.name: Outer.inner: invalid string
// value: data is not UTF-8 encoded".
std::string fault_text(const Fault& fault) {
  std::string text(kDecodeErrorPrefix);
  for (const auto& frame : fault.frames) {
    text += frame;
    text += ": ";
  }
  text += fault.description;
  return text;
}

}  // namespace

// Checks the bytes as a top-level message at depth 0 and turns any fault into a single line of
// text.
std::expected<void, std::string> check_wire_format(const Descriptor& descriptor, std::string_view bytes) {
  const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (auto fault = check_message(descriptor, Cursor{begin, begin + bytes.size()}, 0)) {
    return std::unexpected(fault_text(*fault));
  }
  return {};
}

std::expected<void, std::string> decode_into(google::protobuf::Message& message, std::string_view bytes) {
  // Any fault from the walk is returned as is, and ParseFromArray is then not called.
  if (auto ok = check_wire_format(*message.GetDescriptor(), bytes); !ok) return ok;
  if (!message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return std::unexpected(fmt::format("{}{} is not a valid message", kDecodeErrorPrefix,
                                       message.GetDescriptor()->name()));
  }
  // Unknown fields pass the walk; they are dropped here so they do not stay in the decoded
  // message.
  message.DiscardUnknownFields();
  return {};
}

std::string encode_message(const google::protobuf::Message& message) { return message.SerializeAsString(); }

std::expected<std::string, std::string> byte_buffer_bytes(const grpc::ByteBuffer& buffer) {
  // No message is not an empty message: an empty one still arrives as a
  // valid buffer of no bytes.
  if (!buffer.Valid()) return std::unexpected(fmt::format("{}no message bytes arrived", kDecodeErrorPrefix));
  std::vector<grpc::Slice> slices;
  // A failed dump is reported with gRPC's own message after the decode prefix.
  if (auto dumped = buffer.Dump(&slices); !dumped.ok()) {
    return std::unexpected(
        fmt::format("{}the message bytes could not be read: {}", kDecodeErrorPrefix, dumped.error_message()));
  }
  // The slices are appended in order into one contiguous string, sized ahead from the buffer's
  // total length.
  std::string out;
  out.reserve(buffer.Length());
  for (const auto& slice : slices) out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return out;
}

// Wraps the bytes as a buffer of a single slice.
grpc::ByteBuffer to_byte_buffer(std::string_view bytes) {
  grpc::Slice slice(bytes.data(), bytes.size());
  return grpc::ByteBuffer(&slice, 1);
}

grpc::ByteBuffer encode_to_byte_buffer(const google::protobuf::Message& message) {
  return to_byte_buffer(encode_message(message));
}

}  // namespace morvane::protocol
