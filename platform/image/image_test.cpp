#include "platform/image/image.hpp"

#include <gtest/gtest.h>

#include <set>

#include "platform/base/files.hpp"
#include "platform/testutil/corpus.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::image {
namespace {

// A picture of `w` × `h` with a colour that changes across it, opaque.
Image Gradient(int w, int h) {
  Image img = Image::Blank(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.At(x, y);
      p[0] = static_cast<uint8_t>(x * 255 / std::max(1, w - 1));
      p[1] = static_cast<uint8_t>(y * 255 / std::max(1, h - 1));
      p[2] = 128;
      p[3] = 255;
    }
  }
  return img;
}

Image Solid(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  Image img = Image::Blank(w, h);
  for (size_t i = 0; i < img.rgba.size(); i += 4) {
    img.rgba[i] = r;
    img.rgba[i + 1] = g;
    img.rgba[i + 2] = b;
    img.rgba[i + 3] = 255;
  }
  return img;
}

TEST(Image, Plan9PaletteIsTheFixedCube) {
  const auto& p = Plan9();
  ASSERT_EQ(p.size(), 256u);
  EXPECT_EQ(p[0], (RGB{0, 0, 0}));
  EXPECT_EQ(p[1], (RGB{0, 0, 0x44}));
  EXPECT_EQ(p[4], (RGB{0, 0x44, 0}));
  EXPECT_EQ(p[255], (RGB{255, 255, 255}));
  std::set<uint32_t> distinct;
  for (const RGB& c : p) distinct.insert(uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | c.b);
  EXPECT_EQ(distinct.size(), 256u);
}

TEST(Image, CodecsRoundTripAndDecodeBySignature) {
  const Image src = Gradient(37, 21);
  auto png = EncodePNG(src);
  ASSERT_TRUE(png) << png.error().Message();
  EXPECT_EQ(Format(*png), "png");
  auto back = Decode(*png);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->rgba, src.rgba);

  auto jpeg = EncodeJPEG(src, 90);
  ASSERT_TRUE(jpeg) << jpeg.error().Message();
  EXPECT_EQ(Format(*jpeg), "jpeg");
  auto j = Decode(*jpeg);
  ASSERT_TRUE(j) << j.error().Message();
  EXPECT_EQ(j->width, 37);
  EXPECT_EQ(j->height, 21);
  // Lossy, but close: the top-right corner is red-ish.
  EXPECT_GT(j->At(36, 0)[0], 200);
  EXPECT_LT(j->At(36, 0)[1], 60);

  // A lower quality gives a smaller file of the same detailed picture.
  const Image busy = Gradient(300, 200);
  auto hi = EncodeJPEG(busy, 95), lo = EncodeJPEG(busy, 20);
  ASSERT_TRUE(hi && lo);
  EXPECT_LT(lo->size(), hi->size());

  for (std::string_view junk : {std::string_view(""), std::string_view("RIFF\0\0\0\0WEBPVP8 ", 16),
                                std::string_view("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16),
                                std::string_view("\xff\xd8\xff\xe0\0\x10JFIF", 10), std::string_view("GIF89a\x01")}) {
    EXPECT_FALSE(Decode(junk)) << junk.size();
  }
  // Truncated files fail without a crash or a print.
  EXPECT_FALSE(Decode(png->substr(0, png->size() / 2)));
  (void)Decode(jpeg->substr(0, jpeg->size() - 40));  // libjpeg may pad a short tail; it must not crash
}

TEST(Image, DecodersRefuseWhatIsPastTheLimits) {
  const Image src = Gradient(200, 100);
  auto png = EncodePNG(src);
  auto jpeg = EncodeJPEG(src, 80);
  ASSERT_TRUE(png && jpeg);
  Frame f{Dither(src, Plan9()), 10};
  auto gif = EncodeGIF({f}, Plan9(), 200, 100, false);
  ASSERT_TRUE(gif) << gif.error().Message();
  struct Case {
    Limits limits;
    std::string want;
  };
  const Case cases[] = {
      {{.max_side = 150}, "more than 150 pixels a side"},
      {{.max_pixels = 19999}, "pixels, more than 19999"},
      {{.max_bytes = 100}, "bytes, more than 100"},
  };
  for (const std::string* data : {&*png, &*jpeg, &*gif}) {
    EXPECT_TRUE(Decode(*data)) << Format(*data);
    for (const Case& c : cases) {
      auto r = Decode(*data, c.limits);
      ASSERT_FALSE(r) << Format(*data) << " " << c.want;
      EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
    }
  }
  // Frames of an animation count together.
  auto many = EncodeGIF({f, f, f}, Plan9(), 200, 100, true);
  ASSERT_TRUE(many);
  EXPECT_FALSE(DecodeGIF(*many, {.max_pixels = 50000}));
  EXPECT_FALSE(DecodeGIF(*many, {.max_frames = 2}));
  EXPECT_TRUE(DecodeGIF(*many));
}

TEST(Image, AnimatedGIFKeepsDelaysLoopingAndSmallerFrames) {
  const Image a = Solid(40, 30, 255, 0, 0), b = Solid(20, 10, 0, 0, 255);
  std::vector<Frame> frames = {{Dither(a, Plan9()), 150}, {Dither(b, Plan9()), 150}, {Dither(a, Plan9()), 300}};
  auto gif = EncodeGIF(frames, Plan9(), 40, 30, true);
  ASSERT_TRUE(gif) << gif.error().Message();
  auto anim = DecodeGIF(*gif);
  ASSERT_TRUE(anim) << anim.error().Message();
  EXPECT_EQ(anim->width, 40);
  EXPECT_EQ(anim->height, 30);
  EXPECT_EQ(anim->loop_count, 0);
  ASSERT_EQ(anim->frames.size(), 3u);
  EXPECT_EQ(anim->frames[0].delay_cs, 150);
  EXPECT_EQ(anim->frames[2].delay_cs, 300);
  EXPECT_EQ(anim->frames[1].picture.width, 20);
  // Pure palette colours come through unchanged.
  const uint8_t* p = anim->frames[1].picture.At(5, 5);
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(p[2], 255);
  // Without the looping extension there is no loop count; the first frame
  // is what Decode gives.
  auto once = EncodeGIF({frames[0]}, Plan9(), 40, 30, false);
  ASSERT_TRUE(once);
  EXPECT_EQ(DecodeGIF(*once)->loop_count, -1);
  auto first = Decode(*gif);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->width, 40);
  EXPECT_EQ(first->At(0, 0)[0], 255);
  // A frame larger than the canvas is refused, not written.
  auto big = EncodeGIF({frames[0]}, Plan9(), 20, 10, true);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().Message().find("does not fit the canvas"), std::string::npos);
}

TEST(Image, DitherSpreadsTheErrorSoTheMeanStays) {
  // Mid grey 0x80 is not in the palette (its greys step by 0x11 only in
  // the dark part); the dithered mean stays close to it.
  const Image grey = Solid(64, 64, 0x80, 0x80, 0x80);
  const Paletted d = Dither(grey, Plan9());
  ASSERT_EQ(d.index.size(), 64u * 64u);
  std::set<int> used;
  double sum = 0;
  for (uint8_t i : d.index) {
    used.insert(i);
    sum += Plan9()[i].r;
  }
  EXPECT_NEAR(sum / double(d.index.size()), 128.0, 4.0);
  // A palette colour maps to itself everywhere.
  const Paletted w = Dither(Solid(8, 8, 255, 255, 255), Plan9());
  for (uint8_t i : w.index) EXPECT_EQ(i, 255);
}

TEST(Image, ResamplersGiveTheSizesOfTheirRules) {
  struct Case {
    int w, h, limit;
    int want_w, want_h;
  };
  // Fit to a longest side: within the limit unchanged, else the longer
  // side becomes the limit (integer division, at least 1).
  const Case fits[] = {
      {2000, 1000, 1600, 1600, 800}, {1000, 2000, 1280, 640, 1280}, {320, 200, 320, 320, 200},
      {5000, 3, 1024, 1024, 1},      {7, 7, 3, 3, 3},
  };
  for (const Case& c : fits) {
    const Image out = Fit(Gradient(c.w, c.h), c.limit);
    EXPECT_EQ(out.width, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(out.height, c.want_h) << c.w << "x" << c.h;
  }
  // Shrink to a width, the height by the same factor.
  const Case shrinks[] = {{1920, 1080, 960, 960, 540}, {961, 3, 960, 960, 2}, {800, 600, 960, 800, 600}};
  for (const Case& c : shrinks) {
    const Image out = Shrink(Gradient(c.w, c.h), c.limit);
    EXPECT_EQ(out.width, c.want_w);
    EXPECT_EQ(out.height, c.want_h);
  }
  // Fitting into a box keeps the proportions.
  EXPECT_EQ(FitInto(Gradient(400, 100), 200, 200).width, 200);
  EXPECT_EQ(FitInto(Gradient(400, 100), 200, 200).height, 50);
  EXPECT_EQ(FitInto(Gradient(100, 400), 300, 200).width, 50);
  EXPECT_EQ(FitInto(Gradient(100, 400), 300, 200).height, 200);
  // The box average of a two-colour picture is their mean, and opaque;
  // a transparent pixel counts as black.
  Image half = Solid(2, 1, 200, 100, 0);
  half.At(1, 0)[0] = 0;
  half.At(1, 0)[1] = 0;
  const Image avg = Resample(half, 1, 1);
  EXPECT_EQ(avg.At(0, 0)[0], 100);
  EXPECT_EQ(avg.At(0, 0)[1], 50);
  EXPECT_EQ(avg.At(0, 0)[3], 255);
  Image clear = Solid(2, 1, 200, 200, 200);
  clear.At(1, 0)[3] = 0;
  EXPECT_EQ(Resample(clear, 1, 1).At(0, 0)[0], 100);
  // Nearest neighbour takes a source pixel, not a blend.
  const Image nn = Shrink(half, 1);
  EXPECT_EQ(nn.At(0, 0)[0], 200);
}

TEST(Image, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/decode", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::image
