// HEIF, HEIC and AVIF through libheif's C interface: one context per call,
// the primary image decoded to interleaved 8-bit RGB with libheif's default
// options (which apply irot / imir), its rows copied out with bounds checks
// against the plane libheif hands back.
#include <cstdint>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <libheif/heif.h>

#include "morvane/catalog/media/heic_or_preview.h"

namespace morvane::catalog {
namespace {

// Falls back to a generic message when libheif gives no text.
std::string heif_text(const heif_error& e) {
  return fmt::format("{} (code {}, sub-code {})", e.message != nullptr ? e.message : "unknown error",
                     static_cast<int>(e.code), static_cast<int>(e.subcode));
}

// Each deleter wraps the matching libheif release, so contexts, handles and images are freed on
// every return path.
struct ContextFree {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleFree {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ImageFree {
  void operator()(heif_image* i) const { heif_image_release(i); }
};

// An open file as libheif's input: libheif reads the boxes and the coded
// image it needs, never the whole file. Lives as long as the context.
struct FileReader {
  // The input behind the reader. It is set only when content exists and is used only by the
  // streaming branch below.
  const ImageInput* input;
  // The cursor that libheif moves through seek and read; read_at takes its offset from here.
  std::int64_t position = 0;

  static std::int64_t get_position(void* self) { return static_cast<FileReader*>(self)->position; }
  // Following libheif's convention, 0 means success and nonzero means failure. A short read counts
  // as failure: with size 100 and position 90, a 20-byte request gets 10 bytes back and returns 1.
  static int read(void* data, std::size_t size, void* self) {
    auto* r = static_cast<FileReader*>(self);
    if (r->position < 0) return 1;
    const std::int64_t got = r->input->read_at(static_cast<std::uint64_t>(r->position), data, size);
    if (got < 0 || static_cast<std::size_t>(got) != size) return 1;
    r->position += got;
    return 0;
  }
  // Seeking to exactly the end of the input is allowed; seeking past it or before 0 fails.
  static int seek(std::int64_t position, void* self) {
    auto* r = static_cast<FileReader*>(self);
    if (position < 0 || static_cast<std::uint64_t>(position) > r->input->size()) return 1;
    r->position = position;
    return 0;
  }
  // The whole input is already present, so a target is reached exactly when it lies within the
  // input's size.
  static heif_reader_grow_status wait_for_file_size(std::int64_t target, void* self) {
    const auto* r = static_cast<FileReader*>(self);
    return target >= 0 && static_cast<std::uint64_t>(target) <= r->input->size() ? heif_reader_grow_status_size_reached
                                                                                   : heif_reader_grow_status_size_beyond_eof;
  }
};

// The leading 1 is the reader interface version that the fields after it follow.
const heif_reader kFileReader{1, &FileReader::get_position, &FileReader::read, &FileReader::seek,
                              &FileReader::wait_for_file_size};

}  // namespace

CatalogResult<DecodedImage> decode_heif(const std::filesystem::path& path, const std::optional<ImageInput>& content) {
  const std::string shown = path.string();
  FileReader file{content ? &*content : nullptr};
  std::unique_ptr<heif_context, ContextFree> ctx(heif_context_alloc());
  if (!ctx) return std::unexpected(CatalogError::other(fmt::format("libheif could not read {}: out of memory", shown)));
  heif_error read;
  // With no content, libheif opens path itself. Memory input is not copied, so content's bytes
  // must stay alive as long as ctx. An open file is streamed through FileReader.
  if (!content) {
    read = heif_context_read_from_file(ctx.get(), path.c_str(), nullptr);
  } else if (content->in_memory()) {
    read = heif_context_read_from_memory_without_copy(ctx.get(), content->bytes().data(), content->bytes().size(),
                                                      nullptr);
  } else {
    read = heif_context_read_from_reader(ctx.get(), &kFileReader, &file, nullptr);
  }
  if (read.code != heif_error_Ok) {
    return std::unexpected(CatalogError::other(fmt::format("libheif could not read {}: {}", shown, heif_text(read))));
  }
  heif_image_handle* raw_handle = nullptr;
  const heif_error primary = heif_context_get_primary_image_handle(ctx.get(), &raw_handle);
  // The handle is wrapped before its error is checked, so one returned alongside an error is still
  // released; a null handle is simply not freed.
  std::unique_ptr<heif_image_handle, HandleFree> handle(raw_handle);
  if (primary.code != heif_error_Ok) {
    return std::unexpected(
        CatalogError::other(fmt::format("libheif found no primary image in {}: {}", shown, heif_text(primary))));
  }
  // The picture's claimed size against the allocation limit, before libheif
  // allocates its planes.
  const int hw = heif_image_handle_get_width(handle.get()), hh = heif_image_handle_get_height(handle.get());
  // Negative sizes are clamped to 0 before the check.
  if (auto ok = check_allocation_limit(static_cast<std::uint32_t>(std::max(hw, 0)),
                                       static_cast<std::uint32_t>(std::max(hh, 0)), PixelFormat::Rgb8);
      !ok) {
    return std::unexpected(CatalogError::other(fmt::format("libheif could not decode {}: {}", shown, ok.error().text)));
  }
  heif_image* raw_image = nullptr;
  const heif_error decoded =
      heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr);
  std::unique_ptr<heif_image, ImageFree> image(raw_image);
  if (decoded.code != heif_error_Ok) {
    return std::unexpected(CatalogError::other(fmt::format("libheif could not decode {}: {}", shown, heif_text(decoded))));
  }
  // The copy uses the decoded image's own size; a size below 1 becomes 0, which makes an empty
  // output.
  const int pw = heif_image_get_primary_width(image.get()), ph = heif_image_get_primary_height(image.get());
  const std::uint32_t w = pw < 1 ? 0 : static_cast<std::uint32_t>(pw);
  const std::uint32_t h = ph < 1 ? 0 : static_cast<std::uint32_t>(ph);
  int stride = 0;
  const std::uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  if (plane == nullptr || stride <= 0) return std::unexpected(CatalogError::other(fmt::format("no RGB plane in {}", shown)));
  // plane_bytes is the plane's readable extent, stride times rows, and it bounds every row copied
  // below.
  const int plane_rows = heif_image_get_height(image.get(), heif_channel_interleaved);
  const std::uint64_t plane_bytes = static_cast<std::uint64_t>(stride) * static_cast<std::uint64_t>(std::max(plane_rows, 0));

  auto out = DecodedImage::create(w, h, PixelFormat::Rgb8);
  if (!out) return std::unexpected(out.error());
  const std::size_t row = std::size_t{w} * 3;
  // A plane row must hold at least w * 3 bytes. For example, w = 4000 needs 12000, so a stride of
  // 11904 is refused. With h = 0 nothing is copied, so no check is needed.
  if (row > static_cast<std::size_t>(stride) && h > 0) {
    return std::unexpected(CatalogError::other(fmt::format("truncated RGB plane in {}", shown)));
  }
  std::size_t copied = 0;
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint64_t start = std::uint64_t{y} * static_cast<std::uint64_t>(stride);
    // Each row is checked against the plane's extent, so an output taller than the plane fails at
    // the first row the plane lacks.
    if (start + row > plane_bytes) {
      return std::unexpected(CatalogError::other(fmt::format("truncated RGB plane in {}", shown)));
    }
    // Only row bytes are taken from each plane row, skipping any padding up to stride.
    std::memcpy(out->row(y), plane + start, row);
    copied += row;
  }
  if (copied < row * h) return std::unexpected(CatalogError::other("bad RGB buffer"));
  return std::move(*out);
}

}  // namespace morvane::catalog
