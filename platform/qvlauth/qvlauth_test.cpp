/*
 * Checks how credentials are resolved from variables, granted providers and token files, and how
 * they are written to headers. The fixture gives each test a temporary home folder, clears the
 * variables involved and collects warnings in a list instead of logging them. Tests then set up
 * sources, call resolve() and compare the values, the reported sources, the file modes and the
 * collected warnings. The warning function and the grants are process-wide, so TearDown has to
 * undo them.
 */
#include "platform/qvlauth/qvlauth.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::qvlauth {
namespace {

using AttrList = std::vector<std::pair<std::string, std::string>>;

struct Warning {
  std::string message;
  AttrList attrs;
};

const char* const kVars[] = {"QUORVEL_LLM_KEY",     "ANTHROPIC_API_KEY", "QUORVEL_M2M_TOKEN",
                             "QUORVEL_CONTROL_URL", "QUORVEL_LLM_MODEL", "OTHER_KEY"};

class QvlauthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Values from the shell that runs the tests would otherwise decide the results.
    for (const char* v : kVars) env_.Unset(v);
    // The message is copied into a string because the view need not outlive the call.
    SetWarnFunc([this](std::string_view m, const AttrList& a) { warnings_.push_back({std::string(m), a}); });
  }
  void TearDown() override {
    // The installed lambda captures this fixture, and a granted provider may capture a test's
    // locals, so neither may stay registered once the test is over.
    SetWarnFunc(nullptr);
    Grant("QUORVEL_LLM_KEY", nullptr);
    Grant("ANTHROPIC_API_KEY", nullptr);
  }

  void writeToken(const std::string& name, std::string_view content, mode_t mode) {
    std::string dir = home_ + "/.quorvel";
    ASSERT_TRUE(base::MkdirAll(dir, 0700));
    ASSERT_TRUE(base::WriteFileAtomic(dir + "/" + name, content, mode));
    // Sets the mode explicitly, since chmod is not subject to the umask as a mode given at file
    // creation is; the tests compare exact modes such as "0640".
    ASSERT_TRUE(base::Chmod(dir + "/" + name, mode));
  }
  mode_t modeOf(const std::string& name) { return base::Stat(home_ + "/.quorvel/" + name)->mode; }

  Result<Credential> resolve() {
    return ResolveWith({"QUORVEL_LLM_KEY", "ANTHROPIC_API_KEY"}, "", Error("no credentials"));
  }

  // Must stay declared before home_, whose initialiser calls path() on it: members are initialised
  // in declaration order.
  testutil::TempHome temp_home_{"qvlauth-test-"};
  std::string home_ = temp_home_.path();
  testutil::ScopedEnv env_;
  std::vector<Warning> warnings_;
};

TEST_F(QvlauthTest, NothingFoundGivesTheCallersError) {
  auto c = resolve();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "no credentials");
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(QvlauthTest, BlankKeyVariableCountsAsUnset) {
  // Trims to "", so the search moves on to the second name, whose value "  sk-real \n" is trimmed
  // to "sk-real".
  env_.Set("QUORVEL_LLM_KEY", "   \t");
  env_.Set("ANTHROPIC_API_KEY", "  sk-real \n");
  auto c = resolve();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Key, "sk-real");
  EXPECT_EQ(c->KeySource, "ANTHROPIC_API_KEY");
  EXPECT_EQ(c->KeyHeader, "");
  EXPECT_EQ(c->Bearer, "");
  EXPECT_EQ(c->Warn(),
            "the key in ANTHROPIC_API_KEY says who pays, not who is asking: the facade also needs this machine "
            "signed in (`qvl login`) or a service token in QUORVEL_M2M_TOKEN or ~/.quorvel/m2m.token");
}

TEST_F(QvlauthTest, GrantedKeyOnlyWhenNoVariableIsSet) {
  int calls = 0;
  Grant("QUORVEL_LLM_KEY", [&] {
    ++calls;
    return std::string("  granted  ");
  });
  // Both names have a provider here, so getting "granted" below shows that the order of the names
  // decides.
  Grant("ANTHROPIC_API_KEY", [] { return std::string("other"); });
  auto c = ResolveWith({"QUORVEL_LLM_KEY", "ANTHROPIC_API_KEY"}, "X-Key", Error("none"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Key, "granted");
  EXPECT_EQ(c->KeySource, "QUORVEL_LLM_KEY (approved in Quorvel)");
  EXPECT_EQ(c->KeyHeader, "X-Key");

  env_.Set("ANTHROPIC_API_KEY", "from-env");
  // The first resolve already called the provider, so the count restarts. It stays at 0 because
  // the variable for the second name is found before the provider of the first is asked.
  calls = 0;
  c = resolve();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Key, "from-env");
  EXPECT_EQ(calls, 0);

  // A provider giving only white space is no key; the next name is tried.
  env_.Unset("ANTHROPIC_API_KEY");
  Grant("QUORVEL_LLM_KEY", [] { return std::string(" \n"); });
  c = resolve();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->KeySource, "ANTHROPIC_API_KEY (approved in Quorvel)");

  // Only the blank provider remains and no token file was written, so neither half is found.
  Grant("ANTHROPIC_API_KEY", nullptr);
  EXPECT_FALSE(resolve());
}

TEST_F(QvlauthTest, BearerOrderEnvThenServiceThenSession) {
  writeToken("m2m.token", "m2m-file\n", 0600);
  writeToken("session.token", "session-file\n", 0600);
  env_.Set("QUORVEL_M2M_TOKEN", " env-token ");
  auto c = resolve();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Bearer, "env-token");
  EXPECT_EQ(c->BearerSource, "QUORVEL_M2M_TOKEN");
  EXPECT_EQ(c->Key, "");
  EXPECT_EQ(c->Warn(), "");

  env_.Unset("QUORVEL_M2M_TOKEN");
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
  // Of the three resolves only the last met an open file: 0640 & 077 is 040, which gives one
  // warning. The files at 0600 gave none.
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(warnings_[0].attrs, (AttrList{{"file", "~/.quorvel/m2m.token"}, {"was", "0640"}, {"now", "0600"}}));
}

TEST_F(QvlauthTest, OpenSessionTokenIsNarrowedAndUsed) {
  writeToken("session.token", "tok\n", 0644);
  env_.Set("QUORVEL_LLM_KEY", "k");
  auto c = resolve();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Bearer, "tok");
  EXPECT_EQ(modeOf("session.token"), 0600u);
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(warnings_[0].message, "token file was readable by other accounts; narrowed it");
  EXPECT_EQ(warnings_[0].attrs, (AttrList{{"file", "~/.quorvel/session.token"}, {"was", "0644"}, {"now", "0600"}}));
  // Both halves are present, so there is nothing to warn about.
  EXPECT_EQ(c->Warn(), "");

  // Already private: no warning on the next read.
  warnings_.clear();
  ASSERT_TRUE(resolve());
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(QvlauthTest, KeyAndBearerAreIndependent) {
  writeToken("session.token", "tok", 0600);
  env_.Set("QUORVEL_LLM_KEY", "key");
  auto c = ResolveWith({"QUORVEL_LLM_KEY"}, "", Error("none"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Key, "key");
  EXPECT_EQ(c->Bearer, "tok");
  // With no names to look up, the key stays empty although QUORVEL_LLM_KEY is still set, and the
  // bearer alone makes the call succeed.
  c = ResolveWith({}, "", Error("none"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Key, "");
  EXPECT_EQ(c->Bearer, "tok");
}

struct FakeHeader {
  std::map<std::string, std::string> values;
  void Set(const std::string& k, const std::string& v) { values[k] = v; }
};

TEST_F(QvlauthTest, ApplySetsKeyAndBearer) {
  FakeHeader h;
  h.Set("Authorization", "old");
  // The values stand for Key, KeyHeader, Bearer, KeySource and BearerSource, in that order. The
  // empty KeyHeader selects the default header, and the "old" Authorization value is replaced.
  Credential{"k1", "", "b1", "", ""}.Apply(h);
  EXPECT_EQ(h.values,
            (std::map<std::string, std::string>{{"Authorization", "Bearer b1"}, {"X-QX-Anthropic-Key", "k1"}}));

  FakeHeader g;
  // Without a bearer no Authorization entry may appear, not even an empty "Bearer ".
  Credential{"k2", "x-api-key", "", "", ""}.Apply(g);
  EXPECT_EQ(g.values, (std::map<std::string, std::string>{{"x-api-key", "k2"}}));

  FakeHeader e;
  Credential{}.Apply(e);
  EXPECT_TRUE(e.values.empty());
}

TEST_F(QvlauthTest, ControlURLAndModelName) {
  EXPECT_EQ(ControlURL(), kDefaultControlURL);
  // The blanks are trimmed first, which brings the two slashes to the end where they can be
  // removed; in the other order the blanks would hide them.
  env_.Set("QUORVEL_CONTROL_URL", "  https://cp.example.test//  ");
  EXPECT_EQ(ControlURL(), "https://cp.example.test");
  env_.Set("QUORVEL_CONTROL_URL", "/");
  EXPECT_EQ(ControlURL(), kDefaultControlURL);
  EXPECT_EQ(ModelName(), "anthropic/claude-sonnet-5");
  env_.Set("QUORVEL_LLM_MODEL", " local/qwen ");
  EXPECT_EQ(ModelName(), "local/qwen");
  env_.Set("QUORVEL_LLM_MODEL", "  ");
  EXPECT_EQ(ModelName(), "anthropic/claude-sonnet-5");
}

TEST_F(QvlauthTest, NoHomeMeansNoTokenFiles) {
  writeToken("session.token", "tok", 0600);
  // The token file exists and is readable, so the failure below comes from the home folder being
  // unknown, not from an absent token.
  env_.Unset("HOME");
  EXPECT_FALSE(resolve());
}

}  // namespace
}  // namespace qvl::qvlauth
