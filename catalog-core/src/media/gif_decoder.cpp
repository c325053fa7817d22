// GIF through giflib: the first frame only, drawn onto a transparent canvas
// of the logical screen's size (RGBA, 8 bits), honouring its transparent
// index and interlacing. Later frames are never read.
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <gif_lib.h>

#include "builtin_decoders.h"

namespace morvane::catalog::detail {
namespace {

struct Source {
  const ImageInput* input;
  std::uint64_t pos = 0;
};

// A read that fails ends the data, as the end of the file does.
int read_bytes(GifFileType* gif, GifByteType* buf, int want) {
  // UserData is the Source handed to DGifOpen; it is declared before the handle in decode_gif, so
  // it outlives DGifCloseFile. Reads are sequential, so pos only ever moves forward by the bytes
  // actually delivered.
  auto* src = static_cast<Source*>(gif->UserData);
  if (want <= 0) return 0;
  const std::int64_t got = src->input->read_at(src->pos, buf, static_cast<std::size_t>(want));
  if (got <= 0) return 0;
  src->pos += static_cast<std::uint64_t>(got);
  return static_cast<int>(got);
}

// Closing frees the giflib handle on every return path; its error code is dropped because the
// decode result is already decided by then.
struct GifCloser {
  void operator()(GifFileType* gif) const {
    int err = 0;
    DGifCloseFile(gif, &err);
  }
};

// A null text from GifErrorString falls back to a generic message.
CatalogError gif_error(int code) {
  const char* text = GifErrorString(code);
  return CatalogError::image(fmt::format("gif: {}", text != nullptr ? text : "decoding failed"));
}

}  // namespace

CatalogResult<DecodedPicture> decode_gif(const ImageInput& input) {
  Source src{&input};
  int err = 0;
  // On failure DGifOpen returns null and leaves the reason in err.
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&src, read_bytes, &err));
  if (!gif) return std::unexpected(gif_error(err));

  // -1 means no transparent index. Only graphics control blocks seen before the first image
  // descriptor set it, and a later block overwrites an earlier one.
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return std::unexpected(gif_error(gif->Error));
    if (type == TERMINATE_RECORD_TYPE) return std::unexpected(CatalogError::image("gif: the file holds no image"));
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR) return std::unexpected(gif_error(gif->Error));
      if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr) {
        GraphicsControlBlock gcb;
        // ext[0] is the block's length byte and ext + 1 its data, which is the layout
        // DGifExtensionToGCB takes.
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      // The remaining sub-blocks must be drained so the stream sits at the next record; giflib
      // sets ext to null after the last one.
      while (ext != nullptr) {
        if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return std::unexpected(gif_error(gif->Error));
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    // This fills gif->Image with the frame's placement and colour table; the raster itself is read
    // row by row below.
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return std::unexpected(gif_error(gif->Error));
    break;
  }

  const GifImageDesc& desc = gif->Image;
  // A frame's local colour table takes precedence over the global one.
  const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
  if (map == nullptr) return std::unexpected(CatalogError::image("gif: the frame has no colour table"));
  if (desc.Width <= 0 || desc.Height <= 0) return std::unexpected(CatalogError::image("gif: empty frame"));
  // A zero logical screen (seen in the wild) takes the frame's extent.
  std::uint32_t cw = static_cast<std::uint32_t>(gif->SWidth), ch = static_cast<std::uint32_t>(gif->SHeight);
  if (cw == 0 || ch == 0) {
    // For example, a frame at Left 10 and Width 100 on a zero screen gives a canvas 110 wide, with
    // its first 10 columns left transparent.
    cw = static_cast<std::uint32_t>(desc.Left + desc.Width);
    ch = static_cast<std::uint32_t>(desc.Top + desc.Height);
  }
  // The canvas comes back zero-filled, so every pixel not drawn stays transparent black (alpha 0).
  // The allocation limit is checked here on the whole canvas.
  auto canvas = DecodedImage::create(cw, ch, PixelFormat::Rgba8);
  if (!canvas) return std::unexpected(canvas.error());

  std::vector<GifPixelType> line(static_cast<std::size_t>(desc.Width));
  // Maps frame row fy to canvas row Top + fy and clips rows and columns that fall outside the
  // canvas. A frame may extend past the logical screen, and 64-bit positions keep Left + fx from
  // overflowing.
  auto draw = [&](int fy) {
    const std::int64_t y = std::int64_t{desc.Top} + fy;
    if (y < 0 || y >= ch) return;
    std::uint8_t* row = canvas->row(static_cast<std::uint32_t>(y));
    for (int fx = 0; fx < desc.Width; ++fx) {
      const std::int64_t x = std::int64_t{desc.Left} + fx;
      const int index = line[static_cast<std::size_t>(fx)];
      // Transparent indices and indices past the table's end leave the canvas pixel untouched.
      if (x < 0 || x >= cw || index == transparent || index >= map->ColorCount) continue;
      const GifColorType c = map->Colors[index];
      std::uint8_t* p = row + 4 * x;
      p[0] = c.Red;
      p[1] = c.Green;
      p[2] = c.Blue;
      p[3] = 255;
    }
  };
  // DGifGetLine hands back rows in stream order, once per call; fy says which frame row that
  // stored row belongs to.
  auto read_line = [&](int fy) -> bool {
    if (DGifGetLine(gif.get(), line.data(), desc.Width) == GIF_ERROR) return false;
    draw(fy);
    return true;
  };
  if (desc.Interlace) {
    // Interlaced rows arrive in four passes: every 8th row from 0, every 8th from 4, every 4th
    // from 2, then every 2nd from 1. For a height of 10 the order is 0, 8, 4, 2, 6, 1, 3, 5, 7, 9.
    static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
      for (int y = kStart[pass]; y < desc.Height; y += kStep[pass]) {
        if (!read_line(y)) return std::unexpected(gif_error(gif->Error));
      }
    }
  } else {
    for (int y = 0; y < desc.Height; ++y) {
      if (!read_line(y)) return std::unexpected(gif_error(gif->Error));
    }
  }
  // The reported full size is the canvas, not the frame.
  DecodedPicture out;
  out.full_width = cw;
  out.full_height = ch;
  out.image = std::move(*canvas);
  return out;
}

}  // namespace morvane::catalog::detail
