// The pull-request, git access and token sign-in routes against real git
// repositories whose remotes name loopback HTTPS forges (a CA the test
// makes), speaking GitHub's and Forgejo's REST shapes.
#include "runner/internal/forge/forgehttp/forge_routes.hpp"

#include <gtest/gtest.h>

#include <map>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/forge/forge/accounts.hpp"
#include "runner/internal/forge/forge/client.hpp"
#include "runner/internal/forge/forge/device.hpp"
#include "runner/internal/forge/forge/json_forge_test.hpp"
#include "runner/internal/forge/forge/pulls.hpp"
#include "runner/internal/git/gittest/gittest.hpp"

namespace qvl::forgehttp {
namespace {

using base::Json;
using forge::testing::JsonForge;
using FR = forge::testing::Reply;
using forge::testing::SeenRequest;

// Passed to the store and vault calls that the tests make directly, outside any request.
const Context kBg = Context::Background();

// A forge scripted by target: "METHOD target" → reply, per token; anything
// else 404. Forgejo's version probe is always answered.
struct Script {
  // Held by on() and answer(), so a reply can be scripted while the forge may be answering a
  // request.
  std::mutex mu;
  // The target in a key includes its query exactly as sent, so a parameter that is missing,
  // reordered or encoded differently ends in a 404. Scripting a key a second time replaces its
  // reply.
  std::map<std::string, FR> replies;
  // The tokens the forge knows; others get 401.
  std::vector<std::string> tokens = {"tok-ann"};
  void on(const std::string& key, int status, std::string body,
          std::vector<std::pair<std::string, std::string>> headers = {}) {
    std::lock_guard lock(mu);
    replies[key] = FR::Of(status, std::move(body), std::move(headers));
  }
  // The same for one token only: "token METHOD target".
  void onFor(const std::string& token, const std::string& key, int status, std::string body,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    // Only puts the token in front of the key, as in "tok-bob GET /api/repos/owner/repo"; answer()
    // looks for that longer key first.
    on(token + " " + key, status, std::move(body), std::move(headers));
  }
  FR answer(const SeenRequest& r) {
    // Stands before the token check, so the probe gets its 200 without an Authorization header or
    // with a token the forge does not know.
    if (r.target == "/api/v1/version") return FR::Of(200, "{\"version\":\"9.0.0\"}");
    std::lock_guard lock(mu);
    const std::string auth = r.header("authorization");
    std::string token;
    // Both header forms are accepted here, "Bearer" as sent to GitHub and "token" as sent to
    // Forgejo. Tests that care which one was used check the recorded request.
    for (const auto& t : tokens) {
      if (auth == "Bearer " + t || auth == "token " + t) token = t;
    }
    if (token.empty()) return FR::Of(401, "{\"message\":\"Bad credentials\"}");
    // A reply for this token wins over the shared one, so two accounts can get different answers
    // for the same repository.
    if (auto own = replies.find(token + " " + r.method + " " + r.target); own != replies.end()) return own->second;
    auto it = replies.find(r.method + " " + r.target);
    // This is also how a repository hidden from a token is played: the test scripts nothing for
    // it, and the routes turn the 404 into no_access.
    if (it == replies.end()) return FR::Of(404, "{\"message\":\"Not Found\"}");
    return it->second;
  }
};

struct Answer {
  int code = 0;
  std::string body;
  // Stays at its default when the body does not parse as JSON; `body` still has the text for the
  // failure message.
  Json json;
};

// The order of the members matters, because they are built from top to bottom and destroyed in
// reverse: forge_ needs ca_ and calls into script_, store_ needs dir_, and handlers_ takes a copy
// of store_.
class ForgeRoutes : public ::testing::Test {
 protected:
  ForgeRoutes() {
    forge_.trust();
    // The ssh answers depend on the key files under HOME. An empty folder keeps the machine's own
    // keys out, so the ssh test can expect no key first and then exactly the one it wrote.
    env_.Set("HOME", home_.path());
  }
  void asGitHub() { forge_.actAsGitHub(); }
  std::string api() const { return forge_.base() + (github_ ? "/api" : "/api/v1"); }
  // git refuses to add a second origin, so a test calls this once and then moves the remote with
  // set-url, or removes it before calling again.
  void remote(const std::string& url) { repo_.Git({"remote", "add", "origin", url}); }
  // The ".git" ending belongs to the address only; the scripted API paths name the repository as
  // owner/repo.
  std::string httpsRemote() const { return "https://" + forge_.host() + "/owner/repo.git"; }
  // An account for the forge's host with `token` in the vault.
  forge::GitHubAccount addAccount(const std::string& login, const std::string& token) {
    forge::GitHubAccount a;
    a.host = forge_.host();
    a.login = login;
    // Adding a login that is already there replaces its token, which the refusal test uses to go
    // from an unknown token to a good one. The account returned carries the id that the store
    // knows it by.
    auto r = store_->Add(kBg, token, a);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : a;
  }

  // Runs the handler directly on a recorder, with no router in between. The path of `target` is
  // therefore free, and many tests send "/x", but its query is still read. What a router would
  // take from the path has to come in through `number`.
  Answer call(void (ForgeHandlers::*op)(net::ResponseWriter&, net::Request&) const, std::string method,
              std::string target, std::string body = "", std::string number = "") {
    net::Request req{method, target};
    req.SetBody(std::move(body));
    if (!number.empty()) req.SetPathValue("number", number);
    net::ResponseRecorder w;
    (handlers_.*op)(w, req);
    Answer out{.code = w.Code(), .body = w.Body(), .json = {}};
    if (auto j = base::Unmarshal(w.Body())) out.json = std::move(*j);
    // The tokens that the scripted forge accepts all begin with "tok-", so this one check watches
    // each answer made through call() for a leaked token, in successes and refusals alike.
    EXPECT_FALSE(base::Contains(w.Body(), "tok-")) << "a token in an answer: " << w.Body();
    return out;
  }
  // Gives "" for a missing field and for one that is not a string, so an expected "" does not tell
  // an absent field from an empty one.
  static std::string str(const Json& j, std::string_view key) {
    const Json* v = j.find(key);
    return v != nullptr && v->is_string() ? v->as_string() : "";
  }

  testutil::TempDir dir_{"forge-routes-"};
  testutil::TempDir home_{"forge-home-"};
  testutil::ScopedEnv env_;
  forge::testing::TestCA ca_ = forge::testing::MakeTestCA(dir_);
  Script script_;
  JsonForge forge_{ca_, [this](const SeenRequest& r) { return script_.answer(r); }};
  bool github_ = false;
  gittest::Repo repo_;
  // The store and its vault share a folder, but the token belongs in the vault alone: the last
  // test reads the store's own file and expects no "tok-" in it.
  std::shared_ptr<forge::AccountStore> store_ =
      std::make_shared<forge::AccountStore>(dir_.sub("product"), std::make_shared<forge::FileVault>(dir_.sub("product")));
  // Answers each request with the same working copy, so the workspace id in a target has no effect
  // and an unknown workspace is not covered here.
  ForgeHandlers handlers_{[this](net::ResponseWriter&, net::Request&) { return std::optional<std::string>(repo_.path()); },
                          store_};
};

// Short names for the handlers, in the pointer form that call() takes.
constexpr auto kPulls = &ForgeHandlers::handleGitPulls;
constexpr auto kComments = &ForgeHandlers::handleGitPullComments;
constexpr auto kReview = &ForgeHandlers::handleGitPullReview;
constexpr auto kAccess = &ForgeHandlers::handleGitAccess;
constexpr auto kAuth = &ForgeHandlers::handleGitAuth;

// One pull request in a shape that serves both forges. `n` fills the number, the page address, the
// head commit and the day, so pull 4 has the commit "sha4", and `n` must stay a single digit to
// keep the date valid. Title and head go in unescaped, so neither may hold a quote.
std::string pull(int n, std::string_view title, std::string_view state, std::string_view head, bool merged = false) {
  return fmt::format(
      R"({{"number":{},"title":"{}","state":"{}","draft":false,"html_url":"https://x/{}","merged":{},)"
      R"("merged_at":null,"head":{{"ref":"{}","sha":"sha{}"}},"base":{{"ref":"main"}},"user":{{"login":"ann"}},)"
      R"("updated_at":"2026-01-0{}T00:00:00Z"}})",
      n, title, state, n, merged ? "true" : "false", head, n, n);
}

// The steps build on each other: the repository reply gives the default base for listing and
// creating, and pull 4, once scripted, supplies the commit for the comments and reviews further
// down.
TEST_F(ForgeRoutes, GitHubPullsListCreateCommentAndReview) {
  github_ = true;
  asGitHub();
  remote(httpsRemote());
  addAccount("ann", "tok-ann");
  const std::string repo = "/api/repos/owner/repo";
  script_.on("GET " + repo, 200, R"({"default_branch":"main"})");
  // On GitHub the branch filter is part of the query, written as owner:branch. A request without
  // it would match no key and the listing would fail.
  script_.on("GET " + repo + "/pulls?state=all&per_page=20&sort=updated&direction=desc&head=owner:feat", 200,
             "[" + pull(3, "Open one", "open", "feat") + "," + pull(2, "Merged one", "closed", "feat", true) + "]");
  // Only the commit of the open pull has a status reply. Pull 2 is closed, so its commit sha2 must
  // not turn up in any target.
  script_.on("GET " + repo + "/commits/sha3/status", 200, R"({"state":"success","total_count":2})");
  Answer list = call(kPulls, "GET", "/workspaces/w/git/pulls?head=feat");
  ASSERT_EQ(list.code, 200) << list.body;
  EXPECT_EQ(str(list.json, "base"), "main");
  ASSERT_EQ(list.json["pulls"].size(), 2u);
  EXPECT_EQ(str(list.json["pulls"][0], "checks"), "success");
  EXPECT_EQ(str(list.json["pulls"][1], "state"), "merged");
  EXPECT_FALSE(list.json["pulls"][1].contains("checks"));  // closed: never asked
  for (const auto& t : forge_.targets()) EXPECT_FALSE(base::Contains(t, "sha2")) << t;
  for (const auto& s : forge_.seen()) {
    // The version probe is left out of the check; each other request must carry the stored
    // account's token.
    if (s.target != "/api/v1/version") {
      EXPECT_EQ(s.header("authorization"), "Bearer tok-ann");
    }
  }

  // A branch name is one query value to GitHub: its '+' is no blank and its
  // '&' starts no filter of its own.
  forge_.clear();
  script_.on("GET " + repo + "/pulls?state=all&per_page=20&sort=updated&direction=desc&head=owner:fix%2Bx%26state%3Dopen",
             200, "[" + pull(7, "Plus", "closed", "fix+x&state=open") + "]");
  // The runner decodes head to fix+x&state=open and must encode it again before sending. Sent raw,
  // it would give a different target, which has no reply.
  Answer plus = call(kPulls, "GET", "/workspaces/w/git/pulls?head=fix%2Bx%26state%3Dopen");
  ASSERT_EQ(plus.code, 200) << plus.body;
  ASSERT_EQ(plus.json["pulls"].size(), 1u);
  EXPECT_EQ(plus.json["pulls"][0]["number"].as_int(), 7);

  // Head equal to the default base is refused before any write.
  forge_.clear();
  // The body names no base, so the default branch main from the repository reply is used, and main
  // into main is refused.
  Answer same = call(kPulls, "POST", "/workspaces/w/git/pulls", R"({"title":"T","head":"main"})");
  EXPECT_EQ(same.code, 400);
  EXPECT_EQ(str(same.json, "message"), "a pull request cannot go from main into itself");
  // The record was cleared just before the call, so it holds only this call's requests: reading
  // the repository is fine, creating is not.
  for (const auto& s : forge_.seen()) EXPECT_NE(s.method, "POST");
  // git allows no branch name with a leading dash. Creating has no reply yet, so a request that
  // reached the forge would come back as a 404 and not as this 400.
  EXPECT_EQ(call(kPulls, "POST", "/workspaces/w/git/pulls", R"({"title":"T","head":"-x"})").code, 400);
  script_.on("POST " + repo + "/pulls", 201, pull(4, "New", "open", "feat"));
  Answer made = call(kPulls, "POST", "/workspaces/w/git/pulls", R"({"title":" New ","head":"feat","body":" b "})");
  ASSERT_EQ(made.code, 200) << made.body;
  EXPECT_EQ(made.json["number"].as_int(), 4);
  auto sent = base::Unmarshal(forge_.seen().back().body);
  ASSERT_TRUE(sent);
  // The title is trimmed while the body keeps its blanks, the missing base is filled with main,
  // and draft is sent even when it is false.
  EXPECT_EQ(base::Marshal(*sent), R"({"title":"New","body":" b ","head":"feat","base":"main","draft":false})");
  // Replaces the 201 under the same key. The forge's 422 is to come out as a 409, with the text of
  // its first error joined to the general message by a colon.
  script_.on("POST " + repo + "/pulls", 422,
             R"({"message":"Validation Failed","errors":[{"message":"A pull request already exists for owner:feat."}]})");
  Answer dup = call(kPulls, "POST", "/workspaces/w/git/pulls", R"({"title":"New","head":"feat"})");
  EXPECT_EQ(dup.code, 409);
  EXPECT_EQ(str(dup.json, "error"), "pr_failed");
  EXPECT_EQ(str(dup.json, "message"), "Validation Failed: A pull request already exists for owner:feat.");

  // Comments: an outdated one has line 0; a new one needs a file and a line
  // inside the working copy; a reply needs neither.
  script_.on("GET " + repo + "/pulls/4/comments?per_page=100", 200,
             R"([{"id":9,"path":"a.go","line":null,"body":"old","user":{"login":"bo"},"in_reply_to_id":0},)"
             R"({"id":10,"path":"a.go","line":3,"body":"re","user":{"login":"ann"},"in_reply_to_id":9}])");
  Answer comments = call(kComments, "GET", "/x", "", "4");
  ASSERT_EQ(comments.code, 200) << comments.body;
  EXPECT_TRUE(comments.json["comments"][0]["outdated"].as_bool());
  EXPECT_EQ(comments.json["comments"][1]["inReplyTo"].as_int(), 9);
  EXPECT_FALSE(comments.json["comments"][1].contains("outdated"));
  EXPECT_EQ(call(kComments, "GET", "/x", "", "0").code, 400);
  EXPECT_EQ(call(kComments, "GET", "/x", "", "4x").code, 400);
  // A path that climbs out of the working copy is refused with 400. No reply for posting a comment
  // is scripted at this point, so passing it on would give a different status.
  EXPECT_EQ(call(kComments, "POST", "/x", R"({"body":"hi","path":"../etc/passwd","line":1})", "4").code, 400);
  Answer no_line = call(kComments, "POST", "/x", R"({"body":"hi","path":"a.go"})", "4");
  EXPECT_EQ(str(no_line.json, "message"), "a new comment needs a file and a line");
  // A new comment must name the commit it belongs to. The route reads the pull first and takes its
  // head, which is why "sha4" appears in the body sent below.
  script_.on("GET " + repo + "/pulls/4", 200, pull(4, "New", "open", "feat"));
  script_.on("POST " + repo + "/pulls/4/comments", 201, R"({"id":11,"path":"a.go","line":2,"body":"hi"})");
  ASSERT_EQ(call(kComments, "POST", "/x", R"({"body":" hi ","path":"a.go","line":2})", "4").code, 200);
  EXPECT_EQ(forge_.seen().back().body, R"({"body":"hi","path":"a.go","line":2,"side":"RIGHT","commit_id":"sha4"})");
  // A reply takes its place from the comment it answers, so neither path, line, side nor commit is
  // sent with it.
  ASSERT_EQ(call(kComments, "POST", "/x", R"({"body":"yes","inReplyTo":11})", "4").code, 200);
  EXPECT_EQ(forge_.seen().back().body, R"({"body":"yes","in_reply_to":11})");

  // Reviews.
  script_.on("POST " + repo + "/pulls/4/reviews", 200, "{}");
  // Asking for changes needs a text, while the approval below passes without one and is sent with
  // an empty body.
  Answer wordless = call(kReview, "POST", "/x", R"({"event":"request_changes"})", "4");
  EXPECT_EQ(wordless.code, 400);
  EXPECT_EQ(str(wordless.json, "message"), "say why \u2014 a verdict without a word is not a review");
  EXPECT_EQ(call(kReview, "POST", "/x", R"({"event":"merge"})", "4").code, 400);
  // A line comment that has text but no file refuses the whole review; it is not dropped silently.
  EXPECT_EQ(call(kReview, "POST", "/x", R"({"event":"comment","comments":[{"body":"x","line":1}]})", "4").code, 400);
  ASSERT_EQ(call(kReview, "POST", "/x", R"({"event":"approve"})", "4").code, 200);
  EXPECT_EQ(forge_.seen().back().body, R"({"event":"APPROVE","body":""})");
  Answer lines = call(kReview, "POST", "/x",
                      R"({"event":"comment","comments":[{"path":"a","line":1,"side":"left","body":" l "},)"
                      R"({"path":"b","line":2,"side":"both","body":"r"},{"path":"","line":0,"body":"  "}]})",
                      "4");
  ASSERT_EQ(lines.code, 200) << lines.body;
  EXPECT_TRUE(lines.json["ok"].as_bool());
  EXPECT_EQ(forge_.seen().back().body,
            R"({"event":"COMMENT","body":"","commit_id":"sha4","comments":[{"path":"a","line":1,"side":"LEFT","body":"l"},)"
            R"({"path":"b","line":2,"side":"RIGHT","body":"r"}]})");
}

// asGitHub() is not called, so the forge is recognised as Forgejo: other API paths, another
// Authorization form, and drafts that exist only as a title prefix.
TEST_F(ForgeRoutes, ForgejoFiltersHeadsOnTheRunnerAndMarksDraftsWithWIP) {
  remote(httpsRemote());
  addAccount("ann", "tok-ann");
  const std::string repo = "/api/v1/repos/owner/repo";
  // The target has no head filter, so the forge returns both pulls. The runner keeps the one whose
  // head is feat.
  script_.on("GET " + repo + "/pulls?state=all&per_page=20&sort=updated&direction=desc", 200,
             "[" + pull(5, "WIP: Other", "open", "other") + "," + pull(4, "Mine", "closed", "feat") + "]");
  Answer list = call(kPulls, "GET", "/x?head=feat");
  ASSERT_EQ(list.code, 200) << list.body;
  ASSERT_EQ(list.json["pulls"].size(), 1u);
  EXPECT_EQ(list.json["pulls"][0]["number"].as_int(), 4);
  EXPECT_EQ(str(list.json, "base"), "");  // the repository answer is missing
  EXPECT_EQ(forge_.seen().back().header("authorization"), "token tok-ann");
  script_.on("POST " + repo + "/pulls", 201, pull(6, "WIP: Draft it", "open", "feat"));
  // Both spellings must reach the forge with exactly one marker. On the way back the marker is cut
  // from the title and turned into draft, although the reply itself says draft is false.
  for (const std::string title : {"Draft it", "WIP: Draft it"}) {
    Answer made = call(kPulls, "POST", "/x",
                       R"({"title":")" + title + R"(","head":"feat","base":"main","draft":true})");
    ASSERT_EQ(made.code, 200) << made.body;
    EXPECT_EQ(str(made.json, "title"), "Draft it");
    EXPECT_TRUE(made.json["draft"].as_bool());
    auto sent = base::Unmarshal(forge_.seen().back().body);
    ASSERT_TRUE(sent);
    EXPECT_EQ(str(*sent, "title"), "WIP: Draft it");
  }
}

// Walks from the outermost obstacle inwards: no usable remote, a path that is not owner/repo, no
// account, an account without its token, a rejected token, and last a repository that the token
// cannot see.
TEST_F(ForgeRoutes, PullRequestRefusalsMapToTheirAnswers) {
  // A local path is no remote.
  remote(repo_.Beside("elsewhere"));
  Answer local = call(kPulls, "GET", "/x");
  EXPECT_EQ(local.code, 409);
  EXPECT_EQ(str(local.json, "message"), "this repository has no remote");
  repo_.Git({"remote", "set-url", "origin", "https://" + forge_.host() + "/one-part"});
  Answer shape = call(kPulls, "GET", "/x");
  EXPECT_EQ(shape.code, 501);
  EXPECT_EQ(str(shape.json, "error"), "no_forge");
  repo_.Git({"remote", "set-url", "origin", httpsRemote()});
  Answer none = call(kPulls, "GET", "/x");
  EXPECT_EQ(none.code, 401);
  EXPECT_EQ(str(none.json, "message"), "no GitHub account for this repository");
  // The stored account's token went missing: it needs a new sign-in, and
  // no ambient token is tried for it.
  forge::GitHubAccount a = addAccount("ann", "tok-ann");
  // Deletes only the token and leaves the account in the store, as when a vault entry is lost.
  ASSERT_TRUE(store_->vault().Delete(kBg, a.host, a.login));
  bool ambient_asked = false;
  // Offers a token the forge would accept, so falling back to it would change the answer from 401
  // and set the flag.
  forge::setAmbientTokenLookup([&](const Context&, std::string_view, std::string_view) {
    ambient_asked = true;
    return std::pair<std::string, std::string>{"tok-ann", "gh"};
  });
  EXPECT_EQ(call(kPulls, "GET", "/x").code, 401);
  EXPECT_FALSE(ambient_asked);
  EXPECT_TRUE((*store_->List())[0].needsSignIn);
  // The lookup outlives this test and refers to its local flag, so it must be taken out before the
  // test returns.
  forge::setAmbientTokenLookup(nullptr);
  // A refused token and a repository the token does not see.
  (void)addAccount("ann", "tok-old");
  Answer refused = call(kPulls, "GET", "/x");
  EXPECT_EQ(refused.code, 401);
  EXPECT_EQ(str(refused.json, "message"), "github rejected this token");
  (void)addAccount("ann", "tok-ann");
  // The token is good now, but the repository has no scripted reply, and the forge's 404 becomes a
  // 403 with no_access.
  Answer hidden = call(kPulls, "GET", "/x");
  EXPECT_EQ(hidden.code, 403);
  EXPECT_EQ(str(hidden.json, "error"), "no_access");
}

// The number is checked before anything else is asked: no account or
// forge is needed for these answers. A number too long to add up is
// refused like any other that is not one.
TEST_F(ForgeRoutes, PullRequestNumbersThatAreNotOneAreRefused) {
  // The limit is eighteen digits. The first long number has nineteen and would still fit in 64
  // bits; the next does not fit; the last is ten times 2^64, which would wrap around to exactly 0.
  for (const char* bad : {"0", "-1", "x", "4x", "1000000000000000000", "99999999999999999999", "184467440737095516160"}) {
    for (auto op : {kComments, kReview}) {
      // The body has no event, which a review needs, yet the message is about the number: that
      // check comes first.
      Answer a = call(op, "POST", "/x", R"({"body":"b"})", bad);
      EXPECT_EQ(a.code, 400) << bad;
      EXPECT_EQ(str(a.json, "message"), "pull request number must be a positive integer") << bad;
    }
  }
  // Eighteen digits are a number: the answer comes from the repository,
  // which has no remote here.
  Answer longest = call(kComments, "POST", "/x", R"({"body":"b"})", "999999999999999999");
  EXPECT_EQ(longest.code, 409) << longest.body;
  EXPECT_EQ(str(longest.json, "message"), "this repository has no remote");
}

TEST_F(ForgeRoutes, AccessAnswerForSSHAddresses) {
  asGitHub();
  Answer bad = call(kAccess, "POST", "/git/access", R"({"gitUrl":"https://)" + forge_.host() + R"(/a/b/c"})");
  EXPECT_EQ(bad.code, 400);
  EXPECT_EQ(str(bad.json, "error"), "bad_url");
  EXPECT_EQ(call(kAccess, "POST", "/git/access", R"({"gitUrl":"git@h.example:one"})").code, 400);
  EXPECT_EQ(call(kAccess, "POST", "/git/access", "{").code, 400);
  // The host is put in lower case and ".git" is cut off, while owner and repository keep their
  // spelling.
  Answer ssh = call(kAccess, "POST", "/git/access", R"({"gitUrl":"git@GitHub.example:Owner/Repo.git"})");
  ASSERT_EQ(ssh.code, 200) << ssh.body;
  EXPECT_EQ(str(ssh.json, "protocol"), "ssh");
  EXPECT_EQ(str(ssh.json, "repo"), "Owner/Repo");
  EXPECT_EQ(str(ssh.json, "state"), "needs_ssh_key");
  EXPECT_EQ(str(ssh.json, "host"), "github.example");
  EXPECT_EQ(str(ssh.json, "addKeyUrl"), "https://github.example/settings/ssh/new");
  EXPECT_FALSE(ssh.json.contains("sshKeys"));
  ASSERT_TRUE(base::MkdirAll(home_.sub(".ssh"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(home_.sub(".ssh/id_ed25519.pub"), "ssh-ed25519 AAAAC3Nz me@here\n", 0644));
  // The other ssh spelling, with a scheme and a port. One public key file in HOME is enough to
  // change the state from needs_ssh_key to ready.
  Answer ready = call(kAccess, "POST", "/git/access", R"({"gitUrl":"ssh://git@github.example:22/o/r.git"})");
  EXPECT_EQ(str(ready.json, "state"), "ready");
  EXPECT_EQ(ready.json["sshKeys"].size(), 1u);
}

TEST_F(ForgeRoutes, AccessAnswerForHTTPSAddresses) {
  github_ = true;
  asGitHub();
  const std::string url = "https://" + forge_.host() + "/owner/repo";
  // Unknown forge: the token pages, no lookup; a token has nowhere to go.
  Answer unknown = call(kAccess, "POST", "/git/access", R"({"gitUrl":"https://gitlab.invalid/o/r"})");
  ASSERT_EQ(unknown.code, 200) << unknown.body;
  EXPECT_EQ(str(unknown.json, "state"), "needs_token");
  EXPECT_TRUE(base::HasPrefix(str(unknown.json, "tokenUrl"), "https://gitlab.invalid/-/user_settings/"));
  EXPECT_FALSE(unknown.json.contains("fineGrainedUrl"));
  Answer nowhere = call(kAccess, "POST", "/git/access", R"({"gitUrl":"https://gitlab.invalid/o/r","token":"tok-x"})");
  EXPECT_EQ(nowhere.code, 400);
  EXPECT_EQ(str(nowhere.json, "error"), "unsupported_host");
  // A login in the address: refused without a token, ignored with one.
  const std::string with_login = "https://ann@" + forge_.host() + "/owner/repo";
  EXPECT_EQ(str(call(kAccess, "POST", "/git/access", R"({"gitUrl":")" + with_login + R"("})").json, "error"),
            "bad_url");
  // Two signed-in accounts: the first by login needs single sign-on, the
  // second sees the repository and is bound to it.
  script_.tokens = {"tok-amy", "tok-bob", "tok-new", "tok-blind"};
  (void)addAccount("amy", "tok-amy");
  forge::GitHubAccount bob = addAccount("bob", "tok-bob");
  // The refusal for amy must not end the search: the accounts are tried in turn, and bob's 200
  // decides the answer.
  script_.onFor("tok-amy", "GET /api/repos/owner/repo", 403, "{}",
                {{"X-GitHub-SSO", "required; url=https://sso.example/amy"}});
  script_.onFor("tok-bob", "GET /api/repos/owner/repo", 200, "{}");
  Answer found = call(kAccess, "POST", "/git/access", R"({"gitUrl":")" + url + R"("})");
  ASSERT_EQ(found.code, 200) << found.body;
  EXPECT_EQ(str(found.json, "state"), "ready");
  EXPECT_EQ(str(found.json["account"], "login"), "bob");
  EXPECT_EQ(str(found.json, "fineGrainedUrl"), "https://" + forge_.host() + "/settings/personal-access-tokens/new");
  // The binding is kept in the store's file as host/owner/repo pointing to the account's id, so
  // the next lookup can start from bob.
  EXPECT_TRUE(base::Contains(*base::ReadFile(store_->path()), "\"" + forge_.host() + "/owner/repo\": \"" + bob.id));
  // Only the single sign-on account left: that state, with its page.
  ASSERT_TRUE(store_->Remove(kBg, bob.id));
  Answer sso = call(kAccess, "POST", "/git/access", R"({"gitUrl":")" + url + R"("})");
  EXPECT_EQ(str(sso.json, "state"), "sso_required");
  EXPECT_EQ(str(sso.json, "ssoUrl"), "https://sso.example/amy");
  EXPECT_EQ(str(sso.json, "message"), "Your organization asks to authorize the sign in of amy for single sign-on.");

  // A pasted token the forge rejects adds no account.
  const size_t before = store_->List()->size();
  // Blanks around the token are trimmed, and the login in the address does not matter here. The
  // 401 comes from the forge, which does not know this token.
  Answer rejected = call(kAccess, "POST", "/git/access", R"({"gitUrl":")" + with_login + R"(","token":" tok-gone "})");
  EXPECT_EQ(rejected.code, 401);
  EXPECT_EQ(str(rejected.json, "error"), "bad_token");
  EXPECT_EQ(store_->List()->size(), before);
  EXPECT_EQ(call(kAccess, "POST", "/git/access", R"({"gitUrl":")" + url + R"(","token":"a\nb"})").code, 400);
  // One that works but does not see the repository is kept all the same.
  script_.on("GET /api/user", 200, R"({"id":5,"login":"cat","email":"c@x"})");
  // The shared user reply names the login, cat, but this token has no repository reply. The
  // account is stored before that verdict, so the count grows by one.
  Answer blind = call(kAccess, "POST", "/git/access", R"({"gitUrl":")" + url + R"(","token":"tok-blind"})");
  ASSERT_EQ(blind.code, 200) << blind.body;
  EXPECT_EQ(str(blind.json, "state"), "no_access");
  EXPECT_EQ(str(blind.json["account"], "login"), "cat");
  EXPECT_EQ(store_->List()->size(), before + 1);
  EXPECT_EQ(*store_->vault().Get(kBg, forge_.host(), "cat"), "tok-blind");
  // And one that sees it is bound.
  script_.onFor("tok-new", "GET /api/user", 200, R"({"id":6,"login":"dan"})");
  script_.onFor("tok-new", "GET /api/repos/owner/repo", 200, "{}");
  Answer works = call(kAccess, "POST", "/git/access", R"({"gitUrl":")" + url + R"(","token":"tok-new"})");
  EXPECT_EQ(str(works.json, "state"), "ready");
  EXPECT_TRUE(base::Contains(*base::ReadFile(store_->path()), forge_.host() + ":dan"));
}

TEST_F(ForgeRoutes, TokenSignInRefusalsInOrder) {
  struct Case {
    std::string remote;  // empty: none
    std::string body;
    int status;
    std::string code;
    std::string message;
  };
  const std::string host = forge_.host();
  // Each case gets past the checks of those before it and fails the next one. The first three have
  // no remote either, yet answer 400, which shows that the body is judged before the repository.
  // The password in the unreadable address must be cut out of the message.
  const Case cases[] = {
      {"", "nope", 400, "bad_request", "invalid JSON body"},
      {"", R"({"token":"  "})", 400, "bad_request", "token is required"},
      {"", R"({"token":"a\nb"})", 400, "bad_request", "token: must be a single line"},
      {"", R"({"token":"t"})", 409, "no_remote", "This repo has no remote to sign in to."},
      {"git@" + host + ":o/r.git", R"({"token":"t"})", 409, "not_https",
       "The remote speaks ssh \u2014 switch it to https to use a token, or add an ssh key."},
      {"https://ann:hunter2@/o/r", R"({"token":"t"})", 409, "unsupported_remote",
       "Cannot read a host out of https://ann@/o/r."},
      {"https://nothing.invalid/o/r", R"({"token":"t"})", 409, "unsupported_host",
       "nothing.invalid does not answer like GitHub, Forgejo or Gitea, so this token has nowhere to go. Check the "
       "address, or use ssh for this remote."},
      {"https://" + host + "/o/r", R"({"token":"tok-unknown"})", 401, "bad_token", host + " did not accept this token."},
  };
  for (const Case& c : cases) {
    // In the first round there is no origin to remove, so this command is allowed to fail.
    repo_.Git({"remote", "remove", "origin"}, false);
    if (!c.remote.empty()) remote(c.remote);
    Answer a = call(kAuth, "POST", "/workspaces/w/git/auth", c.body);
    EXPECT_EQ(a.code, c.status) << c.body << " " << a.body;
    EXPECT_EQ(str(a.json, "error"), c.code) << a.body;
    EXPECT_EQ(str(a.json, "message"), c.message) << a.body;
    EXPECT_FALSE(base::Contains(a.body, "hunter2"));
  }
  // None of the refusals may leave an account behind, not even the one where the forge was asked.
  EXPECT_TRUE(store_->List()->empty());
  // Without an account store there is nowhere to keep a token, and sign-in answers 503. call() is
  // tied to handlers_, so this request is built by hand.
  ForgeHandlers bare([this](net::ResponseWriter&, net::Request&) { return std::optional<std::string>(repo_.path()); },
                     nullptr);
  repo_.Git({"remote", "set-url", "origin", httpsRemote()});
  net::Request req{"POST", "/x"};
  req.SetBody(R"({"token":"tok-ann"})");
  net::ResponseRecorder w;
  bare.handleGitAuth(w, req);
  EXPECT_EQ(w.Code(), 503);
}

TEST_F(ForgeRoutes, TokenSignInStoresTheAccountAndSaysWhyItDoesNotFit) {
  github_ = true;
  asGitHub();
  remote(httpsRemote());
  script_.tokens = {"tok-ann", "tok-sso", "tok-all"};
  // The scopes header lists no "repo", which is what brings up the scope warning below. The
  // organizations in the next reply end up in the sentence of the answer.
  script_.on("GET /api/user", 200, R"({"id":1,"login":"ann","name":"Ann"})", {{"X-OAuth-Scopes", "read:org, user:email"}});
  script_.on("GET /api/user/orgs?per_page=100", 200, R"([{"login":"acme"},{"login":"beta"}])");
  // Valid, but blind to the private repository: stored, not pinned.
  Answer blind = call(kAuth, "POST", "/x", "{\"token\":\"tok-ann\\n\"}");
  ASSERT_EQ(blind.code, 200) << blind.body;
  // The status is 200 because the token was valid and the account was stored; ok and code tell
  // that it does not fit this repository.
  EXPECT_FALSE(blind.json["ok"].as_bool());
  EXPECT_EQ(str(blind.json, "code"), "no_access");
  EXPECT_EQ(str(blind.json, "output"),
            "ann does not see owner/repo. Either the account has no access, or the token was issued without it. It "
            "belongs to: acme, beta.");
  EXPECT_EQ(str(blind.json, "warning"), forge::kRepoScopeWarning);
  EXPECT_EQ(str(blind.json, "vault"), "file");
  EXPECT_EQ(str(blind.json["account"], "gitName"), "Ann");
  EXPECT_EQ(str(blind.json["remote"], "host"), forge_.host());
  // No binding is written for a repository that the account cannot see.
  EXPECT_FALSE(base::Contains(*base::ReadFile(store_->path()), "owner/repo"));
  // Single sign-on not granted.
  script_.onFor("tok-sso", "GET /api/user", 200, R"({"id":2,"login":"sam"})");
  script_.onFor("tok-sso", "GET /api/repos/owner/repo", 403, "{}", {{"X-GitHub-SSO", "required; url=https://sso/x"}});
  Answer sso = call(kAuth, "POST", "/x", R"({"token":"tok-sso"})");
  EXPECT_EQ(str(sso.json, "code"), "sso_required");
  EXPECT_TRUE(base::HasSuffix(str(sso.json, "output"), "Authorize it here and try again: https://sso/x"));
  EXPECT_EQ(str(sso.json, "warning"), "");  // no scopes reported: no warning
  // Sees it: ok, pinned.
  script_.onFor("tok-all", "GET /api/user", 200, R"({"id":3,"login":"al"})", {{"X-OAuth-Scopes", "repo"}});
  script_.onFor("tok-all", "GET /api/repos/owner/repo", 200, "{}");
  Answer ok = call(kAuth, "POST", "/x", R"({"token":"tok-all"})");
  EXPECT_TRUE(ok.json["ok"].as_bool());
  EXPECT_EQ(str(ok.json, "code"), "");
  EXPECT_TRUE(base::Contains(*base::ReadFile(store_->path()), forge_.host() + "/owner/repo"));
  // A path that is not owner/repository: ok, pinned to host/path all the same.
  repo_.Git({"remote", "set-url", "origin", "https://" + forge_.host() + "/group/sub/repo.git"});
  // Three path parts name no owner/repository that could be asked about, so no reply is scripted
  // and the sign-in still counts as ok.
  Answer deep = call(kAuth, "POST", "/x", R"({"token":"tok-all"})");
  EXPECT_TRUE(deep.json["ok"].as_bool());
  EXPECT_TRUE(base::Contains(*base::ReadFile(store_->path()), forge_.host() + "/group/sub/repo"));
  EXPECT_FALSE(base::Contains(*base::ReadFile(store_->path()), "tok-"));
}

}  // namespace
}  // namespace qvl::forgehttp
