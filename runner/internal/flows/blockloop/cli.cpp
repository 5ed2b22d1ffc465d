/*
 * Turns the words after `qvl blocks` into calls on the block loop and its results into text and
 * exit codes. CLI picks a command by the first word and hands it the remaining words. Each command
 * parses its options, settles the working copy, calls the loop or the shelf reader, and prints.
 * The sandbox is rooted at the same folder that is passed to the loop, so both look at one working
 * copy. No state is kept between calls: everything travels through arguments and the two streams.
 */
#include "runner/internal/flows/blockloop/cli.hpp"

#include <algorithm>
#include <ostream>
#include <sstream>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "platform/flag/flag.hpp"
#include "platform/term/term.hpp"
#include "platform/yaml/yaml.hpp"

namespace qvl::blockloop {

namespace {

// The tests compare the first words and the last line of this text, so an edit at either end has
// to be made there as well.
constexpr std::string_view kUsage =
    "usage: qvl blocks verify <file.block.yaml> [--task \"...\"] [--by human|agent]\n"
    "                         [--dir <repo>]\n"
    "       qvl blocks shelf [query...] [--dir <repo>]\n"
    "       qvl blocks run <id@version> [--in '{\"port\": value}'] [--dir <repo>]\n"
    "\n"
    "  verify  run the draft's own tests in the node sandbox and put the block on\n"
    "          the shelf (.quorvel/blocks) only when every test passes; red tests\n"
    "          are printed with their reason and nothing is written.\n"
    "  shelf   what is proven in this working copy: name, ports, receipt, reuse.\n"
    "  run     run a verified block by name and print its outputs. Plain values\n"
    "          only; no files, no network. A block whose body or contract changed\n"
    "          after verification is refused.\n";

// Returns the exit code for a wrong call, so that a command can print the text and leave in one
// statement.
int usage(std::ostream& err) {
  err << kUsage;
  return 2;
}

bool isHelp(std::string_view w) { return w == "-h" || w == "--help"; }

// Drops the leading word. The empty case is handled apart because begin() + 1 on an empty vector
// is undefined. It is applied twice on the way down: {verify, a.yaml, --by, agent} becomes
// {a.yaml, --by, agent} for cliVerify, which parses {--by, agent} as options.
std::vector<std::string> rest(const std::vector<std::string>& args) {
  return args.empty() ? std::vector<std::string>{} : std::vector<std::string>(args.begin() + 1, args.end());
}

// The working copy named by --dir: the default "." is the absolute current
// folder when it can be found.
std::string workingCopy(const std::string& dir) {
  // A folder named by the user is passed on as typed, so a relative one stays relative.
  if (dir != ".") return dir;
  auto cwd = base::Abs(".");
  return cwd ? *cwd : dir;
}

NodeSandbox sandboxAt(const std::string& repo) {
  scriptlane::Node node;
  node.Root = repo;
  return NodeSandbox(std::move(node));
}

// The date of an RFC 3339 time as it is stored, without moving it to
// another offset.
std::string datePart(std::string_view at) {
  // The layout is Go's reference date, not a sample value: "2026-12-27T10:00:00Z" gives
  // "2026-12-27".
  if (auto t = base::ParseRFC3339(at)) return base::Format(*t, "2006-01-02");
  // Text that does not parse as a time still shows something: its first ten bytes, or all of it
  // when shorter.
  return std::string(at.substr(0, std::min<size_t>(at.size(), 10)));
}

}  // namespace

// Judges the shape of the word only. Whether such a block exists is settled later, by the lookup.
bool IsShelfKey(std::string_view word) {
  return word.find('@') != std::string_view::npos && word.find('#') == std::string_view::npos &&
         word.find('/') == std::string_view::npos;
}

int CLI(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) return usage(err);
  if (args[0] == "verify") return cliVerify(rest(args), out, err);
  if (args[0] == "shelf") return cliShelf(rest(args), out, err);
  if (args[0] == "run") return cliRun(rest(args), out, err);
  // "help" has no branch of its own, so it ends here and returns 2 like an unknown word.
  return usage(err);
}

// Works in stages, each with its own failure: bounded read, YAML to a JSON tree, check for a map,
// strict decode. Failures after the read carry the path in front, so the message names the file.
Result<Draft> readDraft(const std::string& path) {
  // A draft is read whole; the strict reader refuses anything past its
  // bound, so reading a little more than that is enough to tell.
  auto data = base::ReadFileLimit(path, blockwork::kMaxDocument + 1);
  if (!data) return Fail(data.error());
  auto tree = yaml::ToJSON(*data);
  if (!tree) return Fail(Wrapf(tree.error(), "{}", path));
  if (!tree->is_object()) return Fail(Errorf("{}: a draft is a map with definition and source", path));
  Draft draft;
  // Decode works on JSON text, which is why the tree is written out again before it is read as a
  // Draft.
  if (auto r = blockwork::Decode(base::Marshal(*tree), draft); !r) return Fail(Wrapf(r.error(), "{}", path));
  return draft;
}

int cliVerify(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty() || isHelp(args[0])) return usage(err);
  // The file must be the first word, ahead of the options: in `verify --task fix a.yaml` the file
  // is taken to be "--task".
  const std::string& file = args[0];
  flag::FlagSet fs("blocks verify");
  fs.SetOutput(err);
  std::string* task = fs.String("task", "", "what the block was written for");
  std::string* by = fs.String("by", "human", "who wrote it, for the receipt: human (default) or agent");
  std::string* dir = fs.String("dir", ".", "repository root");
  // Options are parsed before the file is opened, so a bad option returns 2 even when the file
  // does not exist.
  if (!fs.Parse(rest(args))) return 2;
  auto draft = readDraft(file);
  if (!draft) {
    err << "qvl blocks verify: " << term::Visible(draft.error().Message()) << "\n";
    return 1;
  }
  const std::string repo = workingCopy(*dir);
  NodeSandbox sandbox = sandboxAt(repo);
  auto verdict =
      Verify(Context::Background(), repo, &sandbox, *by, "qvl blocks verify", *task, {}, std::move(*draft));
  // No verdict at all is an error on `err`. A verdict with red tests or refusals is an answer and
  // goes to `out` below, though both exit with 1.
  if (!verdict) {
    err << "qvl blocks verify: " << term::Visible(verdict.error().Message()) << "\n";
    return 1;
  }
  // Red tests and refusals quote the draft and what its code answered.
  out << term::Visible(Describe(*verdict));
  return verdict->verified ? 0 : 1;
}

int cliShelf(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  flag::FlagSet fs("blocks shelf");
  fs.SetOutput(err);
  std::string* dir = fs.String("dir", ".", "repository root");
  bool* json = fs.Bool("json", false, "print the shelf as JSON");
  if (!fs.Parse(args)) return 2;
  // Words left over after the options form one query: `shelf --dir r upper case` searches for
  // "upper case". Without words the query is empty.
  const std::string query = base::Join(fs.Args(), " ");
  const std::string repo = workingCopy(*dir);
  auto shelf = blockwork::Verified(repo);
  if (!shelf) {
    err << "qvl blocks shelf: " << term::Visible(shelf.error().Message()) << "\n";
    return 1;
  }
  blockwork::Shelf found = Filter(std::move(*shelf), query);
  // The JSON form carries the issues inside the document, so this branch returns before they are
  // printed to `err`.
  if (*json) {
    out << base::MarshalIndent(blockwork::ToJSON(found)) << "\n";
    return 0;
  }
  if (found.blocks.empty()) out << "nothing verified here yet: `qvl blocks verify <file>` puts the first block on the shelf\n";
  // Names, descriptions, ports and receipts are files of the working copy:
  // the listing reaches the terminal with their controls made visible.
  std::ostringstream listing;
  for (const auto& b : found.blocks) {
    std::string status = b.status;
    // Only a stale block gets its reason in brackets; other states print as they are.
    if (b.status == "stale") status += fmt::format(" ({})", b.reason);
    listing << fmt::format("{}@{}  {}\n", b.id, b.version, status);
    if (!b.description.empty()) listing << fmt::format("    {}\n", b.description);
    listing << fmt::format("    {} -> {}\n", ports(b.inputs), ports(b.outputs));
    listing << fmt::format("    {} tests, by {} via {}, {}; reused {}\n", b.receipt.passed, b.receipt.authorModel,
                           b.receipt.authoredVia, datePart(b.receipt.verifiedAt), b.reuseCount);
  }
  out << term::Visible(listing.str());
  // Issues go to `err` and leave the exit code at 0: the blocks that could be listed are still a
  // valid answer.
  for (const auto& issue : found.issues) err << "shelf: " << term::Visible(issue) << "\n";
  return 0;
}

int cliRun(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty() || isHelp(args[0])) return usage(err);
  const std::string& name = args[0];
  flag::FlagSet fs("blocks run");
  fs.SetOutput(err);
  std::string* in = fs.String("in", "{}", "inputs as a JSON object keyed by input port name");
  std::string* dir = fs.String("dir", ".", "repository root");
  if (!fs.Parse(rest(args))) return 2;
  auto parsed = base::Unmarshal(*in);
  // Stays empty for a JSON null, which is distinct from the empty map that the default "{}"
  // produces.
  std::optional<Values> inputs;
  if (parsed && parsed->is_object()) {
    Values v;
    for (const auto& [k, value] : parsed->as_object()) v[k] = value;
    inputs = std::move(v);
  } else if (!parsed || !parsed->is_null()) {
    // Reached for text that is not JSON, such as "{", and for JSON of another kind, such as "[1]".
    // The first reports the parser's message, the second the type found. Both return before a
    // sandbox is built.
    const std::string why = parsed ? fmt::format("json: cannot read {} as an object", parsed->type_name())
                                   : parsed.error().Message();
    err << "qvl blocks run: --in must be a JSON object: " << why << "\n";
    return 2;
  }
  const std::string repo = workingCopy(*dir);
  NodeSandbox sandbox = sandboxAt(repo);
  auto ran = RunVerified(Context::Background(), repo, name, inputs, &sandbox, "qvl blocks run", {});
  if (!ran) {
    err << "not run: " << term::Visible(ran.error().Message()) << "\n";
    return 1;
  }
  out << base::MarshalIndent(model::ToJSON(ran->outputs)) << "\n";
  return 0;
}

std::string ports(const std::vector<model::Port>& list) {
  std::vector<std::string> parts;
  parts.reserve(list.size());
  for (const auto& p : list) parts.push_back(p.name + ": " + p.type);
  return "(" + base::Join(parts, ", ") + ")";
}

std::string Describe(const Verdict& v) {
  std::string text;
  if (v.verified) {
    // A verified verdict without a receipt prints zero counts instead of reading an empty
    // optional.
    const blockwork::Receipt r = v.receipt.value_or(blockwork::Receipt{});
    return fmt::format("verified {}: {}/{} tests green, receipt {}\n", v.name, r.passed, r.tests, r.outputSha256);
  }
  for (const auto& issue : v.issues) text += fmt::format("refused: {}\n", issue);
  size_t green = 0;
  for (const auto& t : v.tests) {
    if (t.pass) {
      ++green;
    } else {
      // Only red tests get a line; green ones show up in the count. One green and one red test end
      // with "1/2 tests green; nothing written".
      text += fmt::format("red: {}: {}\n", t.name, t.detail);
    }
  }
  // A draft refused before its tests ran has no results, so the count is left out rather than
  // printed as 0/0.
  if (!v.tests.empty()) text += fmt::format("{}/{} tests green; nothing written\n", green, v.tests.size());
  return text;
}

}  // namespace qvl::blockloop
