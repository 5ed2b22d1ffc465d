#include "runner/internal/foundation/journal/event.hpp"

#include "platform/base/json_map.hpp"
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

// The journal's messages name the innermost field and the Go type it
// holds ("json: cannot unmarshal into field line of type int64"); a bad
// element of a list of text names the list's type, a bad record the record.
Error Mismatch(const base::Mismatch& m) {
  if (m.Field().empty()) return Error("json: cannot unmarshal a non-object into an event");
  const bool record = m.Want().kind == base::JsonType::Kind::kRecord;
  return Errorf("json: cannot unmarshal into field {} of type {}", m.Field(),
                m.InElement() && !record ? m.FieldType() : m.WantName());
}

// As the journal's readers have always matched keys: an exact key first,
// else one that differs only in ASCII letter case, the last such duplicate
// winning; unknown keys are ignored. Lines from other writers may carry
// whole numbers as floats. A null record inside a list is refused.
constexpr base::MapRules kRules{.pick = base::MapRules::Pick::kExactFirst,
                                .null_record = false,
                                .whole_floats = true,
                                .mismatch = &Mismatch};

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

Result<> FromJSON(const base::Json& v, Anchor& a) {
  base::ObjectMapper m(v, "Anchor", kRules);
  m.Map("kind", a.Kind).Map("path", a.Path).Map("line", a.Line).Map("selector", a.Selector).Map("url", a.URL);
  m.Map("text", a.Text).Map("nodeId", a.NodeID).Map("ref", a.Ref);
  return m.Done();
}

Result<> FromJSON(const base::Json& v, journal::Ref& r) {
  base::ObjectMapper m(v, "Ref", kRules);
  m.Map("path", r.Path).Map("offset", r.Offset).Map("runId", r.RunID);
  return m.Done();
}

Result<> FromJSON(const base::Json& v, DecisionBody& d) {
  base::ObjectMapper m(v, "DecisionBody", kRules);
  m.Map("why", d.Why).Map("alternatives", d.Alternatives).Map("risks", d.Risks).Map("role", d.Role);
  m.Map("task", d.Task).Map("commit", d.Commit);
  return m.Done();
}

Result<> FromJSON(const base::Json& v, ParkShell& s) {
  base::ObjectMapper m(v, "ParkShell", kRules);
  m.Map("cmd", s.Cmd).Map("label", s.Label).Map("resume", s.Resume);
  return m.Done();
}

Result<> FromJSON(const base::Json& v, ParkBody& p) {
  base::ObjectMapper m(v, "ParkBody", kRules);
  m.Map("head", p.Head).Map("commits", p.Commits).Map("dirty", p.Dirty).Map("open", p.Open);
  m.Map("shells", p.Shells, "[]ParkShell").Map("next", p.Next).Map("resumedAt", p.ResumedAt);
  m.Map("upstream", p.Upstream).Map("ahead", p.Ahead).Map("behind", p.Behind).Map("untracked", p.Untracked);
  m.Map("claims", p.Claims);
  return m.Done();
}

Result<> FromJSON(const base::Json& v, WorkBody& w) {
  base::ObjectMapper m(v, "WorkBody", kRules);
  m.Map("session", w.Session).Map("task", w.Task).Map("machine", w.Machine);
  return m.Done();
}

Result<> FromJSON(const base::Json& v, Event& ev) {
  base::ObjectMapper m(v, "Event", kRules);
  m.Map("id", ev.ID).Map("at", ev.At).Map("source", ev.Source).Map("kind", ev.Kind).Map("project", ev.Project);
  m.Map("projectPath", ev.ProjectPath).Map("branch", ev.Branch).Map("anchors", ev.Anchors, "[]Anchor");
  m.Map("title", ev.Title).Map("body", ev.Body).Map("ref", ev.Ref).Map("status", ev.Status);
  m.Map("surface", ev.Surface).Map("actor", ev.Actor).Map("decision", ev.Decision).Map("park", ev.Park);
  m.Map("work", ev.Work);
  return m.Done();
}

Result<> IDFromJSON(const base::Json& v, std::string& id) {
  id.clear();
  base::ObjectMapper m(v, "Event", kRules);
  m.Map("id", id);
  return m.Done();
}

namespace {

// The keys of each record of an event, and the record each key holds (for
// the keys that hold one, or a list of them).
struct Shape {
  struct Key {
    std::string_view name;
    const Shape* holds = nullptr;
  };
  std::vector<Key> keys;
};

const Shape kAnchorShape{{{"kind"}, {"path"}, {"line"}, {"selector"}, {"url"}, {"text"}, {"nodeId"}, {"ref"}}};
const Shape kRefShape{{{"path"}, {"offset"}, {"runId"}}};
const Shape kDecisionShape{{{"why"}, {"alternatives"}, {"risks"}, {"role"}, {"task"}, {"commit"}}};
const Shape kParkShellShape{{{"cmd"}, {"label"}, {"resume"}}};
const Shape kParkShape{{{"head"}, {"commits"}, {"dirty"}, {"open"}, {"shells", &kParkShellShape}, {"next"},
                        {"resumedAt"}, {"upstream"}, {"ahead"}, {"behind"}, {"untracked"}, {"claims"}}};
const Shape kWorkShape{{{"session"}, {"task"}, {"machine"}}};
const Shape kEventShape{{{"id"}, {"at"}, {"source"}, {"kind"}, {"project"}, {"projectPath"}, {"branch"},
                         {"anchors", &kAnchorShape}, {"title"}, {"body"}, {"ref", &kRefShape}, {"status"},
                         {"surface"}, {"actor"}, {"decision", &kDecisionShape}, {"park", &kParkShape},
                         {"work", &kWorkShape}}};

// The first key of `v` (and of the records inside it) that `shape` does
// not name, matched as the reader matches keys (regardless of ASCII letter
// case). Values of the wrong type are left for the reader to refuse.
Result<> KnownKeys(const base::Json& v, const Shape& shape, int depth) {
  if (depth > base::kMaxRecordDepth || !v.is_object()) return Ok();
  for (const auto& [key, value] : v.items()) {
    const Shape::Key* known = nullptr;
    for (const Shape::Key& k : shape.keys) {
      if (base::EqualFoldASCII(k.name, key)) {
        known = &k;
        break;
      }
    }
    if (known == nullptr) return Fail(base::UnknownField(key));
    if (known->holds == nullptr) continue;
    if (value.is_array()) {
      for (const base::Json& item : value.as_array()) {
        if (auto r = KnownKeys(item, *known->holds, depth + 1); !r) return r;
      }
    } else if (auto r = KnownKeys(value, *known->holds, depth + 1); !r) {
      return r;
    }
  }
  return Ok();
}

}  // namespace

Result<Event> FromJSONStrict(const base::Json& v) {
  if (auto r = KnownKeys(v, kEventShape, 0); !r) return Fail(r.error());
  return FromJSON(v);
}

Result<Event> FromJSON(const base::Json& v) {
  Event ev;
  if (auto r = FromJSON(v, ev); !r) return Fail(r.error());
  return ev;
}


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
