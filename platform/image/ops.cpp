// The Plan 9 palette, Floyd–Steinberg diffusion and the two resamplers.
#include <algorithm>
#include <array>
#include <limits>

#include "platform/image/image.hpp"

namespace qvl::image {

namespace {

// Plan 9's cmap2rgb: colour c has red r = c>>6 and a shade v = (c>>4)&3;
// green and blue come from (c - v + r) & 15; each part of the 4×4×4 cube
// holds four shades scaled by its largest component.
RGB plan9Colour(int c) {
  const int r = c >> 6, v = (c >> 4) & 3, j = (c - v + r) & 15;
  const int g = j >> 2, b = j & 3;
  const int den = std::max({r, g, b});
  if (den == 0) {
    const auto k = static_cast<uint8_t>(v * 17);
    return RGB{k, k, k};
  }
  const int num = 17 * (4 * den + v);
  return RGB{static_cast<uint8_t>(r * num / den), static_cast<uint8_t>(g * num / den),
             static_cast<uint8_t>(b * num / den)};
}

int nearest(const std::vector<RGB>& palette, int r, int g, int b) {
  int best = 0;
  int best_d = std::numeric_limits<int>::max();
  for (size_t i = 0; i < palette.size(); ++i) {
    const int dr = r - palette[i].r, dg = g - palette[i].g, db = b - palette[i].b;
    const int d = dr * dr + dg * dg + db * db;
    if (d < best_d) {
      best_d = d;
      best = static_cast<int>(i);
    }
  }
  return best;
}

uint8_t clamp8(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

}  // namespace

const std::vector<RGB>& Plan9() {
  static const std::vector<RGB> palette = [] {
    std::vector<RGB> p;
    p.reserve(256);
    for (int c = 0; c < 256; ++c) p.push_back(plan9Colour(c));
    return p;
  }();
  return palette;
}

Paletted Dither(const Image& img, const std::vector<RGB>& palette) {
  Paletted out;
  out.width = img.width;
  out.height = img.height;
  out.index.assign(size_t(img.width) * size_t(img.height), 0);
  if (img.width <= 0 || img.height <= 0 || palette.empty()) return out;
  // The nearest colour of each 5-bit cell of the cube, found on first use
  // (a full search is 256 distances); the diffusion carries what the
  // cell's centre misses on to the neighbours like any other error.
  std::vector<int16_t> cache(size_t{1} << 15, -1);
  auto lookup = [&](int r, int g, int b) {
    const size_t key = (size_t(r >> 3) << 10) | (size_t(g >> 3) << 5) | size_t(b >> 3);
    if (cache[key] < 0) cache[key] = static_cast<int16_t>(nearest(palette, (r & ~7) | 4, (g & ~7) | 4, (b & ~7) | 4));
    return cache[key];
  };
  // Errors in sixteenths, for this row and the next, one pixel of margin
  // on each side.
  const size_t w = size_t(img.width);
  std::vector<std::array<int, 3>> cur(w + 2), next(w + 2);
  for (int y = 0; y < img.height; ++y) {
    std::fill(next.begin(), next.end(), std::array<int, 3>{0, 0, 0});
    for (int x = 0; x < img.width; ++x) {
      const uint8_t* p = img.At(x, y);
      const std::array<int, 3>& e = cur[size_t(x) + 1];
      const int r = clamp8(p[0] + e[0] / 16), g = clamp8(p[1] + e[1] / 16), b = clamp8(p[2] + e[2] / 16);
      const int i = lookup(r, g, b);
      out.index[size_t(y) * w + size_t(x)] = static_cast<uint8_t>(i);
      const int er = r - palette[size_t(i)].r, eg = g - palette[size_t(i)].g, eb = b - palette[size_t(i)].b;
      auto spread = [](std::array<int, 3>& to, int k, int dr, int dg, int db) {
        to[0] += dr * k;
        to[1] += dg * k;
        to[2] += db * k;
      };
      spread(cur[size_t(x) + 2], 7, er, eg, eb);
      spread(next[size_t(x)], 3, er, eg, eb);
      spread(next[size_t(x) + 1], 5, er, eg, eb);
      spread(next[size_t(x) + 2], 1, er, eg, eb);
    }
    std::swap(cur, next);
  }
  return out;
}

Image Shrink(const Image& img, int width) {
  if (width <= 0 || img.width <= width) return img;
  const int h = std::max(1, static_cast<int>(int64_t(img.height) * width / img.width));
  Image out = Image::Blank(width, h);
  for (int y = 0; y < h; ++y) {
    const int sy = std::min(img.height - 1, static_cast<int>(int64_t(y) * img.width / width));
    for (int x = 0; x < width; ++x) {
      const int sx = std::min(img.width - 1, static_cast<int>(int64_t(x) * img.width / width));
      std::copy_n(img.At(sx, sy), 4, out.At(x, y));
    }
  }
  return out;
}

Image Resample(const Image& img, int w, int h) {
  w = std::max(1, w);
  h = std::max(1, h);
  Image out = Image::Blank(w, h);
  if (img.width <= 0 || img.height <= 0) return out;
  for (int i = 0; i < h; ++i) {
    const int y0 = static_cast<int>(int64_t(i) * img.height / h);
    const int y1 = std::max(y0 + 1, static_cast<int>(int64_t(i + 1) * img.height / h));
    for (int j = 0; j < w; ++j) {
      const int x0 = static_cast<int>(int64_t(j) * img.width / w);
      const int x1 = std::max(x0 + 1, static_cast<int>(int64_t(j + 1) * img.width / w));
      int64_t r = 0, g = 0, b = 0, n = 0;
      for (int y = y0; y < std::min(y1, img.height); ++y) {
        for (int x = x0; x < std::min(x1, img.width); ++x) {
          const uint8_t* p = img.At(x, y);
          // Premultiplied: a transparent pixel adds black.
          r += p[0] * p[3] / 255;
          g += p[1] * p[3] / 255;
          b += p[2] * p[3] / 255;
          ++n;
        }
      }
      uint8_t* q = out.At(j, i);
      if (n > 0) {
        q[0] = static_cast<uint8_t>(r / n);
        q[1] = static_cast<uint8_t>(g / n);
        q[2] = static_cast<uint8_t>(b / n);
      }
      q[3] = 255;
    }
  }
  return out;
}

Image Fit(const Image& img, int limit) {
  if (limit <= 0 || (img.width <= limit && img.height <= limit)) return img;
  if (img.height > img.width) {
    return Resample(img, std::max(1, static_cast<int>(int64_t(img.width) * limit / img.height)), limit);
  }
  return Resample(img, limit, std::max(1, static_cast<int>(int64_t(img.height) * limit / img.width)));
}

Image FitInto(const Image& img, int w, int h) {
  if (img.width <= w && img.height <= h) return img;
  // The smaller of the two scales, in integers: w/width against h/height.
  int nw = 0, nh = 0;
  if (int64_t(w) * img.height <= int64_t(h) * img.width) {
    nw = w;
    nh = static_cast<int>(int64_t(img.height) * w / img.width);
  } else {
    nh = h;
    nw = static_cast<int>(int64_t(img.width) * h / img.height);
  }
  return Resample(img, std::clamp(nw, 1, w), std::clamp(nh, 1, h));
}

}  // namespace qvl::image
