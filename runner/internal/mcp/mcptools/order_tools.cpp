// order_write: an agent names the items of a work order and the tool lays
// them out as the lawful flow pair in the repository's flows folder. It
// never starts the order; the answer says who does.
#include <algorithm>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/mcp/mcptools/order_tools.hpp"
#include "runner/internal/mcp/orders/orders.hpp"

namespace qvl::mcptools {

namespace {

using mcplocal::Answer;
using mcplocal::Failed;
using mcplocal::str;

// Relative to the repository root. The same text goes to the save and into the answer, so the
// folder reported is the folder written.
constexpr std::string_view kFlowsDir = ".quorvel/flows";

constexpr std::string_view kDescription =
    "Write a work order as a chain: you name the items, this door writes the lawful pair of files that the runner can "
    "actually walk (.quorvel/flows/<name>.flow.yaml and .run.yaml). Each item says what to do (ask), who does it (an "
    "agent from .quorvel/agents, or a shell command) and which paths it will touch. Those paths are claimed in the "
    "project's agent-hub for the length of the item, so two runs in one tree cannot quietly edit the same place. "
    "Writing the order does NOT start it: a human starts the run.";

// The name becomes a file name in the flows folder.
bool orderName(std::string_view name) {
  // The ranges are spelled out, so the locale has no say in what counts as a letter. Dots and
  // slashes fail, so "../x" cannot steer the file elsewhere. An empty name is false too; the
  // handler tests for that case before it calls this.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Reads the items in the order given and stops at the first element that is not an object. Only
// the shape is checked here; the field values go on to orders::Build.
Result<std::vector<orders::Item>> orderItems(const base::Json& args) {
  const base::Json* items = args.find("items");
  // Missing, not a list and empty share one refusal. The null test must come first, since the
  // other two dereference the pointer.
  if (items == nullptr || !items->is_array() || items->empty()) {
    return Fail(Error("an order without items is not an order: name at least one"));
  }
  std::vector<orders::Item> out;
  for (size_t i = 0; i < items->size(); ++i) {
    const base::Json& el = (*items)[i];
    // Counted from one for the reader: in [{...}, 5] the refusal names item 2.
    if (!el.is_object()) return Fail(Errorf("item {} is not an object", i + 1));
    out.push_back(orders::Item{.ID = str(el, "id"), .Ask = str(el, "ask"), .Agent = str(el, "agent"),
                               .Run = str(el, "run"), .Paths = mcplocal::strs(el, "paths")});
  }
  return out;
}

std::string orderSummary(std::string_view name, const std::vector<orders::Item>& items) {
  std::string out = fmt::format("order {} written to {} ({} items)\n", base::Quote(name), kFlowsDir, items.size());
  for (const orders::Item& it : items) {
    // The run command decides the label: an item that has one is shown as "shell", any other by
    // its agent.
    out += fmt::format("  {} · {}\n", it.ID, it.Run.empty() ? "agent " + it.Agent : std::string("shell"));
    if (!it.Paths.empty()) {
      // Sorts a copy, because the items are const here: paths src and docs print as "claims: docs
      // src" while the order's own list stays as given.
      std::vector<std::string> sorted = it.Paths;
      std::sort(sorted.begin(), sorted.end());
      out += "    claims: " + base::Join(sorted, " ") + "\n";
    }
  }
  return out + "\nNobody is running this yet: a human starts the run.";
}

}  // namespace

mcplocal::Tool orderWrite(const std::string& root) {
  mcplocal::Tool t;
  t.Name = "order_write";
  t.Description = std::string(kDescription);
  // The schema of one item, moved into the "items" property below and not to be used after that.
  // It requires only id and ask, since agent and run are alternatives.
  base::Json item = mcplocal::ObjectSchema(
      {{"id", mcplocal::StringProp("short name of the item, e.g. 'write-door'")},
       {"ask", mcplocal::StringProp("what this item asks for, in one or two sentences")},
       {"agent", mcplocal::StringProp("name of an agent from .quorvel/agents; omit for a shell item")},
       {"run", mcplocal::StringProp("shell command; omit for an agent item")},
       {"paths", mcplocal::StringsProp("repo-relative paths this item will touch")}},
      {"id", "ask"});
  t.InputSchema = mcplocal::ObjectSchema(
      {{"name", mcplocal::StringProp("name of the order, e.g. 'links-shelf'; letters, digits, - and _")},
       {"items", base::Json::object({{"type", "array"},
                                     {"description", "the items, in the order they should run"},
                                     {"items", std::move(item)}})}},
      {"name", "items"});
  t.Annotations = mcplocal::writeHints();
  // The root is captured by value, because the handler runs long after the caller's string may be
  // gone. The steps go from reading to writing, and each failure returns at once, so a refused
  // order reaches no file. Items are read before the name, so a call wrong in both hears about the
  // items.
  t.Handle = [root](const Context&, const base::Json& args) -> Answer {
    auto items = orderItems(args);
    if (!items) return Failed(items.error().Message());
    const std::string name = str(args, "name");
    // An empty name skips this refusal, whose wording about letters would not fit, and goes on to
    // orders::Build.
    if (!name.empty() && !orderName(name)) {
      return Failed(fmt::format("order name {} may hold only letters, digits, - and _: it becomes a file name",
                                base::Quote(name)));
    }
    auto pair = orders::Build(name, *items);
    if (!pair) return Failed(pair.error().Message());
    // The folder is made and the files written beneath the root, never
    // through a link out of the repository.
    if (auto saved = flowfile::SaveBeneath(root, kFlowsDir, *pair); !saved) return Failed(saved.error().Message());
    // Uses the name carried by the built pair, not the raw argument, so the answer matches what
    // was saved.
    return Answer{orderSummary(pair->Name, *items)};
  };
  return t;
}

}  // namespace qvl::mcptools
