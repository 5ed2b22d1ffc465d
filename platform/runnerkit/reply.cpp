#include "platform/runnerkit/reply.hpp"

#include <algorithm>

#include "platform/base/base64.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/runnerkit/stringfield.hpp"

namespace qvl::runnerkit {

bool Relayed(const net::Request& r) { return r.Header().Get("X-Quorvel-Via") == "relay"; }

std::string QueryWithoutToken(std::string_view raw) {
  std::string out;
  for (const auto& part : base::Split(raw, "&")) {
    if (part.empty()) continue;
    // Decoded as the guard decodes it, so that no spelling of the name
    // carries the token past this.
    auto key = net::Unescape(part.substr(0, part.find('=')), true);
    if (key && *key == "token") continue;
    if (!out.empty()) out += '&';
    out += part;
  }
  return out;
}

namespace kit_internal {

Json EncodeBytes(std::string_view data) { return Json(base::Base64Encode(data)); }

Json EncodeTime(const base::Time& t) { return Json(base::FormatRFC3339Nano(t)); }

Error ConvertError(std::string_view what) { return Errorf("json: cannot decode into the destination: {}", what); }

}  // namespace kit_internal

namespace {

constexpr std::string_view kJSONType = "application/json; charset=utf-8";

// Every JSON reply: its type, its status and its text with the final newline.
Result<> writeJSONBody(net::ResponseWriter& w, int status, std::string_view content_type, std::string body) {
  w.Header().Set("Content-Type", content_type);
  w.WriteHeader(status);
  body.push_back('\n');
  return w.Write(body);
}

}  // namespace

Result<> WriteJSONValue(net::ResponseWriter& w, int status, const Json& value) {
  return writeJSONBody(w, status, kJSONType, base::Marshal(value));
}

Result<> WriteJSONAs(net::ResponseWriter& w, int status, std::string_view content_type, const Json& value) {
  return writeJSONBody(w, status, content_type, base::Marshal(value));
}

Result<> WriteJSONText(net::ResponseWriter& w, int status, std::string text) {
  return writeJSONBody(w, status, kJSONType, std::move(text));
}

Result<> WriteJSONStringField(net::ResponseWriter& w, int status, std::string_view key, std::string_view text) {
  w.Header().Set("Content-Type", kJSONType);
  w.WriteHeader(status);
  std::string piece = "{";
  base::AppendJSONString(piece, key);
  piece += ":\"";
  if (auto ok = w.Write(piece); !ok) return ok;
  while (!text.empty()) {
    size_t cut = std::min(text.size(), kStringFieldSlice);
    // A slice ends before a character's first byte, never inside it: the
    // encoder escapes characters (U+2028) and replaces invalid bytes, so a
    // character split in two would come out as two replacements. A
    // character has at most three bytes after its first, so four
    // continuation bytes in a row belong to no character and may be cut.
    if (cut < text.size()) {
      for (size_t back = 0; back < 4 && cut - back > 0; ++back) {
        if ((static_cast<unsigned char>(text[cut - back]) & 0xC0) != 0x80) {
          cut -= back;
          break;
        }
      }
    }
    piece.clear();
    base::AppendJSONString(piece, text.substr(0, cut));
    // Without the quotes the encoder put around the slice.
    if (auto ok = w.Write(std::string_view(piece).substr(1, piece.size() - 2)); !ok) return ok;
    text.remove_prefix(cut);
  }
  return w.Write("\"}\n");
}

Result<> WriteErr(net::ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  Json body = Json::object();
  body["error"] = std::string(code);
  body["message"] = std::string(message);
  return WriteJSONValue(w, status, body);
}

void Refuse(net::ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  (void)WriteErr(w, status, code, message);
}

void RefuseError(net::ResponseWriter& w, const Error& e, std::initializer_list<ErrorRow> rows, int status,
                 std::string_view code) {
  for (const ErrorRow& row : rows) {
    if (Is(e, row.kind)) return Refuse(w, row.status, row.code, e.Message());
  }
  Refuse(w, status, code, e.Message());
}

std::string TextEvent(std::string_view name, std::string_view data) {
  std::string out = "event: ";
  out += name;
  out += "\ndata: ";
  base::AppendJSONString(out, data, true);
  out += "\n\n";
  return out;
}

void WriteRefusal(net::ResponseWriter& w, const Refusal& e) {
  if (e.body) {
    (void)WriteJSONValue(w, e.status, *e.body);
    return;
  }
  Refuse(w, e.status, e.code, e.message);
}

Result<> WriteDoorError(net::ResponseWriter& w, const DoorError& e) { return WriteErr(w, e.status, e.code, e.message); }

Result<Json> DecodeJSONValue(net::Request& r) {
  // Only the first 1 MiB is ever decoded: a value that is not complete by
  // then is refused, and what follows a complete value is left unread. One
  // byte more is read, so that a body cut at the limit is told apart from
  // one that ends there: the cut one fails as too large, never as a
  // shorter value.
  constexpr size_t kRead = kMaxBodyBytes + 1;
  std::string data;
  data.resize(kRead);
  size_t have = 0;
  auto& body = r.Body();
  while (have < kRead) {
    auto n = body.Read(data.data() + have, kRead - have);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    have += *n;
  }
  data.resize(have);
  return base::DecodeFirst(data, kMaxBodyBytes);
}

Result<std::string> ReadBodyPrefix(net::Request& r, size_t max) {
  std::string out;
  char buf[16 * 1024];
  while (out.size() < max) {
    auto n = r.Body().Read(buf, std::min(sizeof buf, max - out.size()));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

std::string Fields::str(std::string_view key) {
  const Json* m = j.find(key);
  if (!m || m->is_null()) return "";
  if (!m->is_string()) ok = false;
  return m->as_string();
}

int64_t Fields::integer(std::string_view key) {
  const Json* m = j.find(key);
  if (!m || m->is_null()) return 0;
  // A whole number past the largest int64 is held unsigned, and its cast
  // would read as a negative one: it is no int64 at all.
  if (!m->is_integer() || (m->is_unsigned() && m->as_uint() > uint64_t(INT64_MAX))) {
    ok = false;
    return 0;
  }
  return m->as_int();
}

bool Fields::boolean(std::string_view key) {
  const Json* m = j.find(key);
  if (!m || m->is_null()) return false;
  if (!m->is_bool()) ok = false;
  return m->as_bool();
}

std::vector<std::string> Fields::strings(std::string_view key) {
  std::vector<std::string> out;
  const Json* m = j.find(key);
  if (!m || m->is_null()) return out;
  if (!m->is_array()) {
    ok = false;
    return out;
  }
  for (const Json& e : m->as_array()) {
    if (!e.is_string()) ok = false;
    out.push_back(e.as_string());
  }
  return out;
}

bool WriteTooLarge(net::ResponseWriter& w, const Error& err) {
  if (!Is(err, ErrTooLarge)) return false;
  (void)WriteErr(w, 413, "too_large", kTooLargeMessage);
  return true;
}

MaybeObject DecodeMaybeObject(net::ResponseWriter& w, net::Request& r) {
  auto body = DecodeJSONValue(r);
  if (WriteTooLarge(w, body)) return MaybeObject{.object = std::nullopt, .answered = true};
  if (!body || !body->is_object()) return {};
  return MaybeObject{.object = std::move(*body)};
}

std::optional<Json> DecodeObject(net::ResponseWriter& w, net::Request& r, std::string_view message) {
  MaybeObject body = DecodeMaybeObject(w, r);
  if (body.answered) return std::nullopt;
  if (!body.object) Refuse(w, 400, "bad_request", message);
  return std::move(body.object);
}

Json ToJSON(const ErrorDetail& d) {
  Json out = Json::object();
  out["code"] = d.Code;
  out["message"] = d.Message;
  if (!d.Details.empty()) out["details"] = Encode(d.Details);
  return out;
}

Json ToJSON(const ErrorBody& b) {
  Json out = Json::object();
  out["error"] = ToJSON(b.Error);
  return out;
}

Result<> FromJSON(const Json& j, ErrorBody& out) {
  if (!j.is_object()) return Fail(Error("json: cannot unmarshal into an error answer: not an object"));
  const Json* e = base::Field(j, "error");
  if (e == nullptr || e->is_null()) return Ok();
  if (!e->is_object()) return Fail(Error("json: cannot unmarshal into an error answer: error is not an object"));
  auto text = [&](std::string_view key, std::string& dst) -> Result<> {
    const Json* v = base::Field(*e, key);
    if (v == nullptr || v->is_null()) return Ok();
    if (!v->is_string()) return Failf("json: cannot unmarshal {} into a string", key);
    dst = v->as_string();
    return Ok();
  };
  if (auto r = text("code", out.Error.Code); !r) return r;
  if (auto r = text("message", out.Error.Message); !r) return r;
  if (const Json* d = base::Field(*e, "details"); d != nullptr && !d->is_null()) {
    if (!d->is_object()) return Fail(Error("json: cannot unmarshal details into an object"));
    for (const auto& [k, v] : d->items()) out.Error.Details[k] = v;
  }
  return Ok();
}

}  // namespace qvl::runnerkit
