#include "runner/internal/memory/recall/text.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/base/crypto.hpp"
#include "platform/base/text.hpp"

namespace qvl::recall {
namespace {

// Lower-case Russian letters, а (U+0430) to я (U+044F), then ё (U+0451).
constexpr std::array<std::string_view, 32> kCyrillic = {
    "a", "b", "v", "g", "d", "e", "j", "z", "i", "i", "k",  "l",  "m",  "n", "o", "p",
    "r", "s", "t", "u", "f", "h", "c", "ch", "sh", "sh", "", "i", "", "e", "u", "a"};

bool IsVowel(char32_t r) { return r == 'a' || r == 'e' || r == 'i' || r == 'o' || r == 'u'; }

// Eight bytes at a time: for each byte of a word (an ASCII letter or
// digit), 0x80 in its place in `word`, and likewise for the upper-case
// letters, all letters, and the bytes past ASCII. The bytes are taken in
// text order, the first in the lowest place.
constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
struct Kinds {
  uint64_t word, upper, letter, high;
};
// 0x80 in the place of each byte of `y` (high bits clear) within [lo, hi]:
// adding to a byte below 0x80 carries into no other.
inline uint64_t Within(uint64_t y, unsigned lo, unsigned hi) {
  return (y + kOnes * (0x80 - lo)) & ~(y + kOnes * (0x7f - hi)) & kHigh;
}
inline Kinds KindsOf(uint64_t x) {
  const uint64_t high = x & kHigh, y = x & ~kHigh;
  const uint64_t upper = Within(y, 'A', 'Z') & ~high;
  const uint64_t letter = upper | (Within(y, 'a', 'z') & ~high);
  return {letter | (Within(y, '0', '9') & ~high), upper, letter, high};
}
// The eight bytes at `p`, the ones at or past `end` read as zero.
inline uint64_t Load8(const char* p, const char* end) {
  uint64_t v = 0;
  std::memcpy(&v, p, std::min<size_t>(8, static_cast<size_t>(end - p)));
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}
inline uint64_t Load8Whole(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

}  // namespace

std::string Hash(std::string_view data) {
  // Only the first eight bytes of the digest are spelled out.
  return base::HexEncode(std::string_view(base::Sha256(data)).substr(0, 8));
}

std::vector<std::string> Tokens(std::string_view text) {
  std::vector<std::string> out;
  TokenCursor cur(text);
  for (std::string_view w; cur.Next(w);) out.emplace_back(w);
  return out;
}

bool TokenCursor::Next(std::string_view& word) {
  // Words of ASCII letters and digits, most of any text, are found here
  // eight bytes at a time and given from the text itself when already
  // lower-case.
  // At a byte past ASCII the general reading below takes over, from the
  // start of the word that byte may belong to.
  const char* p = rest_.data();
  const char* const end = p + rest_.size();
  while (p < end) {
    // The next byte of a word, or past ASCII.
    const bool whole = end - p >= 8;
    const Kinds k = KindsOf(whole ? Load8Whole(p) : Load8(p, end));
    const uint64_t stop = k.word | k.high;
    if (stop == 0) {
      p = whole ? p + 8 : end;
      continue;
    }
    p += std::countr_zero(stop) / 8;
    if (static_cast<unsigned char>(*p) >= 0x80) break;
    // The word runs to the first byte that is no letter or digit; bytes
    // read past the end are zero, which ends it there.
    const char* const from = p;
    uint64_t upper = 0, letter = 0;
    for (;;) {
      const Kinds w = KindsOf(end - p >= 8 ? Load8Whole(p) : Load8(p, end));
      const uint64_t out = ~w.word & kHigh;
      if (out == 0) {
        upper |= w.upper;
        letter |= w.letter;
        p += 8;
        continue;
      }
      const int in = std::countr_zero(out) / 8;
      const uint64_t below = in == 0 ? 0 : ~uint64_t{0} >> (64 - 8 * in);
      upper |= w.upper & below;
      letter |= w.letter & below;
      p += in;
      break;
    }
    if (p < end && static_cast<unsigned char>(*p) >= 0x80) {
      p = from;
      break;
    }
    const size_t n = static_cast<size_t>(p - from);
    if (n < 2 && letter != 0) continue;
    rest_.remove_prefix(static_cast<size_t>(p - rest_.data()));
    if (upper == 0) {
      word = std::string_view(from, n);
      return true;
    }
    run_.assign(from, n);
    for (char& c : run_)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    word = run_;
    return true;
  }
  rest_.remove_prefix(static_cast<size_t>(p - rest_.data()));
  run_.clear();
  size_t runes = 0;
  bool digit_only = true;
  while (!rest_.empty()) {
    const auto b = static_cast<unsigned char>(rest_[0]);
    char32_t r;
    size_t n = 1;
    bool in_word;
    if (b < 0x80) {
      // Most text is ASCII: lowered and classified here without decoding.
      r = b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b;
      in_word = (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9');
    } else {
      // The lower case of one character, as the lower case of the whole
      // text would give it (a broken byte reads as U+FFFD).
      auto [d, k] = base::DecodeRune(rest_);
      n = k;
      std::string one;
      base::AppendRune(one, d);
      const std::string low = base::ToLower(one);
      r = base::DecodeRune(low).first;
      in_word = base::IsLetter(r) || base::IsDigit(r);
    }
    rest_.remove_prefix(n);
    if (in_word) {
      if (r < 0x80) {
        run_.push_back(static_cast<char>(r));
      } else {
        base::AppendRune(run_, r);
      }
      ++runes;
      if (!(r >= '0' && r <= '9')) digit_only = false;
      continue;
    }
    if (runes == 0) continue;
    if (runes >= 2 || digit_only) {
      word = run_;
      return true;
    }
    run_.clear();
    runes = 0;
    digit_only = true;
  }
  if (runes >= 2 || (runes == 1 && digit_only)) {
    word = run_;
    return true;
  }
  return false;
}

std::string Fold(std::string_view token) {
  const std::string lower = base::ToLower(token);
  // Every word of a new index is folded, so the buffers are sized once:
  // no step makes more characters or bytes than the word has bytes (a
  // Cyrillic letter is two bytes and becomes at most two Latin ones).
  const std::u32string in = base::DecodeRunes(lower);
  // Step 1: transliterate and rewrite, looking at the next original character.
  std::vector<char32_t> mid;
  mid.reserve(lower.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char32_t r = in[i];
    if ((r >= 0x430 && r <= 0x44F) || r == 0x451) {
      std::string_view lat = r == 0x451 ? std::string_view("e") : kCyrillic[r - 0x430];
      for (char c : lat) mid.push_back(static_cast<char32_t>(c));
      continue;
    }
    switch (r) {
      case 'c': {
        char32_t next = i + 1 < in.size() ? in[i + 1] : 0;
        mid.push_back(next == 'e' || next == 'i' || next == 'y' ? 's' : 'k');
        break;
      }
      case 'q': mid.push_back('k'); break;
      case 'w': mid.push_back('v'); break;
      case 'y': mid.push_back('i'); break;
      default: mid.push_back(r);
    }
  }
  // Step 2: keep the first, drop later vowels, collapse repeats.
  std::string out;
  out.reserve(lower.size());
  char32_t last = 0;
  for (size_t i = 0; i < mid.size(); ++i) {
    char32_t r = mid[i];
    if (i == 0) {
      base::AppendRune(out, r);
      last = r;
      continue;
    }
    if (IsVowel(r)) continue;
    if (r == last) continue;
    base::AppendRune(out, r);
    last = r;
  }
  return out;
}

}  // namespace qvl::recall
