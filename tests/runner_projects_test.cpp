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

// Each test builds its own fixture, so runner, home and workspaces folder are not shared between
// tests. The constructor starts the runner; calling Start() again replaces it on the same home.
struct ProjectsRunner : e2e::WorkspacesRunner {
  ProjectsRunner() : WorkspacesRunner("projects-e2e-") { Start(); }
  // A null body is sent as no body at all, while an empty object goes out as "{}". Text that is
  // not valid JSON cannot be expressed here and goes through Call directly.
  net::ClientResponse call(std::string method, std::string path, const Json& body = Json()) {
    return Call(std::move(method), std::move(path), body.is_null() ? "" : base::Marshal(body));
  }
};

TEST(RunnerProjects, CreateLocalMakesOneCommitAndServesTheWorkspace) {
  ProjectsRunner p;
  const std::string parent = p.home.sub("src");
  ASSERT_TRUE(base::MkdirAll(parent));
  // The spaces around the name are deliberate: the path checked below ends in "/app", so the name
  // is trimmed before the folder is made.
  auto made = p.call("POST", "/workspaces/create-local",
                     Json{{"parent", parent}, {"name", " app "}, {"files", Json{{"src/x.txt", "x\n"}}}});
  ASSERT_EQ(made.status, 200) << made.body;
  Json j = e2e::BodyJson(made);
  EXPECT_EQ(j["path"], parent + "/app");
  EXPECT_EQ(j["branch"], "main");
  EXPECT_EQ(j["files"], 1);
  EXPECT_EQ(j["upstream"], "");
  // Git itself is asked, so the reply is checked against the repository and not just against its
  // own claims.
  EXPECT_EQ(e2e::Git(parent + "/app", {"rev-list", "--count", "HEAD"}), "1");
  EXPECT_EQ(e2e::Git(parent + "/app", {"rev-parse", "--short", "HEAD"}), j["commit"].as_string());
  auto list = p.call("GET", "/workspaces");
  // A plain text search, which relies on the list being written without a space after the colon.
  EXPECT_TRUE(base::Contains(list.body, "\"id\":\"" + j["id"].as_string() + "\"")) << list.body;

  struct Case {
    Json body;
    int status;
    std::string code;
  };
  // A folder with a file in it but no repository, to tell folder_exists apart from already_a_repo.
  ASSERT_TRUE(base::MkdirAll(parent + "/full"));
  ASSERT_TRUE(base::WriteFileAtomic(parent + "/full/f", "x"));
  // The order of events matters: "app" is already a repository because of the successful call
  // above. The other refusals are a missing parent, the workspaces folder as parent, a separator
  // in the name, a file aimed into .git, and a name that is not text.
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
    EXPECT_EQ(e2e::BodyJson(r)["error"], c.code) << r.body;
  }
  // The project whose file path was refused leaves no folder behind.
  EXPECT_FALSE(base::Exists(parent + "/y"));
}

TEST(RunnerProjects, CloneIntoProjectsFromABareRepositoryAndFindItAgain) {
  ProjectsRunner p;
  const std::string src = p.home.sub("seed");
  const std::string bare = p.home.sub("remotes/tool.git");
  ASSERT_TRUE(base::MkdirAll(src));
  ASSERT_TRUE(base::MkdirAll(bare));
  // Both repositories name their branch outright, so the machine's own git defaults cannot make
  // the push or the clone miss "main".
  e2e::Git(bare, {"init", "-q", "--bare", "-b", "main"});
  e2e::Git(src, {"init", "-q", "-b", "main"});
  ASSERT_TRUE(base::WriteFileAtomic(src + "/a.txt", "one\n"));
  e2e::Git(src, {"add", "-A"});
  e2e::Git(src, {"commit", "-q", "-m", "seed"});
  // Pushes straight to the path, so the seed needs no configured remote. Without this step the
  // clone would have no a.txt.
  e2e::Git(src, {"push", "-q", bare, "main"});

  auto first = p.call("POST", "/workspaces", Json{{"gitUrl", bare}, {"intoProjects", true}});
  ASSERT_EQ(first.status, 200) << first.body;
  Json j = e2e::BodyJson(first);
  // The folder name is the last part of the address without ".git": remotes/tool.git becomes tool.
  EXPECT_EQ(j["path"], p.home.path() + "/QuorvelProjects/tool");
  EXPECT_EQ(j["fresh"], true);
  EXPECT_EQ(*base::ReadFile(p.home.path() + "/QuorvelProjects/tool/a.txt"), "one\n");
  // The added slash still means the same repository. The existing clone is found and returned with
  // its id, fresh is false, and no numbered second folder appears.
  auto again = p.call("POST", "/workspaces", Json{{"gitUrl", bare + "/"}, {"intoProjects", true}});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(e2e::BodyJson(again)["id"], j["id"]);
  EXPECT_EQ(e2e::BodyJson(again)["fresh"], false);
  EXPECT_FALSE(base::Exists(p.home.path() + "/QuorvelProjects/tool-2"));

  auto bad_ref = p.call("POST", "/workspaces",
                        Json{{"gitUrl", p.home.path() + "/remotes/none.git"}, {"intoProjects", true}});
  EXPECT_EQ(bad_ref.status, 500) << bad_ref.body;
  // A clone that fails must not leave a folder that a later attempt would trip over.
  EXPECT_FALSE(base::Exists(p.home.path() + "/QuorvelProjects/none"));
  // Git would read an address with a leading dash as an option, so it is refused as a bad request,
  // unlike the 500 of a clone that was tried and failed.
  auto dash = p.call("POST", "/workspaces", Json{{"gitUrl", "--upload-pack=x"}, {"intoProjects", true}});
  EXPECT_EQ(dash.status, 400) << dash.body;
}

TEST(RunnerProjects, MaterializeFillsOnlyAFolderHoldingJustGit) {
  ProjectsRunner p;
  const std::string m1 = p.ws + "/m1";
  ASSERT_TRUE(base::MkdirAll(m1));
  e2e::Git(m1, {"init", "-q", "-b", "main"});
  // The message is searched for within the reply, so a case may give just its beginning, as the
  // "src/../../x: " one does.
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  // Broken JSON and an empty set of files get the same answer. In the last two cases a good a.txt
  // sits beside a bad path, and ".GIT" shows that the rule on .git ignores case.
  const std::vector<Case> refusals = {
      {"{", 400, "files are required"},
      {R"({"files":{}})", 400, "files are required"},
      {R"({"files":{"a.txt":"a","src/../../x":"x"}})", 400, "src/../../x: "},
      {R"({"files":{"a.txt":"a",".GIT/config":"x"}})", 400, ".GIT/config: paths under .git/ are off limits"},
  };
  for (const auto& c : refusals) {
    auto r = p.Call("POST", "/workspaces/m1/materialize", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << r.body;
    EXPECT_TRUE(base::Contains(r.body, c.message)) << r.body;
    // The good file must be absent too: one bad path refuses the whole request, with nothing
    // partly written.
    EXPECT_FALSE(base::Exists(m1 + "/a.txt")) << c.body;
  }
  Json many = Json::object();
  // The loop includes 5000, which makes 5001 names, f0 to f5000: one over the limit. Erasing f5000
  // afterwards leaves exactly 5000, so both sides of the limit are tested.
  for (int i = 0; i <= 5000; ++i) many["f" + std::to_string(i)] = "";
  auto too_many = p.call("POST", "/workspaces/m1/materialize", Json{{"files", many}});
  EXPECT_EQ(too_many.status, 413);
  EXPECT_TRUE(base::Contains(too_many.body, "project has more than 5000 files")) << too_many.body;
  many.erase("f5000");
  // The largest project allowed, committed: real work under the sanitizers
  // on a busy machine, so it gets more time than a plain request.
  auto five_thousand = p.Call("POST", "/workspaces/m1/materialize",
                              base::Marshal(Json{{"files", many}, {"commit", true}}), std::chrono::seconds(90));
  ASSERT_EQ(five_thousand.status, 200) << five_thousand.body;
  Json j = e2e::BodyJson(five_thousand);
  EXPECT_EQ(j["written"], 5000);
  // A branch is named exactly when a commit was made. The check accepts either outcome but not a
  // mix of the two.
  EXPECT_EQ(j["branch"].as_string().empty(), !j["committed"].as_bool());
  EXPECT_TRUE(base::Exists(m1 + "/f4999"));
  // The folder now holds more than .git, so even one small new file is a conflict and is not
  // written.
  auto again = p.call("POST", "/workspaces/m1/materialize", Json{{"files", Json{{"new.txt", "x"}}}});
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_FALSE(base::Exists(m1 + "/new.txt"));

  // A body past the limit is refused before it is read. Sent after
  // "100 Continue" only, as a large upload should be: a body already on its
  // way when the refusal closes the connection can hide the answer.
  net::ClientRequest req;
  req.method = "POST";
  req.url = p.runner->Base() + "/workspaces/m1/materialize";
  // 64 << 20 is 67,108,864 bytes, and one more goes past the limit. The text is not JSON either,
  // so a 413 shows that size is judged before content.
  req.body = std::string((size_t{64} << 20) + 1, 'x');
  req.timeout = std::chrono::seconds(60);
  // This request is built by hand and does not go through Call, so it has to carry its own token.
  req.header.Set("Authorization", "Bearer t");
  req.header.Set("Expect", "100-continue");
  auto sent = net::Client().Do(Context::Background(), req);
  // A transport failure gives no response to look at, so the test stops here before reading one.
  ASSERT_TRUE(sent) << sent.error().Message();
  const net::ClientResponse& huge = *sent;
  EXPECT_EQ(huge.status, 413) << huge.body.substr(0, 200);
  EXPECT_TRUE(base::Contains(huge.body, "project exceeds 64 MiB"));
}

TEST(RunnerProjects, TheNameRoundTripsThroughTheRepositorySetting) {
  ProjectsRunner p;
  const std::string folder = p.ws + "/shop-web";
  ASSERT_TRUE(base::MkdirAll(folder));
  e2e::Git(folder, {"init", "-q", "-b", "main"});
  e2e::Git(folder, {"commit", "-q", "--allow-empty", "-m", "first"});
  auto found = e2e::BodyJson(p.call("GET", "/workspaces/shop-web/name"));
  // With no name set, the folder's own name is shown and the source says so.
  EXPECT_EQ(found["name"], "shop-web");
  EXPECT_EQ(found["source"], "folder");
  auto set = p.call("POST", "/workspaces/shop-web/name", Json{{"name", "  My   Shop  "}});
  ASSERT_EQ(set.status, 200) << set.body;
  // Outer spaces are dropped and inner runs shrink to one, so "  My   Shop  " becomes "My Shop".
  EXPECT_EQ(e2e::BodyJson(set)["name"], "My Shop");
  EXPECT_EQ(e2e::BodyJson(set)["source"], "given");
  // The name is kept in the repository's own git config, so it stays with the folder.
  EXPECT_EQ(e2e::Git(folder, {"config", "--local", "quorvel.name"}), "My Shop");
  auto list = p.call("GET", "/workspaces");
  EXPECT_TRUE(base::Contains(list.body, "\"name\":\"My Shop\"")) << list.body;
  // Sixteen hex digits and a UUID both look like ids; a leading dash has its own message.
  const std::pair<std::string, std::string> refusals[] = {
      {"0123456789abcdef", "that reads as an id, not a name"},
      {"123e4567-e89b-12d3-a456-426614174000", "that reads as an id, not a name"},
      {"-x", "a name cannot start with a dash"},
  };
  for (const auto& [name, message] : refusals) {
    auto r = p.call("POST", "/workspaces/shop-web/name", Json{{"name", name}});
    EXPECT_EQ(r.status, 400) << name;
    EXPECT_EQ(e2e::BodyJson(r)["message"], message) << r.body;
  }
  // None of the refused names has replaced the earlier one.
  EXPECT_EQ(e2e::Git(folder, {"config", "--local", "quorvel.name"}), "My Shop");
  // Empty text is not refused: it clears the given name and the folder name counts again.
  auto cleared = e2e::BodyJson(p.call("POST", "/workspaces/shop-web/name", Json{{"name", ""}}));
  EXPECT_EQ(cleared["source"], "folder");
  EXPECT_EQ(p.call("GET", "/workspaces/nope/name").status, 404);
}

TEST(RunnerProjects, GroupsOutliveARestartAndShowInTheList) {
  ProjectsRunner p;
  // Groups are accepted for workspaces that exist, so both folders are made before any is
  // assigned.
  for (const char* id : {"api", "web"}) {
    ASSERT_TRUE(base::MkdirAll(p.ws + "/" + id));
    e2e::Git(p.ws + "/" + id, {"init", "-q", "-b", "main"});
    e2e::Git(p.ws + "/" + id, {"commit", "-q", "--allow-empty", "-m", "first"});
  }
  auto set = p.call("POST", "/groups", Json{{"id", "api"}, {"group", "  backend "}});
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(e2e::BodyJson(set)["group"], "backend");
  // Three stages of checking the id: missing, badly formed, and well formed but unknown.
  const std::pair<Json, std::string> refusals[] = {
      {Json{{"group", "x"}}, "id is required"},
      {Json{{"id", "../x"}, {"group", "x"}}, "workspace id must match [A-Za-z0-9._-]+ (no path separators)"},
      {Json{{"id", "nope"}, {"group", "x"}}, "no workspace named nope"},
  };
  for (const auto& [body, message] : refusals) {
    EXPECT_EQ(e2e::BodyJson(p.call("POST", "/groups", body))["message"], message);
  }
  ASSERT_TRUE(p.Start());  // stops the first runner, starts another on the same home
  EXPECT_EQ(e2e::BodyJson(p.call("GET", "/groups"))["assignments"]["api"], "backend");
  auto list = p.call("GET", "/workspaces");
  EXPECT_TRUE(base::Contains(list.body, "\"group\":\"backend\"")) << list.body;
  // The file sits beside the workspaces folder, not in it, so it cannot show up as a workspace.
  const std::string groups_file = base::Dir(p.ws) + "/groups.json";
  auto info = base::Stat(groups_file);
  ASSERT_TRUE(info);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(info->mode & 0777, 0600u);
}

TEST(RunnerProjects, BrowseListsFoldersOfTheHomeFolder) {
  ProjectsRunner p;
  // The .git folder is empty, so isRepo below rests on its being there and not on a working
  // repository.
  ASSERT_TRUE(base::MkdirAll(p.home.path() + "/Code/app/.git"));
  auto home = p.call("GET", "/fs/browse");
  ASSERT_EQ(home.status, 200) << home.body;
  Json j = e2e::BodyJson(home);
  EXPECT_EQ(j["path"], p.home.path());
  EXPECT_TRUE(base::Contains(home.body, "\"name\":\"Code\"")) << home.body;
  auto code = e2e::BodyJson(p.call("GET", "/fs/browse?path=" + p.home.path() + "/Code"));
  ASSERT_EQ(code["entries"].size(), 1u);
  EXPECT_EQ(code["entries"][0]["isRepo"], true);
  // The key is left out of an ordinary folder's entry altogether, not set to false.
  EXPECT_FALSE(code["entries"][0].contains("guarded"));
  // A tilde is not expanded to the home folder but refused as a bad path, whereas a proper path
  // that does not exist gives 404.
  EXPECT_EQ(p.call("GET", "/fs/browse?path=~").status, 400);
  EXPECT_EQ(p.call("GET", "/fs/browse?path=/no/such/folder").status, 404);
}

TEST(RunnerProjects, ProjectIdentityOfTheWorkspacesRoot) {
  ProjectsRunner p;
  auto first = e2e::BodyJson(p.call("GET", "/project/id"));
  EXPECT_EQ(first["kind"], "shape");
  EXPECT_EQ(first["id"].as_string().size(), 64u);
  ASSERT_TRUE(base::WriteFileAtomic(p.ws + "/note.txt", "x"));
  // The id of kind "shape" follows what is in the root: one added file is enough to change it.
  EXPECT_NE(e2e::BodyJson(p.call("GET", "/project/id"))["id"], first["id"]);
}

TEST(RunnerProjects, SnapshotAndTreeOfAWorkspace) {
  ProjectsRunner p;
  const std::string folder = p.ws + "/app";
  ASSERT_TRUE(base::MkdirAll(folder + "/src/lib"));
  ASSERT_TRUE(base::MkdirAll(folder + "/node_modules/x"));
  ASSERT_TRUE(base::WriteFileAtomic(folder + "/src/main.txt", "hello\n"));
  ASSERT_TRUE(base::WriteFileAtomic(folder + "/src/lib/l.txt", "l\n"));
  ASSERT_TRUE(base::WriteFileAtomic(folder + "/node_modules/x/i.js", "x\n"));
  e2e::Git(folder, {"init", "-q", "-b", "main"});
  // Only src is added, so node_modules stays on disk untracked while the snapshot is taken.
  e2e::Git(folder, {"add", "src"});
  e2e::Git(folder, {"commit", "-q", "-m", "first"});
  auto project = p.call("GET", "/workspaces/app/project?depth=1");
  ASSERT_EQ(project.status, 200) << project.body;
  Json j = e2e::BodyJson(project);
  EXPECT_EQ(j["name"], "app");
  EXPECT_EQ(j["files"]["src/main.txt"], "hello\n");
  // Searches the listing and the file contents as text, so the folder may not appear at any level
  // of either.
  EXPECT_FALSE(base::Contains(base::Marshal(j["tree"]) + base::Marshal(j["files"]), "node_modules"));
  // Depth 1 stops at src, which has children that are not listed, and the entry says so.
  EXPECT_EQ(j["tree"][0]["truncated"], true);
  EXPECT_EQ(j["git"]["commits"][0]["msg"], "first");
  // The slashes around the path are dropped, and the reply names it "src".
  auto tree = p.call("GET", "/workspaces/app/tree?path=/src/&depth=1");
  ASSERT_EQ(tree.status, 200) << tree.body;
  Json t = e2e::BodyJson(tree);
  EXPECT_EQ(t["path"], "src");
  // Depth 1 counts from the requested folder: lib and main.txt are listed, lib first.
  ASSERT_EQ(t["tree"].size(), 2u);
  EXPECT_EQ(t["tree"][0]["path"], "src/lib");
  // Climbing out of the workspace and looking into .git are bad requests. A file is a valid path
  // but not a folder, so it counts as not found.
  EXPECT_EQ(p.call("GET", "/workspaces/app/tree?path=../x").status, 400);
  EXPECT_EQ(p.call("GET", "/workspaces/app/tree?path=.git").status, 400);
  EXPECT_EQ(p.call("GET", "/workspaces/app/tree?path=src/main.txt").status, 404);
  // A repository without a commit has nothing for HEAD to point to, and the snapshot reports a
  // failure instead of an empty project.
  const std::string empty = p.ws + "/empty";
  ASSERT_TRUE(base::MkdirAll(empty));
  e2e::Git(empty, {"init", "-q", "-b", "main"});
  auto failed = p.call("GET", "/workspaces/empty/project");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(e2e::BodyJson(failed)["error"], "project_failed");
}

}  // namespace
}  // namespace qvl
