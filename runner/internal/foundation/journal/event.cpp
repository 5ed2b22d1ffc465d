#include "runner/internal/foundation/journal/event.hpp"

#include <initializer_list>

#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"

namespace qvl::journal {

namespace {

using base::Json;

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

Error Invalid(std::string_view rule) { return Wrap(Error(ErrInvalid), rule); }

bool IsRFC3339(std::string_view s) { return base::ParseRFC3339(s).has_value(); }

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

// Each record's members, for writing and reading it.

constexpr auto kAnchorFields =
    base::JsonFields(base::Key("kind", &Anchor::Kind), base::OmitEmpty("path", &Anchor::Path),
                     base::OmitEmpty("line", &Anchor::Line), base::OmitEmpty("selector", &Anchor::Selector),
                     base::OmitEmpty("url", &Anchor::URL), base::OmitEmpty("text", &Anchor::Text),
                     base::OmitEmpty("nodeId", &Anchor::NodeID), base::OmitEmpty("ref", &Anchor::Ref));
base::Json ToJSON(const Anchor& x) { return base::EncodeFields(x, kAnchorFields); }
Result<> FromJSON(const base::Json& v, Anchor& x) { return base::DecodeFields(v, x, "Anchor", kAnchorFields, kRules); }

constexpr auto kRefFields =
    base::JsonFields(base::OmitEmpty("path", &journal::Ref::Path), base::OmitEmpty("offset", &journal::Ref::Offset),
                     base::OmitEmpty("runId", &journal::Ref::RunID));
base::Json ToJSON(const journal::Ref& x) { return base::EncodeFields(x, kRefFields); }
Result<> FromJSON(const base::Json& v, journal::Ref& x) { return base::DecodeFields(v, x, "Ref", kRefFields, kRules); }

constexpr auto kDecisionFields =
    base::JsonFields(base::Key("why", &DecisionBody::Why), base::Key("alternatives", &DecisionBody::Alternatives),
                     base::OmitEmpty("risks", &DecisionBody::Risks), base::OmitEmpty("role", &DecisionBody::Role),
                     base::OmitEmpty("task", &DecisionBody::Task), base::OmitEmpty("commit", &DecisionBody::Commit));
base::Json ToJSON(const DecisionBody& x) { return base::EncodeFields(x, kDecisionFields); }
Result<> FromJSON(const base::Json& v, DecisionBody& x) {
  return base::DecodeFields(v, x, "DecisionBody", kDecisionFields, kRules);
}

constexpr auto kParkShellFields =
    base::JsonFields(base::OmitEmpty("cmd", &ParkShell::Cmd), base::OmitEmpty("label", &ParkShell::Label),
                     base::OmitEmpty("resume", &ParkShell::Resume));
base::Json ToJSON(const ParkShell& x) { return base::EncodeFields(x, kParkShellFields); }
Result<> FromJSON(const base::Json& v, ParkShell& x) {
  return base::DecodeFields(v, x, "ParkShell", kParkShellFields, kRules);
}

constexpr auto kParkFields = base::JsonFields(
    base::OmitEmpty("head", &ParkBody::Head), base::OmitEmpty("commits", &ParkBody::Commits),
    base::OmitEmpty("dirty", &ParkBody::Dirty), base::OmitEmpty("open", &ParkBody::Open),
    base::OmitEmpty("shells", &ParkBody::Shells, "[]ParkShell"), base::OmitEmpty("next", &ParkBody::Next),
    base::OmitEmpty("resumedAt", &ParkBody::ResumedAt), base::OmitEmpty("upstream", &ParkBody::Upstream),
    base::OmitEmpty("ahead", &ParkBody::Ahead), base::OmitEmpty("behind", &ParkBody::Behind),
    base::OmitEmpty("untracked", &ParkBody::Untracked), base::OmitEmpty("claims", &ParkBody::Claims));
base::Json ToJSON(const ParkBody& x) { return base::EncodeFields(x, kParkFields); }
Result<> FromJSON(const base::Json& v, ParkBody& x) {
  return base::DecodeFields(v, x, "ParkBody", kParkFields, kRules);
}

constexpr auto kWorkFields =
    base::JsonFields(base::Key("session", &WorkBody::Session), base::OmitEmpty("task", &WorkBody::Task),
                     base::OmitEmpty("machine", &WorkBody::Machine));
base::Json ToJSON(const WorkBody& x) { return base::EncodeFields(x, kWorkFields); }
Result<> FromJSON(const base::Json& v, WorkBody& x) {
  return base::DecodeFields(v, x, "WorkBody", kWorkFields, kRules);
}

constexpr auto kEventFields =
    base::JsonFields(base::Key("id", &Event::ID), base::Key("at", &Event::At), base::Key("source", &Event::Source),
                     base::Key("kind", &Event::Kind), base::OmitEmpty("project", &Event::Project),
                     base::OmitEmpty("projectPath", &Event::ProjectPath), base::OmitEmpty("branch", &Event::Branch),
                     base::OmitEmpty("anchors", &Event::Anchors, "[]Anchor"), base::Key("title", &Event::Title),
                     base::OmitEmpty("body", &Event::Body), base::OmitEmpty("ref", &Event::Ref),
                     base::OmitEmpty("status", &Event::Status), base::OmitEmpty("surface", &Event::Surface),
                     base::OmitEmpty("actor", &Event::Actor), base::OmitEmpty("decision", &Event::Decision),
                     base::OmitEmpty("park", &Event::Park), base::OmitEmpty("work", &Event::Work));
base::Json ToJSON(const Event& x) { return base::EncodeFields(x, kEventFields); }
Result<> FromJSON(const base::Json& v, Event& x) { return base::DecodeFields(v, x, "Event", kEventFields, kRules); }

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

// The shape of a record with these members, where `holds` names the
// records inside it.
template <class Fields>
Shape ShapeOf(const Fields& fields, std::initializer_list<Shape::Key> holds = {}) {
  Shape shape;
  for (std::string_view key : base::FieldKeys(fields)) {
    const Shape* inner = nullptr;
    for (const Shape::Key& h : holds) {
      if (h.name == key) inner = h.holds;
    }
    shape.keys.push_back({key, inner});
  }
  return shape;
}

// Every record's shape, built on the first strict read rather than at
// every program start; each member that holds another points at it.
struct Shapes {
  Shape anchor = ShapeOf(kAnchorFields);
  Shape ref = ShapeOf(kRefFields);
  Shape decision = ShapeOf(kDecisionFields);
  Shape park_shell = ShapeOf(kParkShellFields);
  Shape park = ShapeOf(kParkFields, {{"shells", &park_shell}});
  Shape work = ShapeOf(kWorkFields);
  Shape event = ShapeOf(kEventFields,
                        {{"anchors", &anchor}, {"ref", &ref}, {"decision", &decision}, {"park", &park}, {"work", &work}});
};

const Shape& eventShape() {
  static const Shapes shapes;
  return shapes.event;
}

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
  if (auto r = KnownKeys(v, eventShape(), 0); !r) return Fail(r.error());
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
