/*
 * Answers the map tools, which read, edit and rebuild the feature map of one working copy. Each
 * local handler loads the map from disk at every call and keeps no copy, so edits made elsewhere
 * are seen by the next call. Describing and declaring take the map lock, load, change and save, in
 * that order; drift only compares, and apply saves a fresh survey reconciled with the loaded map.
 * Indexing is different: it sends a request to the runner and turns the reply into text. MapTools
 * binds the handlers to the root and the runner client.
 */
#include "runner/internal/mcp/mcptools/map_tools.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/mcp/mcplocal/hooks.hpp"
#include "runner/internal/mcp/mcptools/shown.hpp"

namespace qvl::mcptools {

namespace {

using featuremap::Doc;
using featuremap::Feature;
using mcplocal::Answer;
using mcplocal::Failed;

// The most files one part lists.
constexpr size_t kFilesShown = 40;

// Every part, depth-first: a part, then its children, then the next one.
void walk(const std::vector<Feature>& parts, const std::function<void(const Feature&)>& visit) {
  for (const auto& p : parts) {
    visit(p);
    walk(p.Children, visit);
  }
}

// Searches depth-first and returns the first match, or null when there is none. The pointer leads
// into `parts`, so it is good only while that tree is neither changed nor moved.
const Feature* findFeature(const std::vector<Feature>& parts, std::string_view id) {
  for (const auto& p : parts) {
    if (p.ID == id) return &p;
    if (const Feature* inner = findFeature(p.Children, id)) return inner;
  }
  return nullptr;
}

// Names the first part with `id` (depth-first): its name, its line when
// one is given, and "described" as its source. False when there is none.
bool describeIn(std::vector<Feature>& parts, std::string_view id, const std::string& name, const std::string& does) {
  for (auto& p : parts) {
    if (p.ID == id) {
      p.Name = name;
      // An empty line means "not given" and leaves the old one in place, so renaming a part does
      // not erase its description.
      if (!does.empty()) p.Does = does;
      p.Source = "described";
      return true;
    }
    if (describeIn(p.Children, id, name, does)) return true;
  }
  return false;
}

// Any source other than the inferred one counts as a name, whether it came from a description or a
// declaration.
bool named(const Feature& f) { return f.Source != featuremap::kInferred; }

struct Counts {
  int total = 0;
  int named = 0;
};

// Counts parts at every depth, unlike Features.size(), which sees the top level only. With two
// top-level parts, one of them holding three children, the total is 5.
Counts countParts(const Doc& doc) {
  Counts c;
  walk(doc.Features, [&](const Feature& f) {
    ++c.total;
    if (named(f)) ++c.named;
  });
  return c;
}

// The working copy surveyed against its map as it is on disk; nothing written.
Result<featuremap::Merged> survey(const Context& ctx, const std::string& root) {
  auto doc = featuremap::Load(root);
  if (!doc) return Fail(doc.error());
  return featuremap::Survey(ctx, root, featuremap::DefaultOptions(), *doc);
}

constexpr std::string_view kNoMap =
    "This working copy has no map yet (.quorvel/features.yaml is absent).\n"
    "Build it with map_apply: the survey is free — no model, no network, a few seconds.";

// A map without parts gives the hint to build one as a normal answer, not a failure. That check
// comes before `feature` is read, so asking for a part in an empty map gets the same hint and not
// "no part called".
Answer mapRead(const std::string& root, const base::Json& args) {
  auto doc = featuremap::Load(root);
  if (!doc) return Failed(doc.error().Message());
  if (doc->Features.empty()) return Answer{std::string(kNoMap)};
  const std::string feature = mcplocal::str(args, "feature");
  if (!feature.empty()) return onePart(*doc, feature);
  return Answer{wholeMap(*doc)};
}

// Refuses an unknown id, a declared part and an empty name, in that order. Save is the only write
// and comes last, so a refusal leaves the file as it was.
Answer mapDescribe(const Context& ctx, const std::string& root, const base::Json& args) {
  const std::string id = mcplocal::str(args, "id");
  const std::string name = mcplocal::str(args, "name");
  const std::string does = mcplocal::str(args, "does");
  // The lock is taken before the load, and `held` stays in scope until the return. Loading first
  // would let another holder's save slip in between, and this save would then overwrite it with
  // older content.
  auto held = featuremap::LockMap(root);
  if (!held) return Failed(held.error().Message());
  auto doc = featuremap::Load(root);
  if (!doc) return Failed(doc.error().Message());
  // Used for the checks only. describeIn then looks the id up again in the same order, so it
  // changes this very part even if an id occurs twice, and its result needs no check.
  const Feature* part = findFeature(doc->Features, id);
  if (part == nullptr) return Failed(fmt::format("no part called {}. map_read lists the ids.", base::Quote(id)));
  if (part->Source == featuremap::kDeclared)
    return Failed(fmt::format(
        "{} was declared by a person, and derivation does not argue with a human. If the name is genuinely wrong, say "
        "so with map_declare — that is the door where a decision is made on purpose.",
        base::Quote(id)));
  // A part without a name would read as nothing in every list it stands in.
  if (name.empty()) return Failed("a part needs a name a person would say: map_describe takes it as `name`");
  (void)describeIn(doc->Features, id, name, does);
  if (auto saved = featuremap::Save(ctx, root, *doc); !saved) return Failed(saved.error().Message());
  return Answer{fmt::format(
      "{} is now «{}» (described). It stays this name across rebuilds: a survey carries names across by membership, and "
      "never charges for the same part twice.",
      id, name)};
}

// Keeps the order of mapDescribe: lock, load, change, save. The checks on the new part are left to
// featuremap::Declare, whose error is passed on and stops the save.
Answer mapDeclare(const Context& ctx, const std::string& root, const base::Json& args) {
  auto held = featuremap::LockMap(root);
  if (!held) return Failed(held.error().Message());
  auto doc = featuremap::Load(root);
  if (!doc) return Failed(doc.error().Message());
  Feature f;
  f.ID = mcplocal::str(args, "id");
  f.Name = mcplocal::str(args, "name");
  f.Does = mcplocal::str(args, "does");
  f.Members = mcplocal::strs(args, "members");
  // The loaded map is moved into the call, so from here on only `declared` may be used.
  auto declared = featuremap::Declare(std::move(*doc), f);
  if (!declared) return Failed(declared.error().Message());
  if (auto saved = featuremap::Save(ctx, root, *declared); !saved)
    return Failed(saved.error().Message());
  size_t files = 0;
  // Counted in the resulting map and not in the request: a call without members still reports the
  // files the part holds there.
  if (const Feature* part = findFeature(declared->Features, f.ID)) files = part->Members.size();
  return Answer{fmt::format(
      "declared {} «{}» with {} files. The next survey will not re-cut it, and the files it took are gone from wherever "
      "they were.",
      f.ID, f.Name, files)};
}

// Surveys and compares without saving. Each difference is printed as new, gone or changed; a
// changed part that gained 3 files and lost 1 reads "+3 −1 files".
Answer mapDrift(const Context& ctx, const std::string& root) {
  auto s = survey(ctx, root);
  if (!s) return Failed(s.error().Message());
  if (s->drift.empty()) return Answer{"The map matches the code: nothing arrived, nothing left."};
  std::string out = fmt::format("{} parts differ from what the repository says about itself:\n\n", s->drift.size());
  for (const auto& d : s->drift) {
    // New and gone parts are told apart first, so the last branch is left with parts that exist on
    // both sides and shows both counts.
    if (d.New) {
      out += fmt::format("  + {} «{}» is new ({} files)\n", d.Feature, d.Name, d.Added.size());
    } else if (d.Gone) {
      out += fmt::format("  \u2212 {} «{}» is gone\n", d.Feature, d.Name);
    } else {
      out += fmt::format("  ~ {} «{}»: +{} \u2212{} files\n", d.Feature, d.Name, d.Added.size(), d.Removed.size());
    }
  }
  out += "\nNothing was written. map_apply accepts this; map_index accepts it and asks a model for names.";
  return Answer{std::move(out)};
}

// Surveys against the loaded map, stamps the result with the time and has it saved together with
// the old map.
Answer mapApply(const Context& ctx, const std::string& root) {
  // Loads the map itself and does not go through survey(), because SaveRebuilt needs the loaded
  // map again.
  auto doc = featuremap::Load(root);
  if (!doc) return Failed(doc.error().Message());
  auto s = featuremap::Survey(ctx, root, featuremap::DefaultOptions(), *doc);
  if (!s) return Failed(s.error().Message());
  // This is the time wholeMap shows after "taken"; it is set in UTC so that the text does not
  // depend on the machine's zone.
  s->map.Generated = base::FormatRFC3339(mcplocal::Now().UTC());
  // Moves only the map out of the survey; `drift` stays valid and is counted for the answer.
  auto saved = featuremap::SaveRebuilt(ctx, root, *doc, std::move(s->map));
  if (!saved) return Failed(saved.error().Message());
  // Counted from what SaveRebuilt returned, since the surveyed map has been moved away by now.
  const Counts c = countParts(*saved);
  return Answer{fmt::format(
      "Written: {} parts ({} of {} named), {} changed since the last one.\nThe file is in the repository and travels "
      "with the code — add it to your commit. map_index names what is still technical, through the subscription.",
      saved->Features.size(), c.named, c.total, s->drift.size())};
}

// Needs the runner to know this working copy. The reply shows how far the job is, and the call
// does not wait for the job to end.
Answer mapIndex(const Context& ctx, const mcplocal::runnerClient& rc, const std::string& root, const base::Json& args) {
  // An empty id stands for both cases the message names, which cannot be told apart here.
  const std::string ws = mcplocal::workspaceOf(ctx, rc, root);
  if (ws.empty())
    return Failed(fmt::format(
        "the Quorvel runner at {} is not answering, or does not have this working copy open — naming needs it. "
        "map_apply still rebuilds the map here, without a model and without the runner.",
        rc.base));
  const bool check = mcplocal::boolArg(args, "check");
  // One address serves both uses: GET looks at the job, POST starts it. Swapping them would make a
  // mere check start work. The workspace id is escaped because it becomes one segment of the path.
  mcplocal::RunnerReply r =
      rc.Do(ctx, check ? "GET" : "POST", "/workspaces/" + mcplocal::PathEscape(ws) + "/features/index", nullptr);
  if (r.Err) return Failed(r.Err->Message());
  return Answer{indexReport(r.Body)};
}

using mcplocal::MakeTool;

// readOnlyHint false, destructiveHint false, idempotentHint true, openWorldHint false.
mcplocal::Annotations rewrites() { return mcplocal::idempotent(mcplocal::writeHints()); }

}  // namespace

// Prints one row for each top-level part; nested parts show up only as "(n inside)" and in the
// named count of the heading.
std::string wholeMap(const Doc& doc) {
  const Counts c = countParts(doc);
  std::string out = fmt::format("Map of this working copy: {} parts, {} of {} named, taken {}.\n\n", doc.Features.size(),
                                c.named, c.total, doc.Generated.empty() ? "unknown" : doc.Generated);
  // Widths start at those of the headings and grow to the longest cell. They count characters, not
  // bytes, so names outside ASCII still line up. With the ids "ui" and "billing" the first column
  // is 7 wide.
  size_t wid = base::RuneCount("id"), wname = base::RuneCount("name"), wfiles = base::RuneCount("files");
  for (const auto& f : doc.Features) {
    wid = std::max(wid, base::RuneCount(f.ID));
    wname = std::max(wname, base::RuneCount(f.Name));
    // The count is plain digits, so its byte length is its width.
    wfiles = std::max(wfiles, std::to_string(f.Members.size()).size());
  }
  // Takes the widths by reference, so it has to be used after the loop above has settled them.
  auto row = [&](const std::string& id, const std::string& name, const std::string& files, const std::string& source) {
    return base::PadRight(id, wid) + "  " + base::PadRight(name, wname) + "  " + base::PadLeft(files, wfiles) + "  " +
           source;
  };
  out += row("id", "name", "files", "source") + "\n";
  for (const auto& f : doc.Features) {
    out += row(f.ID, f.Name, std::to_string(f.Members.size()), f.Source);
    if (!f.Does.empty()) out += "  — " + f.Does;
    if (!f.Children.empty()) out += fmt::format("  ({} inside)", f.Children.size());
    out += "\n";
  }
  // Only imports are counted; every other kind of link falls under changes by subtraction. Of 10
  // links with 7 imports, 3 are shown as changes.
  size_t imports = 0;
  for (const auto& l : doc.Links)
    if (l.Kind == "imports") ++imports;
  out += fmt::format("\nties: {} imports (a fact about the code), {} changes (a fact about how people worked)\n", imports,
                     doc.Links.size() - imports);
  out += "Open one part with map_read {\"feature\": \"<id>\"}. Name a part with map_describe, draw one by hand with "
         "map_declare, check freshness with map_drift.";
  return out;
}

// Finds the part at any depth, so a nested id works although wholeMap does not list it. Children
// are shown one level down, each with its own file count.
Answer onePart(const Doc& doc, std::string_view id) {
  const Feature* f = findFeature(doc.Features, id);
  if (f == nullptr) return Failed(fmt::format("no part called {}. map_read without arguments lists the ids.", base::Quote(id)));
  std::string out = fmt::format("{} «{}» — {}, {} files\n", f->ID, f->Name, f->Source, f->Members.size());
  if (!f->Does.empty()) out += "does: " + f->Does + "\n";
  if (!f->Outward.empty()) out += "leaves the machine through: " + base::Join(f->Outward, ", ") + "\n";
  for (const auto& c : f->Children)
    out += fmt::format("  inside: {} «{}» ({} files, {})\n", c.ID, c.Name, c.Members.size(), c.Source);
  out += "\nfiles:\n";
  // Stops at kFilesShown, and the next line tells how many were cut: a part with 45 files lists 40
  // and then "… and 5 more".
  for (size_t i = 0; i < f->Members.size() && i < kFilesShown; ++i) out += "  " + f->Members[i] + "\n";
  if (f->Members.size() > kFilesShown) out += fmt::format("  … and {} more\n", f->Members.size() - kFilesShown);
  const auto ties = tiesOf(doc, id);
  if (ties.empty()) {
    out += "\nNothing links it to the rest — either it is genuinely apart, or the survey could not prove a link.\n";
  } else {
    out += "\nheld together with:\n";
    for (const auto& t : ties) out += "  " + t + "\n";
  }
  // Each section ends its own lines with a newline, so the last one is cut off once here.
  out = base::TrimRightByte(out, '\n');
  return Answer{std::move(out)};
}

// A link counts from either end, and the text names the part at the other end. The direction is
// not shown.
std::vector<std::string> tiesOf(const Doc& doc, std::string_view id) {
  std::vector<std::string> out;
  for (const auto& l : doc.Links) {
    const std::string* other = nullptr;
    // Because the second test is an else, a link from a part to itself is listed once.
    if (l.From == id) {
      other = &l.To;
    } else if (l.To == id) {
      other = &l.From;
    }
    // The weight is rounded to two significant digits: 0.456 reads 0.46 and 150 reads 1.5e+02.
    if (other != nullptr) out.push_back(fmt::format("{} ({}, weight {:.2g})", *other, l.Kind, l.Weight));
  }
  // Sorts the finished text, so ties are ordered by the other part's id and not by weight, and the
  // answer does not depend on the order of links in the file.
  std::sort(out.begin(), out.end());
  return out;
}

// Checks the type of each field before using it, so a missing or odd field drops its piece of text
// and never fails the call. A reply with phase "naming", 12 parts and 5 named starts "indexing:
// naming, 12 parts, 5 named".
std::string indexReport(const base::Json& reply) {
  const base::Json& phase = reply["phase"];
  const std::string ph = phase.is_string() ? phase.as_string() : "unknown";
  std::string out = "indexing: " + ph;
  // A number cut to a whole one, saturated where a double leaves int64.
  auto whole = [](const base::Json& v) -> int64_t {
    if (!v.is_number()) return 0;
    if (v.is_integer()) return v.as_int();
    // Cuts toward zero: 12.9 becomes 12 and -12.9 becomes -12.
    const double d = std::trunc(v.as_double());
    // Only NaN differs from itself. It has to be caught here, as it would pass both range checks
    // below and reach the cast.
    if (!(d == d)) return 0;
    // Casting a double outside the range of int64 is undefined behavior. The limit 9.2e18 lies a
    // little under the largest int64, about 9.22e18, so values between the two are raised to the
    // maximum as well.
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(d);
  };
  // The named count appears only beside a positive number of parts; with none surveyed yet, both
  // are left out.
  if (const base::Json& parts = reply["parts"]; parts.is_number() && parts.as_double() > 0)
    out += fmt::format(", {} parts, {} named", whole(parts), whole(reply["named"]));
  if (const base::Json& by = reply["namedBy"]; by.is_string() && !by.as_string().empty())
    out += ", named by " + by.as_string();
  out += "\n";
  if (const base::Json& note = reply["note"]; note.is_string() && !note.as_string().empty())
    out += note.as_string() + "\n";
  // Shown whatever the phase says, so an error is not lost when the phase is one this code does
  // not know.
  if (const base::Json& err = reply["error"]; err.is_string() && !err.as_string().empty())
    out += "it stopped: " + err.as_string() + "\n";
  // Only these three phases get a next step; any other, "unknown" included, ends after the lines
  // above.
  if (ph == "done") {
    out += "map_read shows the result.";
  } else if (ph == "surveying" || ph == "naming") {
    out += "It keeps going without this conversation. Call map_index {\"check\": true} to see where it got.";
  }
  out = base::TrimRightByte(out, '\n');
  return out;
}

// Each handler holds its own copy of `root`, so the tools do not depend on the caller's string
// staying alive.
std::vector<mcplocal::Tool> MapTools(std::optional<mcplocal::runnerClient> rc, const std::string& root) {
  using mcplocal::ObjectSchema;
  using mcplocal::StringProp;
  // Settled once, and copied only into the handler of map_index; the other tools work without a
  // runner.
  const mcplocal::runnerClient client = mcplocal::runnerOr(std::move(rc));
  std::vector<mcplocal::Tool> out;
  out.push_back(MakeTool(
      "map_read",
      "What is this repository made of: the parts (features) it declares about itself, who said each one (derived / "
      "named by a model / declared by a person), how big it is and what it is tied to. Call it INSTEAD of walking the "
      "tree by hand — it is one file read, no model and no runner. Pass `feature` to open one part: its files, its "
      "doors outward and what holds it.",
      ObjectSchema({{"feature", StringProp("id of one part, as map_read lists it")}}), mcplocal::readOnlyHints(),
      [root](const Context&, const base::Json& args) { return mapRead(root, args); }));
  // The second list of the schema names the required arguments. It does not rule out an empty
  // string, which is why mapDescribe checks the name itself.
  out.push_back(MakeTool(
      "map_describe",
      "Give a derived part a name a person would say, and one line about what it does. Use it after reading the "
      "part's files — a name is a claim, and a wrong one is worse than the technical join it replaces. It refuses to "
      "touch a part a person declared: that door is map_declare.",
      ObjectSchema({{"id", StringProp("id of the part, from map_read")},
                    {"name", StringProp("what a person would call it")},
                    {"does", StringProp("one line: what it does, not what it imports")}},
                   {"id", "name"}),
      rewrites(), [root](const Context& ctx, const base::Json& args) { return mapDescribe(ctx, root, args); }));
  // `members` is not required, so that an existing part can be renamed without listing its files
  // again.
  out.push_back(MakeTool(
      "map_declare",
      "Draw a part by hand: these files are this feature. Declared parts outrank derivation — they take their files "
      "from every other part, keep their name across rebuilds and are left out of clustering entirely. Use it when "
      "the survey cut the repository in a place that is simply wrong. Passing an existing id with no members renames "
      "it.",
      ObjectSchema({{"id", StringProp("short slug; an existing one replaces that part")},
                    {"name", StringProp("what a person would call it")},
                    {"does", StringProp("one line: what it does")},
                    {"members", mcplocal::StringsProp("repo-relative files")}},
                   {"id", "name"}),
      rewrites(), [root](const Context& ctx, const base::Json& args) { return mapDeclare(ctx, root, args); }));
  // Marked read-only although it runs a full survey, because the result is compared and then
  // dropped.
  out.push_back(MakeTool(
      "map_drift",
      "How far the written map has drifted from the code right now: what arrived, what left, which parts are new and "
      "which are gone. Reads git and imports, writes nothing and asks no model. Call it when the map looks older than "
      "the repository.",
      ObjectSchema({}), mcplocal::readOnlyHints(),
      [root](const Context& ctx, const base::Json&) { return mapDrift(ctx, root); }));
  out.push_back(MakeTool(
      "map_apply",
      "Take a fresh survey and write it into .quorvel/features.yaml. Free and offline: no model is asked, so parts "
      "that nobody has named keep technical names. Names already given and parts declared by hand ride across — a "
      "rebuild reconciles, it does not replace.",
      ObjectSchema({}), rewrites(), [root](const Context& ctx, const base::Json&) { return mapApply(ctx, root); }));
  // Does not use rewrites() like the other writing tools: repeating the call without `check` sends
  // another POST, so it is not marked idempotent, and it reaches beyond this machine's files.
  mcplocal::Annotations index_hints = mcplocal::withOpenWorld(mcplocal::writeHints());
  mcplocal::Tool index = MakeTool(
      "map_index",
      "Leave the runner indexing this repository: it surveys, then asks a model for names and one line per part, then "
      "writes the file. Returns immediately with the phase — the job outlives this call, so ask again to see where it "
      "got. This is the only map tool that needs the runner, and the only one that spends money or subscription.",
      ObjectSchema({{"check", mcplocal::BoolProp("only look at a running job, do not start one")}}), index_hints,
      [client, root](const Context& ctx, const base::Json& args) { return mapIndex(ctx, client, root, args); });
  // The only map tool marked so: its handler waits on requests to the runner, while the others
  // work on local files.
  index.Remote = true;
  out.push_back(std::move(index));
  // Names, lines and paths in the map were written by people, models and
  // the tree itself: every answer passes the secret mask and the visible filter.
  return Shielded(std::move(out));
}

}  // namespace qvl::mcptools
