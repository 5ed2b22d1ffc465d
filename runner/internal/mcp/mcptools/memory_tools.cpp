/*
 * Answers memory_search by asking the runner for ranked hits and, when that request fails, by
 * counting words in the notes scanned from disk. Both routes produce the same hit records, which
 * are then printed with masked excerpts and with the links found in a graph built from the scanned
 * notes. The notes are therefore scanned on both routes, and the word match has to run before the
 * graph takes them over. A header tells the agent which kind of search it got and what may not
 * have been searched.
 */
#include "runner/internal/mcp/mcptools/memory_tools.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/mcp/mcptools/shown.hpp"
#include "runner/internal/memory/recall/index.hpp"

namespace qvl::mcptools {

namespace {

constexpr int kDefaultLimit = 8;
// Serves both the schema and the reading of the argument, so the bound that is announced and the
// one that is applied stay the same.
constexpr int kMaxLimit = 30;
constexpr size_t kExcerptRunes = 280;
constexpr size_t kLinkTitles = 5;

// This header and the two below end in a line break because the hits, or the line saying that
// nothing matches, are appended directly.
constexpr std::string_view kOffline =
    "The runner is not answering, so this is a plain word match over the memory notes and this working copy's "
    "decisions and cards (start the runner for the full hybrid search).\n";
constexpr std::string_view kHybrid = "hybrid search (words and vectors)\n";
constexpr std::string_view kWordsOnly =
    "word search only: no local embedder is installed (the Brain menu installs one)\n";

constexpr std::string_view kMemoryDescription =
    "Search what is WRITTEN DOWN about the work on this machine: agent memory notes "
    "(~/.claude/projects/*/memory: the owner's rules and project state), QOR's memory, and the decisions, task "
    "cards and docs of the working copies. Hybrid search (words plus local vectors when an embedder is installed), "
    "nothing leaves the machine. Each hit comes with the notes it links to and the ones that cite it. Ask it before "
    "asking the owner something he may already have said, and before a rule-shaped choice (where to run heavy work, "
    "how to write texts). scope: all (default) or memory (notes only).";

// Non-overlapping wordCount of `word` in `s`.
int wordCount(std::string_view s, std::string_view word) {
  // Counts substrings, not whole words: "cat" is found twice in "concatenate cat", and "aa" twice
  // in "aaaa". The word must not be empty, or the position would never move and the loop would not
  // end; wordHits passes words of at least three characters.
  int n = 0;
  for (size_t at = s.find(word); at != std::string_view::npos; at = s.find(word, at + word.size())) ++n;
  return n;
}

// Every run of white space as one space, the ends trimmed.
std::string oneSpaced(std::string_view s) { return base::Join(base::Fields(s), " "); }

int memoryLimit(const base::Json& args) {
  return static_cast<int>(mcplocal::limitArg(args, "limit", kDefaultLimit, kMaxLimit));
}

}  // namespace

bool writtenDown(std::string_view path) { return recall::WrittenDown(path); }

Result<recalled> recallHits(const Context& ctx, const mcplocal::runnerClient& rc, std::string_view query, int limit,
                            bool notes_only) {
  base::Json sources = base::Json::array();
  sources.emplace_back("agent_memory");
  sources.emplace_back("memory");
  int asked = limit;
  base::Json body = base::Json::object();
  if (!notes_only) {
    sources.emplace_back("files");
    // This runner keeps only written work among the files before it cuts
    // the ranking; the wider ask and the filter below serve one that does
    // not know the member.
    asked = limit * 5;
    body["writtenOnly"] = true;
  }
  body["query"] = std::string(query);
  // For a limit of 8 this is 40 with files and 8 for notes only. hitsOfReply cuts the list back to
  // 8, and the surplus makes up for chunks that it drops as unwritten or as repeats of a document.
  body["limit"] = static_cast<int64_t>(asked);
  body["sources"] = std::move(sources);
  mcplocal::RunnerReply r = rc.Do(ctx, "POST", "/recall", &body);
  // The error is passed up rather than turned into an empty list, because memorySearch takes it as
  // the sign to fall back to the word match.
  if (r.Err) return Fail(*r.Err);
  return hitsOfReply(r.Body, limit);
}

recalled hitsOfReply(const base::Json& reply, int limit) {
  recalled out;
  const base::Json* vec = reply.find("vector");
  // Anything but a boolean true counts as a search without vectors, so the header does not promise
  // a hybrid search that the reply has not confirmed.
  out.vector = vec != nullptr && vec->is_bool() && vec->as_bool();
  // An index past its limits, or one answering as it was saved, may miss a
  // note that exists: its own words say so, or an empty list would read as
  // proof that nothing is written down.
  auto note = [](const base::Json* part) -> std::string {
    const base::Json* n = part != nullptr && part->is_object() ? part->find("note") : nullptr;
    return n != nullptr && n->is_string() ? base::TrimSpace(n->as_string()) : std::string();
  };
  if (const base::Json* d = reply.find("degraded"); d != nullptr && d->is_object()) {
    const base::Json* left = d->find("left_out");
    const base::Json* searched = d->find("searched");
    // If 3 documents were left out and 3 searched, nothing is missing and no warning is given.
    // With 2 searched, or with either number absent, the search counts as incomplete.
    const bool whole = left != nullptr && searched != nullptr && left->is_number() && searched->is_number() &&
                       searched->as_double() >= left->as_double();
    if (!whole) {
      std::string n = note(d);
      out.unsearched.push_back(n.empty() ? std::string("the index left documents out, and not all of them were searched")
                                         : std::move(n));
    }
  }
  if (const base::Json* w = reply.find("warming"); w != nullptr && w->is_object()) {
    std::string n = note(w);
    out.unsearched.push_back(n.empty() ? std::string("the index has not been refreshed since the runner started")
                                       : std::move(n));
  }
  const base::Json* chunks = reply.find("chunks");
  // The vector flag and the warnings are already filled in here, so a reply without chunks still
  // tells the caller how far the search went.
  if (chunks == nullptr || !chunks->is_array()) return out;
  std::set<std::string> seen;
  for (const base::Json& c : chunks->as_array()) {
    if (static_cast<int>(out.hits.size()) >= limit) break;
    const std::string source = c.value("source", "");
    // Reduces a chunk's key to its document: "files:/w/docs/a.md#2" from the source "files"
    // becomes "/w/docs/a.md". The filter, the kind and the check for repeats below all work on
    // this shortened key.
    std::string key(base::TrimPrefix(c.value("key", ""), source + ":"));
    if (const size_t hash = key.rfind('#'); hash != std::string::npos) key.resize(hash);
    memoryHit h{.kind = source, .title = c.value("title", ""), .ref = c.value("ref", ""), .path = {}, .text = c.value("text", "")};
    h.path = h.ref;
    if (source == "memory") {
      h.kind = "QOR memory";
    } else if (source == "agent_memory") {
      h.kind = "agent memory";
    } else if (source == "files") {
      if (!writtenDown(key)) continue;
      h.kind = base::Contains(key, "/.quorvel/decisions/") ? "decision"
               : base::Contains(key, "/.quorvel/tasks/")   ? "task"
                                                           : "doc";
      // The path is what formatMemoryHits looks up among the notes, while ref stays as the runner
      // sent it and is the one printed.
      h.path = key;
    }
    // Keeps the first chunk of a document in reply order and skips later ones. The source is part
    // of the entry, so equal keys from two sources remain two hits.
    if (!seen.insert(source + ":" + key).second) continue;
    out.hits.push_back(std::move(h));
  }
  return out;
}

std::vector<memoryHit> wordHits(const std::vector<memgraph::Note>& notes, std::string_view query, int limit,
                                bool notes_only) {
  std::vector<std::string> words;
  // Words under three characters are dropped, so "how to run" searches for "how" and "run". If
  // none is left the result is empty, not the whole list of notes.
  for (std::string& w : base::Fields(base::ToLower(query)))
    if (base::RuneCount(w) >= 3) words.push_back(std::move(w));
  std::vector<std::pair<int, memoryHit>> scored;
  if (words.empty()) return {};
  for (const memgraph::Note& n : notes) {
    if (notes_only && n.Kind != memgraph::kMemory) continue;
    const std::string head = base::ToLower(n.Title + " " + n.Summary);
    const std::string body = base::ToLower(n.Text);
    int score = 0;
    // A match in the title or summary weighs three times one in the text: a word found once in the
    // head and twice in the body scores 3 * 1 + 2 = 5. Scores of several words add up, so a note
    // need not contain them all.
    for (const std::string& w : words) score += 3 * wordCount(head, w) + wordCount(body, w);
    if (score <= 0) continue;
    scored.emplace_back(score, memoryHit{.kind = n.Kind == memgraph::kMemory ? std::string("agent memory") : n.Kind,
                                         .title = n.Title,
                                         .ref = n.Path,
                                         .path = n.Path,
                                         .text = n.Summary + "\n" + n.Text});
  }
  // Stable, so notes with equal scores keep the order they came in, which is by id when
  // memorySearch calls.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<memoryHit> out;
  for (auto& [score, h] : scored) {
    if (static_cast<int>(out.size()) >= limit) break;
    out.push_back(std::move(h));
  }
  return out;
}

std::string linkLine(std::string_view label, const std::vector<std::string>& ids,
                     const std::function<std::string(const std::string&)>& title_of) {
  if (ids.empty()) return "";
  std::vector<std::string> items;
  // Shows at most five titles; for seven ids the line ends with "and 2 more".
  for (size_t i = 0; i < ids.size() && i < kLinkTitles; ++i) items.push_back(title_of(ids[i]));
  if (ids.size() > kLinkTitles) items.push_back(fmt::format("and {} more", ids.size() - kLinkTitles));
  return std::string(label) + ": " + base::Join(items, "; ");
}

std::string formatMemoryHits(const std::vector<memoryHit>& hits, const memgraph::Graph& g) {
  // Both maps point into g.Nodes, so the graph must stay unchanged while they are in use. On a
  // repeated path or id the first note wins.
  std::map<std::string, const memgraph::Note*> by_path;
  std::map<std::string, const memgraph::Note*> by_id;
  for (const memgraph::Note& n : g.Nodes) {
    // Paths are cleaned here and again at the lookup, so that "/a/./b.md" and "/a/b.md" meet.
    by_path.emplace(base::Clean(n.Path), &n);
    by_id.emplace(n.ID, &n);
  }
  auto title_of = [&](const std::string& id) {
    auto it = by_id.find(id);
    // An id without a note in the graph is shown as it is, so the link does not vanish from the
    // line.
    return it == by_id.end() ? id : it->second->Title;
  };
  std::string out;
  for (size_t i = 0; i < hits.size(); ++i) {
    const memoryHit& h = hits[i];
    out += fmt::format("{}. [{}] {}\n   {}\n", i + 1, h.kind, h.title, h.ref);
    // Masked before it is cut: a secret cut short no longer looks like one,
    // and its head would reach the agent.
    std::string excerpt = oneSpaced(secretmask::Mask(h.text).text);
    // Counted and cut in characters, so a multi-byte one is not split. A text of exactly 280 stays
    // whole and gets no ellipsis.
    if (base::RuneCount(excerpt) > kExcerptRunes) excerpt = std::string(base::TruncateRunes(excerpt, kExcerptRunes)) + "…";
    if (!excerpt.empty()) out += "   " + excerpt + "\n";
    if (h.path.empty()) continue;
    auto it = by_path.find(base::Clean(h.path));
    // A hit whose path has no note in the graph is still listed, just without its link lines.
    if (it == by_path.end()) continue;
    const std::string& id = it->second->ID;
    std::vector<std::string> to, from;
    for (const memgraph::Edge& e : g.Edges) {
      if (e.From == id) to.push_back(e.To);
      if (e.To == id) from.push_back(e.From);
    }
    if (!to.empty()) out += "   " + linkLine("links to", to, title_of) + "\n";
    if (!from.empty()) out += "   " + linkLine("cited by", from, title_of) + "\n";
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

mcplocal::Tool memorySearch(std::optional<mcplocal::runnerClient> rc, const std::string& root) {
  mcplocal::Tool t;
  t.Name = "memory_search";
  t.Description = std::string(kMemoryDescription);
  t.InputSchema = mcplocal::ObjectSchema({{"query", mcplocal::StringProp("what you want to find, in any language")},
                                          {"scope", mcplocal::EnumProp({"all", "memory"}, "all (default) or memory")},
                                          {"limit", mcplocal::Bounded(mcplocal::TypeProp("integer"), 1, kMaxLimit)}},
                                         {"query"});
  t.Annotations = mcplocal::readOnlyHints();
  t.Remote = true;
  // Captures a copy of root, because the handler runs after this function has returned and the
  // reference may be gone by then.
  t.Handle = [rc = std::move(rc), root](const Context& ctx, const base::Json& args) -> mcplocal::Answer {
    const std::string query = mcplocal::str(args, "query");
    if (query.empty()) return mcplocal::Failed("query is required");
    const int limit = memoryLimit(args);
    const bool notes_only = mcplocal::str(args, "scope") == "memory";
    // Every note is matched; the graph, which holds at most the newest
    // kMaxNotes, gives the links of the hits.
    std::vector<memgraph::Note> notes = memgraph::ScanNotes(base::UserHomeDir().value_or(""), {root});
    const auto byID = [](const memgraph::Note& a, const memgraph::Note& b) { return a.ID < b.ID; };
    std::stable_sort(notes.begin(), notes.end(), byID);
    const mcplocal::runnerClient client = mcplocal::runnerOr(rc);
    std::string header;
    std::vector<memoryHit> hits;
    // On success the hits come from the runner and the scanned notes serve only for links; on
    // failure the same notes are searched directly.
    if (auto r = recallHits(ctx, client, query, limit, notes_only)) {
      header = r->vector ? kHybrid : kWordsOnly;
      for (const std::string& n : r->unsearched) header += "not everything was searched: " + n + "\n";
      hits = std::move(r->hits);
    } else {
      header = kOffline;
      hits = wordHits(notes, query, limit, notes_only);
    }
    // Building takes the notes over, so this has to follow the word match. The hits hold their own
    // strings and are unaffected.
    const memgraph::Graph g = memgraph::Build(std::move(notes));
    if (hits.empty()) return mcplocal::Answer{header + "nothing written down matches: " + query};
    return mcplocal::Answer{header + formatMemoryHits(hits, g)};
  };
  // Wraps the finished tool, so the handler must be set before this point.
  return ShieldedTool(std::move(t));
}

}  // namespace qvl::mcptools
