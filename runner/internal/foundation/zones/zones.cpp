#include "runner/internal/foundation/zones/zones.hpp"

#include <algorithm>
#include <optional>
#include <ostream>

#include "platform/base/filelock.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/hook.hpp"
#include "platform/base/text.hpp"
#include "platform/homedir/homedir.hpp"
#include "platform/term/term.hpp"
#include "runner/internal/foundation/profile/profile.hpp"

namespace qvl::zones {
namespace {

constinit base::Hook<PathFunc> g_path;        // empty: DefaultPath
constinit base::Hook<ProfileFunc> g_profile;  // empty: profile::Current

Result<std::string> path() {
  const PathFunc fn = g_path.Get();
  return fn ? fn() : DefaultPath();
}

std::string machine() {
  const ProfileFunc fn = g_profile.Get();
  return fn ? fn() : profile::Current();
}

// The zones file as read, with the reason when it is unusable.
struct Loaded {
  State state;
  // Why the file is unusable; empty when it is usable.
  std::optional<Error> problem;
  // The file's path, when it could be obtained.
  std::string file;
};

State unusable() {
  State s;
  s.usable = false;
  return s;
}

// The zones file's messages: "json: cannot unmarshal number into field
// zone of type string"; other fields are named without their type, and a
// record that is not an object by its own name ("... into an entry").
Error mismatch(const base::Mismatch& m) {
  using Kind = base::JsonType::Kind;
  const std::string_view got = m.Got().type_name();
  if (m.Want().kind == Kind::kRecord) return Errorf("json: cannot unmarshal {} into {}", got, m.WantName());
  if (m.Want().kind == Kind::kString) {
    return Errorf("json: cannot unmarshal {} into field {} of type string", got, m.Field());
  }
  return Errorf("json: cannot unmarshal {} into field {}", got, m.Field());
}

// Keys match regardless of ASCII case, the last matching member counting;
// unknown keys are ignored; a null entry is an empty one.
constexpr base::MapRules kRules{.pick = base::MapRules::Pick::kLast, .mismatch = &mismatch};

constexpr auto kEntryFields = base::JsonFields(base::Key("prefix", &Entry::prefix), base::Key("zone", &Entry::zone),
                                               base::Key("addedAt", &Entry::addedAt));

Result<State> decode(std::string_view data) {
  auto doc = base::Unmarshal(data);
  if (!doc) return Fail(doc.error());
  State s;
  if (doc->is_null()) return s;
  std::string mode;
  base::ObjectMapper m(*doc, "a zones file", kRules);
  m.Map("mode", mode).Map("entries", s.entries);
  if (auto r = m.Done(); !r) return Fail(r.error());
  s.mode = mode == kLinked ? std::string(kLinked) : std::string(kStrict);
  for (const auto& e : s.entries) {
    if (!Valid(e.zone))
      return Failf("entry {} has the zone {}, which is not a zone", base::Quote(e.prefix), base::Quote(e.zone));
    if (e.prefix.empty() || e.prefix[0] != '/') {
      return Failf("entry {} is not an absolute folder", base::Quote(e.prefix));
    }
  }
  return s;
}

Loaded load() {
  Loaded l;
  auto p = path();
  if (!p) {
    l.state = unusable();
    l.problem = p.error();
    return l;
  }
  l.file = *p;
  auto data = base::ReadFile(*p);
  if (!data) {
    if (Is(data.error(), ErrNotExist)) return l;
    l.state = unusable();
    l.problem = data.error();
    return l;
  }
  auto s = decode(*data);
  if (!s) {
    l.state = unusable();
    l.problem = s.error();
    return l;
  }
  l.state = std::move(*s);
  return l;
}

// A change starts from the file's entries; an unusable file's entries are
// unknown, and rewriting it would drop them and turn folders that now count
// as work back to personal. So a change waits until the file is repaired.
Result<State> loadForChange() {
  Loaded l = load();
  if (l.state.usable) return std::move(l.state);
  if (l.file.empty()) return Fail(*l.problem);
  return Fail(Wrapf(
      *l.problem, "{} is unusable, so every folder counts as work; repair or remove it before changing zones", l.file));
}

// Every change reads the file, changes it and renames a new one over it;
// the runner's requests and `qvl machine zone` make changes at the same
// time, and without this lock held from the read to the rename each would
// write its own entry over the other's. The lock file sits beside the
// zones file and is never replaced.
Result<base::FileLock> lockForChange() {
  auto file = path();
  if (!file) return Fail(file.error());
  if (auto r = base::MkdirAll(base::Dir(*file), 0700); !r) return Fail(r.error());
  return base::LockFile(*file + ".lock", 0600);
}

bool covers(const std::string& path, const std::string& prefix) {
  if (path == prefix) return true;
  if (prefix == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 && path[prefix.size()] == '/';
}

Result<> save(const std::string& mode, const std::vector<Entry>& entries) {
  auto file = path();
  if (!file) return Fail(file.error());
  if (auto r = base::MkdirAll(base::Dir(*file), 0700); !r) return r;
  base::Json doc = base::Json::object();
  doc["mode"] = mode;
  if (entries.empty()) {
    doc["entries"] = nullptr;
  } else {
    base::Json list = base::Json::array();
    for (const auto& e : entries) list.push_back(ToJSON(e));
    doc["entries"] = std::move(list);
  }
  return base::WriteFileAtomic(*file, base::Marshal(doc) + "\n", 0600);
}

bool help(std::string_view word) { return word == "help" || word == "-h" || word == "--help"; }

int runZone(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
  // words[0] is "zone".
  if (words.size() == 1) {
    State s = Load();
    out << "machine: " << machine() << "\n";
    out << "mode: " << s.mode << "\n";
    if (!s.usable) {
      out << "the zones file is unreadable, so every folder here counts as work\n";
    } else if (s.entries.empty()) {
      out << "no folder has its own zone yet\n";
    } else {
      std::vector<Entry> sorted = s.entries;
      std::stable_sort(sorted.begin(), sorted.end(),
                       [](const Entry& a, const Entry& b) { return a.prefix < b.prefix; });
      // The folders and zones come from the zones file, which any program
      // of this user may have written: shown to a terminal, they are shown
      // as text, never as its control sequences.
      for (const auto& e : sorted) out << term::Visible(base::PadRight(e.zone, 12) + " " + e.prefix) << "\n";
    }
    return 0;
  }
  if (words.size() == 2) {
    if (help(words[1])) {
      out << profile::MachineUsage();
      return 0;
    }
    err << profile::MachineUsage();
    return 2;
  }
  // A request for help is never taken for a zone or a folder: "zone work
  // --help" would otherwise give the folder "--help" a zone.
  if (std::any_of(words.begin() + 1, words.end(), [](const std::string& w) { return help(w); })) {
    out << profile::MachineUsage();
    return 0;
  }
  if (words.size() > 3) {
    err << profile::MachineUsage();
    return 2;
  }
  std::string zone = base::ToLower(base::TrimSpace(words[1]));
  auto abs = base::Abs(base::TrimSpace(words[2]));
  if (!abs) {
    err << "machine zone: " << abs.error().Message() << "\n";
    return 1;
  }
  if (!Valid(zone)) {
    err << "machine zone: " << base::Quote(words[1]) << " is not a zone; use personal, work or client:<name>\n";
    return 2;
  }
  if (auto r = Set(*abs, zone); !r) {
    err << "machine zone: " << r.error().Message() << "\n";
    return 1;
  }
  out << term::Visible(*abs + " is " + zone) << "\n";
  if (zone != kPersonal && Mode() == kStrict) {
    out << "strict: only numbers leave this folder; `qvl machine mode linked` also sends names and notes\n";
  }
  return 0;
}

int runMode(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
  // words[0] is "mode".
  if (words.size() == 1) {
    out << Mode() << "\n";
    return 0;
  }
  if (words.size() > 2) {
    err << profile::MachineUsage();
    return 2;
  }
  std::string v = base::ToLower(base::TrimSpace(words[1]));
  if (help(v)) {
    out << profile::MachineUsage();
    return 0;
  }
  if (auto r = SetMode(v); !r) {
    err << "machine mode: " << r.error().Message() << "\n";
    return 2;
  }
  if (v == kLinked) {
    out << "linked: names of projects, tasks and your notes reach your cloud; code and recordings never do\n";
  } else {
    out << "strict: only numbers and whether the machine is alive leave a work zone\n";
  }
  return 0;
}

}  // namespace

Result<> FromJSON(const base::Json& v, Entry& e) {
  return base::DecodeFields(v, e, "an entry", kEntryFields, kRules);
}

base::Json ToJSON(const Entry& e) { return base::EncodeFields(e, kEntryFields); }

Result<std::string> DefaultPath() {
  auto home = base::UserHomeDir();
  if (!home) return Fail(home.error());
  return base::Join(homedir::ProductHome(*home), "zones.json");
}

PathFunc SetPathFunc(PathFunc fn) { return g_path.Set(std::move(fn), PathFunc(DefaultPath)); }

ProfileFunc SetProfileFunc(ProfileFunc fn) {
  return g_profile.Set(std::move(fn), ProfileFunc(profile::Current));
}

State Load() { return load().state; }

std::string Mode() {
  State s = Load();
  return s.usable ? s.mode : std::string(kStrict);
}

bool Valid(std::string_view zone) {
  if (zone == kPersonal || zone == kWork) return true;
  return zone.size() > kClientPrefix.size() && zone.substr(0, kClientPrefix.size()) == kClientPrefix;
}

int Strength(std::string_view zone) { return zone == kPersonal ? 0 : 1; }

std::string Folder(std::string_view path) {
  State s = Load();
  if (!s.usable) return std::string(kWork);
  std::string p = base::Clean(path);
  long best = -1;
  std::string zone(kPersonal);
  for (const auto& e : s.entries) {
    std::string prefix = base::Clean(e.prefix);
    if (!covers(p, prefix)) continue;
    if (static_cast<long>(prefix.size()) > best) {
      best = static_cast<long>(prefix.size());
      zone = e.zone;
    }
  }
  return zone;
}

std::string For(std::string_view path) {
  std::string z = Folder(path);
  std::string m = machine();
  return Strength(m) > Strength(z) ? m : z;
}

std::string Strictest() {
  State s = Load();
  if (!s.usable) return std::string(kWork);
  std::string best = machine();
  for (const auto& e : s.entries) {
    if (Strength(best) < Strength(e.zone)) best = e.zone;
  }
  return best;
}

Result<> Set(std::string_view path, std::string_view zone) {
  if (!Valid(zone)) {
    return Failf("zone must be {}, {} or {}<name>", base::Quote(kPersonal), base::Quote(kWork),
                 base::Quote(kClientPrefix));
  }
  std::string p = base::Clean(path);
  if (p.empty() || p[0] != '/') return Fail(Error("a zone needs an absolute path"));
  auto held = lockForChange();
  if (!held) return Fail(held.error());
  auto s = loadForChange();
  if (!s) return Fail(s.error());
  std::vector<Entry> kept;
  for (auto& e : s->entries) {
    if (base::Clean(e.prefix) != p) kept.push_back(std::move(e));
  }
  kept.push_back(Entry{p, std::string(zone), base::Time::Now().UTC()});
  std::stable_sort(kept.begin(), kept.end(), [](const Entry& a, const Entry& b) { return a.prefix < b.prefix; });
  return save(s->mode.empty() ? std::string(kStrict) : s->mode, kept);
}

Result<> SetMode(std::string_view mode) {
  if (mode != kStrict && mode != kLinked) {
    return Failf("mode must be {} or {}", base::Quote(kStrict), base::Quote(kLinked));
  }
  auto held = lockForChange();
  if (!held) return Fail(held.error());
  auto s = loadForChange();
  if (!s) return Fail(s.error());
  return save(std::string(mode), s->entries);
}

int Run(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
  if (!words.empty() && words[0] == "zone") return runZone(words, out, err);
  if (!words.empty() && words[0] == "mode") return runMode(words, out, err);
  err << profile::MachineUsage();
  return 2;
}

}  // namespace qvl::zones
