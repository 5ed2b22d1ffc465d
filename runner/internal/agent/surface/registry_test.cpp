/*
 * Checks the built-in command surface with GoogleTest, along with the lookups and spelling hints
 * that work on it. The registry tests build their own value with Default(), so no state passes
 * between tests. VerbNames flattens a registry into the word list that both the uniqueness check
 * and the NearestName cases use, which ties those hint cases to the real verbs.
 */
#include "runner/internal/agent/surface/registry.hpp"

#include <set>

#include <gtest/gtest.h>

namespace qvl::surface {
namespace {

// Keeps registry order and any duplicates: the uniqueness check needs the duplicates, and
// NearestName settles ties by order.
std::vector<std::string> VerbNames(const Registry& r) {
  std::vector<std::string> names;
  for (const Verb& v : r.Verbs) names.push_back(v.Name);
  return names;
}

TEST(Registry, DefaultHoldsTheWholeSurfaceInOrder) {
  const Registry r = Default();
  // Fatal assertions, because front() and back() on an empty vector are undefined.
  ASSERT_FALSE(r.Verbs.empty());
  ASSERT_FALSE(r.Slash.empty());
  ASSERT_FALSE(r.Convo.empty());
  EXPECT_EQ(r.Verbs.front().Name, "onboard");
  EXPECT_EQ(r.Verbs[11].Name, "code");
  EXPECT_EQ(r.Verbs.back().Name, "commands");
  EXPECT_EQ(r.Slash.front().Name, "/help");
  EXPECT_EQ(r.Slash.back().Name, "/exit");
  EXPECT_EQ(r.Convo.front().Name, "-p");
  EXPECT_EQ(r.Convo.back().Name, "--without-tools");
  const auto names = VerbNames(r);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size()) << "verb names must be unique";
  std::set<std::string> slash, convo;
  for (const auto& c : r.Slash) {
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
    EXPECT_EQ(c.Name.rfind('/', 0), 0u) << c.Name;
    EXPECT_TRUE(slash.insert(c.Name).second) << "twice: " << c.Name;
  }
  for (const auto& f : r.Convo) {
    EXPECT_EQ(f.Name.rfind('-', 0), 0u) << f.Name;
    EXPECT_TRUE(convo.insert(f.Name).second) << "twice: " << f.Name;
  }
  for (const Verb& v : r.Verbs) {
    EXPECT_FALSE(v.Summary.empty()) << v.Name;
    EXPECT_FALSE(v.Forms.empty()) << v.Name;
    for (const Form& f : v.Forms) {
      EXPECT_EQ(f.Usage.rfind(v.Name, 0), 0u) << f.Usage;
      EXPECT_FALSE(f.Detail.empty()) << f.Usage;
    }
  }
}

TEST(Registry, ArgumentKinds) {
  const Registry r = Default();
  std::set<std::string> paths;
  for (const Verb& v : r.Verbs) {
    if (v.Arg == "path") paths.insert(v.Name);
  }
  // A set comparison ignores registry order but is exact, so giving another verb the "path" kind
  // means extending this list.
  EXPECT_EQ(paths, (std::set<std::string>{"scan", "project-map", "game", "disk", "unpushed", "context", "why"}));
  EXPECT_EQ(r.FindVerb("models")->Arg, "model");
  EXPECT_EQ(r.FindVerb("tasks")->Arg, "sync");
  EXPECT_EQ(r.FindVerb("contracts")->Arg, "args");
  EXPECT_EQ(r.FindVerb("confirm")->Arg, "name");
  EXPECT_EQ(r.FindVerb("nope"), nullptr);
}

TEST(Registry, DefaultValuesAreIndependent) {
  Registry a = Default();
  const Registry b = Default();
  // b already exists here, so storage shared between calls would show the change in it; the later
  // Default() calls check that new values are unaffected too.
  a.Verbs[0].Name = "changed";
  a.Convo.clear();
  EXPECT_EQ(b.Verbs[0].Name, "onboard");
  EXPECT_FALSE(b.Convo.empty());
  EXPECT_EQ(b.Convo.size(), Default().Convo.size());
  EXPECT_EQ(VerbNames(Default()), VerbNames(b));
}

// "=--model" fails because the part before its first "=" is empty, while "--without-tools=x"
// passes because the value is not examined.
TEST(Registry, ConvoFlag) {
  const Registry r = Default();
  struct Case {
    const char* flag;
    bool want;
  } cases[] = {
      {"-p", true},          {"--model=openai/gpt-5", true}, {"--model", true}, {"--plain", true},
      {"--allow=edit", true}, {"-P", false},                 {"--models", false}, {"--Model", false},
      {"-x", false},          {"", false},                   {"=--model", false}, {"--without-tools=x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(r.ConvoFlag(c.flag), c.want) << c.flag;
}

// "sav" reaches "scan" in two edits, inserting c and turning v into n, whereas "savers" is three
// away.
TEST(NearestName, Cases) {
  const auto names = VerbNames(Default());
  struct Case {
    const char* word;
    const char* want;
  } cases[] = {
      {"cod", "code"}, {"lern", "learn"}, {"code", ""},   {"CODE", ""}, {"Cod", "code"},
      {"", ""},        {"xyzzyqq", ""},   {"cöde", ""},   {"sav", "scan"}, {"savrs", "savers"},
  };
  for (const auto& c : cases) EXPECT_EQ(NearestName(c.word, names), c.want) << c.word;
}

TEST(NearestName, ExactNameLaterInListWins) {
  // An earlier name two edits away, then the word itself: no suggestion.
  EXPECT_EQ(NearestName("abcd", {"abxy", "abcd"}), "");
  // Equally near names: the first in list order.
  EXPECT_EQ(NearestName("cat", {"bat", "hat"}), "bat");
  // Three edits is too far.
  EXPECT_EQ(NearestName("abc", {"xyz"}), "");
}

TEST(Distance, Cases) {
  EXPECT_EQ(distance("", "abc"), 3);
  EXPECT_EQ(distance("abc", ""), 3);
  // Drop the f, then append n.
  EXPECT_EQ(distance("flaw", "lawn"), 2);
  EXPECT_EQ(distance("kitten", "sitting"), 3);
  EXPECT_EQ(distance("same", "same"), 0);
}

}  // namespace
}  // namespace qvl::surface
