/*
 * Turns the bytes of an environment manifest into a checked Manifest, writes one back as YAML or
 * JSON, and decides whether a tool's version meets a constraint. ParseManifest runs in two stages:
 * decode walks the YAML tree and settles shapes and types, then the checks look at meaning across
 * fields, such as a "pin" that needs an entry in Pins. Parsing touches no pin file; Resolve does
 * that later through PinVersions and ReadPin, and swaps the pin words for versions. Resolve
 * therefore has to run before Satisfies, because "pin" is not a constraint and would be answered
 * with false. Apart from constant tables and a regex there is no shared state.
 */
#include "runner/internal/service/envstate/manifest.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/lazy_regex.hpp"
#include "platform/base/regex.hpp"
#include "platform/base/text.hpp"
#include "platform/yaml/writer.hpp"
#include "platform/yaml/yaml.hpp"

namespace qvl::envstate {

namespace {

using base::Json;

constexpr std::string_view kFile = kManifestPath;

// Captures major and minor only, so "go 1.23.4" gives "1.23". Used as a bare constraint that is a
// prefix, which any 1.23.x toolchain meets.
constinit const base::LazyRegex kGoDirective(R"((?m)^go\s+(\d+\.\d+))");

// ---- the strict YAML walk ----

// Every key of a mapping must be one of `known`, each at most once.
Result<> knownKeys(const yaml::Node& n, std::string_view type, std::initializer_list<std::string_view> known) {
  // The callers read `p.first.text` without further checks once this has passed, so it must run
  // before their member loops.
  std::set<std::string, std::less<>> seen;
  for (const auto& p : n.members) {
    // A key that is a list or a mapping is treated as the empty name, which no caller lists as
    // known, so it fails as an unknown field.
    const std::string key = p.first.IsScalar() ? p.first.text : "";
    if (std::find(known.begin(), known.end(), key) == known.end()) {
      return Failf("yaml: field {} not found in type {}", key, type);
    }
    if (!seen.insert(key).second) return Failf("yaml: mapping key {} already defined", base::Quote(key));
  }
  return Ok();
}

// Null reads as the empty text, so `summary:` with nothing after it equals leaving the key out.
// Numbers and booleans come back as their source text, which lets `node: 22` serve as a
// constraint.
Result<std::string> scalar(const yaml::Node& n, std::string_view where) {
  if (n.IsNull()) return std::string();
  if (!n.IsScalar()) return Failf("yaml: cannot read {} as a text", where);
  return n.text;
}

// Null is the empty list. A nested list or mapping inside fails through scalar, so the message
// then says "as a text" rather than "as a list".
Result<std::vector<std::string>> textList(const yaml::Node& n, std::string_view where) {
  std::vector<std::string> out;
  if (n.IsNull()) return out;
  if (!n.IsSequence()) return Failf("yaml: cannot read {} as a list", where);
  for (const auto& item : n.items) {
    auto t = scalar(item, where);
    if (!t) return Fail(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

// Keys may be any scalar here, since they are names chosen by the project; that is why knownKeys
// is not used and duplicates are caught by hand. Without that check a second entry would silently
// replace the first.
Result<std::map<std::string, std::string>> textMap(const yaml::Node& n, std::string_view where) {
  std::map<std::string, std::string> out;
  if (n.IsNull()) return out;
  if (!n.IsMap()) return Failf("yaml: cannot read {} as a mapping", where);
  for (const auto& p : n.members) {
    auto k = scalar(p.first, where);
    if (!k) return Fail(k.error());
    auto v = scalar(p.second, where);
    if (!v) return Fail(v.error());
    if (out.contains(*k)) return Failf("yaml: mapping key {} already defined", base::Quote(*k));
    out[*k] = std::move(*v);
  }
  return out;
}

// Reads the whole text as a signed decimal; trailing characters and values beyond 64 bits fail.
// The port range is not judged here but at the end of ParseManifest, so 0 and 65536 pass this
// step.
Result<int64_t> integer(const yaml::Node& n, std::string_view where) {
  if (!n.IsScalar()) return Failf("yaml: cannot read {} as a number", where);
  std::string_view t = n.text;
  // std::from_chars accepts a minus sign but no plus sign, so one leading plus is taken off first.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) {
    return Failf("yaml: cannot read {} into a port number", base::Quote(n.text));
  }
  return v;
}

// Moves what was read into its place, or gives the reading's error.
template <class T, class U>
Result<> put(Result<T> read, U& into) {
  if (!read) return Fail(read.error());
  into = std::move(*read);
  return Ok();
}

// A null role is returned empty rather than refused here; checkRole later rejects it because it
// has no jobs.
Result<Role> readRole(const yaml::Node& n) {
  Role r;
  if (n.IsNull()) return r;
  if (!n.IsMap()) return Failf("yaml: cannot read a role as a mapping");
  if (auto k = knownKeys(n, "envstate.Role", {"summary", "machines", "tools", "jobs", "light_only"}); !k) {
    return Fail(k.error());
  }
  for (const auto& p : n.members) {
    const std::string& key = p.first.text;
    // Holds the outcome of whichever branch runs, so the single check after the chain covers the
    // text, list and map members. The light_only branch returns its own error.
    Result<> read = Ok();
    if (key == "summary") {
      read = put(scalar(p.second, "summary"), r.Summary);
    } else if (key == "machines") {
      read = put(textList(p.second, "machines"), r.Machines);
    } else if (key == "tools") {
      read = put(textMap(p.second, "tools"), r.Tools);
    } else if (key == "jobs") {
      read = put(textList(p.second, "jobs"), r.Jobs);
    } else if (key == "light_only") {
      // Null keeps the default of false.
      if (p.second.IsNull()) continue;
      auto b = yaml::Bool(p.second);
      if (!b) return Failf("yaml: cannot read {} as a truth value", base::Quote(p.second.text));
      r.LightOnly = *b;
    }
    if (!read) return Fail(read.error());
  }
  return r;
}

// Checks shape only. A null entry, or one without file, tool or why, comes back with empty fields
// and is refused by ParseManifest, which can name its index.
Result<DriftException> readDrift(const yaml::Node& n) {
  DriftException d;
  if (n.IsNull()) return d;
  if (!n.IsMap()) return Failf("yaml: cannot read a drift exception as a mapping");
  if (auto k = knownKeys(n, "envstate.DriftException", {"file", "tool", "why", "card"}); !k) return Fail(k.error());
  for (const auto& p : n.members) {
    // knownKeys has ruled out repeated and foreign keys, so exactly one of the conditions below
    // holds and the value is moved from once.
    auto v = scalar(p.second, p.first.text);
    if (!v) return Fail(v.error());
    const std::string& key = p.first.text;
    if (key == "file") d.File = std::move(*v);
    if (key == "tool") d.Tool = std::move(*v);
    if (key == "why") d.Why = std::move(*v);
    if (key == "card") d.Card = std::move(*v);
  }
  return d;
}

// Members are read in document order, so of two wrongly typed values the earlier one is reported.
// An unknown or repeated top-level key is reported before either, because knownKeys runs first.
Result<Manifest> decode(const yaml::Node& root) {
  Manifest m;
  if (root.IsNull()) return m;
  if (!root.IsMap()) return Failf("yaml: cannot read the document as a mapping");
  if (auto k = knownKeys(root, "envstate.Manifest",
                         {"tools", "compose", "images", "kube", "ports", "secrets", "pins", "roles", "drift_exceptions"});
      !k) {
    return Fail(k.error());
  }
  for (const auto& p : root.members) {
    const std::string& key = p.first.text;
    const yaml::Node& v = p.second;
    if (key == "tools" || key == "pins") {
      auto t = textMap(v, key);
      if (!t) return Fail(t.error());
      (key == "tools" ? m.Tools : m.Pins) = std::move(*t);
    } else if (key == "compose" || key == "images" || key == "secrets") {
      auto t = textList(v, key);
      if (!t) return Fail(t.error());
      (key == "compose" ? m.Compose : key == "images" ? m.Images : m.Secrets) = std::move(*t);
    } else if (key == "kube") {
      // Null leaves Kube unset, while `kube: {}` sets it with an empty Context. manifestJSON keeps
      // the two apart by writing an empty object for the second.
      if (v.IsNull()) continue;
      if (!v.IsMap()) return Failf("yaml: cannot read kube as a mapping");
      if (auto k = knownKeys(v, "envstate.KubeNeed", {"context"}); !k) return Fail(k.error());
      KubeNeed need;
      if (const yaml::Node* c = v.Find("context")) {
        auto t = scalar(*c, "context");
        if (!t) return Fail(t.error());
        need.Context = std::move(*t);
      }
      m.Kube = std::move(need);
    } else if (key == "ports") {
      if (v.IsNull()) continue;
      if (!v.IsSequence()) return Failf("yaml: cannot read ports as a list");
      for (const auto& item : v.items) {
        auto n = integer(item, "ports");
        if (!n) return Fail(n.error());
        m.Ports.push_back(*n);
      }
    } else if (key == "roles") {
      if (v.IsNull()) continue;
      if (!v.IsMap()) return Failf("yaml: cannot read roles as a mapping");
      for (const auto& rp : v.members) {
        // Role names are free text, so duplicates are checked here instead of by knownKeys.
        auto name = scalar(rp.first, "roles");
        if (!name) return Fail(name.error());
        if (m.Roles.contains(*name)) return Failf("yaml: mapping key {} already defined", base::Quote(*name));
        auto role = readRole(rp.second);
        if (!role) return Fail(role.error());
        m.Roles[*name] = std::move(*role);
      }
    } else if (key == "drift_exceptions") {
      if (v.IsNull()) continue;
      if (!v.IsSequence()) return Failf("yaml: cannot read drift_exceptions as a list");
      for (const auto& item : v.items) {
        auto d = readDrift(item);
        if (!d) return Fail(d.error());
        m.DriftExceptions.push_back(std::move(*d));
      }
    }
  }
  return m;
}

Json textObject(const std::map<std::string, std::string>& m) {
  Json o = Json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

// One form or the other: `file` picks the YAML keys.
Json manifestJSON(const Manifest& m, bool file) {
  // Members are added in a fixed order, which is the order the marshalled text shows whatever the
  // order in the file was.
  Json o = Json::object();
  if (!m.Tools.empty()) o["tools"] = textObject(m.Tools);
  if (!m.Compose.empty()) o["compose"] = Json(m.Compose);
  if (!m.Images.empty()) o["images"] = Json(m.Images);
  if (m.Kube) {
    Json k = Json::object();
    if (!m.Kube->Context.empty()) k["context"] = m.Kube->Context;
    o["kube"] = std::move(k);
  }
  if (!m.Ports.empty()) {
    Json a = Json::array();
    for (int64_t p : m.Ports) a.push_back(p);
    o["ports"] = std::move(a);
  }
  if (!m.Secrets.empty()) o["secrets"] = Json(m.Secrets);
  if (!m.Pins.empty()) o["pins"] = textObject(m.Pins);
  if (!m.Roles.empty()) {
    Json roles = Json::object();
    for (const auto& [name, r] : m.Roles) {
      Json ro = Json::object();
      if (!r.Summary.empty()) ro["summary"] = r.Summary;
      if (!r.Machines.empty()) ro["machines"] = Json(r.Machines);
      if (!r.Tools.empty()) ro["tools"] = textObject(r.Tools);
      // Written even when empty, unlike the other members: a role needs jobs to pass checkRole.
      ro["jobs"] = Json(r.Jobs);
      if (r.LightOnly) ro[file ? "light_only" : "lightOnly"] = true;
      roles[name] = std::move(ro);
    }
    o["roles"] = std::move(roles);
  }
  if (!m.DriftExceptions.empty()) {
    Json a = Json::array();
    for (const auto& d : m.DriftExceptions) {
      // These three are required by ParseManifest, so they are written without a test for
      // emptiness; only the card is optional.
      Json e = Json::object({{"file", d.File}, {"tool", d.Tool}, {"why", d.Why}});
      if (!d.Card.empty()) e["card"] = d.Card;
      a.push_back(std::move(e));
    }
    o[file ? "drift_exceptions" : "driftExceptions"] = std::move(a);
  }
  return o;
}

// The digit test comes first because std::from_chars would take "-5". Values too large for int64_t
// return false instead of wrapping.
bool parseDecimal(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

std::string_view dropV(std::string_view s) { return base::HasPrefix(s, "v") ? s.substr(1) : s; }

// Compares number by number, with missing places counted as zero: {22} equals {22, 0, 0}, and {22,
// 0, 1} is greater than {22}. Returns -1, 0 or 1.
int compare(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
  const size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const int64_t x = i < a.size() ? a[i] : 0;
    const int64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace

// The order is visible to users, since checkRole joins this list into its error message.
const std::vector<std::string>& JobKinds() {
  static const std::vector<std::string> kinds = {"probe", "light", "window", "test",   "build",
                                                 "e2e",   "docker", "model", "desktop"};
  return kinds;
}

// An unknown job gives false, so checkRole tests membership in JobKinds first. A new heavy kind
// must be added to both lists, or light_only roles would accept it.
bool HeavyJob(std::string_view job) {
  static const std::vector<std::string_view> heavy = {"test", "build", "e2e", "docker", "model", "desktop"};
  return std::find(heavy.begin(), heavy.end(), job) != heavy.end();
}

Json ToJSON(const Manifest& m) { return manifestJSON(m, false); }
Json ToFileJSON(const Manifest& m) { return manifestJSON(m, true); }

std::string WriteManifest(const Manifest& m) {
  std::string out =
      "# What this project needs on a machine (QVL-23). Quorvel compares it with\n"
      "# the machine's inventory (GET /machine/env) and says what is missing.\n"
      "# Secrets are names only; their values live in Doppler.\n";
  // An empty manifest yields the header alone, which is all comments and so reads back as the
  // empty manifest.
  const Json doc = ToFileJSON(m);
  if (!doc.empty()) out += yaml::WriteBlock(doc, yaml::Style{.indent = 2, .literal = false});
  return out;
}

Result<Manifest> ParseManifest(std::string_view data) {
  // Checked before the YAML reader sees the data. Exactly 1048576 bytes are still accepted; one
  // more is refused.
  if (data.size() > kMaxManifestBytes) {
    return Failf("{}: the file is larger than {} bytes", kFile, kMaxManifestBytes);
  }
  auto doc = yaml::Parse(data);
  // Errors from the reader and from decode lack the file name and get it here. The checks below
  // put it in their own messages, so wrapping those too would print it twice.
  if (!doc) return Fail(Wrap(doc.error(), kFile));
  auto m = decode(*doc);
  if (!m) return Fail(Wrap(m.error(), kFile));
  // The order from here on is fixed and the first failure ends the reading: tools, roles by name,
  // drift exceptions, secrets, ports. The tests rely on it.
  if (auto r = checkToolWants("tools", m->Tools, m->Pins); !r) return Fail(r.error());
  for (const auto& [name, role] : m->Roles) {
    if (auto r = checkRole(name, role, m->Pins); !r) return Fail(r.error());
  }
  for (size_t i = 0; i < m->DriftExceptions.size(); ++i) {
    const auto& d = m->DriftExceptions[i];
    if (d.File.empty() || d.Tool.empty() || d.Why.empty()) {
      return Failf("{}: drift_exceptions[{}] needs file, tool and why", kFile, i);
    }
  }
  for (const auto& s : m->Secrets) {
    // An equals sign, colon or blank marks an entry as more than a name: "API_KEY=abc" is refused,
    // "API_KEY" passes.
    if (s.find_first_of("=: ") != std::string::npos) {
      return Failf("{}: secrets must be names only, and {} looks like a value; the value belongs in Doppler", kFile,
                   base::Quote(s));
    }
  }
  for (int64_t p : m->Ports) {
    if (p < 1 || p > 65535) return Failf("{}: port {} is not a port", kFile, p);
  }
  return m;
}

// A pin word needs only an entry for the same tool in `pins`; whether the file behind it can be
// read shows up in PinVersions. Other texts must parse as a constraint, whose result is dropped.
// `where` is the path shown in messages, "tools" or "roles.ci.tools".
Result<> checkToolWants(std::string_view where, const std::map<std::string, std::string>& tools,
                        const std::map<std::string, std::string>& pins) {
  for (const auto& [tool, want] : tools) {
    const std::string c = base::TrimSpace(want);
    if (c == "pin" || c == "pin+") {
      if (!pins.contains(tool)) {
        return Failf("{}: {}.{} asks for {}, and pins has no {}", kFile, where, tool, base::Quote(c), tool);
      }
      continue;
    }
    if (auto p = parseConstraint(c); !p) return Fail(Wrapf(p.error(), "{}: {}.{}", kFile, where, tool));
  }
  return Ok();
}

// Jobs are checked before tools, so a role with both wrong reports the job. Its tools draw on the
// manifest's top-level pins, as roles have none of their own.
Result<> checkRole(std::string_view name, const Role& role, const std::map<std::string, std::string>& pins) {
  if (role.Jobs.empty()) return Failf("{}: roles.{} lists no jobs; a role that may take nothing is a typo", kFile, name);
  const auto& kinds = JobKinds();
  for (const auto& job : role.Jobs) {
    if (std::find(kinds.begin(), kinds.end(), job) == kinds.end()) {
      return Failf("{}: roles.{}: job {} is not one of {}", kFile, name, base::Quote(job), base::Join(kinds, ", "));
    }
    if (role.LightOnly && HeavyJob(job)) {
      return Failf("{}: roles.{} is light_only and cannot take the heavy job {}", kFile, name, base::Quote(job));
    }
  }
  return checkToolWants(fmt::format("roles.{}.tools", name), role.Tools, pins);
}

// A true result comes with at least one number, which Satisfies relies on when it reads element 0.
// "27.3.1+a1" gives {27, 3, 1} and "1.x" gives {1}; "1.23rc1" fails because "23rc1" is not all
// digits, and so does "1..2" with its empty part.
std::pair<std::vector<int64_t>, bool> versionNumbers(std::string_view text) {
  std::vector<int64_t> nums;
  const size_t cut = text.find_first_of("-+ ");
  if (cut != std::string_view::npos) text = text.substr(0, cut);
  if (text.empty()) return {{}, false};
  for (const auto& part : base::Split(text, ".")) {
    if (part == "x" || part == "*") break;
    int64_t n = 0;
    if (!parseDecimal(part, n)) return {{}, false};
    nums.push_back(n);
  }
  // Reached for "x" or "*" alone, where the loop stops before adding a number.
  if (nums.empty()) return {{}, false};
  return {std::move(nums), true};
}

// The empty operator means anything goes, and a bare version gets "prefix", so an empty `op` is
// left only for "any", "*" and blank text.
Result<Constraint> parseConstraint(std::string_view text) {
  const std::string t = base::TrimSpace(text);
  if (t.empty() || t == "any" || t == "*") return Constraint{};
  Constraint c;
  std::string_view rest = t;
  // The two-character operators must come first. If ">" were tried before ">=", ">=22" would leave
  // "=22", which is no version.
  for (std::string_view op : {">=", "<=", ">", "<", "=", "^", "~"}) {
    if (base::HasPrefix(rest, op)) {
      c.op = std::string(op);
      rest.remove_prefix(op.size());
      break;
    }
  }
  if (c.op.empty()) c.op = "prefix";
  // Trimmed a second time so that ">= 22" reads like ">=22".
  const std::string after = base::TrimSpace(rest);
  auto [nums, ok] = versionNumbers(dropV(after));
  if (!ok) {
    return Failf("{} is not a version constraint (try \">=22\", \"^1.23\" or \"any\")", base::Quote(after));
  }
  c.nums = std::move(nums);
  return c;
}

bool Satisfies(std::string_view version, std::string_view constraint) {
  auto c = parseConstraint(constraint);
  if (!c) return false;
  // Decided before the version is read, so a tool that reports "word" or nothing at all still
  // meets "any".
  if (c->op.empty()) return true;
  auto [have, ok] = versionNumbers(dropV(base::TrimSpaceView(version)));
  if (!ok) return false;
  const std::vector<int64_t>& want = c->nums;
  const int cmp = compare(have, want);
  // Both lists hold at least one number here: versionNumbers succeeded for each of them.
  const bool first_equal = have[0] == want[0];
  const std::string& op = c->op;
  if (op == ">") return cmp > 0;
  if (op == ">=") return cmp >= 0;
  if (op == "<") return cmp < 0;
  if (op == "<=") return cmp <= 0;
  if (op == "=") return cmp == 0;
  // "^1.23" takes 1.30.2, which is higher with the same first number, but neither 1.22.9 nor 2.0.
  if (op == "^") return cmp >= 0 && first_equal;
  if (op == "~") {
    if (cmp < 0 || !first_equal) return false;
    // A version must state its second number to match: "22" fails "~22.0" even though compare
    // calls them equal. With a single number, "~22" takes any 22.x.
    if (want.size() >= 2) return have.size() >= 2 && have[1] == want[1];
    return true;
  }
  // prefix
  if (have.size() < want.size()) return false;
  // Numbers are matched, not characters, so "22" takes 22.11.1 but not 2.22. Missing places are
  // not filled with zeros as in compare: "22" meets "=22.0" but not the bare "22.0".
  return std::equal(want.begin(), want.end(), have.begin());
}

// Reads every pin, including ones no tool asks for, so one unreadable pin file fails the whole
// call. Without pins no file is touched.
Result<Manifest> Resolve(std::string_view folder, const Manifest& m) {
  if (m.Pins.empty()) return m;
  auto pinned = PinVersions(m.Pins, folder);
  if (!pinned) return Fail(pinned.error());
  const auto replace = [&](const std::map<std::string, std::string>& tools) {
    std::map<std::string, std::string> out;
    for (const auto& [tool, want] : tools) {
      const std::string c = base::TrimSpace(want);
      auto it = pinned->find(tool);
      if (c == "pin" && it != pinned->end()) {
        out[tool] = it->second;
      } else if (c == "pin+" && it != pinned->end()) {
        // With "1.23" read from the repository, "pin" becomes "1.23", a prefix match, and "pin+"
        // becomes ">=1.23".
        out[tool] = ">=" + it->second;
      } else {
        // The text is kept as written, blanks included, since parseConstraint trims for itself.
        out[tool] = want;
      }
    }
    return out;
  };
  Manifest out = m;
  out.Tools = replace(m.Tools);
  for (auto& [name, role] : out.Roles) role.Tools = replace(role.Tools);
  return out;
}

// Stops at the first pin that fails, in order of tool name, and names that tool in the error.
Result<std::map<std::string, std::string>> PinVersions(const std::map<std::string, std::string>& pins,
                                                       std::string_view folder) {
  std::map<std::string, std::string> out;
  for (const auto& [tool, source] : pins) {
    auto v = ReadPin(folder, source);
    if (!v) return Fail(Wrapf(v.error(), "{}: pins.{}", kFile, tool));
    out[tool] = std::move(*v);
  }
  return out;
}

Result<std::string> ReadPin(std::string_view folder, std::string_view source) {
  const size_t hash = source.find('#');
  // Without a '#', `hash` is npos and substr takes the whole source.
  const std::string_view file = source.substr(0, hash);
  const bool keyed = hash != std::string_view::npos;
  const std::string key = keyed ? std::string(source.substr(hash + 1)) : std::string();
  // The pin file comes from the repository: it is read beneath the project
  // folder only, so neither ".." nor a link can lead the read elsewhere.
  const std::string rel = base::Clean(file);
  auto content = base::ReadFileBeneath(folder, rel == "." ? std::string(file) : rel, kMaxPinBytes);
  if (!content) return Fail(content.error());
  std::string text;
  if (!keyed) {
    // Without a key the whole file is the version, as in an .nvmrc holding "v20.11.1".
    text = *content;
  } else if (base::Base(file) == "go.mod" && key == "go") {
    // When a directive, member or package is not found, `text` stays empty in this and the later
    // branches, and the version check at the end reports it.
    if (auto m = kGoDirective->FindSubmatch(*content)) text = (*m)[1];
  } else if (base::HasSuffix(file, ".json")) {
    auto doc = base::Unmarshal(*content);
    if (!doc) return Fail(Wrapf(doc.error(), "{}", file));
    if (!doc->is_object()) return Failf("{}: json: cannot read a {} as an object", file, doc->type_name());
    // The key is looked up as a member of the top-level object; a value that is not a string
    // counts as absent.
    if (const Json* v = doc->find(key); v && v->is_string()) text = v->as_string();
    if (const size_t at = text.find('@'); at != std::string::npos) text = text.substr(at + 1);
    if (const size_t plus = text.find('+'); plus != std::string::npos) text = text.substr(0, plus);
  } else if (base::HasSuffix(file, "pnpm-lock.yaml")) {
    auto re = base::Regex::Compile(R"((?m)^\s+'?)" + base::Regex::QuoteMeta(key) + R"(@(\d+\.\d+\.\d+)'?:)");
    if (!re) return Fail(re.error());
    if (auto m = re->FindSubmatch(*content)) text = (*m)[1];
  } else {
    return Failf("{}: cannot read {} from this kind of file", source, base::Quote(key));
  }
  std::string v = std::string(dropV(base::TrimSpace(text)));
  // Refuses names such as "lts/iron", so Resolve does not put a text into a constraint that
  // parseConstraint would reject.
  if (!versionNumbers(v).second) return Failf("{} holds no version", source);
  return v;
}

}  // namespace qvl::envstate
