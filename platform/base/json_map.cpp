/*
 * Decodes JSON objects into C++ records and words the errors when a value does not fit. Building
 * an `ObjectMapper` links its frame onto a per-thread chain; `Done` then matches members to the
 * mapped fields through `Find` and calls each matched field's decoder, which may build further
 * mappers below it. The scalar readers carry no context: on a wrong type they call `Mismatched`,
 * which takes the place and the wording from that chain. Mappers must therefore be destroyed in
 * reverse order of building, on the same thread.
 */
#include "platform/base/json_map.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "platform/base/text.hpp"
#include "platform/base/time.hpp"

namespace qvl::base {

using json_map_internal::Frame;
using json_map_internal::t_frame;

namespace {

// The innermost frame from `f` outwards that is reading a field: the place
// a message names. Null outside any record.
const Frame* Reading(const Frame* f) noexcept {
  while (f != nullptr && f->field == nullptr) f = f->parent;
  return f;
}


Error Report(const Mismatch& m, const MapRules* rules) {
  if (rules != nullptr && rules->mismatch != nullptr) return rules->mismatch(m);
  return WrongTypeError(m);
}

// One folded key position: ASCII letters to lower case, the Kelvin sign
// (U+212A) to 'k' and the long s (U+017F) to 's'; advances `i`.
char FoldAt(std::string_view s, size_t& i) {
  // Unsigned, because in a signed char these lead bytes would be negative and never equal 0xE2 or
  // 0xC5.
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x84 &&
      static_cast<unsigned char>(s[i + 2]) == 0xAA) {
    i += 3;
    return 'k';
  }
  if (c == 0xC5 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF) {
    i += 2;
    return 's';
  }
  ++i;
  return LowerASCII(static_cast<char>(c));
}

// Each side has its own index, since equal keys can differ in length: `k` moves one index by 1
// while the Kelvin sign moves the other by 3. Both must end together, so a mere prefix does not
// match.
bool EqualFoldUnicode(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (FoldAt(a, i) != FoldAt(b, j)) return false;
  }
  return i == a.size() && j == b.size();
}

// Copies instead of casting the pointer, because key text has no promised alignment. The caller
// must have 8 readable bytes at `p`.
uint64_t Load64(const char* p) noexcept {
  uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}
uint32_t Load32(const char* p) noexcept {
  uint32_t x;
  std::memcpy(&x, p, 4);
  return x;
}

// Keys are short, and compared for every member: whole words, two loads
// that may overlap, instead of a call to memcmp.
inline bool SameKey(std::string_view a, std::string_view b) noexcept {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  if (n >= 8) {
    if (n > 16) return std::memcmp(p, q, n) == 0;
    // For 11 bytes the two loads cover bytes 0-7 and 3-10, so nothing past the end is read.
    return Load64(p) == Load64(q) && Load64(p + n - 8) == Load64(q + n - 8);
  }
  if (n >= 4) return Load32(p) == Load32(q) && Load32(p + n - 4) == Load32(q + n - 4);
  if (n == 0) return true;
  return p[0] == q[0] && p[n / 2] == q[n / 2] && p[n - 1] == q[n - 1];
}

}  // namespace

// ---- JsonType ----

std::string JsonType::GoName() const {
  switch (kind) {
    case Kind::kList: return "[]" + (elem != nullptr ? elem->GoName() : std::string());
    case Kind::kMap: return "map[string]" + (elem != nullptr ? elem->GoName() : std::string());
    default: return std::string(name);
  }
}

// ---- Mismatch ----

Mismatch::Mismatch(const Json& got, const JsonType& want, std::string_view record_name,
                   const json_map_internal::Frame* at) noexcept
    : got_(got), want_(want), record_name_(record_name), at_(at) {}

std::string_view Mismatch::Record() const noexcept { return at_ != nullptr ? at_->record : std::string_view(); }

// `at_` comes from `Reading`, so whenever it is set its `field` is set too; the methods below
// dereference it on that ground.
std::string_view Mismatch::Field() const noexcept { return at_ != nullptr ? at_->field->Key() : std::string_view(); }

bool Mismatch::InElement() const noexcept { return at_ != nullptr && at_->element; }

std::string Mismatch::Path() const {
  std::vector<std::string_view> keys;
  for (const Frame* f = at_; f != nullptr; f = Reading(f->parent)) keys.push_back(f->field->Key());
  std::string out;
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    if (!out.empty()) out += '.';
    out.append(*it);
  }
  return out;
}

// Names the declared type of the field, where `WantName` names what belongs at the value itself.
// For a number inside a `std::vector<std::string>` field mapped without a type name, this gives
// "[]string" and `WantName` gives "string".
std::string Mismatch::FieldType() const {
  if (at_ == nullptr) return WantName();
  if (at_->field->type_name_size != 0) return std::string(at_->field->TypeName());
  // A record field is named by its own mapper.
  const bool record = at_->field->ops->type->kind == JsonType::Kind::kRecord;
  if (record && want_.kind == JsonType::Kind::kRecord && !at_->element) {
    return std::string(record_name_);
  }
  return at_->field->ops->type->GoName();
}

std::string Mismatch::WantName() const {
  const bool own_value = at_ != nullptr && !at_->element;
  if (own_value && at_->field->type_name_size != 0) return std::string(at_->field->TypeName());
  if (want_.kind == JsonType::Kind::kRecord) return std::string(record_name_);
  return want_.GoName();
}

std::string_view TypeWord(const JsonType& t) noexcept {
  using Kind = JsonType::Kind;
  // Looks one level down only: a list of lists of text is just "list", while a list of optional
  // strings is still "list of string".
  const bool of_text = t.elem != nullptr && t.elem->kind == Kind::kString;
  switch (t.kind) {
    case Kind::kString:
    case Kind::kTime: return "string";
    case Kind::kBool: return "bool";
    // Integers are named apart from numbers: a fraction or a number past
    // the field's range is a number where an integer belongs.
    case Kind::kInt: return "integer";
    case Kind::kUint: return "non-negative integer";
    case Kind::kFloat: return "number";
    case Kind::kList: return of_text ? "list of string" : "list";
    case Kind::kMap: return of_text ? "map of string" : "map";
    case Kind::kRecord: return "object";
    case Kind::kAny: break;
  }
  return "value";
}

Error WrongTypeError(const Json& got, std::string_view place, std::string_view want) {
  if (place.empty()) return Errorf("json: cannot unmarshal {} into a value of type {}", JsonTypeWord(got), want);
  return Errorf("json: cannot unmarshal {} into {} of type {}", JsonTypeWord(got), place, want);
}

Error WrongTypeError(const Mismatch& m) {
  if (m.Field().empty()) {
    // A record names itself; a plain value read on its own has no place.
    const bool record = m.Want().kind == JsonType::Kind::kRecord;
    return WrongTypeError(m.Got(), record ? m.WantName() : std::string(), TypeWord(m.Want()));
  }
  return WrongTypeError(m.Got(), fmt::format("{}.{}", m.Record(), m.Path()), TypeWord(m.Want()));
}

Error UnknownField(std::string_view key) {
  std::string q = "\"";
  for (unsigned char c : key) {
    if (c == '"' || c == '\\') {
      q += '\\';
      q += static_cast<char>(c);
    } else if (c < 0x20) {
      q += fmt::format("\\u{:04x}", c);
    } else {
      q += static_cast<char>(c);
    }
  }
  q += '"';
  return Errorf("json: unknown field {}", q);
}

// ---- the per-thread place ----

namespace json_map_internal {

// Rules and place can come from different frames: the innermost one decides the wording even
// before it reads a field, while `Reading` goes outwards to the nearest frame that is reading one.
Error Mismatched(const Json& got, const JsonType& want) {
  const Frame* innermost = t_frame;
  return Report(Mismatch(got, want, {}, Reading(innermost)), innermost != nullptr ? &innermost->rules : nullptr);
}

bool WholeFloats() noexcept { return t_frame != nullptr && t_frame->rules.whole_floats; }

namespace {

// Floats past this are seldom what was written: a decimal integer of 19
// digits comes out of a float rounded, even to a value that still fits.
constexpr double kWholeFloatLimit = 9.2e18;

// A whole float within [lo, hi] and within the limit above.
bool WholeIn(double d, double lo, double hi) {
  // NaN fails the equality and infinities fail the bounds. The limit also guards the callers'
  // casts: INT64_MAX as a double rounds up to 2^63, which no int64_t holds. For an int32_t field
  // 1e3 passes, while 2.5 and 3e9 do not.
  return std::trunc(d) == d && d >= std::max(lo, -kWholeFloatLimit) && d <= std::min(hi, kWholeFloatLimit);
}

}  // namespace

// `out` is written only on success with a number. The caller loads it with the field's present
// value, which null thus preserves.
Result<> Signed(const Json& v, int64_t lo, int64_t hi, const JsonType& want, int64_t& out) {
  switch (v.type()) {
    case Json::Type::kNull: return Ok();
    case Json::Type::kInt: {
      const int64_t n = v.as_int();
      if (n >= lo && n <= hi) {
        out = n;
        return Ok();
      }
      break;
    }
    case Json::Type::kUint:
      if (v.as_uint() <= static_cast<uint64_t>(hi)) {
        out = static_cast<int64_t>(v.as_uint());
        return Ok();
      }
      break;
    case Json::Type::kDouble: {
      const double d = v.as_double();
      if (WholeFloats() && WholeIn(d, static_cast<double>(lo), static_cast<double>(hi))) {
        out = static_cast<int64_t>(d);
        return Ok();
      }
      break;
    }
    default: break;
  }
  return Fail(Mismatched(v, want));
}

Result<> Unsigned(const Json& v, uint64_t hi, const JsonType& want, uint64_t& out) {
  switch (v.type()) {
    case Json::Type::kNull: return Ok();
    case Json::Type::kInt:
    case Json::Type::kUint: {
      if (v.type() == Json::Type::kInt && v.as_int() < 0) break;
      const uint64_t n = v.as_uint();
      if (n <= hi) {
        out = n;
        return Ok();
      }
      break;
    }
    case Json::Type::kDouble: {
      const double d = v.as_double();
      if (WholeFloats() && WholeIn(d, 0.0, static_cast<double>(hi))) {
        out = static_cast<uint64_t>(d);
        return Ok();
      }
      break;
    }
    default: break;
  }
  return Fail(Mismatched(v, want));
}

}  // namespace json_map_internal

// ---- ObjectMapper ----

ObjectMapper::ObjectMapper(const Json& v, std::string_view record, const MapRules& rules) noexcept : value_(v) {
  // The rules are copied and not inherited from the parent frame, but `value_` is a reference, so
  // the JSON value must outlive `Done`.
  frame_.parent = t_frame;
  frame_.depth = t_frame != nullptr ? t_frame->depth + 1 : 1;
  frame_.record = record;
  frame_.rules = rules;
  t_frame = &frame_;
}

// Runs on failed returns too; otherwise `t_frame` would be left pointing at a frame on dead stack.
ObjectMapper::~ObjectMapper() { t_frame = frame_.parent; }

// Keys and type names are stored as pointers, so their text must outlive the mapper's use. The
// 25th field copies the 24 inline ones, and `fields()` returns the heap list from then on.
ObjectMapper& ObjectMapper::AddMore(std::string_view key, void* out, const json_map_internal::FieldOps* ops,
                                    std::string_view type_name) {
  // Past the inline fields: move them to the heap once, then grow there.
  if (count_ == kInline) more_.assign(slots_.inline_, slots_.inline_ + kInline);
  more_.push_back(json_map_internal::Field{key.data(), static_cast<uint32_t>(key.size()),
                                           static_cast<uint32_t>(type_name.size()), type_name.data(), out, ops, -1});
  ++count_;
  return *this;
}

// Tries every field exactly before folding, so a folded match never hides an exact one. With
// fields a, b, c and members in that order, each key matches at the first comparison. Folded
// matches and unknown keys leave `hint_` alone.
int ObjectMapper::Find(std::string_view key, bool& exact) noexcept {
  json_map_internal::Field* f = fields();
  const size_t n = count_;
  if (n == 0) return -1;
  // Writers put the members in field order, so the field after the last
  // match is tried first; the scan wraps around the whole list.
  size_t i = hint_ < n ? hint_ : 0;
  for (size_t k = 0; k < n; ++k) {
    if (SameKey(f[i].Key(), key)) {
      exact = true;
      hint_ = i + 1;
      return static_cast<int>(i);
    }
    if (++i == n) i = 0;
  }
  exact = false;
  if (!frame_.rules.fold_case) return -1;
  for (size_t j = 0; j < n; ++j) {
    const bool same = frame_.rules.fold_unicode ? EqualFoldUnicode(f[j].Key(), key) : EqualFoldASCII(f[j].Key(), key);
    if (same) return static_cast<int>(j);
  }
  return -1;
}

Result<> ObjectMapper::Done() {
  // Checked before any member is decoded, since decoding opens the next record: the 65th nested
  // one fails here and recursion stops.
  if (frame_.depth > kMaxRecordDepth) return Fail(Error("json: exceeded max depth"));
  if (!value_.is_object()) {
    if (value_.is_null() && frame_.rules.null_record) return Ok();
    static constexpr JsonType kRecordType{};
    // This frame has no field in progress yet, so the place is sought from the parent, while rules
    // and record name are its own.
    return Fail(Report(Mismatch(value_, kRecordType, frame_.record, Reading(frame_.parent)), &frame_.rules));
  }
  // The field being read is part of the place messages name; it is cleared
  // on the way out, so that nothing decoded later claims to be inside it.
  struct Leave {
    json_map_internal::Frame& frame;
    ~Leave() { frame.field = nullptr; }
  } leave{frame_};
  json_map_internal::Field* f = fields();
  const Json::Object& members = value_.as_object();
  if (frame_.rules.pick == MapRules::Pick::kEvery) {
    for (const auto& [key, value] : members) {
      bool exact = false;
      const int i = Find(key, exact);
      if (i < 0) {
        if (frame_.rules.strict) return Fail(UnknownField(key));
        continue;
      }
      frame_.field = &f[i];
      if (auto r = f[i].ops->decode(value, f[i].out); !r) return r;
    }
    return Ok();
  }
  const bool exact_first = frame_.rules.pick == MapRules::Pick::kExactFirst;
  const std::string* unknown = nullptr;
  // This pass only notes which member each field takes, as twice its index plus one for an exact
  // key. With folding on, a field "id" and members "ID", "id", "Id", kExactFirst stores 0, then 3,
  // and keeps 3, which reads member 1; kLast ends at 4 and reads member 2.
  for (size_t m = 0; m < members.size(); ++m) {
    bool exact = false;
    const int i = Find(members[m].first, exact);
    if (i < 0) {
      if (unknown == nullptr) unknown = &members[m].first;
      continue;
    }
    json_map_internal::Field& field = f[i];
    const bool had_exact = field.member >= 0 && (field.member & 1) != 0;
    if (!exact_first || exact || !had_exact) field.member = static_cast<int32_t>(m * 2 + (exact ? 1 : 0));
  }
  // Refused before anything is decoded, so an unknown member leaves every field untouched, unlike
  // under kEvery.
  if (unknown != nullptr && frame_.rules.strict) return Fail(UnknownField(*unknown));
  for (size_t i = 0; i < count_; ++i) {
    if (f[i].member < 0) continue;
    frame_.field = &f[i];
    const Json& value = members[static_cast<size_t>(f[i].member) / 2].second;
    if (auto r = f[i].ops->decode(value, f[i].out); !r) return r;
  }
  return Ok();
}

// ---- value types ----

namespace json_map_internal {

// Reached from the text overload once its type test has failed, so only null, which keeps the old
// value, gets past the mismatch.
Result<> NotText(const Json& v) {
  if (v.is_null()) return Ok();
  return Fail(Mismatched(v, JsonTypeOf<std::string>::type));
}

Result<> NotBool(const Json& v) {
  if (v.is_null()) return Ok();
  return Fail(Mismatched(v, JsonTypeOf<bool>::type));
}

Result<> NotNumber(const Json& v) {
  if (v.is_null()) return Ok();
  return Fail(Mismatched(v, JsonTypeOf<double>::type));
}

}  // namespace json_map_internal

Result<> FromJSON(const Json& v, Json& out) {
  out = v;
  return Ok();
}

Result<> FromJSON(const Json& v, Time& out) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return Fail(json_map_internal::Mismatched(v, JsonTypeOf<Time>::type));
  auto t = ParseRFC3339(v.as_string());
  // Passes up as it is, without the field's place or the reader's mismatch function.
  if (!t) return Fail(t.error());
  out = *t;
  return Ok();
}

std::string_view JsonTypeWord(const Json& v) noexcept {
  // The three number kinds share one word, so 2.5 in an integer field is reported as a "number".
  switch (v.type()) {
    case Json::Type::kString: return "string";
    case Json::Type::kBool: return "bool";
    case Json::Type::kInt:
    case Json::Type::kUint:
    case Json::Type::kDouble: return "number";
    case Json::Type::kArray: return "array";
    case Json::Type::kObject: return "object";
    case Json::Type::kNull: break;
  }
  return "null";
}

}  // namespace qvl::base
