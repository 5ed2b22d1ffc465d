// The lazy reading of one conversation line.
#include "runner/internal/foundation/journal/linejson.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qvl::journal::linejson {

namespace {

constexpr int kMaxDepth = 64;
constexpr size_t kMaxNodes = size_t{1} << 18;
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHigh = 0x8080808080808080ULL;

using detail::bitIndex;
using detail::printOf;

// Objects past this many in a line have no table of keys: their keys are
// looked for one by one.
constexpr size_t kMaxTables = 1024;

[[gnu::always_inline]] inline bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
[[gnu::always_inline]] inline bool digit(char c) { return c >= '0' && c <= '9'; }
inline bool hex(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The bytes of `x` equal to `c` (at least the first such byte flagged).
[[gnu::always_inline]] inline uint64_t equal(uint64_t x, char c) {
  const uint64_t y = x ^ (kOnes * static_cast<unsigned char>(c));
  return (y - kOnes) & ~y & kHigh;
}

// The first byte from p that ends a plain run: a quote, a backslash, a
// control byte or a byte from 0x80.
[[gnu::always_inline]] inline const char* plainRun(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // The signed compare takes bytes below 0x20 and, as negative, from 0x80.
    const __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)), _mm_cmplt_epi8(x, control));
    if (const int m = _mm_movemask_epi8(stop); m != 0) return p + std::countr_zero(static_cast<unsigned>(m));
    p += 16;
  }
#endif
  while (end - p >= 8) {
    uint64_t x = 0;
    std::memcpy(&x, p, 8);
    const uint64_t stop = equal(x, '"') | equal(x, '\\') | ((x - kOnes * 0x20) & ~x & kHigh) | (x & kHigh);
    if (stop != 0) return p + (std::countr_zero(stop) >> 3);
    p += 8;
  }
  while (p != end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
    ++p;
  }
  return p;
}

// The reader passes positions by value and answers where it stopped
// (nullptr when the full decoder is to judge the line): a position held
// through a reference has the type of the reader's own ends, so each step
// would be stored and the ends loaded again after it.
class Reader {
 public:
  // `room` nodes at `nodes`; the line's tables of keys from entry
  // `table_base` of `tables`, each numbered from there.
  Reader(std::string_view line, Doc::Node* nodes, size_t room, std::vector<uint32_t>& tables, size_t table_base)
      : begin_(line.data()),
        end_(line.data() + line.size()),
        nodes_(nodes),
        room_(room),
        tables_(tables),
        table_base_(table_base) {}

  [[nodiscard]] size_t Used() const { return used_; }
  [[nodiscard]] size_t TablesUsed() const { return tables_used_; }

  bool Whole() {
    const char* p = value(skip(begin_), 0);
    return p != nullptr && skip(p) == end_;
  }

 private:
  // The first byte from p that is not a space.
  [[nodiscard, gnu::always_inline]] const char* skip(const char* p) const {
    // Every space is at most ' ': most values follow their comma or colon
    // at once.
    if (p == end_ || static_cast<unsigned char>(*p) > ' ') return p;
    // One space, as some writers put after each colon and comma.
    if (*p == ' ' && end_ - p > 1 && static_cast<unsigned char>(p[1]) > ' ') return p + 1;
    while (p != end_ && space(*p)) ++p;
    return p;
  }

  [[gnu::always_inline]] uint32_t open(const char* p, char kind) {
    nodes_[used_] =
        Doc::Node{.begin = off(p), .end = 0, .next = 0, .print = 0, .table = Doc::kNoTable, .kind = kindOf(kind), .plain = false};
    return static_cast<uint32_t>(used_++);
  }
  [[gnu::always_inline]] void close(uint32_t at, const char* p) {
    nodes_[at].end = off(p);
    nodes_[at].next = static_cast<uint32_t>(used_);
  }
  [[nodiscard, gnu::always_inline]] static uint16_t kindOf(char c) { return static_cast<unsigned char>(c); }
  [[nodiscard, gnu::always_inline]] uint32_t off(const char* p) const { return static_cast<uint32_t>(p - begin_); }

  // The value at p, marked with all it holds; just past it.
  const char* value(const char* p, int depth) {
    if (p == end_ || used_ >= room_) return nullptr;
    const char c = *p;
    if (c != '{' && c != '[') return scalar(p);
    if (depth >= kMaxDepth) return nullptr;
    const bool object = c == '{';
    const uint32_t at = open(p, c);
    p = skip(p + 1);
    if (p != end_ && *p == (object ? '}' : ']')) {
      close(at, p + 1);
      return p + 1;
    }
    // An object's node keeps the bits of its keys' prints, whether two
    // keys share a bit (a key may be repeated) and the table of the last
    // key of each bit. The keys are noted by bit in the level's row while
    // the object is read, and its table, one entry for each bit it has in
    // the bits' order, written when it closes: a line's tables take about
    // one entry for each key.
    uint32_t bits = 0;
    bool shared = false;
    uint32_t* const row = rows_[depth];
    for (;;) {
      if (object) {
        if (p == end_ || *p != '"' || used_ >= room_) return nullptr;
        bool plain = false;
        const char* const key_at = p;
        p = string(p, plain);
        if (p == nullptr || !plain) return nullptr;  // escaped or non-ASCII keys: the full decoder's
        const uint32_t print = printOf(std::string_view(key_at + 1, static_cast<size_t>(p - key_at - 2)));
        const auto key = static_cast<uint32_t>(used_++);
        nodes_[key] = Doc::Node{.begin = off(key_at),
                                .end = off(p),
                                .next = key + 1,
                                .print = print,
                                .table = Doc::kNoTable,
                                .kind = kindOf('"'),
                                .plain = true};
        const uint32_t bit = bitIndex(print);
        shared |= (bits & (uint32_t{1} << bit)) != 0;
        bits |= uint32_t{1} << bit;
        row[bit] = key;
        p = skip(p);
        if (p == end_ || *p != ':') return nullptr;
        p = skip(p + 1);
      }
      // Containers go a level down; strings and the rest are read here.
      p = p != end_ && (*p == '{' || *p == '[') ? value(p, depth + 1) : scalar(p);
      if (p == nullptr) return nullptr;
      p = skip(p);
      if (p == end_) return nullptr;
      if (*p == ',') {
        p = skip(p + 1);
        continue;
      }
      if (*p != (object ? '}' : ']')) return nullptr;
      ++p;
      close(at, p);
      nodes_[at].print = bits;
      nodes_[at].plain = shared;
      if (object && tables_made_ < kMaxTables) table(at, bits, row);
      return p;
    }
  }

  // The table of the object at node `at`, from its keys noted in `row`.
  void table(uint32_t at, uint32_t bits, const uint32_t* row) {
    const size_t n = detail::bitsSet(bits);
    const size_t need = table_base_ + tables_used_ + n;
    if (tables_.size() < need) tables_.resize(std::max(need, tables_.size() * 2));
    uint32_t* out = tables_.data() + table_base_ + tables_used_;
    for (uint32_t b = bits; b != 0; b &= b - 1) *out++ = row[std::countr_zero(b)];
    nodes_[at].table = static_cast<uint32_t>(tables_used_);
    tables_used_ += n;
    ++tables_made_;
  }

  // A value that is not a container, at p.
  [[gnu::always_inline]] const char* scalar(const char* p) {
    if (p == end_ || used_ >= room_) return nullptr;
    const char c = *p;
    bool plain = false;
    const char* past = nullptr;
    if (c == '"') {
      past = string(p, plain);
    } else if (c == '-' || digit(c)) {
      past = number(p);
    } else if (c == 't') {
      past = literal(p, "true");
    } else if (c == 'f') {
      past = literal(p, "false");
    } else if (c == 'n') {
      past = literal(p, "null");
    }
    if (past == nullptr) return nullptr;
    // The node is written once, whole, when the value's end is known.
    const auto at = static_cast<uint32_t>(used_++);
    nodes_[at] = Doc::Node{.begin = off(p),
                           .end = off(past),
                           .next = at + 1,
                           .print = 0,
                           .table = Doc::kNoTable,
                           .kind = kindOf(c == '"' ? '"' : (c == '-' || digit(c)) ? '0' : c),
                           .plain = plain};
    return past;
  }

  const char* literal(const char* p, std::string_view word) const {
    if (static_cast<size_t>(end_ - p) < word.size() || std::string_view(p, word.size()) != word) return nullptr;
    return p + word.size();
  }

  // A string at p (its opening quote); `plain` when it holds only ASCII
  // and no escapes.
  [[gnu::always_inline]] const char* string(const char* p, bool& plain) const {
    plain = true;
    ++p;
    for (;;) {
      p = plainRun(p, end_);
      if (p == end_) return nullptr;
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') return p + 1;
      if (c < 0x20) return nullptr;
      plain = false;
      if (c >= 0x80) {
        ++p;  // the full decoder takes any byte here, a bad one as U+FFFD
        continue;
      }
      // An escape.
      ++p;
      if (p == end_) return nullptr;
      const char e = *p;
      if (e == 'u') {
        if (end_ - p < 5 || !hex(p[1]) || !hex(p[2]) || !hex(p[3]) || !hex(p[4])) return nullptr;
        // Surrogates, paired or not, are left to the full decoder.
        if ((p[1] == 'd' || p[1] == 'D') && !(p[2] >= '0' && p[2] <= '7')) return nullptr;
        p += 5;
      } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
        ++p;
      } else {
        return nullptr;
      }
    }
  }

  // A number at p. Mantissas of more than 100 digits and exponents beyond
  // two digits are left to the full decoder, so every number taken here is
  // a finite double at worst.
  const char* number(const char* p) const {
    if (*p == '-') ++p;
    if (p == end_ || !digit(*p)) return nullptr;
    size_t digits = 0;
    if (*p == '0') {
      ++p;
      ++digits;
    } else {
      while (p != end_ && digit(*p)) {
        ++p;
        ++digits;
      }
    }
    if (p != end_ && *p == '.') {
      ++p;
      if (p == end_ || !digit(*p)) return nullptr;
      while (p != end_ && digit(*p)) {
        ++p;
        ++digits;
      }
    }
    if (digits > 100) return nullptr;
    if (p != end_ && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p != end_ && (*p == '+' || *p == '-')) ++p;
      size_t exp = 0;
      while (p != end_ && digit(*p)) {
        ++p;
        ++exp;
      }
      if (exp == 0 || exp > 2) return nullptr;
    }
    return p;
  }

  const char* begin_;
  const char* end_;
  Doc::Node* nodes_;
  size_t room_;
  size_t used_ = 0;
  std::vector<uint32_t>& tables_;
  size_t table_base_;
  size_t tables_used_ = 0;  // entries
  size_t tables_made_ = 0;
  // For each level, the last key of each bit in the object being read
  // there; only the entries of the object's bits are read.
  uint32_t rows_[kMaxDepth][32];
};

}  // namespace

bool Doc::Read(std::string_view line) {
  line_ = line;
  if (!decoded_.empty()) decoded_.clear();
  if (line.size() >= UINT32_MAX) return false;
  // Every value begins at a byte of its own, so a line of n bytes holds at
  // most n of them. Room a very wide line took is not kept for the lines
  // after it.
  const size_t room = std::min(line.size() + 1, kMaxNodes);
  if (nodes_.size() > 4096 && room < nodes_.size() / 4) {
    nodes_.clear();
    nodes_.shrink_to_fit();
  }
  if (nodes_.size() < room) nodes_.resize(std::max(room, size_t{1024}));
  Reader r(line, nodes_.data(), room, tables_, 0);
  const bool taken = r.Whole();
  n_ = nodes_.data();
  t_ = tables_.data();
  return taken;
}

void Batch::Read(std::string_view text) {
  text_ = text;
  lines_.clear();
  size_t used = 0;
  size_t tables_used = 0;
  for (size_t at = 0; at < text.size();) {
    const auto* nl = static_cast<const char*>(std::memchr(text.data() + at, '\n', text.size() - at));
    const size_t end = nl != nullptr ? static_cast<size_t>(nl - text.data()) : text.size();
    const std::string_view line = text.substr(at, end - at);
    Span l{.begin = at, .size = line.size(), .nodes = used, .tables = tables_used, .taken = false};
    at = end + 1;
    // As Doc::Read: a line of n bytes holds at most n values.
    const size_t room = std::min(line.size() + 1, kMaxNodes);
    if (line.size() < UINT32_MAX) {
      if (node_room_ < used + room) {
        const size_t grown = std::max({used + room, node_room_ * 2, size_t{4096}});
        auto more = std::make_unique_for_overwrite<Doc::Node[]>(grown);
        if (used != 0) std::memcpy(more.get(), nodes_.get(), used * sizeof(Doc::Node));
        nodes_ = std::move(more);
        node_room_ = grown;
      }
      Reader r(line, nodes_.get() + used, room, tables_, tables_used);
      l.taken = r.Whole();
      if (l.taken) {
        used += r.Used();
        tables_used += r.TablesUsed();
      }
    }
    lines_.push_back(l);
  }
  nodes_used_ = used;
  tables_used_ = tables_used;
}

void Batch::Prefetch(size_t i) const noexcept {
  const Span& l = lines_[i];
  const auto ahead = [](const void* from, size_t bytes) {
    const auto* p = static_cast<const char*>(from);
    for (size_t at = 0; at < bytes; at += 64) __builtin_prefetch(p + at);
  };
  ahead(text_.data() + l.begin, l.size);
  if (!l.taken) return;
  const size_t nodes_end = i + 1 < lines_.size() ? lines_[i + 1].nodes : nodes_used_;
  const size_t tables_end = i + 1 < lines_.size() ? lines_[i + 1].tables : tables_used_;
  ahead(nodes_.get() + l.nodes, (nodes_end - l.nodes) * sizeof(Doc::Node));
  ahead(tables_.data() + l.tables, (tables_end - l.tables) * sizeof(uint32_t));
}

bool Batch::Point(size_t i, Doc& doc) const {
  const Span& l = lines_[i];
  doc.line_ = text_.substr(l.begin, l.size);
  if (!doc.decoded_.empty()) doc.decoded_.clear();
  if (!l.taken) {
    doc.n_ = nullptr;
    doc.t_ = nullptr;
    return false;
  }
  doc.n_ = nodes_.get() + l.nodes;
  doc.t_ = tables_.data() + l.tables;
  return true;
}

std::optional<Doc> Parse(std::string_view line) {
  Doc d;
  if (!d.Read(line)) return std::nullopt;
  return d;
}


std::string_view Value::decodedString() const {
  auto v = base::Unmarshal(raw());
  if (!v) return {};
  return doc_->decoded_.emplace_back(std::move(v->as_string()));
}

int64_t Value::decodedInt() const {
  auto v = base::Unmarshal(raw());
  return v ? v->as_int() : 0;
}

bool Value::empty() const noexcept {
  const char k = kind();
  if (k == 'n') return true;
  if (k != '[' && k != '{') return false;
  return doc_->n_[at_].next == at_ + 1;
}

Value Value::find(std::string_view key, uint32_t print) const noexcept {
  const Doc::Node* nodes = doc_->n_;
  const auto& obj = nodes[at_];
  Value found;
  for (uint32_t k = at_ + 1; k < obj.next;) {
    const auto& kn = nodes[k];
    if (kn.print == print && kn.end - kn.begin - 2 == key.size() && detail::same(doc_->line_.data() + kn.begin + 1, key)) {
      found = Value(doc_, k + 1);
      if (!obj.plain) return found;  // no key is repeated: the first is the last
    }
    k = nodes[k + 1].next;
  }
  return found;
}

base::Json Value::decode() const {
  if (doc_ == nullptr) return {};
  auto v = base::Unmarshal(raw());
  return v ? std::move(*v) : base::Json();
}

}  // namespace qvl::journal::linejson
