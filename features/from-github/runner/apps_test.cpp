// The readers and writers of an app's files: the .env settings read back as
// the shell would write them, and the phase logs shown without colours,
// hidden values or more than their last 40 lines; and the hub's route table.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "features/from-github/runner/apps.hpp"
#include "features/from-github/runner/from_github.hpp"
#include "features/from-github/runner/standup.hpp"
#include "platform/base/files.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/test_host.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::features::from_github {
namespace {

using namespace std::chrono_literals;

TEST(AppsEnv, ASettingWrittenQuotedIsWhatAShellReadsBack) {
  for (std::string value : {"plain", "it's", "$HOME `id` \"q\"", "''", "a'b'c"}) {
    const std::string line = "V=" + base::ShellQuote(value);
    proc::Command sh{.argv = {"bash", "-c", line + "; printf %s \"$V\""}, .timeout = 30s};
    auto out = proc::Run(Context::Background(), sh);
    ASSERT_TRUE(out && out->exit_code == 0);
    EXPECT_EQ(out->out, value);
    EXPECT_EQ(unquote(base::ShellQuote(value)), value);
  }
  EXPECT_EQ(unquote("'"), "'");
  EXPECT_EQ(unquote("plain"), "plain");
}

TEST(AppsEnv, OnlyNameValueLinesAreSettingsAndTheFirstPlaceHolds) {
  const EnvFile env = readEnvText("# a comment\nB=two\nlower=x\nA='o'\\''k'\nexport C=3\n\nB=again\nD=\n");
  EXPECT_EQ(env.names, (std::vector<std::string>{"B", "A", "D"}));
  EXPECT_EQ(env.values.at("B"), "again");
  EXPECT_EQ(env.values.at("A"), "'o'\\''k'");
  EXPECT_EQ(env.values.at("D"), "");
}

TEST(AppsLog, TheLastLineIsCleanAndBounded) {
  EXPECT_EQ(lastLine("first\n\x1b[31mCompiled \x1b[1;32mok\x1b[0m  \n \n\t\n"), "Compiled ok");
  EXPECT_EQ(lastLine(" \n\n"), "");
  const std::string longer(250, 'x');
  EXPECT_EQ(lastLine(longer), std::string(199, 'x') + "\xE2\x80\xA6");
  EXPECT_EQ(lastLine(std::string(200, 'y')), std::string(200, 'y'));
}

TEST(AppsLog, TheTailKeepsTheLast40LinesWithValuesHidden) {
  std::string log;
  for (int i = 1; i <= 100; ++i) log += "\x1b[2Kline " + std::to_string(i) + " key=sekrit-value \r\n\n";
  auto lines = tailLines(log, {"sekrit-value"});
  ASSERT_EQ(lines.size(), 40u);
  EXPECT_EQ(lines.front(), "line 61 key=\xE2\x80\xA6");
  EXPECT_EQ(lines.back(), "line 100 key=\xE2\x80\xA6");
}

// An app "shop" under a home of its own, with its setup log and exit
// status, served by the apps routes.
class AppsStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(app_ + "/.git", 0755));
    ASSERT_TRUE(base::MkdirAll(app_ + "/.quorvel", 0755));
  }
  void WriteSetup(const std::string& log, const std::string& exit) {
    ASSERT_TRUE(base::WriteFileAtomic(app_ + "/.quorvel/setup.log", log, 0644));
    ASSERT_TRUE(base::WriteFileAtomic(app_ + "/.quorvel/setup.exit", exit, 0644));
  }
  std::pair<int, base::Json> Status(const std::string& path) {
    runnerkit::testing::Host host;
    net::Mux mux;
    EXPECT_TRUE(appsRoutes(mux, host));
    return runnerkit::testing::ServeJSON(mux, "GET", path);
  }
  testutil::TempDir home_{"apps-home-"};
  testutil::ScopedEnv env_{"HOME", home_.path()};
  std::string app_ = home_.sub("Quorvel/apps/shop");
};

// A setting's value on the status's last line is hidden even where the
// line is longer than the 200 bytes shown and the value runs past the cut.
TEST_F(AppsStatus, TheLastLineHidesASettingThatRunsPastTheCut) {
  const std::string value = "v4lue-of-the-shop-" + std::string(40, 'q');
  ASSERT_TRUE(base::WriteFileAtomic(app_ + "/.env", "SHOP_KEY='" + value + "'\n", 0600));
  WriteSetup(std::string(170, 'a') + " " + value + "\n", "0\n");
  auto [code, status] = Status("/apps/shop");
  ASSERT_EQ(code, 200) << status;
  const std::string line = status["setup"]["lastLine"].as_string();
  EXPECT_TRUE(line.starts_with(std::string(170, 'a'))) << line;
  EXPECT_EQ(line.find("v4lue"), std::string::npos) << line;
}

// The log's tail is read from a line's start: the 8 KiB read begins inside
// a token, whose end the mask would not know without its head.
TEST_F(AppsStatus, TheTailBeginsAtALinesStart) {
  std::string log = std::string(100, 'h') + " ghp_abcdefghijklmnopqrstuvwxyz0123\n";
  for (int i = 0; i < 20; ++i) log += std::string(407, 'z') + "\n";
  log += "tail end 12\n";  // the last 8192 bytes begin 20 bytes before the token line's end
  WriteSetup(log, "1\n");
  auto [code, status] = Status("/apps/shop?log=1");
  ASSERT_EQ(code, 200) << status;
  const base::Json& tail = status["setup"]["tail"];
  ASSERT_TRUE(tail.is_array()) << status;
  ASSERT_EQ(tail.size(), 21u) << status;
  EXPECT_EQ(tail[0].as_string(), std::string(407, 'z'));
  EXPECT_EQ(tail[20].as_string(), "tail end 12");
  EXPECT_EQ(base::Marshal(status).find("xyz0123"), std::string::npos) << status;
}

// Settings saved at once each keep their place: a save does not write the
// file as it was before another save changed it.
TEST_F(AppsStatus, SettingsSavedAtOnceAreAllKept) {
  constexpr int kSavers = 48;
  runnerkit::testing::Host host;
  net::Mux mux;
  ASSERT_TRUE(appsRoutes(mux, host));
  std::vector<int> codes(kSavers);
  testutil::AllAtOnce(kSavers, [&](int i) {
    const std::string body = R"({"values":{"KEY_)" + std::to_string(i) + R"(":"value)" + std::to_string(i) + R"("}})";
    codes[i] = runnerkit::testing::Serve(mux, "PUT", "/apps/shop/env", body).Code();
  });
  for (int i = 0; i < kSavers; ++i) EXPECT_EQ(codes[i], 200) << i;
  auto env = readEnvText(base::ReadFile(app_ + "/.env").value_or(""));
  EXPECT_EQ(env.names.size(), size_t{kSavers});
  for (int i = 0; i < kSavers; ++i) {
    auto it = env.values.find("KEY_" + std::to_string(i));
    ASSERT_NE(it, env.values.end()) << i;
    EXPECT_EQ(it->second, "'value" + std::to_string(i) + "'");
  }
}

// A repository of one commit at <hub>/owner/name, served as the forge's
// web address by QUORVEL_GITHUB_WEB_URL.
void makeHubRepo(const std::string& repo) {
  ASSERT_TRUE(base::MkdirAll(repo, 0755));
  ASSERT_TRUE(base::WriteFileAtomic(repo + "/README", "hello\n", 0644));
  for (std::vector<std::string> args : {std::vector<std::string>{"init", "-q", "-b", "main"},
                                        {"add", "README"},
                                        {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "one"}}) {
    args.insert(args.begin(), {"git", "-C", repo});
    proc::Command git{.argv = args, .timeout = 30s};
    auto out = proc::Run(Context::Background(), git);
    ASSERT_TRUE(out && out->exit_code == 0) << base::Join(args, " ");
  }
}

// The clone is the app's own repository, whatever git variables the
// runner was started with: one that names a work tree elsewhere must not
// send the checkout there and leave the app without its .git folder.
TEST(AppsClone, TheCloneIsTheAppsOwnWhateverTheRunnersGitVariables) {
  testutil::TempDir home{"apps-home-"};
  testutil::TempDir hub{"apps-hub-"};
  ASSERT_NO_FATAL_FAILURE(makeHubRepo(hub.sub("owner/name")));
  testutil::ScopedEnv env;
  env.Set("HOME", home.path());
  env.Set("QUORVEL_GITHUB_WEB_URL", "file://" + hub.path());
  env.Set("GIT_WORK_TREE", home.sub("elsewhere"));
  env.Set("GIT_DIR", home.sub("elsewhere-git"));
  runnerkit::testing::Host host;
  net::Mux mux;
  ASSERT_TRUE(appsRoutes(mux, host));
  auto [code, reply] = runnerkit::testing::ServeJSON(mux, "POST", "/apps/shop/clone", R"({"repo":"owner/name"})");
  ASSERT_EQ(code, 200) << reply;
  EXPECT_EQ(reply["fresh"], base::Json(true)) << reply;
  const std::string app = home.sub("Quorvel/apps/shop");
  auto git = base::Lstat(app + "/.git");
  EXPECT_TRUE(git && git->is_dir) << "the app has no repository of its own";
  EXPECT_EQ(base::ReadFile(app + "/README").value_or(""), "hello\n");
  EXPECT_FALSE(base::Lstat(home.sub("elsewhere")).has_value()) << "the checkout went outside the app";
  EXPECT_FALSE(base::Lstat(home.sub("elsewhere-git")).has_value()) << "the repository went outside the app";
  EXPECT_TRUE(base::Contains(base::ReadFile(app + "/.git/info/exclude").value_or(""), "\n.env\n"));
  auto [again, second] = runnerkit::testing::ServeJSON(mux, "POST", "/apps/shop/clone", R"({"repo":"owner/name"})");
  EXPECT_EQ(again, 200);
  EXPECT_EQ(second["fresh"], base::Json(false)) << second;
}

// A repository that is not there fails with git's last line, and the
// folder the clone made is gone again.
TEST(AppsClone, AFailedCloneSaysSoAndLeavesNoFolder) {
  testutil::TempDir home{"apps-home-"};
  testutil::TempDir hub{"apps-hub-"};
  testutil::ScopedEnv env;
  env.Set("HOME", home.path());
  env.Set("QUORVEL_GITHUB_WEB_URL", "file://" + hub.path());
  runnerkit::testing::Host host;
  net::Mux mux;
  ASSERT_TRUE(appsRoutes(mux, host));
  auto [code, reply] = runnerkit::testing::ServeJSON(mux, "POST", "/apps/shop/clone", R"({"repo":"owner/missing"})");
  EXPECT_EQ(code, 502) << reply;
  EXPECT_EQ(reply["error"], base::Json("clone_failed")) << reply;
  EXPECT_FALSE(reply["line"].as_string().empty()) << reply;
  EXPECT_FALSE(base::Lstat(home.sub("Quorvel/apps/shop")).has_value());
}

TEST(GitHubRoutes, TheHubTableIsWhatIsServedAfterTheApps) {
  const auto served = runnerkit::testing::ServedBy(Feature(nullptr));
  const auto listed = runnerkit::testing::Listed(RouteTable());
  ASSERT_GE(served.size(), listed.size());
  EXPECT_EQ(decltype(served)(served.end() - static_cast<ptrdiff_t>(listed.size()), served.end()), listed);
}

TEST(GitHubRoutes, WithoutAPortOnlyTheSummaryIsServed) {
  runnerkit::testing::Host host;
  net::Mux mux;
  ASSERT_TRUE(Feature(nullptr).Routes(mux, host));
  for (const Route& route : RouteTable()) {
    const std::string target = std::regex_replace(std::string(route.pattern), std::regex(R"(\{[a-z]+\})"), "7");
    for (const std::string& method : base::Fields(route.methods)) {
      auto [status, body] = runnerkit::testing::ServeJSON(mux, method, target);
      if (route.pattern == "/workspaces/{id}/standup") {
        // Served: the summary's own workspace lookup answers (the test host
        // knows no workspace and writes nothing).
        EXPECT_EQ(status, 200) << method << " " << target;
        continue;
      }
      EXPECT_EQ(status, 503) << method << " " << target;
      EXPECT_EQ(body, base::Json::object({{"error", "accounts_unavailable"},
                                          {"message", "account profiles are not available on this runner"}}))
          << method << " " << target;
    }
  }
}

// The task manager's last words reach the card and the person's other
// devices: a credential in them is hidden.
TEST(Standup, AFailureHidesTheCredentialsTheTaskManagerPrinted) {
  testutil::TempDir dir{"standup-"};
  ASSERT_TRUE(base::MkdirAll(dir.sub("scripts"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub("scripts/standup.ts"), "", 0644));
  const std::string node = dir.sub("node");
  ASSERT_TRUE(base::WriteFileAtomic(
      node, "#!/bin/sh\necho 'GitHub refused the token ghp_0123456789abcdefghijklmnopqrstuvwxyzAB' >&2\nexit 1\n", 0755));
  struct Host : runnerkit::testing::Host {
    std::string folder, node;
    std::optional<std::string> WorkspaceDir(net::ResponseWriter&, net::Request&) override { return folder; }
    std::string Tool(std::string_view name) override { return name == "node" ? node : ""; }
  } host;
  host.folder = dir.path();
  host.node = node;
  net::ResponseRecorder w;
  net::Request r("GET", "/workspaces/w/standup?fresh=1");
  serveStandup(host, w, r);
  EXPECT_EQ(w.Code(), 500);
  EXPECT_NE(w.Body().find("GitHub refused the token"), std::string::npos) << w.Body();
  EXPECT_EQ(w.Body().find("ghp_0123456789"), std::string::npos) << w.Body();
}

TEST(AppsText, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/apps_text", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::features::from_github
