/*
 * Reads, checks, lists and writes flow pairs. Saving first turns the pair into two texts, which
 * refuses a bad name or a broken law before the disk is touched; it then writes the contract and
 * after it the run file, and rolls the contract back when the second write fails. Loading goes
 * from YAML through JSON to structs and does not run the law check, so a caller that needs a
 * lawful pair calls Check itself. The plain functions take a folder path, while the Beneath ones
 * reach their files from a root and hold a folder lock while saving.
 */
#include "runner/internal/flows/flowfile/flowfile.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <utility>

#include "core/model/strict.hpp"
#include "core/schema/laws.hpp"
#include "platform/base/beneath.hpp"
#include "platform/base/filelock.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/regex.hpp"
#include "platform/base/text.hpp"
#include "platform/yaml/writer.hpp"
#include "runner/internal/core/pathrule/pathrule.hpp"

namespace qvl::flowfile {
namespace {

// Files bigger than this are not flow files.
constexpr size_t kMaxFile = 4 << 20;

// A key's index is its rank in written files, so moving an entry changes the layout of files saved
// afterwards. Keys not listed, such as "paths", "step" and "is", follow the listed ones: a body
// comes out as lane, ask, when, paths.
constexpr std::string_view kKeyOrder[] = {
    "name", "id",      "kind",   "blade",  "type",  "prefer", "denyEgress", "in",    "out",   "capabilities", "cost",
    "body", "tests",   "effects", "classes", "egress", "where", "blocks",    "lanes", "bodies", "board",       "lane",
    "run",  "cwd",     "agent",  "ask",    "go",    "at",     "say",        "until", "when"};

size_t rankOf(std::string_view key) {
  for (size_t i = 0; i < std::size(kKeyOrder); ++i) {
    if (kKeyOrder[i] == key) return i;
  }
  // One past the last index marks an unlisted key and ranks it behind the listed ones.
  return std::size(kKeyOrder);
}

// Every mapping of the tree sorted, stably, by the key order: listed keys
// first by their place, the others by byte order.
void reorder(Json& v) {
  if (v.is_array()) {
    for (Json& item : v.as_array()) reorder(item);
    return;
  }
  if (!v.is_object()) return;
  auto& members = v.as_object();
  // The order goes by key alone, so it also reaches step names: a step called "tests" is written
  // ahead of one called "fetch". Bodies and board are read back into sorted maps, so nothing is
  // lost by it.
  for (auto& [key, value] : members) reorder(value);
  std::stable_sort(members.begin(), members.end(), [](const Json::Member& a, const Json::Member& b) {
    const size_t ra = rankOf(a.first);
    const size_t rb = rankOf(b.first);
    if (ra != rb) return ra < rb;
    // An equal listed rank means an equal key, and a comparator must answer false for equal
    // elements.
    if (ra < std::size(kKeyOrder)) return false;
    return a.first < b.first;
  });
}

// The name is joined in unchecked, so callers pass it through ValidName first.
std::string contractPath(const std::string& dir, std::string_view name) {
  return base::Join(dir, std::string(name) + ".flow.yaml");
}
std::string runPath(const std::string& dir, std::string_view name) {
  return base::Join(dir, std::string(name) + ".run.yaml");
}

std::string badName(std::string_view name) {
  return fmt::format("flow name {} must match {}", base::Quote(name), kNamePattern);
}

// Without a dot, find gives npos and substr takes the whole id: "shell.local" gives "shell",
// "human" gives "human".
std::string laneKind(std::string_view lane) { return std::string(lane.substr(0, lane.find('.'))); }

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Appends the faults of a navigate body in a fixed order: say, until, then the fields a guide may
// not carry. It does not stop at the first fault.
void checkGuide(const std::string& step, const Body& b, std::vector<std::string>& issues) {
  if (blank(b.Say)) issues.push_back(fmt::format("{}: lane {} needs something to say", step, base::Quote(b.Lane)));
  const std::string until = std::string(base::TrimSpace(b.Until));
  // An empty until is accepted. The comparison uses the trimmed text, so " click " counts as click
  // and then needs a target in at, but case matters: "Click" is refused, and the message quotes
  // the text as it was written.
  if (!until.empty()) {
    if (until == "click") {
      if (blank(b.At)) issues.push_back(fmt::format("{}: until is click, but at names nothing to click", step));
    } else if (until != "ack") {
      issues.push_back(fmt::format("{}: until is {} ({}, {})", step, base::Quote(b.Until), "ack", "click"));
    }
  }
  const std::pair<const std::string*, std::pair<std::string_view, std::string_view>> fields[] = {
      {&b.Run, {"run", "a guide shows a place, it does not execute"}},
      {&b.Cwd, {"cwd", "a guide shows a place, it does not execute"}},
      {&b.Agent, {"agent", "a guide leads a person, not an agent"}},
      {&b.Ask, {"ask", "a guide speaks in say"}},
  };
  for (const auto& [value, what] : fields) {
    if (!blank(*value)) {
      issues.push_back(fmt::format("{}: lane {} takes no {}: {}", step, base::Quote(b.Lane), what.first, what.second));
    }
  }
}

}  // namespace

bool ValidName(std::string_view name) {
  // Compiled on the first call and kept; the language runs this initialisation once even when
  // threads arrive together. The pattern admits no dot or slash, which is what lets a valid name
  // be used as part of a file name.
  static const base::Regex kName = base::Regex::MustCompile(kNamePattern);
  return kName.Match(name);
}

constexpr auto kWhenFields = base::JsonFields(base::Key("step", &When::Step), base::Key("is", &When::Is));
Json ToJSON(const When& w) { return base::EncodeFields(w, kWhenFields); }

Json ToJSON(const Body& b) {
  Json out = Json::object();
  // The lane is written even when empty; the other fields are left out.
  out["lane"] = b.Lane;
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"run", &b.Run}, {"cwd", &b.Cwd}, {"agent", &b.Agent}, {"ask", &b.Ask},
  };
  for (const auto& [key, value] : texts) {
    // This tests for an empty string, not a blank one, so a value of spaces is still written
    // although Check treats it as blank.
    if (!value->empty()) out[key] = *value;
  }
  if (!b.Paths.empty()) {
    Json paths = Json::array();
    for (const std::string& p : b.Paths) paths.push_back(p);
    out["paths"] = std::move(paths);
  }
  const std::pair<std::string_view, const std::string*> guide[] = {
      {"go", &b.Go}, {"at", &b.At}, {"say", &b.Say}, {"until", &b.Until},
  };
  for (const auto& [key, value] : guide) {
    if (!value->empty()) out[key] = *value;
  }
  if (b.When) out["when"] = ToJSON(*b.When);
  return out;
}

constexpr auto kSpotFields = base::JsonFields(base::Key("x", &Spot::X), base::Key("y", &Spot::Y));
Json ToJSON(const Spot& s) { return base::EncodeFields(s, kSpotFields); }

Json ToJSON(const RunFile& r) {
  Json out = Json::object();
  // Lanes and bodies appear in the output even when they hold nothing; the board does not.
  out["lanes"] = lane::ToJSON(r.Lanes);
  // Steps come sorted and once each: appended, so a flow of many steps
  // costs no search per step.
  Json bodies = Json::object();
  for (const auto& [step, body] : r.Bodies) bodies.as_object().emplace_back(step, ToJSON(body));
  out["bodies"] = std::move(bodies);
  if (!r.Board.empty()) {
    Json board = Json::object();
    for (const auto& [step, spot] : r.Board) board.as_object().emplace_back(step, ToJSON(spot));
    out["board"] = std::move(board);
  }
  return out;
}

constexpr auto kPairFields =
    base::JsonFields(base::Key("name", &Pair::Name), base::Key("flow", &Pair::Flow), base::Key("run", &Pair::Run));
Json ToJSON(const Pair& p) { return base::EncodeFields(p, kPairFields); }

Result<> FromJSON(const Json& v, When& out) {
  base::ObjectMapper m(v, "When", model::strict::kRules);
  m.Map("step", out.Step).Map("is", out.Is);
  return m.Done();
}

Result<> FromJSON(const Json& v, Body& out) {
  base::ObjectMapper m(v, "Body", model::strict::kRules);
  m.Map("lane", out.Lane).Map("run", out.Run).Map("cwd", out.Cwd).Map("agent", out.Agent).Map("ask", out.Ask);
  m.Map("paths", out.Paths).Map("go", out.Go).Map("at", out.At).Map("say", out.Say).Map("until", out.Until);
  m.Map("when", out.When);
  // The outcome of the chained Map calls comes out here, so it has to be returned for a refused
  // key or a wrong type to reach the caller.
  return m.Done();
}

Result<> FromJSON(const Json& v, Spot& out) {
  base::ObjectMapper m(v, "Spot", model::strict::kRules);
  m.Map("x", out.X).Map("y", out.Y);
  return m.Done();
}

namespace {

// The run file's top level, each part kept raw until it is decoded alone.
struct RawRun {
  Json lanes;
  Json bodies;
  std::map<std::string, Spot> board;
};

Result<> FromJSON(const Json& v, RawRun& out) {
  base::ObjectMapper m(v, "RunFile", model::strict::kRules);
  m.Map("lanes", out.lanes).Map("bodies", out.bodies).Map("board", out.board);
  return m.Done();
}

// Shared by ParseRun and the Pair reader, so a run part obeys the same rules from a file or inside
// a larger JSON document. A part that is null leaves its member of the result empty.
Result<RunFile> runFromJSON(const Json& doc) {
  RunFile run;
  RawRun raw;
  if (auto r = FromJSON(doc, raw); !r) return Fail(Wrap(r.error(), "run file does not parse"));
  if (!raw.lanes.is_null()) {
    // ParseRegistry takes text, so the subtree is serialised again. Its error is passed on without
    // the run file prefix, which keeps the lane table's own message at the front.
    auto reg = lane::ParseRegistry(base::Marshal(raw.lanes));
    if (!reg) return Fail(reg.error());
    run.Lanes = std::move(*reg);
  }
  if (!raw.bodies.is_null()) {
    // Bodies are read as their own document, under the same strict rules.
    std::map<std::string, Json> bodies;
    if (auto r = base::FromJSON(raw.bodies, bodies); !r) return Fail(Wrap(r.error(), "run file does not parse"));
    for (const auto& [step, body] : bodies) {
      // A fresh body per step, so a field absent from one step cannot keep the value of the step
      // before.
      Body b;
      if (auto r = FromJSON(body, b); !r) return Fail(Wrap(r.error(), "run file does not parse"));
      run.Bodies.insert_or_assign(step, std::move(b));
    }
  }
  run.Board = std::move(raw.board);
  return run;
}

}  // namespace

Result<> FromJSON(const Json& v, Pair& out) {
  Json run;
  base::ObjectMapper m(v, "Pair", model::strict::kRules);
  // The run part is taken as raw JSON and decoded after the mapper has accepted the rest. When
  // that decoding fails, name and flow may already be filled in out, so a caller should not use
  // out after an error. A null run leaves out.Run as it was.
  m.Map("name", out.Name).Map("flow", out.Flow).Map("run", run);
  if (auto r = m.Done(); !r) return r;
  if (run.is_null()) return {};
  auto parsed = runFromJSON(run);
  if (!parsed) return Fail(parsed.error());
  out.Run = std::move(*parsed);
  return {};
}

std::string ToYAML(const Json& v) {
  // Sorting works in place, so it is done on a copy and the caller's value keeps its order.
  Json tree = v;
  reorder(tree);
  return yaml::WriteBlock(tree, yaml::Style{.indent = 2, .literal = true});
}

Result<RunFile> ParseRun(std::string_view data) {
  // Three stages share one error prefix: YAML to JSON text, strict reading of that text, then
  // decoding into the structs.
  auto json = schema::NormaliseYAML(data);
  if (!json) return Fail(Wrap(json.error(), "run file does not parse"));
  auto doc = model::strict::ReadDocument(*json);
  if (!doc) return Fail(Wrap(doc.error(), "run file does not parse"));
  return runFromJSON(doc->value);
}

// Issues come in a fixed order that callers can compare: the flow's laws, the lane table's, the
// bodies by step name, and last the effect steps without a body in contract order.
std::vector<std::string> Check(const Pair& pair) {
  std::vector<std::string> issues;
  for (const schema::Issue& issue : schema::Validate(pair.Flow)) issues.push_back(issue.String());
  for (const std::string& p : lane::ValidateRegistry(pair.Run.Lanes)) issues.push_back("lane table: " + p);
  std::set<std::string> steps;
  for (const schema::Block& b : pair.Flow.blocks) steps.insert(b.name);
  std::set<std::string> offers;
  for (const lane::Offer& o : pair.Run.Lanes.lanes) offers.insert(o.id);
  for (const auto& [step, body] : pair.Run.Bodies) {
    if (!steps.contains(step)) {
      issues.push_back(fmt::format("{}: body has no step in the contract", step));
      // With no step to belong to, the other checks of this body would add noise, so a stray body
      // yields one issue.
      continue;
    }
    if (!offers.contains(body.Lane)) {
      issues.push_back(fmt::format("{}: lane {} is not in the lane table", step, base::Quote(body.Lane)));
    }
    // The kind comes from the id's text, so it is checked even when the lane is missing from the
    // table: "shell.far" with a blank run gives two issues.
    const std::string kind = laneKind(body.Lane);
    if (kind == "shell" && blank(body.Run)) {
      issues.push_back(fmt::format("{}: lane {} needs a command in run", step, base::Quote(body.Lane)));
    }
    if (kind == "navigate") checkGuide(step, body, issues);
    if (body.When) {
      if (!steps.contains(body.When->Step)) {
        issues.push_back(
            fmt::format("{}: when names step {}, which is not in the flow", step, base::Quote(body.When->Step)));
      }
      // Compared exactly, with no trimming or change of case, so "OK" is refused.
      if (body.When->Is != "ok" && body.When->Is != "failed") {
        issues.push_back(fmt::format("{}: when is {} (ok, failed)", step, base::Quote(body.When->Is)));
      }
    }
  }
  for (const schema::Block& b : pair.Flow.blocks) {
    if (b.blade == "effect" && !pair.Run.Bodies.contains(b.name)) {
      issues.push_back(fmt::format("{}: effect step has no body in the run file", b.name));
    }
  }
  return issues;
}

namespace {

// The two texts of a pair that may be written: its laws hold and its name
// is a flow name.
struct Texts {
  std::string contract;
  std::string run;
};
// The gate both save functions pass before they touch the disk. The name is tested first, so a bad
// name is reported alone; broken laws are joined into one message.
Result<Texts> texts(const Pair& pair) {
  if (!ValidName(pair.Name)) return Fail(Error(badName(pair.Name)));
  if (auto issues = Check(pair); !issues.empty()) return Failf("unlawful flow: {}", base::Join(issues, "; "));
  return Texts{.contract = ToYAML(schema::ToJSON(pair.Flow)), .run = ToYAML(ToJSON(pair.Run))};
}

// A pair from its contract's bytes and its run file's (none when missing);
// `shown` names the contract in messages and says whether it is YAML.
Result<Pair> parsePair(std::string_view name, const std::string& shown, const std::string& contract,
                       const Result<std::string>& run_text) {
  auto flow = schema::ParseFile(shown, contract);
  if (!flow) return Fail(Wrap(flow.error(), "contract does not parse"));
  Pair pair{.Name = std::string(name), .Flow = std::move(*flow), .Run = {}};
  if (!run_text) {
    // The read result is handed in unopened so that this one place decides what a failure means: a
    // missing run file is a pair with an empty run, while a refused link or another read error
    // fails the load.
    if (Is(run_text.error(), ErrNotExist)) return pair;
    return Fail(Wrap(run_text.error(), "run file"));
  }
  auto run = ParseRun(*run_text);
  if (!run) return Fail(run.error());
  pair.Run = std::move(*run);
  return pair;
}

// Which entries of a folder listing are contracts, as their stems in the
// order of their file names.
std::vector<std::string> contractStems(std::vector<std::string> files) {
  // 10 is the length of ".flow.yaml". The size test comes first because size() - 10 would wrap
  // around on a shorter name; a file called just ".flow.yaml" gets past it with an empty stem,
  // which ValidName refuses.
  std::erase_if(files, [](const std::string& f) {
    return f.size() < 10 || !f.ends_with(".flow.yaml") || !ValidName(std::string_view(f).substr(0, f.size() - 10));
  });
  // Sorted before the suffix is cut, because the order differs: '-' sorts before '.', so
  // "b-2.flow.yaml" precedes "b.flow.yaml", while the bare stems would put "b" first.
  std::sort(files.begin(), files.end());
  for (std::string& f : files) f.resize(f.size() - 10);
  return files;
}

std::string beneath(std::string_view rel, std::string_view file) {
  // An empty rel must not produce a leading slash, which would make the path absolute.
  return rel.empty() ? std::string(file) : std::string(rel) + "/" + std::string(file);
}

}  // namespace

Result<> Save(const std::string& dir, const Pair& pair) {
  auto t = texts(pair);
  if (!t) return Fail(t.error());
  const std::string cpath = contractPath(dir, pair.Name);
  // Read before the contract is replaced, since these bytes are what the rollback puts back.
  auto old = base::ReadFileLimit(cpath, kMaxFile);
  // Each file is replaced whole, so a crash mid-write never leaves half a file.
  if (auto w = base::WriteFileAtomic(cpath, t->contract, 0644); !w) return w;
  if (auto w = base::WriteFileAtomic(runPath(dir, pair.Name), t->run, 0644); !w) {
    if (old) {
      (void)base::WriteFileAtomic(cpath, *old, 0644);
    } else {
      (void)base::Remove(cpath);
    }
    // The caller gets the run file's error; the result of the rollback is dropped on purpose by
    // the void casts.
    return w;
  }
  return {};
}

Result<> SaveBeneath(const std::string& root, std::string_view rel, const Pair& pair) {
  // Done before the folder is made, so a refused pair leaves no new directories behind.
  auto t = texts(pair);
  if (!t) return Fail(t.error());
  auto dir = base::MkdirAllBeneath(root, rel, 0755);
  if (!dir) return Fail(dir.error());
  // The two files are written one after the other; a writer of the same
  // flow in another process (an agent's order tools beside the runner's
  // flow route) must not put its run file beside this contract. The lock is
  // the flows folder's own, so nothing is added to the working copy.
  auto held = base::LockFolder(rel.empty() ? root : base::Join(root, rel));
  // The lock object has to live until the function returns, so that it spans the read of the old
  // contract, both writes and the rollback.
  if (!held) return Fail(held.error());
  const std::string contract = pair.Name + ".flow.yaml";
  const std::string run = pair.Name + ".run.yaml";
  const std::string contract_rel = beneath(rel, contract);
  // Read under the lock; read earlier, it could be a contract that another writer has since
  // replaced, and a rollback would bring that stale one back.
  auto old = base::ReadFileBeneath(root, contract_rel, kMaxFile);
  // Each file is replaced whole, so a crash mid-write never leaves half a
  // file. A flow is also a person's file: one they keep as a link to a file
  // elsewhere in the working copy stays a link, its mode and owner stay
  // theirs, and a link that leads out is refused rather than followed.
  if (auto w = base::WriteKeptFileBeneath(root, contract_rel, t->contract, 0644, pathrule::hasGitSegment); !w) {
    return w;
  }
  if (auto w = base::WriteKeptFileBeneath(root, beneath(rel, run), t->run, 0644, pathrule::hasGitSegment); !w) {
    if (old) {
      (void)base::WriteKeptFileBeneath(root, contract_rel, *old, 0644, pathrule::hasGitSegment);
    } else {
      (void)base::RemoveAt(dir->get(), contract);
    }
    return w;
  }
  return {};
}

Result<Pair> Load(const std::string& dir, std::string_view name) {
  // The name becomes a file name: nothing but a flow name may climb into it.
  if (!ValidName(name)) return Fail(Wrap(Error(badName(name)), "contract"));
  // The contract is read and must succeed before the run file is looked at, so a missing flow is
  // reported as a contract error.
  const std::string cpath = contractPath(dir, name);
  auto contract = base::ReadFileLimit(cpath, kMaxFile);
  if (!contract) return Fail(Wrap(contract.error(), "contract"));
  return parsePair(name, cpath, *contract, base::ReadFileLimit(runPath(dir, name), kMaxFile));
}

Result<Pair> LoadBeneath(const std::string& root, std::string_view rel, std::string_view name) {
  if (!ValidName(name)) return Fail(Wrap(Error(badName(name)), "contract"));
  const std::string contract_rel = beneath(rel, std::string(name) + ".flow.yaml");
  auto contract = base::ReadFileBeneath(root, contract_rel, kMaxFile);
  if (!contract) return Fail(Wrap(contract.error(), "contract"));
  // The joined path is for messages and for recognising YAML; the reads themselves go by root and
  // relative path.
  return parsePair(name, base::Join(root, contract_rel), *contract,
                   base::ReadFileBeneath(root, beneath(rel, std::string(name) + ".run.yaml"), kMaxFile));
}

Result<std::vector<std::string>> List(const std::string& dir) {
  auto entries = base::ReadDir(dir);
  if (!entries) {
    if (Is(entries.error(), ErrNotExist)) return std::vector<std::string>{};
    return Fail(entries.error());
  }
  std::vector<std::string> files;
  for (const base::DirEntry& e : *entries) {
    // Files are picked by name without being opened, so a listed flow may still fail to load.
    if (!e.is_dir) files.push_back(e.name);
  }
  return contractStems(std::move(files));
}

Result<std::vector<std::string>> ListBeneath(const std::string& root, std::string_view rel) {
  // The folder is opened once, and both the listing and the type lookups below go through this
  // descriptor, so they speak of the same folder even if the path is changed meanwhile.
  auto dir = base::OpenBeneath(root, rel, O_RDONLY | O_DIRECTORY);
  if (!dir) {
    if (Is(dir.error(), ErrNotExist)) return std::vector<std::string>{};
    return Fail(dir.error());
  }
  auto entries = base::EntriesAt(dir->get());
  if (!entries) return Fail(entries.error());
  std::vector<std::string> files;
  for (const base::TypedEntry& e : *entries) {
    bool folder = e.type == DT_DIR;
    // Some file systems do not report entry types, so the type is looked up. Links are not
    // followed, which matches the DT_LNK case: a link is listed whatever it points to. An entry
    // whose lookup fails is listed too.
    if (e.type == DT_UNKNOWN) {
      struct stat st {};
      folder = ::fstatat(dir->get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (!folder) files.push_back(e.name);
  }
  return contractStems(std::move(files));
}

}  // namespace qvl::flowfile
