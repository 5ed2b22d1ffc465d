/*
 * Drives the git feature over a real repository, mostly by handing recorded requests straight to
 * the mux; the event stream test uses a server and a raw socket instead, because it needs a
 * connection it can drop. `Fixture` registers the routes with or without a repository port and
 * always without an unpushed-work port. The tests compare status codes and bodies, and in places
 * also the process-wide counters of watchers and tree writes. Those counters are compared with a
 * value read earlier, and the changed ping interval is put back at the end.
 */
#include "features/git/runner/git.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "features/git/runner/repo_port.hpp"
#include "platform/base/files.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/server.hpp"
#include "platform/net/test_support.hpp"
#include "platform/runnerkit/reply.hpp"
#include "platform/runnerkit/test_host.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/forge/githttp/githttp.hpp"
#include "runner/internal/git/gitrepo/repo.hpp"
#include "runner/internal/git/gittest/gittest.hpp"
#include "runner/internal/git/gitwatch/gitwatch.hpp"
#include "features/git/runner/test_host.hpp"

namespace qvl::features::git {
namespace {

using namespace std::chrono_literals;


// Handlers keep the address of `host`, and the workspace lookup captures `this`, so a fixture must
// stay where it was built. `host` is declared before `mux` and is therefore destroyed after it.
struct Fixture {
  gittest::Repo repo;
  TestHost host;
  net::Mux mux;
  explicit Fixture(bool with_port = true) {
    repo.Commit("first");
    host.repo = repo.path();
    std::shared_ptr<Repo> port;
    if (with_port) {
      // The port finds its folders through the test host, so an unknown workspace is refused by
      // that lookup.
      port = NewGitRepoPort([this](net::ResponseWriter& w, net::Request& r) { return host.WorkspaceDir(w, r); });
    }
    auto f = New(nullptr, port);
    EXPECT_EQ(f.Name, "git");
    auto r = f.Routes(mux, host);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  }
  net::ResponseRecorder Do(const std::string& method, const std::string& target,
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
    return runnerkit::testing::Serve(mux, method, target, "", headers);
  }
};

// A concrete path for a pattern: {id} is w1, other wildcards 7.
std::string concrete(std::string_view pattern) {
  // For example "/workspaces/{id}/git/pulls/{number}/comments" becomes
  // "/workspaces/w1/git/pulls/7/comments".
  std::string p = base::ReplaceAll(pattern, "{id}", "w1");
  p = base::ReplaceAll(p, "{number}", "7");
  return base::ReplaceAll(p, "{rid}", "7");
}

TEST(GitFeature, WithoutPortsEveryRouteIsOff) {
  Fixture fx(false);
  // The loop below covers a new row by itself, but this count has to be raised with it.
  ASSERT_EQ(RepoRoutes().size(), 43u);
  for (const RepoRoute& route : RepoRoutes()) {
    for (int i = 0; i < route.count; ++i) {
      auto w = fx.Do(std::string(route.bindings[i].method), concrete(route.pattern));
      EXPECT_EQ(w.Code(), 503) << route.pattern;
      EXPECT_EQ(w.Body(), "{\"error\":\"git_off\",\"message\":\"this runner serves no git doors\"}\n");
    }
  }
  // The third path names an unknown workspace and still gets 503, not 404: without a port the
  // folder is never looked up.
  for (auto [method, path] : {std::pair{"GET", "/unpushed"}, std::pair{"POST", "/unpushed/push"},
                              std::pair{"GET", "/workspaces/nope/unpushed"}}) {
    auto w = fx.Do(method, path);
    EXPECT_EQ(w.Code(), 503) << path;
    EXPECT_TRUE(base::Contains(w.Body(), "\"unpushed_off\"")) << w.Body();
  }
  // PUT is in neither route's methods, and that is answered ahead of the off state.
  EXPECT_EQ(fx.Do("PUT", "/workspaces/w1/git/status").Code(), 405);
  EXPECT_EQ(fx.Do("PUT", "/unpushed").Code(), 405);
}

TEST(GitFeature, StatusWithEntityTag) {
  Fixture fx;
  auto first = fx.Do("GET", "/workspaces/w1/git/status");
  ASSERT_EQ(first.Code(), 200) << first.Body();
  const std::string etag = first.SentHeader().Get("ETag");
  ASSERT_GT(etag.size(), 2u);
  EXPECT_TRUE(base::Contains(first.Body(), "\"branch\":\"main\""));
  // Drops the surrounding quotes: a tag of 10 characters leaves the 8 between them.
  const std::string rev = etag.substr(1, etag.size() - 2);
  // The quoted tag, the bare revision and a padded tag must all match.
  for (const std::string& tag : {etag, rev, "  " + etag + " "}) {
    auto again = fx.Do("GET", "/workspaces/w1/git/status", {{"If-None-Match", tag}});
    EXPECT_EQ(again.Code(), 304) << tag;
    EXPECT_TRUE(again.Body().empty());
  }
  EXPECT_EQ(fx.Do("GET", "/workspaces/w1/git/status", {{"If-None-Match", "\"other\""}}).Code(), 200);

  // While a guarded write runs, the stale record is served with its body.
  auto release = gitrepo::beginGitWrite(fx.repo.path(), "checkout", "Switching");
  // This tag gave 304 above; during the write it must not, or the client would never see the stale
  // mark.
  auto stale = fx.Do("GET", "/workspaces/w1/git/status", {{"If-None-Match", etag}});
  // Ends the write before the next status request.
  release();
  EXPECT_EQ(stale.Code(), 200);
  EXPECT_TRUE(base::Contains(stale.Body(), "\"stale\":true"));
  EXPECT_EQ(fx.Do("GET", "/workspaces/nope/git/status").Code(), 404);
}

// Takes one lock file through its three cases: absent, just made, and old enough to remove.
TEST(GitFeature, LockClearAnswers) {
  Fixture fx;
  auto none = fx.Do("POST", "/workspaces/w1/git/lock/clear");
  EXPECT_EQ(none.Code(), 200);
  EXPECT_EQ(none.Body(), "{\"cleared\":false,\"ageSec\":0}\n");

  const std::string lock = fx.repo.path() + "/.git/index.lock";
  ASSERT_TRUE(base::WriteFileAtomic(lock, "", 0644));
  auto fresh = fx.Do("POST", "/workspaces/w1/git/lock/clear");
  EXPECT_EQ(fresh.Code(), 409);
  // Only the start is compared, so the answer may carry more fields after `ageSec`.
  EXPECT_TRUE(base::HasPrefix(fresh.Body(), "{\"error\":\"lock_busy\",\"reason\":\"too_fresh\",\"message\":\"the lock is "
                                            "only 0s old; git may still be starting\",\"pids\":[],\"ageSec\":0}"))
      << fresh.Body();

  // Back-dating the file replaces a real wait; the same 11 seconds come back as `ageSec`.
  ASSERT_TRUE(testutil::AgeFile(lock, std::chrono::seconds(11)));
  auto cleared = fx.Do("POST", "/workspaces/w1/git/lock/clear");
  EXPECT_EQ(cleared.Code(), 200);
  EXPECT_EQ(cleared.Body(), "{\"cleared\":true,\"ageSec\":11}\n");
  EXPECT_EQ(fx.Do("GET", "/workspaces/w1/git/lock/clear").Code(), 405);
}

TEST(GitFeature, BlameIdentityAndOutgoing) {
  Fixture fx;
  fx.repo.Write("f.txt", "a\nb\n");
  fx.repo.Commit("lines");
  auto blame = fx.Do("GET", "/workspaces/w1/git/blame?path=f.txt");
  ASSERT_EQ(blame.Code(), 200) << blame.Body();
  auto body = base::Unmarshal(blame.Body());
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["lines"].size(), 2u);
  // An uncut answer leaves the field out instead of sending false.
  EXPECT_EQ(body->find("truncated"), nullptr) << blame.Body();
  // Past the most lines a blame answers, the answer says it was cut.
  std::string tall;
  // The bound is inclusive, so this writes 50001 lines, one more than the 50000 answered below.
  for (int i = 0; i <= 50000; ++i) tall += "l\n";
  fx.repo.Write("tall.txt", tall);
  fx.repo.Commit("tall");
  auto cut = fx.Do("GET", "/workspaces/w1/git/blame?path=tall.txt");
  ASSERT_EQ(cut.Code(), 200);
  auto cut_body = base::Unmarshal(cut.Body());
  ASSERT_TRUE(cut_body);
  EXPECT_EQ((*cut_body)["lines"].size(), 50000u);
  EXPECT_TRUE((*cut_body)["truncated"].as_bool()) << cut.Body().substr(0, 200);
  EXPECT_EQ(fx.Do("GET", "/workspaces/w1/git/blame").Code(), 400);
  // Git would read a ref with a leading dash as an option, so it has to be refused before git
  // runs.
  auto dash = fx.Do("GET", "/workspaces/w1/git/blame?path=f.txt&ref=--reverse");
  EXPECT_EQ(dash.Code(), 400);
  EXPECT_TRUE(base::Contains(dash.Body(), "ref must be a plain git ref")) << dash.Body();
  EXPECT_EQ(fx.Do("GET", "/workspaces/w1/git/blame?path=.git/config").Code(), 400);
  // A file git cannot find is not an HTTP error: the answer is 200 with no lines and git's own
  // message as the note.
  auto missing = fx.Do("GET", "/workspaces/w1/git/blame?path=gone.txt&ref=HEAD");
  EXPECT_EQ(missing.Code(), 200);
  EXPECT_TRUE(base::HasPrefix(missing.Body(), "{\"lines\":[],\"note\":\"git blame: fatal: ")) << missing.Body();

  // Only the email is set in the repository, so the name comes back empty while the source is
  // still "repo".
  fx.repo.Git({"config", "user.email", "own@example.com"});
  auto id = fx.Do("GET", "/workspaces/w1/git/identity");
  EXPECT_EQ(id.Code(), 200);
  EXPECT_EQ(id.Body(), "{\"name\":\"\",\"email\":\"own@example.com\",\"source\":\"repo\"}\n");

  auto out = fx.Do("GET", "/workspaces/w1/git/outgoing");
  ASSERT_EQ(out.Code(), 200) << out.Body();
  EXPECT_TRUE(base::Contains(out.Body(), "\"targetExists\":false"));
  // "a..b" is a commit range to git and cannot name a branch.
  auto bad = fx.Do("GET", "/workspaces/w1/git/outgoing?branch=a..b");
  EXPECT_EQ(bad.Code(), 400);
  EXPECT_TRUE(base::Contains(bad.Body(), "branch: branch must be a plain branch name")) << bad.Body();
}

TEST(GitFeature, UnbuiltOperationsAndTreeWrites) {
  Fixture fx;
  // A port made without code reviews: their four operations answer the
  // minimal forms, and no repository route answers git_off any more.
  auto review = fx.Do("POST", "/workspaces/w1/git/review");
  EXPECT_EQ(review.Code(), 503);
  EXPECT_TRUE(base::Contains(review.Body(), "\"review_off\"")) << review.Body();
  auto reviews = fx.Do("GET", "/workspaces/w1/git/review");
  EXPECT_EQ(reviews.Code(), 200);
  EXPECT_EQ(reviews.Body(), "{\"reviews\":[]}\n");
  for (std::string_view p : {"/workspaces/w1/git/review/r1", "/workspaces/w1/git/review/r1/cancel"}) {
    // One loop serves both paths, so the method is picked from the path's ending.
    auto one = fx.Do(p.ends_with("cancel") ? "POST" : "GET", std::string(p));
    EXPECT_EQ(one.Code(), 404) << p;
    EXPECT_TRUE(base::Contains(one.Body(), "no such review")) << one.Body();
  }
  // Even without reviews the workspace is looked up first, so an unknown one is not given an empty
  // list.
  EXPECT_EQ(fx.Do("GET", "/workspaces/nope/git/review").Code(), 404);
  for (std::string_view p : {"/git/access", "/workspaces/w1/git/auth", "/workspaces/w1/git/pulls"}) {
    // These requests have no body and may fail in their own way; the check is only that a real
    // operation answered.
    EXPECT_FALSE(base::Contains(fx.Do("POST", std::string(p)).Body(), "git_off")) << p;
  }
  for (std::string_view path : {"resolve", "restore", "stash", "cherry-pick", "revert"}) {
    const int64_t before = gitrepo::treeWriteGeneration();
    (void)fx.Do("POST", "/workspaces/w1/git/" + std::string(path));
    // Each request lacks a body, yet the generation rises by exactly one: it counts the call, not
    // its success.
    EXPECT_EQ(gitrepo::treeWriteGeneration(), before + 1) << path;
  }
  // The counterpart: none of these four requests may move the counter, though GET stash shares its
  // pattern with the POST that does.
  const int64_t before = gitrepo::treeWriteGeneration();
  (void)fx.Do("GET", "/workspaces/w1/git/stash");
  (void)fx.Do("GET", "/workspaces/w1/git/status");
  (void)fx.Do("POST", "/workspaces/w1/git/checkout");
  (void)fx.Do("POST", "/workspaces/w1/git/branch/update");
  EXPECT_EQ(gitrepo::treeWriteGeneration(), before);
}

// A raw HTTP client on a socket, so the test controls the disconnect.
using net::testing::RawClient;

TEST(GitFeature, EventStreamOverHTTP) {
  Fixture fx;
  // Short enough for a ping to arrive within the 2 second wait below.
  githttp::setEventPingInterval(400ms);
  // Port 0 lets the system pick a free port.
  auto ln = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln) << ln.error().Message();
  const int port = ln->Port();
  net::Server server(fx.mux.AsHandler());
  auto [ctx, stop] = WithCancel(Context::Background());
  // The thread takes over the listener and serves until `stop` and `Close` below; its destructor
  // joins it.
  std::jthread serving([&, l = std::move(*ln)]() mutable { (void)server.Serve(ctx, std::move(l)); });

  // The count covers the whole process, so the test compares with this start value and not with
  // zero.
  const size_t watched = gitwatch::watchedRepos();
  {
    // The block ends the client's life, which drops the connection while the server keeps running.
    RawClient c(port);
    EXPECT_TRUE(c.Connected());
    EXPECT_TRUE(c.Send("GET /workspaces/w1/git/events HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Waiting for the ready line comes first, so that the subscription exists when the watcher
    // count is read.
    ASSERT_TRUE(c.ReadUntil("retry: 3000\n: ready\n\n", 5s)) << c.buffer();
    EXPECT_TRUE(base::Contains(c.buffer(), "text/event-stream"));
    EXPECT_EQ(gitwatch::watchedRepos(), watched + 1);
    fx.repo.Write("a.txt", "x\n");
    // Staging changes the index, which is what the "index" event reports.
    fx.repo.Git({"add", "a.txt"});
    ASSERT_TRUE(c.ReadUntil("data: {\"type\":\"index\",\"rev\":\"h:", 1s)) << c.buffer();
    ASSERT_TRUE(c.ReadUntil(": ping\n\n", 2s)) << c.buffer();
  }
  // The client went away: its subscription, and with it the watcher, goes.
  EXPECT_TRUE(testutil::Eventually([&] { return gitwatch::watchedRepos() == watched; }));

  {
    RawClient c(port);
    EXPECT_TRUE(c.Connected());
    EXPECT_TRUE(c.Send("POST /workspaces/w1/git/events HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
    EXPECT_TRUE(c.ReadUntil("405", 5s)) << c.buffer();
  }
  // The interval is shared by the process, so later tests need it back.
  githttp::setEventPingInterval(20s);
  stop();
  server.Close();
}

TEST(GitFeature, EventStreamOfAFolderThatIsNoRepository) {
  Fixture fx;
  // The folder itself remains, so the workspace is still found and the answer is 409, not 404.
  ASSERT_TRUE(base::RemoveAll(fx.repo.path() + "/.git"));
  auto w = fx.Do("GET", "/workspaces/w1/git/events");
  EXPECT_EQ(w.Code(), 409);
  EXPECT_EQ(w.Body(), "{\"error\":\"not_a_repo\",\"message\":\"" + fx.repo.path() + " is not a git repository\"}\n");
}

}  // namespace
}  // namespace qvl::features::git
