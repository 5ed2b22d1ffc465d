/*
 * Shrinks a full tool list to a short listing: tools outside a core set are marked hidden, and a
 * find_tools entry built over copies of them goes in front, with call_tool after it in the medium
 * form. An agent's request then runs through findHandler, which takes exact names first and fills
 * up with rank's matches, or through call_tool's handler, which looks the target up in the full
 * list. Both handlers own their tool list through a shared pointer, so they don't depend on the
 * vectors they were built from. The cost functions measure the same listing that Medium returns.
 */
#include "runner/internal/mcp/mcplocal/listings.hpp"

#include <algorithm>
#include <memory>
#include <unordered_set>

#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"

namespace qvl::mcplocal {

namespace {

// Compared with whole lower-cased query words, so entries must be lower case. Words of one or two
// letters need no entry, because rank drops them by length.
constexpr std::string_view kStopWords[] = {"the", "and", "for",  "with",   "that", "this", "how",  "what",
                                           "can", "get", "use",  "need",   "want", "please", "tool", "tools"};

bool inSet(const std::vector<std::string_view>& set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

// The part before the first underscore: "office_status" gives "office", and a name without an
// underscore is its own family.
std::string familyOf(std::string_view name) {
  const size_t us = name.find('_');
  return std::string(us == std::string_view::npos ? name : name.substr(0, us));
}

bool has(const std::vector<Tool>& tools, std::string_view name) {
  return std::any_of(tools.begin(), tools.end(), [&](const Tool& t) { return t.Name == name; });
}

// Builds two lists in one pass: `marked` keeps all tools in order for the listing, `hidden` holds
// copies of those outside the core for find_tools. A core name that no tool in `all` carries has
// no effect.
std::vector<Tool> shortListing(const std::vector<Tool>& all, const std::vector<std::string_view>& core,
                               bool with_call_tool) {
  std::vector<Tool> marked;
  std::vector<Tool> hidden;
  marked.reserve(all.size() + 2);
  for (const Tool& t : all) {
    Tool copy = t;
    if (!inSet(core, t.Name)) {
      copy.Hidden = true;
      hidden.push_back(copy);
    }
    marked.push_back(std::move(copy));
  }
  // With nothing to look up, neither find_tools nor call_tool is added, even when with_call_tool
  // is set. Callers can't assume that the first entry is find_tools.
  if (hidden.empty()) return all;
  std::vector<Tool> out;
  out.reserve(marked.size() + 2);
  out.push_back(findToolsVia(std::move(hidden), with_call_tool));
  // call_tool gets the full `all`, not `hidden`, so core tools can be called through it too.
  if (with_call_tool) out.push_back(callTool(all));
  for (Tool& t : marked) out.push_back(std::move(t));
  return out;
}

base::Json entries(const std::vector<Tool>& tools, bool visible_only) {
  base::Json list = base::Json::array();
  for (const Tool& t : tools) {
    if (visible_only && t.Hidden) continue;
    list.push_back(ListingEntry(t));
  }
  return list;
}

}  // namespace

const std::vector<std::string_view>& LeanCore() {
  // The static vector is built on the first call and lives until the program ends, so the returned
  // reference stays valid. Names must match a tool's name exactly, case included.
  static const std::vector<std::string_view> kLean = {
      "log_decision", "find_decisions", "promote_decision", "office_claim", "office_release", "office_status",
      "office_say",   "office_inbox",   "office_queue",     "office_links", "intent_set"};
  return kLean;
}

const std::vector<std::string_view>& MediumCore() {
  static const std::vector<std::string_view> kMedium = {
      "map_read",       "context_find",   "context_outline", "context_read",  "context_pack",
      "office_status",  "office_claim",   "office_release",  "office_say",    "office_ask",
      "office_inbox",   "office_queue",   "log_decision",    "find_decisions", "promote_decision",
      "qa_prove",       "docs_read",      "docs_search",     "session_park",  "session_parked"};
  return kMedium;
}

std::vector<Tool> Lean(const std::vector<Tool>& all) { return shortListing(all, LeanCore(), false); }
std::vector<Tool> Medium(const std::vector<Tool>& all) { return shortListing(all, MediumCore(), true); }

int SchemaTokens(const std::vector<Tool>& tools) {
  auto text = base::MarshalChecked(entries(tools, true));
  // A listing that can't be written as JSON counts as 0 tokens. Otherwise the division rounds up:
  // 9 bytes give (9 + 3) / 4 = 3.
  if (!text) return 0;
  return static_cast<int>((text->size() + 3) / 4);
}

ListingCost CostOf(const std::vector<Tool>& all) {
  std::vector<Tool> listing = Medium(all);
  ListingCost c;
  c.mode = "medium";
  for (const Tool& t : listing) {
    if (t.Hidden) continue;
    ++c.tools;
    // The two helper tools count in `tools` but stay out of `core`, so `tools` can be up to two
    // larger than the size of `core`.
    if (t.Name != "find_tools" && t.Name != "call_tool") c.core.push_back(t.Name);
  }
  c.tokens = SchemaTokens(listing);
  return c;
}

std::string CostJSON(const ListingCost& c) {
  static constexpr auto kFields =
      base::JsonFields(base::Key("mode", &ListingCost::mode), base::Key("tools", &ListingCost::tools),
                       base::Key("tokens", &ListingCost::tokens), base::Key("core", &ListingCost::core));
  // Trimming first and then adding the newline gives exactly one at the end, whatever
  // MarshalIndent leaves there.
  return base::TrimSpace(base::MarshalIndent(base::EncodeFields(c, kFields))) + "\n";
}

// Any byte outside a-z and 0-9 ends a word, capitals included, so "Map" would yield "ap". That is
// why rank lower-cases the query before calling this.
std::vector<std::string> splitWords(std::string_view query) {
  std::vector<std::string> words;
  std::string cur;
  for (char c : query) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      cur += c;
    } else if (!cur.empty()) {
      words.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // collected.
      cur.clear();
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

// Scores tools by plain substring matches and drops those with no points. For "open browser", a
// tool browser_open described as "Open a page" gets 20 for its family plus 10 for each word, 40 in
// all; browser_close gets 20 + 10 = 30. The returned pointers lead into `tools`, which must
// outlive them and not be resized.
std::vector<const Tool*> rank(const std::vector<Tool>& tools, std::string_view query_in) {
  const std::string query = base::ToLower(base::TrimSpace(query_in));
  std::vector<const Tool*> out;
  if (query.empty()) return out;
  std::vector<std::string> words;
  for (std::string& w : splitWords(query)) {
    if (w.size() <= 2) continue;
    if (std::find(std::begin(kStopWords), std::end(kStopWords), w) != std::end(kStopWords)) continue;
    words.push_back(std::move(w));
  }
  std::vector<std::pair<int, const Tool*>> scored;
  for (const Tool& t : tools) {
    const std::string name = base::ToLower(t.Name);
    const std::string family = familyOf(name);
    const std::string hay = name + " " + base::ToLower(t.Description);
    int score = name == query ? 100 : 0;
    // The 20 points are given once, even if the name contains the query and the query also
    // contains the family.
    if (base::Contains(name, query) || base::Contains(query, family)) score += 20;
    for (const std::string& w : words) {
      if (base::Contains(name, w)) score += 8;
      // `hay` starts with the name, so a word found in the name earns 8 + 2 = 10, while one found
      // just in the description earns 2.
      if (base::Contains(hay, w)) score += 2;
    }
    if (score >= 1) scored.emplace_back(score, &t);
  }
  // The stable sort keeps tools with equal scores in listing order, so the same query gives the
  // same answer each time.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  out.reserve(scored.size());
  for (const auto& [s, t] : scored) out.push_back(t);
  return out;
}

// `order` and `members` run in parallel: members[i] belongs to the family order[i]. Families
// appear in the order first met, and tools of one family share a line even when others stand
// between them.
std::vector<std::string> families(const std::vector<Tool>& tools) {
  std::vector<std::string> order;
  std::vector<std::vector<std::string>> members;
  for (const Tool& t : tools) {
    const size_t us = t.Name.find('_');
    std::string fam = us == std::string::npos ? t.Name : t.Name.substr(0, us);
    std::string member = us == std::string::npos ? t.Name : t.Name.substr(us + 1);
    auto it = std::find(order.begin(), order.end(), fam);
    if (it == order.end()) {
      order.push_back(fam);
      members.push_back({std::move(member)});
    } else {
      members[static_cast<size_t>(it - order.begin())].push_back(std::move(member));
    }
  }
  std::vector<std::string> lines;
  for (size_t i = 0; i < order.size(); ++i) {
    // A lone name without an underscore is its own single member and prints bare. A lone
    // "docs_read" still prints as "docs: read", so the full name can be put together again.
    if (members[i].size() == 1 && members[i][0] == order[i]) {
      lines.push_back(order[i]);
    } else {
      lines.push_back(order[i] + ": " + base::Join(members[i], ", "));
    }
  }
  return lines;
}

std::string namesBlock(const std::vector<Tool>& tools) {
  const std::vector<std::string> lines = families(tools);
  const std::string joined = base::Join(lines, "\n");
  // The first line with a colon serves as the worked example for the reader. If all lines are bare
  // names there is nothing to explain, and the sentence is left out.
  for (const std::string& line : lines) {
    const size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    const std::string fam = line.substr(0, colon);
    std::string rest = line.substr(colon + 2);
    const size_t comma = rest.find(", ");
    const std::string first = comma == std::string::npos ? rest : rest.substr(0, comma);
    return "A line `" + line + "` means " + fam + "_" + first + " and so on. Names:\n" + joined;
  }
  return "Names:\n" + joined;
}

// Exact names are picked first, in the order asked, then ranked matches fill the room left under
// the cap. One unknown name fails the whole call, even if the other names were found.
Answer findHandler(const std::vector<Tool>& hidden, const base::Json& args) {
  int64_t limit = 6;
  // A missing, non-numeric, zero or negative limit keeps the default of 6. Letting a negative one
  // through would turn it into a huge size_t in the cast below.
  if (const base::Json* l = args.find("limit"); l != nullptr && l->is_number() && l->as_double() > 0) {
    limit = intArg(args, "limit");
  }
  const size_t cap = static_cast<size_t>(std::min<int64_t>(limit, 20));
  std::vector<const Tool*> picked;
  // Comparing addresses is enough to spot duplicates, because both the name lookup and rank return
  // pointers into the same `hidden` vector.
  auto pickedHas = [&](const Tool* t) { return std::find(picked.begin(), picked.end(), t) != picked.end(); };
  for (const std::string& name : strs(args, "names")) {
    const Tool* found = nullptr;
    for (const Tool& t : hidden) {
      if (t.Name == name) {
        found = &t;
        break;
      }
    }
    if (found == nullptr) return Failed("no tool called " + base::Quote(name) + " here: call find_tools with a query instead");
    if (!pickedHas(found)) picked.push_back(found);
  }
  const std::string query = str(args, "query");
  if (query.empty() && picked.empty()) {
    return Failed(R"(say what you need: find_tools {"query":"take the folder before I edit it"} or {"names":["docs_read"]})");
  }
  // For an empty query rank returns nothing, so a call with just names gets those tools alone.
  for (const Tool* t : rank(hidden, query)) {
    if (picked.size() >= cap) break;
    if (!pickedHas(t)) picked.push_back(t);
  }
  // No match is an ordinary answer, not an error, and it carries the names block so that the
  // caller can pick from it.
  if (picked.empty()) return Answer{"nothing here matches " + base::Quote(query) + ". " + namesBlock(hidden)};
  base::Json list = base::Json::array();
  for (const Tool* t : picked) list.push_back(ListingEntry(*t));
  return JSONAnswer(list, {.escape_html = true, .indent = 2}, "could not write the schemas: ");
}

Tool findToolsVia(std::vector<Tool> hidden, bool with_call_tool) {
  std::vector<Tool> shown = hidden;
  // SchemaTokens skips hidden tools, so the flag is cleared on a copy. Without this the
  // description would give the cost of an empty list.
  for (Tool& t : shown) t.Hidden = false;
  Tool t;
  t.Name = "find_tools";
  t.Description = "The rest of this door's tools, by name. Their schemas are left out (about " +
                  std::to_string(SchemaTokens(shown)) + " tokens per request); " +
                  "call this with what you need to get the matching schemas, ready to call. " +
                  (with_call_tool ? "Or call any name below with call_tool {name, args}, no search needed. "
                                  : "You can also call any name below directly, no search needed. ") +
                  (has(hidden, "think_recall") && has(hidden, "think_note")
                       ? "Before a long derivation ask think_recall (save the result with think_note): a conclusion "
                         "already reached on this tree comes back for nothing instead of costing the turn again. "
                       : "") +
                  namesBlock(hidden);
  // The families named as examples are those this listing hides.
  std::vector<std::string> fams;
  for (std::string_view f : {"browser", "docs", "qa", "map", "blocks", "capacity", "work", "seen"}) {
    for (const Tool& h : hidden) {
      if (familyOf(h.Name) == f) {
        fams.emplace_back(f);
        // One hit settles the family; going on would add it again for each further tool of that
        // family.
        break;
      }
    }
  }
  base::Json props = base::Json::object();
  props["query"] = StringProp(fams.empty() ? std::string("what you need to do, or a tool name")
                                           : "what you need to do, or a tool name, or a family (" +
                                                 base::Join(fams, ", ") + ")");
  props["names"] = StringsProp("exact tool names, when you already know them");
  props["limit"] = IntProp("how many schemas to return (default 6, max 20)");
  // No property is marked required, since either `query` or `names` is enough. findHandler refuses
  // a call that has neither.
  t.InputSchema = base::Json{{"type", "object"}, {"properties", std::move(props)}};
  t.Annotations = idempotent(readOnlyHints());
  // `hidden` is moved away here, so the description and the family examples must be built before
  // this line. Copies of the tool share this one vector.
  auto shared = std::make_shared<const std::vector<Tool>>(std::move(hidden));
  t.Handle = [shared](const Context&, const base::Json& args) { return findHandler(*shared, args); };
  return t;
}

Tool callTool(std::vector<Tool> all) {
  Tool t;
  t.Name = "call_tool";
  t.Description =
      "Call any tool of this door by name, listed or not. Get the schema from find_tools first; the target runs "
      "exactly as if called directly.";
  base::Json props = base::Json::object();
  // The example name is map_read if that tool exists, else the first tool of the list. The test
  // for an empty list keeps front() from being called on one.
  props["name"] = StringProp("tool name, e.g. " + std::string(has(all, "map_read") || all.empty() ? "map_read"
                                                                                                  : all.front().Name));
  base::Json args_prop = base::Json::object();
  args_prop["type"] = "object";
  args_prop["description"] = "the tool's arguments";
  props["args"] = std::move(args_prop);
  t.InputSchema = base::Json{{"type", "object"}, {"properties", std::move(props)}, {"required", base::Json::array({"name"})}};
  // The target may be any tool in `all`, so the hints describe the widest case, not a particular
  // tool.
  t.Annotations = withOpenWorld(destructiveHints());
  auto shared = std::make_shared<const std::vector<Tool>>(std::move(all));
  t.Handle = [shared](const Context& ctx, const base::Json& args) -> Answer {
    const std::string name = str(args, "name");
    // Checked before the search, so call_tool can't be made to call itself, whatever `all` holds.
    if (name.empty() || name == "call_tool" || name == "find_tools") {
      return Failed("name a tool of this door other than call_tool and find_tools; find_tools lists them");
    }
    static const base::Json kNoArgs = base::Json::object();
    const base::Json& a = args["args"];
    for (const Tool& target : *shared) {
      // The Hidden flag is not looked at, so tools left out of the listing run like the others.
      if (target.Name != name) continue;
      if (!target.Handle) return Failed("the tool " + name + " has no handler");
      // Missing or non-object `args` become an empty object, so the target's handler gets an
      // object in either case.
      return target.Handle(ctx, a.is_object() ? a : kNoArgs);
    }
    return Failed("no tool called " + base::Quote(name) + " here: call find_tools with a query");
  };
  return t;
}

}  // namespace qvl::mcplocal
