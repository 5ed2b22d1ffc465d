#include <algorithm>
#include <istream>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/base/text.hpp"
#include "platform/term/term.hpp"
#include "platform/flag/flag.hpp"
#include "runner/cmd/qvl/entry.hpp"
#include "runner/cmd/qvl/engine.hpp"
#include "runner/cmd/qvl/visible_stream.hpp"

namespace qvl::embedded {
// The built-in surface's help page, laid out at build time (help_page.cpp).
extern const std::string_view qvl_help_page;
}  // namespace qvl::embedded

namespace qvl::entry {
namespace {

bool IsVersionWord(std::string_view w) { return w == "-V" || w == "version" || w == "-version" || w == "--version"; }

// The help page of the built-in surface, as surface::Help writes it: one
// write, then a flush; write errors are ignored.
void WriteHelpPage(std::ostream& out) {
  out.write(embedded::qvl_help_page.data(), static_cast<std::streamsize>(embedded::qvl_help_page.size()));
  out.flush();
}

}  // namespace

handler lookup(std::span<const Entry> table, std::string_view word) {
  for (const Entry& e : table) {
    if (e.word == word) return e.fn;
  }
  return nullptr;
}

bool engineKnows(std::string_view word) {
  if (IsVersionWord(word)) return true;
  const auto words = engineWords();
  return std::find(words.begin(), words.end(), word) != words.end();
}

std::vector<std::string> knownWords(const surface::Registry& reg) {
  std::vector<std::string> names;
  for (const surface::Verb& v : reg.Verbs) names.push_back(v.Name);
  std::vector<std::string> engine(engineWords().begin(), engineWords().end());
  std::sort(engine.begin(), engine.end());
  names.insert(names.end(), engine.begin(), engine.end());
  names.emplace_back("version");
  names.emplace_back("help");
  return names;
}

int run(const std::vector<std::string>& words, std::istream& in, std::ostream& out, std::ostream& err,
        bool interactive) {
  return run(words, in, out, err, interactive, commandTable(), &runEngine);
}

int run(const std::vector<std::string>& words, std::istream& in, std::ostream& out, std::ostream& err,
        bool interactive, std::span<const Entry> table, engineRun engine) {
  const handler code = lookup(table, "code");
  if (words.empty()) {
    if (interactive) return code({}, in, out, err);
    WriteHelpPage(err);
    err << "the engine itself (flows, policy tables, block graphs): qvl help\n";
    return 1;
  }
  const std::string& first = words[0];
  // The engine's answers name documents and their contents.
  const auto shownEngine = [&] {
    const VisibleStream shown(err);
    return engine("qvl", words, in, out, err);
  };
  if (const handler h = lookup(table, first)) {
    const std::vector<std::string> rest(words.begin() + 1, words.end());
    // The conversation paints its own colours on standard error and shows
    // outside text safely itself; a session on another machine writes to a
    // raw terminal, whose lines need their carriage returns.
    if (first == "code" || first == "on") return h(rest, in, out, err);
    const VisibleStream shown(err);
    return h(rest, in, out, err);
  }
  if (flag::IsHelpWord(first)) {
    WriteHelpPage(out);
    return shownEngine();
  }
  if (engineKnows(first)) return shownEngine();
  if (!first.empty() && first[0] == '-') {
    if (surface::Default().ConvoFlag(first)) return code(words, in, out, err);
    return shownEngine();
  }
  if (words.size() < 4) {
    const std::string name = surface::NearestName(first, knownWords(surface::Default()));
    if (!name.empty()) {
      err << fmt::format("qvl: {} is not a verb. Did you mean {}?\n", base::Quote(first), base::Quote(name));
      err << fmt::format("if it was a question, ask it in full: qvl {}\n", base::Quote(base::Join(words, " ")));
      return 2;
    }
  }
  return code({"-p", base::Join(words, " ")}, in, out, err);
}

}  // namespace qvl::entry
