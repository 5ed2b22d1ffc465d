// JSON replies, error replies and the request body decoder that every HTTP
// handler of the runner answers through.
//
// Every reply has the same shape: the content type
// "application/json; charset=utf-8", the value encoded with the system's JSON
// rules ("<", ">" and "&" as \u003c..., map keys ascending, record members in
// field order) and one final newline. No reply ever carries null where a list
// or a map is expected: `NonNil` turns absent lists and maps into empty ones
// before encoding.
//
//   struct Reply { std::vector<std::string> names; std::optional<std::map<std::string, int>> counts; };
//   base::Json ToJSON(const Reply& r) {
//     return {{"names", runnerkit::Encode(r.names)}, {"counts", runnerkit::Encode(r.counts)}};
//   }
//   ...
//   Reply body;
//   if (auto err = runnerkit::DecodeJSON(req, in); !err) {
//     (void)runnerkit::WriteErr(w, 400, "bad_request", err.error().Message());
//     return;
//   }
//   (void)runnerkit::WriteJSON(w, 200, body);  // {"names":[],"counts":{}}\n
//
// C++ values map to JSON as follows (`Encode`):
//   - `base::Json` is written as it stands (objects keep their stored order;
//     build map-like objects with `base::SortKeys` or as a std::map);
//   - a type with a `ToJSON(const T&) -> base::Json` found by argument-dependent
//     lookup writes its own JSON; records use this and encode their fields
//     with `Encode`, so an absent list field still comes out as [];
//   - bool, numbers and strings as themselves; `base::Time` as RFC 3339 text
//     with the fraction trimmed; `base::Duration` as integer nanoseconds;
//   - std::vector / std::array as lists; a list of bytes (`Bytes`,
//     std::vector<std::uint8_t>) as base64 text;
//   - std::map / std::unordered_map with string keys as objects whose keys
//     ascend in byte order;
//   - std::optional: an absent list or map as [] or {}; an absent byte list or
//     any other absent value as null;
//   - std::shared_ptr, std::unique_ptr and raw pointers: null, or the value.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "platform/base/type_kinds.hpp"
#include "platform/net/fwd.hpp"

namespace qvl::runnerkit {

using base::Json;

// The most that `DecodeJSON` reads of a request body: 1 MiB.
inline constexpr size_t kMaxBodyBytes = 1 << 20;

// A list of bytes; JSON writes it as standard base64 text.
struct Bytes {
  std::string data;
};

namespace kit_internal {

using base::IsMap;
using base::IsOptional;
using base::IsVector;

template <class T>
struct IsArray : std::false_type {};
template <class T, size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};

template <class T>
struct IsShared : std::false_type {};
template <class T>
struct IsShared<std::shared_ptr<T>> : std::true_type {};

template <class T>
struct IsUnique : std::false_type {};
template <class T, class D>
struct IsUnique<std::unique_ptr<T, D>> : std::true_type {};

template <class T>
inline constexpr bool kIsByteList =
    std::is_same_v<T, Bytes> || std::is_same_v<T, std::vector<std::uint8_t>>;

template <class T>
inline constexpr bool kIsString = std::is_convertible_v<const T&, std::string_view> && !std::is_pointer_v<T>;

// A container that NonNil replaces by an empty one when absent.
template <class T>
inline constexpr bool kIsList = (IsVector<T>::value && !kIsByteList<T>);

[[nodiscard]] Json EncodeBytes(std::string_view data);
[[nodiscard]] Json EncodeTime(const base::Time& t);

template <class T>
concept OwnJSON = !std::is_same_v<T, Json> && requires(const T& v) {
  { ToJSON(v) } -> std::convertible_to<Json>;
};

// Memo of NonNil: the copy made for each pointed-to value, by address.
using Memo = std::map<const void*, std::shared_ptr<void>>;

inline constexpr int kMaxDepth = 1000;

template <class T>
T NonNilAt(const T& v, int depth, Memo& memo);

}  // namespace kit_internal

// The JSON form of `v` under the rules in the file comment. Absent lists and
// maps inside optionals come out as [] and {}.
template <class T>
[[nodiscard]] Json Encode(const T& v) {
  using namespace kit_internal;
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Json>) {
    return v;
  } else if constexpr (OwnJSON<U>) {
    return Json(ToJSON(v));
  } else if constexpr (std::is_same_v<U, Bytes>) {
    return EncodeBytes(v.data);
  } else if constexpr (std::is_same_v<U, std::vector<std::uint8_t>>) {
    return EncodeBytes(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  } else if constexpr (std::is_same_v<U, bool> || std::is_arithmetic_v<U>) {
    return Json(v);
  } else if constexpr (kIsString<U>) {
    return Json(std::string(std::string_view(v)));
  } else if constexpr (std::is_same_v<U, base::Time>) {
    return EncodeTime(v);
  } else if constexpr (std::is_same_v<U, base::Duration>) {
    return Json(static_cast<std::int64_t>(v.count()));
  } else if constexpr (IsOptional<U>::value) {
    using Inner = typename U::value_type;
    if (v) return Encode(*v);
    if constexpr (kIsList<Inner> || IsArray<Inner>::value) return Json::array();
    if constexpr (IsMap<Inner>::value) return Json::object();
    return Json(nullptr);
  } else if constexpr (IsVector<U>::value || IsArray<U>::value) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(Encode(e));
    return out;
  } else if constexpr (IsMap<U>::value) {
    std::vector<const typename U::value_type*> entries;
    entries.reserve(v.size());
    for (const auto& e : v) entries.push_back(&e);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    Json out = Json::object();
    for (const auto* e : entries) out[e->first] = Encode(e->second);
    return out;
  } else if constexpr (IsShared<U>::value || IsUnique<U>::value || std::is_pointer_v<U>) {
    if (!v) return Json(nullptr);
    return Encode(*v);
  } else {
    static_assert(sizeof(U) == 0, "runnerkit::Encode: give the type a ToJSON(const T&) -> base::Json");
  }
}

// A deep copy of `v` in which every absent list (an empty std::optional of a
// std::vector) and every absent map becomes an empty one, so that JSON
// carries [] and {} instead of null. Byte lists stay as they are (absent is
// null). Types that write their own JSON (`ToJSON`) and `base::Json` values
// are returned unchanged. Values reachable through one std::shared_ptr along
// several paths are copied once and shared in the copy; below a depth of 1000
// values are passed on unchanged. std::unique_ptr is not copyable and is
// not accepted here (`Encode` handles it).
template <class T>
[[nodiscard]] T NonNil(const T& v) {
  kit_internal::Memo memo;
  return kit_internal::NonNilAt(v, 0, memo);
}

namespace kit_internal {

template <class T>
T NonNilAt(const T& v, int depth, Memo& memo) {
  using U = std::remove_cvref_t<T>;
  if (depth > kMaxDepth) return v;
  if constexpr (std::is_same_v<U, Json> || OwnJSON<U> || kIsByteList<U>) {
    return v;
  } else if constexpr (IsOptional<U>::value) {
    using Inner = typename U::value_type;
    if (v) return U(NonNilAt(*v, depth + 1, memo));
    if constexpr (kIsList<Inner> || IsMap<Inner>::value) return U(Inner{});
    return v;
  } else if constexpr (IsVector<U>::value || IsArray<U>::value) {
    U out = v;
    for (auto& e : out) e = NonNilAt(e, depth + 1, memo);
    return out;
  } else if constexpr (IsMap<U>::value) {
    U out;
    for (const auto& [k, val] : v) out.emplace(k, NonNilAt(val, depth + 1, memo));
    return out;
  } else if constexpr (IsShared<U>::value) {
    if (!v) return v;
    using Pointee = typename U::element_type;
    if (auto it = memo.find(v.get()); it != memo.end()) return std::static_pointer_cast<Pointee>(it->second);
    auto copy = std::make_shared<std::remove_const_t<Pointee>>(*v);
    memo[v.get()] = copy;
    *copy = NonNilAt(*v, depth + 1, memo);
    return copy;
  } else {
    static_assert(!IsUnique<U>::value, "runnerkit::NonNil cannot copy a std::unique_ptr");
    return v;
  }
}

}  // namespace kit_internal

// Writes `value` as the reply: content type "application/json; charset=utf-8",
// the status, the JSON of `NonNil(value)` and one newline. Returns the
// writer's error (the status has already gone out by then; callers usually
// ignore it).
Result<> WriteJSONValue(net::ResponseWriter& w, int status, const Json& value);

// `WriteJSONValue` under another content type, for an answer that must look
// like another server's (a provider's API answers "application/json").
Result<> WriteJSONAs(net::ResponseWriter& w, int status, std::string_view content_type, const Json& value);

// `WriteJSONValue` of a value whose compact JSON text is `text` already
// (without the newline, which this adds).
Result<> WriteJSONText(net::ResponseWriter& w, int status, std::string text);

template <class T>
Result<> WriteJSON(net::ResponseWriter& w, int status, const T& value) {
  return WriteJSONValue(w, status, Encode(NonNil(value)));
}

// Writes the flat error reply {"error": code, "message": message} with
// `WriteJSON`.
Result<> WriteErr(net::ResponseWriter& w, int status, std::string_view code, std::string_view message);

// `WriteErr` for a handler that has nothing to do with the writer's error:
// `return Refuse(w, 404, "not_found", "no such workspace");` ends it.
void Refuse(net::ResponseWriter& w, int status, std::string_view code, std::string_view message);

// Answers a failed `got` as the flat error reply with `status`, `code` and
// the message of its error; false, and nothing written, when it succeeded.
//
//   auto entries = decisions::List(dir);
//   if (runnerkit::WriteFailed(w, entries, 500, "decisions_read")) return;
template <class T>
[[nodiscard]] bool WriteFailed(net::ResponseWriter& w, const Result<T>& got, int status, std::string_view code) {
  if (got.has_value()) return false;
  Refuse(w, status, code, got.error().Message());
  return true;
}

// One row of the table `RefuseError` answers from: an error of `kind` is
// answered with `status` and `code`.
struct ErrorRow {
  const Sentinel& kind;
  int status;
  std::string_view code;
};

// Answers `e` as the flat error reply with its own message: with the status
// and code of the first row whose kind it is (`Is`), else with `status` and
// `code`.
//
//   runnerkit::RefuseError(w, e, {{ErrDockerUnreachable, 503, "docker_unavailable"}}, 500, "start_failed");
void RefuseError(net::ResponseWriter& w, const Error& e, std::initializer_list<ErrorRow> rows, int status,
                 std::string_view code);

// Writes {key: [...]} with `status`: the list holds the JSON (`Encode`) of
// each of `items` in their order; no items give [].
//
//   (void)runnerkit::WriteList(w, "commits", *log);   // {"commits":[{...},...]}\n
template <class Range>
Result<> WriteList(net::ResponseWriter& w, std::string_view key, const Range& items, int status = 200) {
  Json list = Json::array();
  for (const auto& e : items) list.push_back(Encode(e));
  Json body = Json::object();
  body[key] = std::move(list);
  return WriteJSONValue(w, status, body);
}

// A refusal that a door's caller answers as the flat error reply.
struct DoorError {
  int status = 500;
  std::string code{};
  std::string message{};
};

// `WriteErr` of `e`.
Result<> WriteDoorError(net::ResponseWriter& w, const DoorError& e);

// A refusal of a feature port's operation: written as the flat error reply
// with its status, or, when it carries a whole reply, that body as it is.
struct Refusal {
  int status = 500;
  std::string code{};
  std::string message{};
  std::optional<Json> body{};
};
// A port operation's value (answered 200 unless the route says otherwise)
// or its refusal.
using Answer = std::expected<Json, Refusal>;

// Writes `e` with its status: its body when it has one, else `WriteErr`.
void WriteRefusal(net::ResponseWriter& w, const Refusal& e);

// Whether `r` came through the node relay, which marks every request it
// replays with "X-Quorvel-Via: relay".
[[nodiscard]] bool Relayed(const net::Request& r);

// The raw query `raw` without its `token` parameters (named as written or
// escaped), the rest as sent: what a route forwards elsewhere, which has
// no use for the runner's token.
[[nodiscard]] std::string QueryWithoutToken(std::string_view raw);

// One server-sent event of a text stream, "event: <name>\ndata: <data as a
// JSON string>\n\n": the data is one line however many lines the text has.
[[nodiscard]] std::string TextEvent(std::string_view name, std::string_view data);

// The JSON encoding of `NonNil(value)`, without a trailing newline.
template <class T>
[[nodiscard]] Result<std::string> MarshalJSON(const T& value) {
  return base::Marshal(Encode(NonNil(value)));
}

// Reads one JSON value from the request body, looking at no more than the
// first 1 MiB of it; whatever follows the first value is not read. An empty
// body, invalid JSON or a value not complete within 1 MiB is an error (the
// decoder's text); when the body goes on past 1 MiB without a complete
// value the error is of kind ErrTooLarge. Never writes to the response.
[[nodiscard]] Result<Json> DecodeJSONValue(net::Request& r);

// At most the first `max` bytes of the body; what lies beyond is left
// unread, so a longer body reads as cut there (and then fails to decode
// where the format is closed).
[[nodiscard]] Result<std::string> ReadBodyPrefix(net::Request& r, size_t max);

// Reads members of a decoded object: an absent or null member takes the
// zero value, and a member of another kind than asked marks the body as not
// readable (`ok` false).
struct Fields {
  const Json& j;
  bool ok = true;
  std::string str(std::string_view key);
  int64_t integer(std::string_view key);
  bool boolean(std::string_view key);
  std::vector<std::string> strings(std::string_view key);
};

// The message of the answer to a body past the decoder's limit.
inline constexpr std::string_view kTooLargeMessage = "the request body is larger than 1 MiB";

// When `err`, a failure of `DecodeJSON` or `DecodeJSONValue`, says that the
// body went on past the decoder's limit, answers 413 "too_large" and
// returns true; otherwise writes nothing and returns false. Every caller
// asks it before it reads the failure its own way, so that a body cut at
// the limit is never answered as if a field were missing from it.
//
//   auto body = runnerkit::DecodeJSONValue(r);
//   if (!body && runnerkit::WriteTooLarge(w, body.error())) return;
[[nodiscard]] bool WriteTooLarge(net::ResponseWriter& w, const Error& err);

// `WriteTooLarge` of a decoding result: false when it succeeded.
template <class T>
[[nodiscard]] bool WriteTooLarge(net::ResponseWriter& w, const Result<T>& decoded) {
  return !decoded.has_value() && WriteTooLarge(w, decoded.error());
}

// The request body of a handler that needs a JSON object: a body past the
// decoder's limit is answered 413 (`WriteTooLarge`); an empty or unreadable
// body, or a value that is not an object, 400 {"error": "bad_request",
// "message": message}. Absent when the answer has been written.
//
//   auto body = runnerkit::DecodeObject(w, r);
//   if (!body) return;
[[nodiscard]] std::optional<Json> DecodeObject(net::ResponseWriter& w, net::Request& r,
                                               std::string_view message = "invalid JSON body");

// The request body of a handler for which it is optional: `answered` when
// it went past the decoder's limit and has been answered 413; otherwise
// `object` holds it when it is a JSON object and is absent for anything
// else (no body, invalid JSON, another kind of value).
struct MaybeObject {
  std::optional<Json> object{};
  bool answered = false;
};
[[nodiscard]] MaybeObject DecodeMaybeObject(net::ResponseWriter& w, net::Request& r);

namespace kit_internal {
template <class T>
concept HasFromJSON = requires(const Json& j, T& out) {
  { FromJSON(j, out) } -> std::convertible_to<Result<>>;
};
}  // namespace kit_internal

// Decodes the request body (as `DecodeJSONValue`) into `dest`: a
// `base::Json` or a type with `FromJSON(const base::Json&, T&) -> Result<>`
// found by argument-dependent lookup. Members that the destination does not
// know are ignored.
template <class T>
[[nodiscard]] Result<> DecodeJSON(net::Request& r, T& dest) {
  auto j = DecodeJSONValue(r);
  if (!j) return Fail(j.error());
  if constexpr (std::is_same_v<T, Json>) {
    dest = std::move(*j);
    return Ok();
  } else {
    static_assert(kit_internal::HasFromJSON<T>, "runnerkit::DecodeJSON: give the type a FromJSON(const Json&, T&)");
    return FromJSON(*j, dest);
  }
}

// `DecodeJSON` of the body into `dest` for a handler that cannot go on
// without it: a body past the limit is answered 413 (`WriteTooLarge`), any
// other failure 400 {"error": "bad_request", "message": message}; false
// when the answer has been written.
//
//   StartBody body;
//   if (!runnerkit::DecodeInto(w, r, body, "body must be JSON")) return;
template <class T>
[[nodiscard]] bool DecodeInto(net::ResponseWriter& w, net::Request& r, T& dest,
                              std::string_view message = "invalid JSON body") {
  auto decoded = DecodeJSON(r, dest);
  if (decoded) return true;
  if (!WriteTooLarge(w, decoded.error())) Refuse(w, 400, "bad_request", message);
  return false;
}

// `DecodeInto` for a handler that tells the caller why it could not read
// the body: any failure but a body past the limit is answered 400
// {"error": code, "message": the decoder's or `FromJSON`'s own text}.
//
//   CreateBody body;
//   if (!runnerkit::DecodeIntoWithReason(w, r, body)) return;
template <class T>
[[nodiscard]] bool DecodeIntoWithReason(net::ResponseWriter& w, net::Request& r, T& dest,
                                        std::string_view code = "bad_request") {
  auto decoded = DecodeJSON(r, dest);
  if (decoded) return true;
  if (!WriteTooLarge(w, decoded.error())) Refuse(w, 400, code, decoded.error().Message());
  return false;
}

// The detail of the typed error answer named by the features' answer tables.
struct ErrorDetail {
  std::string Code{};                     // JSON "code"
  std::string Message{};                  // JSON "message"
  std::map<std::string, Json> Details{};  // JSON "details", left out when empty
};

// The typed error answer {"error": {"code", "message", "details"}}.
struct ErrorBody {
  ErrorDetail Error;  // JSON "error"
};

// JSON forms of the typed error answer.
[[nodiscard]] Json ToJSON(const ErrorDetail& d);
[[nodiscard]] Json ToJSON(const ErrorBody& b);
// Reads the typed error answer; absent members stay empty.
[[nodiscard]] Result<> FromJSON(const Json& j, ErrorBody& out);

}  // namespace qvl::runnerkit
