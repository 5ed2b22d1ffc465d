/*
 * Puts one question to the runner's recursive loop and shows what comes back. The command parses
 * its arguments, Ask posts the body built by AskBody, ReadAskResult turns the reply into plain
 * structs, and these go out either as JSON through the field lists or as text through PrintAnswer.
 * Reading and writing use the same key names, so a renamed key has to change on both sides. The
 * command returns 0 on success, 1 when the ask or the encoding fails, and 2 for bad arguments or
 * no question.
 */
#include "runner/internal/blocks/rlmhome/ask.hpp"

#include <ostream>
#include <sstream>

#include <fmt/format.h>

#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "platform/flag/flag.hpp"
#include "platform/term/term.hpp"

namespace qvl::rlmhome {

namespace {

using base::Json;

// `depth` counts the nesting actually walked, starting from 0 at the root; the "depth" value in
// the reply is only copied into the node and does not steer the recursion.
AskNode readNode(const Json& v, int depth) {
  AskNode n;
  if (!v.is_object()) return n;
  n.ID = v.value("id", "");
  n.ParentID = v.value("parent_id", "");
  n.Depth = v.value("depth", int64_t{0});
  n.Question = v.value("question", "");
  n.Summary = v.value("summary", "");
  // The bound keeps a very deep reply from driving the recursion without limit. A node at level 64
  // is still read but its children are not, so one path holds at most 65 nodes, root included.
  if (const Json* kids = v.find("children"); kids != nullptr && kids->is_array() && depth < kMaxTreeDepth) {
    for (const auto& k : kids->as_array()) {
      // Elements that are no objects are passed over, not turned into blank nodes, so Children may
      // be shorter than the array.
      if (k.is_object()) n.Children.push_back(readNode(k, depth + 1));
    }
  }
  n.Tokens = v.value("tokens", int64_t{0});
  n.Vector = v.value("vector", false);
  n.StopReason = v.value("stop_reason", "");
  n.Error = v.value("error", "");
  return n;
}

// A line of up to 160 bytes is kept whole. A longer one is cut to at most 157 bytes plus three
// dots, so the result stays within 160. The cut keeps whole letters: with two-byte letters it
// falls at 156, giving 159 bytes in all.
std::string firstLineOf(std::string_view s) {
  const size_t nl = s.find('\n');
  std::string line(nl == std::string_view::npos ? s : s.substr(0, nl));
  if (line.size() > 160) line = std::string(base::TruncateBytes(line, 157)) + "...";
  return line;
}

// Walks parent before children, two spaces per level, with a node's error and summary two further
// in. The question is printed in full; only the summary is shortened. The depth is bounded by what
// readNode kept, while a tree built by hand brings its own depth.
void printNode(std::ostream& out, const AskNode& n, int level) {
  const std::string indent(static_cast<size_t>(2 * level), ' ');
  out << indent << n.Question << "\n";
  if (!n.Error.empty()) out << indent << "  ! " << n.Error << "\n";
  // Trimmed before the first line is taken, or a summary that opens with a line break would print
  // as an empty line.
  const std::string summary = base::TrimSpace(n.Summary);
  if (!summary.empty()) out << indent << "  " << firstLineOf(summary) << "\n";
  for (const auto& c : n.Children) printNode(out, c, level + 1);
}

constexpr std::string_view kEmptyQuestion = "нечего спрашивать: `qvl rlm ask \"<вопрос>\"`";

}  // namespace

namespace {

// Serves both the request body and the options inside a printed result. Leaving out zeros is what
// lets the runner apply its own defaults: a 0 that was sent would be an explicit value.
constexpr auto kOptionFields = base::JsonFields(
    base::OmitEmpty("max_depth", &AskOptions::MaxDepth), base::OmitEmpty("max_branches", &AskOptions::MaxBranches),
    base::OmitEmpty("token_budget", &AskOptions::TokenBudget), base::OmitEmpty("per_branch", &AskOptions::PerBranch));
// The keys mirror those readNode looks up. "children" is written for a leaf too, as an empty
// array, so a reader of the JSON need not test for it.
constexpr auto kNodeFields = base::JsonFields(
    base::Key("id", &AskNode::ID), base::OmitEmpty("parent_id", &AskNode::ParentID),
    base::Key("depth", &AskNode::Depth), base::Key("question", &AskNode::Question),
    base::OmitEmpty("summary", &AskNode::Summary), base::Key("children", &AskNode::Children),
    base::Key("tokens", &AskNode::Tokens),
    base::Key("vector", &AskNode::Vector), base::Key("stop_reason", &AskNode::StopReason),
    base::OmitEmpty("error", &AskNode::Error));
// This list also decides what `--format json` shows: a key of the reply that is not read into
// AskResult, such as "chunks", does not come out again.
constexpr auto kResultFields = base::JsonFields(
    base::Key("question", &AskResult::Question), base::OmitEmpty("answer", &AskResult::Answer),
    base::OmitEmpty("root", &AskResult::Root), base::Key("options", &AskResult::Options),
    base::Key("branches_used", &AskResult::BranchesUsed), base::Key("tokens_used", &AskResult::TokensUsed),
    base::Key("vector_used", &AskResult::VectorUsed), base::Key("stop_reason", &AskResult::StopReason),
    base::OmitEmpty("memory", &AskResult::Memory));

}  // namespace

Json ToJSON(const AskOptions& o) { return base::EncodeFields(o, kOptionFields); }

Json ToJSON(const AskNode& n) { return base::EncodeFields(n, kNodeFields); }

Json ToJSON(const AskResult& r) { return base::EncodeFields(r, kResultFields); }

// Cannot fail: a reply that is no object gives an empty result, which PrintAnswer reports as a
// loop that gathered no answer. Only Root tells absent from empty, through its optional.
AskResult ReadAskResult(const Json& v) {
  AskResult r;
  if (!v.is_object()) return r;
  r.Question = v.value("question", "");
  r.Answer = v.value("answer", "");
  if (const Json* root = v.find("root"); root != nullptr && root->is_object()) r.Root = readNode(*root, 0);
  if (const Json* o = v.find("options"); o != nullptr && o->is_object()) {
    // These are the limits stated in the reply, not the ones sent, so the two may differ where the
    // request left a default.
    r.Options = {.MaxDepth = o->value("max_depth", int64_t{0}),
                 .MaxBranches = o->value("max_branches", int64_t{0}),
                 .TokenBudget = o->value("token_budget", int64_t{0}),
                 .PerBranch = o->value("per_branch", int64_t{0})};
  }
  r.BranchesUsed = v.value("branches_used", int64_t{0});
  r.TokensUsed = v.value("tokens_used", int64_t{0});
  r.VectorUsed = v.value("vector_used", false);
  r.StopReason = v.value("stop_reason", "");
  r.Memory = v.value("memory", "");
  return r;
}

// The limits sit beside the question, not in an object of their own: MaxDepth 3 gives
// {"question":"...","max_depth":3}. The question goes in as given, blanks at its ends included.
Json AskBody(std::string_view question, const AskOptions& o) {
  Json j = Json::object();
  j["question"] = std::string(question);
  // The options are a value of their own: a member of a temporary would
  // not outlive the loop's header.
  const Json options = ToJSON(o);
  for (const auto& [k, v] : options.as_object()) j[k] = v;
  return j;
}

// `door` is taken by value, so the client set below does not reach the caller's door. The blank
// check comes first and spares a request.
Result<AskResult> Ask(const Context& ctx, runnerdoor::Door door, std::string_view question, const AskOptions& o) {
  if (base::TrimSpace(question).empty()) return Fail(Errorf("{}", kEmptyQuestion));
  // Replaces the whole client, not just its timeout; whatever HTTP setting the caller's door
  // carried is not used for this request.
  door.HTTP = runnerdoor::HTTPClient{.Timeout = kAskTimeout};
  Json answer;
  // The error is passed on unchanged, because runAskAt tests it against ErrSilent to decide on its
  // hint.
  if (auto r = door.PostJSON(ctx, "/ask/rlm", AskBody(question, o), &answer); !r) return Fail(r.error());
  return ReadAskResult(answer);
}

// Several spellings lead to one text, for example "depth" and "max_depth". An unknown reason comes
// back word for word, so it is outside text and a caller that prints it has to make it visible, as
// PrintAnswer does.
std::string stopText(std::string_view reason) {
  if (reason.empty()) return "дошла до конца";
  if (reason == "depth" || reason == "max_depth") return "предел глубины";
  if (reason == "budget" || reason == "tokens" || reason == "token_budget") return "предел токенов";
  if (reason == "branches" || reason == "branch_budget") return "предел ветвей";
  if (reason == "no_novelty") return "остановилась: новые куски перестали приносить новое";
  if (reason == "empty_question") return "вопроса не было";
  if (reason == "no_subquestions") return "делиться не стала: вопрос уместился целиком";
  if (reason == "partial_failure") return "часть ветвей упала: ответ собран из остального";
  if (reason == "retrieval_failed") return "подбор упал";
  if (reason == "children_complete") return "дошла до конца: все подвопросы отвечены";
  if (reason == "retriever_unavailable") return "индекс подбора не поднят";
  return std::string(reason);
}

namespace {

// Writes the reply's text raw, so it belongs behind PrintAnswer and not on a terminal stream. With
// `tree` set but no Root in the reply, the tree part is left out without a word.
void writeAnswer(std::ostream& out, bool tree, const AskResult& r) {
  const std::string answer = base::TrimSpace(r.Answer);
  out << (answer.empty() ? std::string("петля прошла, но ответа не собрала") : answer) << "\n\n";
  out << fmt::format("как искали: {} · ветки: {} · токенов: {} · остановка: {}\n",
                     r.VectorUsed ? "гибрид BM25 и векторов" : "BM25 без векторов", r.BranchesUsed, r.TokensUsed,
                     stopText(r.StopReason));
  if (!r.Memory.empty()) out << "из памяти: " << r.Memory << "\n";
  if (tree && r.Root) {
    out << "\nчем отвечали\n";
    printNode(out, *r.Root, 1);
  }
}

}  // namespace

void PrintAnswer(std::ostream& out, bool tree, const AskResult& r) {
  // The answer and the tree's summaries are a model's words over indexed
  // text: they reach the terminal visible.
  std::ostringstream text;
  // Everything is gathered first, so a single pass covers the answer, the stop reason, the memory
  // and the tree; a line added to writeAnswer is covered as well.
  writeAnswer(text, tree, r);
  out << term::Visible(text.str());
}

// Lets flags follow the subject: {"q", "--format", "JSON"} gives subject "q" and parses the other
// two. Further words after the subject end up in fs.Args(), and what becomes of them is the
// caller's choice.
Result<> parseAfterSubject(flag::FlagSet& fs, const std::vector<std::string>& args,
                           std::optional<std::string>& subject) {
  // Clears a value left from an earlier call, so that an empty optional reliably means no subject
  // was given.
  subject.reset();
  if (args.empty() || args[0].starts_with("-")) return fs.Parse(args);
  subject = args[0];
  return fs.Parse(std::vector<std::string>(args.begin() + 1, args.end()));
}

// The place of the question decides how it is read. Given first, it is one argument: {"how",
// "does"} asks "how". Given after flags, the remaining words are joined with spaces, so
// {"--depth", "3", "how", "does"} asks "how does".
int runAskAt(const runnerdoor::Door& door, const std::vector<std::string>& args, std::ostream& out,
             std::ostream& err) {
  flag::FlagSet fs("rlm ask");
  fs.SetOutput(err);
  std::string* format = fs.String("format", "text", "text or json");
  bool* tree = fs.Bool("tree", false, "also print the tree of subquestions");
  int64_t* depth = fs.Int("depth", 0, "how deep the tree may go (runner default when 0)");
  int64_t* branches = fs.Int("branches", 0, "how many subquestions in total");
  int64_t* budget = fs.Int("budget", 0, "token budget of the whole walk");
  int64_t* per = fs.Int("per-branch", 0, "chunks per subquestion");
  std::optional<std::string> subject;
  // Nothing is printed here, since the flag set has already written the parse error to `err`.
  if (!parseAfterSubject(fs, args, subject)) return 2;
  const std::string question = subject ? *subject : base::TrimSpace(base::Join(fs.Args(), " "));
  if (question.empty()) {
    err << "rlm ask: нечего спрашивать. `qvl rlm ask \"<вопрос>\"`\n";
    return 2;
  }
  auto answer = Ask(Context::Background(), door, question,
                    {.MaxDepth = *depth, .MaxBranches = *branches, .TokenBudget = *budget, .PerBranch = *per});
  if (!answer) {
    // Only a runner that does not answer earns the advice to start it; other errors are printed
    // alone. Both messages pass through Visible because they may carry text from outside.
    if (Is(answer.error(), runnerdoor::ErrSilent)) {
      err << "rlm ask: " << term::Visible(answer.error().Message())
          << "\nПетля живёт в раннере: поднимите его (`qvl up`) и повторите.\n";
    } else {
      err << "rlm ask: " << term::Visible(answer.error().Message()) << "\n";
    }
    return 1;
  }
  // Case does not matter, and a value other than json falls through to the text form without an
  // error. The JSON carries the root whenever there is one, whatever `--tree` says.
  if (base::ToLower(*format) == "json") {
    auto text = base::MarshalChecked(ToJSON(*answer), {.escape_html = true, .indent = 2});
    if (!text) {
      err << "rlm ask: " << text.error().Message() << "\n";
      return 1;
    }
    out << *text << "\n";
    return 0;
  }
  PrintAnswer(out, *tree, *answer);
  return 0;
}

int runAsk(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return runAskAt(runnerdoor::Discover(), args, out, err);
}

}  // namespace qvl::rlmhome
