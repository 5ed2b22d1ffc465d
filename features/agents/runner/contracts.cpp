/*
 * Turns the contracts file into a tree of `Node`s, changes that tree and writes it back, so that
 * what the code does not know survives a rewrite. `load` reads and checks the file through
 * `Parser`, `isDraft` picks the entries that may be touched, and `save` prints the tree again
 * through `Write`. `Confirm` and `Reject` hold one process-wide lock from load to save; `CountIn`
 * and `ListPending` read without it. `PendingOf` and `Canonical` derive two views of one contract,
 * for showing it and for hashing it.
 */
#include "features/agents/runner/contracts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <mutex>
#include <set>
#include <utility>

#include "platform/base/beneath.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"

namespace qvl::features::agents::contracts {

namespace {

using base::Json;

constexpr std::string_view kDir = ".quorvel";
constexpr std::string_view kFile = ".quorvel/contracts.json";
constexpr std::string_view kRejected = ".quorvel/contracts-rejected.jsonl";
// The most of a contracts file that is read.
constexpr size_t kFileLimit = size_t{32} << 20;
// Bounds the recursion of `value`, so that a file of nothing but opening brackets ends in an error
// instead of exhausting the stack. The root counts as depth 0.
constexpr int kMaxDepth = 512;

// The one lock of confirm and reject, across every working copy.
std::mutex& contractsLock() {
  // A function-local static is built on first use, and the language makes that first use thread
  // safe.
  static std::mutex mu;
  return mu;
}

// A recursive-descent reader for one pass: `i_` is the next unread byte and moves back in one
// place, after half a surrogate pair. The text is a view and must outlive the parser; the nodes
// own copies of what they keep. `Document` does not rewind, so each text needs its own parser.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<Node> Document() {
    auto v = value(0);
    if (!v) return v;
    space();
    // Also catches leading zeros: of `01` the number reader takes `0`, and the `1` left over fails
    // here.
    if (i_ != s_.size()) return Fail(Error("trailing data after the JSON document"));
    return v;
  }

 private:
  Error bad(std::string_view what) const { return Errorf("invalid JSON at offset {}: {}", i_, what); }
  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  // Steps over `c` when it is next.
  bool eat(char c) {
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  // Moves on a full match alone. For `nul` the position stays at the `n`, `value` falls through to
  // its last line, and the error names the offset where the bad word starts.
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // Chooses the kind by the first byte after white space, and each branch reads exactly one value.
  // White space behind the value is left to the caller.
  Result<Node> value(int depth) {
    if (depth > kMaxDepth) return Fail(bad("nested too deeply"));
    space();
    if (i_ >= s_.size()) return Fail(Error("unexpected end of JSON input"));
    Node n;
    const char c = s_[i_];
    // A fresh `Node` is already null, so nothing has to be set.
    if (c == 'n' && literal("null")) return n;
    if (c == 't' && literal("true")) {
      n.kind = Node::kBool, n.b = true;
      return n;
    }
    if (c == 'f' && literal("false")) {
      n.kind = Node::kBool;
      return n;
    }
    if (c == '"') {
      auto s = string();
      if (!s) return Fail(s.error());
      return Node::String(std::move(*s));
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      auto t = number();
      if (!t) return Fail(t.error());
      return Node::Number(std::move(*t));
    }
    if (c == '[') {
      ++i_;
      n.kind = Node::kList;
      auto read = items(']', "expected , or ]", [&]() -> Result<> {
        auto item = value(depth + 1);
        if (!item) return Fail(item.error());
        n.arr.push_back(std::move(*item));
        return Ok();
      });
      if (!read) return Fail(read.error());
      return n;
    }
    if (c == '{') {
      ++i_;
      n.kind = Node::kObject;
      auto read = items('}', "expected , or }", [&]() -> Result<> {
        space();
        if (i_ >= s_.size() || s_[i_] != '"') return Fail(bad("expected a key"));
        auto key = string();
        if (!key) return Fail(key.error());
        space();
        if (!eat(':')) return Fail(bad("expected :"));
        auto v = value(depth + 1);
        if (!v) return Fail(v.error());
        // The last value wins in that place: `{"a":1,"b":2,"a":3}` becomes `a` 3, then `b` 2.
        n.Set(*key, std::move(*v));  // a repeated key keeps its first place
        return Ok();
      });
      if (!read) return Fail(read.error());
      return n;
    }
    return Fail(bad("unexpected character"));
  }

  // The items of a list or an object after its opening bracket, each read
  // by `item`, up to and over `close`; `expected` is the complaint when
  // neither a comma nor `close` follows an item.
  template <class Item>
  Result<> items(char close, std::string_view expected, Item item) {
    space();
    if (eat(close)) return Ok();
    while (true) {
      if (auto r = item(); !r) return r;
      space();
      // After a comma another item must follow, because the loop does not look for `close` again.
      // `[1,]` therefore fails inside `value` at the bracket, and `{"a":1,}` fails with "expected
      // a key".
      if (eat(',')) continue;
      if (eat(close)) return Ok();
      return Fail(bad(expected));
    }
  }

  // Checks the JSON grammar but converts nothing. The slice of the text is the result, so `1.50`,
  // `2e3` and `-0` come out of a rewrite exactly as they went in, whatever their size or
  // precision.
  Result<std::string> number() {
    const size_t start = i_;
    auto digits = [&] {
      const size_t from = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ > from;
    };
    eat('-');
    // A leading zero is a whole integer part by itself, so `0` is tried before a run of digits.
    if (!eat('0') && !digits()) return Fail(bad("bad number"));
    if (eat('.') && !digits()) return Fail(bad("bad number"));
    if (eat('e') || eat('E')) {
      // The sign of an exponent is optional, which is why the result of the second `eat` is
      // ignored.
      if (!eat('+')) eat('-');
      if (!digits()) return Fail(bad("bad number"));
    }
    return std::string(s_.substr(start, i_ - start));
  }

  // Reads four hexadecimal digits of either case, most significant first: `00e9` gives 0xe9. The
  // length is checked before the loop, so the loop can index without further tests.
  Result<uint32_t> hex4() {
    if (i_ + 4 > s_.size()) return Fail(bad("bad \\u escape"));
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const char h = s_[i_++];
      v <<= 4;
      if (h >= '0' && h <= '9') {
        v |= static_cast<uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        v |= static_cast<uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        v |= static_cast<uint32_t>(h - 'A' + 10);
      } else {
        return Fail(bad("bad \\u escape"));
      }
    }
    return v;
  }

  Result<std::string> string() {
    ++i_;  // the opening quote
    std::string out;
    while (true) {
      if (i_ >= s_.size()) return Fail(Error("unexpected end of JSON input"));
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return out;
      }
      // The cast matters where `char` is signed: bytes from 0x80 up would be negative there, and
      // UTF-8 text would be refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return Fail(bad("control character in string"));
      if (c != '\\') {
        out += c;
        ++i_;
        continue;
      }
      if (++i_ >= s_.size()) return Fail(Error("unexpected end of JSON input"));
      const char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto u = hex4();
          if (!u) return Fail(u.error());
          uint32_t cp = *u;
          if (cp >= 0xd800 && cp <= 0xdbff && s_.substr(i_, 2) == "\\u") {
            const size_t back = i_;
            i_ += 2;
            auto lo = hex4();
            if (lo && *lo >= 0xdc00 && *lo <= 0xdfff) {
              cp = 0x10000 + ((cp - 0xd800) << 10) + (*lo - 0xdc00);
            } else {
              i_ = back;
              cp = 0xfffd;
            }
          } else if (cp >= 0xd800 && cp <= 0xdfff) {
            // A half without its partner has no UTF-8 form, so it becomes the replacement
            // character.
            cp = 0xfffd;
          }
          base::AppendRune(out, cp);
          break;
        }
        default:
          return Fail(bad("bad escape"));
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

// A missing key and a value of another type both give the empty string, so callers cannot tell
// them apart. `n` may be of any kind, since `Get` answers null for what is no object.
std::string str(const Node& n, std::string_view key) {
  const Node* v = n.Get(key);
  return v && v->kind == Node::kString ? v->s : std::string();
}

// Takes null or a value that is no list as an empty list and drops the elements that are not
// strings: `["a",1,"b"]` gives `a` and `b`. Order and repeats are kept.
std::vector<std::string> strings(const Node* list) {
  std::vector<std::string> out;
  if (!list || list->kind != Node::kList) return out;
  for (const Node& e : list->arr) {
    if (e.kind == Node::kString) out.push_back(e.s);
  }
  return out;
}

// The shared test of `ListPending`, `Confirm` and `Reject` for what is still open. The match is
// exact, and an entry that is no object is passed over rather than reported.
bool isDraft(const Node& item) {
  if (item.kind != Node::kObject) return false;
  const Node* s = item.Get("status");
  return s && s->kind == Node::kString && s->s == "draft";
}

// On success the root is an object whose `contracts` is a list, and the callers dereference
// `Get("contracts")` on the strength of that. A missing file gets its own error because
// `ListPending` and `StatusOf` treat it differently from an unreadable one.
Result<Node> load(const std::string& folder) {
  auto text = base::ReadFileBeneath(folder, kFile, kFileLimit);
  if (!text) {
    if (Is(text.error(), ErrNotExist)) return Fail(Error(ErrNoFile));
    return Fail(text.error());
  }
  auto root = Parse(*text);
  if (!root) return root;
  const Node* list = root->kind == Node::kObject ? root->Get("contracts") : nullptr;
  if (!list || list->kind != Node::kList) return Fail(Error(ErrNoList));
  return root;
}

// The layout of the old file is replaced by two-space indentation and a final line feed; values,
// key order and number texts stay. The directory is opened beneath `folder` first and the file is
// written relative to that descriptor, so the path is not resolved a second time.
Result<> save(const std::string& folder, const Node& root) {
  std::string text;
  Write(root, text, "  ");
  text += '\n';
  auto dir = base::OpenBeneath(folder, kDir, O_RDONLY | O_DIRECTORY);
  if (!dir) return Fail(dir.error());
  return base::WriteFileAt(dir->get(), "contracts.json", text, 0644);
}

}  // namespace

// ---- the tree ----

const Node* Node::Get(std::string_view key) const {
  // `keys[i]` belongs to `vals[i]`, and both vectors must grow together. The pointer returned
  // points into `vals`, so a later `Set` that appends a key can leave it dangling.
  if (kind != kObject) return nullptr;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return &vals[i];
  }
  return nullptr;
}

Node* Node::Get(std::string_view key) { return const_cast<Node*>(std::as_const(*this).Get(key)); }

// `kind` must be `kObject` before the first call. On another kind `Get` finds nothing, and the
// same key would be appended again each time.
void Node::Set(std::string_view key, Node v) {
  if (Node* have = Get(key)) {
    *have = std::move(v);
    return;
  }
  keys.emplace_back(key);
  vals.push_back(std::move(v));
}

Node Node::String(std::string v) {
  Node n;
  n.kind = kString;
  n.s = std::move(v);
  return n;
}

Node Node::Number(std::string text) {
  Node n;
  n.kind = kNumber;
  n.s = std::move(text);
  return n;
}

Result<Node> Parse(std::string_view text) { return Parser(text).Document(); }

// The characters a string literal writes as a backslash and one letter.
constexpr std::pair<int, std::string_view> kShortEscapes[] = {
    {'\b', "\\b"}, {'\t', "\\t"}, {'\n', "\\n"}, {'\f', "\\f"}, {'\r', "\\r"}, {'"', "\\\""}, {'\\', "\\\\"}};

// Escapes no more than JSON.stringify does: `/`, `<`, `&` and U+2028 pass through as they are.
// `base::Marshal` escapes more, so the two outputs are not interchangeable where text is compared
// or hashed.
std::string QuoteJS(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    // A byte that starts no valid sequence is U+FFFD, one byte long.
    const auto [cp, n] = base::DecodeRune(s.substr(i));
    const auto* esc = std::find_if(std::begin(kShortEscapes), std::end(kShortEscapes),
                                   [cp](const auto& e) { return static_cast<char32_t>(e.first) == cp; });
    if (cp == base::kRuneError) {
      out += "\xef\xbf\xbd";
    } else if (esc != std::end(kShortEscapes)) {
      out += esc->second;
    } else if (cp < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[cp >> 4];
      out += kHex[cp & 0xf];
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

// Appends to `out`. `indent` is the step per level and `prefix` the indentation of the line `n`
// starts on: items stand at `prefix` plus one step, and the closing bracket returns to `prefix`.
// An empty `indent` gives the compact form, without line feeds or a space after the colon.
void Write(const Node& n, std::string& out, std::string_view indent, const std::string& prefix) {
  switch (n.kind) {
    case Node::kNull: out += "null"; return;
    case Node::kBool: out += n.b ? "true" : "false"; return;
    case Node::kNumber: out += n.s; return;
    case Node::kString: out += QuoteJS(n.s); return;
    default: break;
  }
  const bool list = n.kind == Node::kList;
  const size_t count = list ? n.arr.size() : n.keys.size();
  // Without this an indented empty list would be spread over two lines.
  if (count == 0) {
    out += list ? "[]" : "{}";
    return;
  }
  const std::string inner = prefix + std::string(indent);
  out += list ? '[' : '{';
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    if (!indent.empty()) {
      out += '\n';
      out += inner;
    }
    if (!list) {
      out += QuoteJS(n.keys[i]);
      out += indent.empty() ? ":" : ": ";
    }
    Write(list ? n.arr[i] : n.vals[i], out, indent, inner);
  }
  if (!indent.empty()) {
    out += '\n';
    out += prefix;
  }
  out += list ? ']' : '}';
}

// Comparing the UTF-8 bytes would sort by code point, which differs above U+FFFF. U+1F600 becomes
// the units d83d de00, and d83d is less than fffd, so it sorts before U+FFFD although its code
// point is larger.
bool LessUTF16(std::string_view a, std::string_view b) {
  auto units = [](std::string_view s) {
    std::u16string u;
    for (size_t i = 0; i < s.size();) {
      const auto [cp, n] = base::DecodeRune(s.substr(i));
      if (cp >= 0x10000) {
        u += static_cast<char16_t>(0xd800 + ((cp - 0x10000) >> 10));
        u += static_cast<char16_t>(0xdc00 + ((cp - 0x10000) & 0x3ff));
      } else {
        u += static_cast<char16_t>(cp);
      }
      i += n;
    }
    return u;
  };
  return units(a) < units(b);
}

// ---- contracts ----

Pending PendingOf(const Node& c) {
  // Reads leniently: a field of the wrong type keeps its default, and nothing is reported.
  Pending p;
  p.ID = str(c, "id");
  p.Lang = str(c, "lang");
  if (const Node* sig = c.Get("signature"); sig && sig->kind == Node::kObject) {
    p.Name = str(*sig, "name");
    // An object without `params` gives an empty list here, while a contract without a signature
    // object leaves `Params` absent. `ToJSON` with `null_params` shows that difference.
    p.Params = strings(sig->Get("params"));
    if (const Node* r = sig->Get("returns"); r && r->kind == Node::kString) p.Returns = r->s;
    if (const Node* a = sig->Get("async"); a && a->kind == Node::kBool) p.Async = a->b;
  }
  p.Requires = strings(c.Get("requires"));
  p.Forbids = strings(c.Get("forbids"));
  p.Invariants = strings(c.Get("invariants"));
  p.SourceFile = str(c, "sourceFile");
  p.TicketID = str(c, "ticketId");
  p.Supersedes = str(c, "supersedes");
  if (const Node* at = c.Get("createdAt"); at && at->kind == Node::kNumber) {
    // Whole numbers alone are taken. A `createdAt` of `1.7e12` leaves 0, and `ToJSON` then omits
    // the key.
    if (auto v = base::ParseInt(at->s, 10, 64)) p.CreatedAt = *v;
  }
  return p;
}

Json ToJSON(const Pending& p, bool null_params) {
  Json params = p.Params ? Json(*p.Params) : (null_params ? Json() : Json::array());
  Json j = Json::object({{"id", p.ID},
                         {"name", p.Name},
                         {"lang", p.Lang},
                         {"params", std::move(params)},
                         {"returns", p.Returns ? Json(*p.Returns) : Json()},
                         {"async", p.Async},
                         {"requires", Json(p.Requires)},
                         {"forbids", Json(p.Forbids)},
                         {"invariants", Json(p.Invariants)}});
  if (!p.SourceFile.empty()) j["sourceFile"] = p.SourceFile;
  if (!p.TicketID.empty()) j["ticketId"] = p.TicketID;
  if (!p.Supersedes.empty()) j["supersedes"] = p.Supersedes;
  if (p.CreatedAt != 0) j["createdAt"] = p.CreatedAt;
  return j;
}

// Builds the text that is hashed, with keys in a fixed order whatever their order in the file. Id,
// status, times and an earlier hash are left out, so confirming a contract does not change its
// hash. An absent `lang` or signature key stays absent, but `signature` and the three lists are
// written even when empty.
std::string Canonical(const Node& c) {
  Node out;
  out.kind = Node::kObject;
  if (const Node* lang = c.Get("lang")) out.Set("lang", *lang);
  Node sig;
  sig.kind = Node::kObject;
  if (const Node* s = c.Get("signature"); s && s->kind == Node::kObject) {
    // The values are copied whole, so the order of `params` counts towards the hash.
    for (std::string_view k : {"name", "params", "returns", "async"}) {
      if (const Node* v = s->Get(k)) sig.Set(k, *v);
    }
  }
  out.Set("signature", std::move(sig));
  for (std::string_view k : {"requires", "forbids", "invariants"}) {
    std::vector<std::string> items;
    std::set<std::string> seen;
    for (auto& s : strings(c.Get(k))) {
      // The set takes its own copy before the string is moved. `["b > 0","a > 0","a > 0"]` keeps
      // two items, which the sort below puts as `a > 0`, `b > 0`.
      if (seen.insert(s).second) items.push_back(std::move(s));
    }
    // Strings that differ in invalid bytes alone compare as equal, since each such byte decodes to
    // U+FFFD. The stable sort then keeps their file order, so the text stays the same from run to
    // run.
    std::stable_sort(items.begin(), items.end(), [](const std::string& a, const std::string& b) { return LessUTF16(a, b); });
    Node list;
    list.kind = Node::kList;
    for (auto& s : items) list.arr.push_back(Node::String(std::move(s)));
    out.Set(k, std::move(list));
  }
  std::string text;
  // Any change to this output, even one space, changes the hash of every contract.
  Write(out, text, "");
  return text;
}

std::string Hash(const Node& c) { return base::Sha256Hex(Canonical(c)); }

// Judges the file more strictly than `load`: an entry that is neither an object nor null, or a
// status that is no string, marks the whole file broken, while `ListPending` skips such entries. A
// broken file reports zero for both counts, because a fresh `Count` is returned. A missing file is
// not broken.
Count CountIn(const std::string& folder) {
  auto text = base::ReadFileBeneath(folder, kFile, kFileLimit);
  if (!text) return Is(text.error(), ErrNotExist) ? Count{} : Count{.broken = true};
  auto j = base::Unmarshal(*text);
  if (!j || !(j->is_object() || j->is_null())) return Count{.broken = true};
  const Json* list = j->find("contracts");
  if (!list || list->is_null() || !list->is_array()) return Count{.broken = true};
  Count c;
  for (const Json& item : list->as_array()) {
    if (item.is_null()) continue;
    if (!item.is_object()) return Count{.broken = true};
    const Json* s = item.find("status");
    if (s && !s->is_null() && !s->is_string()) return Count{.broken = true};
    const std::string status = s && s->is_string() ? s->as_string() : "";
    if (status == "draft") ++c.drafts;
    if (status == "confirmed") ++c.confirmed;
  }
  return c;
}

Result<std::vector<Pending>> ListPending(const std::string& folder) {
  auto root = load(folder);
  if (!root) {
    if (Is(root.error(), ErrNoFile)) return std::vector<Pending>{};
    return Fail(root.error());
  }
  std::vector<Pending> out;
  for (const Node& item : root->Get("contracts")->arr) {
    if (isDraft(item)) out.push_back(PendingOf(item));
  }
  return out;
}

// The lock covers reading as well as writing; otherwise two requests could load the same text and
// the later save would undo the earlier one. An id shared by several drafts confirms each of them,
// and ids that match nothing are ignored as long as some draft matched.
ConfirmResult Confirm(const std::string& folder, const std::vector<std::string>& ids, bool all, int64_t now_ms) {
  std::lock_guard lock(contractsLock());
  ConfirmResult res;
  auto root = load(folder);
  if (!root) {
    res.error = root.error();
    return res;
  }
  const std::set<std::string, std::less<>> named(ids.begin(), ids.end());
  for (Node& item : root->Get("contracts")->arr) {
    if (!isDraft(item)) continue;
    const std::string id = str(item, "id");
    if (!all && !named.contains(id)) continue;
    item.Set("status", Node::String("confirmed"));
    item.Set("confirmedAt", Node::Number(std::to_string(now_ms)));
    std::string hash = Hash(item);
    item.Set("contractHash", Node::String(hash));
    // Looked up after the three `Set` calls, since appending a key can move the values and would
    // invalidate an earlier pointer.
    const Node* sig = item.Get("signature");
    res.confirmed.push_back({id, sig && sig->kind == Node::kObject ? str(*sig, "name") : "", std::move(hash)});
  }
  // Returns before `save`, so a request that matches no draft leaves the file untouched.
  if (res.confirmed.empty()) {
    res.error = Error(ErrNoDraft);
    return res;
  }
  // When saving fails, `confirmed` is still filled, so callers must look at `error` first.
  if (auto saved = save(folder, *root); !saved) res.error = saved.error();
  return res;
}

RejectResult Reject(const std::string& folder, std::string_view id, std::string_view reason, std::string_view by,
                    int64_t now_ms) {
  std::lock_guard lock(contractsLock());
  RejectResult res;
  auto root = load(folder);
  if (!root) {
    res.error = root.error();
    return res;
  }
  auto& list = root->Get("contracts")->arr;
  // Takes the first of several drafts with this id; the others remain for later calls. The
  // iterator stays valid down to the `erase`, as nothing else changes the list.
  auto it = std::find_if(list.begin(), list.end(), [&](const Node& n) { return isDraft(n) && str(n, "id") == id; });
  if (it == list.end()) {
    res.error = Error(ErrNoDraft);
    return res;
  }
  Json rej = ToJSON(PendingOf(*it), true);
  rej["reason"] = std::string(reason);
  rej["by"] = std::string(by);
  rej["at"] = now_ms;
  res.rejection = rej;
  const std::string line = base::Marshal(rej);
  // Read access too, to see whether a torn last line needs a line feed: a
  // rejection written after one a killed writer left must not be glued to
  // it. A log that may only be written is appended to as it stands.
  auto fd = base::OpenBeneath(folder, kRejected, O_RDWR | O_APPEND | O_CREAT, 0644);
  if (!fd && Is(fd.error(), ErrPermission)) fd = base::OpenBeneath(folder, kRejected, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (!fd) {
    res.error = fd.error();
    return res;
  }
  std::optional<Error> write_err;
  if (auto wrote = base::AppendLineAt(fd->get(), kRejected, line); !wrote) write_err = wrote.error();
  // Some file systems report a failed write as late as the close, so its result counts as a write
  // error and the draft is kept.
  if (fd->Close() != 0) {
    Error close_err = ErrnoError("close", std::string(kRejected), errno);
    write_err = write_err ? Wrap(close_err, write_err->Message()) : close_err;
  }
  if (write_err) {
    res.error = *write_err;
    return res;
  }
  // Removal comes after the log line is written. If the save then fails, the rejection is logged
  // and the draft is still in the file, but nothing is lost.
  list.erase(it);
  if (auto saved = save(folder, *root); !saved) res.error = saved.error();
  return res;
}

// A contracts file without its list, a parse error and a failed write all end in the last line.
std::pair<int, std::string_view> StatusOf(const Error& err) {
  if (Is(err, ErrNoDraft)) return {404, "not_a_draft"};
  if (Is(err, ErrNoFile)) return {404, "no_contracts"};
  return {500, "contracts_unreadable"};
}

}  // namespace qvl::features::agents::contracts
