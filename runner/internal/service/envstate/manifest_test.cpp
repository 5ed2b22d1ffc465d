/*
 * Checks the manifest code from reading to pin resolution against literal inputs and, for most
 * failures, exact error texts. The parsing and constraint tests work on strings alone, while the
 * Pins fixture writes real files to a temporary folder because ReadPin goes to disk. Message
 * wording and the order of checks are part of what is tested, so a change to either in the
 * manifest code shows up here. The last test feeds the stored fuzz corpus through the fuzzer's
 * entry point.
 */
#include "runner/internal/service/envstate/manifest.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <tuple>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"

// Defined in the fuzz target, which has to be linked into this test. The declaration stays outside
// the namespace and keeps C linkage to match that definition.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::envstate {
namespace {

// Gives "" for a text that parses, so a case that is wrongly accepted fails the comparison with
// its expected message.
std::string parseError(std::string_view text) {
  auto m = ParseManifest(text);
  return m ? "" : m.error().Message();
}

TEST(ParseManifest, EmptyAndCommentsAreTheEmptyManifest) {
  for (std::string_view text : {"", "   \n", "# nothing\n# here\n"}) {
    auto m = ParseManifest(text);
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_TRUE(ToJSON(*m).empty());
  }
}

// Uses each manifest field at least once. The `go: pin` tool relies on the pins entry beside it;
// without that, checkToolWants would refuse the text.
TEST(ParseManifest, ReadsEveryField) {
  auto m = ParseManifest(
      "tools:\n  node: \">=22\"\n  go: pin\npins:\n  go: go.mod#go\ncompose: [compose.yaml]\nimages: [redis]\n"
      "kube: {context: dev}\nports: [5432, 6379]\nsecrets: [API_TOKEN]\n"
      "roles:\n  ci:\n    summary: builds\n    machines: [mini]\n    jobs: [probe, light]\n    light_only: true\n"
      "drift_exceptions:\n  - {file: .nvmrc, tool: node, why: old, card: QX-1}\n");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Tools.at("node"), ">=22");
  EXPECT_EQ(m->Pins.at("go"), "go.mod#go");
  ASSERT_TRUE(m->Kube);
  EXPECT_EQ(m->Kube->Context, "dev");
  EXPECT_EQ(m->Ports, (std::vector<int64_t>{5432, 6379}));
  EXPECT_TRUE(m->Roles.at("ci").LightOnly);
  EXPECT_EQ(m->DriftExceptions.at(0).Card, "QX-1");
  EXPECT_EQ(base::Marshal(ToJSON(*m)),
            R"({"tools":{"go":"pin","node":"\u003e=22"},"compose":["compose.yaml"],"images":["redis"],)"
            R"("kube":{"context":"dev"},"ports":[5432,6379],"secrets":["API_TOKEN"],"pins":{"go":"go.mod#go"},)"
            R"("roles":{"ci":{"summary":"builds","machines":["mini"],"jobs":["probe","light"],"lightOnly":true}},)"
            R"("driftExceptions":[{"file":".nvmrc","tool":"node","why":"old","card":"QX-1"}]})");
  // The written form reads back as the same manifest.
  const std::string text = WriteManifest(*m);
  EXPECT_TRUE(text.starts_with("# What this project needs on a machine (QVL-23). Quorvel compares it with\n"
                               "# the machine's inventory (GET /machine/env) and says what is missing.\n"
                               "# Secrets are names only; their values live in Doppler.\n"));
  // The written form must use the YAML keys. With the JSON spelling, knownKeys would refuse the
  // text when it is read again.
  EXPECT_NE(text.find("drift_exceptions"), std::string::npos);
  EXPECT_NE(text.find("light_only"), std::string::npos);
  auto again = ParseManifest(text);
  ASSERT_TRUE(again) << again.error().Message() << "\n" << text;
  EXPECT_TRUE(ToJSON(*again) == ToJSON(*m));
}

// The last case is the HTTP spelling of a real field, which the file does not accept.
TEST(ParseManifest, UnknownKeysFailAtEveryLevel) {
  for (std::string_view text : {"tool: {}\n", "roles:\n  ci:\n    jobs: [probe]\n    colour: red\n",
                                "kube: {context: a, cluster: b}\n",
                                "drift_exceptions:\n  - {file: a, tool: b, why: c, who: d}\n",
                                "driftExceptions: []\n"}) {
    const std::string err = parseError(text);
    EXPECT_TRUE(err.starts_with(".quorvel/env.yaml: yaml: field ")) << text << " -> " << err;
  }
  // An unclosed list fails in the YAML reader itself, so only the file name prefix is asserted.
  EXPECT_TRUE(parseError("tools: [\n").starts_with(".quorvel/env.yaml: ")) << parseError("tools: [\n");
  // Only printable Unicode text is a document: what is read is always
  // written back the same.
  EXPECT_EQ(parseError("tools: {\"a\xd2\": x}\n"), ".quorvel/env.yaml: yaml: invalid UTF-8 in the document");
  EXPECT_EQ(parseError("tools: {a\x7f: x}\n"), ".quorvel/env.yaml: yaml: control characters are not allowed");
  // The bytes C2 9B are valid UTF-8 for U+009B, a control character above ASCII, so this covers
  // more than the single-byte DEL case.
  EXPECT_EQ(parseError("tools: {a\xc2\x9b: x}\n"), ".quorvel/env.yaml: yaml: control characters are not allowed");
  // Carriage return, newline and tab must not be reported as control characters. The assertion
  // holds whether the text parses or fails for another reason.
  EXPECT_EQ(parseError("tools: {\"a\": \"1\"}\r\n\tports: []\n").find("control"), std::string::npos);
}

// A role member of the wrong kind is named by what it should have been.
TEST(ParseManifest, RoleMembersOfTheWrongKindFail) {
  // The role built here has no jobs unless they are the member under test, yet the type error is
  // what comes back, since decode finishes before checkRole runs.
  const auto role = [](std::string_view member, std::string_view value) {
    return parseError(fmt::format("roles:\n  ci:\n    {}: {}\n", member, value));
  };
  // In "[[a]]" the outer list is fine and its item is not, so the message asks for a text instead
  // of a list.
  for (const auto& [member, value, kind] : {std::tuple{"summary", "[a]", "a text"}, {"machines", "mini", "a list"},
                                            {"machines", "[[a]]", "a text"}, {"tools", "[go]", "a mapping"},
                                            {"jobs", "{a: b}", "a list"}}) {
    EXPECT_EQ(role(member, value), fmt::format(".quorvel/env.yaml: yaml: cannot read {} as {}", member, kind))
        << member << ": " << value;
  }
  EXPECT_EQ(role("light_only", "maybe"), ".quorvel/env.yaml: yaml: cannot read \"maybe\" as a truth value");
}

TEST(ParseManifest, ChecksInOrderAndStopsAtTheFirst) {
  struct Case {
    std::string_view text, want;
  };
  // The pin+ case gives its role a valid job because checkRole looks at jobs before tools. The
  // last three cases start with several faults and drop the leading one each time, which shows the
  // next check in line.
  const Case cases[] = {
      {"tools: {node: pin}\n", ".quorvel/env.yaml: tools.node asks for \"pin\", and pins has no node"},
      {"roles:\n  ci:\n    jobs: [test]\n    tools: {go: pin+}\n",
       ".quorvel/env.yaml: roles.ci.tools.go asks for \"pin+\", and pins has no go"},
      {"tools: {node: \">=abc\"}\n",
       ".quorvel/env.yaml: tools.node: \"abc\" is not a version constraint (try \">=22\", \"^1.23\" or \"any\")"},
      {"roles:\n  ci:\n    jobs: [probe, test]\n    light_only: true\n",
       ".quorvel/env.yaml: roles.ci is light_only and cannot take the heavy job \"test\""},
      {"roles:\n  ci:\n    jobs: []\n", ".quorvel/env.yaml: roles.ci lists no jobs; a role that may take nothing is a typo"},
      {"roles:\n  ci:\n    jobs: [deploy]\n",
       ".quorvel/env.yaml: roles.ci: job \"deploy\" is not one of probe, light, window, test, build, e2e, docker, "
       "model, desktop"},
      {"drift_exceptions:\n  - {file: a, tool: b}\n", ".quorvel/env.yaml: drift_exceptions[0] needs file, tool and why"},
      {"secrets: [API_KEY=abc]\n",
       ".quorvel/env.yaml: secrets must be names only, and \"API_KEY=abc\" looks like a value; the value belongs in "
       "Doppler"},
      {"ports: [0]\n", ".quorvel/env.yaml: port 0 is not a port"},
      {"ports: [65536]\n", ".quorvel/env.yaml: port 65536 is not a port"},
      // tools before roles before drift before secrets before ports
      {"ports: [0]\nsecrets: [a=b]\ntools: {node: pin}\nroles: {ci: {jobs: []}}\n",
       ".quorvel/env.yaml: tools.node asks for \"pin\", and pins has no node"},
      {"ports: [0]\nsecrets: [a=b]\nroles: {ci: {jobs: []}}\n",
       ".quorvel/env.yaml: roles.ci lists no jobs; a role that may take nothing is a typo"},
      {"ports: [0]\nsecrets: [a=b]\n",
       ".quorvel/env.yaml: secrets must be names only, and \"a=b\" looks like a value; the value belongs in Doppler"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseError(c.text), c.want) << c.text;
}

// Covers the tolerant side too: a blank after the operator, a leading "v", a wildcard part, a
// pre-release suffix and the empty text.
TEST(Constraints, ValidAndInvalid) {
  for (std::string_view ok : {">= 22", "v22", "22.x", "1.*", "22-beta", "any", "*", "", "^1.23", "~1.2.3", "=22"}) {
    EXPECT_TRUE(parseConstraint(ok)) << ok;
  }
  auto bad = parseConstraint(">=abc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"("abc" is not a version constraint (try ">=22", "^1.23" or "any"))");
  // The operator goes first, then the "v", and "x" ends the list, which leaves {1}.
  EXPECT_EQ(parseConstraint(">=v1.x").value().nums, (std::vector<int64_t>{1}));
  EXPECT_EQ(parseConstraint("22").value().op, "prefix");
}

// Versions stand on the left and constraints on the right. Pairs worth keeping are "2.22" against
// "22", which a text search would accept, and "22" against "~22.0", which fails for want of a
// second number. "word" meets "*" but not "1", as the version is not read when anything goes.
TEST(Satisfies, Table) {
  struct Case {
    std::string_view have, want;
    bool met;
  };
  const Case cases[] = {
      {"22.11.1", "22", true}, {"v22", "22", true},        {"2.22", "22", false},      {"1.9", "1.x", true},
      {"22", "~22.0", false},  {"22.0.5", "~22.0", true},  {"22.1.0", "~22.0", false}, {"1.30.2", "^1.23", true},
      {"2.0", "^1.23", false}, {"1.22.9", "^1.23", false}, {"22.0.0", "=22", true},    {"21.9", ">=22", false},
      {"22", ">22", false},    {"22.0.1", ">22", true},    {"21", "<22", true},        {"22", "<=22.0", true},
      {"", "any", true},       {"word", "*", true},        {"1.23rc1", "", true},      {"", ">=1", false},
      {"word", "1", false},    {"1.23rc1", ">=1", false},  {"1.2", ">=abc", false},    {"27.3.1+a1", "27", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Satisfies(c.have, c.want), c.met) << c.have << " vs " << c.want;
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own folder.
class Pins : public ::testing::Test {
 protected:
  testutil::TempDir dir{"envstate-pins-"};
  // A failed ASSERT leaves only this helper, not the test that called it; the test goes on and
  // fails again at its read.
  void write(const std::string& rel, std::string_view text) {
    ASSERT_TRUE(base::WriteFileAtomic(dir.sub(rel), text, 0644));
  }
};

TEST_F(Pins, ReadsEachKindOfFile) {
  write("go.mod", "module x\n\ngo 1.23.4\n");
  write(".nvmrc", "v20.11.1\n");
  write("package.json", R"({"packageManager":"pnpm@9.12.1+sha512.abc"})");
  write("pnpm-lock.yaml", "packages:\n  'typescript@5.6.3':\n    resolution: x\n");
  // The patch number is dropped by the go directive's pattern, while the other kinds of file keep
  // all three numbers.
  EXPECT_EQ(ReadPin(dir.path(), "go.mod#go").value(), "1.23");
  EXPECT_EQ(ReadPin(dir.path(), ".nvmrc").value(), "20.11.1");
  EXPECT_EQ(ReadPin(dir.path(), "package.json#packageManager").value(), "9.12.1");
  EXPECT_EQ(ReadPin(dir.path(), "pnpm-lock.yaml#typescript").value(), "5.6.3");
}

// Covers a text that is no version, a keyed file of an unsupported kind, JSON that is not an
// object, a missing file, and paths that lead out of the folder.
TEST_F(Pins, Failures) {
  write(".nvmrc", "lts/iron\n");
  write("mise.toml", "node = '22'\n");
  write("package.json", "[1]");
  EXPECT_EQ(ReadPin(dir.path(), ".nvmrc").error().Message(), ".nvmrc holds no version");
  EXPECT_EQ(ReadPin(dir.path(), "mise.toml#node").error().Message(),
            "mise.toml#node: cannot read \"node\" from this kind of file");
  EXPECT_TRUE(ReadPin(dir.path(), "package.json#packageManager").error().Message().starts_with("package.json: "));
  auto missing = PinVersions({{"node", ".node-version"}}, dir.path());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with(".quorvel/env.yaml: pins.node: ")) << missing.error().Message();
  // Wrapping must keep the cause, so that a caller can still tell a missing pin file from other
  // failures.
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  // Pin files are the repository's: nothing outside the project folder is read.
  testutil::TempDir outside{"envstate-outside-"};
  ASSERT_TRUE(base::WriteFileAtomic(outside.sub("v"), "1.2.3", 0644));
  // The target holds a valid version, so a read that followed the link would succeed and the
  // expectation below would catch it. The same file is then tried through ".." and by its absolute
  // path.
  ASSERT_EQ(::symlink(outside.sub("v").c_str(), dir.sub("link").c_str()), 0);
  EXPECT_FALSE(ReadPin(dir.path(), "link"));
  EXPECT_FALSE(ReadPin(dir.path(), "../" + base::Base(outside.path()) + "/v"));
  EXPECT_FALSE(ReadPin(dir.path(), outside.sub("v")));
}

// One pin serves both words: "pin+" at the top level and "pin" in the role. The padded constraint
// of node shows that other texts come through unchanged, blanks included.
TEST_F(Pins, ResolveReplacesOnlyPinWords) {
  write("go.mod", "go 1.23\n");
  auto m = ParseManifest(
      "tools: {go: pin+, node: \" >=22 \"}\npins: {go: go.mod#go}\nroles: {ci: {jobs: [test], tools: {go: pin}}}\n");
  ASSERT_TRUE(m) << m.error().Message();
  auto r = Resolve(dir.path(), *m);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Tools.at("go"), ">=1.23");
  EXPECT_EQ(r->Tools.at("node"), " >=22 ");
  EXPECT_EQ(r->Roles.at("ci").Tools.at("go"), "1.23");
  EXPECT_EQ(m->Tools.at("go"), "pin+");  // the given manifest is left alone
}

// Replays inputs through the round-trip and kubeconfig checks of the fuzz target. A broken
// property there traps, which ends the test process instead of recording a failed expectation.
TEST(ParseManifest, FuzzCorpusReplays) {
  testutil::ExpectCorpusReplays("/fuzz/corpus/manifest", LLVMFuzzerTestOneInput);
}

}  // namespace
}  // namespace qvl::envstate
