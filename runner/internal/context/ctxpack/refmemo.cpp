/*
 * Keeps answers in one JSON-lines file: a header line naming the tree, then one line per answer,
 * oldest first. Loading and saving both start by reading that file through the same reader, which
 * gives nothing when the header names another tree. A save therefore either extends the answers of
 * the current tree or starts the file afresh, and it rewrites the file as a whole.
 */
#include "runner/internal/context/ctxpack/refmemo.hpp"

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"

namespace qvl::ctxpack {
namespace {

using base::Json;

constexpr std::string_view kRefFile = "refs.jsonl";
// The longest line read back.
constexpr size_t kMaxRefLine = 4u << 20;

constexpr auto kCallTargetFields =
    base::JsonFields(base::OmitEmpty("name", &CallTarget::Name), base::OmitEmpty("file", &CallTarget::File),
                     base::OmitEmpty("module", &CallTarget::Module), base::OmitEmpty("external", &CallTarget::External),
                     base::OmitEmpty("unresolved", &CallTarget::Unresolved));
Json RefTargetJSON(const CallTarget& t) { return base::EncodeFields(t, kCallTargetFields); }

// Checks every type before it writes to the target. A missing or null field is accepted and reads
// as empty or false, because the encoder leaves such fields out.
bool RefTargetOf(const Json& o, CallTarget* t) {
  if (!o.is_object()) return false;
  for (const char* k : {"name", "file", "module"})
    if (!o[k].is_null() && !o[k].is_string()) return false;
  for (const char* k : {"external", "unresolved"})
    if (!o[k].is_null() && !o[k].is_bool()) return false;
  t->Name = o["name"].is_string() ? o["name"].as_string() : "";
  t->File = o["file"].is_string() ? o["file"].as_string() : "";
  t->Module = o["module"].is_string() ? o["module"].as_string() : "";
  t->External = o["external"].is_bool() && o["external"].as_bool();
  t->Unresolved = o["unresolved"].is_bool() && o["unresolved"].as_bool();
  return true;
}

// Accepts 0 to 1073741824, so the cast to int cannot overflow; on failure the output stays as it
// was.
bool RefIntOf(const Json& v, int* out) {
  if (!v.is_integer()) return false;
  const int64_t n = v.as_int();
  if (n < 0 || n > (1 << 30)) return false;
  *out = static_cast<int>(n);
  return true;
}

// The raw line is kept beside its key, so a save can copy old answers over without encoding them
// again.
struct KeptRef {
  std::string key;
  std::string line;
};

// The answers of the file when it was written for `tree`, in file order.
std::vector<KeptRef> ReadKeptRefs(const std::string& dir, std::string_view tree) {
  std::vector<KeptRef> out;
  auto text = base::ReadFileLimit(base::Join(dir, std::string(kRefFile)), kMaxRefFile);
  if (!text) return out;
  std::string_view rest(*text);
  bool first = true;
  while (!rest.empty() && out.size() < kMaxRefAnswers) {
    const size_t nl = rest.find('\n');
    // With no newline left, substr takes the whole rest, so a last line without one is still read.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    // The first line that is not blank must be the header; if it is malformed or names another
    // tree, the whole file counts as empty.
    if (first) {
      first = false;
      if (line.size() > kMaxRefLine) return {};
      auto head = base::Unmarshal(line);
      if (!head || !head->is_object() || !(*head)["tree"].is_string() || (*head)["tree"].as_string() != tree)
        return {};
      continue;
    }
    std::string key;
    RefAnswer a;
    // One malformed answer costs only itself, while the others are still used.
    if (!internal::DecodeRefAnswer(line, &key, &a)) continue;
    out.push_back({std::move(key), std::string(line)});
  }
  return out;
}

}  // namespace

// The position keeps two symbols of the same name in one file apart: "callers", "a/b.go", "Get",
// 4, 2 gives "callers a/b.go#Get 4:2".
std::string RefAnswerKey(std::string_view direction, std::string_view path, std::string_view name, int line, int ch) {
  return fmt::format("{} {}#{} {}:{}", direction, path, name, line, ch);
}

bool LoadRefAnswer(const std::string& dir, std::string_view tree, std::string_view key, RefAnswer* out) {
  if (tree.empty()) return false;
  for (const auto& k : ReadKeptRefs(dir, tree)) {
    if (k.key != key) continue;
    // The key inside the line was compared above, so this second decode only needs somewhere to
    // put it.
    std::string got;
    return internal::DecodeRefAnswer(k.line, &got, out) && !out->Empty();
  }
  return false;
}

void SaveRefAnswer(const std::string& dir, std::string_view tree, std::string_view key, const RefAnswer& a) {
  if (tree.empty() || a.Empty() || a.refs.size() > kMaxRefEntries || a.calls.size() > kMaxRefEntries) return;
  const std::string line = internal::EncodeRefAnswer(key, a);
  if (line.size() > kMaxRefLine) return;
  // Another process may write the file meanwhile: the last whole file
  // written stands, and an answer lost that way is asked for again.
  std::vector<KeptRef> kept = ReadKeptRefs(dir, tree);
  // An answer to the same question is replaced, and the new one goes to the end as the newest.
  std::erase_if(kept, [&](const KeptRef& k) { return k.key == key; });
  // The newest answers stay within the bounds.
  size_t bytes = line.size();
  size_t from = kept.size();
  // Walks back from the newest kept answer and stops at the first that does not fit, so what
  // survives is an unbroken run. With 256 other answers kept, from stops at 1: the oldest goes,
  // and 255 plus the new one make 256. Answer lines stay under half of kMaxRefFile, here 8 MiB.
  while (from > 0 && kept.size() - from + 1 < kMaxRefAnswers && bytes + kept[from - 1].line.size() + 1 < kMaxRefFile / 2) {
    bytes += kept[from - 1].line.size() + 1;
    --from;
  }
  Json head = Json::object();
  head["tree"] = std::string(tree);
  std::string text = base::Marshal(head) + "\n";
  for (size_t i = from; i < kept.size(); ++i) text += kept[i].line + "\n";
  text += line + "\n";
  if (!base::MkdirAll(dir, 0755)) return;
  (void)base::WriteFileAtomic(base::Join(dir, std::string(kRefFile)), text, 0644, std::string(kRefFile) + ".tmp-*.tmp");
}

namespace internal {

std::string EncodeRefAnswer(std::string_view key, const RefAnswer& a) {
  Json o = Json::object();
  o["key"] = std::string(key);
  if (!a.refs.empty()) {
    Json list = Json::array();
    for (const auto& r : a.refs) {
      // The target's fields, the line and the character share one flat object.
      Json e = RefTargetJSON(r.Target);
      e["line"] = r.Line;
      e["char"] = r.Char;
      list.as_array().push_back(std::move(e));
    }
    o["refs"] = std::move(list);
  }
  if (!a.calls.empty()) {
    Json list = Json::array();
    for (const auto& c : a.calls) list.as_array().push_back(RefTargetJSON(c));
    o["calls"] = std::move(list);
  }
  return base::Marshal(o);
}

bool DecodeRefAnswer(std::string_view line, std::string* key, RefAnswer* a) {
  if (line.size() > kMaxRefLine) return false;
  auto v = base::Unmarshal(line);
  if (!v || !v->is_object() || !(*v)["key"].is_string()) return false;
  const Json& o = *v;
  // Decoding fills a local answer, so a bad entry halfway through leaves the caller's key and
  // answer untouched.
  RefAnswer got;
  if (!o["refs"].is_null()) {
    if (!o["refs"].is_array() || o["refs"].as_array().size() > kMaxRefEntries) return false;
    for (const auto& e : o["refs"].as_array()) {
      Reference r;
      // Unlike the target's fields, line and char are required: one missing number rejects the
      // whole answer.
      if (!RefTargetOf(e, &r.Target) || !RefIntOf(e["line"], &r.Line) || !RefIntOf(e["char"], &r.Char)) return false;
      got.refs.push_back(std::move(r));
    }
  }
  if (!o["calls"].is_null()) {
    if (!o["calls"].is_array() || o["calls"].as_array().size() > kMaxRefEntries) return false;
    for (const auto& e : o["calls"].as_array()) {
      CallTarget t;
      if (!RefTargetOf(e, &t)) return false;
      got.calls.push_back(std::move(t));
    }
  }
  *key = o["key"].as_string();
  *a = std::move(got);
  return true;
}

}  // namespace internal
}  // namespace qvl::ctxpack
