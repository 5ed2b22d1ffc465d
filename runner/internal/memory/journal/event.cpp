#include "runner/internal/memory/journal/event.hpp"



#include "platform/base/text.hpp"
#include "platform/base/time.hpp"

namespace qvl::journal {

namespace {

using base::Json;

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

Error Invalid(std::string_view rule) { return Wrap(Error(ErrInvalid), rule); }

bool IsRFC3339(std::string_view s) { return base::ParseRFC3339(s).has_value(); }

void PutIf(Json& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}
void PutIf(Json& o, const char* key, int64_t v) {
  if (v != 0) o[key] = v;
}
void PutIf(Json& o, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) o[key] = v;
}

Json AnchorJSON(const Anchor& a) {
  Json o = Json::object();
  o["kind"] = a.Kind;
  PutIf(o, "path", a.Path);
  PutIf(o, "line", a.Line);
  PutIf(o, "selector", a.Selector);
  PutIf(o, "url", a.URL);
  PutIf(o, "text", a.Text);
  PutIf(o, "nodeId", a.NodeID);
  PutIf(o, "ref", a.Ref);
  return o;
}

Json RefJSON(const Ref& r) {
  Json o = Json::object();
  PutIf(o, "path", r.Path);
  PutIf(o, "offset", r.Offset);
  PutIf(o, "runId", r.RunID);
  return o;
}

Json DecisionJSON(const DecisionBody& d) {
  Json o = Json::object();
  o["why"] = d.Why;
  o["alternatives"] = d.Alternatives;
  PutIf(o, "risks", d.Risks);
  PutIf(o, "role", d.Role);
  PutIf(o, "task", d.Task);
  PutIf(o, "commit", d.Commit);
  return o;
}

Json ShellJSON(const ParkShell& s) {
  Json o = Json::object();
  PutIf(o, "cmd", s.Cmd);
  PutIf(o, "label", s.Label);
  PutIf(o, "resume", s.Resume);
  return o;
}

Json ParkJSON(const ParkBody& p) {
  Json o = Json::object();
  PutIf(o, "head", p.Head);
  PutIf(o, "commits", p.Commits);
  PutIf(o, "dirty", p.Dirty);
  PutIf(o, "open", p.Open);
  if (!p.Shells.empty()) {
    Json shells = Json::array();
    for (const auto& s : p.Shells) shells.push_back(ShellJSON(s));
    o["shells"] = std::move(shells);
  }
  PutIf(o, "next", p.Next);
  PutIf(o, "resumedAt", p.ResumedAt);
  PutIf(o, "upstream", p.Upstream);
  PutIf(o, "ahead", p.Ahead);
  PutIf(o, "behind", p.Behind);
  PutIf(o, "untracked", p.Untracked);
  PutIf(o, "claims", p.Claims);
  return o;
}

Json WorkJSON(const WorkBody& w) {
  Json o = Json::object();
  o["session"] = w.Session;
  PutIf(o, "task", w.Task);
  PutIf(o, "machine", w.Machine);
  return o;
}

// The field names are ASCII, and no other letter folds to an ASCII one
// within the same number of bytes, so ASCII folding is enough here.
bool AsciiEqualFold(std::string_view a, std::string_view b) {
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Decoding, as the journal's readers have always matched keys: an exact key
// first, else one that differs only in letter case; the last duplicate wins.
const Json* Key(const Json& obj, std::string_view name) {
  const Json* exact = nullptr;
  const Json* folded = nullptr;
  for (const auto& [k, value] : obj.items()) {
    if (k == name) {
      exact = &value;
    } else if (k.size() == name.size() && AsciiEqualFold(k, name)) {
      folded = &value;
    }
  }
  const Json* v = exact != nullptr ? exact : folded;
  if (v != nullptr && v->is_null()) return nullptr;
  return v;
}

Error TypeError(std::string_view key, std::string_view want) {
  return Errorf("json: cannot unmarshal into field {} of type {}", key, want);
}

Result<> GetString(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = Key(obj, key);
  if (v == nullptr) return Ok();
  if (!v->is_string()) return Fail(TypeError(key, "string"));
  out = v->as_string();
  return Ok();
}

Result<> GetInt(const Json& obj, std::string_view key, int64_t& out) {
  const Json* v = Key(obj, key);
  if (v == nullptr) return Ok();
  if (v->is_integer()) {
    if (v->is_unsigned() && v->as_uint() > static_cast<uint64_t>(INT64_MAX)) {
      return Fail(TypeError(key, "int64"));
    }
    out = v->as_int();
    return Ok();
  }
  if (v->is_double()) {
    // Whole numbers written with an exponent or a fraction of zero decode.
    double d = v->as_double();
    if (d == static_cast<double>(static_cast<int64_t>(d)) && d >= -9.2e18 && d <= 9.2e18) {
      out = static_cast<int64_t>(d);
      return Ok();
    }
  }
  return Fail(TypeError(key, "int64"));
}

Result<> GetStrings(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  const Json* v = Key(obj, key);
  if (v == nullptr) return Ok();
  if (!v->is_array()) return Fail(TypeError(key, "[]string"));
  out.clear();
  for (const auto& e : v->as_array()) {
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_string()) return Fail(TypeError(key, "[]string"));
    out.push_back(e.as_string());
  }
  return Ok();
}

#define QVL_TRY(expr)                               \
  do {                                              \
    if (auto _r = (expr); !_r) return Fail(_r.error()); \
  } while (0)

Result<Anchor> AnchorFrom(const Json& v) {
  Anchor a;
  if (!v.is_object()) return Fail(TypeError("anchors", "Anchor"));
  QVL_TRY(GetString(v, "kind", a.Kind));
  QVL_TRY(GetString(v, "path", a.Path));
  QVL_TRY(GetInt(v, "line", a.Line));
  QVL_TRY(GetString(v, "selector", a.Selector));
  QVL_TRY(GetString(v, "url", a.URL));
  QVL_TRY(GetString(v, "text", a.Text));
  QVL_TRY(GetString(v, "nodeId", a.NodeID));
  QVL_TRY(GetString(v, "ref", a.Ref));
  return a;
}

Result<ParkShell> ShellFrom(const Json& v) {
  ParkShell s;
  if (!v.is_object()) return Fail(TypeError("shells", "ParkShell"));
  QVL_TRY(GetString(v, "cmd", s.Cmd));
  QVL_TRY(GetString(v, "label", s.Label));
  QVL_TRY(GetString(v, "resume", s.Resume));
  return s;
}

}  // namespace

bool ParkBody::Empty() const {
  return Blank(Next) && Commits.empty() && Dirty.empty() && Open.empty() && Shells.empty();
}

Result<> Event::Validate() const {
  if (Blank(ID)) return Fail(Invalid("id is required"));
  if (Blank(Source)) return Fail(Invalid("source is required"));
  if (Blank(Kind)) return Fail(Invalid("kind is required"));
  if (Blank(Title)) return Fail(Invalid("title is required"));
  if (!IsRFC3339(At)) return Fail(Invalid("at must be RFC3339"));
  if (!Status.empty() && Kind != "note") return Fail(Invalid("status belongs to notes only"));
  if (!Status.empty() && Status != "open" && Status != "doing" && Status != "done" && Status != "dropped") {
    return Fail(Invalid("unknown status"));
  }
  if (!Actor.empty() && Actor != "person" && Actor != "agent" && Actor != "qor") {
    return Fail(Invalid("actor is person, agent or qor"));
  }
  if (Kind == "decision") {
    if (!Decision) return Fail(Invalid("decision body is required"));
    if (Blank(Decision->Why)) return Fail(Invalid("decision.why is required"));
    if (Blank(Decision->Alternatives)) {
      return Fail(Invalid("decision.alternatives is required — a decision without a rejected option is a diff retold"));
    }
    if (FilePaths(Anchors).empty()) {
      return Fail(Invalid("decision needs at least one file anchor — it must explain something"));
    }
  }
  if (Kind == "park") {
    if (!Park) return Fail(Invalid("park body is required"));
    if (Park->Empty()) {
      return Fail(Invalid(
          "park needs something to come back to — a note, a commit, a changed file, an open file or a shell"));
    }
    if (!Park->ResumedAt.empty() && !IsRFC3339(Park->ResumedAt)) {
      return Fail(Invalid("park.resumedAt must be RFC3339"));
    }
  }
  return Ok();
}

std::vector<std::string> FilePaths(const std::vector<Anchor>& anchors) {
  std::vector<std::string> out;
  for (const auto& a : anchors) {
    if (a.Kind == "file" && !Blank(a.Path)) out.push_back(a.Path);
  }
  return out;
}

base::Json ToJSON(const Event& ev) {
  Json o = Json::object();
  o["id"] = ev.ID;
  o["at"] = ev.At;
  o["source"] = ev.Source;
  o["kind"] = ev.Kind;
  PutIf(o, "project", ev.Project);
  PutIf(o, "projectPath", ev.ProjectPath);
  PutIf(o, "branch", ev.Branch);
  if (!ev.Anchors.empty()) {
    Json anchors = Json::array();
    for (const auto& a : ev.Anchors) anchors.push_back(AnchorJSON(a));
    o["anchors"] = std::move(anchors);
  }
  o["title"] = ev.Title;
  PutIf(o, "body", ev.Body);
  if (ev.Ref) o["ref"] = RefJSON(*ev.Ref);
  PutIf(o, "status", ev.Status);
  PutIf(o, "surface", ev.Surface);
  PutIf(o, "actor", ev.Actor);
  if (ev.Decision) o["decision"] = DecisionJSON(*ev.Decision);
  if (ev.Park) o["park"] = ParkJSON(*ev.Park);
  if (ev.Work) o["work"] = WorkJSON(*ev.Work);
  return o;
}

Result<Event> FromJSON(const base::Json& v) {
  if (!v.is_object()) return Fail(Error("json: cannot unmarshal a non-object into an event"));
  Event ev;
  QVL_TRY(GetString(v, "id", ev.ID));
  QVL_TRY(GetString(v, "at", ev.At));
  QVL_TRY(GetString(v, "source", ev.Source));
  QVL_TRY(GetString(v, "kind", ev.Kind));
  QVL_TRY(GetString(v, "project", ev.Project));
  QVL_TRY(GetString(v, "projectPath", ev.ProjectPath));
  QVL_TRY(GetString(v, "branch", ev.Branch));
  if (const Json* anchors = Key(v, "anchors")) {
    if (!anchors->is_array()) return Fail(TypeError("anchors", "[]Anchor"));
    for (const auto& a : anchors->as_array()) {
      auto anchor = AnchorFrom(a);
      if (!anchor) return Fail(anchor.error());
      ev.Anchors.push_back(std::move(*anchor));
    }
  }
  QVL_TRY(GetString(v, "title", ev.Title));
  QVL_TRY(GetString(v, "body", ev.Body));
  if (const Json* ref = Key(v, "ref")) {
    if (!ref->is_object()) return Fail(TypeError("ref", "Ref"));
    journal::Ref r;
    QVL_TRY(GetString(*ref, "path", r.Path));
    QVL_TRY(GetInt(*ref, "offset", r.Offset));
    QVL_TRY(GetString(*ref, "runId", r.RunID));
    ev.Ref = std::move(r);
  }
  QVL_TRY(GetString(v, "status", ev.Status));
  QVL_TRY(GetString(v, "surface", ev.Surface));
  QVL_TRY(GetString(v, "actor", ev.Actor));
  if (const Json* d = Key(v, "decision")) {
    if (!d->is_object()) return Fail(TypeError("decision", "DecisionBody"));
    DecisionBody b;
    QVL_TRY(GetString(*d, "why", b.Why));
    QVL_TRY(GetString(*d, "alternatives", b.Alternatives));
    QVL_TRY(GetString(*d, "risks", b.Risks));
    QVL_TRY(GetString(*d, "role", b.Role));
    QVL_TRY(GetString(*d, "task", b.Task));
    QVL_TRY(GetString(*d, "commit", b.Commit));
    ev.Decision = std::move(b);
  }
  if (const Json* p = Key(v, "park")) {
    if (!p->is_object()) return Fail(TypeError("park", "ParkBody"));
    ParkBody b;
    QVL_TRY(GetString(*p, "head", b.Head));
    QVL_TRY(GetStrings(*p, "commits", b.Commits));
    QVL_TRY(GetStrings(*p, "dirty", b.Dirty));
    QVL_TRY(GetStrings(*p, "open", b.Open));
    if (const Json* shells = Key(*p, "shells")) {
      if (!shells->is_array()) return Fail(TypeError("shells", "[]ParkShell"));
      for (const auto& s : shells->as_array()) {
        auto shell = ShellFrom(s);
        if (!shell) return Fail(shell.error());
        b.Shells.push_back(std::move(*shell));
      }
    }
    QVL_TRY(GetString(*p, "next", b.Next));
    QVL_TRY(GetString(*p, "resumedAt", b.ResumedAt));
    QVL_TRY(GetString(*p, "upstream", b.Upstream));
    QVL_TRY(GetInt(*p, "ahead", b.Ahead));
    QVL_TRY(GetInt(*p, "behind", b.Behind));
    QVL_TRY(GetInt(*p, "untracked", b.Untracked));
    QVL_TRY(GetStrings(*p, "claims", b.Claims));
    ev.Park = std::move(b);
  }
  if (const Json* w = Key(v, "work")) {
    if (!w->is_object()) return Fail(TypeError("work", "WorkBody"));
    WorkBody b;
    QVL_TRY(GetString(*w, "session", b.Session));
    QVL_TRY(GetString(*w, "task", b.Task));
    QVL_TRY(GetString(*w, "machine", b.Machine));
    ev.Work = std::move(b);
  }
  return ev;
}

#undef QVL_TRY

std::string EncodeLine(const Event& ev) {
  std::string line = base::Marshal(ToJSON(ev));
  line.push_back('\n');
  return line;
}

Result<Event> DecodeLine(std::string_view line) {
  // The decoder reads bad bytes inside strings as U+FFFD rather than losing
  // the line.
  auto v = base::Unmarshal(line);
  if (!v) return Fail(Error("journal line is not JSON"));
  return FromJSON(*v);
}

}  // namespace qvl::journal
