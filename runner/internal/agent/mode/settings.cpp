// The tool gate's entry in a project's Claude Code settings: read, spliced
// into the file's text in place, and written back beneath the repository
// root.
#include <fcntl.h>

#include <optional>
#include <utility>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_scan.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/agent/mode/command.hpp"

namespace qvl::mode {

namespace {

using base::Json;

// A settings file is a few KiB; a file past this is not one to edit.
constexpr size_t kMaxSettingsFile = size_t{4} << 20;

constexpr std::string_view kGateLine =
    R"(out=$(qvl claude gate --hook 2>/dev/null) || exit 0; case "$out" in '{'*) printf '%s\n' "$out";; esac; exit 0)";

std::string encode(const Json& v) {
  return base::Marshal(base::SortKeys(v), base::MarshalOptions{.escape_html = false, .indent = 2});
}

// The whole object as the file is written when there is nothing to keep.
std::string encodeFile(const Json& doc) { return encode(doc) + "\n"; }

// ---- editing JSON text known to be valid (it decoded) ----

using Item = base::JSONItem;
using Container = base::JSONContainer;

// The last member named `key`: the one a decoder keeps.
const Item* member(const Container& c, std::string_view key) { return base::LastJSONMember(c.items, key); }

// The white space that opens the line holding `pos`, when nothing but
// white space stands before `pos` on it.
std::optional<std::string> lineIndent(std::string_view t, size_t pos) {
  size_t start = pos;
  while (start > 0 && t[start - 1] != '\n') --start;
  const std::string_view lead = t.substr(start, pos - start);
  if (lead.find_first_not_of(" \t") != std::string_view::npos) return std::nullopt;
  return std::string(lead);
}

std::string indentOf(std::string_view t, size_t pos) { return lineIndent(t, pos).value_or(""); }

// `v` encoded, every line after the first shifted by `indent`.
std::string encodeAt(const Json& v, std::string_view indent) {
  std::string out;
  for (char c : encode(v)) {
    out += c;
    if (c == '\n') out += indent;
  }
  return out;
}

// The text with the region inside `c` rebuilt from `pieces` (each a whole
// member or element). The white space after the opening bracket, before
// the closing one and between items is the file's own.
std::string rebuild(std::string_view t, const Container& c, const std::vector<std::string>& pieces) {
  const std::string head(t.substr(0, c.open + 1));
  const std::string tail(t.substr(c.close));
  if (pieces.empty()) return head + tail;
  std::string lead, trail, sep;
  if (c.items.empty()) {
    const std::string outer = indentOf(t, c.open);
    lead = "\n" + outer + "  ";
    trail = "\n" + outer;
    sep = ",\n" + outer + "  ";
  } else {
    lead = std::string(t.substr(c.open + 1, c.items.front().begin - c.open - 1));
    trail = std::string(t.substr(c.items.back().value_end, c.close - c.items.back().value_end));
    if (c.items.size() > 1) {
      sep = std::string(t.substr(c.items[0].value_end, c.items[1].begin - c.items[0].value_end));
    } else if (auto ind = lineIndent(t, c.items.front().begin)) {
      sep = ",\n" + *ind;
    } else {
      sep = ", ";
    }
  }
  std::string out = head + lead;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += sep;
    out += pieces[i];
  }
  return out + trail + tail;
}

// The text of item `it`: a whole member or element.
std::string_view pieceOf(std::string_view t, const Item& it) { return t.substr(it.begin, it.value_end - it.begin); }

// The items of `c`, each as `pieceOf` gives it, but for `skip`.
std::vector<std::string> piecesOf(std::string_view t, const Container& c, const Item* skip = nullptr) {
  std::vector<std::string> out;
  for (const auto& it : c.items) {
    if (&it != skip) out.emplace_back(pieceOf(t, it));
  }
  return out;
}

// The indentation a new item of `c` takes.
std::string itemIndent(std::string_view t, const Container& c) {
  if (!c.items.empty()) return indentOf(t, c.items.back().begin);
  return indentOf(t, c.open) + "  ";
}

std::string memberText(std::string_view key, const Json& v, std::string_view indent) {
  std::string out;
  base::AppendJSONString(out, key, false);
  return out + ": " + encodeAt(v, indent);
}

// The text with `c` holding one more item, `make` building it at the
// indentation it gets.
template <typename Make>
std::string appendItem(std::string_view t, const Container& c, Make make) {
  std::vector<std::string> pieces = piecesOf(t, c);
  pieces.push_back(make(itemIndent(t, c)));
  return rebuild(t, c, pieces);
}

std::string replaceValue(std::string_view t, const Item& it, const Json& v) {
  return std::string(t.substr(0, it.value_begin)) + encodeAt(v, indentOf(t, it.begin)) +
         std::string(t.substr(it.value_end));
}

// The document the edit must read back as; the text is kept only when it
// does, else the whole object is written afresh.
std::string checked(std::string text, const Json& want) {
  auto back = base::Unmarshal(text);
  if (back && back->is_object() && base::Marshal(base::SortKeys(*back)) == base::Marshal(base::SortKeys(want))) {
    return text;
  }
  return encodeFile(want);
}

Json withGateDoc(Json doc) {
  const Json* hooks = doc.find("hooks");
  Json h = hooks != nullptr && hooks->is_object() ? *hooks : Json::object();
  const Json* pre = h.find("PreToolUse");
  Json list = pre != nullptr && pre->is_array() ? *pre : Json::array();
  list.push_back(GateEntry());
  h["PreToolUse"] = std::move(list);
  doc["hooks"] = std::move(h);
  return doc;
}

}  // namespace

Json GateEntry() {
  Json hook = Json::object({{"command", std::string(kGateLine)}, {"timeout", 3}, {"type", "command"}});
  return Json::object({{"hooks", Json::array({std::move(hook)})}, {"matcher", "*"}});
}

bool IsOurs(const Json& entry) {
  if (!entry.is_object()) return false;
  const Json* hooks = entry.find("hooks");
  if (hooks == nullptr || !hooks->is_array()) return false;
  for (const Json& h : hooks->as_array()) {
    if (!h.is_object()) continue;
    const Json* cmd = h.find("command");
    if (cmd != nullptr && cmd->is_string() && base::Contains(cmd->as_string(), kGateMark)) return true;
  }
  return false;
}

Result<Settings> ParseSettings(std::string_view path, std::string text) {
  if (base::TrimSpace(text).empty()) return Settings{};
  auto parsed = base::Unmarshal(text);
  if (!parsed) {
    return Fail(Errorf("{} does not parse as JSON ({}); it was left as it is", path, parsed.error().Message()));
  }
  // A null, a list or a word holds no settings to keep, and an object
  // written over it would lose what the person put there.
  if (!parsed->is_object()) {
    return Fail(Errorf("{} does not parse as JSON (it holds no object); it was left as it is", path));
  }
  return Settings{.Text = std::move(text), .Doc = std::move(*parsed)};
}

Result<Settings> ReadSettings(std::string_view root, std::string_view rel) {
  auto data = base::ReadFileBeneath(root, rel, kMaxSettingsFile);
  if (!data) {
    if (Is(data.error(), ErrNotExist)) return Settings{};
    return Fail(data.error());
  }
  return ParseSettings(base::Join(root, rel), std::move(*data));
}

bool GateInstalled(std::string_view root, std::string_view rel) {
  auto s = ReadSettings(root, rel);
  return s && HoldsGate(s->Doc);
}

bool HoldsGate(const Json& doc) {
  const Json* hooks = doc.find("hooks");
  const Json* pre = hooks != nullptr && hooks->is_object() ? hooks->find("PreToolUse") : nullptr;
  if (pre == nullptr || !pre->is_array()) return false;
  for (const Json& e : pre->as_array()) {
    if (IsOurs(e)) return true;
  }
  return false;
}

std::string WithGate(const Settings& s) {
  const Json want = withGateDoc(s.Doc);
  if (s.Text.empty()) return encodeFile(want);
  const std::string_view t = s.Text;
  const Container top = base::ScanJSONContainer(t, base::SkipJSONSpace(t, 0));
  const Item* hooks = member(top, "hooks");
  std::string text;
  if (hooks == nullptr) {
    const Json fresh = Json::object({{"PreToolUse", Json::array({GateEntry()})}});
    text = appendItem(t, top, [&](const std::string& ind) { return memberText("hooks", fresh, ind); });
  } else if (t[hooks->value_begin] != '{') {
    text = replaceValue(t, *hooks, want["hooks"]);
  } else {
    const Container inner = base::ScanJSONContainer(t, hooks->value_begin);
    const Item* pre = member(inner, "PreToolUse");
    if (pre == nullptr) {
      text = appendItem(t, inner, [&](const std::string& ind) {
        return memberText("PreToolUse", Json::array({GateEntry()}), ind);
      });
    } else if (t[pre->value_begin] != '[') {
      text = replaceValue(t, *pre, Json::array({GateEntry()}));
    } else {
      const Container list = base::ScanJSONContainer(t, pre->value_begin);
      text = appendItem(t, list, [&](const std::string& ind) { return encodeAt(GateEntry(), ind); });
    }
  }
  return checked(std::move(text), want);
}

std::string WithoutGate(const Settings& s) {
  const Json* hooks = s.Doc.find("hooks");
  const Json* pre = hooks != nullptr && hooks->is_object() ? hooks->find("PreToolUse") : nullptr;
  if (pre == nullptr || !pre->is_array()) return "";
  Json kept = Json::array();
  for (const Json& e : pre->as_array()) {
    if (!IsOurs(e)) kept.push_back(e);
  }
  if (kept.as_array().size() == pre->as_array().size()) return "";
  Json want = s.Doc;
  Json h = *hooks;
  if (kept.as_array().empty()) {
    (void)h.erase("PreToolUse");
  } else {
    h["PreToolUse"] = kept;
  }
  if (h.as_object().empty()) {
    (void)want.erase("hooks");
  } else {
    want["hooks"] = std::move(h);
  }

  const std::string_view t = s.Text;
  const Container top = base::ScanJSONContainer(t, base::SkipJSONSpace(t, 0));
  const Item* hooks_at = member(top, "hooks");
  std::string text;
  if (hooks_at != nullptr && t[hooks_at->value_begin] == '{') {
    const Container inner = base::ScanJSONContainer(t, hooks_at->value_begin);
    const Item* pre_at = member(inner, "PreToolUse");
    if (pre_at != nullptr && t[pre_at->value_begin] == '[') {
      const Container list = base::ScanJSONContainer(t, pre_at->value_begin);
      std::vector<std::string> elements;
      for (const auto& it : list.items) {
        auto v = base::Unmarshal(pieceOf(t, it));
        if (!v || !IsOurs(*v)) elements.emplace_back(pieceOf(t, it));
      }
      if (!elements.empty()) {
        text = rebuild(t, list, elements);
      } else {
        // The list goes; and the hooks object with it when nothing else is in it.
        const std::vector<std::string> others = piecesOf(t, inner, pre_at);
        text = !others.empty() ? rebuild(t, inner, others) : rebuild(t, top, piecesOf(t, top, hooks_at));
      }
    }
  }
  return checked(std::move(text), want);
}

}  // namespace qvl::mode
