// Rewrites an ONNX model with its external initializer data inlined.
//
// Invariants: one pass over the input; fields that are not rewritten are
// copied as the exact input slices, in input order; a tensor without a
// "location" entry is copied whole, untouched; every data file must resolve
// (links and ".." followed) to a path under the model's resolved folder; the
// first failure ends the call and no partial output is returned.
#include "morvane/catalog/inference/onnx_external_data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <map>
#include <optional>

#include "morvane/base/files/file_util.h"
#include "morvane/base/files/unique_fd.h"
#include "morvane/base/text/utf8.h"

namespace morvane::catalog {
namespace onnx_wire {
namespace {

// Caps at the largest size_t instead of wrapping, so a huge field length read from the input still
// lands past any end and the later bound check refuses it.
std::size_t saturating_add(std::size_t a, std::uint64_t b) {
  if (b > std::numeric_limits<std::size_t>::max() - a) return std::numeric_limits<std::size_t>::max();
  return a + static_cast<std::size_t>(b);
}

}  // namespace

// Decodes a base-128 varint at pos, never reading at or past min(end, bytes.size()), and leaves
// pos just past the last byte it consumed.
CatalogResult<std::uint64_t> read_varint(std::string_view bytes, std::size_t end, std::size_t& pos) {
  end = std::min(end, bytes.size());
  std::uint64_t value = 0;
  // At most ten bytes are read: nine give 63 bits in groups of 7, and the tenth may only add bit
  // 63.
  for (int i = 0; i < 10; ++i) {
    if (pos >= end) return std::unexpected(CatalogError::other("truncated ONNX protobuf varint"));
    const auto byte = static_cast<std::uint8_t>(bytes[pos++]);
    // A tenth byte with its continuation bit set is rejected; bits 1 to 6 of that byte are
    // ignored.
    if (i == 9) {
      if (byte & 0x80) return std::unexpected(CatalogError::other("invalid ONNX protobuf varint"));
      value |= static_cast<std::uint64_t>(byte & 0x01) << 63;
      return value;
    }
    // Groups are little-endian, so bytes 0xAC 0x02 give 44 | (2 << 7) = 300.
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if (!(byte & 0x80)) return value;
  }
  return value;
}

// Moves pos past the value of a field whose tag has already been read, by protobuf wire type: 0 is
// a varint, 1 eight bytes, 2 length-prefixed and 5 four bytes; group types 3 and 4 and anything
// else are errors. For types 1, 2 and 5, pos moves only when the whole value fits before end.
CatalogResult<void> skip_field(std::string_view bytes, std::size_t end, std::size_t& pos, std::uint64_t wire_type) {
  std::size_t next = pos;
  switch (wire_type) {
    case 0: {
      auto v = read_varint(bytes, end, pos);
      if (!v) return std::unexpected(v.error());
      return {};
    }
    case 1: next = saturating_add(pos, 8); break;
    case 2: {
      auto len = read_varint(bytes, end, pos);
      if (!len) return std::unexpected(len.error());
      next = saturating_add(pos, *len);
      break;
    }
    case 5: next = saturating_add(pos, 4); break;
    default:
      return std::unexpected(CatalogError::other("unsupported ONNX protobuf wire type " + std::to_string(wire_type)));
  }
  // Because saturating_add caps instead of wrapping, an oversized length still reaches this check
  // and is refused.
  if (next > end) return std::unexpected(CatalogError::other("truncated ONNX protobuf field"));
  pos = next;
  return {};
}

// Appends one length-delimited field: a single tag byte, the payload length as a varint, then the
// payload. The single byte holds the tag for the field numbers 5, 7 and 9 used here, giving tags
// 42, 58 and 74.
void write_len_delimited(std::uint32_t field_number, std::string_view payload, std::string& out) {
  out.push_back(static_cast<char>(field_number * 8 + 2));
  std::uint64_t n = payload.size();
  // A length of 300 is written as 0xAC 0x02, the inverse of read_varint.
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7F) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
  out.append(payload);
}

}  // namespace onnx_wire

namespace {

using onnx_wire::read_varint;
using onnx_wire::skip_field;
using onnx_wire::write_len_delimited;

// Each whole-tag constant is field number times 8 plus wire type 2, so 58 = 7 * 8 + 2 matches only
// a length-delimited field 7; the same field number with another wire type is copied unchanged.
constexpr std::uint64_t kModelGraphTag = 58;        // ModelProto.graph, field 7
constexpr std::uint64_t kGraphInitializerTag = 42;  // GraphProto.initializer, field 5
constexpr std::uint64_t kTensorExternalTag = 106;   // TensorProto.external_data, field 13
// Unlike the others this is a bare field number compared against tag >> 3, so data_location is
// dropped whatever its wire type.
constexpr std::uint64_t kTensorDataLocation = 14;   // TensorProto.data_location (field number)
constexpr std::uint32_t kTensorRawData = 9;         // TensorProto.raw_data
constexpr std::uint64_t kEntryKeyTag = 10;          // StringStringEntryProto.key
constexpr std::uint64_t kEntryValueTag = 18;        // StringStringEntryProto.value

CatalogError truncated_bytes() { return CatalogError::other("truncated ONNX protobuf bytes"); }

// Reads a length prefix at `pos` and checks the payload fits before `end`.
CatalogResult<std::size_t> read_payload_end(std::string_view bytes, std::size_t end, std::size_t& pos) {
  auto len = read_varint(bytes, end, pos);
  if (!len) return std::unexpected(len.error());
  // Compared as end - pos rather than pos + len so a huge length cannot overflow; pos never
  // exceeds end after read_varint.
  if (*len > end - pos) return std::unexpected(truncated_bytes());
  return pos + static_cast<std::size_t>(*len);
}

// Strict unsigned decimal with an optional leading '+'.
std::optional<std::string> parse_u64(std::string_view text, std::uint64_t& out) {
  // Returns nullopt on success, otherwise a message for the caller's error text; for example "+"
  // alone is empty, "12a" fails the digit scan and "18446744073709551616" is too large.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return "the number is empty";
  // The scan runs before from_chars so that spaces, signs other than one leading '+', and any
  // other character are refused with a precise message.
  for (char c : text) {
    if (c < '0' || c > '9') return "the text has a character that is not a decimal digit";
  }
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec == std::errc::result_out_of_range) return "the number is too large for 64 bits";
  if (ec != std::errc() || ptr != text.data() + text.size()) return "the text is not a decimal number";
  return std::nullopt;
}

// Compares path components rather than characters, so /m/models2/x is not inside /m/models, while
// a path equal to outer counts as inside.
bool path_is_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator's empty component
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// canonical follows every link and "..", and fails when the path does not exist, so a missing data
// file is reported here.
CatalogResult<std::filesystem::path> resolve(const std::filesystem::path& p) {
  std::error_code ec;
  auto r = std::filesystem::canonical(p, ec);
  if (ec) return std::unexpected(CatalogError::other("cannot resolve " + p.string() + ": " + ec.message()));
  return r;
}

// The bytes of one external slice, read from its resolved data file.
CatalogResult<std::string> read_external_slice(const std::map<std::string, std::string>& entries,
                                               const std::filesystem::path& model_folder) {
  // at() throws when the key is absent; rewrite_tensor calls this only after finding "location".
  const std::string& location = entries.at("location");
  const std::filesystem::path joined = model_folder / location;
  // The folder is resolved as well so both sides of the containment check are in canonical form.
  auto folder = resolve(model_folder);
  if (!folder) return std::unexpected(folder.error());
  auto file = resolve(joined);
  if (!file) return std::unexpected(file.error());
  if (!path_is_within(*file, *folder)) {
    return std::unexpected(CatalogError::other("ONNX external data escapes its model directory: " + location));
  }

  std::uint64_t offset = 0;
  if (auto it = entries.find("offset"); it != entries.end()) {
    if (auto bad = parse_u64(it->second, offset)) {
      return std::unexpected(CatalogError::other("invalid ONNX external-data offset: " + *bad));
    }
  }

  const std::string shown = file->string();
  // The resolved path has no links left; a FIFO or device could block or
  // never end, so only a regular file is read.
  const base::UniqueFd owned(::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  const int fd = owned.get();
  if (fd < 0) return std::unexpected(CatalogError::other("cannot open " + shown + ": " + base::errno_text(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(CatalogError::other("cannot inspect " + shown + ": " + base::errno_text(errno)));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(CatalogError::other("cannot open " + shown + ": not a regular file"));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // An offset at or past the end leaves nothing available, so any nonzero length fails below while
  // an absent length reads an empty slice.
  const std::uint64_t available = offset < size ? size - offset : 0;

  // Without a "length" entry the slice runs from offset to the end of the file; for size 1000 and
  // offset 200 that is 800 bytes.
  std::uint64_t length = available;
  if (auto it = entries.find("length"); it != entries.end()) {
    if (auto bad = parse_u64(it->second, length)) {
      return std::unexpected(CatalogError::other("invalid ONNX external-data length: " + *bad));
    }
    if (length > available) return std::unexpected(CatalogError::other("ONNX external-data slice exceeds its file"));
  }

  // The clamp matters only for offsets beyond off_t's range; those lie past the file's end, so
  // length is 0 there and nothing is read.
  if (::lseek(fd, static_cast<off_t>(std::min<std::uint64_t>(offset, std::numeric_limits<off_t>::max())), SEEK_SET) < 0) {
    return std::unexpected(CatalogError::other("cannot seek " + shown + ": " + base::errno_text(errno)));
  }
  std::string data(static_cast<std::size_t>(length), '\0');
  std::size_t done = 0;
  // read may return fewer bytes than asked, so it loops until the slice is full; EINTR retries,
  // and a zero return means the file is shorter than fstat reported.
  while (done < data.size()) {
    const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(CatalogError::other("cannot read " + shown + ": " + base::errno_text(errno)));
    }
    if (n == 0) return std::unexpected(CatalogError::other("cannot read " + shown + ": the file ended early"));
    done += static_cast<std::size_t>(n);
  }
  return data;
}

// One StringStringEntryProto: its key and value (empty when absent).
CatalogResult<std::pair<std::string, std::string>> read_entry(std::string_view bytes, std::size_t pos, std::size_t end) {
  // Walks the entry's fields between pos and end; a key or value seen twice keeps its later text,
  // and other fields are skipped.
  std::string key, value;
  while (pos < end) {
    auto tag = read_varint(bytes, end, pos);
    if (!tag) return std::unexpected(tag.error());
    if (*tag == kEntryKeyTag || *tag == kEntryValueTag) {
      auto text_end = read_payload_end(bytes, end, pos);
      if (!text_end) return std::unexpected(text_end.error());
      std::string_view text = bytes.substr(pos, *text_end - pos);
      // Key and value must be UTF-8 because they become map keys and a file path.
      if (!base::is_valid_utf8(text)) {
        return std::unexpected(CatalogError::other("invalid ONNX external-data text: the bytes are not valid UTF-8"));
      }
      (*tag == kEntryKeyTag ? key : value) = std::string(text);
      pos = *text_end;
    } else {
      // The low three bits of a tag are its wire type.
      auto s = skip_field(bytes, end, pos, *tag & 7);
      if (!s) return std::unexpected(s.error());
    }
  }
  return std::make_pair(std::move(key), std::move(value));
}

// Rebuilds one TensorProto: external_data entries and the data_location field are dropped, every
// other field is copied byte for byte in order, and the file slice is appended last as raw_data.
// All entries are gathered across the whole tensor before any file is read.
CatalogResult<std::string> rewrite_tensor(std::string_view tensor, const std::filesystem::path& model_folder) {
  std::string rebuilt;
  rebuilt.reserve(tensor.size());
  std::map<std::string, std::string> entries;
  bool any_entry = false;
  std::size_t pos = 0;
  const std::size_t end = tensor.size();
  while (pos < end) {
    const std::size_t start = pos;
    auto tag = read_varint(tensor, end, pos);
    if (!tag) return std::unexpected(tag.error());
    if (*tag == kTensorExternalTag) {
      auto entry_end = read_payload_end(tensor, end, pos);
      if (!entry_end) return std::unexpected(entry_end.error());
      auto entry = read_entry(tensor, pos, *entry_end);
      if (!entry) return std::unexpected(entry.error());
      // Duplicate keys keep the last value; an entry without a key is stored under the empty key.
      entries[entry->first] = std::move(entry->second);
      any_entry = true;
      pos = *entry_end;
    } else if ((*tag >> 3) == kTensorDataLocation) {
      auto s = skip_field(tensor, end, pos, *tag & 7);
      if (!s) return std::unexpected(s.error());
    } else {
      auto s = skip_field(tensor, end, pos, *tag & 7);
      if (!s) return std::unexpected(s.error());
      rebuilt.append(tensor.substr(start, pos - start));
    }
  }
  // Without a location the original bytes come back whole, external_data and data_location
  // included.
  if (!any_entry || !entries.contains("location")) return std::string(tensor);
  auto data = read_external_slice(entries, model_folder);
  if (!data) return std::unexpected(data.error());
  // raw_data goes after all copied fields, so it may follow fields that came after external_data
  // in the input.
  write_len_delimited(kTensorRawData, *data, rebuilt);
  return rebuilt;
}

// Copies a GraphProto field by field, replacing each length-delimited initializer with its
// rewritten tensor.
CatalogResult<std::string> rewrite_graph(std::string_view graph, const std::filesystem::path& model_folder) {
  std::string out;
  out.reserve(graph.size());
  std::size_t pos = 0;
  const std::size_t end = graph.size();
  while (pos < end) {
    const std::size_t start = pos;
    auto tag = read_varint(graph, end, pos);
    if (!tag) return std::unexpected(tag.error());
    if (*tag == kGraphInitializerTag) {
      auto tensor_end = read_payload_end(graph, end, pos);
      if (!tensor_end) return std::unexpected(tensor_end.error());
      auto tensor = rewrite_tensor(graph.substr(pos, *tensor_end - pos), model_folder);
      if (!tensor) return std::unexpected(tensor.error());
      // The rewritten tensor's length differs from the input's, so it is framed again with a new
      // length prefix rather than copied.
      write_len_delimited(5, *tensor, out);
      pos = *tensor_end;
    } else {
      auto s = skip_field(graph, end, pos, *tag & 7);
      if (!s) return std::unexpected(s.error());
      out.append(graph.substr(start, pos - start));
    }
  }
  return out;
}

}  // namespace

// Walks the ModelProto's top-level fields, rewriting each graph field and copying the rest; an
// error anywhere returns no bytes at all.
CatalogResult<std::string> read_onnx_external_data(std::string_view model_bytes,
                                                   const std::filesystem::path& model_folder) {
  std::string out;
  out.reserve(model_bytes.size());
  std::size_t pos = 0;
  const std::size_t end = model_bytes.size();
  while (pos < end) {
    const std::size_t start = pos;
    auto tag = read_varint(model_bytes, end, pos);
    if (!tag) return std::unexpected(tag.error());
    // Only this top-level graph's initializers are rewritten; graphs nested inside other fields
    // are copied untouched.
    if (*tag == kModelGraphTag) {
      auto graph_end = read_payload_end(model_bytes, end, pos);
      if (!graph_end) return std::unexpected(graph_end.error());
      auto graph = rewrite_graph(model_bytes.substr(pos, *graph_end - pos), model_folder);
      if (!graph) return std::unexpected(graph.error());
      write_len_delimited(7, *graph, out);
      pos = *graph_end;
    } else {
      auto s = skip_field(model_bytes, end, pos, *tag & 7);
      if (!s) return std::unexpected(s.error());
      out.append(model_bytes.substr(start, pos - start));
    }
  }
  return out;
}

}  // namespace morvane::catalog
