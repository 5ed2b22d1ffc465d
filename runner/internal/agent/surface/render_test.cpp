/*
 * Runs the renderers on small hand-built registries, where the exact output can be worked out, and
 * on `Default()`, where the result is compared with the registry itself. Page text is split into
 * lines or searched for exact fragments, while the manifest is parsed back into JSON before its
 * members are checked. Expected strings spell out the column and wrap widths in bytes, so a change
 * to those constants in the renderer must be matched here.
 */
#include "runner/internal/agent/surface/render.hpp"

#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"

namespace qvl::surface {
namespace {

// `std::getline` drops the newline and adds no entry after a final one, so "a\n\n" gives "a" and
// "".
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The single form puts its row right after the heading, which is why the tests below look for the
// label at `lines[1]`.
Registry One(std::string usage, std::string detail) {
  Registry r;
  r.Verbs.push_back(Verb{"x", "a verb", {Form{std::move(usage), std::move(detail)}}, {}, ""});
  return r;
}

TEST(Wrap, Cases) {
  EXPECT_EQ(wrap("", 10), (std::vector<std::string>{""}));
  EXPECT_EQ(wrap("  \t ", 10), (std::vector<std::string>{""}));
  // "aaa bbb" is 3 + 1 + 3 = 7 bytes and just fits; adding " ccc" would make 11.
  EXPECT_EQ(wrap("aaa bbb ccc", 7), (std::vector<std::string>{"aaa bbb", "ccc"}));
  // The first word is placed without a width check, so 21 bytes stand on a line of 5. The next
  // word would bring it to 23 and starts a new line.
  EXPECT_EQ(wrap("averyveryverylongword x", 5), (std::vector<std::string>{"averyveryverylongword", "x"}));
  // A lone dash never begins a line, even past the width.
  EXPECT_EQ(wrap("aaaa bbbb \u2014 cc", 9), (std::vector<std::string>{"aaaa bbbb \u2014", "cc"}));
  // The dash takes the line from 9 to 11 bytes and is still accepted; "cc" would then make 14 and
  // moves down.
  EXPECT_EQ(wrap("aaaa bbbb - cc", 9), (std::vector<std::string>{"aaaa bbbb -", "cc"}));
}

TEST(Help, LabelColumnAt29Bytes) {
  // Usage of 21 bytes: label of 27 bytes and two blanks before the detail.
  const std::string u21(21, 'u');
  auto lines = Lines(HelpText(One(u21, "detail here")));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "this machine:");
  EXPECT_EQ(lines[1], "  qvl " + u21 + "  detail here");
  // Usages of 22 and 23 bytes would leave one blank or none: the label
  // stands alone, the detail behind 29 blanks.
  for (size_t n : {22u, 23u}) {
    const std::string u(n, 'u');
    lines = Lines(HelpText(One(u, "detail here")));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], "  qvl " + u);
    EXPECT_EQ(lines[2], std::string(29, ' ') + "detail here");
  }
}

TEST(Help, EmptyDetailAndWrappedDetail) {
  auto lines = Lines(HelpText(One("x", "")));
  // The label is 7 bytes, so 22 blanks pad it to column 29 even though no detail follows.
  EXPECT_EQ(lines[1], "  qvl x" + std::string(22, ' '));
  const std::string detail =
      "one two three four five six seven eight nine ten eleven twelve thirteen \u2014 fourteen";
  lines = Lines(HelpText(One("x", detail)));
  // Index 1 is the label's own row, so the check starts with the continuation rows and ends at the
  // first line that lacks the 29 blanks.
  for (size_t i = 2; i < lines.size() && lines[i].rfind(std::string(29, ' '), 0) == 0; ++i) {
    // Three bytes are compared because the dash takes three bytes in UTF-8.
    EXPECT_NE(lines[i].substr(29, 3), "\u2014") << lines[i];
  }
}

TEST(Help, DefaultPageShape) {
  const std::string page = HelpText(Default());
  const auto lines = Lines(page);
  EXPECT_EQ(lines.front(), "this machine:");
  EXPECT_NE(page.find("\nin the conversation (bare `qvl`):\n"), std::string::npos);
  // The first row holds 44 bytes of detail; " allowed" would make 52, over the 49 allowed, so it
  // wraps.
  EXPECT_NE(page.find("\n  /help                      these commands, the model, the door, what is\n" +
                      std::string(29, ' ') + "allowed\n"),
            std::string::npos);
  EXPECT_NE(page.find("\n  qvl savers                 the context savers"), std::string::npos);
  // The last row ends with its own newline and the page adds one more.
  EXPECT_EQ(page.substr(page.size() - 2), "\n\n");
  // The labels that stand alone on their line.
  std::set<std::string> labels;
  // Long labels may happen to have a blank at byte 28 and would look like a label with its detail,
  // so they are collected here and left out of the two-blank check below.
  for (const Verb& v : Default().Verbs) {
    for (const Form& f : v.Forms) labels.insert("  qvl " + f.Usage);
  }
  for (const auto& l : lines) {
    if (l.size() > 29 && l.substr(0, 29) == std::string(29, ' ')) {
      EXPECT_NE(l[29], ' ') << l;
    }
    // Every line fits an 80-column terminal, and a label on a line with
    // its detail is followed by two blanks at least.
    EXPECT_LE(base::RuneCount(l), 80u) << l;
    // This picks rows that start with a label (byte 2 is not blank) and have their detail on the
    // same line (byte 28 is blank, more follows).
    if (l.size() > 29 && l[0] == ' ' && l[2] != ' ' && l[28] == ' ' && !labels.contains(l)) {
      EXPECT_EQ(l.substr(27, 2), "  ") << l;
    }
  }
}

TEST(Manifest, ShapeAndEscaping) {
  const std::string text = ManifestText(Default());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("\"usage\": \"scan \\u003cpath\\u003e\""), std::string::npos);
  EXPECT_EQ(text.find('<'), std::string::npos);
  EXPECT_EQ(text.find('>'), std::string::npos);
  auto doc = base::Unmarshal(text);
  ASSERT_TRUE(doc.has_value());
  // Every row of the registry, and nothing else, is in the manifest.
  const Registry reg = Default();
  ASSERT_EQ((*doc)["verbs"].size(), reg.Verbs.size());
  ASSERT_EQ((*doc)["slash"].size(), reg.Slash.size());
  ASSERT_EQ((*doc)["conversationFlags"].size(), reg.Convo.size());
  for (size_t i = 0; i < reg.Verbs.size(); ++i) EXPECT_EQ((*doc)["verbs"][i]["name"], reg.Verbs[i].Name);
  std::vector<std::string> keys;
  for (const auto& [name, member] : doc->items()) keys.push_back(name);
  // The keys are compared as an ordered list, so this also fixes the order in which they are
  // written.
  EXPECT_EQ(keys, (std::vector<std::string>{"verbs", "slash", "conversationFlags"}));
  // The indexes 0 and 4 are positions in `Default()`; a verb added ahead of them shifts these
  // checks. An empty `Arg` or `Flags` leaves its key out instead of writing null.
  const auto& onboard = (*doc)["verbs"][0];
  EXPECT_FALSE(onboard.contains("arg"));
  EXPECT_FALSE(onboard.contains("flags"));
  const auto& scan = (*doc)["verbs"][4];
  EXPECT_EQ(scan["arg"], "path");
  EXPECT_EQ(scan["flags"][0]["values"], (base::Json{"md", "json", "text"}));
  EXPECT_FALSE(scan["flags"][2].contains("values"));
  // Two members means the name and the summary and nothing more.
  for (const auto& s : (*doc)["slash"].as_array()) EXPECT_EQ(s.size(), 2u);
  EXPECT_EQ((*doc)["slash"][1]["name"], "/model");
}

// Empty forms, slash commands and conversation flags are written as null, unlike a verb's empty
// `Flags`, whose key is dropped.
TEST(Manifest, EmptyListsAreNull) {
  Registry r;
  r.Verbs.push_back(Verb{"v", "s", {}, {}, ""});
  auto doc = base::Unmarshal(ManifestText(r));
  ASSERT_TRUE(doc.has_value());
  EXPECT_TRUE((*doc)["verbs"][0]["forms"].is_null());
  EXPECT_TRUE((*doc)["slash"].is_null());
  EXPECT_TRUE((*doc)["conversationFlags"].is_null());
}

TEST(OneLine, Cases) {
  // The colon and the newline each turn into one blank and runs are not squeezed, so "a:" plus the
  // blank after it leaves two.
  EXPECT_EQ(oneLine("a: b\nc"), "a  b c");
  EXPECT_EQ(oneLine(std::string(80, 'z')), std::string(72, 'z'));
  EXPECT_EQ(oneLine("  padded  "), "padded");
  // 71 bytes then a two-byte character: the character is not split.
  EXPECT_EQ(oneLine(std::string(71, 'a') + "\u00e9tail"), std::string(71, 'a'));
}

TEST(Completion, ShellNames) {
  const Registry r = Default();
  auto zsh = CompletionScript(r, " ZSH ");
  ASSERT_TRUE(zsh.has_value());
  // zsh looks for the `#compdef` tag on the first line of a completion file, so it must be at
  // position 0.
  EXPECT_EQ(zsh->rfind("#compdef qvl quorvel\n", 0), 0u);
  auto bad = CompletionScript(r, "tcsh");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "no completion for \"tcsh\" \u2014 qvl completion takes zsh, bash, fish");
  std::ostringstream out;
  ASSERT_TRUE(Completion(out, r, "fish").has_value());
  // `Completion` writes the script as it is, with nothing before or after it.
  EXPECT_EQ(out.str(), *CompletionScript(r, "fish"));
}

// "plain" has neither flags nor a path argument, while the second verb has both, so the two
// together cover the branches that add or skip a verb's case entry.
TEST(Completion, ScriptsFollowTheRegistry) {
  Registry r;
  r.Verbs.push_back(Verb{"plain", "no flags: here", {Form{"plain", ""}}, {}, ""});
  r.Verbs.push_back(Verb{"it's", "has 'quotes'", {Form{"it's", ""}}, {Flag{"--fmt", "the format", {"a"}}}, "path"});
  r.Convo.push_back(Flag{"-p", "one turn", {}});
  const std::string zsh = completionZsh(r);
  // `_describe` splits each entry at a colon, so the one in the summary has to be gone; its blank
  // and the one after it remain.
  EXPECT_NE(zsh.find("    'plain:no flags  here'\n"), std::string::npos);
  // Each quote becomes close, escaped quote, reopen; the last one is followed directly by the
  // entry's own closing quote.
  EXPECT_NE(zsh.find("    'it'\\''s:has '\\''quotes'\\'''\n"), std::string::npos);
  // With no flags and no path to offer, the verb gets no case branch.
  EXPECT_EQ(zsh.find("    plain)\n"), std::string::npos);
  EXPECT_NE(zsh.find("    it's)\n      local -a vflags\n      vflags=(\n        '--fmt:the format'\n      )\n"
                     "      _describe -t flags 'flag' vflags\n      _files\n      ;;\n"),
            std::string::npos);
  EXPECT_NE(zsh.find("        '-p:one turn'\n"), std::string::npos);
  EXPECT_TRUE(zsh.ends_with("  esac\n}\n\ncompdef _qvl qvl\ncompdef _qvl quorvel\n"));

  const std::string bash = completionBash(r);
  EXPECT_NE(bash.find("  local verbs=\"plain it's\"\n"), std::string::npos);
  EXPECT_NE(bash.find("  local convo=\"-p\"\n"), std::string::npos);
  EXPECT_EQ(bash.find("    plain)\n"), std::string::npos);
  EXPECT_NE(bash.find("    it's)\n"), std::string::npos);
  EXPECT_NE(bash.find("compgen -f"), std::string::npos);
  EXPECT_NE(bash.find("complete -F _qvl quorvel\n"), std::string::npos);

  const std::string fish = completionFish(r);
  EXPECT_NE(fish.find("complete -c qvl -n '__fish_use_subcommand' -a 'plain' -d 'no flags  here'\n"),
            std::string::npos);
  EXPECT_NE(fish.find("complete -c quorvel -n '__fish_seen_subcommand_from it's' -l 'fmt' -d 'the format'\n"),
            std::string::npos);
  EXPECT_NE(fish.find("complete -c qvl -n 'not __fish_use_subcommand' -l 'p' -d 'one turn'\n"), std::string::npos);
  EXPECT_NE(fish.find("-d 'has '\\''quotes'\\'''"), std::string::npos);
}

// In bash the names sit in one space-joined string, so the bare name is searched for; zsh and fish
// are searched with the syntax around it.
TEST(Completion, DefaultScriptsListEveryVerb) {
  const Registry r = Default();
  const std::string zsh = completionZsh(r), bash = completionBash(r), fish = completionFish(r);
  for (const Verb& v : r.Verbs) {
    EXPECT_NE(zsh.find("    '" + v.Name + ":"), std::string::npos) << v.Name;
    EXPECT_NE(bash.find(v.Name), std::string::npos) << v.Name;
    EXPECT_NE(fish.find("-a '" + v.Name + "'"), std::string::npos) << v.Name;
  }
}

}  // namespace
}  // namespace qvl::surface
