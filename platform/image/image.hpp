// Pictures in memory and the codecs the programs need: PNG, JPEG and GIF
// decoding, JPEG encoding on the usual 1 to 100 quality scale, animated GIF
// encoding with per-frame delays and endless looping, the fixed 256-colour
// Plan 9 palette with Floyd–Steinberg error diffusion, and two resamplers
// (nearest neighbour and box average).
//
//   auto img = qvl::image::Decode(bytes);               // PNG, JPEG or GIF
//   if (!img) return Fail(img.error());
//   qvl::image::Image small = qvl::image::Fit(*img, 320);
//   auto jpeg = qvl::image::EncodeJPEG(small, 75);
//
// Decoding reads outside files, so every decoder is bounded: input bytes,
// width and height, and total pixels (`Limits`) are checked before any
// pixel buffer is allocated, and no input ends the process. The codec
// libraries stay inside this package's sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace qvl::image {

// A picture of 8-bit red, green, blue and alpha per pixel (not
// premultiplied), rows top to bottom without padding.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4 bytes

  // A picture of `w` × `h` pixels, all transparent black.
  [[nodiscard]] static Image Blank(int w, int h);
  [[nodiscard]] const uint8_t* At(int x, int y) const { return &rgba[(size_t(y) * size_t(width) + size_t(x)) * 4]; }
  [[nodiscard]] uint8_t* At(int x, int y) { return &rgba[(size_t(y) * size_t(width) + size_t(x)) * 4]; }
};

// What a decoder accepts. Past any of them it fails before allocating.
struct Limits {
  size_t max_bytes = size_t{64} << 20;  // the encoded input
  int max_side = 16384;                 // width and height each
  int64_t max_pixels = 24'000'000;      // width × height (about 96 MiB as RGBA)
  int max_frames = 2000;                // frames of an animation read whole
};

// The file format of `data` by its signature: "png", "jpeg", "gif", or "".
[[nodiscard]] std::string_view Format(std::string_view data);

// Decodes a PNG, JPEG or GIF picture (a GIF's first frame). Anything else,
// or anything past `limits`, fails with a message naming the cause.
[[nodiscard]] Result<Image> Decode(std::string_view data, const Limits& limits = {});

// Encodes `img` as a baseline JPEG at `quality` (1 to 100, clamped; the IJG
// scaling of the standard quantisation tables). Alpha is dropped.
[[nodiscard]] Result<std::string> EncodeJPEG(const Image& img, int quality);

// Encodes `img` as an 8-bit RGBA PNG.
[[nodiscard]] Result<std::string> EncodePNG(const Image& img);

// A colour of a palette.
struct RGB {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const RGB&) const = default;
};

// The fixed 256-colour Plan 9 palette: a 4×4×4 partition of the colour
// cube with four shades in each part.
[[nodiscard]] const std::vector<RGB>& Plan9();

// A picture of indices into a palette of at most 256 colours.
struct Paletted {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> index;  // width * height
};

// Maps `img` onto `palette` with Floyd–Steinberg error diffusion.
[[nodiscard]] Paletted Dither(const Image& img, const std::vector<RGB>& palette);

// One frame of an animation: the picture and how long it shows, in
// hundredths of a second.
struct Frame {
  Paletted picture;
  int delay_cs = 0;
};

// Encodes the frames as one animated GIF89a over `palette`, on a canvas of
// `canvas_w` × `canvas_h`, each frame at the top left; `loop` adds the
// looping extension that repeats the animation forever. A frame larger
// than the canvas fails: callers fit it first.
[[nodiscard]] Result<std::string> EncodeGIF(const std::vector<Frame>& frames, const std::vector<RGB>& palette,
                                            int canvas_w, int canvas_h, bool loop);

// An animated GIF as read back: the canvas, each frame with its delay,
// and the loop count of the looping extension (0: forever; -1: none).
struct Animation {
  int width = 0;
  int height = 0;
  struct Still {
    Image picture;
    int delay_cs = 0;
  };
  std::vector<Still> frames;
  int loop_count = -1;
};

// Reads every frame of a GIF (bounded by `limits`, frames included).
[[nodiscard]] Result<Animation> DecodeGIF(std::string_view data, const Limits& limits = {});

// Nearest-neighbour shrink to `width`: the height scales by the same
// factor (truncated, at least 1). A picture not wider comes back unchanged.
[[nodiscard]] Image Shrink(const Image& img, int width);

// Box-average resample to exactly `w` × `h` (each at least 1): each new
// pixel is the plain average of the source pixels in its box, colour
// premultiplied by alpha, and opaque.
[[nodiscard]] Image Resample(const Image& img, int w, int h);

// Fits `img` to a longest side of `limit` with Resample; a picture within
// the limit both ways comes back unchanged.
[[nodiscard]] Image Fit(const Image& img, int limit);

// Fits `img` inside a `w` × `h` box keeping its proportions; a picture
// that fits already comes back unchanged.
[[nodiscard]] Image FitInto(const Image& img, int w, int h);

}  // namespace qvl::image
