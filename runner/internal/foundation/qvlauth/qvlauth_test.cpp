/*
 * Checks where credentials are taken from, in which order, and how they end up in request headers.
 * The fixture gives each test an empty home folder and clears the variables that matter, then
 * tests add variables, granted providers or token files and call resolve(). Warnings are collected
 * in warnings_ instead of being printed. Environment, providers and warning function are shared by
 * the whole process, so TearDown puts each of them back.
 */
#include "runner/internal/foundation/qvlauth/qvlauth.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "platform/base/files.hpp"

namespace qvl::qvlauth {
namespace {

using AttrList = std::vector<std::pair<std::string, std::string>>;

// One call of the warning function, copied so that it can be compared after the call has returned.
struct Warning {
  std::string message;
  AttrList attrs;
};

// Saved and cleared before each test, then restored. A variable that a new test sets belongs in
// this list, or it leaks into the next one.
const char* const kVars[] = {"QUORVEL_LLM_KEY",     "ANTHROPIC_API_KEY", "QUORVEL_M2M_TOKEN",
                             "QUORVEL_CONTROL_URL", "QUORVEL_LLM_MODEL", "OTHER_KEY"};

class QvlauthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MakeTempDir("qvlauth-test-");
    ASSERT_TRUE(d) << d.error().Message();
    home_ = *d;
    for (const char* v : kVars) {
      // Just the variables that were set are remembered, so TearDown can leave the others unset
      // instead of making them empty.
      if (const char* s = std::getenv(v)) saved_[v] = s;
      unsetenv(v);
    }
    saved_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home_.c_str(), 1);
    // The function holds a pointer to this fixture, which is why TearDown has to take it out
    // before the fixture is gone.
    SetWarnFunc([this](std::string_view m, const AttrList& a) { warnings_.push_back({std::string(m), a}); });
  }
  void TearDown() override {
    SetWarnFunc(nullptr);
    // Providers outlive a test as well; the null ones withdraw what the tests granted.
    Grant("QUORVEL_LLM_KEY", nullptr);
    Grant("ANTHROPIC_API_KEY", nullptr);
    // Clears what the test set before restoring, since saved_ has no entry for variables that were
    // unset at the start.
    for (const char* v : kVars) unsetenv(v);
    for (const auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
    setenv("HOME", saved_home_.c_str(), 1);
    (void)base::RemoveAll(home_);
  }

  void writeToken(const std::string& name, std::string_view content, mode_t mode) {
    std::string dir = home_ + "/.quorvel";
    ASSERT_TRUE(base::MkdirAll(dir, 0700));
    ASSERT_TRUE(base::WriteFileAtomic(dir + "/" + name, content, mode));
    // Sets the mode once more, so the file has exactly the bits asked for whatever the umask is;
    // the tests on narrowing depend on an open mode such as 0644.
    ASSERT_TRUE(base::Chmod(dir + "/" + name, mode));
  }
  mode_t modeOf(const std::string& name) { return base::Stat(home_ + "/.quorvel/" + name)->mode; }

  // The usual question: two key names in order of preference, no special header, and an error of
  // the caller's own to recognise.
  Result<Credential> resolve() {
    return ResolveWith({"QUORVEL_LLM_KEY", "ANTHROPIC_API_KEY"}, "", Error("no credentials"));
  }

  std::string home_, saved_home_;
  std::map<std::string, std::string> saved_;
  std::vector<Warning> warnings_;
};

TEST_F(QvlauthTest, NothingFoundGivesTheCallersError) {
  auto c = resolve();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "no credentials");
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(QvlauthTest, BlankKeyVariableCountsAsUnset) {
  // White space alone does not count as a key, so the search goes on to the second name, whose
  // value comes back trimmed.
  setenv("QUORVEL_LLM_KEY", "   \t", 1);
  setenv("ANTHROPIC_API_KEY", "  sk-real \n", 1);
  auto c = resolve();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Key, "sk-real");
  EXPECT_EQ(c->KeySource, "ANTHROPIC_API_KEY");
  EXPECT_EQ(c->KeyHeader, "");
  EXPECT_EQ(c->Bearer, "");
  // A key without a bearer earns this advice; the tests below that find a bearer get an empty
  // text.
  EXPECT_EQ(c->Warn(),
            "the key in ANTHROPIC_API_KEY says who pays, not who is asking: the facade also needs this machine "
            "signed in (`qvl login`) or a service token in QUORVEL_M2M_TOKEN or ~/.quorvel/m2m.token");
}

TEST_F(QvlauthTest, GrantedKeyOnlyWhenNoVariableIsSet) {
  int calls = 0;
  // Counts its calls, so that the test can tell a provider that was not asked from one whose
  // answer was dropped.
  Grant("QUORVEL_LLM_KEY", [&] {
    ++calls;
    return std::string("  granted  ");
  });
  Grant("ANTHROPIC_API_KEY", [] { return std::string("other"); });
  auto c = ResolveWith({"QUORVEL_LLM_KEY", "ANTHROPIC_API_KEY"}, "X-Key", Error("none"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Key, "granted");
  EXPECT_EQ(c->KeySource, "QUORVEL_LLM_KEY (approved in Quorvel)");
  EXPECT_EQ(c->KeyHeader, "X-Key");

  // This sets the second name while the provider belongs to the first: any variable beats any
  // provider, whatever the order of names.
  setenv("ANTHROPIC_API_KEY", "from-env", 1);
  calls = 0;
  c = resolve();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Key, "from-env");
  EXPECT_EQ(calls, 0);

  // A provider giving only white space is no key; the next name is tried.
  unsetenv("ANTHROPIC_API_KEY");
  Grant("QUORVEL_LLM_KEY", [] { return std::string(" \n"); });
  c = resolve();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->KeySource, "ANTHROPIC_API_KEY (approved in Quorvel)");

  // With both variables unset, the first provider blank and the second withdrawn, nothing is left
  // to find.
  Grant("ANTHROPIC_API_KEY", nullptr);
  EXPECT_FALSE(resolve());
}

TEST_F(QvlauthTest, BearerOrderEnvThenServiceThenSession) {
  // All three sources are present at first; each step then takes away the one that won, which
  // brings out the next.
  writeToken("m2m.token", "m2m-file\n", 0600);
  writeToken("session.token", "session-file\n", 0600);
  setenv("QUORVEL_M2M_TOKEN", " env-token ", 1);
  auto c = resolve();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Bearer, "env-token");
  EXPECT_EQ(c->BearerSource, "QUORVEL_M2M_TOKEN");
  EXPECT_EQ(c->Key, "");
  EXPECT_EQ(c->Warn(), "");

  unsetenv("QUORVEL_M2M_TOKEN");
  c = resolve();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Bearer, "m2m-file");
  EXPECT_EQ(c->BearerSource, "~/.quorvel/m2m.token");

  writeToken("m2m.token", "  \n", 0640);  // blank: falls through, still narrowed
  c = resolve();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Bearer, "session-file");
  EXPECT_EQ(c->BearerSource, "~/.quorvel/session.token");
  EXPECT_EQ(modeOf("m2m.token"), 0600u);
  // Just one warning, for the file that was open to the group. The session file already had mode
  // 0600.
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(warnings_[0].attrs, (AttrList{{"file", "~/.quorvel/m2m.token"}, {"was", "0640"}, {"now", "0600"}}));
}

TEST_F(QvlauthTest, OpenSessionTokenIsNarrowedAndUsed) {
  writeToken("session.token", "tok\n", 0644);
  setenv("QUORVEL_LLM_KEY", "k", 1);
  auto c = resolve();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Bearer, "tok");
  EXPECT_EQ(modeOf("session.token"), 0600u);
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(warnings_[0].message, "token file was readable by other accounts; narrowed it");
  EXPECT_EQ(warnings_[0].attrs, (AttrList{{"file", "~/.quorvel/session.token"}, {"was", "0644"}, {"now", "0600"}}));
  // This is about the missing bearer, not the file mode: there is a bearer, so there is nothing to
  // advise.
  EXPECT_EQ(c->Warn(), "");

  // Already private: no warning on the next read.
  warnings_.clear();
  ASSERT_TRUE(resolve());
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(QvlauthTest, KeyAndBearerAreIndependent) {
  writeToken("session.token", "tok", 0600);
  setenv("QUORVEL_LLM_KEY", "key", 1);
  auto c = ResolveWith({"QUORVEL_LLM_KEY"}, "", Error("none"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Key, "key");
  EXPECT_EQ(c->Bearer, "tok");
  // An empty list of names is allowed, and a bearer alone is enough to succeed.
  c = ResolveWith({}, "", Error("none"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Key, "");
  EXPECT_EQ(c->Bearer, "tok");
}

// Apply needs nothing but a Set method, so a map can stand in for real headers. Setting a name
// again replaces its value.
struct FakeHeader {
  std::map<std::string, std::string> values;
  void Set(const std::string& k, const std::string& v) { values[k] = v; }
};

TEST_F(QvlauthTest, ApplySetsKeyAndBearer) {
  FakeHeader h;
  // An older value has to be replaced, not kept beside the new one.
  h.Set("Authorization", "old");
  // The first three values are the key, its header and the bearer. With no header named, the key
  // goes under the default one.
  Credential{"k1", "", "b1", "", ""}.Apply(h);
  EXPECT_EQ(h.values,
            (std::map<std::string, std::string>{{"Authorization", "Bearer b1"}, {"X-QX-Anthropic-Key", "k1"}}));

  FakeHeader g;
  // Without a bearer no Authorization header is written at all, not even an empty one.
  Credential{"k2", "x-api-key", "", "", ""}.Apply(g);
  EXPECT_EQ(g.values, (std::map<std::string, std::string>{{"x-api-key", "k2"}}));

  FakeHeader e;
  Credential{}.Apply(e);
  EXPECT_TRUE(e.values.empty());
}

TEST_F(QvlauthTest, ControlURLAndModelName) {
  EXPECT_EQ(ControlURL(), kDefaultControlURL);
  setenv("QUORVEL_CONTROL_URL", "  https://cp.example.test//  ", 1);
  EXPECT_EQ(ControlURL(), "https://cp.example.test");
  // Once the slash is stripped nothing remains, and that counts the same as an unset variable.
  setenv("QUORVEL_CONTROL_URL", "/", 1);
  EXPECT_EQ(ControlURL(), kDefaultControlURL);
  EXPECT_EQ(ModelName(), "anthropic/claude-sonnet-5");
  setenv("QUORVEL_LLM_MODEL", " local/qwen ", 1);
  EXPECT_EQ(ModelName(), "local/qwen");
  setenv("QUORVEL_LLM_MODEL", "  ", 1);
  EXPECT_EQ(ModelName(), "anthropic/claude-sonnet-5");
}

TEST_F(QvlauthTest, NoHomeMeansNoTokenFiles) {
  writeToken("session.token", "tok", 0600);
  // The token file is still on disk, but without HOME there is no path that leads to it.
  unsetenv("HOME");
  EXPECT_FALSE(resolve());
}

}  // namespace
}  // namespace qvl::qvlauth
