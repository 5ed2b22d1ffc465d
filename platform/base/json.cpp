#include "platform/base/json.hpp"
#include "platform/base/text.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <tuple>
#include <ostream>
#include <unordered_map>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif


namespace qvl::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The calling thread's T, kept between calls, or null once the thread's
// destructors have run. The main thread runs its exit handlers after those,
// and a handler may still encode or decode (language servers are shut down
// as the process ends): it then gets null and uses a T of its own.
template <class T>
T* ThreadCached() {
  // Trivially destructible, so both stay readable until the thread ends.
  thread_local T* cached = nullptr;
  thread_local bool ended = false;
  struct Reaper {
    Reaper() = default;
    Reaper(const Reaper&) = delete;
    Reaper& operator=(const Reaper&) = delete;
    ~Reaper() {
      delete cached;
      cached = nullptr;
      ended = true;
    }
  };
  if (cached == nullptr && !ended) [[unlikely]] {
    thread_local Reaper reaper;  // made once; its destructor frees the T
    cached = new T();
  }
  return cached;
}

// ---- Byte scanning shared by the encoder and the decoder ----

// The length of the valid UTF-8 sequence that starts at p[0] (a byte of
// 0x80 or more) within `avail` bytes, or 0 when that byte starts none. The
// rules are base::DecodeRune's: no overlong forms, no surrogates, nothing
// past U+10FFFF, and a sequence cut short is invalid. Inlined here because
// it runs for every non-ASCII character of every string.
inline size_t ValidUTF8Length(const unsigned char* p, size_t avail) {
  const unsigned char b0 = p[0];
  const auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (b0 < 0xC2) return 0;  // a continuation byte, or the lead of an overlong pair
  if (b0 < 0xE0) return avail >= 2 && cont(p[1]) ? 2 : 0;
  if (b0 < 0xF0) {
    if (avail < 3) return 0;
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;  // E0 80..9F would be overlong
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;  // ED A0..BF are surrogates
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (b0 < 0xF5) {
    if (avail < 4) return 0;
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;  // F0 80..8F would be overlong
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;  // F4 90.. is past U+10FFFF
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

// Word-at-a-time tests on eight bytes packed little-endian into a uint64_t.
// Each gives a mask with the high bit set in every byte that matches. Bits
// above the first match may be set spuriously (a borrow runs upwards), but
// the lowest set bit is always exact, and only that one is used: it finds
// the first byte of a run that needs attention.
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;
constexpr uint64_t ZeroBytes(uint64_t x) { return (x - kOnes) & ~x & kHighBits; }
constexpr uint64_t BytesEqual(uint64_t x, unsigned char c) { return ZeroBytes(x ^ (kOnes * c)); }
// Bytes below 0x20; bytes of 0x80 and more are excluded by ~x.
constexpr uint64_t ControlBytes(uint64_t x) { return (x - kOnes * 0x20) & ~x & kHighBits; }
constexpr bool kWordScan = std::endian::native == std::endian::little;

inline uint64_t Load8(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}

// Bytes that a plain run of string text stops at, for the byte-wise tail of
// a scan: '"', '\\', control bytes and everything from 0x80 (UTF-8 to check),
// and for the encoder with escape_html also '<', '>' and '&'.
struct StopTables {
  std::array<bool, 256> plain{};
  std::array<bool, 256> html{};
};
constexpr StopTables kStops = [] {
  StopTables t;
  for (int c = 0; c < 256; ++c) {
    t.plain[size_t(c)] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
    t.html[size_t(c)] = t.plain[size_t(c)] || c == '<' || c == '>' || c == '&';
  }
  return t;
}();

// The first byte in [p, end) that ends a plain run of decoder string text.
// Sixteen bytes at a time where SSE2 is there (every x86-64), then eight
// with the word tests, then byte by byte.
[[gnu::always_inline]] inline const char* SkipPlainDecode(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // The signed compare catches bytes below 0x20 and, as negative, from 0x80.
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                      _mm_cmplt_epi8(x, space));
    const int m = _mm_movemask_epi8(stop);
    if (m != 0) return p + std::countr_zero(unsigned(m));
    p += 16;
  }
#endif
  if constexpr (kWordScan) {
    while (end - p >= 8) {
      const uint64_t x = Load8(p);
      const uint64_t m = (BytesEqual(x, '"') | BytesEqual(x, '\\') | ControlBytes(x) | x) & kHighBits;
      if (m != 0) return p + (std::countr_zero(m) >> 3);
      p += 8;
    }
  }
  while (p != end && !kStops.plain[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// The mask of the 64 bytes at p that end a plain run of decoder string
// text (those SkipPlainDecode stops at), bit i for p[i].
[[gnu::always_inline]] inline uint64_t PlainStops64(const char* p) {
  uint64_t m = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  for (int i = 0; i < 4; ++i) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                      _mm_cmplt_epi8(x, space));
    m |= uint64_t(unsigned(_mm_movemask_epi8(stop))) << (16 * i);
  }
#else
  for (int i = 0; i < 64; ++i) m |= uint64_t(kStops.plain[static_cast<unsigned char>(p[i])]) << i;
#endif
  return m;
}

// Copies n bytes, sizeof(Word) <= n <= 2 * sizeof(Word), as the first and
// the last word of them, which overlap; both are loaded before either is
// stored.
template <class Word>
[[gnu::always_inline]] inline void CopyTwoWords(char* d, const char* p, size_t n) {
  Word a, b;
  std::memcpy(&a, p, sizeof(Word));
  std::memcpy(&b, p + n - sizeof(Word), sizeof(Word));
  std::memcpy(d, &a, sizeof(Word));
  std::memcpy(d + n - sizeof(Word), &b, sizeof(Word));
}

// Copies n bytes. The pieces copied while encoding and decoding strings are
// mostly a few bytes (the text between escapes, one character), for which
// a call to memcpy costs more than the copy: up to 16 bytes are moved as
// two overlapping words.
[[gnu::always_inline]] inline void CopyBytes(char* d, const char* p, size_t n) {
  if (n > 16) {
    std::memcpy(d, p, n);
  } else if (n >= 8) {
    CopyTwoWords<uint64_t>(d, p, n);
  } else if (n >= 4) {
    CopyTwoWords<uint32_t>(d, p, n);
  } else if (n > 0) {
    d[0] = p[0];
    d[n / 2] = p[n / 2];
    d[n - 1] = p[n - 1];
  }
}

// ---- Encoding ----

// The encoder writes into the result string used as raw storage: its
// position and the end of its room are kept in local pointers (so that
// they stay in registers; a store through a char pointer could otherwise
// change anything kept in memory), and room is asked for ahead, a bounded
// amount at a time, so that each piece is a plain store.
//
// Grows the storage of `s`, in which `d` ends what was written, to room for
// `more` bytes after it; gives the new position and end. The bytes past
// the written ones are never read before they are written, so growing
// does not clear them.
[[gnu::noinline]] std::pair<char*, char*> GrowOut(std::string& s, char* d, size_t more) {
  const size_t n = size_t(d - s.data());
  const size_t cap = std::max({size_t(256), s.size() * 2, n + more});
  s.resize(n);
  s.resize_and_overwrite(cap, [](char*, size_t count) { return count; });
  return {s.data() + n, s.data() + s.size()};
}

// Room for `more` bytes at d. Inlined, so d and lim stay in registers.
[[gnu::always_inline]] inline void Room(std::string& s, char*& d, char*& lim, size_t more) {
  if (size_t(lim - d) < more) [[unlikely]] std::tie(d, lim) = GrowOut(s, d, more);
}

// The room for a piece other than a string or a line break.
constexpr size_t kScalarRoom = 64;
// The room the string writer keeps before every step: a 16-byte chunk, or
// one escape or character (at most six bytes), and the closing quote; it
// leaves kScalarRoom bytes after the string.
constexpr size_t kStringStep = kScalarRoom + 24;

// What each ASCII byte that cannot be copied as it is becomes: its length
// and text, padded so that eight bytes can be stored at once.
struct Escape8 {
  uint8_t len;
  char text[8];
};
constexpr std::array<Escape8, 128> kEscapes = [] {
  std::array<Escape8, 128> t{};
  for (int c = 0; c < 128; ++c) {
    Escape8& e = t[size_t(c)];
    const auto two = [&e](char x) {
      e.len = 2;
      e.text[0] = '\\';
      e.text[1] = x;
    };
    switch (c) {
      case '"': two('"'); break;
      case '\\': two('\\'); break;
      case '\b': two('b'); break;
      case '\f': two('f'); break;
      case '\n': two('n'); break;
      case '\r': two('r'); break;
      case '\t': two('t'); break;
      default:
        e.len = 6;
        e.text[0] = '\\';
        e.text[1] = 'u';
        e.text[2] = '0';
        e.text[3] = '0';
        e.text[4] = kHex[c >> 4];
        e.text[5] = kHex[c & 0xF];
    }
  }
  return t;
}();

#if defined(__SSE2__)
// The bytes of x that end a plain run: '"', '\\', control bytes, bytes from
// 0x80 (UTF-8 to check) and, with html, '<', '>' and '&'.
[[gnu::always_inline]] inline unsigned EncodeStops(__m128i x, bool html) {
  // The signed compare catches bytes below 0x20 and, as negative, from 0x80.
  __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')),
                                           _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))),
                              _mm_cmplt_epi8(x, _mm_set1_epi8(0x20)));
  if (html) {
    stop = _mm_or_si128(stop, _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('<')),
                                                        _mm_cmpeq_epi8(x, _mm_set1_epi8('>'))),
                                           _mm_cmpeq_epi8(x, _mm_set1_epi8('&'))));
  }
  return unsigned(_mm_movemask_epi8(stop));
}
#endif

// Writes the string [p, p + n) quoted and escaped at d, growing `s` as
// needed; gives the end. With kStringStep bytes of room at every step, a
// chunk of plain bytes is stored whole and the position moved past the
// plain ones only.
[[gnu::always_inline]] inline char* PutString(std::string& s, char* d, char*& lim, const char* p, size_t n,
                                              bool html) {
  const char* const end = p + n;
  Room(s, d, lim, kStringStep + 1);
  *d++ = '"';
  for (;; Room(s, d, lim, kStringStep)) {
    const size_t avail = size_t(end - p);
    size_t plain;  // bytes copied as they are before the next stop
#if defined(__SSE2__)
    if (avail >= 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), x);
      const unsigned m = EncodeStops(x, html);
      plain = m == 0 ? 16 : size_t(std::countr_zero(m));
      if (plain == avail) {
        d += avail;
        break;
      }
    } else {
      if (avail == 0) break;
      // The tail, gathered into a register from loads that overlap (their
      // common bytes are equal, so or-ing them keeps every byte): a tail
      // first copied to memory would be read back before its stores could
      // be forwarded.
      __m128i x;
      if (avail >= 8) {
        const uint64_t lo = Load8(p);
        // Bytes 8.. of the tail; none when it has exactly eight.
        const uint64_t hi = (Load8(p + avail - 8) >> (8 * (15 - avail))) >> 8;
        x = _mm_unpacklo_epi64(_mm_cvtsi64_si128(int64_t(lo)), _mm_cvtsi64_si128(int64_t(hi)));
      } else if (avail >= 4) {
        uint32_t a = 0;
        uint32_t b = 0;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + avail - 4, 4);
        x = _mm_cvtsi64_si128(int64_t(uint64_t(a) | uint64_t(b) << (8 * (avail - 4))));
      } else {
        x = _mm_cvtsi32_si128(int(uint32_t(uint8_t(p[0])) | uint32_t(uint8_t(p[avail / 2])) << 8 |
                                  uint32_t(uint8_t(p[avail - 1])) << 16));
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), x);
      const unsigned m = EncodeStops(x, html) & ((1u << avail) - 1);
      plain = m == 0 ? avail : size_t(std::countr_zero(m));
      if (plain == avail) {
        d += avail;
        break;
      }
    }
#else
    if (avail == 0) break;
    const auto& stops = html ? kStops.html : kStops.plain;
    plain = 0;
    while (plain < avail && plain < 16 && !stops[static_cast<unsigned char>(p[plain])]) {
      d[plain] = p[plain];
      ++plain;
    }
    if (plain == avail) {
      d += avail;
      break;
    }
#endif
    d += plain;
    p += plain;
    if (plain == 16) continue;
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      const Escape8& e = kEscapes[c];
      std::memcpy(d, e.text, 8);
      d += e.len;
      ++p;
      continue;
    }
    // Text in other scripts is mostly such characters one after another:
    // they are handled here in a row before the next chunk.
    do {
      const auto* u = reinterpret_cast<const unsigned char*>(p);
      const size_t len = ValidUTF8Length(u, size_t(end - p));
      if (len == 0) {
        std::memcpy(d, "\\ufffd", 6);
        d += 6;
        ++p;
      } else if (len == 3 && u[0] == 0xE2 && u[1] == 0x80 && (u[2] == 0xA8 || u[2] == 0xA9)) {
        // U+2028 and U+2029 end lines in JavaScript.
        std::memcpy(d, u[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        d += 6;
        p += 3;
      } else {
        CopyBytes(d, p, len);
        d += len;
        p += len;
      }
      Room(s, d, lim, kStringStep);
    } while (p != end && static_cast<unsigned char>(*p) >= 0x80);
  }
  *d++ = '"';
  return d;
}

// Writes the string t as PutString does. A short string's bytes are kept
// inside the string object itself, where the 16 bytes from its first one
// are always there to read: such a string is one chunk, and with nothing in
// it to escape (most keys and short values) it is stored whole, with no
// gathering of a tail byte by byte.
[[gnu::always_inline]] inline char* PutStdString(std::string& s, char* d, char*& lim, const std::string& t,
                                                 bool html) {
#if defined(__SSE2__)
  const size_t n = t.size();
  const auto at = reinterpret_cast<uintptr_t>(t.data());
  const auto obj = reinterpret_cast<uintptr_t>(&t);
  if (n < 16 && at >= obj && at + 16 <= obj + sizeof(std::string)) {
    Room(s, d, lim, kStringStep + 1);
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data()));
    if ((EncodeStops(x, html) & ((1u << n) - 1)) == 0) {
      *d = '"';
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 1), x);
      d[n + 1] = '"';
      return d + n + 2;
    }
  }
#endif
  return PutString(s, d, lim, t.data(), t.size(), html);
}

// Exact powers of ten as doubles (10^22 is the last one).
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
// One multiplication or division of exact doubles is correctly rounded only
// when the arithmetic is done in double precision itself.
constexpr bool kExactDoubleArithmetic = FLT_EVAL_METHOD == 0;

// The shortest form of a finite v that is no integer, 1e-6 <= |v| < 1e21,
// written plainly into buf when it has at most 15 significant digits (most
// numbers that were written by people or rounded); nullptr otherwise, and
// the general conversion is needed.
//
// With f digits after the point chosen so that 10^-f is wider than the gap
// between v and its neighbours, at most one decimal with f fraction digits
// reads back as v. It is c/10^f for one of the integers next to v*10^f,
// and since c and 10^f are exact doubles, c/10^f is exactly what reading
// the decimal gives. Being the only one, with its trailing zeros dropped
// it is also the shortest.
char* ShortDecimalTo(double v, char* buf) {
  if (!kExactDoubleArithmetic) return nullptr;
  const double a = std::fabs(v);
  // e: roughly the decimal exponent of the first digit, to aim at 15
  // digits; being one off only makes the attempt fail.
  int e = 0;
  if (a >= 1) {
    while (e < 21 && a >= kPow10[e + 1]) ++e;
  } else {
    while (e > -7 && a * kPow10[-e + 1] < 1) --e;
    --e;
  }
  const int f = 14 - e;
  if (f < 1 || f > 22) return nullptr;
  // The gap above a: a power of two 52 binary places below a's leading bit
  // (a >= 1e-6 is normal, far from the smallest exponents), made from its
  // bits rather than by a call into libm.
  constexpr uint64_t kExponent = 0x7FF0000000000000ULL;
  const double gap = std::bit_cast<double>((std::bit_cast<uint64_t>(a) & kExponent) - (uint64_t(52) << 52));
  if (!(kPow10[f] * gap < 1.0)) return nullptr;
  // a * 10^f is below 2^53; the decimal is one of the integers next to it.
  const auto scaled = uint64_t(a * kPow10[f]);
  uint64_t c = 0;
  for (const uint64_t candidate : {scaled, scaled + 1, scaled - 1}) {
    if (candidate > 0 && double(candidate) / kPow10[f] == a) {
      c = candidate;
      break;
    }
  }
  if (c == 0) return nullptr;
  int frac = f;
  // Trailing zeros go eight, four, two and one at a time (by constants, so
  // that each test is a multiplication, not a division).
  while (frac >= 8 && c % 100000000 == 0) {
    c /= 100000000;
    frac -= 8;
  }
  if (frac >= 4 && c % 10000 == 0) {
    c /= 10000;
    frac -= 4;
  }
  if (frac >= 2 && c % 100 == 0) {
    c /= 100;
    frac -= 2;
  }
  if (frac >= 1 && c % 10 == 0) {
    c /= 10;
    --frac;
  }
  if (frac == 0) return nullptr;  // an integer: not reached for v that is none
  // The digits, right to left, two at a time, into the end of a buffer
  // whose leading '0's serve numbers below one.
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  // They end 24 bytes before the buffer does, for the copies below.
  char digits[64];
  std::memset(digits, '0', sizeof digits);
  char* const last = digits + 40;
  char* q = last;
  while (c >= 100) {
    q -= 2;
    std::memcpy(q, kPairs + 2 * (c % 100), 2);
    c /= 100;
  }
  if (c >= 10) {
    q -= 2;
    std::memcpy(q, kPairs + 2 * c, 2);
  } else {
    *--q = char('0' + c);
  }
  // At most 16 digits and 22 places after the point: the integer part is
  // what comes before the last `frac` digits, at least one (a zero).
  const char* const point = last - frac;
  const char* const lead = std::min<const char*>(q, point - 1);
  char* out = buf;
  if (v < 0) *out++ = '-';
  const size_t ni = size_t(point - lead);
  // Fixed-size copies, as buf has 64 bytes of room: no calls.
  std::memcpy(out, lead, 24);
  out += ni;
  *out++ = '.';
  std::memcpy(out, point, 24);
  return out + frac;
}

// Writes the encoder's form of the finite double v into buf and returns the
// end; see FormatJSONFloat. 64 bytes are always enough: the longest plain
// form is a sign, 21 integer digits or "0.00000" and 17 digits.
char* FormatFloatTo(double v, char* buf) {
  const double a = std::fabs(v);
  // Integers below 2^53 are exact and their neighbours are integers too, so
  // their own digits are the shortest form (and below 1e21, the plain one).
  if (a < 9007199254740992.0 && v == std::trunc(v)) {
    if (v == 0) {
      if (std::signbit(v)) *buf++ = '-';
      *buf++ = '0';
      return buf;
    }
    return std::to_chars(buf, buf + 24, static_cast<int64_t>(v)).ptr;
  }
  const bool exp_form = a != 0 && (a < 1e-6 || a >= 1e21);
  if (!exp_form) {
    if (char* end = ShortDecimalTo(v, buf)) return end;
  }
  // The shortest round-trip digits, always from the scientific form, so the
  // plain form pads with zeros instead of printing the exact binary value.
  char sci[40];
  const char* const sci_end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  const size_t n = size_t(sci_end - sci);
  if (exp_form) {
    std::memcpy(buf, sci, n);
    // "1e-07" -> "1e-7". Only small numbers take this form with a one-digit
    // exponent, so "e+0X" never occurs.
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      buf[n - 2] = sci[n - 1];
      return buf + n - 1;
    }
    return buf + n;
  }
  // "-d.ddde±XX" -> digits and decimal exponent.
  char* out = buf;
  const char* p = sci;
  if (*p == '-') {
    *out++ = '-';
    ++p;
  }
  char digits[24];
  int nd = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[nd++] = *p;
  }
  ++p;  // 'e'
  const bool neg_exp = *p == '-';
  ++p;  // the exponent's sign, always written
  int exp10 = 0;
  for (; p != sci_end; ++p) exp10 = exp10 * 10 + (*p - '0');
  if (neg_exp) exp10 = -exp10;
  if (nd == 1 && digits[0] == '0') {
    *out++ = '0';
    return out;
  }
  const int dp = exp10 + 1;  // digits before the decimal point
  if (dp > 0) {
    for (int k = 0; k < dp; ++k) *out++ = k < nd ? digits[k] : '0';
  } else {
    *out++ = '0';
  }
  if (nd > dp) {
    *out++ = '.';
    for (int k = dp; k < nd; ++k) *out++ = k < 0 ? '0' : digits[k];
  }
  return out;
}

// The encoder. It keeps the containers it is inside on an explicit stack
// instead of recursing, so that a value nested thousands of levels deep
// (which the decoder accepts) can be written on a thread with a small stack.
struct Writer {
  const MarshalOptions& opts;
  std::string& s;  // the output; its size is the room, not what was written
  std::optional<Error> err;

  struct Frame {
    const Json::Member* members;  // an object's members, or null for an array
    const Json* elements;         // an array's elements
    size_t size;                  // at least one
    size_t next;                  // index of the next one to write
  };

  static Frame Open(const Json& v) {
    if (v.is_object()) return {v.as_object().data(), nullptr, v.as_object().size(), 0};
    return {nullptr, v.as_array().data(), v.as_array().size(), 0};
  }

  [[gnu::noinline]] char* Newline(char* d, char*& lim, size_t depth) {
    const size_t spaces = depth * size_t(opts.indent);
    Room(s, d, lim, 1 + spaces + kScalarRoom);
    *d = '\n';
    std::memset(d + 1, ' ', spaces);
    return d + 1 + spaces;
  }

  [[gnu::noinline]] char* Unsupported(char* d, double v) {
    if (!err) err = Error(std::string("json: unsupported value: ") + (std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf"));
    std::memcpy(d, "null", 4);
    return d + 4;
  }

  template <size_t N>
  static char* Lit(char* d, const char (&lit)[N]) {
    std::memcpy(d, lit, N - 1);
    return d + N - 1;
  }

  // Writes a value that is not a non-empty container at d, which has
  // kScalarRoom bytes of room (strings ask for more themselves).
  [[gnu::always_inline]] char* Scalar(char* d, char*& lim, const Json& v) {
    switch (v.type()) {
      case Json::Type::kNull: return Lit(d, "null");
      case Json::Type::kBool: return v.as_bool() ? Lit(d, "true") : Lit(d, "false");
      case Json::Type::kInt: return std::to_chars(d, d + 24, v.as_int()).ptr;
      case Json::Type::kUint: return std::to_chars(d, d + 24, v.as_uint()).ptr;
      case Json::Type::kDouble: {
        const double f = v.as_double();
        if (!std::isfinite(f)) [[unlikely]] return Unsupported(d, f);
        return FormatFloatTo(f, d);
      }
      case Json::Type::kString: {
        return PutStdString(s, d, lim, v.as_string(), opts.escape_html);
      }
      case Json::Type::kArray: return Lit(d, "[]");
      case Json::Type::kObject: return Lit(d, "{}");
    }
    return Lit(d, "null");
  }

  static bool Opens(const Json& v) { return (v.is_array() || v.is_object()) && !v.empty(); }

  // Writes `root` after the `start` bytes of s that are kept; gives the
  // length written in all.
  size_t Value(const Json& root, size_t start, std::vector<Frame>& stack) {
    char* d = s.data() + start;
    char* lim = s.data() + s.size();
    Room(s, d, lim, kScalarRoom);
    if (!Opens(root)) {
      d = Scalar(d, lim, root);
      return size_t(d - s.data());
    }
    const bool indented = opts.indent > 0;
    const bool html = opts.escape_html;
    stack.clear();
    stack.push_back(Open(root));
    *d++ = root.is_array() ? '[' : '{';
    while (!stack.empty()) {
      Frame& f = stack.back();
      Room(s, d, lim, kScalarRoom);
      if (f.next == f.size) {
        if (indented) d = Newline(d, lim, stack.size() - 1);
        *d++ = f.members ? '}' : ']';
        stack.pop_back();
        continue;
      }
      if (f.next > 0) *d++ = ',';
      if (indented) d = Newline(d, lim, stack.size());
      const Json* e;
      if (f.members) {
        const Json::Member& m = f.members[f.next];
        d = PutStdString(s, d, lim, m.first, html);  // kScalarRoom left
        *d++ = ':';
        if (indented) *d++ = ' ';
        e = &m.second;
      } else {
        e = &f.elements[f.next];
      }
      ++f.next;
      if (Opens(*e)) {
        *d++ = e->is_array() ? '[' : '{';
        stack.push_back(Open(*e));  // f is not used after this
      } else {
        d = Scalar(d, lim, *e);
      }
    }
    return size_t(d - s.data());
  }
};

// ---- Decoding ----

constexpr size_t kMaxDepth = 10000;

// Go's quoteChar: how a byte is shown inside a syntax error.
std::string QuoteChar(uint8_t c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s = "'";
  if (AppendShortEscape(s, c)) {
    // \n, \x01 and the like, as strconv.Quote writes them.
  } else if (c < 0x80) {
    s += char(c);
  } else if (c < 0xA0 || c == 0xAD) {
    // The byte reads as the code point U+0080..U+00FF; these are not printable.
    s += "\\u00";
    s += kHex[c >> 4];
    s += kHex[c & 0xF];
  } else {
    AppendRune(s, c);
  }
  s += "'";
  return s;
}

constexpr std::array<int8_t, 256> kHexValue = [] {
  std::array<int8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[size_t(c)] = c >= '0' && c <= '9'   ? int8_t(c - '0')
                   : c >= 'a' && c <= 'f' ? int8_t(c - 'a' + 10)
                   : c >= 'A' && c <= 'F' ? int8_t(c - 'A' + 10)
                                          : int8_t(-1);
  }
  return t;
}();

inline bool IsDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }
inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// For a number whose value from_chars reports out of range (so the correctly
// rounded double is zero or infinite): whether it is too large, judged by
// the decimal exponent of its first non-zero digit. `text` is a number of
// the JSON grammar. Out of range means that exponent is at least 308 or at
// most -324, so its sign decides.
bool TooLargeForDouble(std::string_view text) {
  size_t i = text[0] == '-' ? 1 : 0;
  const size_t int_start = i;
  while (i < text.size() && IsDigit(text[i])) ++i;
  int64_t lead = 0;  // decimal exponent of the first non-zero digit, before the 'e' part
  if (text[int_start] != '0') {
    lead = int64_t(i - int_start) - 1;
  } else {
    if (i < text.size() && text[i] == '.') ++i;
    const size_t zeros_start = i;
    while (i < text.size() && text[i] == '0') ++i;
    if (i == text.size() || !IsDigit(text[i])) return false;  // zero: never out of range
    lead = -int64_t(i - zeros_start) - 1;
  }
  while (i < text.size() && text[i] != 'e' && text[i] != 'E') ++i;
  int64_t exp = 0;
  if (i < text.size()) {
    ++i;
    const bool neg = text[i] == '-';
    if (text[i] == '+' || text[i] == '-') ++i;
    // Saturate: any exponent this large is out of range either way, and the
    // digits before it number far fewer.
    constexpr int64_t kCap = int64_t(1) << 50;
    for (; i < text.size() && exp < kCap; ++i) exp = exp * 10 + (text[i] - '0');
    if (neg) exp = -exp;
  }
  return lead + exp > 0;
}

// Where a string's bytes are: a slice of the input when it had nothing to
// decode (no escapes, no bad UTF-8), else a slice of DecodeStacks::text.
struct TextSlice {
  size_t offset;
  size_t size;
  bool decoded;
};

// A fingerprint of a member's key, taken while its bytes are at hand:
// equal keys have equal fingerprints, so the check for repeated keys when
// an object closes compares fingerprints and reads no key text unless two
// of them match.
inline uint64_t KeyPrint(std::string_view k) {
  if (k.empty()) return 0;
  return (uint64_t(k.size()) << 16) | (uint64_t(uint8_t(k.front())) << 8) | uint8_t(k.back());
}

// Gives `s`, which is empty, the bytes [p, p + n). Unlike the general
// constructor it copies inline: most keys and short values fit the string's
// own buffer and need neither an allocation nor a call to memcpy.
[[gnu::always_inline]] inline void FillString(std::string& s, const char* p, size_t n) {
  // The size handed to the callback is not used: g++ 12 passes the grown
  // capacity there when the string has to allocate.
  s.resize_and_overwrite(n, [p, n](char* d, size_t) {
    CopyBytes(d, p, n);
    return n;
  });
}

// A stack of trivially copyable entries whose push is a compare and a store
// (std::vector's emplace_back is a call, and value-initialises). It keeps
// its top and limit as pointers, so a push reads two words and writes one.
// Entries past size() are unspecified.
template <class T>
class PodStack {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  size_t size() const { return size_t(top_ - data_); }
  bool empty() const { return top_ == data_; }
  T* data() { return data_; }
  T& operator[](size_t i) { return data_[i]; }
  T& back() { return top_[-1]; }
  T& push() {
    if (top_ == limit_) [[unlikely]] Grow();
    return *top_++;
  }
  void pop() { --top_; }
  void truncate(size_t n) { top_ = data_ + n; }
  // Empties the stack; gives its memory back when it holds more than `keep`.
  void Reset(size_t keep) {
    top_ = data_;
    if (buf_.size() > keep) {
      std::vector<T>().swap(buf_);
      data_ = top_ = limit_ = nullptr;
    }
  }

 private:
  [[gnu::noinline]] void Grow() {
    const size_t n = size();
    buf_.resize(std::max<size_t>(16, buf_.size() * 2));
    data_ = buf_.data();
    top_ = data_ + n;
    limit_ = data_ + buf_.size();
  }
  std::vector<T> buf_;  // the storage; its size is the capacity
  T* data_ = nullptr;
  T* top_ = nullptr;
  T* limit_ = nullptr;
};

// A byte buffer for decoded string text. Its writer keeps the position in
// a local and asks for room ahead, so that appending a few bytes is a store.
class TextStack {
 public:
  size_t size() const { return size_; }
  const char* data() const { return buf_.data(); }
  void truncate(size_t n) { size_ = n; }
  void Reset(size_t keep) {
    size_ = 0;
    if (buf_.size() > keep) std::string().swap(buf_);
  }
  char* top() { return buf_.data() + size_; }
  char* limit() { return buf_.data() + buf_.size(); }
  void set_top(const char* top) { size_ = size_t(top - buf_.data()); }
  // Makes room for n bytes after `top`, which ends what was written, and
  // gives the position of `top` in the storage as it now is.
  [[gnu::noinline]] char* Reserve(const char* top, size_t n) {
    set_top(top);
    buf_.resize(std::max<size_t>({64, buf_.size() * 2, size_ + n}));
    return this->top();
  }

 private:
  std::string buf_;  // the storage; its size is the capacity
  size_t size_ = 0;
};

// Writes the UTF-8 form of r, which is at most U+10FFFF and no surrogate
// (the decoder has replaced those already), at d; gives the end.
inline char* PutUTF8(char* d, uint32_t r) {
  if (r < 0x80) {
    *d = char(r);
    return d + 1;
  }
  if (r < 0x800) {
    d[0] = char(0xC0 | (r >> 6));
    d[1] = char(0x80 | (r & 0x3F));
    return d + 2;
  }
  if (r < 0x10000) {
    d[0] = char(0xE0 | (r >> 12));
    d[1] = char(0x80 | ((r >> 6) & 0x3F));
    d[2] = char(0x80 | (r & 0x3F));
    return d + 3;
  }
  d[0] = char(0xF0 | (r >> 18));
  d[1] = char(0x80 | ((r >> 12) & 0x3F));
  d[2] = char(0x80 | ((r >> 6) & 0x3F));
  d[3] = char(0x80 | (r & 0x3F));
  return d + 4;
}

}  // namespace

// The decoder's way into Json: it fills a null value in place, so that each
// value is made once, where it stays, with no temporary to move from.
struct JsonAccess {
  static void SetBool(Json& j, bool b) noexcept {
    j.bool_ = b;
    j.type_ = Json::Type::kBool;
  }
  // An int64, uint64 or double, given as its bits.
  static void SetNumber(Json& j, Json::Type type, uint64_t bits) noexcept {
    j.uint_ = bits;
    j.type_ = type;
  }
  static void SetString(Json& j, std::string_view text) {
    new (&j.string_) std::string();
    FillString(j.string_, text.data(), text.size());  // an empty string needs no undoing if this throws
    j.type_ = Json::Type::kString;
  }
  static Json::Array& SetArray(Json& j) noexcept {
    new (&j.array_) Json::Array();
    j.type_ = Json::Type::kArray;
    return j.array_;
  }
  static Json::Object& SetObject(Json& j) noexcept {
    new (&j.object_) Json::Object();
    j.type_ = Json::Type::kObject;
    return j.object_;
  }
  // The storage of a value known to be an array or an object.
  static Json::Array& ArrayOf(Json& j) noexcept { return j.array_; }
  static Json::Object& ObjectOf(Json& j) noexcept { return j.object_; }
};

namespace {

// Objects of at most this many members are checked for repeated keys by
// their fingerprints; larger ones by an index of their keys.
constexpr size_t kFewKeys = 16;

// Containers are built in place, element by element, in a vector reserved
// ahead for as many elements as the last container in the same place had:
// of the same kind, at the same depth and, as a member, under the same key
// (by its fingerprint). In most documents such containers are alike (the
// records of a list, each one's "tags"), so the guess is mostly exact and a
// container is allocated once. Places share the 2^kGuessBits guesses by a
// hash of what they are; a shared one only guesses worse.
constexpr int kGuessBits = 9;
// A first guess, for a place not seen yet, and the most ever reserved ahead.
constexpr uint32_t kFirstGuess = 4;
constexpr uint32_t kMaxGuess = 256;
// Containers open at once hold their reserve until they close; past this
// depth none is reserved ahead, so that what deep nesting holds unused is
// bounded (kGuessDepth * kMaxGuess elements) whatever the input.
constexpr size_t kGuessDepth = 64;

// The guess of a container of the kind `object` at `depth`, as the member
// whose key has fingerprint `key` (0 for an element of an array).
inline uint32_t GuessSlot(size_t depth, bool object, uint64_t key) {
  constexpr uint64_t kMix = 0x9E3779B97F4A7C15ULL;
  const uint64_t h = ((uint64_t(depth) << 1 | uint64_t(object)) * kMix ^ key) * kMix;
  return uint32_t(h >> (64 - kGuessBits));
}

// What one decoding needs besides the value it builds, kept per thread
// between calls so that decoding many small documents (journal lines) does
// not regrow it every time.
struct DecodeStacks {
  struct Frame {
    Json* node;      // the open container, which stays put while it is open
    size_t prints;   // where an object's key fingerprints start in `prints`
    uint32_t guess;  // the index of its place in `guesses`
    bool object;
  };
  PodStack<Frame> frames;     // the open containers, innermost last
  PodStack<uint64_t> prints;  // the key fingerprints of the open objects' members
  TextStack text;             // the last string decoded that had escapes or bad UTF-8
  // For each number of members up to kFewKeys, the key fingerprints of a
  // recent object of that size whose fingerprints were all different. An
  // object whose fingerprints equal them, in order, has no repeated key
  // either; objects in an array mostly share their keys, so most are
  // settled by one comparison per key. These depend on nothing but key
  // text, so they outlast a decoding.
  std::array<std::array<uint64_t, kFewKeys>, kFewKeys + 1> shapes{};
  std::array<bool, kFewKeys + 1> shape_known{};
  // The sizes to reserve, by GuessSlot.
  std::array<uint32_t, size_t(1) << kGuessBits> guesses = [] {
    std::array<uint32_t, size_t(1) << kGuessBits> g{};
    g.fill(kFirstGuess);
    return g;
  }();

  // Empties the stacks, and gives back their memory after an unusually
  // large document.
  void Reset() {
    constexpr size_t kKeep = 4096;
    frames.Reset(kKeep);
    prints.Reset(kKeep);
    text.Reset(kKeep * 16);
  }
};

// Removes the repeated keys of `ms`, whose key fingerprints are `prints`: a
// repeated key keeps its first position and takes the last value.
[[gnu::cold, gnu::noinline]] void RemoveRepeats(Json::Object& ms, const uint64_t* prints) {
  const size_t n = ms.size();
  std::vector<bool> gone(n);
  if (n <= kFewKeys) {
    for (size_t i = 1; i < n; ++i) {
      for (size_t j = 0; j < i; ++j) {
        if (!gone[j] && prints[j] == prints[i] && ms[j].first == ms[i].first) {
          ms[j].second = std::move(ms[i].second);
          gone[i] = true;
          break;
        }
      }
    }
  } else {
    // The views point into the keys, which stay put until the end.
    std::unordered_map<std::string_view, size_t> first;
    first.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      const auto [it, fresh] = first.try_emplace(ms[i].first, i);
      if (!fresh) {
        ms[it->second].second = std::move(ms[i].second);
        gone[i] = true;
      }
    }
  }
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    if (gone[i]) continue;
    if (kept != i) ms[kept] = std::move(ms[i]);
    ++kept;
  }
  ms.erase(ms.begin() + std::ptrdiff_t(kept), ms.end());
}

// The decoder. It is iterative: open containers live on DecodeStacks, not on
// the call stack, so the depth limit costs heap, never thread stack. Each
// value is built where it stays, in the value being decoded: a container's
// elements are appended to it as they are read. Every syntax error is found
// in input order and reported by returning false (the happy path pays
// nothing for it); `error()` then says what it was, and what was built so
// far is dropped with the parser.
class Parser {
 public:
  Parser(std::string_view s, DecodeStacks& st) : begin_(s.data()), cur_(s.data()), end_(s.data() + s.size()), st_(st) {}

  // Parses one value after leading white space; TakeValue() then gives it.
  bool ParseOne() {
    cur_ = SkipSpace(cur_, end_);
    if (!ParseValue()) return false;
    value_end_ = cur_;
    return true;
  }

  Json TakeValue() { return std::move(root_); }

  // After ParseOne: whether only white space follows; sets the error when not.
  bool OnlySpaceLeft() {
    cur_ = SkipSpace(cur_, end_);
    if (cur_ != end_) {
      err_ = Error("invalid character " + QuoteChar(uint8_t(*cur_)) + " after top-level value");
      return false;
    }
    return true;
  }

  const std::optional<Error>& error() const { return err_; }
  const std::optional<Error>& saved() const { return saved_; }
  bool hit_end() const { return hit_end_; }
  size_t end() const { return size_t(value_end_ - begin_); }
  bool ended_with_number() const { return last_number_end_ == value_end_ && value_end_ != begin_; }

 private:
  using Frame = DecodeStacks::Frame;

  // The scanning functions below keep their position in a local pointer,
  // handed along by reference to the inlined helpers and returned by the
  // others, so that it stays in a register; cur_ is only set at the end
  // and where an error is reported.

  // The error of byte *at; always false.
  [[gnu::cold, gnu::noinline]] bool Bad(const char* at, std::string_view context) {
    cur_ = at;
    err_ = Error("invalid character " + QuoteChar(uint8_t(*at)) + " " + std::string(context));
    return false;
  }

  // Past the nesting bound, at byte *at; always false.
  [[gnu::cold, gnu::noinline]] bool TooDeep(const char* at) {
    cur_ = at;
    err_ = Error("json: nested too deep: " + QuoteChar(uint8_t(*at)) + " past " + std::to_string(kMaxDepth) +
                 " levels");
    return false;
  }

  [[gnu::cold, gnu::noinline]] bool FailEnd() {
    hit_end_ = true;
    err_ = Error("unexpected end of JSON input");
    return false;
  }

  [[gnu::noinline]] static const char* SkipSpace(const char* p, const char* end) {
    while (p != end && IsSpace(*p)) ++p;
    return p;
  }

  // White space, then the next byte, which must exist; -1 (the error set)
  // at the end. Compact input has no white space, so that is tried first.
  [[gnu::always_inline]] int Next(const char*& p, const char* end) {
    if (p != end && static_cast<unsigned char>(*p) > ' ') [[likely]] {
      return static_cast<unsigned char>(*p);
    }
    p = SkipSpace(p, end);
    if (p == end) {
      FailEnd();
      return -1;
    }
    return static_cast<unsigned char>(*p);
  }

  std::string_view View(const TextSlice& t) const {
    return {(t.decoded ? st_.text.data() : begin_) + t.offset, t.size};
  }

  // One whole value, at cur_, into root_. Opening a container pushes a
  // frame and goes on with its first element; each finished value is
  // followed by a separator (go on in the same container) or a closing
  // bracket (finish the container, which is itself a finished value).
  [[gnu::flatten]] bool ParseValue() {
    const char* p = cur_;
    const char* const end = end_;
    auto& frames = st_.frames;
    Json* slot = &root_;   // where the next value goes
    bool object = false;   // whether the innermost open container is an object
    int c;
    for (;;) {
      // A value begins after white space.
      if ((c = Next(p, end)) < 0) return false;
      if (c == '[' || c == '{') {
        if (frames.size() >= kMaxDepth) return TooDeep(p);
        const bool opens_object = c == '{';
        ++p;
        if ((c = Next(p, end)) < 0) return false;
        if (c == (opens_object ? '}' : ']')) {
          // Empty: finished at once, and no storage.
          ++p;
          if (opens_object) {
            JsonAccess::SetObject(*slot);
          } else {
            JsonAccess::SetArray(*slot);
          }
        } else {
          const uint32_t guess = GuessSlot(frames.size(), opens_object, object ? st_.prints.back() : 0);
          object = opens_object;
          const size_t reserve = frames.size() < kGuessDepth ? st_.guesses[guess] : 1;
          frames.push() = {slot, st_.prints.size(), guess, object};
          if (object) {
            Json::Object& ms = JsonAccess::SetObject(*slot);
            ms.reserve(reserve);
            if ((slot = Key(p, end, c, *slot)) == nullptr) return false;
          } else {
            Json::Array& elems = JsonAccess::SetArray(*slot);
            elems.reserve(reserve);
            slot = &elems.emplace_back();
          }
          continue;  // the first element
        }
      } else if (!Scalar(p, end, c, *slot)) {
        return false;
      }
      // A value has finished; close every container that ends here.
      for (;;) {
        if (frames.empty()) {
          cur_ = p;
          return true;
        }
        if ((c = Next(p, end)) < 0) return false;
        if (c == ',') {
          ++p;
          Json& node = *frames.back().node;
          if (object) {
            if ((c = Next(p, end)) < 0 || (slot = Key(p, end, c, node)) == nullptr) return false;
          } else {
            slot = &JsonAccess::ArrayOf(node).emplace_back();
          }
          break;  // the next element
        }
        if (c != (object ? '}' : ']')) return Bad(p, object ? "after object key:value pair" : "after array element");
        ++p;
        object = Close();
      }
    }
  }

  // A member's key at p (whose byte is c) and the colon after it: adds the
  // member to `node`, an open object, and gives the place of its value, or
  // nullptr (the error set).
  [[gnu::always_inline]] Json* Key(const char*& p, const char* end, int c, Json& node) {
    if (c != '"') {
      Bad(p, "looking for beginning of object key string");
      return nullptr;
    }
    TextSlice text;
    if (!String(p, end, &text)) return nullptr;
    const std::string_view k = View(text);
    st_.prints.push() = KeyPrint(k);
    Json::Member& m = JsonAccess::ObjectOf(node).emplace_back();
    FillString(m.first, k.data(), k.size());
    if ((c = Next(p, end)) < 0) return nullptr;
    if (c != ':') {
      Bad(p, "after object key");
      return nullptr;
    }
    ++p;
    return &m.second;
  }

  // Finishes the innermost open container: settles an object's repeated
  // keys, gives back storage reserved beyond need, and notes its size for
  // the next one. The result says whether the container that is then
  // innermost is an object.
  bool Close() {
    const Frame f = st_.frames.back();
    st_.frames.pop();
    if (f.object) {
      Json::Object& ms = JsonAccess::ObjectOf(*f.node);
      SettleKeys(ms, st_.prints.data() + f.prints);
      st_.prints.truncate(f.prints);
      Fit(ms, f.guess);
    } else {
      Fit(JsonAccess::ArrayOf(*f.node), f.guess);
    }
    return !st_.frames.empty() && st_.frames.back().object;
  }

  // Keeps the size of a finished container as the next guess at its kind
  // and depth, and shrinks its storage when much of it is unused, so that a
  // guess too large for it costs time, never memory.
  template <class V>
  [[gnu::always_inline]] void Fit(V& v, uint32_t guess) {
    const size_t n = v.size();
    st_.guesses[guess] = uint32_t(std::min<size_t>(n, kMaxGuess));
    if (v.capacity() - n > n / 4 + 1) [[unlikely]] v.shrink_to_fit();
  }

  // A repeated key keeps its first position and takes the last value.
  void SettleKeys(Json::Object& ms, const uint64_t* prints) {
    const size_t n = ms.size();
    if (n > kFewKeys) {
      RemoveRepeats(ms, prints);
      return;
    }
    // Few keys. When no two fingerprints are equal, which is nearly
    // always, no key repeats. That is known at once when the fingerprints
    // are those of the last such object of this size; else a 64-bit set of
    // the hashed fingerprints seen so far rules out most repeats without
    // any comparison, and equal fingerprints with different text are rare.
    uint64_t* const shape = st_.shapes[n].data();
    // Compared whole, without a branch per key: a match is the common case.
    uint64_t differ = st_.shape_known[n] ? 0 : 1;
    for (size_t i = 0; i < n; ++i) differ |= prints[i] ^ shape[i];
    if (differ == 0) [[likely]] return;
    bool maybe_repeat = false;
    uint64_t seen = 0;
    for (size_t i = 0; i < n && !maybe_repeat; ++i) {
      const uint64_t bit = uint64_t(1) << ((prints[i] * 0x9E3779B97F4A7C15ULL) >> 58);
      if (seen & bit) {
        for (size_t j = 0; j < i; ++j) maybe_repeat |= prints[j] == prints[i];
      }
      seen |= bit;
    }
    if (maybe_repeat) {
      RemoveRepeats(ms, prints);
      return;
    }
    for (size_t i = 0; i < n; ++i) shape[i] = prints[i];
    st_.shape_known[n] = true;
  }

  // A value that is not a container, at p (whose byte is c), into `dst`,
  // which is null.
  [[gnu::always_inline]] bool Scalar(const char*& p, const char* end, int c, Json& dst) {
    switch (c) {
      case '"': {
        TextSlice text;
        if (!String(p, end, &text)) return false;
        JsonAccess::SetString(dst, View(text));
        return true;
      }
      case 't':
        if (!Literal(p, end, "true")) return false;
        JsonAccess::SetBool(dst, true);
        return true;
      case 'f':
        if (!Literal(p, end, "false")) return false;
        JsonAccess::SetBool(dst, false);
        return true;
      case 'n': return Literal(p, end, "null");
      default:
        if (c == '-' || IsDigit(char(c))) return Number(p, end, dst);
        return Bad(p, "looking for beginning of value");
    }
  }

  // The literal `word` at p, whose first byte is already known to match.
  template <size_t N>
  [[gnu::always_inline]] bool Literal(const char*& p, const char* end, const char (&word)[N]) {
    constexpr size_t n = N - 1;
    if (size_t(end - p) >= n && std::memcmp(p, word, n) == 0) [[likely]] {
      p += n;
      return true;
    }
    return BadLiteral(p, end, {word, n});
  }

  // The error in a literal that does not match: the first byte that is
  // missing or wrong, in order.
  [[gnu::cold, gnu::noinline]] bool BadLiteral(const char* p, const char* end, std::string_view word) {
    ++p;
    for (size_t k = 1; k < word.size(); ++k, ++p) {
      if (p == end) return FailEnd();
      if (*p != word[k]) {
        return Bad(p, std::string("in literal ") + std::string(word) + " (expecting " + QuoteChar(uint8_t(word[k])) +
                          ")");
      }
    }
    return FailEnd();  // not reached: the whole word would have matched
  }

  // Four hex digits after "\u", at p.
  [[gnu::always_inline]] bool Hex4(const char*& p, const char* end, uint32_t* r) {
    if (end - p >= 4) [[likely]] {
      const auto* u = reinterpret_cast<const unsigned char*>(p);
      const int h0 = kHexValue[u[0]], h1 = kHexValue[u[1]], h2 = kHexValue[u[2]], h3 = kHexValue[u[3]];
      if ((h0 | h1 | h2 | h3) >= 0) [[likely]] {
        *r = uint32_t(h0 << 12 | h1 << 8 | h2 << 4 | h3);
        p += 4;
        return true;
      }
    }
    // Find the first byte that is missing or wrong, in order.
    for (int k = 0; k < 4; ++k, ++p) {
      if (p == end) return FailEnd();
      if (kHexValue[static_cast<unsigned char>(*p)] < 0) return Bad(p, "in \\u hexadecimal character escape");
    }
    return FailEnd();  // not reached: the fast path took four good digits
  }

  // Whether a whole "\uXXXX" begins at p (without consuming it).
  static bool EscapeAhead(const char* p, const char* end, uint32_t* out) {
    if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return false;
    uint32_t r = 0;
    for (int k = 2; k < 6; ++k) {
      const int h = kHexValue[static_cast<unsigned char>(p[k])];
      if (h < 0) return false;
      r = r * 16 + uint32_t(h);
    }
    *out = r;
    return true;
  }

  // The escape after a backslash, at p, written at d (which has room for
  // four bytes) and d moved past it; the position after the escape, or
  // nullptr (the error set).
  [[gnu::always_inline]] const char* Escape(const char* p, const char* end, char*& d) {
    if (p == end) {
      FailEnd();
      return nullptr;
    }
    char e = *p;
    switch (e) {
      case '"':
      case '\\':
      case '/': break;
      case 'b': e = '\b'; break;
      case 'f': e = '\f'; break;
      case 'n': e = '\n'; break;
      case 'r': e = '\r'; break;
      case 't': e = '\t'; break;
      case 'u': {
        ++p;
        uint32_t r = 0;
        if (!Hex4(p, end, &r)) return nullptr;
        if (r >= 0xD800 && r < 0xE000) {
          // A surrogate: only a high one followed by an escaped low one
          // makes a character; anything else is U+FFFD, and what follows
          // is read on its own.
          uint32_t r2 = 0;
          if (r < 0xDC00 && EscapeAhead(p, end, &r2) && r2 >= 0xDC00 && r2 < 0xE000) {
            p += 6;
            r = 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00);
          } else {
            r = 0xFFFD;
          }
        }
        d = PutUTF8(d, r);
        return p;
      }
      default: Bad(p, "in string escape code"); return nullptr;
    }
    *d++ = e;
    return p + 1;
  }

  // A string at p (its opening quote). A string with nothing to decode
  // stays a slice of the input; the common case, plain ASCII, is handled
  // here. Most strings are short: the first byte that ends the plain run is
  // mostly found in the window's mask, by a shift, else the window moves to
  // the string (64 bytes classified at once, ahead of the strings that
  // follow); a run that goes past the window is scanned on 16 bytes at a
  // time.
  [[gnu::always_inline]] bool String(const char*& p, const char* end, TextSlice* out) {
    const char* const start = p + 1;
    const char* from = start;  // where a scan would start
    uint64_t m = 0;
    const size_t off = size_t(start - begin_) - window_;  // wraps when there is no window
    if (off < kWindow) [[likely]] {
      m = window_mask_ >> off;
      from = begin_ + window_ + kWindow;
    } else if (end - start >= ptrdiff_t(kWindow)) {
      window_ = size_t(start - begin_);
      window_mask_ = m = PlainStops64(start);
      from = start + kWindow;
    }
    const char* const q = m != 0 ? start + std::countr_zero(m) : SkipPlainDecode(from, end);
    if (q != end && *q == '"') [[likely]] {
      *out = {size_t(start - begin_), size_t(q - start), false};
      p = q + 1;
      return true;
    }
    return (p = StringRest(start, q, end, out)) != nullptr;
  }

  // The rest of a string that began at `start`, from p, the first byte that
  // is not plain ASCII (or the end); the position after its closing quote,
  // or nullptr (the error set). From the first escape or bad byte on, the
  // string is decoded into DecodeStacks::text. Inlined with the rest of
  // the parser: documents escape some text in most records (markup in
  // text, quotes, line ends), and a call for each such string cost more.
  const char* StringRest(const char* const start, const char* p, const char* const end, TextSlice* out) {
    // Each string is placed before the next is read, so the text of the
    // one before is no longer needed.
    TextStack& text = st_.text;
    text.truncate(0);
    const char* run = start;  // the input not yet copied, once decoding
    bool decoding = false;
    char* d = text.top();  // where decoded text goes
    char* limit = text.limit();
    // Copies the run before p and makes room for `extra` bytes after it.
    const auto flush = [&](size_t extra) {
      const size_t n = size_t(p - run);
      if (size_t(limit - d) < n + extra) [[unlikely]] {
        d = text.Reserve(d, n + extra);
        limit = text.limit();
      }
      CopyBytes(d, run, n);
      d += n;
    };
    for (;;) {
      if (p == end) {
        FailEnd();
        return nullptr;
      }
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') {
        if (!decoding) {
          *out = {size_t(start - begin_), size_t(p - start), false};
        } else {
          flush(0);
          text.set_top(d);
          *out = {0, text.size(), true};
        }
        return p + 1;
      }
      if (c == '\\') {
        decoding = true;
        flush(4);
        if ((p = Escape(p + 1, end, d)) == nullptr) return nullptr;
        run = p;
      } else if (c < 0x20) {
        Bad(p, "in string literal");
        return nullptr;
      } else if (size_t n = ValidUTF8Length(reinterpret_cast<const unsigned char*>(p), size_t(end - p))) {
        // Text in other scripts is mostly such characters one after another:
        // they are checked in a row before the next scan for plain bytes.
        do {
          p += n;
        } while (p != end && static_cast<unsigned char>(*p) >= 0x80 &&
                 (n = ValidUTF8Length(reinterpret_cast<const unsigned char*>(p), size_t(end - p))) != 0);
      } else {
        decoding = true;
        flush(3);
        std::memcpy(d, "\xEF\xBF\xBD", 3);
        d += 3;
        run = ++p;
      }
      p = SkipPlainDecode(p, end);
    }
  }

  // A number at p (its first byte), into `dst`.
  [[gnu::always_inline]] bool Number(const char*& p, const char* end, Json& dst) {
    const char* const start = p;
    const char* q = p;
    const bool neg = *q == '-';
    if (neg) {
      ++q;
      if (q == end) return FailEnd();
      if (!IsDigit(*q)) return Bad(q, "in numeric literal");
    }
    const char* const digits = q;
    // The decimal digits as one integer, exact while there are at most 19
    // of them (it wraps beyond, where it is not used).
    uint64_t mantissa = 0;
    if (*q == '0') {
      ++q;
    } else {
      while (q != end && IsDigit(*q)) {
        mantissa = mantissa * 10 + uint64_t(*q - '0');
        ++q;
      }
    }
    const size_t int_digits = size_t(q - digits);
    size_t frac_digits = 0;
    int64_t exp10 = 0;
    bool integer = true;
    if (q != end && *q == '.') {
      integer = false;
      ++q;
      if (q == end) return FailEnd();
      if (!IsDigit(*q)) return Bad(q, "after decimal point in numeric literal");
      const char* const frac = q;
      while (q != end && IsDigit(*q)) {
        mantissa = mantissa * 10 + uint64_t(*q - '0');
        ++q;
      }
      frac_digits = size_t(q - frac);
    }
    if (q != end && (*q == 'e' || *q == 'E')) {
      integer = false;
      ++q;
      bool neg_exp = false;
      if (q != end && (*q == '+' || *q == '-')) {
        neg_exp = *q == '-';
        ++q;
      }
      if (q == end) return FailEnd();
      if (!IsDigit(*q)) return Bad(q, "in exponent of numeric literal");
      while (q != end && IsDigit(*q)) {
        if (exp10 < 100000) exp10 = exp10 * 10 + (*q - '0');  // far out of range already
        ++q;
      }
      if (neg_exp) exp10 = -exp10;
    }
    p = q;
    last_number_end_ = q;
    if (integer) {
      // Up to 19 digits cannot overflow uint64_t. A non-negative integer is
      // unsigned; a negative one is signed when it fits; "-0" is a double.
      if (int_digits <= 19) {
        if (!neg) {
          JsonAccess::SetNumber(dst, Json::Type::kUint, mantissa);
          return true;
        }
        if (mantissa != 0 && mantissa <= (uint64_t(1) << 63)) {
          JsonAccess::SetNumber(dst, Json::Type::kInt, 0 - mantissa);  // -2^63 included
          return true;
        }
      } else if (LongInteger(start, q, neg, dst)) {
        return true;
      }
    }
    // When the digits and the power of ten are both exact doubles, one
    // multiplication or division rounds correctly: the common short decimals
    // need no general conversion.
    const int64_t scale = exp10 - int64_t(frac_digits);
    if (kExactDoubleArithmetic && int_digits + frac_digits <= 19 && mantissa <= (uint64_t(1) << 53) &&
        scale >= -22 && scale <= 22) [[likely]] {
      const double m = double(mantissa);
      const double d = scale < 0 ? m / kPow10[-scale] : m * kPow10[scale];
      JsonAccess::SetNumber(dst, Json::Type::kDouble, std::bit_cast<uint64_t>(neg ? -d : d));
      return true;
    }
    JsonAccess::SetNumber(dst, Json::Type::kDouble, std::bit_cast<uint64_t>(SlowDouble(start, q, neg)));
    return true;
  }

  // An integer of more than 19 digits in [start, q), into `dst` when it
  // fits int64 (negative) or uint64; false when it does not.
  [[gnu::noinline]] static bool LongInteger(const char* start, const char* q, bool neg, Json& dst) {
    const auto read = [&]<class T>(Json::Type type) {
      T v{};
      auto r = std::from_chars(start, q, v);
      if (r.ec != std::errc() || r.ptr != q) return false;
      JsonAccess::SetNumber(dst, type, uint64_t(v));
      return true;
    };
    return neg ? read.template operator()<int64_t>(Json::Type::kInt)
               : read.template operator()<uint64_t>(Json::Type::kUint);
  }

  // The double of the number [start, q) by the general conversion.
  [[gnu::noinline]] double SlowDouble(const char* start, const char* q, bool neg) {
    // from_chars rounds correctly and ignores the locale.
    double d = 0;
    auto r = std::from_chars(start, q, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow is a zero of the number's sign; overflow is an error,
      // kept until the whole input has been checked for syntax.
      const std::string_view text(start, size_t(q - start));
      if (TooLargeForDouble(text)) {
        // Said in the document's terms; a long number only in part.
        if (!saved_) {
          saved_ = Error("json: number " + std::string(text.substr(0, 40)) + (text.size() > 40 ? "…" : "") +
                         " is out of range");
        }
        d = 0;
      } else {
        d = neg ? -0.0 : 0.0;
      }
    }
    return d;
  }

  const char* begin_;
  const char* cur_;
  const char* end_;
  const char* value_end_ = nullptr;
  const char* last_number_end_ = nullptr;
  // A window of the input, kWindow bytes from begin_ + window_ (which are
  // all there), and the mask of those that end a plain run of string text
  // (bit i for byte i), so that the strings that end in it are found with
  // no further scan. No window at first.
  static constexpr size_t kWindow = 64;
  size_t window_ = SIZE_MAX / 2;
  uint64_t window_mask_ = 0;
  DecodeStacks& st_;
  Json root_;  // the value being decoded
  bool hit_end_ = false;
  std::optional<Error> err_;
  std::optional<Error> saved_;
};

// The calling thread's decoding stacks, emptied again when the decoding ends
// (also when it ends by an exception), so they are empty at every start.
// Once the thread's own are gone (see ThreadCached), a decoding gets stacks
// of its own.
class StacksLease {
 public:
  StacksLease() : cached_(ThreadCached<DecodeStacks>()) {}
  ~StacksLease() {
    if (cached_ != nullptr) cached_->Reset();
  }
  StacksLease(const StacksLease&) = delete;
  StacksLease& operator=(const StacksLease&) = delete;
  DecodeStacks& get() { return cached_ != nullptr ? *cached_ : own_.emplace(); }

 private:
  DecodeStacks* cached_;
  std::optional<DecodeStacks> own_;
};

bool AllSpace(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return IsSpace(c); });
}

}  // namespace

// ---- The value type ----

const Json& Json::Null() noexcept {
  static const Json kNull;
  return kNull;
}

Json::Json(const char* s) : type_(Type::kString), string_(s ? s : "") {}
Json::Json(std::string_view s) : type_(Type::kString), string_(s) {}
Json::Json(const std::string& s) : type_(Type::kString), string_(s) {}
Json::Json(std::string&& s) noexcept : type_(Type::kString), string_(std::move(s)) {}
Json::Json(Array a) noexcept : type_(Type::kArray), array_(std::move(a)) {}
Json::Json(Object o) noexcept : type_(Type::kObject), object_(std::move(o)) {}

namespace {
bool IsPair(const Json& e) { return e.is_array() && e.size() == 2 && e[0].is_string(); }
}  // namespace

Json::Json(std::initializer_list<Json> items) : type_(Type::kNull), int_(0) {
  bool object = items.size() > 0 && std::all_of(items.begin(), items.end(), IsPair);
  if (!object) {
    *this = Json(Array(items.begin(), items.end()));
    return;
  }
  Json out(Object{});
  out.object_.reserve(items.size());
  for (const Json& e : items) {
    const Array& pair = e.as_array();
    out[pair[0].as_string()] = pair[1];
  }
  *this = std::move(out);
}

Json Json::array(std::initializer_list<Json> items) { return Json(Array(items.begin(), items.end())); }

Json Json::object(std::initializer_list<Json> members) {
  Json out(Object{});
  out.object_.reserve(members.size());
  for (const Json& e : members) {
    if (!IsPair(e)) continue;
    const Array& pair = e.as_array();
    out[pair[0].as_string()] = pair[1];
  }
  return out;
}

namespace {
// Destroying, copying and comparing recurse through nested containers.
// Below this depth that is cheap and the stack is no concern; past it, the
// rest of the value is handled with a worklist on the heap, so that a value
// nested as deep as the decoder allows can be handled on a thread with a
// small stack.
constexpr int kRecursionBudget = 64;
thread_local int destroy_depth = 0;
thread_local int copy_depth = 0;
thread_local int compare_depth = 0;

// Counts one level of recursion for as long as it lives.
class DepthGuard {
 public:
  explicit DepthGuard(int& depth) : depth_(depth) { ++depth_; }
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  bool deep() const { return depth_ > kRecursionBudget; }

 private:
  int& depth_;
};

bool IsNonEmptyContainer(const Json& v) { return (v.is_array() || v.is_object()) && !v.empty(); }

// Moves every non-empty container nested anywhere in `v` out onto a
// worklist and destroys them from there, each once its own nested
// containers have been moved out, so that no destruction waits on another.
[[gnu::cold, gnu::noinline]] void DismantleNested(Json& v) noexcept {
  std::vector<Json> pending;
  const auto take_children = [&pending](Json& c) {
    if (c.is_array()) {
      for (Json& e : c.as_array()) {
        if (IsNonEmptyContainer(e)) pending.push_back(std::move(e));
      }
    } else if (c.is_object()) {
      for (auto& m : c.as_object()) {
        if (IsNonEmptyContainer(m.second)) pending.push_back(std::move(m.second));
      }
    }
  };
  take_children(v);
  while (!pending.empty()) {
    Json node = std::move(pending.back());
    pending.pop_back();
    take_children(node);
  }
}

// Makes `dst` (null) a deep copy of the container `src` level by level:
// each container is copied with its nested non-empty containers left null,
// and those wait on a worklist to be filled in. A container's storage does
// not move once made, so the places to fill stay valid.
[[gnu::cold, gnu::noinline]] void CopyNested(Json& dst, const Json& src) {
  std::vector<std::pair<Json*, const Json*>> pending{{&dst, &src}};
  try {
    while (!pending.empty()) {
      auto [to, from] = pending.back();
      pending.pop_back();
      if (from->is_array()) {
        const Json::Array& elems = from->as_array();
        Json::Array copy;
        copy.reserve(elems.size());
        for (const Json& e : elems) copy.push_back(IsNonEmptyContainer(e) ? Json() : e);
        *to = Json(std::move(copy));
        Json::Array& placed = to->as_array();
        for (size_t i = 0; i < elems.size(); ++i) {
          if (IsNonEmptyContainer(elems[i])) pending.emplace_back(&placed[i], &elems[i]);
        }
      } else {
        const Json::Object& members = from->as_object();
        Json::Object copy;
        copy.reserve(members.size());
        for (const auto& [k, e] : members) copy.emplace_back(k, IsNonEmptyContainer(e) ? Json() : e);
        *to = Json(std::move(copy));
        Json::Object& placed = to->as_object();
        for (size_t i = 0; i < members.size(); ++i) {
          if (IsNonEmptyContainer(members[i].second)) pending.emplace_back(&placed[i].second, &members[i].second);
        }
      }
    }
  } catch (...) {
    dst = Json();  // what was copied so far
    throw;
  }
}

// Compares two containers of the same kind level by level, with the pairs
// of nested non-empty containers waiting on a worklist.
[[gnu::cold, gnu::noinline]] bool EqualNested(const Json& a, const Json& b) noexcept {
  std::vector<std::pair<const Json*, const Json*>> pending{{&a, &b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    const bool x_container = x->is_array() || x->is_object();
    const bool y_container = y->is_array() || y->is_object();
    if (!x_container && !y_container) {
      if (!(*x == *y)) return false;  // no nesting: Equals does not come back here
      continue;
    }
    if (x->type() != y->type() || x->size() != y->size()) return false;
    if (x->is_array()) {
      const Json::Array& xs = x->as_array();
      const Json::Array& ys = y->as_array();
      for (size_t i = 0; i < xs.size(); ++i) pending.emplace_back(&xs[i], &ys[i]);
    } else {
      const Json::Object& xs = x->as_object();
      const Json::Object& ys = y->as_object();
      for (size_t i = 0; i < xs.size(); ++i) {
        if (xs[i].first != ys[i].first) return false;
        pending.emplace_back(&xs[i].second, &ys[i].second);
      }
    }
  }
  return true;
}
}  // namespace

void Json::Destroy() noexcept {
  switch (type_) {
    case Type::kString: string_.~basic_string(); break;
    case Type::kArray:
    case Type::kObject: {
      const DepthGuard depth(destroy_depth);
      if (depth.deep()) DismantleNested(*this);
      if (type_ == Type::kArray) {
        array_.~vector();
      } else {
        object_.~vector();
      }
      break;
    }
    default: break;
  }
  type_ = Type::kNull;
  int_ = 0;
}

void Json::CopyFrom(const Json& other) {
  switch (other.type_) {
    case Type::kString: new (&string_) std::string(other.string_); break;
    case Type::kArray:
    case Type::kObject: {
      const DepthGuard depth(copy_depth);  // held while the elements are copied
      if (depth.deep()) {
        CopyNested(*this, other);  // *this is null
        return;
      }
      if (other.type_ == Type::kArray) {
        new (&array_) Array(other.array_);
      } else {
        new (&object_) Object(other.object_);
      }
      break;
    }
    default: uint_ = other.uint_; break;
  }
  type_ = other.type_;
}

void Json::MoveFrom(Json& other) noexcept {
  // The moved-from value becomes null. Its storage is empty after the move,
  // so it is released directly rather than through Destroy.
  switch (other.type_) {
    case Type::kString:
      new (&string_) std::string(std::move(other.string_));
      other.string_.~basic_string();
      break;
    case Type::kArray:
      new (&array_) Array(std::move(other.array_));
      other.array_.~vector();
      break;
    case Type::kObject:
      new (&object_) Object(std::move(other.object_));
      other.object_.~vector();
      break;
    default: uint_ = other.uint_; break;
  }
  type_ = other.type_;
  other.type_ = Type::kNull;
  other.int_ = 0;
}

Json::Json(const Json& other) : type_(Type::kNull), int_(0) { CopyFrom(other); }
Json::Json(Json&& other) noexcept : type_(Type::kNull), int_(0) { MoveFrom(other); }

Json& Json::operator=(const Json& other) {
  if (this != &other) {
    Json copy(other);  // other may live inside *this
    Destroy();
    MoveFrom(copy);
  }
  return *this;
}

Json& Json::operator=(Json&& other) noexcept {
  if (this != &other) {
    Json moved(std::move(other));  // other may live inside *this
    Destroy();
    MoveFrom(moved);
  }
  return *this;
}

const char* Json::type_name() const noexcept {
  switch (type_) {
    case Type::kNull: return "null";
    case Type::kBool: return "boolean";
    case Type::kInt:
    case Type::kUint:
    case Type::kDouble: return "number";
    case Type::kString: return "string";
    case Type::kArray: return "array";
    case Type::kObject: return "object";
  }
  return "null";
}

int64_t Json::as_int() const noexcept {
  switch (type_) {
    case Type::kInt: return int_;
    case Type::kUint: return static_cast<int64_t>(uint_);
    case Type::kDouble:
      if (!(double_ >= -9.2233720368547758e18 && double_ < 9.2233720368547758e18)) {
        return double_ > 0 ? INT64_MAX : (double_ < 0 ? INT64_MIN : 0);
      }
      return static_cast<int64_t>(double_);
    default: return 0;
  }
}

uint64_t Json::as_uint() const noexcept {
  switch (type_) {
    case Type::kInt: return static_cast<uint64_t>(int_);
    case Type::kUint: return uint_;
    case Type::kDouble:
      if (double_ < 0) return static_cast<uint64_t>(as_int());
      if (!(double_ < 1.8446744073709552e19)) return double_ > 0 ? UINT64_MAX : 0;
      return static_cast<uint64_t>(double_);
    default: return 0;
  }
}

double Json::as_double() const noexcept {
  switch (type_) {
    case Type::kInt: return static_cast<double>(int_);
    case Type::kUint: return static_cast<double>(uint_);
    case Type::kDouble: return double_;
    default: return 0;
  }
}

const std::string& Json::as_string() const noexcept {
  static const std::string kEmpty;
  return type_ == Type::kString ? string_ : kEmpty;
}

const Json::Array& Json::as_array() const noexcept {
  static const Array kEmpty;
  return type_ == Type::kArray ? array_ : kEmpty;
}

const Json::Object& Json::as_object() const noexcept {
  static const Object kEmpty;
  return type_ == Type::kObject ? object_ : kEmpty;
}

std::string& Json::as_string() {
  if (type_ != Type::kString) *this = Json(std::string());
  return string_;
}

Json::Array& Json::as_array() {
  if (type_ != Type::kArray) *this = Json(Array{});
  return array_;
}

Json::Object& Json::as_object() {
  if (type_ != Type::kObject) *this = Json(Object{});
  return object_;
}

size_t Json::size() const noexcept {
  switch (type_) {
    case Type::kNull: return 0;
    case Type::kArray: return array_.size();
    case Type::kObject: return object_.size();
    default: return 1;
  }
}

const Json* Json::find(std::string_view key) const noexcept {
  if (type_ != Type::kObject) return nullptr;
  for (const auto& m : object_) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

Json* Json::find(std::string_view key) noexcept {
  return const_cast<Json*>(static_cast<const Json*>(this)->find(key));
}

const Json& Json::operator[](std::string_view key) const noexcept {
  const Json* m = find(key);
  return m ? *m : Null();
}

Json& Json::operator[](std::string_view key) {
  Object& o = as_object();
  for (auto& m : o) {
    if (m.first == key) return m.second;
  }
  return o.emplace_back(std::string(key), Json()).second;
}

const Json& Json::Element(size_t i) const noexcept {
  if (type_ != Type::kArray || i >= array_.size()) return Null();
  return array_[i];
}

Json& Json::MutableElement(size_t i) {
  Array& a = as_array();
  if (i == static_cast<size_t>(-1)) return a.emplace_back();
  if (i >= a.size()) a.resize(i + 1);
  return a[i];
}

void Json::push_back(Json v) { as_array().push_back(std::move(v)); }

size_t Json::erase(std::string_view key) {
  if (type_ != Type::kObject) return 0;
  for (auto it = object_.begin(); it != object_.end(); ++it) {
    if (it->first == key) {
      object_.erase(it);
      return 1;
    }
  }
  return 0;
}

void Json::clear() noexcept {
  switch (type_) {
    case Type::kString: string_.clear(); break;
    case Type::kArray: array_.clear(); break;
    case Type::kObject: object_.clear(); break;
    case Type::kNull: break;
    default: uint_ = 0; break;
  }
}

bool Json::Equals(const Json& other) const noexcept {
  if (is_number() && other.is_number()) {
    if (type_ == other.type_) return is_double() ? double_ == other.double_ : uint_ == other.uint_;
    if (is_double() || other.is_double()) return as_double() == other.as_double();
    // One signed, one unsigned: equal only when both are non-negative and the same.
    const Json& s = type_ == Type::kInt ? *this : other;
    const Json& u = type_ == Type::kInt ? other : *this;
    return s.int_ >= 0 && static_cast<uint64_t>(s.int_) == u.uint_;
  }
  if (type_ != other.type_) return false;
  switch (type_) {
    case Type::kNull: return true;
    case Type::kBool: return bool_ == other.bool_;
    case Type::kString: return string_ == other.string_;
    case Type::kArray:
    case Type::kObject: {
      const DepthGuard depth(compare_depth);
      if (depth.deep()) return EqualNested(*this, other);
      return type_ == Type::kArray ? array_ == other.array_ : object_ == other.object_;
    }
    default: return false;
  }
}

void AppendJSONString(std::string& out, std::string_view s, bool escape_html) {
  const size_t n = out.size();
  out.resize_and_overwrite(std::max(out.capacity(), n + kStringStep), [](char*, size_t count) { return count; });
  char* lim = out.data() + out.size();
  char* const d = PutString(out, out.data() + n, lim, s.data(), s.size(), escape_html);
  out.resize(size_t(d - out.data()));
}

std::string FormatJSONFloat(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  return std::string(buf, FormatFloatTo(v, buf));
}

std::string Marshal(const Json& v) { return Marshal(v, MarshalOptions{}); }

namespace {
// The encoder writes straight into the string it returns. Its first room is
// what the thread's last encoding needed (and an eighth more), so that a
// caller encoding documents of one size, large ones included, writes each
// once into storage that never has to move: growing it would copy what was
// written, into blocks new to the caches each time. Nothing is kept between
// calls but that size and the writer's container stack.
struct EncodeScratch {
  size_t last = 0;  // the size of the thread's last encoding
  std::vector<Writer::Frame> frames;
};

std::string Encode(const Json& v, const MarshalOptions& opts, std::optional<Error>* err) {
  constexpr size_t kKeepFrames = 4096;
  std::optional<EncodeScratch> own;
  EncodeScratch* cached = ThreadCached<EncodeScratch>();
  EncodeScratch& sc = cached != nullptr ? *cached : own.emplace();
  std::string out;
  if (sc.last > 0) {
    out.resize_and_overwrite(sc.last + sc.last / 8 + kScalarRoom, [](char*, size_t count) { return count; });
  }
  Writer w{opts, out, std::nullopt};
  const size_t n = w.Value(v, 0, sc.frames);
  out.resize(n);
  // A small document after a large one gives the large room back.
  if (out.capacity() > 2 * n + (size_t(64) << 10)) out.shrink_to_fit();
  sc.last = n;
  if (sc.frames.capacity() > kKeepFrames) std::vector<Writer::Frame>().swap(sc.frames);
  if (err != nullptr) *err = std::move(w.err);
  return out;
}
}  // namespace

std::string Marshal(const Json& v, const MarshalOptions& opts) { return Encode(v, opts, nullptr); }

std::string MarshalIndent(const Json& v) { return Marshal(v, MarshalOptions{.escape_html = true, .indent = 2}); }

Result<std::string> MarshalChecked(const Json& v, const MarshalOptions& opts) {
  std::optional<Error> err;
  std::string out = Encode(v, opts, &err);
  if (err) return Fail(*err);
  return out;
}

// Works through the nesting with a worklist rather than recursion, so that
// deep values need no deep stack. Each object is rebuilt once, in key
// order, before the values inside it are visited.
Json SortKeys(Json v) {
  std::vector<Json*> pending{&v};
  while (!pending.empty()) {
    Json* node = pending.back();
    pending.pop_back();
    if (node->is_array()) {
      for (auto& e : node->as_array()) pending.push_back(&e);
      continue;
    }
    if (!node->is_object()) continue;
    auto& members = node->as_object();
    std::vector<size_t> order(members.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return members[a].first < members[b].first; });
    Json::Object sorted;
    sorted.reserve(members.size());
    for (size_t i : order) sorted.push_back(std::move(members[i]));
    *node = Json(std::move(sorted));
    for (auto& m : node->as_object()) pending.push_back(&m.second);
  }
  return v;
}

Result<Json> Unmarshal(std::string_view data) {
  StacksLease stacks;
  Parser p(data, stacks.get());
  if (!p.ParseOne()) return Fail(*p.error());
  if (!p.OnlySpaceLeft()) return Fail(*p.error());
  if (p.saved()) return Fail(*p.saved());
  return p.TakeValue();
}

Result<Json> DecodeFirst(std::string_view data, size_t max_bytes, size_t* end) {
  const bool truncated = data.size() > max_bytes;
  std::string_view window = truncated ? data.substr(0, max_bytes) : data;
  const auto too_large = [] { return Fail(Error("json: input too large", ErrTooLarge)); };
  if (AllSpace(window)) {
    if (truncated) return too_large();
    return Fail(Error(ErrEOF));
  }
  StacksLease stacks;
  Parser p(window, stacks.get());
  if (!p.ParseOne()) {
    if (p.hit_end()) {
      if (truncated) return too_large();
      return Fail(Error("unexpected EOF"));
    }
    return Fail(*p.error());
  }
  // A number that runs up to the cut might go on beyond it.
  if (truncated && p.ended_with_number() && p.end() == window.size()) return too_large();
  if (p.saved()) return Fail(*p.saved());
  if (end != nullptr) *end = p.end();
  return p.TakeValue();
}

const Json* Field(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  const Json* found = nullptr;
  for (const auto& [k, v] : obj.as_object()) {
    if (EqualFoldASCII(k, name)) found = &v;
  }
  return found;
}

std::ostream& operator<<(std::ostream& os, const Json& v) { return os << Marshal(v); }

}  // namespace qvl::base
