// What a model file says about itself, read from its top-level protobuf
// fields without loading it: the metadata properties (field 14) and the
// producer name (field 2). Everything else, the graph with its weights
// included, is skipped by seeking, so even a large model costs a few reads.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "morvane/base/files/file_util.h"
#include "morvane/base/files/unique_fd.h"
#include "morvane/base/text/utf8.h"
#include "morvane/catalog/inference/descriptor_models.h"
#include "morvane/catalog/inference/onnx_external_data.h"

namespace morvane::catalog {
namespace {

// Field numbers of the top-level model message.
constexpr std::uint64_t kProducerNameField = 2;
constexpr std::uint64_t kMetadataPropsField = 14;
// Metadata entries are short texts; anything longer is not read.
constexpr std::uint64_t kMaxTextField = 1 << 20;

// Reads protobuf fields straight from the open file at its own position with pread, so nothing but
// the needed bytes is loaded; bytes and skip never move past the file size.
class FieldReader {
 public:
  FieldReader(int fd, std::uint64_t size, std::string shown) : fd_(fd), size_(size), shown_(std::move(shown)) {}

  bool at_end() const { return pos_ >= size_; }

  CatalogResult<std::uint64_t> varint() {
    // Ten bytes is the longest varint; near the end a shorter read passes only the bytes actually
    // read, and the position moves only when a varint was decoded.
    std::string buf(10, '\0');
    const ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(pos_));
    if (n < 0) return std::unexpected(CatalogError::other("cannot read " + shown_ + ": " + base::errno_text(errno)));
    std::size_t used = 0;
    auto v = onnx_wire::read_varint(buf, static_cast<std::size_t>(n), used);
    if (v) pos_ += used;
    return v;
  }

  CatalogResult<std::string> bytes(std::uint64_t len) {
    // The length is checked against the remaining file before any allocation; the loop retries on
    // EINTR and on short reads, and a zero read means the file ended before its stated size.
    if (len > size_ - pos_) return std::unexpected(CatalogError::other("truncated ONNX protobuf field"));
    std::string out(static_cast<std::size_t>(len), '\0');
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(pos_ + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        return std::unexpected(CatalogError::other("cannot read " + shown_ + ": " +
                                                   (n < 0 ? base::errno_text(errno) : "the file ended early")));
      }
      done += static_cast<std::size_t>(n);
    }
    pos_ += len;
    return out;
  }

  CatalogResult<void> skip(std::uint64_t wire_type) {
    std::uint64_t step = 0;
    // Wire types 0 (varint), 1 (8 bytes), 2 (length-prefixed) and 5 (4 bytes) are skipped; group
    // types 3 and 4 and any other value end the read with an error.
    switch (wire_type) {
      case 0: {
        auto v = varint();
        if (!v) return std::unexpected(v.error());
        return {};
      }
      case 1: step = 8; break;
      case 2: {
        auto len = varint();
        if (!len) return std::unexpected(len.error());
        step = *len;
        break;
      }
      case 5: step = 4; break;
      default:
        return std::unexpected(CatalogError::other("unsupported ONNX protobuf wire type " + std::to_string(wire_type)));
    }
    if (step > size_ - pos_) return std::unexpected(CatalogError::other("truncated ONNX protobuf field"));
    pos_ += step;
    return {};
  }

 private:
  int fd_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
  std::string shown_;
};

}  // namespace

CatalogResult<ModelIdentity> read_model_file_identity(const std::filesystem::path& path) {
  const std::string shown = path.string();
  const base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  const int fd = file.get();
  if (fd < 0) return std::unexpected(CatalogError::other("cannot open " + shown + ": " + base::errno_text(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(CatalogError::other("cannot inspect " + shown + ": " + base::errno_text(errno)));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(CatalogError::other("cannot open " + shown + ": not a regular file"));

  FieldReader reader(fd, static_cast<std::uint64_t>(st.st_size), shown);
  std::map<std::string, std::string> props;
  std::string producer;
  // Each tag holds the field number above three low bits that give the wire type.
  while (!reader.at_end()) {
    auto tag = reader.varint();
    if (!tag) return std::unexpected(tag.error());
    const std::uint64_t field = *tag >> 3;
    // Only length-prefixed fields 2 and 14 are read: tag 0x12 gives field 2, tag 0x72 gives field
    // 14, both with wire type 2.
    const bool wanted = (*tag & 7) == 2 && (field == kProducerNameField || field == kMetadataPropsField);
    if (!wanted) {
      if (auto s = reader.skip(*tag & 7); !s) return std::unexpected(s.error());
      continue;
    }
    auto len = reader.varint();
    if (!len) return std::unexpected(len.error());
    // The bound is checked before the bytes are read, so a huge stated length costs no allocation.
    if (*len > kMaxTextField) {
      return std::unexpected(CatalogError::other("cannot read " + shown + ": a metadata field is too large"));
    }
    auto text = reader.bytes(*len);
    if (!text) return std::unexpected(text.error());
    if (field == kProducerNameField) {
      // A later producer field replaces an earlier one.
      producer = base::utf8_lossy(*text);
      continue;
    }
    // StringStringEntryProto: key 1, value 2.
    std::string key, value;
    std::size_t pos = 0;
    while (pos < text->size()) {
      auto t = onnx_wire::read_varint(*text, text->size(), pos);
      if (!t) return std::unexpected(t.error());
      // Tags 10 and 18 are fields 1 and 2 with wire type 2, the entry's key and value; other
      // fields inside the entry are skipped.
      if (*t == 10 || *t == 18) {
        auto n = onnx_wire::read_varint(*text, text->size(), pos);
        if (!n) return std::unexpected(n.error());
        if (*n > text->size() - pos) return std::unexpected(CatalogError::other("truncated ONNX protobuf bytes"));
        (*t == 10 ? key : value) = base::utf8_lossy(std::string_view(*text).substr(pos, *n));
        pos += *n;
      } else if (auto s = onnx_wire::skip_field(*text, text->size(), pos, *t & 7); !s) {
        return std::unexpected(s.error());
      }
    }
    // A repeated key keeps its last value, and an entry without a key is stored under the empty
    // key.
    props[key] = value;
  }
  ModelIdentity identity;
  identity.stand_in = props["morvane.stand_in"] == "true";
  if (identity.stand_in) identity.stand_in_version = props["morvane.stand_in_version"];
  identity.name = props["morvane.model"].empty() ? producer : props["morvane.model"];
  return identity;
}

}  // namespace morvane::catalog
