/*
 * Builds two tools over one `sources` callback: one reports what takes up disk space, the other
 * previews or performs the cleaning. Each call goes the same way: optionsFor asks `sources` and
 * reads the folders, the reclaim library scans or cleans, itemLine turns the items into JSON, and
 * answer() sorts the keys and writes the text. An error on the way becomes a failed answer with
 * that error's message. Nothing is kept between calls, so a dry run and a later apply each judge
 * the disk anew.
 */
#include "runner/internal/mcp/mcptools/machine_tools.hpp"

#include <string>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "runner/internal/mcp/mcptools/shown.hpp"

namespace qvl::mcptools {
namespace {

using base::Json;

constexpr std::string_view kFoldersHelp =
    "project folders to include; without them only the toolchain caches are looked at";

// The agent picks a tool by this text, so its promises have to match what report() does: a scan
// and a volume lookup, with no removal.
constexpr std::string_view kReportDescription =
    "What is holding the disk of THIS machine, and what of it can be given back. One line per thing: its class "
    "(cache / restorable / judgment), where it is, how much removing it frees, when it was last touched, the recipe "
    "that brings it back and why it stays if it does. Call it INSTEAD of `du` and `find` \u2014 it looks only at the "
    "places it knows (toolchain caches always, plus any `folders` you name), so it answers in seconds instead of "
    "walking the home directory. It removes nothing.";

constexpr std::string_view kCleanDescription =
    "Give back what the machine does not need. Without `apply` it is a dry run and removes nothing. WITH `apply` it "
    "removes the `cache` class only \u2014 things their own tool fills again \u2014 and everything restorable or "
    "needing judgment comes back as a plan for the person, never removed on your word. Every removal is judged again "
    "at the moment it happens and written to a receipt, so `qvl disk restore` can name the way back.";

// The `folders` argument: only a JSON array counts, and of it only the
// non-empty strings that can be made absolute.
std::vector<std::string> stringList(const Json& args) {
  // Whatever is unusable is dropped without an error: ["", 5, "/a"] yields just "/a". An empty
  // result is valid and leaves the scan with the toolchain caches.
  std::vector<std::string> out;
  const Json* v = args.is_object() ? args.find("folders") : nullptr;
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& e : v->as_array()) {
    if (!e.is_string() || e.as_string().empty()) continue;
    auto abs = base::Abs(e.as_string());
    if (abs) out.push_back(*abs);
  }
  return out;
}

// Asks `sources` first, so when the caches or the receipts path cannot be found the call ends
// here, before any scan. The folders are passed on without a check that they exist; a missing one
// surfaces as the error of the scan.
Result<reclaim::Options> optionsFor(const MachineSourcesFn& sources, const Json& args) {
  auto s = sources();
  if (!s) return Fail(s.error());
  reclaim::Options o;
  o.Roots = stringList(args);
  o.ReceiptPath = s->receipts;
  o.Caches = s->caches;
  return o;
}

// An empty list comes out as null or as [], as the caller chooses. The dry run asks for null; the
// report and the apply ask for [], so their readers can count on an array.
Json lines(const std::vector<reclaim::Item>& items, bool null_when_empty) {
  if (items.empty() && null_when_empty) return Json();
  Json::Array arr;
  for (const auto& it : items) arr.push_back(itemLine(it));
  return Json(std::move(arr));
}

// Yields an array with one entry. A volume that cannot be read becomes an entry with the reason
// under `unreadable`, so the report still delivers its items when the free space is unknown.
Json volumeLines() {
  const std::string volume = reclaim::dataVolume();
  Json::Object o;
  if (auto s = reclaim::volumeSpace(volume)) {
    o.emplace_back("free", s->free);
    o.emplace_back("total", s->total);
    o.emplace_back("volume", volume);
  } else {
    o.emplace_back("unreadable", s.error().Message());
    o.emplace_back("volume", volume);
  }
  Json::Array arr;
  arr.push_back(Json(std::move(o)));
  return Json(std::move(arr));
}

// Keys are sorted here, so the order in which report() and clean() add them does not matter to the
// reader.
mcplocal::Answer answer(Json::Object o) {
  return mcplocal::JSONAnswer(base::SortKeys(Json(std::move(o))), {.escape_html = true, .indent = 2},
                              "cannot write the answer: ");
}

// A failed scan fails the whole answer, while a failed volume lookup is only noted inside it.
mcplocal::Answer report(const MachineSourcesFn& sources, const Context& ctx, const Json& args) {
  auto opts = optionsFor(sources, args);
  if (!opts) return mcplocal::Failed(opts.error().Message());
  auto items = reclaim::Scan(ctx, *opts);
  if (!items) return mcplocal::Failed(items.error().Message());
  Json::Object o;
  o.emplace_back("items", lines(*items, false));
  o.emplace_back("volumes", volumeLines());
  return answer(std::move(o));
}

// Takes one of two separate paths. Without `apply` it scans and sorts the items into two lists;
// with it, CleanCache does its own judging and removing, and the lists come from what that call
// reports. The dry run's lists are never handed to the removal.
mcplocal::Answer clean(const MachineSourcesFn& sources, const Context& ctx, const Json& args) {
  auto opts = optionsFor(sources, args);
  if (!opts) return mcplocal::Failed(opts.error().Message());
  // Only the JSON value true applies; "true", 1 and anything else is a dry run.
  const Json* flag = args.is_object() ? args.find("apply") : nullptr;
  const bool apply = flag != nullptr && flag->is_bool() && flag->as_bool();
  if (!apply) {
    auto items = reclaim::Scan(ctx, *opts);
    if (!items) return mcplocal::Failed(items.error().Message());
    std::vector<reclaim::Item> would, person;
    // Both conditions are needed: a cache item that carries a Keep reason, such as one touched
    // just now, stays on disk and so goes to the person's list. An item of another class goes
    // there even when Keep is empty.
    for (const auto& it : *items) (it.Class() == "cache" && it.Keep.empty() ? would : person).push_back(it);
    Json::Object o;
    o.emplace_back("dryRun", true);
    o.emplace_back("forPerson", lines(person, true));
    o.emplace_back("note", "nothing was removed; call again with apply: true to remove the cache class");
    o.emplace_back("wouldFree", lines(would, true));
    return answer(std::move(o));
  }
  reclaim::Cleaned done = reclaim::CleanCache(ctx, *opts);
  if (done.error) return mcplocal::Failed(done.error->Message());
  // Adds up Frees, not Bytes: the answer tells what removal gives back, which an item records
  // apart from its size.
  int64_t freed = 0;
  for (const auto& it : done.removed) freed += it.Frees;
  Json::Array skips;
  for (const auto& s : done.skips) skips.push_back(Json(Json::Object{{"label", s.Label}, {"why", s.Why}}));
  Json::Object o;
  // Empty lists stay [] on this path, unlike in the dry run.
  o.emplace_back("forPerson", lines(done.left, false));
  o.emplace_back("freedBytes", freed);
  o.emplace_back("removed", lines(done.removed, false));
  o.emplace_back("skippedAtTheLastMoment", Json(std::move(skips)));
  return answer(std::move(o));
}

}  // namespace

// `keep`, `lastTouched`, `note` and `path` are left out when there is nothing to say; the other
// keys are always there, `restore` even as an empty string. The order of the lines below is the
// order of the keys for a caller that marshals the result directly, so a new key has to go in at
// its alphabetical place.
Json itemLine(const reclaim::Item& item) {
  Json::Object o;
  o.emplace_back("bytes", item.Bytes);
  o.emplace_back("class", item.Class());
  o.emplace_back("frees", item.Frees);
  if (!item.Keep.empty()) o.emplace_back("keep", item.Keep);
  o.emplace_back("kind", item.Kind);
  o.emplace_back("label", item.Label());
  // The time is moved to UTC first because the layout ends in a Z, which would be untrue of a
  // local time.
  if (!item.LastTouched.IsZero()) o.emplace_back("lastTouched", base::Format(item.LastTouched.UTC(), "2006-01-02T15:04:05Z"));
  if (!item.Note.empty()) o.emplace_back("note", item.Note);
  if (!item.Path.empty()) o.emplace_back("path", item.Path);
  o.emplace_back("restore", item.Restore);
  return Json(std::move(o));
}

// The report comes first and the clean second, and callers may index them so. Each handler holds
// its own copy of `sources`; whatever that callback refers to has to outlive the tools.
std::vector<mcplocal::Tool> machineToolsFrom(MachineSourcesFn sources) {
  const Json folders = mcplocal::StringsProp(kFoldersHelp);
  mcplocal::Tool report_tool;
  report_tool.Name = "machine_report";
  report_tool.Description = std::string(kReportDescription);
  report_tool.InputSchema = mcplocal::ObjectSchema({{"folders", folders}});
  report_tool.Annotations = mcplocal::readOnlyHints();
  report_tool.Handle = [sources](const Context& ctx, const Json& args) { return report(sources, ctx, args); };
  // A scan lists the open files and asks git: it runs on a task of its own.
  report_tool.Remote = true;

  mcplocal::Tool clean_tool;
  clean_tool.Name = "machine_clean";
  clean_tool.Description = std::string(kCleanDescription);
  // Neither argument is listed as required, so a call with {} is valid and ends as a dry run.
  clean_tool.InputSchema = mcplocal::ObjectSchema(
      {{"folders", folders}, {"apply", mcplocal::BoolProp("actually remove the cache class; without it nothing is touched")}});
  clean_tool.Annotations = mcplocal::destructiveHints();
  clean_tool.Handle = [sources](const Context& ctx, const Json& args) { return clean(sources, ctx, args); };
  clean_tool.Remote = true;

  std::vector<mcplocal::Tool> tools;
  tools.push_back(std::move(report_tool));
  tools.push_back(std::move(clean_tool));
  return Shielded(std::move(tools));
}

std::vector<mcplocal::Tool> MachineTools() {
  // The lookups sit inside the callback, so building the tools cannot fail on them. A missing home
  // folder is reported by the call that needs it, and a later call tries again.
  return machineToolsFrom([]() -> Result<MachineSources> {
    auto caches = reclaim::LocalCaches();
    if (!caches) return Fail(caches.error());
    auto receipts = reclaim::defaultReceiptPath();
    if (!receipts) return Fail(receipts.error());
    return MachineSources{.caches = *caches, .receipts = *receipts};
  });
}

}  // namespace qvl::mcptools
