#include "runner/internal/memory/recall/text.hpp"

#include <array>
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

// The ASCII bytes of words: kLower a lower-case letter, kUpper an
// upper-case one, kDigit a digit, 0 none. The kinds of a word's bytes,
// or-ed together, tell whether it needs lowering and whether it is all
// digits.
constexpr unsigned char kLower = 1, kUpper = 2, kDigit = 4;
constexpr std::array<unsigned char, 128> kWordByte = [] {
  std::array<unsigned char, 128> t{};
  for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = kDigit;
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<size_t>(c)] = kLower;
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<size_t>(c)] = kUpper;
  return t;
}();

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
  // byte by byte and given from the text itself when already lower-case.
  // At a byte past ASCII the general reading below takes over, from the
  // start of the word that byte may belong to.
  const char* p = rest_.data();
  const char* const end = p + rest_.size();
  while (p < end) {
    if (static_cast<unsigned char>(*p) >= 0x80) break;
    if (kWordByte[static_cast<unsigned char>(*p)] == 0) {
      ++p;
      continue;
    }
    const char* const from = p;
    unsigned kinds = 0;
    for (; p < end; ++p) {
      const auto b = static_cast<unsigned char>(*p);
      if (b >= 0x80 || kWordByte[b] == 0) break;
      kinds |= kWordByte[b];
    }
    const bool upper = (kinds & kUpper) != 0, digits = kinds == kDigit;
    if (p < end && static_cast<unsigned char>(*p) >= 0x80) {
      p = from;
      break;
    }
    const size_t n = static_cast<size_t>(p - from);
    if (n < 2 && !digits) continue;
    rest_.remove_prefix(static_cast<size_t>(p - rest_.data()));
    if (!upper) {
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
  std::vector<char32_t> in;
  for (std::string_view s = lower; !s.empty();) {
    auto [r, n] = base::DecodeRune(s);
    if (n == 0) break;
    in.push_back(r);
    s.remove_prefix(n);
  }
  // Step 1: transliterate and rewrite, looking at the next original character.
  std::vector<char32_t> mid;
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
