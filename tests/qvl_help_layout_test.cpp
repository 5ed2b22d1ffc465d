// Every word of the built qvl, asked for its help as a person in an
// 80-column terminal asks (`qvl <word> --help`, `qvl help <word>`): the
// help is there, no line is wider than the terminal, and no command runs
// into its text where the help lays out two columns.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/base/cells.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/regex.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

constexpr size_t kWidth = 80;

// The line as a terminal shows it: tabs to the next multiple of eight.
std::u32string Cells(std::string_view line) {
  std::u32string out;
  while (!line.empty()) {
    auto [r, n] = base::DecodeRune(line);
    line.remove_prefix(n);
    if (r == U'\t') {
      do out.push_back(U' ');
      while (out.size() % 8 != 0);
      continue;
    }
    if (base::UnicodeCells(r) == 0) continue;
    out.push_back(r);
    if (base::UnicodeCells(r) == 2) out.push_back(U' ');
  }
  return out;
}

bool IsBlank(char32_t c) { return c == U' '; }

size_t Indent(const std::u32string& l) {
  size_t i = 0;
  while (i < l.size() && IsBlank(l[i])) ++i;
  return i;
}

// Where a run of two or more blanks after text ends inside `l`: the cells
// at which a second column begins.
std::vector<size_t> Gaps(const std::u32string& l, size_t from = 0, size_t to = std::u32string::npos) {
  std::vector<size_t> out;
  to = std::min(to, l.size());
  for (size_t i = std::max<size_t>(from, 1); i < to; ++i) {
    if (!IsBlank(l[i]) && IsBlank(l[i - 1]) && i >= 2 && IsBlank(l[i - 2])) {
      size_t j = i - 1;
      while (j > 0 && IsBlank(l[j])) --j;
      if (!IsBlank(l[j]) && j >= from) out.push_back(i);
    }
  }
  return out;
}

// Whether the text from a column on reads as prose (three plain words or
// more, none of the first few a placeholder or a flag), as a command's
// help does, rather than as the rest of a long command.
bool Prose(const std::u32string& tail, size_t at_least = 3) {
  std::string utf8;
  for (char32_t c : tail) base::AppendRune(utf8, c);
  const std::vector<std::string> words = base::Fields(utf8);
  for (size_t i = 0; i < words.size() && i < 4; ++i) {
    const std::string& w = words[i];
    if (w.find('<') != std::string::npos || w.find('[') != std::string::npos || w.starts_with("-")) return false;
  }
  static const base::Regex plain = base::Regex::MustCompile("^[A-Za-z][a-z']*[,.;:)]?$");
  size_t n = 0;
  for (const std::string& w : words) n += plain.Match(w) ? 1 : 0;
  return n >= at_least;
}

// The faults of one help text, one line each.
std::vector<std::string> Faults(const std::string& text) {
  std::vector<std::string> faults;
  std::vector<std::vector<std::u32string>> blocks(1);
  std::vector<std::vector<std::string>> shown(1);
  // A placeholder or an option's closing bracket glued to a word: a
  // synopsis that ran into its help with no blank at all.
  static const base::Regex glued = base::Regex::MustCompile(R"([\]>][A-Za-z]{2,})");
  for (const std::string& line : base::Split(text, "\n")) {
    const std::u32string cells = Cells(line);
    if (cells.size() > kWidth) faults.push_back(std::to_string(cells.size()) + " columns: " + line);
    if (glued.Match(line)) faults.push_back("runs into its help: " + line);
    if (base::TrimSpace(line).empty()) {
      blocks.emplace_back();
      shown.emplace_back();
      continue;
    }
    blocks.back().push_back(cells);
    shown.back().push_back(line);
  }
  for (size_t b = 0; b < blocks.size(); ++b) {
    const auto& block = blocks[b];
    // The columns of the block: where two lines or more begin a second
    // column after two blanks, with the indents of the lines that do.
    std::map<size_t, std::set<size_t>> columns;
    std::map<size_t, int> count;
    for (const auto& l : block) {
      for (size_t c : Gaps(l)) {
        columns[c].insert(Indent(l));
        ++count[c];
      }
    }
    for (const auto& [c, indents] : columns) {
      if (count[c] < 2) continue;
      for (size_t i = 0; i < block.size(); ++i) {
        const auto& l = block[i];
        const size_t ind = Indent(l);
        if (!indents.contains(ind) || ind + 1 >= c || l.size() <= c || IsBlank(l[c])) continue;
        if (IsBlank(l[c - 1]) && IsBlank(l[c - 2])) continue;  // the column, after two blanks
        const bool no_gap_before = Gaps(l, ind, c - 1).empty();
        // Text that crosses the column with no blank at all: prose from the
        // column on; or a line that is not followed by help at the column,
        // as a command too long for its column is, with words from the
        // column on ("openrouter/" then "through the facade").
        const bool help_follows = i + 1 < block.size() && Indent(block[i + 1]) == c;
        if (!IsBlank(l[c - 1]) && Prose(l.substr(c), help_follows ? 3 : 2)) {
          faults.push_back("runs into column " + std::to_string(c) + ": " + shown[b][i]);
        } else if (IsBlank(l[c - 1]) && no_gap_before && Prose(l.substr(c))) {
          faults.push_back("one blank before column " + std::to_string(c) + ": " + shown[b][i]);
        }
      }
    }
  }
  return faults;
}

TEST(HelpLayout, TheCheckFindsWhatItLooksFor) {
  // The checks themselves, on the layouts they must tell apart.
  const std::string run_together =
      "  qvl desk ls                     desks of this machine\n"
      "  qvl desk new [name] [--image IMG] [--size WxH]start a sandbox desk (name defaults to desk-N)\n"
      "  qvl desk rm <name>              remove a desk and everything in it\n";
  // Too wide, and the synopsis glued to its help.
  EXPECT_EQ(Faults(run_together).size(), 2u) << base::Join(Faults(run_together), "\n");
  // One fault each, said with its column.
  const struct {
    std::string layout, fault;
  } single[] = {
      {// Glued at the column.
       "  anthropic/<model>          through the Quorvel facade\n"
       "  xai/, deepseek/, openrouter/through the facade\n"
       "  openai/<model>             through the facade, OpenAI Responses\n",
       "runs into column 29"},
      {// One blank only.
       "  qvl tokens                      the last 7 days\n"
       "  qvl tokens --window 24h|30d|all a shorter or longer window\n"
       "  qvl tokens --by project         one slice only\n",
       "one blank before column 34"},
  };
  for (const auto& c : single) {
    const std::vector<std::string> faults = Faults(c.layout);
    ASSERT_EQ(faults.size(), 1u) << c.fault;
    EXPECT_TRUE(faults[0].starts_with(c.fault)) << faults[0];
  }
  const std::string apart =
      "  qvl desk ls                     desks of this machine\n"
      "  qvl desk new [name] [--image IMG] [--size WxH]\n"
      "                                  start a sandbox desk (name defaults to desk-N)\n"
      "  qvl mcp doc [--local | <url>] [--json | --md] [--taken-at <iso>]\n"
      "                                  snapshot a door as a document\n"
      "  -board string\n"
      "    \tboard id (default board:tasks-qvl)\n";
  EXPECT_TRUE(Faults(apart).empty()) << base::Join(Faults(apart), "\n");
  EXPECT_EQ(Faults(std::string(81, 'x')).size(), 1u);
  EXPECT_TRUE(Faults("полка " + std::string(74, 'x')).empty()) << "cells, not bytes";
}

struct Ran {
  int code = -1;
  std::string text;
};

class HelpLayoutOfTheBuiltQvl : public ::testing::Test {
 protected:
  void SetUp() override {
    // A working copy of a project, as help is asked for in one; commands
    // that need a sign-in get a token and a control plane that refuses at
    // once, so that they come to their usage without waiting.
    ASSERT_TRUE(base::MkdirAll(project_.sub(".quorvel"), 0700));
    e2e::Git(project_.path(), {"init", "-q"});
    env_ = e2e::BaseEnv(home_.path());
    env_.push_back("QUORVEL_CONTROL_URL=http://127.0.0.1:" + std::to_string(e2e::FreePort()));
    env_.push_back("QUORVEL_M2M_TOKEN=help-layout");
    env_.push_back("QUORVEL_RUNNER_URL=http://127.0.0.1:" + std::to_string(e2e::FreePort()));
  }
  Ran Qvl(std::vector<std::string> words) {
    words.insert(words.begin(), base::BuiltPath("QVL_BIN_DIR") + "/qvl");
    auto out = proc::Run(Context::Background(),
                         proc::Command{.argv = words, .dir = project_.path(), .env = env_, .timeout = 60s});
    EXPECT_TRUE(out) << (out ? "" : out.error().Message());
    if (!out) return {};
    EXPECT_FALSE(out->timed_out) << base::Join(words, " ");
    return Ran{out->exit_code, out->out + out->err};
  }
  testutil::TempDir home_{"help-layout-home"};
  testutil::TempDir project_{"help-layout-project"};
  std::vector<std::string> env_;
};

TEST_F(HelpLayoutOfTheBuiltQvl, EveryWordsHelpFitsEightyColumns) {
  const Ran manifest = Qvl({"commands", "--format", "json"});
  ASSERT_EQ(manifest.code, 0) << manifest.text;
  auto doc = base::Unmarshal(manifest.text);
  ASSERT_TRUE(doc && doc->is_object()) << manifest.text;
  const base::Json& verbs = (*doc)["verbs"];
  ASSERT_TRUE(verbs.is_array());
  // The contracts tool and its confirm word are an outside program fetched
  // on first use: their help is that program's, not this one's.
  const std::set<std::string> outside = {"contracts", "confirm"};
  size_t asked = 0;
  for (const base::Json& v : verbs.as_array()) {
    const std::string word = v.value("name", std::string());
    ASSERT_FALSE(word.empty());
    if (outside.contains(word)) continue;
    for (const std::vector<std::string>& words : {std::vector<std::string>{word, "--help"}, {"help", word}}) {
      const Ran r = Qvl(words);
      const std::string asked_for = "qvl " + base::Join(words, " ");
      EXPECT_TRUE(r.code == 0 || r.code == 2) << asked_for << " exited " << r.code << ":\n" << r.text;
      EXPECT_TRUE(r.text.find("qvl " + word) != std::string::npos ||
                  r.text.find("Usage of " + word) != std::string::npos)
          << asked_for << " shows no help of its own:\n"
          << r.text;
      for (const std::string& fault : Faults(r.text)) ADD_FAILURE() << asked_for << ": " << fault;
      ++asked;
    }
  }
  EXPECT_GE(asked, 2 * (verbs.as_array().size() - outside.size()));
}

}  // namespace
}  // namespace qvl
