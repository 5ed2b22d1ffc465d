/*
 * Converts file names between raw bytes and JSON in both directions. The writers store the text
 * form first and add a base64 companion key only when a name fails UTF-8 validation. The readers
 * share one decoder, which rewrites its input to padded standard base64 before decoding, and they
 * hand failures back as a Result.
 */
#include "runner/internal/git/gitrun/pathform.hpp"

#include "platform/base/base64.hpp"
#include "platform/base/text.hpp"

namespace qvl::gitrun {

namespace {
std::string bytesKey(std::string_view key) { return std::string(key) + std::string(kBytesSuffix); }
}  // namespace

void PutPath(base::Json& obj, std::string_view key, std::string_view raw) {
  obj[std::string(key)] = std::string(raw);
  if (!base::ValidUTF8(raw)) obj[bytesKey(key)] = base::Base64Encode(raw);
}

void PutPaths(base::Json& obj, std::string_view key, const std::vector<std::string>& raw) {
  base::Json list = base::Json::array();
  bool exact = true;
  for (const auto& p : raw) {
    list.push_back(base::Json(p));
    exact = exact && base::ValidUTF8(p);
  }
  obj[std::string(key)] = std::move(list);
  // An empty list leaves `exact` true, so it gets no second key either.
  if (exact) return;
  base::Json bytes = base::Json::array();
  // The empty string holds a valid name's place so that indexes match: {"a", "\xff"} gives ["",
  // "/w=="].
  for (const auto& p : raw) bytes.push_back(base::Json(base::ValidUTF8(p) ? std::string() : base::Base64Encode(p)));
  obj[bytesKey(key)] = std::move(bytes);
}

Result<std::string> DecodePathBytes(std::string_view b64, std::string_view key) {
  std::string std_form;
  // Padding adds at most three characters: a length of 5 grows to 8.
  std_form.reserve(b64.size() + 3);
  for (char c : b64) {
    switch (c) {
      case '-':
      case ' ':  // a '+' that came through a query string unescaped
        std_form += '+';
        break;
      case '_': std_form += '/'; break;
      default: std_form += c; break;
    }
  }
  while (std_form.size() % 4 != 0) std_form += '=';
  auto raw = base::Base64Decode(std_form);
  if (!raw) return Fail(Error(bytesKey(key) + " must be the name's bytes in base64"));
  return raw;
}

Result<std::string> TakePath(std::string_view text, std::string_view b64, std::string_view key) {
  if (b64.empty()) return std::string(text);
  return DecodePathBytes(b64, key);
}

Result<std::vector<std::string>> TakePaths(const base::Json& body, std::string_view key) {
  std::vector<std::string> out;
  if (const base::Json* v = base::Field(body, key); v != nullptr && v->is_array()) {
    for (size_t i = 0; i < v->size(); ++i) {
      if ((*v)[i].is_string()) out.push_back((*v)[i].as_string());
    }
  }
  const std::string bkey = bytesKey(key);
  if (const base::Json* v = base::Field(body, bkey); v != nullptr && v->is_array()) {
    for (size_t i = 0; i < v->size(); ++i) {
      if (!(*v)[i].is_string()) continue;
      // Passes `key`, not `bkey`, because the decoder appends the suffix itself when it words the
      // error.
      auto raw = DecodePathBytes((*v)[i].as_string(), key);
      // One bad entry fails the whole call, and the names gathered so far are dropped.
      if (!raw) return Fail(raw.error());
      out.push_back(std::move(*raw));
    }
  }
  return out;
}

}  // namespace qvl::gitrun
