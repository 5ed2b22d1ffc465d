// New projects through the built runner: creating one under a folder the
// person picks, cloning into the projects folder from a local bare
// repository, and the refusals on the way.
#include <gtest/gtest.h>

#include <string>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using base::Json;

struct ProjectsRunner {
  testutil::TempDir home{"projects-e2e-"};
  std::string ws = home.sub("ws");
  std::unique_ptr<e2e::RunnerProcess> runner;

  ProjectsRunner() {
    EXPECT_TRUE(base::MkdirAll(ws, 0755));
    runner = std::make_unique<e2e::RunnerProcess>(
        e2e::RunnerOptions{.home = home.path(), .token = "t", .env = {"WORKSPACES_DIR=" + ws}});
    EXPECT_TRUE(runner->WaitHealthy());
  }
  net::ClientResponse call(std::string method, std::string path, const Json& body = Json()) {
    return e2e::Call(*runner, "t", std::move(method), std::move(path), body.is_null() ? "" : base::Marshal(body));
  }
  static Json parse(const net::ClientResponse& r) {
    auto j = base::Unmarshal(r.body);
    return j ? *j : Json();
  }
};

TEST(RunnerProjects, CreateLocalMakesOneCommitAndServesTheWorkspace) {
  ProjectsRunner p;
  const std::string parent = p.home.sub("src");
  ASSERT_TRUE(base::MkdirAll(parent));
  auto made = p.call("POST", "/workspaces/create-local",
                     Json{{"parent", parent}, {"name", " app "}, {"files", Json{{"src/x.txt", "x\n"}}}});
  ASSERT_EQ(made.status, 200) << made.body;
  Json j = p.parse(made);
  EXPECT_EQ(j["path"], parent + "/app");
  EXPECT_EQ(j["branch"], "main");
  EXPECT_EQ(j["files"], 1);
  EXPECT_EQ(j["upstream"], "");
  EXPECT_EQ(e2e::Git(parent + "/app", {"rev-list", "--count", "HEAD"}), "1");
  EXPECT_EQ(e2e::Git(parent + "/app", {"rev-parse", "--short", "HEAD"}), j["commit"].as_string());
  auto list = p.call("GET", "/workspaces");
  EXPECT_TRUE(base::Contains(list.body, "\"id\":\"" + j["id"].as_string() + "\"")) << list.body;

  struct Case {
    Json body;
    int status;
    std::string code;
  };
  ASSERT_TRUE(base::MkdirAll(parent + "/full"));
  ASSERT_TRUE(base::WriteFileAtomic(parent + "/full/f", "x"));
  const std::vector<Case> cases = {
      {Json{{"parent", parent}, {"name", "app"}}, 409, "already_a_repo"},
      {Json{{"parent", parent}, {"name", "full"}}, 409, "folder_exists"},
      {Json{{"parent", parent + "/none"}, {"name", "x"}}, 404, "not_found"},
      {Json{{"parent", p.ws}, {"name", "x"}}, 400, "bad_request"},
      {Json{{"parent", parent}, {"name", "a/b"}}, 400, "bad_request"},
      {Json{{"parent", parent}, {"name", "y"}, {"files", Json{{".git/config", "x"}}}}, 400, "bad_request"},
      {Json{{"parent", parent}, {"name", 3}}, 400, "bad_request"},
  };
  for (const auto& c : cases) {
    auto r = p.call("POST", "/workspaces/create-local", c.body);
    EXPECT_EQ(r.status, c.status) << base::Marshal(c.body) << r.body;
    EXPECT_EQ(p.parse(r)["error"], c.code) << r.body;
  }
  EXPECT_FALSE(base::Exists(parent + "/y"));
}

TEST(RunnerProjects, CloneIntoProjectsFromABareRepositoryAndFindItAgain) {
  ProjectsRunner p;
  const std::string src = p.home.sub("seed");
  const std::string bare = p.home.sub("remotes/tool.git");
  ASSERT_TRUE(base::MkdirAll(src));
  ASSERT_TRUE(base::MkdirAll(bare));
  e2e::Git(bare, {"init", "-q", "--bare", "-b", "main"});
  e2e::Git(src, {"init", "-q", "-b", "main"});
  ASSERT_TRUE(base::WriteFileAtomic(src + "/a.txt", "one\n"));
  e2e::Git(src, {"add", "-A"});
  e2e::Git(src, {"commit", "-q", "-m", "seed"});
  e2e::Git(src, {"push", "-q", bare, "main"});

  auto first = p.call("POST", "/workspaces", Json{{"gitUrl", bare}, {"intoProjects", true}});
  ASSERT_EQ(first.status, 200) << first.body;
  Json j = p.parse(first);
  EXPECT_EQ(j["path"], p.home.path() + "/QuorvelProjects/tool");
  EXPECT_EQ(j["fresh"], true);
  EXPECT_EQ(*base::ReadFile(p.home.path() + "/QuorvelProjects/tool/a.txt"), "one\n");
  auto again = p.call("POST", "/workspaces", Json{{"gitUrl", bare + "/"}, {"intoProjects", true}});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(p.parse(again)["id"], j["id"]);
  EXPECT_EQ(p.parse(again)["fresh"], false);
  EXPECT_FALSE(base::Exists(p.home.path() + "/QuorvelProjects/tool-2"));

  auto bad_ref = p.call("POST", "/workspaces",
                        Json{{"gitUrl", p.home.path() + "/remotes/none.git"}, {"intoProjects", true}});
  EXPECT_EQ(bad_ref.status, 500) << bad_ref.body;
  EXPECT_FALSE(base::Exists(p.home.path() + "/QuorvelProjects/none"));
  auto dash = p.call("POST", "/workspaces", Json{{"gitUrl", "--upload-pack=x"}, {"intoProjects", true}});
  EXPECT_EQ(dash.status, 400) << dash.body;
}

}  // namespace
}  // namespace qvl
