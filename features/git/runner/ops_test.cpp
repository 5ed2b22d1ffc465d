// The write and history routes of the git feature over a real repository
// with a local bare remote: each answer of the failure tables, and the
// write guard under concurrent requests.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "features/git/runner/git.hpp"
#include "features/git/runner/repo_port.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/server.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/forge/forge/accounts.hpp"
#include "runner/internal/forge/githttp/githttp.hpp"
#include "platform/testutil/descriptors.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/git/gitrepo/repo.hpp"
#include "runner/internal/git/gitrepo/status.hpp"
#include "runner/internal/git/gittest/gittest.hpp"
#include "features/git/runner/test_support.hpp"
#include "platform/runnerkit/busy.hpp"

namespace qvl::features::git {
namespace {

using namespace std::chrono_literals;

// The feature over its test repository, with changes pushed upstream.
struct Ops : TestRepo {
  // Another clone pushes a change of f.txt to main.
  void upstreamChange(const std::string& content) {
    // The clone sits beside the repository and is removed at the end, because git refuses to clone
    // into a directory that exists and is not empty; a second call can then use the same name
    // again.
    const std::string other = repo.Beside("other");
    gittest::RunGit(repo.Beside(""), {"clone", "-q", remote.path(), other});
    (void)base::WriteFileAtomic(other + "/f.txt", content, 0644);
    // `-a` stages tracked files only, so this works because f.txt is already on main; a file new
    // to the repository would leave nothing to commit.
    gittest::RunGit(other, {"commit", "-q", "-am", "upstream"});
    // Only the bare remote moves here. The tested repository still holds its old origin/main until
    // it fetches or pulls, so a local commit made after this call makes the two histories diverge.
    gittest::RunGit(other, {"push", "-q", "origin", "main"});
    (void)base::RemoveAll(other);
  }
};

// An answer without an "error" key reads as an empty string, so a comparison with an expected code
// fails with both values shown.
std::string err(const Ops::Answer& a) { return a.body.value("error", std::string()); }

// An account store kept in `home` holding one account, ann at `host`,
// signed in with `token`; null (and the test failed) when it cannot be added.
std::shared_ptr<forge::AccountStore> storeWithAnn(const testutil::TempDir& home, const std::string& host,
                                                  const std::string& token) {
  // Store and vault keep their files in the same directory, so `home` has to outlive the returned
  // store; callers declare it first.
  auto store = std::make_shared<forge::AccountStore>(home.path(), std::make_shared<forge::FileVault>(home.path()));
  forge::GitHubAccount a;
  a.host = host;
  a.login = "ann";
  auto added = store->Add(Context::Background(), token, a);
  if (!added) {
    // ADD_FAILURE marks the test failed without returning, as the fatal ASSERT macros cannot be
    // used in a function that returns a value. The caller's own ASSERT_TRUE(store) then ends the
    // test.
    ADD_FAILURE() << added.error().Message();
    return nullptr;
  }
  return store;
}

// A caller of one account handler of the git routes over `repo` with
// `store`: POSTs a body to `path` and gives the answer's status and body.
using AccountHandler = void (githttp::Handlers::*)(net::ResponseWriter&, net::Request&) const;
auto accountCall(const gittest::Repo& repo, std::shared_ptr<forge::AccountStore> store, std::string path,
                 AccountHandler handle) {
  // The handlers are held by a shared pointer that the returned lambda captures, so they live as
  // long as any copy of it. The directory is copied too and is answered for every request,
  // whatever workspace the path names.
  auto h = std::make_shared<githttp::Handlers>(
      [dir = repo.path()](net::ResponseWriter&, net::Request&) { return std::optional<std::string>(dir); });
  h->setAccountStore(std::move(store));
  // The handler is called directly, without a mux, so `path` is only what the request carries and
  // takes no part in choosing the handler.
  return [h, path = std::move(path), handle](const std::string& body) {
    net::Request r("POST", path);
    r.SetBody(body);
    net::ResponseRecorder w;
    ((*h).*handle)(w, r);
    return std::pair{w.Code(), w.Body()};
  };
}

TEST(GitOps, BadInputTable) {
  Ops o;
  // `key` names the body field that must hold `text`, since the routes differ: most refusals
  // explain themselves in "message", some in "output", and a few rows check the code in "error".
  // Values sit close to the accepted ones: "Rebase" fails only by its capital letter, 41 digits
  // are one more than a full SHA-1 hash, and a message of two spaces counts as none.
  struct Case {
    std::string method, path, body;
    int code;
    std::string key, text;
  } cases[] = {
      {"POST", "pull", "{\"mode\":\"squash\"}", 400, "message", "mode must be ff, merge or rebase"},
      {"POST", "merge", "not json", 400, "message", "invalid JSON body"},
      {"POST", "merge", "{\"action\":\"stop\"}", 400, "message", "action must be continue or abort"},
      {"POST", "merge", "{\"ref\":\"-x\"}", 400, "message", "ref must be a plain git ref (no leading dash, no whitespace)"},
      {"POST", "merge", "{\"ref\":\"main\",\"mode\":\"Rebase\"}", 400, "message", "mode must be merge or rebase"},
      {"POST", "merge", "{\"action\":\"abort\"}", 409, "output", "no merge or rebase in progress"},
      {"GET", "conflict?path=f.txt", "", 404, "message", "f.txt is not in conflict"},
      {"GET", "conflict?path=../x", "", 400, "error", "bad_request"},
      {"POST", "resolve", "{\"path\":\"f.txt\",\"take\":\"mine\"}", 400, "message", "take must be ours or theirs"},
      {"POST", "resolve", "{\"path\":\"f.txt\",\"content\":null}", 400, "message", "either take or content is required"},
      {"POST", "restore", "{\"paths\":[]}", 400, "message",
       "paths is required \u2014 rolling back everything must be said out loud"},
      {"POST", "stash", "{\"op\":\"pop\",\"ref\":\"1\"}", 400, "message", "ref must look like stash@{0}"},
      {"POST", "stash", "{\"op\":\"hide\"}", 400, "message", "op must be push, apply, pop or drop"},
      {"POST", "cherry-pick", "{\"hash\":\"" + std::string(41, '1') + "\"}", 400, "message", "hash must be a commit hash"},
      {"POST", "branch", "{\"op\":\"create\"}", 400, "message", "op and name are required"},
      {"POST", "branch", "{\"op\":\"explode\",\"name\":\"ok\"}", 400, "output", "op must be create, delete, rename or track"},
      {"POST", "tag", "{}", 400, "message", "name is required"},
      {"DELETE", "tag?name=nope", "", 409, "error", "tag_failed"},
      {"POST", "commit", "{\"message\":\"  \"}", 400, "message", "message is required"},
      {"POST", "commit", "{\"message\":\"m\",\"author\":{\"name\":\"-x\",\"email\":\"a@b\"}}", 400, "message",
       "author must be a plain name and email"},
      {"POST", "push", "{\"branch\":\"a:b\"}", 400, "message", "branch must be a plain branch name"},
      {"GET", "diff?staged=1&from=HEAD", "", 400, "message", "staged cannot be combined with a ref range"},
      {"GET", "diff?path=nowhere.txt", "", 404, "message", "nowhere.txt not found"},
      {"GET", "changes", "", 400, "message", "from: ref must be a plain git ref (no leading dash, no whitespace)"},
      {"GET", "show?ref=HEAD&path=gone.txt", "", 404, "message", "HEAD:gone.txt not found"},
  };
  // All rows run against one repository, in order, and each expects a refusal. A row that changed
  // the repository could alter the answers of the rows after it.
  for (const auto& c : cases) {
    auto a = o.Do(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.code) << c.path << " " << c.body << ": " << a.raw;
    EXPECT_EQ(a.body.value(c.key, std::string()), c.text) << c.path << " " << c.body << ": " << a.raw;
  }
  // Checked once after all rows: a route that raised the count and then returned early without
  // lowering it would leave it above zero here.
  EXPECT_EQ(o.jobs.value(), 0);
}

// Short of descriptors, a route that takes a path answers what it answers
// with room, or that it failed (5xx): never a refusal of the path, nor
// that the file is not there.
TEST(GitOps, OutOfDescriptorsAPathRouteFailsRatherThanRefuses) {
  Ops o;
  // Each once with room, which gives the answer to expect and goes every
  // way through once (failures too) before the descriptors run out.
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "diff?path=f.txt"},       {"GET", "show?ref=HEAD&path=f.txt"},
      {"GET", "conflict?path=f.txt"},   {"GET", "blame?path=f.txt"},
      {"GET", "diff?path=nowhere.txt"}, {"POST", "resolve"},
  };
  const std::string resolve = "{\"path\":\"f.txt\",\"take\":\"ours\"}";
  // Statuses with descriptors to spare, in the order of `routes`, so want[i] belongs to routes[i]
  // in the loop below.
  std::vector<int> want;
  for (const auto& [method, path] : routes) {
    want.push_back(o.Do(method, path, method == "POST" ? resolve : "").status);
  }
  // The directory does not exist, so this takes the failing way through a status call once while
  // there is still room.
  ASSERT_FALSE(gitrepo::statusOf(Context::Background(), o.repo.Beside("none")));
  size_t failed = 0;
  // Each value of `spare` lets a route get a little further before an open fails, so the shortage
  // strikes at different steps: 10 values over 6 routes make 60 requests.
  for (size_t spare = 0; spare < 10; ++spare) {
    for (size_t i = 0; i < routes.size(); ++i) {
      const auto& [method, path] = routes[i];
      // Both results are declared outside the block so that they can be checked after it, when the
      // shortage is over and a failure can be reported normally.
      TestRepo::Answer a;
      bool full = false;
      {
        // Lives for this single request; nothing else in the loop should run without descriptors.
        testutil::NoFreeDescriptors no_room(spare);
        full = no_room.Full();
        a = o.Do(method, path, method == "POST" ? resolve : "");
      }
      // If the descriptors were not really used up, the answer proves nothing, so the test stops.
      ASSERT_TRUE(full) << spare;
      if (a.status >= 500) {
        ++failed;
        continue;
      }
      // Below 500 the answer must be the one given with room. A route that answered 200 before may
      // not turn into 404 because an open failed for want of a descriptor.
      EXPECT_EQ(a.status, want[i]) << method << " " << path << " with " << spare << " to spare: " << a.raw;
    }
  }
  // Keeps the loop from passing emptily: if no request failed, the shortage never reached the
  // routes at all.
  EXPECT_GT(failed, 0u);
}

TEST(GitOps, FetchPullConflictAndMergeAbortContinue) {
  Ops o;
  EXPECT_EQ(o.Do("POST", "fetch").status, 200);
  // From the same starting commit, upstream and the local commit below each replace the content of
  // f.txt with a different line, so git cannot merge them by itself.
  o.upstreamChange("upstream\n");
  o.repo.Write("f.txt", "local\n");
  o.repo.Commit("local");
  // The spaces around the mode are deliberate: " merge " has to be accepted as merge.
  auto pull = o.Do("POST", "pull", "{\"mode\":\" merge \"}");
  EXPECT_EQ(pull.status, 409) << pull.raw;
  EXPECT_EQ(err(pull), "pull_conflict");
  EXPECT_EQ(pull.body.value("state", std::string()), "merge");
  EXPECT_EQ(pull.body["conflicts"].size(), 1u);
  // The pull stopped half way, with the merge still open in the repository, yet the job itself is
  // over and must no longer be counted.
  EXPECT_EQ(o.jobs.value(), 0);
  EXPECT_FALSE(gitrepo::currentOp(o.repo.path()));  // the guard was released

  auto view = o.Do("GET", "conflict?path=f.txt");
  ASSERT_EQ(view.status, 200) << view.raw;
  // "ours" is the side of the checked-out branch and "theirs" the side being merged in; the label
  // for ours is the branch name.
  EXPECT_EQ(view.body.value("ours", std::string()), "local\n");
  EXPECT_EQ(view.body.value("theirs", std::string()), "upstream\n");
  EXPECT_EQ(view.body.value("oursLabel", std::string()), "main");

  auto abort = o.Do("POST", "merge", "{\"action\":\"abort\"}");
  EXPECT_EQ(abort.status, 200) << abort.raw;
  EXPECT_EQ(abort.body.value("state", std::string()), "clean");

  // Abort brought back the local commit and kept the upstream one, so the same pull runs into the
  // same conflict and can be finished the other way this time.
  auto again = o.Do("POST", "pull", "{\"mode\":\"merge\"}");
  ASSERT_EQ(again.status, 409);
  // Sends the merged text itself instead of taking a side. The conflict list has to be empty
  // afterwards, since git will not conclude a merge while a path is unmerged.
  auto resolved = o.Do("POST", "resolve", "{\"path\":\"f.txt\",\"content\":\"both\\n\"}");
  ASSERT_EQ(resolved.status, 200) << resolved.raw;
  EXPECT_EQ(resolved.body["conflicts"].size(), 0u);
  auto cont = o.Do("POST", "merge", "{\"action\":\"continue\"}");
  EXPECT_EQ(cont.status, 200) << cont.raw;
  // %p prints the abbreviated parent hashes separated by spaces, so a space in the output means
  // more than one parent.
  EXPECT_EQ(o.repo.Git({"log", "-1", "--format=%p"}).find(' ') != std::string::npos, true);  // a merge commit
  EXPECT_GE(o.kicks.load(), 1);
}

TEST(GitOps, PullRefusalsAndAuthRequired) {
  Ops o;
  // A branch made from a local branch gets no upstream by default. The refusal shares status 409
  // with a real conflict, so the error code and the empty conflict list are what tell them apart.
  o.repo.Git({"checkout", "-q", "-b", "lonely"});
  auto refused = o.Do("POST", "pull", "");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(err(refused), "no_upstream");
  EXPECT_EQ(refused.body["conflicts"].size(), 0u);
  // Back on a branch that has an upstream; on "lonely" the pull below would be refused before it
  // contacted the forge.
  o.repo.Git({"checkout", "-q", "main"});

  // A forge on loopback that asks for credentials nobody gives.
  net::Mux forge;
  ASSERT_TRUE(forge.Handle("/", [](net::ResponseWriter& w, net::Request&) {
    w.Header().Set("WWW-Authenticate", "Basic realm=\"forge\"");
    w.WriteHeader(401);
  }));
  // Port 0 lets the system pick a free port, so the URL can only be built once the socket listens.
  // From then on connections can queue, and the test need not wait for the serving thread to
  // start.
  auto ln = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  const std::string url = "http://127.0.0.1:" + std::to_string(ln->Port()) + "/owner/repo.git";
  net::Server server(forge.AsHandler());
  auto [ctx, stop] = WithCancel(Context::Background());
  // Declared after the server and the context it refers to, so it is joined before they are
  // destroyed. The lambda owns the listener and is mutable so that it can move it on into Serve.
  std::jthread serving([&, l = std::move(*ln)]() mutable { (void)server.Serve(ctx, std::move(l)); });
  o.repo.Git({"remote", "set-url", "origin", url});
  auto push = o.Do("POST", "push", "");
  EXPECT_EQ(push.status, 409);
  EXPECT_EQ(err(push), "auth_required") << push.raw;
  auto pull = o.Do("POST", "pull", "");
  EXPECT_EQ(pull.status, 409);
  EXPECT_EQ(err(pull), "auth_required") << pull.raw;
  // The same missing credentials give a different code here: push and pull say auth_required,
  // while fetch reports fetch_failed.
  auto fetch = o.Do("POST", "fetch", "");
  EXPECT_EQ(fetch.status, 409);
  EXPECT_EQ(err(fetch), "fetch_failed") << fetch.raw;
  // Serving has to end before the scope does, or the join in the jthread destructor would wait for
  // it. The checks since the thread started are EXPECTs, which do not return early, so this point
  // is reached.
  stop();
  server.Close();
}

TEST(GitOps, CommitPushAndHistory) {
  Ops o;
  o.repo.Write("g.txt", "new\n");
  // Names the new, untracked g.txt in "paths", so the commit has to pick it up without a separate
  // staging step.
  auto commit = o.Do("POST", "commit", "{\"message\":\"add g\",\"paths\":[\"g.txt\"],\"only\":true}");
  ASSERT_EQ(commit.status, 200) << commit.raw;
  EXPECT_EQ(commit.body.value("hash", std::string()), o.repo.Git({"rev-parse", "--short", "HEAD"}));
  auto out = o.Do("GET", "outgoing");
  // One commit is on main but not on origin/main; after the push below the same list must be
  // empty.
  EXPECT_EQ(out.body["commits"].size(), 1u);
  auto push = o.Do("POST", "push", "not json");  // a body that does not decode is a plain push
  ASSERT_EQ(push.status, 200) << push.raw;
  EXPECT_EQ(o.Do("GET", "outgoing").body["commits"].size(), 0u);

  // The history is two commits, the one the repository started with and "add g". Asking for far
  // more than exist still answers 200 with just those two.
  auto log = o.Do("GET", "log?n=501");
  ASSERT_EQ(log.status, 200);
  EXPECT_EQ(log.body["commits"].size(), 2u);
  EXPECT_EQ(o.Do("GET", "trail").body["trail"].size(), 2u);
  auto branches = o.Do("GET", "branches");
  EXPECT_EQ(branches.body.value("current", std::string()), "main");
  // An exact match, so an extra entry such as origin/HEAD would fail it.
  EXPECT_EQ(base::Marshal(branches.body["remotes"]), "[\"origin/main\"]");
  // The range holds only "add g", which touched one file.
  auto changes = o.Do("GET", "changes?from=HEAD~1&to=HEAD");
  ASSERT_EQ(changes.status, 200) << changes.raw;
  EXPECT_EQ(changes.body["changes"].size(), 1u);
  auto show = o.Do("GET", "show?ref=HEAD&path=g.txt");
  EXPECT_EQ(show.body.value("content", std::string()), "new\n");
  o.repo.Write("new.txt", "fresh\n");
  // Plain `git diff` says nothing about an untracked file; the route has to show its content as
  // added lines.
  auto diff = o.Do("GET", "diff?path=new.txt");
  EXPECT_TRUE(base::Contains(diff.body.value("diff", std::string()), "+fresh"));
}

TEST(GitOps, StashCherryPickRevertBranchTagRestore) {
  Ops o;
  o.repo.Write("f.txt", "dirty\n");
  o.repo.Write("u.txt", "untracked\n");
  // A blank message is accepted for a stash, unlike for a commit, where it is refused.
  auto push = o.Do("POST", "stash", "{\"op\":\"push\",\"message\":\"  \"}");
  ASSERT_EQ(push.status, 200) << push.raw;
  EXPECT_FALSE(base::Exists(o.repo.path() + "/u.txt"));  // untracked stashed by default
  auto list = o.Do("GET", "stash");
  ASSERT_EQ(list.body["stashes"].size(), 1u);
  // The stash turns the original f.txt into "dirty" while this commit turns it into "conflicting",
  // so popping has two different changes to the same line.
  o.repo.Write("f.txt", "conflicting\n");
  o.repo.Commit("conflicting");
  auto pop = o.Do("POST", "stash", "{\"op\":\"pop\",\"ref\":\"stash@{0}\"}");
  EXPECT_EQ(pop.status, 409) << pop.raw;
  EXPECT_EQ(err(pop), "stash_conflict");
  o.repo.Git({"checkout", "-q", "--", "."}, false);
  // The failed pop leaves f.txt unmerged, and git refuses a plain checkout of an unmerged path.
  // The hard reset clears that state, without which the switch to another branch below would fail.
  o.repo.Git({"reset", "-q", "--hard"});

  o.repo.Git({"checkout", "-q", "-b", "side"});
  o.repo.Write("side.txt", "s\n");
  const std::string pick = o.repo.Commit("on side");
  o.repo.Git({"checkout", "-q", "main"});
  // Ten digits of the hash, in upper case and padded with spaces: the route has to accept an
  // abbreviated hash however it is typed or pasted.
  auto cp = o.Do("POST", "cherry-pick", "{\"hash\":\"  " + base::ToUpper(pick.substr(0, 10)) + " \"}");
  EXPECT_EQ(cp.status, 200) << cp.raw;
  EXPECT_TRUE(base::Exists(o.repo.path() + "/side.txt"));
  // HEAD is now the commit that the cherry-pick put on main, so reverting it must take side.txt
  // away again.
  const std::string head = o.repo.Git({"rev-parse", "HEAD"});
  auto rv = o.Do("POST", "revert", "{\"hash\":\"" + head + "\"}");
  EXPECT_EQ(rv.status, 200) << rv.raw;
  EXPECT_FALSE(base::Exists(o.repo.path() + "/side.txt"));

  EXPECT_EQ(o.Do("POST", "branch", "{\"op\":\"create\",\"name\":\"b1\",\"ref\":\"origin/main\"}").status, 200);
  EXPECT_EQ(o.Do("POST", "branch", "{\"op\":\"delete\",\"name\":\"b1\",\"force\":true}").status, 200);
  auto bad = o.Do("POST", "branch", "{\"op\":\"create\",\"name\":\"a b\"}");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body.value("output", std::string()), "ref must be a plain git ref (no leading dash, no whitespace)");
  EXPECT_EQ(o.Do("POST", "tag", "{\"name\":\"v1\",\"message\":\"one\"}").status, 200);
  EXPECT_EQ(o.Do("DELETE", "tag?name=v1").status, 200);

  // f.txt is tracked and n.txt is not, so restoring means putting back the old content of one and
  // removing the other. Both count, hence 2, and the empty status at the end proves that neither
  // is left over.
  o.repo.Write("f.txt", "changed\n");
  o.repo.Write("n.txt", "new\n");
  auto restore = o.Do("POST", "restore", "{\"paths\":[\"f.txt\",\"n.txt\"]}");
  EXPECT_EQ(restore.status, 200);
  EXPECT_EQ(restore.raw, "{\"restored\":2}\n");
  EXPECT_EQ(o.repo.Git({"status", "--porcelain"}), "");
}

TEST(GitOps, InteractiveRebaseRoute) {
  Ops o;
  // Hashes from oldest to newest: c[0] is "one", c[2] is "three", and HEAD~3 is the commit below
  // all of them.
  std::vector<std::string> c;
  for (const char* n : {"one", "two", "three"}) {
    o.repo.Write(std::string(n) + ".txt", "x\n");
    c.push_back(o.repo.Commit(n));
  }
  // A fixup folds into the entry before it, and the first entry has none.
  auto bad = o.Do("POST", "rebase", "{\"base\":\"HEAD~3\",\"plan\":[{\"hash\":\"" + c[0] + "\",\"action\":\"fixup\"}]}");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body.value("message", std::string()), "the first commit in the plan has nothing to squash into");
  EXPECT_EQ(o.Do("POST", "rebase", "nope").status, 400);
  // Reorders, folds and drops in one plan: "three" is picked first, "one" is squashed into it and
  // "two" goes away. One commit is left on top of the base, so the count below is 1 + 1 = 2.
  auto ok = o.Do("POST", "rebase",
                 "{\"base\":\"HEAD~3\",\"plan\":[{\"hash\":\"" + c[2] + "\",\"action\":\"pick\"},{\"hash\":\"" + c[0] +
                     "\",\"action\":\"squash\"},{\"hash\":\"" + c[1] + "\",\"action\":\"drop\"}]}");
  ASSERT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(ok.body.value("state", std::string()), "clean");
  EXPECT_EQ(o.repo.Git({"rev-list", "--count", "HEAD"}), "2");
  EXPECT_EQ(o.jobs.value(), 0);

  // Swapping two commits that touch one line stops on a conflict.
  o.repo.Write("f.txt", "1\n");
  const std::string a = o.repo.Commit("a");
  o.repo.Write("f.txt", "2\n");
  const std::string b = o.repo.Commit("b");
  // `b` changes "1" to "2", but replayed first it meets a base where f.txt does not hold "1" yet,
  // so the very first pick conflicts.
  auto stop = o.Do("POST", "rebase",
                   "{\"base\":\"HEAD~2\",\"plan\":[{\"hash\":\"" + b + "\",\"action\":\"pick\"},{\"hash\":\"" + a +
                       "\",\"action\":\"pick\"}]}");
  EXPECT_EQ(stop.status, 409) << stop.raw;
  EXPECT_EQ(err(stop), "rebase_conflict");
  EXPECT_EQ(stop.body.value("state", std::string()), "rebase");
  // The merge route ends a stopped rebase as well, and HEAD must be back on `b`, the tip from
  // before the rebase.
  auto abort = o.Do("POST", "merge", "{\"action\":\"abort\"}");
  EXPECT_EQ(abort.status, 200) << abort.raw;
  EXPECT_EQ(o.repo.Git({"rev-parse", "HEAD"}), b);
}

TEST(GitOps, ReviewSettingsAndTheReviewAfterPush) {
  Ops o;
  const std::string gitignore = o.repo.path() + "/.gitignore";
  auto get = o.Do("GET", "review/settings");
  EXPECT_EQ(get.raw, "{\"onPush\":false,\"shared\":true}\n");
  // Both values are stored as sent; `shared` is answered from .gitignore,
  // which the settings never touch.
  auto put = o.Do("PUT", "review/settings", "{\"onPush\":true,\"shared\":false}");
  // "shared" was sent as false but comes back true, because there is no .gitignore that hides the
  // directory.
  EXPECT_EQ(put.raw, "{\"onPush\":true,\"shared\":true}\n");
  EXPECT_FALSE(base::ReadFile(gitignore)) << "the settings created .gitignore";
  // The file keeps the value that was sent, so it can disagree with the answer. The comparison is
  // exact, including indentation and the final newline.
  EXPECT_EQ(*base::ReadFile(o.repo.path() + "/.quorvel/review.json"), "{\n  \"onPush\": true,\n  \"shared\": false\n}\n");
  EXPECT_EQ(o.Do("GET", "review/settings").raw, "{\"onPush\":true,\"shared\":true}\n");
  // A PUT replaces the settings as a whole: "onPush" was true, is left out here, and falls back to
  // false.
  EXPECT_EQ(o.Do("PUT", "review/settings", "{\"shared\":true}").raw, "{\"onPush\":false,\"shared\":true}\n");
  EXPECT_FALSE(base::ReadFile(gitignore));

  struct Case {
    std::string lines;
    bool shared;
  };
  // The directory counts as not shared only when a whole line, with outer spaces ignored, is
  // .quorvel with or without a final slash. A leading slash, a pattern below the directory or a
  // comment line leaves the answer at true.
  for (const auto& c : std::vector<Case>{{"node_modules/\n  .quorvel/  \n", false},
                                         {".quorvel", false},
                                         {"/.quorvel/\n", true},
                                         {".quorvel/*\n", true},
                                         {"# .quorvel/\nbuild\n", true}}) {
    ASSERT_TRUE(base::WriteFileAtomic(gitignore, c.lines, 0644));
    const std::string want = c.shared ? "true" : "false";
    // "onPush" is false at the start of every round: the last PUT before the loop left it out, and
    // each round ends by putting an empty object.
    EXPECT_EQ(o.Do("GET", "review/settings").raw, "{\"onPush\":false,\"shared\":" + want + "}\n") << c.lines;
    EXPECT_EQ(o.Do("PUT", "review/settings", "{\"onPush\":true,\"shared\":true}").raw,
              "{\"onPush\":true,\"shared\":" + want + "}\n")
        << c.lines;
    EXPECT_EQ(*base::ReadFile(gitignore), c.lines) << "the settings changed .gitignore";
    (void)o.Do("PUT", "review/settings", "{}");
  }
  // Text that is no JSON, JSON that is no object and a field of the wrong type must all get the
  // same refusal.
  for (const std::string& bad : {std::string("x"), std::string("[]"), std::string("{\"onPush\":\"yes\"}")}) {
    auto r = o.Do("PUT", "review/settings", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_TRUE(base::Contains(r.raw, "invalid JSON body")) << r.raw;
  }
  EXPECT_EQ(o.Do("POST", "review/settings").status, 405);
}

TEST(GitOps, AccountBindWithoutAStore) {
  Ops o;
  // Without an account store the answer is 503, so a caller can tell this apart from an account
  // that is not found, which is 404.
  auto a = o.Do("POST", "account", "{\"accountId\":\"x\"}");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(err(a), "accounts_unavailable");
}

TEST(GitOps, AccountBindWithAStore) {
  gittest::Repo repo;
  testutil::TempDir home;
  auto store = storeWithAnn(home, "github.com", "t");
  ASSERT_TRUE(store);
  auto call = accountCall(repo, store, "/workspaces/w1/git/account", &githttp::Handlers::handleGitAccountBind);
  EXPECT_EQ(call("{\"accountId\":\"github.com:ann\"}").first, 409);  // no remote yet
  repo.Git({"remote", "add", "origin", "https://github.com/o/r.git"});
  EXPECT_EQ(call("{\"accountId\":\"github.com:ann\"}"),
            (std::pair<int, std::string>{200, "{\"status\":\"ok\",\"repo\":\"github.com/o/r\"}\n"}));
  EXPECT_EQ(call("{\"accountId\":\"github.com:bob\"}").first, 404);
  EXPECT_EQ(call("nope").first, 400);
  // Asks the store itself, to show that the binding was recorded there and not just reported. The
  // source "pinned" says the account was chosen explicitly for this remote.
  EXPECT_EQ(store->accountFor(Context::Background(), nullptr, forge::remoteInfoOf(Context::Background(), repo.path()))
                ->source,
            "pinned");
}

TEST(GitOps, AccountExportStoresOrFailsPlainly) {
  gittest::Repo repo;
  testutil::TempDir home;
  // Cuts git off from the global and system configuration of the machine. Otherwise a credential
  // helper set up there could receive the test token, and the first call would not fail as
  // expected.
  testutil::ScopedEnv env;
  env.Set("GIT_CONFIG_GLOBAL", home.sub("gitconfig"));  // no helper anywhere
  env.Set("GIT_CONFIG_NOSYSTEM", "1");
  auto store = storeWithAnn(home, "git.example", "tok-export");
  ASSERT_TRUE(store);
  auto call =
      accountCall(repo, store, "/workspaces/w1/git/account/export", &githttp::Handlers::handleGitAccountExport);
  const std::string body = "{\"accountId\":\"git.example:ann\"}";
  auto none = call(body);
  EXPECT_EQ(none.first, 500);
  EXPECT_TRUE(base::Contains(none.second, "\"export_failed\"")) << none.second;
  EXPECT_TRUE(base::Contains(none.second, "nothing was stored")) << none.second;

  // A helper that keeps nothing is a failure too.
  repo.Git({"config", "credential.helper", "nonexistent-helper"});
  // git carries on when a configured helper cannot be run, so a missing helper is easy to mistake
  // for success. The expected text differs from the case above, where no helper was configured.
  auto bogus = call(body);
  EXPECT_EQ(bogus.first, 500) << bogus.second;
  EXPECT_TRUE(base::Contains(bogus.second, "did not keep the token")) << bogus.second;

  const std::string file = home.sub("creds");
  // --replace-all puts this helper in place of the bogus one. git's "store" helper writes plain
  // text to the given file, which lets the test read back what was saved.
  repo.Git({"config", "--replace-all", "credential.helper", "store --file=" + file});
  auto ok = call(body);
  ASSERT_EQ(ok.first, 200) << ok.second;
  EXPECT_TRUE(base::Contains(ok.second, "git outside Quorvel now signs in to git.example as ann"));
  // The token belongs in the helper's file and must not appear in the answer.
  EXPECT_FALSE(base::Contains(ok.second, "tok-export"));
  EXPECT_TRUE(base::Contains(*base::ReadFile(file), "tok-export"));  // the helper has it
  EXPECT_EQ(call("{\"accountId\":\"x\"}").first, 404);
}

TEST(GitOps, ConcurrentWritesNeverInterleave) {
  Ops o;
  // Two branches ahead of main; a hook that marks the start and end of every
  // ref update, slowly, so that two unguarded merges would overlap.
  for (const char* b : {"b1", "b2"}) {
    // Both branches start at main and add different files, so the merges succeed in either order:
    // the first can simply move main forward, the second has to join two histories.
    o.repo.Git({"checkout", "-q", "-b", b, "main"});
    o.repo.Write(std::string(b) + ".txt", "x\n");
    o.repo.Commit(b);
  }
  o.repo.Git({"checkout", "-q", "main"});
  // Log and hooks are kept beside the repository, where they cannot show up as untracked files in
  // it.
  const std::string log = o.repo.Beside("hook.log");
  const std::string hooks = o.repo.Beside("hooks");
  ASSERT_TRUE(base::MkdirAll(hooks, 0755));
  // git runs this hook several times for one ref update, with the stage as its first argument.
  // Reacting to "prepared" alone gives one start and end pair per update. The file must be
  // executable, or git ignores it.
  ASSERT_TRUE(base::WriteFileAtomic(hooks + "/reference-transaction",
                                    "#!/bin/sh\n[ \"$1\" = prepared ] || exit 0\necho start >> " + log +
                                        "\nsleep 0.3\necho end >> " + log + "\n",
                                    0755));
  // Set only after the branches are built, so that their commits leave no lines in the log.
  o.repo.Git({"config", "core.hooksPath", hooks});
  // Each thread writes its own element, so no lock is needed; the block below joins both threads
  // before the codes are read.
  std::vector<int> codes(2);
  {
    std::jthread a([&] { codes[0] = o.Do("POST", "merge", "{\"ref\":\"b1\"}").status; });
    std::jthread b([&] { codes[1] = o.Do("POST", "merge", "{\"ref\":\"b2\"}").status; });
  }
  // Both must succeed: the later request has to wait for its turn and not be turned away.
  EXPECT_EQ(codes, (std::vector<int>{200, 200}));
  auto text = base::ReadFile(log);
  ASSERT_TRUE(text);
  // Every start is followed by its end before the next start.
  const auto lines = base::Split(base::TrimSpace(*text), "\n");
  // Two merges with at least one ref update each, and two lines per update, make at least four
  // lines.
  ASSERT_GE(lines.size(), 4u);
  // Reads the log in pairs. Overlapping merges would give start, start, end, end, and the second
  // line would then fail as "start" where "end" is expected.
  for (size_t i = 0; i + 1 < lines.size(); i += 2) {
    EXPECT_EQ(lines[i], "start") << *text;
    EXPECT_EQ(lines[i + 1], "end") << *text;
  }
  EXPECT_EQ(o.jobs.value(), 0);
}

// The remote routes are served through the repository port: the switch,
// the check over the local remote, the description with the account of
// the store the runner handed the port, and a refused login.
TEST(GitFeatureRemote, RoutesReachTheRemoteHandlers) {
  testutil::TempDir home("git-remote-accounts-");
  auto store = storeWithAnn(home, "forge.example", "tok");
  ASSERT_TRUE(store);
  gittest::Repo repo;
  TestHost host;
  host.repo = repo.path();
  net::Mux mux;
  // Both callbacks capture by reference, so `host` and `store` must outlive the port and the mux;
  // they are declared before them. The second callback is how the handlers get their account
  // store.
  auto port = NewGitRepoPort([&](net::ResponseWriter& w, net::Request& r) { return host.WorkspaceDir(w, r); },
                             [&](githttp::Handlers& h) { h.setAccountStore(store); });
  // Registers the routes on a real mux, so the calls below also test paths and methods, which
  // accountCall bypasses.
  ASSERT_TRUE(New(nullptr, port).Routes(mux, host));
  auto call = [&](std::string method, std::string path, std::string body = "") {
    net::Request r(std::move(method), path);
    if (!body.empty()) r.SetBody(std::move(body));
    net::ResponseRecorder w;
    mux.ServeHTTP(w, r);
    return std::pair{w.Code(), w.Body()};
  };
  auto [added, added_body] = call("POST", "/workspaces/w1/git/remote", R"({"url":"git@forge.example:owner/repo.git"})");
  EXPECT_EQ(added, 200) << added_body;
  auto [switched, switched_body] = call("POST", "/workspaces/w1/git/remote", R"({"protocol":"https"})");
  EXPECT_EQ(switched, 200) << switched_body;
  EXPECT_EQ(repo.Git({"remote", "get-url", "origin"}), "https://forge.example/owner/repo.git");
  // A login that contains "@" would bring a second host name into the ssh address, so it is
  // refused as a bad request.
  auto [refused, refused_body] =
      call("POST", "/workspaces/w1/git/remote", R"({"protocol":"ssh","user":"x@evil.example"})");
  EXPECT_EQ(refused, 400);
  EXPECT_TRUE(base::Contains(refused_body, "\"bad_request\"")) << refused_body;
  auto [got, got_body] = call("GET", "/workspaces/w1/git/remote");
  EXPECT_EQ(got, 200);
  // "only" means that ann was picked as the single account for this host; nothing was bound here,
  // or the source would be "pinned".
  EXPECT_TRUE(base::Contains(got_body, "\"accountSource\":\"only\"")) << got_body;
  // The host does not serve a workspace w2, so the request ends with 404.
  auto [missing, missing_body] = call("POST", "/workspaces/w2/git/remote/check");
  EXPECT_EQ(missing, 404) << missing_body;
}

}  // namespace
}  // namespace qvl::features::git
