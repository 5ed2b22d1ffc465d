// PNG through libpng's simplified reader, JPEG through libjpeg-turbo, GIF
// through giflib. Each reader checks the declared size against `Limits`
// before it allocates pixels; libjpeg's errors come back by longjmp into
// a frame that holds only plain values and a pointer to its state.
#include <algorithm>
#include <csetjmp>
#include <limits>
#include <cstdio>
#include <cstring>
#include <memory>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>

#include <fmt/format.h>

#include "platform/image/image.hpp"

namespace qvl::image {

namespace {

// Progressive JPEGs may declare any number of scans, each a pass over the
// whole picture; real encoders write about a dozen.
constexpr int kMaxJpegScans = 256;

// Sizes come in as int64_t, so the product cannot wrap as an int would: 100,000 by 100,000 gives
// 10,000,000,000 and is compared as such. The sides are checked first, so the product is formed
// only from sides within max_side.
Result<> checkSize(int64_t w, int64_t h, const Limits& limits) {
  if (w <= 0 || h <= 0) return Failf("the picture has no pixels ({}×{})", w, h);
  if (w > limits.max_side || h > limits.max_side) {
    return Failf("the picture is {}×{}, more than {} pixels a side", w, h, limits.max_side);
  }
  if (w * h > limits.max_pixels) return Failf("the picture has {} pixels, more than {}", w * h, limits.max_pixels);
  return Ok();
}

// ---- PNG ----

Result<Image> decodePNG(std::string_view data, const Limits& limits) {
  png_image png;
  // libpng expects a zeroed structure with the version set before the first call.
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&png, data.data(), data.size()) == 0) {
    std::string why = png.message;
    png_image_free(&png);
    return Failf("png: {}", why);
  }
  // Only the header has been read at this point, so a huge declared size costs nothing yet.
  if (auto ok = checkSize(png.width, png.height, limits); !ok) {
    png_image_free(&png);
    return Fail(Wrap(ok.error(), "png"));
  }
  // Asking for RGBA makes libpng convert each colour type and bit depth to 8-bit RGBA, the four
  // bytes a pixel that Blank allocates.
  png.format = PNG_FORMAT_RGBA;
  Image img = Image::Blank(static_cast<int>(png.width), static_cast<int>(png.height));
  // A row stride of 0 means rows packed without padding. No background colour is needed, because
  // the format keeps alpha.
  if (png_image_finish_read(&png, nullptr, img.rgba.data(), 0, nullptr) == 0) {
    std::string why = png.message;
    png_image_free(&png);
    return Failf("png: {}", why);
  }
  png_image_free(&png);
  return img;
}

// ---- JPEG ----

struct JpegError {
  // Must stay the first member: libjpeg knows only the address of mgr, and the callbacks cast it
  // back to JpegError.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Takes the place of libjpeg's default handler, which would end the process. It must not return,
// as libjpeg would carry on from a broken state; it jumps to the setjmp in jpegReadInto or
// jpegWriteFrom, which then return false.
[[noreturn]] void jpegFail(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegError*>(c->err);
  (*c->err->format_message)(c, e->message);
  std::longjmp(e->jump, 1);
}

// Warnings (corrupt but readable data) are not printed anywhere.
void jpegQuiet(j_common_ptr, int) {}

// The error manager of a reader or writer: errors jump to `e.jump` with
// their text in `e.message`, warnings are dropped.
jpeg_error_mgr* armed(JpegError& e) {
  // jpeg_std_error fills in every handler, so our own have to be set after it.
  jpeg_error_mgr* mgr = jpeg_std_error(&e.mgr);
  e.mgr.error_exit = jpegFail;
  e.mgr.emit_message = jpegQuiet;
  e.message[0] = '\0';
  return mgr;
}

// libjpeg calls this repeatedly while it works through a picture, which makes it the place to stop
// a file with too many scans.
void jpegProgress(j_common_ptr c) {
  if (c->is_decompressor == 0) return;
  auto* d = reinterpret_cast<j_decompress_ptr>(c);
  // The scan number counts from 1, so scan 256 is still accepted and scan 257 jumps out.
  if (d->input_scan_number > kMaxJpegScans) {
    auto* e = reinterpret_cast<JpegError*>(c->err);
    std::snprintf(e->message, sizeof e->message, "more than %d scans", kMaxJpegScans);
    std::longjmp(e->jump, 1);
  }
}

// The state of one decode, kept on the heap by decodeJPEG. Locals changed between setjmp and
// longjmp would have indeterminate values after the jump; these fields keep theirs.
struct JpegRead {
  jpeg_decompress_struct info;
  JpegError err;
  jpeg_progress_mgr progress;
  Image img;
  // Set when our own checks refuse the picture; decodeJPEG prefers it to libjpeg's message.
  std::string refusal;
  // Tells decodeJPEG whether there is a decompressor to destroy.
  bool created = false;
};

// Everything libjpeg can jump out of lives behind `st`, which this frame
// never changes after setjmp.
bool jpegReadInto(JpegRead* st, std::string_view data, const Limits* limits) {
  // Comes before the create call, which can itself report an error through this manager.
  st->info.err = armed(st->err);
  if (setjmp(st->err.jump) != 0) return false;
  jpeg_create_decompress(&st->info);
  st->created = true;
  st->progress.progress_monitor = jpegProgress;
  // Creating the decompressor clears the structure apart from its error manager, so the monitor
  // can only be attached afterwards.
  st->info.progress = &st->progress;
  jpeg_mem_src(&st->info, reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned long>(data.size()));
  // TRUE makes a file that holds only tables and no picture an error.
  jpeg_read_header(&st->info, TRUE);
  if (auto ok = checkSize(st->info.image_width, st->info.image_height, *limits); !ok) {
    st->refusal = ok.error().Message();
    return false;
  }
  // libjpeg converts neither of these to RGBA, so they are refused here with a clear text rather
  // than failing at the start of decompression.
  if (st->info.jpeg_color_space == JCS_CMYK || st->info.jpeg_color_space == JCS_YCCK) {
    st->refusal = "CMYK pictures are not supported";
    return false;
  }
  // A libjpeg-turbo extension that writes opaque alpha beside the colours. It has to follow the
  // header, since reading the header sets the default output format.
  st->info.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&st->info);
  st->img = Image::Blank(static_cast<int>(st->info.output_width), static_cast<int>(st->info.output_height));
  const size_t stride = size_t(st->img.width) * 4;
  while (st->info.output_scanline < st->info.output_height) {
    // output_scanline is the next row to be written and advances with each row read. At a width of
    // 10 the stride is 40, so row 3 starts at byte 120.
    JSAMPROW row = st->img.rgba.data() + size_t(st->info.output_scanline) * stride;
    if (jpeg_read_scanlines(&st->info, &row, 1) != 1) {
      st->refusal = "the picture data ends early";
      return false;
    }
  }
  jpeg_finish_decompress(&st->info);
  return true;
}

Result<Image> decodeJPEG(std::string_view data, const Limits& limits) {
  auto st = std::make_unique<JpegRead>();
  const bool ok = jpegReadInto(st.get(), data, &limits);
  // Runs after success and failure alike. The pixels belong to st->img and not to libjpeg, so they
  // survive it.
  if (st->created) jpeg_destroy_decompress(&st->info);
  if (!ok) return Failf("jpeg: {}", st->refusal.empty() ? std::string(st->err.message) : st->refusal);
  return std::move(st->img);
}

struct JpegWrite {
  jpeg_compress_struct info;
  JpegError err;
  // Starts null with size 0, which tells jpeg_mem_dest to allocate a buffer of its own; address
  // and length are final only after jpeg_finish_compress.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  bool created = false;
};

bool jpegWriteFrom(JpegWrite* st, const Image* img, int quality) {
  st->info.err = armed(st->err);
  if (setjmp(st->err.jump) != 0) return false;
  jpeg_create_compress(&st->info);
  st->created = true;
  jpeg_mem_dest(&st->info, &st->out, &st->size);
  st->info.image_width = static_cast<JDIMENSION>(img->width);
  st->info.image_height = static_cast<JDIMENSION>(img->height);
  st->info.input_components = 4;
  // Four bytes a pixel go in, but JPEG has no alpha, so the fourth is ignored. The colour space
  // must be set before jpeg_set_defaults, which derives the file's colour space from it.
  st->info.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&st->info);
  // TRUE keeps the quantisation tables within the baseline range, at low qualities too.
  jpeg_set_quality(&st->info, quality, TRUE);
  jpeg_start_compress(&st->info, TRUE);
  const size_t stride = size_t(img->width) * 4;
  while (st->info.next_scanline < st->info.image_height) {
    // libjpeg's row type is not const; it only reads the rows.
    JSAMPROW row = const_cast<uint8_t*>(img->rgba.data()) + size_t(st->info.next_scanline) * stride;
    jpeg_write_scanlines(&st->info, &row, 1);
  }
  jpeg_finish_compress(&st->info);
  return true;
}

// ---- GIF ----

struct GifSource {
  std::string_view data;
  // The read position; gifRead never moves it past the end of data.
  size_t at = 0;
};

// giflib's input callback. A count smaller than asked for, or 0 at the end, is how giflib learns
// that the data has run out.
int gifRead(GifFileType* g, GifByteType* buf, int len) {
  auto* src = static_cast<GifSource*>(g->UserData);
  if (len <= 0) return 0;
  // With 10 bytes of data, at 7 and len 8, this gives 3.
  const size_t n = std::min(size_t(len), src->data.size() - src->at);
  std::memcpy(buf, src->data.data() + src->at, n);
  src->at += n;
  return static_cast<int>(n);
}

// Closes the decoder on each way out of readGIF. The close error is dropped, because the result is
// already settled by then.
struct GifCloser {
  void operator()(GifFileType* g) const {
    int err = 0;
    (void)DGifCloseFile(g, &err);
  }
};

std::string gifWhy(int code) {
  const char* s = GifErrorString(code);
  // giflib returns null for a code it has no text for.
  return s != nullptr ? std::string(s) : fmt::format("error {}", code);
}

// Reads frames until `max_frames` are in or the file ends; more than the
// limits allow fails.
Result<Animation> readGIF(std::string_view data, const Limits& limits, int max_frames) {
  GifSource src{data};
  int err = 0;
  std::unique_ptr<GifFileType, GifCloser> g(DGifOpen(&src, gifRead, &err));
  if (!g) return Failf("gif: {}", gifWhy(err));
  Animation anim;
  anim.width = g->SWidth;
  anim.height = g->SHeight;
  // delay and transparent come from a control extension ahead of a picture and hold for that next
  // picture only.
  int delay = 0;
  int transparent = -1;
  // The total over all frames, so that many small frames cannot add up to more than one large
  // picture may hold.
  int64_t pixels = 0;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(g.get(), &type) == GIF_ERROR) {
      if (!anim.frames.empty()) break;  // a truncated tail after a whole frame
      return Failf("gif: {}", gifWhy(g->Error));
    }
    if (type == TERMINATE_RECORD_TYPE) break;
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(g.get(), &code, &ext) == GIF_ERROR) return Failf("gif: {}", gifWhy(g->Error));
      bool netscape = false;
      // ext[0] is the block's length and its data starts at ext[1]: flags, a delay in hundredths
      // of a second with the low byte first, then the transparent index. Delay bytes 0x2C 0x01
      // make 300, or three seconds.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4) {
        delay = ext[2] | (ext[3] << 8);
        // -1 matches no colour index, so nothing is treated as transparent.
        transparent = (ext[1] & 1) != 0 ? ext[4] : -1;
      } else if (code == APPLICATION_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 11) {
        netscape = std::memcmp(ext + 1, "NETSCAPE2.0", 11) == 0;
      }
      // The remaining blocks must be read up to the null that ends the extension, even when
      // unused, or the next record would be read from the middle of it.
      while (ext != nullptr) {
        if (DGifGetExtensionNext(g.get(), &ext) == GIF_ERROR) return Failf("gif: {}", gifWhy(g->Error));
        // The block with id 1 carries the repeat count, low byte first; by convention 0 means
        // forever. Only the first such block is taken.
        if (netscape && ext != nullptr && ext[0] >= 3 && ext[1] == 1) {
          anim.loop_count = ext[2] | (ext[3] << 8);
          netscape = false;
        }
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(g.get()) == GIF_ERROR) return Failf("gif: {}", gifWhy(g->Error));
    const GifImageDesc& d = g->Image;
    if (auto ok = checkSize(d.Width, d.Height, limits); !ok) return Fail(Wrap(ok.error(), "gif"));
    pixels += int64_t(d.Width) * d.Height;
    if (pixels > limits.max_pixels) return Failf("gif: the frames hold more than {} pixels", limits.max_pixels);
    // Tested before the frame is added, so exactly limits.max_frames frames are allowed and one
    // more fails.
    if (int(anim.frames.size()) >= limits.max_frames) return Failf("gif: more than {} frames", limits.max_frames);
    // A frame's own colour table takes precedence over the one shared by the file.
    const ColorMapObject* map = d.ColorMap != nullptr ? d.ColorMap : g->SColorMap;
    if (map == nullptr || map->Colors == nullptr) return Failf("gif: a frame without a colour table");
    Image img = Image::Blank(d.Width, d.Height);
    std::vector<GifPixelType> line(size_t(d.Width));
    // Turns the indexes just read into `line` into the pixels of row y.
    auto fill = [&](int y) {
      for (int x = 0; x < d.Width; ++x) {
        uint8_t* p = img.At(x, y);
        const int i = line[size_t(x)];
        // An index at or past ColorCount has no table entry, so it must be skipped before the
        // lookup.
        if (i == transparent || i >= map->ColorCount) continue;  // stays transparent
        p[0] = map->Colors[i].Red;
        p[1] = map->Colors[i].Green;
        p[2] = map->Colors[i].Blue;
        p[3] = 255;
      }
    };
    if (d.Interlace) {
      // Interlaced rows arrive in four passes. For a height of 10 they are 0 and 8, then 4, then 2
      // and 6, then 1, 3, 5, 7 and 9.
      static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (int y = kStart[pass]; y < d.Height; y += kStep[pass]) {
          if (DGifGetLine(g.get(), line.data(), d.Width) == GIF_ERROR) return Failf("gif: {}", gifWhy(g->Error));
          fill(y);
        }
      }
    } else {
      for (int y = 0; y < d.Height; ++y) {
        if (DGifGetLine(g.get(), line.data(), d.Width) == GIF_ERROR) return Failf("gif: {}", gifWhy(g->Error));
        fill(y);
      }
    }
    anim.frames.push_back(Animation::Still{std::move(img), delay});
    // Without this reset a frame lacking its own control extension would inherit the last one's
    // values.
    delay = 0;
    transparent = -1;
    // Reaching the caller's count is a success, unlike reaching limits.max_frames; the rest of the
    // file stays unread.
    if (int(anim.frames.size()) >= max_frames) break;
  }
  if (anim.frames.empty()) return Failf("gif: no frame");
  return anim;
}

struct GifSink {
  std::string out;
};

// giflib's output callback. Returning len reports the whole block as written; a smaller count
// would be taken as a write error.
int gifWrite(GifFileType* g, const GifByteType* buf, int len) {
  static_cast<GifSink*>(g->UserData)->out.append(reinterpret_cast<const char*>(buf), size_t(len));
  return len;
}

}  // namespace

// All zero bytes means transparent black. The sides are widened before multiplying, and a negative
// one would turn into a huge size, so callers check them first.
Image Image::Blank(int w, int h) {
  Image img;
  img.width = w;
  img.height = h;
  img.rgba.assign(size_t(w) * size_t(h) * 4, 0);
  return img;
}

// Looks only at the leading signature, so a match does not mean that the rest will decode.
std::string_view Format(std::string_view d) {
  if (d.starts_with("\x89PNG\r\n\x1a\n")) return "png";
  if (d.starts_with("\xff\xd8\xff")) return "jpeg";
  if (d.starts_with("GIF87a") || d.starts_with("GIF89a")) return "gif";
  return "";
}

Result<Image> Decode(std::string_view data, const Limits& limits) {
  if (data.size() > limits.max_bytes) return Failf("the picture is {} bytes, more than {}", data.size(), limits.max_bytes);
  const std::string_view f = Format(data);
  if (f == "png") return decodePNG(data, limits);
  if (f == "jpeg") return decodeJPEG(data, limits);
  if (f == "gif") {
    // One frame is enough for a still picture, so later frames are not decoded.
    auto a = readGIF(data, limits, 1);
    if (!a) return Fail(a.error());
    // readGIF fails rather than return no frames, so index 0 exists.
    return std::move(a->frames[0].picture);
  }
  return Failf("not a PNG, JPEG or GIF picture");
}

Result<Animation> DecodeGIF(std::string_view data, const Limits& limits) {
  if (data.size() > limits.max_bytes) return Failf("the picture is {} bytes, more than {}", data.size(), limits.max_bytes);
  if (Format(data) != "gif") return Failf("not a GIF picture");
  // No stopping count of its own, so limits.max_frames is what bounds the animation.
  return readGIF(data, limits, std::numeric_limits<int>::max());
}

Result<std::string> EncodeJPEG(const Image& img, int quality) {
  // The exact size check keeps the row pointers in jpegWriteFrom inside the buffer.
  if (img.width <= 0 || img.height <= 0 || img.rgba.size() != size_t(img.width) * size_t(img.height) * 4) {
    return Failf("jpeg: the picture has no pixels");
  }
  // 0 becomes 1 and 150 becomes 100.
  quality = std::clamp(quality, 1, 100);
  auto st = std::make_unique<JpegWrite>();
  const bool ok = jpegWriteFrom(st.get(), &img, quality);
  std::string out;
  if (ok) out.assign(reinterpret_cast<const char*>(st->out), st->size);
  if (st->created) jpeg_destroy_compress(&st->info);
  std::free(st->out);
  if (!ok) return Failf("jpeg: {}", st->err.message);
  return out;
}

Result<std::string> EncodePNG(const Image& img) {
  if (img.width <= 0 || img.height <= 0 || img.rgba.size() != size_t(img.width) * size_t(img.height) * 4) {
    return Failf("png: the picture has no pixels");
  }
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(img.width);
  png.height = static_cast<png_uint_32>(img.height);
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With no buffer this call only works out the size; the second one writes into a string of that
  // size.
  if (png_image_write_to_memory(&png, nullptr, &size, 0, img.rgba.data(), 0, nullptr) == 0) {
    return Failf("png: {}", png.message);
  }
  std::string out(size, '\0');
  if (png_image_write_to_memory(&png, out.data(), &size, 0, img.rgba.data(), 0, nullptr) == 0) {
    return Failf("png: {}", png.message);
  }
  // The second call sets size to the bytes it really wrote.
  out.resize(size);
  return out;
}

// Writes frames that share one global palette. All input is checked before the encoder is opened,
// so those early returns have nothing to close.
Result<std::string> EncodeGIF(const std::vector<Frame>& frames, const std::vector<RGB>& palette, int canvas_w,
                              int canvas_h, bool loop) {
  if (frames.empty()) return Failf("gif: no frames");
  if (palette.empty() || palette.size() > 256) return Failf("gif: a palette of {} colours", palette.size());
  // GIF stores each side in 16 bits.
  if (canvas_w <= 0 || canvas_h <= 0 || canvas_w > 65535 || canvas_h > 65535) {
    return Failf("gif: a canvas of {}×{}", canvas_w, canvas_h);
  }
  for (const Frame& f : frames) {
    if (f.picture.width <= 0 || f.picture.height <= 0 || f.picture.width > canvas_w || f.picture.height > canvas_h) {
      return Failf("gif: a frame of {}×{} does not fit the canvas of {}×{}", f.picture.width, f.picture.height,
                   canvas_w, canvas_h);
    }
    if (f.picture.index.size() != size_t(f.picture.width) * size_t(f.picture.height)) {
      return Failf("gif: a frame's pixels do not match its size");
    }
  }
  // A colour table holds a power of two entries.
  int entries = 2;
  while (entries < int(palette.size())) entries *= 2;
  // Five colours give 8 entries, and the last three stay black.
  std::vector<GifColorType> colors(static_cast<size_t>(entries));
  for (size_t i = 0; i < palette.size(); ++i) colors[i] = GifColorType{palette[i].r, palette[i].g, palette[i].b};
  // giflib returns null for a count that is not a power of two, hence the rounding above.
  std::unique_ptr<ColorMapObject, void (*)(ColorMapObject*)> map(GifMakeMapObject(entries, colors.data()),
                                                                  GifFreeMapObject);
  if (!map) return Failf("gif: out of memory");
  GifSink sink;
  int err = 0;
  GifFileType* g = EGifOpen(&sink, gifWrite, &err);
  if (g == nullptr) return Failf("gif: {}", gifWhy(err));
  // The encoder is a plain pointer, so each failure from here on has to pass through this helper
  // to release it. The code is read first because closing frees the file.
  auto failed = [&](GifFileType* file) -> Error {
    const int code = file->Error;
    int ignored = 0;
    (void)EGifCloseFile(file, &ignored);
    return Errorf("gif: {}", gifWhy(code));
  };
  // The version goes out with the screen description, so it must be chosen before that. The
  // extensions below need GIF89a.
  EGifSetGifVersion(g, true);
  if (EGifPutScreenDesc(g, canvas_w, canvas_h, 8, 0, map.get()) == GIF_ERROR) return Fail(failed(g));
  if (loop) {
    static const GifByteType kApp[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
    // Block id 1 followed by a 16-bit count of 0, which players read as repeating forever.
    static const GifByteType kForever[] = {1, 0, 0};
    if (EGifPutExtensionLeader(g, APPLICATION_EXT_FUNC_CODE) == GIF_ERROR ||
        EGifPutExtensionBlock(g, sizeof kApp, kApp) == GIF_ERROR ||
        EGifPutExtensionBlock(g, sizeof kForever, kForever) == GIF_ERROR || EGifPutExtensionTrailer(g) == GIF_ERROR) {
      return Fail(failed(g));
    }
  }
  std::vector<GifPixelType> row;
  for (const Frame& f : frames) {
    GraphicsControlBlock gcb{};
    // A frame stays on the canvas when the next is drawn, so a smaller one leaves the earlier
    // pixels around it.
    gcb.DisposalMode = DISPOSE_DO_NOT;
    gcb.UserInputFlag = false;
    // The field has 16 bits: 70000 becomes 65535 and a negative delay 0.
    gcb.DelayTime = std::clamp(f.delay_cs, 0, 65535);
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    GifByteType ext[4];
    const size_t n = EGifGCBToExtension(&gcb, ext);
    if (EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, int(n), ext) == GIF_ERROR) return Fail(failed(g));
    // Each frame sits at the top left corner, is not interlaced and, with no table of its own,
    // uses the global palette.
    if (EGifPutImageDesc(g, 0, 0, f.picture.width, f.picture.height, false, nullptr) == GIF_ERROR) {
      return Fail(failed(g));
    }
    row.resize(size_t(f.picture.width));
    for (int y = 0; y < f.picture.height; ++y) {
      // Copied because EGifPutLine takes a writable row and may mask its pixels in place, while
      // the frames are const.
      std::memcpy(row.data(), f.picture.index.data() + size_t(y) * size_t(f.picture.width), row.size());
      if (EGifPutLine(g, row.data(), f.picture.width) == GIF_ERROR) return Fail(failed(g));
    }
  }
  // Closing writes the end of the file and can fail too, so the output is complete only after it.
  if (EGifCloseFile(g, &err) == GIF_ERROR) return Failf("gif: {}", gifWhy(err));
  return std::move(sink.out);
}

}  // namespace qvl::image
