/*
 * Builds the three tools of the RLM shelf: one prints the registry, one looks into a single entry
 * of it, and one sends a question through a runner door. The first two work from copies of the
 * repository root and the home directory, while the third asks for a door on each call. Handlers
 * compose plain text and return it through `trimmed`, or refuse with `Failed`. `RLMTools` supplies
 * the real home and door to `rlmTools`, which fixes the order and passes the list through
 * `Shielded`.
 */
#include "runner/internal/mcp/mcptools/rlm_tools.hpp"

#include <sstream>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/blocks/prompts/prompts.hpp"
#include "runner/internal/blocks/rlmhome/ask.hpp"
#include "runner/internal/blocks/rlmhome/rlmhome.hpp"
#include "runner/internal/mcp/mcptools/shown.hpp"

namespace qvl::mcptools {

// The helpers live in a namespace of their own: the package is compiled
// as one unit with its neighbours' files.
namespace rlmdoor {

using base::Json;

// Used when a call gives no limit. The description of `limit` in `readTool` spells out the same
// 40, so the two change together.
constexpr int kDefaultLimit = 40;

// The reports end their lines with newlines, and this takes the outer ones off. `error` marks an
// answer that carries useful text but is still a refusal.
mcplocal::Answer trimmed(std::string text, bool error = false) {
  return mcplocal::Answer{base::TrimSpace(text), error};
}

// Writes a heading for the source, then its files. `total` is reported beside the number of names
// shown, so a cut list is visible: 40 items out of 120 read "120 file(s), showing 40:".
std::string sourceReport(const std::string& root, const std::string& home, const rlmhome::Source& s, int limit) {
  std::string out = fmt::format("{} ({})\n{}\nwhat to type: {}\n", s.Home ? "~/" + s.Path : s.Path, s.Shelf, s.What,
                                s.Open);
  // An empty `home` is how `RLMTools` passes on a failed lookup. Only sources under the home
  // directory stop here; those in the repository are still listed.
  if (s.Home && home.empty()) {
    return out + "\nthis machine's home directory is unknown, so the source was not looked at";
  }
  auto [items, total] = rlmhome::Items(root, home, s, limit);
  // A source that does not exist and one without files both arrive as zero, which is why the
  // message names both.
  if (total == 0) return out + "\nnothing to read here: the source is absent or empty on this machine";
  out += fmt::format("\n{} file(s), showing {}:\n", total, items.size());
  for (const auto& i : items) out += fmt::format("  {}  {} B\n", i.Path, i.Bytes);
  return out;
}

// Writes one block per prompt, with its hash and, where it has one, its twin. The blank line that
// closes the last block is removed by `trimmed`.
std::string instructionReport(const std::vector<prompts::Prompt>& rows) {
  std::string out;
  const auto twins = prompts::Twins();
  for (const auto& p : rows) {
    out += fmt::format("{}#{}\n{}\nwhat to type: {}\n", p.Path, p.Symbol, p.What, p.Open);
    const std::string hash = prompts::Hash(p);
    out += hash.empty() ? std::string("no hash: this text is assembled outside the code registry\n")
                        : fmt::format("hash of the text: {} (the same hash is stamped on a turn, beside its price)\n", hash);
    if (!p.Twin.empty()) {
      for (const auto& t : twins) {
        // `Twin` holds an ID, not the twin itself; an ID that matches no entry adds no line.
        if (t.ID == p.Twin) out += fmt::format("twin {}: {} and {} are two copies on purpose\n  {}\n", t.ID, t.A, t.B, t.Why);
      }
    }
    out += "\n";
  }
  return out;
}

// `shelf` is optional: without it the handler passes an empty name to `Print`. The enum in the
// schema is written out by hand while the handler checks against `rlmhome::Shelves()`, so a new
// shelf has to be added to both, and to the message that says there are four.
mcplocal::Tool mapTool(const std::string& root, const std::string& home) {
  mcplocal::Tool t;
  t.Name = "rlm_map";
  t.Description =
      "What a turn of a model in THIS repository is made of, in one answer: the prompts it is instructed with (files "
      "on disk and the instructions that live in code, with the hash of each), the orders that say what was asked "
      "and what counts as done, the retrieval an answer about the code is built from, and where the RLM recursion "
      "itself lives. Call it INSTEAD of searching the tree for prompts, specs or index folders: it is a registry, so "
      "it says what is missing as well as what is there, and it never counts the copies under .claude/worktrees. "
      "Every entry carries what to type to open it; shelf narrows the answer to one of prompts, specs, rag, "
      "recursion.";
  t.InputSchema = mcplocal::ObjectSchema(
      {{"shelf", mcplocal::EnumProp({"prompts", "specs", "rag", "recursion"},
                                    "one shelf only: prompts, specs, rag or recursion")}});
  t.Annotations = mcplocal::readOnlyHints();
  // The strings are captured by value because the handler outlives this call, and references to
  // the parameters would dangle.
  t.Handle = [root, home](const Context&, const Json& args) {
    const std::string asked = mcplocal::str(args, "shelf");
    std::string shelf;
    if (!asked.empty()) {
      for (const auto& s : rlmhome::Shelves()) {
        // Case is ignored, but the registry's own spelling is kept, so "SPECS" reaches `Print`
        // written the way `Shelves()` writes it.
        if (base::ToLower(s) == base::ToLower(asked)) shelf = s;
      }
      if (shelf.empty()) {
        return mcplocal::Failed(fmt::format("there is no shelf {}; the four are {}", base::Quote(asked),
                                            base::Join(rlmhome::Shelves(), ", ")));
      }
    }
    std::ostringstream out;
    rlmhome::Print(out, shelf, rlmhome::Read(root, home));
    return trimmed(out.str());
  };
  return t;
}

// Resolves the word in two steps: sources first, and the instructions in code only when no source
// matches. A word that fits both is therefore answered as a source.
mcplocal::Tool readTool(const std::string& root, const std::string& home) {
  return mcplocal::MakeTool(
      "rlm_read",
      "What is inside ONE entry of the shelf: the files of a source with their sizes, or, for an instruction that "
      "lives in code, its hash, the twin it is paired with and why that pair is still two copies. Use it after "
      "rlm_map, when the count is not the answer and the names are needed. It lists, it does not read: the body of "
      "a file comes from docs_read or context_read, which own the rule about what is a document and what is a "
      "secret. A word that answers to two entries is refused with both, never guessed.",
      mcplocal::ObjectSchema(
          {{"path", mcplocal::StringProp("a path or symbol from rlm_map, whole or its distinctive part")},
           {"limit", mcplocal::IntProp("how many names at most (40 by default)")}},
          {"path"}),
      mcplocal::readOnlyHints(), [root, home](const Context&, const Json& args) {
        const std::string path = mcplocal::str(args, "path");
        if (path.empty()) return mcplocal::Failed("which entry? call rlm_map first");
        // The limit applies to the files of a source; `instructionReport` takes none and prints
        // its rows in full.
        const int limit = static_cast<int>(mcplocal::limitArg(args, "limit", kDefaultLimit, 100000));
        auto sources = rlmhome::Match(path);
        // Picking one of several matches would be a guess, so the candidates are listed with their
        // shelves and the answer is marked as an error.
        if (sources.size() > 1) {
          std::string text = fmt::format("{} answers to {} entries of the shelf; name one of them:\n",
                                         base::Quote(path), sources.size());
          for (const auto& s : sources) text += fmt::format("  {} ({})\n", s.Path, s.Shelf);
          return trimmed(std::move(text), true);
        }
        if (sources.size() == 1) return trimmed(sourceReport(root, home, sources[0], limit));
        // Several rows are accepted here, unlike with sources: each matching instruction gets its
        // own block.
        auto rows = rlmhome::MatchInstruction(path);
        if (rows.empty()) {
          return mcplocal::Failed(fmt::format("nothing on the RLM shelf answers to {}; call rlm_map to see the entries",
                                              base::Quote(path)));
        }
        return trimmed(instructionReport(rows));
      });
}

// Takes a function that yields a door, not a door, so the runner is looked for when a question is
// asked and not when the list is built.
mcplocal::Tool askTool(std::function<runnerdoor::Door()> door) {
  mcplocal::Tool t = mcplocal::MakeTool(
      "rlm_ask",
      "Ask a LARGE question about this repository and let the RLM loop answer it: the runner splits it into narrow "
      "subquestions, answers each from the retrieval index and folds the summaries back up, so a question that does "
      "not fit one retrieval still gets one answer. Use it INSTEAD of a chain of searches when the question spans "
      "the repository (how a session survives a restart; what happens between a commit and a deploy). It costs "
      "minutes and tokens, so for one symbol or one file context_find or context_pack are the tools. The answer "
      "says how it searched: a lexical index without vectors is reported as such, not passed off as a hybrid one.",
      mcplocal::ObjectSchema(
          {{"question", mcplocal::StringProp("the question, in the words you would ask a colleague")},
           {"max_depth", mcplocal::IntProp("how deep the tree may go (runner default when absent)")},
           {"max_branches", mcplocal::IntProp("how many subquestions in total")},
           {"token_budget", mcplocal::IntProp("token budget of the whole walk")},
           {"per_branch", mcplocal::IntProp("chunks per subquestion")},
           {"tree", mcplocal::BoolProp("also return the subquestions and their summaries")}},
          {"question"}),
      mcplocal::withOpenWorld(mcplocal::readOnlyHints()),
      [door = std::move(door)](const Context& ctx, const Json& args) {
        const std::string question = mcplocal::str(args, "question");
        if (question.empty()) return mcplocal::Failed("what is the question?");
        auto answer = rlmhome::Ask(ctx, door(), question,
                                   {.MaxDepth = mcplocal::intArg(args, "max_depth"),
                                    .MaxBranches = mcplocal::intArg(args, "max_branches"),
                                    .TokenBudget = mcplocal::intArg(args, "token_budget"),
                                    .PerBranch = mcplocal::intArg(args, "per_branch")});
        // Must come before `*answer` is used; the error's own message becomes the refusal.
        if (!answer) return mcplocal::Failed(answer.error().Message());
        std::ostringstream out;
        // `tree` changes only what is printed. `Ask` is not told about it, so leaving it out does
        // not make the walk shorter.
        rlmhome::PrintAnswer(out, mcplocal::boolArg(args, "tree"), *answer);
        return trimmed(out.str());
      });
  // Set here because the registry joins this family without its `remote` wrapper: the other two
  // tools make no call to the runner, and this one does.
  t.Remote = true;
  return t;
}

}  // namespace rlmdoor

// Home and door are parameters, so a caller can supply its own in place of the machine's. The
// order of the pushes is the order in which the tools are listed.
std::vector<mcplocal::Tool> rlmTools(const std::string& root, const std::string& home,
                                     std::function<runnerdoor::Door()> door) {
  std::vector<mcplocal::Tool> tools;
  tools.push_back(rlmdoor::mapTool(root, home));
  tools.push_back(rlmdoor::readTool(root, home));
  tools.push_back(rlmdoor::askTool(std::move(door)));
  return Shielded(std::move(tools));
}

std::vector<mcplocal::Tool> RLMTools(const std::string& root) {
  auto home = base::UserHomeDir();
  // The home directory is looked up once, when the list is built, and a failed lookup becomes the
  // empty string that `sourceReport` checks for.
  return rlmTools(root, home ? *home : std::string(), [] { return runnerdoor::Discover(); });
}

}  // namespace qvl::mcptools
