/*
 * Turns one YAML file of a shell folder into a checked Def, and a Def into JSON. Load builds the
 * path from the name, reads and parses the file, and hands the node tree to decode, whose Reader
 * stops at the first node of the wrong shape. Load then fills in defaults and checks the values,
 * so a Def it returns has passed both stages. Failures travel up as Result values, and Load words
 * them with the quoted shell name. List looks at directory entries alone, so a name it gives can
 * still be refused by Load. Nothing is kept between calls.
 */
#include "runner/internal/workspaces/shelldef/shelldef.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "platform/yaml/yaml.hpp"

namespace qvl::shelldef {

namespace {

using yaml::Node;

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Compares with ASCII ranges, so the answer does not depend on the locale, and bytes of a
// multi-byte character are refused.
bool lowerDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The name becomes part of a file path in Load. With neither a dot nor a slash allowed, it stays a
// single path segment: "board-2" passes, while "-a", "a.b" and "My_Shell" do not.
bool validName(std::string_view n) {
  if (n.empty() || n.size() > 64 || !lowerDigit(n[0])) return false;
  return std::all_of(n.begin(), n.end(), [](char c) { return lowerDigit(c) || c == '-'; });
}

// Wider than validName, since keys may hold dots, underscores and slashes after the first
// character. A colon is not allowed, which is what makes Load refuse a rail address with a second
// colon.
bool validKey(std::string_view k) {
  if (k.empty() || k.size() > 128 || !lowerDigit(k[0])) return false;
  return std::all_of(k.begin(), k.end(),
                     [](char c) { return lowerDigit(c) || c == '.' || c == '_' || c == '/' || c == '-'; });
}

// The strict decoder of the YAML tree into the definition's records.
class Reader {
 public:
  // Null reads as the empty text, so a key written without a value (`desc:`) ends up the same as a
  // key left out. A list or mapping is an error, not converted.
  Result<std::string> text(const Node& n, std::string_view field) {
    if (n.IsNull()) return std::string();
    if (!n.IsScalar()) return Fail(Error(fmt::format("yaml: {} must be a text", field)));
    return n.text;
  }
  // A null node gives an empty list, but a null item inside a list gives an empty string, because
  // items go through text. For the rail, Load refuses such an item later.
  Result<std::vector<std::string>> texts(const Node& n, std::string_view field) {
    std::vector<std::string> out;
    if (n.IsNull()) return out;
    if (!n.IsSequence()) return Fail(Error(fmt::format("yaml: {} must be a list", field)));
    for (const auto& item : n.items) {
      auto t = text(item, field);
      if (!t) return Fail(t.error());
      out.push_back(std::move(*t));
    }
    return out;
  }
  // Checks that `n` is a mapping of known, unrepeated keys; calls `each`
  // with every pair.
  template <class Each>
  Result<> fields(const Node& n, std::string_view type, std::initializer_list<std::string_view> known, Each each) {
    // Null passes as a mapping without keys, and `each` is not called. Records then keep their
    // empty fields, and it is left to Load to refuse those that miss something required.
    if (n.IsNull()) return Ok();
    if (!n.IsMap()) return Fail(Error(fmt::format("yaml: {} must be a mapping", type)));
    std::set<std::string> seen;
    for (const auto& pair : n.members) {
      if (!pair.first.IsScalar()) return Fail(Error(fmt::format("yaml: a key of {} is not a text", type)));
      const std::string& key = pair.first.text;
      // Unknown keys are refused before `each` runs, so the callbacks may take it that the key is
      // one of `known`. Several of them rely on this and treat their last key as the remaining
      // case.
      if (std::find(known.begin(), known.end(), key) == known.end()) {
        return Fail(Error(fmt::format("yaml: field {} not found in type {}", key, type)));
      }
      if (!seen.insert(key).second) {
        return Fail(Error(fmt::format("yaml: mapping key {} already defined in {}", base::Quote(key), type)));
      }
      // The first error ends the walk, so with several faults the one earliest in the document is
      // reported.
      if (auto r = each(key, pair.second); !r) return r;
    }
    return Ok();
  }
  // Reads a sequence by giving `one` a fresh, empty record per item to fill. T cannot be deduced
  // from the arguments, so callers name it, as in `list<App>`.
  template <class T, class One>
  Result<std::vector<T>> list(const Node& n, std::string_view field, One one) {
    std::vector<T> out;
    if (n.IsNull()) return out;
    if (!n.IsSequence()) return Fail(Error(fmt::format("yaml: {} must be a list", field)));
    for (const auto& item : n.items) {
      T v{};
      if (auto r = one(item, v); !r) return Fail(r.error());
      out.push_back(std::move(v));
    }
    return out;
  }
};

// A YAML value as JSON: scalars read as the core schema reads them.
base::Json anyJSON(const Node& n, int depth) {
  // Bounds the recursion. The budget itself is at depth 0, so a value nested 65 levels below it
  // becomes null, without an error.
  if (depth > 64) return base::Json();
  switch (n.kind) {
    case Node::Kind::kNull:
      return base::Json();
    case Node::Kind::kScalar: {
      const std::string& t = n.text;
      if (t == "~" || t == "null" || t == "Null" || t == "NULL") return base::Json();
      if (t == "true" || t == "True" || t == "TRUE") return base::Json(true);
      if (t == "false" || t == "False" || t == "FALSE") return base::Json(false);
      // The JSON parser decides what counts as a number, and other JSON is passed over: "2" and
      // "1.5" become numbers, while "0x10" and "[1]" are not JSON numbers and stay text.
      if (auto v = base::Unmarshal(t); v && v->is_number()) return *v;
      return base::Json(t);
    }
    case Node::Kind::kSequence: {
      base::Json a = base::Json::array();
      for (const auto& item : n.items) a.push_back(anyJSON(item, depth + 1));
      return a;
    }
    case Node::Kind::kMap: {
      base::Json o = base::Json::object();
      for (const auto& pair : n.members) o[pair.first.text] = anyJSON(pair.second, depth + 1);
      return o;
    }
  }
  return base::Json();
}

// Checks shape, not meaning: required fields, allowed modes and defaults are Load's part. The
// lambdas below capture `rd` and `d` by reference and are used up before the function returns.
Result<Def> decode(const Node& doc) {
  Reader rd;
  Def d;
  // Stores what a read gave, or passes its error on.
  auto take = [](auto& out, auto got) -> Result<> {
    if (!got) return Fail(got.error());
    out = std::move(*got);
    return Ok();
  };
  // Binds a target field to the reader; `f` is the key itself, so an error names the field as the
  // file spells it.
  auto set = [&](std::string& out, const Node& v, std::string_view f) { return take(out, rd.text(v, f)); };
  auto setTexts = [&](std::vector<std::string>& out, const Node& v, std::string_view f) {
    return take(out, rd.texts(v, f));
  };
  // The list of known keys and the branches below must change together. Whatever no branch takes
  // falls through to the last return and is read as outputs, so a key added here without a branch
  // would land in `d.outputs`.
  auto r = rd.fields(doc, "shell", {"id", "name", "desc", "mode", "opens", "engine", "for", "tone", "rail", "apps",
                                    "context", "lenses", "agents", "needs", "outputs"},
                     [&](const std::string& key, const Node& v) -> Result<> {
    if (key == "id") return set(d.id, v, key);
    if (key == "name") return set(d.name, v, key);
    if (key == "desc") return set(d.desc, v, key);
    if (key == "mode") return set(d.mode, v, key);
    if (key == "opens") return set(d.opens, v, key);
    if (key == "engine") return set(d.engine, v, key);
    if (key == "for") return set(d.for_, v, key);
    if (key == "tone") return set(d.tone, v, key);
    if (key == "rail") return setTexts(d.rail, v, key);
    if (key == "lenses") return setTexts(d.lenses, v, key);
    if (key == "apps") {
      return take(d.apps, rd.list<App>(v, key, [&](const Node& item, App& a) {
        return rd.fields(item, "app", {"id", "release"}, [&](const std::string& k, const Node& x) {
          // Two keys are known here, so what is not "id" must be "release". A third known key
          // would need its own case, or it would overwrite the release.
          return set(k == "id" ? a.id : a.release, x, k);
        });
      }));
    }
    if (key == "context") {
      // The context has no record of its own: its single key is read straight into `d.sources`,
      // and ToJSON builds the wrapping object again.
      return rd.fields(v, "context", {"sources"}, [&](const std::string&, const Node& x) -> Result<> {
        return take(d.sources, rd.list<Source>(x, "sources", [&](const Node& item, Source& s) {
          return rd.fields(item, "source", {"kind", "ref", "query", "title"}, [&](const std::string& k, const Node& y) {
            return set(k == "kind" ? s.kind : k == "ref" ? s.ref : k == "query" ? s.query : s.title, y, k);
          });
        }));
      });
    }
    if (key == "agents") {
      return take(d.agents, rd.list<Agent>(v, key, [&](const Node& item, Agent& a) {
        return rd.fields(item, "agent", {"ref", "when"}, [&](const std::string& k, const Node& x) {
          return set(k == "ref" ? a.ref : a.when, x, k);
        });
      }));
    }
    if (key == "needs") {
      return take(d.needs, rd.list<Need>(v, key, [&](const Node& item, Need& n) {
        return rd.fields(item, "need", {"port", "reason", "budget"}, [&](const std::string& k, const Node& x) -> Result<> {
          if (k != "budget") return set(k == "port" ? n.port : n.reason, x, k);
          // Checked here because anyJSON accepts a node of any kind. Null is let through and
          // leaves the budget null, which the JSON writer then leaves out.
          if (!x.IsNull() && !x.IsMap()) return Fail(Error("yaml: budget must be a mapping"));
          n.budget = anyJSON(x, 0);
          return Ok();
        });
      }));
    }
    // outputs
    return take(d.outputs, rd.list<Output>(v, key, [&](const Node& item, Output& o) {
      return rd.fields(item, "output", {"kind", "lenses"}, [&](const std::string& k, const Node& x) {
        return k == "kind" ? set(o.kind, x, k) : setTexts(o.lenses, x, k);
      });
    }));
  });
  if (!r) return Fail(r.error());
  return d;
}

// Shared by both rail errors in Load, so that they describe the accepted forms in the same words.
constexpr std::string_view kRailForms = "it is a builtin key, door:<key>, surface:<id> or app:<appId>";

}  // namespace

// The parts' writers, found by the list writer through the records'
// namespace.
constexpr auto kAppFields = base::JsonFields(base::Key("id", &App::id), base::OmitEmpty("release", &App::release));
base::Json ToJSON(const App& a) { return base::EncodeFields(a, kAppFields); }

constexpr auto kSourceFields =
    base::JsonFields(base::Key("kind", &Source::kind), base::OmitEmpty("ref", &Source::ref),
                     base::OmitEmpty("query", &Source::query), base::OmitEmpty("title", &Source::title));
base::Json ToJSON(const Source& s) { return base::EncodeFields(s, kSourceFields); }

constexpr auto kAgentFields = base::JsonFields(base::Key("ref", &Agent::ref), base::Key("when", &Agent::when));
base::Json ToJSON(const Agent& a) { return base::EncodeFields(a, kAgentFields); }

// A budget is written only when it maps anything.
constexpr auto kNeedFields = base::JsonFields(base::Key("port", &Need::port), base::OmitEmpty("reason", &Need::reason));
base::Json ToJSON(const Need& n) {
  base::Json x = base::EncodeFields(n, kNeedFields);
  if (n.budget.is_object() && !n.budget.empty()) x["budget"] = n.budget;
  return x;
}

constexpr auto kOutputFields =
    base::JsonFields(base::Key("kind", &Output::kind), base::OmitEmpty("lenses", &Output::lenses));
base::Json ToJSON(const Output& o) { return base::EncodeFields(o, kOutputFields); }

// A definition's members before and after its context, which holds the
// sources.
constexpr auto kDefHead = base::JsonFields(
    base::Key("id", &Def::id), base::Key("name", &Def::name), base::Key("desc", &Def::desc),
    base::Key("mode", &Def::mode), base::Key("opens", &Def::opens), base::Key("engine", &Def::engine),
    base::Key("for", &Def::for_), base::Key("tone", &Def::tone), base::Key("rail", &Def::rail),
    base::Key("apps", &Def::apps));
constexpr auto kDefTail =
    base::JsonFields(base::Key("lenses", &Def::lenses), base::Key("agents", &Def::agents),
                     base::Key("needs", &Def::needs), base::Key("outputs", &Def::outputs));

// Writes the head, then the context, then the tail, so that "context" comes between "apps" and
// "lenses". The steps must stay in this order, as it sets the order of the keys in the output.
base::Json ToJSON(const Def& d) {
  base::Json o = base::EncodeFields(d, kDefHead);
  base::Json sources = base::Json::array();
  for (const auto& s : d.sources) sources.push_back(ToJSON(s));
  o["context"] = base::Json::object({{"sources", std::move(sources)}});
  base::AppendFields(o, d, kDefTail);
  return o;
}

Result<std::vector<std::string>> List(const std::string& folder) {
  std::vector<std::string> names;
  auto entries = base::ReadDir(folder);
  if (!entries) {
    // A repository without a shell folder is an ordinary case and gives an empty list. Other read
    // errors are passed on, so an unreadable folder is not taken for an empty one.
    if (Is(entries.error(), ErrNotExist)) return names;
    return Fail(Wrapf(entries.error(), "the shell directory {} cannot be read", folder));
  }
  for (const auto& e : *entries) {
    // Five is the length of ".yaml": a file called just that would give an empty name and is
    // skipped, while "a.yaml" gives "a". The suffix is matched by case, so "b.YAML" is left out.
    if (e.is_dir || e.name.size() <= 5 || !base::HasSuffix(e.name, ".yaml")) continue;
    names.push_back(e.name.substr(0, e.name.size() - 5));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Checks run in a fixed order (name, link, read, parse, mode, agents, needs, sources, engine,
// rail, apps) and the first failure is returned. Moving a check changes which message a file with
// several faults gets.
Result<Def> Load(const std::string& folder, std::string_view name) {
  const std::string q = base::Quote(name);
  if (!validName(name)) {
    return Fail(Error(fmt::format("shell {} has an invalid name: lowercase letters, digits and dashes only", q)));
  }
  const std::string path = base::Join(folder, std::string(name) + ".yaml");
  // A definition may be a link to another file of the shelf, never to one
  // elsewhere: the repository chooses the links, and what a definition
  // holds is served.
  if (auto st = base::Lstat(path); st && st->is_symlink) {
    auto real = base::EvalSymlinks(path);
    auto shelf = base::EvalSymlinks(folder);
    // Both paths are resolved first, since the folder may itself be reached through a link. The
    // added slash keeps a sibling apart: "/r/shells2/x.yaml" begins with "/r/shells" but not with
    // "/r/shells/".
    if (real && shelf && !base::HasPrefix(*real, *shelf + "/")) {
      return Fail(Error(fmt::format("shell {} cannot be read: {} links outside its folder", q, path)));
    }
  }
  auto data = base::ReadFileLimit(path, kMaxDefFile);
  if (!data) {
    if (Is(data.error(), ErrNotExist)) return Fail(Error(fmt::format("shell {} was not found: there is no {}", q, path)));
    return Fail(Wrapf(data.error(), "shell {} cannot be read", q));
  }
  auto doc = yaml::Parse(*data);
  if (!doc) return Fail(Wrapf(doc.error(), "shell {} does not parse ({})", q, path));
  auto decoded = decode(*doc);
  if (!decoded) return Fail(Wrapf(decoded.error(), "shell {} does not parse ({})", q, path));
  Def d = std::move(*decoded);
  // A mode left out or null gets the default before the check. The comparison is exact, so "Desk"
  // or a mode of spaces is refused and not corrected.
  if (d.mode.empty()) d.mode = "desk";
  if (d.mode != "desk" && d.mode != "background" && d.mode != "live") {
    return Fail(Error(fmt::format("shell {} has mode {} ({}): it is desk, background or live", q, base::Quote(d.mode), path)));
  }
  if (blank(d.name)) d.name = std::string(name);
  // Iterates by non-const reference because it also writes the default `when` into the definition.
  for (auto& a : d.agents) {
    if (blank(a.ref)) return Fail(Error(fmt::format("shell {} lists an agent without ref ({})", q, path)));
    if (a.when.empty()) a.when = "on_open";
    if (a.when != "on_open" && a.when != "background" && a.when != "live") {
      return Fail(Error(fmt::format("shell {} has agent {} with when {} ({}): it is on_open, background or live", q,
                                    base::Quote(a.ref), base::Quote(a.when), path)));
    }
  }
  for (const auto& n : d.needs) {
    if (blank(n.port)) return Fail(Error(fmt::format("shell {} lists a need without port ({})", q, path)));
  }
  for (const auto& s : d.sources) {
    // A kind is required together with at least one of ref and query. A kind with just a title is
    // refused, while a kind with both ref and query passes.
    if (blank(s.kind) || (blank(s.ref) && blank(s.query))) {
      return Fail(Error(fmt::format("shell {} lists a source without kind and ref or query ({})", q, path)));
    }
  }
  {
    const std::string e = base::TrimSpace(d.engine);
    const bool web = base::HasPrefix(e, "http://") || base::HasPrefix(e, "https://");
    // An engine that is no web address has to be a plain file name. "studio.html" passes;
    // "ui/studio.html", "./studio.html" and ".hidden.html" do not. An empty engine is allowed.
    if (!e.empty() && !web &&
        (e.find('/') != std::string::npos || e.find('\\') != std::string::npos || e.find("..") != std::string::npos ||
         e.front() == '.')) {
      return Fail(Error(fmt::format(
          "shell {} has engine {}: it is a file next to the shell (studio.html) or an http(s) address ({})", q,
          base::Quote(e), path)));
    }
  }
  for (const auto& addr : d.rail) {
    const std::string a = base::TrimSpace(addr);
    if (a.empty()) return Fail(Error(fmt::format("shell {} has an empty rail address: {} ({})", q, kRailForms, path)));
    std::string key = a;
    bool ok = true;
    // Splits at the first colon. "door:files" gives kind "door" and key "files"; "files" has no
    // colon and is checked whole as a key. "door:" leaves an empty key and "door:a:b" the key
    // "a:b", and validKey refuses both.
    if (auto colon = a.find(':'); colon != std::string::npos) {
      const std::string kind = a.substr(0, colon);
      ok = kind == "app" || kind == "door" || kind == "surface";
      key = a.substr(colon + 1);
    }
    if (!ok || !validKey(key)) {
      return Fail(Error(fmt::format("shell {} has rail address {}: {} ({})", q, base::Quote(a), kRailForms, path)));
    }
  }
  for (const auto& a : d.apps) {
    if (blank(a.id)) return Fail(Error(fmt::format("shell {} lists an app without id ({})", q, path)));
  }
  // Set last, over any `id` the file holds, so the id matches the name the caller asked for. A
  // definition reached through a link takes the link's name.
  d.id = std::string(name);
  return d;
}

}  // namespace qvl::shelldef
