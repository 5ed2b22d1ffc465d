// One line of a conversation file read as JSON without building it: the
// line's grammar is checked once and its values are marked where they lie,
// and a value is decoded only when it is asked for. Reading a long file
// mostly passes over texts whose only use is whether they are blank.
//
// `Parse` takes only lines that the full decoder (`base::Unmarshal`) takes
// too, with the same members and values; a line it does not take (bad
// JSON, and also escaped or non-ASCII keys, deep nesting, large files of
// members) is for the full decoder to judge. The accessors read as
// `base::Json`'s do: a missing member or a value of another kind reads as
// null, a repeated key gives its last value.
//
//   auto doc = linejson::Parse(raw);
//   if (doc && doc->root().is_object()) use(doc->root()["message"].value("model", ""));
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/json.hpp"

namespace qvl::journal::linejson {

class Doc;

// A value of a parsed line, or null when missing.
class Value {
 public:
  Value() = default;

  [[nodiscard, gnu::always_inline]] bool is_null() const noexcept { return kind() == 'n'; }
  [[nodiscard, gnu::always_inline]] bool is_bool() const noexcept { return kind() == 't' || kind() == 'f'; }
  [[nodiscard, gnu::always_inline]] bool is_number() const noexcept { return kind() == '0'; }
  [[nodiscard, gnu::always_inline]] bool is_string() const noexcept { return kind() == '"'; }
  [[nodiscard, gnu::always_inline]] bool is_array() const noexcept { return kind() == '['; }
  [[nodiscard, gnu::always_inline]] bool is_object() const noexcept { return kind() == '{'; }

  // The string decoded, or "" for another kind; valid while the line's
  // Doc is not read again.
  [[nodiscard]] std::string_view as_string() const;
  [[nodiscard, gnu::always_inline]] bool as_bool() const noexcept { return kind() == 't'; }
  // As `base::Json::as_int`.
  [[nodiscard]] int64_t as_int() const;
  // True for null and for an empty array or object.
  [[nodiscard]] bool empty() const noexcept;

  // The member `key` (the last of that name), or null.
  [[nodiscard]] Value operator[](std::string_view key) const noexcept;

  // As `base::Json::value` for text, booleans and 64-bit integers.
  [[nodiscard]] std::string value(std::string_view key, const char* fallback) const;
  [[nodiscard]] bool value(std::string_view key, bool fallback) const;
  [[nodiscard]] int64_t value(std::string_view key, int64_t fallback) const;

  // The value decoded whole.
  [[nodiscard]] base::Json decode() const;

  // The elements of an array (none for another kind).
  class Iterator {
   public:
    [[gnu::always_inline]] Value operator*() const noexcept { return Value(doc_, at_); }
    [[gnu::always_inline]] Iterator& operator++() noexcept;
    [[gnu::always_inline]] bool operator!=(const Iterator& o) const noexcept { return at_ != o.at_; }

   private:
    friend class Value;
    Iterator(const Doc* doc, uint32_t at) : doc_(doc), at_(at) {}
    const Doc* doc_;
    uint32_t at_;
  };
  struct Elements {
    Iterator b;
    Iterator e;
    [[nodiscard]] Iterator begin() const noexcept { return b; }
    [[nodiscard]] Iterator end() const noexcept { return e; }
  };
  [[nodiscard, gnu::always_inline]] Elements as_array() const noexcept;

 private:
  friend class Doc;
  Value(const Doc* doc, uint32_t at) : doc_(doc), at_(at) {}
  [[nodiscard, gnu::always_inline]] char kind() const noexcept;
  [[nodiscard, gnu::always_inline]] std::string_view raw() const noexcept;
  // The member `key` of print `print`, looked for key by key.
  [[nodiscard]] Value find(std::string_view key, uint32_t print) const noexcept;
  // The slow ways of as_string and as_int: through the full decoder.
  [[nodiscard]] std::string_view decodedString() const;
  [[nodiscard]] int64_t decodedInt() const;
  const Doc* doc_ = nullptr;
  uint32_t at_ = 0;
};

// A parsed line; it refers to the line's bytes, which must outlive it.
class Doc {
 public:
  Doc() = default;
  // A Doc may be looking at a Batch's room, which a copy would outlive.
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;
  Doc(Doc&&) noexcept = default;
  Doc& operator=(Doc&&) noexcept = default;

  // Reads `line` in place of what was read before, keeping the room it
  // took; false when the full decoder is to judge the line.
  [[nodiscard]] bool Read(std::string_view line);
  // The line's value; only after a Read that answered true.
  [[nodiscard]] Value root() const noexcept { return Value(this, 0); }

  struct Node {
    uint32_t begin;  // the value's first byte in the line
    uint32_t end;    // just past its last byte
    uint32_t next;   // the node after the value and all it holds
    // Of a key: its length and some of its bytes, compared first. Of an
    // object: a bit for each of its keys' prints.
    uint32_t print;
    // Of an object: where its table of keys begins in the tables, or
    // kNoTable. The table holds, for each bit of `print` in order, the
    // last key with that bit.
    uint32_t table;
    // 'n' 't' 'f' '0' '"' '[' '{'; not a char, since a store through a
    // char may alias anything and the reader would load its own state again
    // after each node it writes.
    uint16_t kind;
    // Of a string: ASCII without escapes, so its bytes are its text. Of an
    // object: two of its keys have the same bit.
    bool plain;
  };
  static constexpr uint32_t kNoTable = UINT32_MAX;

 private:
  friend class Value;
  friend class Batch;
  std::string_view line_;
  // The line's nodes and tables: the Doc's own room after a Read, a
  // Batch's after Batch::Point.
  const Node* n_ = nullptr;
  const uint32_t* t_ = nullptr;
  // Room for the nodes, of which the line's come first.
  std::vector<Node> nodes_;
  // The objects' tables of keys.
  std::vector<uint32_t> tables_;
  // The strings with escapes or bytes from 0x80, decoded when asked for.
  mutable std::deque<std::string> decoded_;
};

// Many lines read at once into shared room, so that one thread can read
// them ahead of the one that uses them; each line is then looked at
// through a Doc pointed at its part of the room.
class Batch {
 public:
  // Reads the lines of `text`, each ending at a line feed (the last may
  // end without one), in place of what was read before and keeping the
  // room it took. `text` must outlive the lines' use.
  void Read(std::string_view text);
  [[nodiscard]] size_t size() const noexcept { return lines_.size(); }
  [[nodiscard]] std::string_view Line(size_t i) const noexcept {
    return text_.substr(lines_[i].begin, lines_[i].size);
  }
  // Points `doc` at line i's values, in place of what it held; false (and
  // `doc` holding nothing) when the full decoder is to judge the line.
  bool Point(size_t i, Doc& doc) const;
  // Asks for line i's bytes and values to be brought near: lines read on
  // another thread are far from this one's caches, and a line's lookups
  // jump about in them.
  void Prefetch(size_t i) const noexcept;

 private:
  struct Span {
    size_t begin;
    size_t size;
    size_t nodes;   // the line's first node in the room
    size_t tables;  // the line's first table entry
    bool taken;
  };
  std::string_view text_;
  std::vector<Span> lines_;
  // Not value-initialised: a line's room is written by its reading, and
  // only what was written is read.
  std::unique_ptr<Doc::Node[]> nodes_;
  size_t node_room_ = 0;
  size_t nodes_used_ = 0;
  std::vector<uint32_t> tables_;
  size_t tables_used_ = 0;
};

[[gnu::always_inline]] inline char Value::kind() const noexcept { return doc_ == nullptr ? 'n' : static_cast<char>(doc_->n_[at_].kind); }

[[gnu::always_inline]] inline Value::Iterator& Value::Iterator::operator++() noexcept {
  at_ = doc_->n_[at_].next;
  return *this;
}

[[gnu::always_inline]] inline Value::Elements Value::as_array() const noexcept {
  if (!is_array()) return Elements{Iterator(nullptr, 0), Iterator(nullptr, 0)};
  return Elements{Iterator(doc_, at_ + 1), Iterator(doc_, doc_->n_[at_].next)};
}

namespace detail {
// A key's length and three of its bytes, which tell most keys apart.
[[gnu::always_inline]] constexpr uint32_t printOf(std::string_view key) noexcept {
  if (key.empty()) return 0;
  const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(key[i])); };
  return (static_cast<uint32_t>(key.size()) & 0xFF) | b(0) << 8 | b(key.size() / 2) << 16 | b(key.size() - 1) << 24;
}
// The bits set in `x`, inline where the machine has no instruction for it
// (std::popcount would call the compiler's runtime).
[[gnu::always_inline]] constexpr uint32_t bitsSet(uint32_t x) noexcept {
#if defined(__POPCNT__) || !defined(__x86_64__)
  return static_cast<uint32_t>(std::popcount(x));
#else
  x -= (x >> 1) & 0x55555555U;
  x = (x & 0x33333333U) + ((x >> 2) & 0x33333333U);
  return (((x + (x >> 4)) & 0x0F0F0F0FU) * 0x01010101U) >> 24;
#endif
}
// The bit of a key print in an object's set of its keys' bits.
[[gnu::always_inline]] constexpr uint32_t bitIndex(uint32_t print) noexcept { return (print * 0x9E3779B1U) >> 27; }
// The bytes of a word at `a` and at `b` alike.
template <class W>
[[gnu::always_inline]] inline bool sameWord(const char* a, const char* b) noexcept {
  W x;
  W y;
  __builtin_memcpy(&x, a, sizeof(W));
  __builtin_memcpy(&y, b, sizeof(W));
  return x == y;
}
// The key's bytes at `name`: for a key written in the code its length is
// known where this is inlined, and the compare is a few loads of words
// (the compilers call memcmp for all but the shortest lengths), the last
// word overlapping the one before rather than reading past the key.
[[gnu::always_inline]] inline bool same(const char* name, std::string_view key) noexcept {
  const char* k = key.data();
  size_t n = key.size();
  if (n >= 8) {
    for (; n > 8; n -= 8, name += 8, k += 8) {
      if (!sameWord<uint64_t>(name, k)) return false;
    }
    return sameWord<uint64_t>(name + n - 8, k + n - 8);
  }
  if (n >= 4) return sameWord<uint32_t>(name, k) && sameWord<uint32_t>(name + n - 4, k + n - 4);
  if (n >= 2) return sameWord<uint16_t>(name, k) && sameWord<uint16_t>(name + n - 2, k + n - 2);
  return n == 0 || *name == *k;
}
}  // namespace detail

[[gnu::always_inline]] inline Value Value::operator[](std::string_view key) const noexcept {
  if (doc_ == nullptr) return {};
  const auto& obj = doc_->n_[at_];
  if (obj.kind != '{') return {};
  const uint32_t print = detail::printOf(key);
  const uint32_t bit = detail::bitIndex(print);
  if ((obj.print & (uint32_t{1} << bit)) == 0) return {};  // no key of that print
  if (obj.table != Doc::kNoTable) {
    // The last key with the bit: the last of the name when it is the name.
    const uint32_t k = doc_->t_[obj.table + detail::bitsSet(obj.print & ((uint32_t{1} << bit) - 1))];
    const auto& kn = doc_->n_[k];
    if (kn.print == print && kn.end - kn.begin - 2 == key.size() && detail::same(doc_->line_.data() + kn.begin + 1, key)) {
      return Value(doc_, k + 1);
    }
    if (!obj.plain) return {};  // no other key has the bit
  }
  return find(key, print);
}

[[gnu::always_inline]] inline std::string_view Value::raw() const noexcept {
  if (doc_ == nullptr) return {};
  const auto& n = doc_->n_[at_];
  return std::string_view(doc_->line_.data() + n.begin, n.end - n.begin);
}

// The line's values marked, or nullopt when the full decoder is to judge
// the line.
[[nodiscard]] std::optional<Doc> Parse(std::string_view line);

[[gnu::always_inline]] inline std::string_view Value::as_string() const {
  if (!is_string()) return {};
  const auto& n = doc_->n_[at_];
  if (n.plain) return std::string_view(doc_->line_.data() + n.begin + 1, n.end - n.begin - 2);
  return decodedString();
}

[[gnu::always_inline]] inline int64_t Value::as_int() const {
  if (!is_number()) return 0;
  const std::string_view r = raw();
  const bool neg = r.front() == '-';
  const std::string_view digits = neg ? r.substr(1) : r;
  if (digits.size() > 18) return decodedInt();
  int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return decodedInt();
    n = n * 10 + (c - '0');
  }
  return neg ? -n : n;
}

[[gnu::always_inline]] inline std::string Value::value(std::string_view key, const char* fallback) const {
  const Value m = (*this)[key];
  return m.is_string() ? std::string(m.as_string()) : std::string(fallback);
}

[[gnu::always_inline]] inline bool Value::value(std::string_view key, bool fallback) const {
  const Value m = (*this)[key];
  return m.is_bool() ? m.as_bool() : fallback;
}

[[gnu::always_inline]] inline int64_t Value::value(std::string_view key, int64_t fallback) const {
  const Value m = (*this)[key];
  return m.is_number() ? m.as_int() : fallback;
}

}  // namespace qvl::journal::linejson
