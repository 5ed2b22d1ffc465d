// The hub's sign-in half: the ambient tokens of a fake `gh` on the search
// path and of git's real credential helpers, and the login memory against
// a loopback HTTPS forge with its clock replaced.
#include "runner/internal/forge/forge/hubauth.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/forge/forge/json_forge_test.hpp"

namespace qvl::forge {
namespace {

using testing::JsonForge;
using testing::Reply;
using testing::SeenRequest;
using namespace std::chrono_literals;

const Context kAuthCtx = Context::Background();

// A `gh` that answers per host: "gh.example" signed in, every other host
// signed out; each run leaves a line in `ran`.
void writeFakeGh(const std::string& bin, const std::string& ran) {
  const std::string script = "#!/bin/sh\necho \"$*|$GH_PROMPT_DISABLED|$GH_NO_UPDATE_NOTIFIER\" >> '" + ran +
                             "'\n"
                             "if [ \"$4\" = gh.example ]; then printf '  gho_fromGh  \\n'; exit 0; fi\n"
                             "echo 'not logged in' >&2; exit 1\n";
  ASSERT_TRUE(base::WriteFileAtomic(bin + "/gh", script, 0755));
}

TEST(AmbientToken, GhFirstThenGitsHelpersAndNothingForAnEmptyHost) {
  testutil::TempDir dir("hubauth-ambient-");
  const std::string bin = dir.sub("bin"), home = dir.sub("home"), ran = dir.sub("ran");
  ASSERT_TRUE(base::MkdirAll(bin, 0755));
  ASSERT_TRUE(base::MkdirAll(home, 0755));
  writeFakeGh(bin, ran);
  // A real helper of git's: it knows two hosts, one with an empty password
  // line before a filled one.
  const std::string helper = "#!/bin/sh\nwhile read l && [ -n \"$l\" ]; do case $l in host=*) h=${l#host=};; esac; done\n"
                             "[ \"$1\" = get ] || exit 0\n"
                             "case $h in git.example) echo username=x; echo password=gitSecret ;;\n"
                             "  empty.example) echo password=; echo password=later ;; esac\n";
  ASSERT_TRUE(base::WriteFileAtomic(bin + "/helper", helper, 0755));
  ASSERT_TRUE(base::WriteFileAtomic(home + "/.gitconfig", "[credential]\n\thelper = " + bin + "/helper\n", 0644));
  testutil::ScopedEnv env("PATH", bin + ":/usr/bin:/bin");
  env.Set("HOME", home);
  env.Set("GIT_CONFIG_NOSYSTEM", "1");

  struct Case {
    std::string host, token, source;
  } cases[] = {
      {"gh.example", "gho_fromGh", "gh"},
      {"git.example", "gitSecret", "git"},
      {"empty.example", "", ""},
      {"nobody.example", "", ""},
  };
  for (const auto& c : cases) {
    auto [token, source] = ambientTokenOf(kAuthCtx, home, c.host);
    EXPECT_EQ(token, c.token) << c.host;
    EXPECT_EQ(source, c.source) << c.host;
  }
  auto lines = base::ReadFile(ran);
  ASSERT_TRUE(lines);
  EXPECT_EQ(base::TrimSpace(*lines), "auth token --hostname gh.example|1|1\n"
                                     "auth token --hostname git.example|1|1\n"
                                     "auth token --hostname empty.example|1|1\n"
                                     "auth token --hostname nobody.example|1|1");
  // An empty host starts nothing; a host with a line break is no host.
  EXPECT_EQ(ambientTokenOf(kAuthCtx, home, "").first, "");
  EXPECT_EQ(gitCredentialToken(kAuthCtx, home, "x.example\nhost=git.example"), "");
  EXPECT_EQ(base::TrimSpace(*base::ReadFile(ran)), base::TrimSpace(*lines));
  // Without `gh` on the path git's helper alone answers.
  env.Set("PATH", "/usr/bin:/bin");
  EXPECT_EQ(ambientTokenOf(kAuthCtx, home, "gh.example").first, "");
}

TEST(TokenDigest, FirstEightBytesOfTheSha256) {
  // SHA-256("abc") = ba7816bf8f01cfea414140de5dae2223...
  EXPECT_EQ(tokenDigest("abc"), "ba7816bf8f01cfea");
  EXPECT_NE(tokenDigest("abd"), tokenDigest("abc"));
}

TEST(LoginMemory, TenMinutesPerTokenAndBaseFailuresNotStored) {
  testutil::TempDir dir("hubauth-login-");
  testing::TestCA ca = testing::MakeTestCA(dir);
  std::atomic<bool> refuse{false};
  JsonForge forge(ca, [&](const SeenRequest& r) {
    if (refuse) return Reply::Of(401, "{}");
    const std::string auth = r.header("authorization");
    if (auth == "Bearer tok-a") return Reply::Of(200, R"({"login":"ann"})");
    if (auth == "Bearer tok-b") return Reply::Of(200, R"({"login":"bob"})");
    return Reply::Of(401, "{}");
  });
  forge.trust();
  auto t = std::chrono::system_clock::now();
  setLoginClock([&t] { return t; });
  const std::string api = forge.base() + "/api", other = forge.base() + "/other";
  // Each identity asks for /user first (then the organisations).
  auto users = [&] {
    size_t n = 0;
    for (const auto& s : forge.seen()) n += base::HasSuffix(s.target, "/user") ? 1 : 0;
    return n;
  };

  ASSERT_EQ(loginForToken(kAuthCtx, api, "github", "tok-a").value_or("?"), "ann");
  EXPECT_EQ(loginForToken(kAuthCtx, api, "github", "tok-a").value_or("?"), "ann");
  EXPECT_EQ(users(), 1u);
  // Another token, and the same token on another base, are asked anew.
  EXPECT_EQ(loginForToken(kAuthCtx, api, "github", "tok-b").value_or("?"), "bob");
  EXPECT_EQ(loginForToken(kAuthCtx, other, "github", "tok-a").value_or("?"), "ann");
  EXPECT_EQ(users(), 3u);
  for (const auto& s : forge.seen()) EXPECT_FALSE(base::Contains(s.target, "tok-")) << s.target;
  // Nine minutes on: remembered; eleven: asked again.
  t += 9min;
  EXPECT_EQ(loginForToken(kAuthCtx, api, "github", "tok-a").value_or("?"), "ann");
  EXPECT_EQ(users(), 3u);
  t += 2min;
  refuse = true;
  auto failed = loginForToken(kAuthCtx, api, "github", "tok-a");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "github rejected this token");
  EXPECT_EQ(users(), 4u);
  // The failure was not stored; the forge answers again and is remembered.
  refuse = false;
  EXPECT_EQ(loginForToken(kAuthCtx, api, "github", "tok-a").value_or("?"), "ann");
  EXPECT_EQ(loginForToken(kAuthCtx, api, "github", "tok-a").value_or("?"), "ann");
  EXPECT_EQ(users(), 5u);
  // An unknown token is never remembered.
  EXPECT_FALSE(loginForToken(kAuthCtx, api, "github", "tok-z"));
  EXPECT_FALSE(loginForToken(kAuthCtx, api, "github", "tok-z"));
  EXPECT_EQ(users(), 7u);
  setLoginClock(nullptr);
}

}  // namespace
}  // namespace qvl::forge
