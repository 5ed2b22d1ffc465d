/*
 * Prints a fixed list of steps one at a time, reading an answer after each, and remembers where
 * the user stopped. The place is a zero-based index in a small JSON file, while the screen counts
 * from one. Run loads it at the start and writes it back on stopping or finishing, not after each
 * step. The JSON output returns before the place is read or written.
 */
#include "runner/internal/cli/learn/learn.hpp"

#include <fmt/format.h>

#include <istream>
#include <ostream>
#include <sstream>

#include "platform/base/answer.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "platform/flag/flag.hpp"
#include "platform/homedir/homedir.hpp"
#include "platform/proc/proc.hpp"

namespace qvl::learn {
namespace {

// One of these with more than blanks is enough for ModelAvailable. The tests keep their own copy
// to clear the environment, so a name added here belongs there too.
constexpr std::string_view kModelVars[] = {
    "QUORVEL_LLM_KEY",    "ANTHROPIC_API_KEY", "OPENAI_API_KEY", "XAI_API_KEY",       "DEEPSEEK_API_KEY",
    "OPENROUTER_API_KEY", "LOCAL_LLM_URL",     "OPENAI_COMPAT_BASE_URL", "QUORVEL_M2M_TOKEN",
};

// Load and Save both go through this, so they cannot disagree on the file.
std::string StatePath(std::string_view home) {
  return base::Join(homedir::ProductHome(home), "learn.json");
}

}  // namespace

// Built once, on the first call, so the reference stays valid for callers. Saved places are
// positions in this list: inserting or moving a step changes what an existing learn.json points
// to.
const std::vector<Step>& Steps() {
  static const std::vector<Step> steps = {
      {"Ask in your own words", "Nothing has to be learned first: what is not a verb is a question.",
       "qvl \"what is this project, in three sentences?\"",
       "The answer arrives and the shell comes back. Nothing was written.", true},
      {"Read the repository as a map",
       "The map is what an agent reads instead of the code: on a large monorepo it is hundreds of times smaller "
       "than the source.",
       "qvl scan .", "Packages, the files under each, and what goes outward through a door.", false},
      {"Have a conversation",
       "A conversation keeps what was already said, so the second question does not repeat the first.", "qvl",
       "A prompt. Press `/` for the menu; `/tools` shows what it can do and what stops to ask, `/map` prints this "
       "repository as a map, `/exit` leaves.",
       true},
      {"Let it change a file, and say no",
       "Every edit and every command asks first. Saying no is the normal answer, and the turn continues.",
       "qvl, then: add a line to README.md saying what this project is",
       "A diff, then a y/n. Answer n and watch it carry on without the change.", true},
      {"See which models you can reach",
       "A lane is open when the key or the local server is actually there, and you can see that before you spend "
       "anything.",
       "qvl lanes",
       "Open lanes first, shut ones with the reason. `/model <prefix>/<name>` switches mid-conversation.", false},
      {"Carry on tomorrow", "The conversation is on your disk, not in the scrollback of a window you closed.",
       "qvl --continue", "The earlier messages come back; `/resume` picks an older one.", false},
  };
  return steps;
}

// The order here is the key order of the output. The member is do_ because `do` is a C++ keyword,
// while the key stays "do".
constexpr auto kStepFields =
    base::JsonFields(base::Key("title", &Step::title), base::Key("why", &Step::why), base::Key("do", &Step::do_),
                     base::Key("then", &Step::then), base::Key("needsModel", &Step::needsModel));
base::Json ToJSON(const Step& s) { return base::EncodeFields(s, kStepFields); }

// Looks for signs of a model and contacts nothing: a variable's value is not tried, and the token
// file just has to exist.
bool ModelAvailable() {
  for (const std::string_view v : kModelVars) {
    if (!base::TrimSpace(proc::Getenv(v)).empty()) return true;
  }
  const std::string home = base::UserHomeDir().value_or("");
  return !home.empty() && base::Exists(base::Join(homedir::ProductHome(home), "m2m.token"));
}

// The upper bound keeps the cast to int in range; it is not the number of steps. A place past the
// end, such as 7, is returned as it is, and Run turns it into 0.
int Load(std::string_view home) {
  if (home.empty()) return 0;
  auto data = base::ReadFile(StatePath(home));
  if (!data) return 0;
  auto doc = base::Unmarshal(*data);
  if (!doc || !doc->is_object()) return 0;
  const base::Json* step = base::Field(*doc, "step");
  if (step == nullptr || !step->is_integer()) return 0;
  const auto v = step->as_int();
  if (v < 0 || v > 1'000'000) return 0;
  return static_cast<int>(v);
}

// The index is that of the step to show next, so stopping at step 4 stores {"step":3}.
void Save(std::string_view home, int index) {
  if (home.empty()) return;
  const std::string path = StatePath(home);
  if (!base::MkdirAll(base::Dir(path), 0700)) return;
  base::Json o = base::Json::object();
  o["step"] = index;
  (void)base::WriteFileAtomic(path, base::Marshal(o), 0600);
}

int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  flag::FlagSet fs("learn");
  // Parse writes its messages to a buffer because their destination depends on the result: help
  // goes to `out` with code 0, an error to `err` with code 2.
  std::ostringstream flag_out;
  fs.SetOutput(flag_out);
  std::string* format = fs.String("format", "text", "text or json");
  bool* restart = fs.Bool("restart", false, "start from the first step again");
  if (auto r = fs.Parse(args); !r) {
    if (Is(r.error(), flag::ErrHelp)) {
      out << flag_out.str();
      return 0;
    }
    err << flag_out.str();
    return 2;
  }

  const std::vector<Step>& steps = Steps();
  const int total = static_cast<int>(steps.size());
  if (base::ToLower(*format) == "json") {
    base::Json arr = base::Json::array();
    for (const Step& s : steps) arr.push_back(ToJSON(s));
    out << base::Marshal(arr, base::MarshalOptions{.escape_html = true, .indent = 2}) << "\n";
    // Output may still sit in a buffer, so it is flushed before the stream is tested; otherwise a
    // failed write could pass as success.
    out.flush();
    if (!out) {
      err << "learn: write error\n";
      return 1;
    }
    return 0;
  }

  const std::string home = base::UserHomeDir().value_or("");
  int index = *restart ? 0 : Load(home);
  // With six steps the last valid index is 5, so a saved 6 or more begins again at the first step.
  if (index > total - 1) index = 0;
  if (index == 0) {
    out << fmt::format("{} things, on this repository. Type each one in another window, or after this.\n\n", total);
  } else {
    out << fmt::format("carrying on from step {} of {} (--restart starts over)\n\n", index + 1, total);
  }
  // Looked up once before the loop, so a token file created during the walk does not change the
  // note until the next run.
  const bool model = ModelAvailable();
  for (int i = index; i < total; ++i) {
    const Step& s = steps[static_cast<size_t>(i)];
    const int n = i + 1;
    out << fmt::format("{}/{}  {}\n", n, total, s.title) << fmt::format("      {}\n\n", s.why)
        << fmt::format("      {}\n\n", s.do_) << fmt::format("      you should see: {}\n", s.then);
    // The note is extra text: the step is still shown and waits for an answer like the others.
    if (s.needsModel && !model) {
      out << "      (no door to a model on this machine yet: set QUORVEL_LLM_KEY, or run a\n"
             "      model locally and use --model local/<name>. The step still reads as written.)\n";
    }
    // Flushed because the read below blocks, and `in` need not be tied to `out`; the prompt could
    // otherwise appear too late.
    out << "\n      Enter when done, q to stop here: " << std::flush;
    // A line past the limit is read no further and counts as Enter, so
    // that an input without line breaks walks to the end instead of
    // filling memory.
    const base::Answer said = base::ReadAnswer(in);
    // Both conditions are needed, so a read that stopped for another reason goes on to the next
    // step.
    const bool ended = said.status == base::Answer::kEnded && in.eof();
    if (ended || base::ToLower(base::TrimSpace(said.text)) == "q") {
      // Saves i, not n: the step on screen is not done yet, so the next run shows it again. The
      // message uses n, its number on screen.
      Save(home, i);
      out << fmt::format("\n\nstopped at step {}. `qvl learn` carries on from here.\n", n);
      return 0;
    }
    // An error flag left by this read would make the next one fail at once, so the state is reset
    // before the loop goes on.
    in.clear();
    out << "\n";
  }
  // A finished walk stores 0, so the next run starts from the first step.
  Save(home, 0);
  out << "That is the whole thing. `qvl` when you want it, `/` for the rest.\n";
  return 0;
}

}  // namespace qvl::learn
