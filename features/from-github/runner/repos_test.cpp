// Repository creation and the owners list over a port whose GitHub door
// and approvals book are test doubles: the book's three answers, the
// endpoint chosen for an owner, GitHub's refusals, and the door's list.
#include "features/from-github/runner/repos.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "features/from-github/runner/github_port.hpp"
#include "platform/base/json.hpp"

namespace qvl::features::from_github {
namespace {

const Context kReposCtx = Context::Background();

// Records requests and approval questions in call order and answers from what the test has set.
// The records let a test prove that something was not sent as well as that it was.
struct FakePort : Port {
  // Answers by "METHOD path"; a missing entry is a transport failure.
  std::map<std::string, SendAnswer> answers;
  std::vector<std::string> sent;
  // Runs in step with `sent`, with an empty string for a request that had no body.
  std::vector<std::string> sentBodies;
  // Allows by default, so the tests about GitHub's answers need not set up the book.
  GateAnswer gate = allowAll();
  static GateAnswer allowAll() {
    GateAnswer g;
    g.outcome = "allow";
    return g;
  }
  // Each question joined as action|target|project|risk|session, so one comparison checks every
  // argument and its place.
  std::vector<std::string> gates;

  SendAnswer GitHubSend(const Context&, std::string_view method, std::string_view path,
                        const std::optional<base::Json>& body) override {
    // The query string is part of the key, so an answer for the memberships must be stored under
    // the full path with `?state=active&per_page=100`.
    const std::string key = std::string(method) + " " + std::string(path);
    // Recorded before the lookup, so a request that goes on to fail is counted too.
    sent.push_back(key);
    sentBodies.push_back(body ? base::Marshal(*body) : "");
    auto it = answers.find(key);
    if (it == answers.end()) {
      SendAnswer a = sendFailed(Error("connection refused"));
      // Leaves both `error` and `sent` set, so code that looked at `sent` alone would take this
      // failure for an answer from GitHub.
      a.sent = true;
      return a;
    }
    return it->second;
  }
  GateAnswer Gate(std::string_view action, std::string_view target, std::string_view project, std::string_view risk,
                  std::string_view session) override {
    gates.push_back(std::string(action) + "|" + std::string(target) + "|" + std::string(project) + "|" +
                    std::string(risk) + "|" + std::string(session));
    return gate;
  }
};

// An answer that arrived, whatever its status: `ok(500, "{}")` is a GitHub failure over a working
// connection.
SendAnswer ok(int status, std::string body) {
  SendAnswer a;
  a.status = status;
  a.body = std::move(body);
  a.sent = true;
  return a;
}
// The same 403 without the link would be reported as not_allowed.
SendAnswer ssoAnswer(std::string url) {
  SendAnswer a = ok(403, "{}");
  a.ssoURL = std::move(url);
  return a;
}
// The defaults let a denial give just an outcome and a reason, while a question also fills in the
// id, the text and the expiry.
GateAnswer book(std::string outcome, std::string reason = "", std::string id = "", std::string question = "",
                int64_t expires = 0) {
  GateAnswer g;
  g.outcome = std::move(outcome);
  g.reason = std::move(reason);
  g.askID = std::move(id);
  g.question = std::move(question);
  g.expiresAt = expires;
  return g;
}

// The owner is acme even in tests that name no owner, which shows that the reply copies GitHub's
// answer and not the request.
const std::string kMade =
    R"({"full_name":"acme/tool","name":"tool","private":true,"html_url":"https://w/acme/tool",)"
    R"("clone_url":"https://w/acme/tool.git","default_branch":"main","owner":{"login":"acme"}})";

// One port goes through ask, deny, a failing book and allow. Its records add up across the steps,
// so an empty `sent` speaks for all the steps before it.
TEST(RepoCreate, TheBookAsksAllowsOrDeniesBeforeAnythingIsSent) {
  FakePort p;
  // The expiry is too large for 32 bits, so the comparison below also shows that it is carried at
  // full width.
  p.gate = book("ask", "", "a1", "May it?", 1700000000000);
  // The spaces around the name and the session must be gone when the question reaches the book.
  auto asked = createRepoReply(p, kReposCtx, R"({"name":" tool ","session":" s1 "})", nullptr);
  EXPECT_EQ(asked.status, 202);
  EXPECT_EQ(base::Marshal(asked.body),
            R"({"state":"ask","ask":{"id":"a1","question":"May it?","expiresAt":1700000000000}})");
  EXPECT_EQ(p.gates.back(), "network|make the private GitHub repository tool in your account||send|s1");
  p.gate = book("deny", "not today");
  auto denied = createRepoReply(p, kReposCtx, R"({"name":"tool","owner":"acme","private":false})", nullptr);
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(base::Marshal(denied.body), R"({"state":"denied","reason":"not today"})");
  // `private` false changes both the wording of the question and its risk; the absent session
  // leaves the last part empty.
  EXPECT_EQ(p.gates.back(), "network|make the public GitHub repository tool in acme||public|");
  EXPECT_TRUE(p.sent.empty());
  // A book that cannot be asked: nothing is made, and the failure is heard.
  p.gate = gateFailed(Error("the approvals book is not open on this runner"));
  std::string heard;
  auto closed = createRepoReply(p, kReposCtx, R"({"name":"tool"})", [&](const Error& e) { heard = e.Message(); });
  EXPECT_EQ(closed.status, 503);
  EXPECT_EQ(closed.body["error"].as_string(), "gate_unavailable");
  EXPECT_EQ(heard, "the approvals book is not open on this runner");
  EXPECT_TRUE(p.sent.empty());

  p.gate = book("allow");
  // No owner is named, so the login is not asked for and the POST is the only answer needed.
  p.answers["POST /user/repos"] = ok(201, kMade);
  auto made = createRepoReply(p, kReposCtx, R"({"name":"tool"})", nullptr);
  EXPECT_EQ(made.status, 201);
  EXPECT_EQ(base::Marshal(made.body),
            R"({"state":"created","repo":{"fullName":"acme/tool","owner":"acme","name":"tool","private":true,)"
            R"("htmlUrl":"https://w/acme/tool","cloneUrl":"https://w/acme/tool.git","defaultBranch":"main"}})");
  // The request left `private` out, yet true is sent, so the choice is not left to GitHub's own
  // default.
  EXPECT_EQ(p.sentBodies.back(), R"({"name":"tool","private":true,"auto_init":false})");
}

// The answer to `GET /user` decides between the personal and the organisation endpoint. Only the
// expected endpoint has an answer, so a POST to the other one fails as a transport error and shows
// up as 502 instead of 201.
TEST(RepoCreate, TheOwnerChoosesTheEndpoint) {
  struct Case {
    std::string owner;
    // With no value, `GET /user` has no answer: it goes unasked when the owner is empty and is a
    // transport failure when the owner is acme.
    std::optional<SendAnswer> me;
    std::string endpoint;
  } cases[] = {
      {"", std::nullopt, "POST /user/repos"},
      {"Ann", ok(200, R"({"login":"ann"})"), "POST /user/repos"},
      {"acme", ok(200, R"({"login":"ann"})"), "POST /orgs/acme/repos"},
      {"acme", ok(200, "not json"), "POST /user/repos"},
      {"acme", ok(500, "{}"), "POST /orgs/acme/repos"},
      {"acme", std::nullopt, "POST /orgs/acme/repos"},  // the question fails
  };
  for (const auto& c : cases) {
    FakePort p;
    if (c.me) p.answers["GET /user"] = *c.me;
    p.answers[c.endpoint] = ok(201, kMade);
    auto r = createRepoReply(p, kReposCtx, R"({"name":"tool","owner":")" + c.owner + R"("})", nullptr);
    EXPECT_EQ(r.status, 201) << c.owner << " " << base::Marshal(r.body);
    // The POST is the last request, after any `GET /user`, so the last record is the endpoint
    // chosen.
    EXPECT_EQ(p.sent.back(), c.endpoint) << c.owner;
  }
}

// The first table holds input that is refused before the book is asked; the second holds GitHub's
// answers to a POST that the book allowed.
TEST(RepoCreate, RefusalsOfTheInputAndOfGitHub) {
  struct Bad {
    std::string body;
    int status;
    std::string code, message;
  } bad[] = {
      {"[1]", 400, "bad_request", "send a name, and an owner if it is not you"},
      {R"({"name":"x","private":"no"})", 400, "bad_request", "send a name, and an owner if it is not you"},
      {R"({"name":"   "})", 400, "bad_name", "give the repository a name"},
      {R"({"name":".."})", 400, "bad_name", "pick a name with letters or digits"},
      {R"({"name":"tool.GIT"})", 400, "bad_name", "leave .git off the end of the name"},
      {R"({"name":"a b"})", 400, "bad_name", "use letters, digits, dot, dash or underscore, up to 100 of them"},
      {R"({"name":")" + std::string(101, 'a') + R"("})", 400, "bad_name",
       "use letters, digits, dot, dash or underscore, up to 100 of them"},
      {R"({"name":"x","owner":"-acme"})", 400, "bad_owner", "that is not a GitHub account or organization name"},
      {R"({"name":"x","owner":")" + std::string(40, 'o') + R"("})", 400, "bad_owner",
       "that is not a GitHub account or organization name"},
  };
  for (const auto& b : bad) {
    FakePort p;
    auto r = createRepoReply(p, kReposCtx, b.body, nullptr);
    EXPECT_EQ(r.status, b.status) << b.body;
    // The whole body is compared as text, so an extra field would fail the test too.
    EXPECT_EQ(base::Marshal(r.body), base::Marshal(base::Json{{"error", b.code}, {"message", b.message}})) << b.body;
    // Refused input must not raise a question, or a person could approve a repository that cannot
    // be made.
    EXPECT_TRUE(p.gates.empty()) << b.body;
  }
  // Together with the 40-letter owner in the table this pins the limit from both sides.
  EXPECT_TRUE(ownerNameOK(std::string(39, 'o')));

  // `made` is GitHub's answer and `status` is the reply's, and the two can differ: 404 becomes
  // 403, 422 becomes 409 or 400, and a 201 without a clone URL becomes 502.
  struct Answer {
    std::string owner;
    SendAnswer made;
    int status;
    std::string code, message;
  } answers[] = {
      {"", SendAnswer{}, 401, "not_signed_in", "Sign in to GitHub on this machine first."},
      {"", ssoAnswer("https://sso"), 403, "sso_required",
       "your account asks to authorize this sign in for single sign-on."},
      {"", ok(401, "{}"), 401, "needs_sign_in", "GitHub no longer accepts the sign in of this machine. Sign in again."},
      {"", ok(404, "{}"), 403, "not_allowed", "This sign in cannot make repositories. Sign in again with the repo permission."},
      {"acme", ok(403, "{}"), 403, "not_allowed",
       "This sign in cannot make repositories in acme. Ask an owner of acme, or make it in your account."},
      {"acme", ok(422, R"({"errors":[{"message":"name Already Exists on this account"}]})"), 409, "name_taken",
       "acme already has a repository named tool. Pick another name."},
      {"", ok(422, "{}"), 400, "bad_name", "GitHub does not take tool as a repository name. Pick another name."},
      {"", ok(500, "{}"), 502, "github_unreachable", "GitHub did not make the repository. Try again in a moment."},
      {"", ok(201, R"({"name":"tool"})"), 502, "github_unreachable",
       "GitHub made the repository but its answer could not be read. Look for it on github.com."},
  };
  for (const auto& a : answers) {
    FakePort p;
    // The login differs from acme, so acme keeps its /orgs endpoint. Were they the same, the POST
    // would go to /user/repos and find no answer here.
    p.answers["GET /user"] = ok(200, R"({"login":"ann"})");
    p.answers[a.owner.empty() ? "POST /user/repos" : "POST /orgs/" + a.owner + "/repos"] = a.made;
    auto r = createRepoReply(p, kReposCtx, R"({"name":"tool","owner":")" + a.owner + R"("})", nullptr);
    EXPECT_EQ(r.status, a.status) << a.code;
    EXPECT_EQ(r.body["error"].as_string(), a.code);
    EXPECT_EQ(r.body["message"].as_string(), a.message);
    if (a.code == "sso_required") {
      EXPECT_EQ(r.body["ssoUrl"].as_string(), "https://sso");
    }
  }
}

TEST(Owners, ThePersonThenTheirOrganisations) {
  FakePort none;
  // A default SendAnswer has neither an error nor `sent`, which stands for no token. The `down`
  // port below has no entry at all, which is a transport failure and gives 502.
  none.answers["GET /user"] = SendAnswer{};
  EXPECT_EQ(base::Marshal(ownersReply(none, kReposCtx).body), R"({"connected":false,"reason":"no_token","owners":[]})");
  FakePort refused;
  refused.answers["GET /user"] = ok(401, "{}");
  EXPECT_EQ(ownersReply(refused, kReposCtx).body["reason"].as_string(), "bad_token");
  FakePort down;
  EXPECT_EQ(ownersReply(down, kReposCtx).status, 502);
  FakePort p;
  p.answers["GET /user"] = ok(200, R"({"login":"ann"})");
  // Two of the four entries are usable. The empty organization and the entry without one are
  // skipped, and GitHub's order is kept after the person.
  p.answers["GET /user/memberships/orgs?state=active&per_page=100"] =
      ok(200, R"([{"organization":{"login":"acme"}},{"organization":{}},{"x":1},{"organization":{"login":"beta"}}])");
  auto r = ownersReply(p, kReposCtx);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(base::Marshal(r.body), R"({"connected":true,"login":"ann","owners":[{"login":"ann","kind":"user"},)"
                                   R"({"login":"acme","kind":"org"},{"login":"beta","kind":"org"}]})");
  // A membership list that fails leaves the person alone.
  p.answers.erase("GET /user/memberships/orgs?state=active&per_page=100");
  EXPECT_EQ(ownersReply(p, kReposCtx).body["owners"].size(), 1u);
}

// Checks the path rule by itself first, then a real port built with no account store and no book.
TEST(GitHubDoor, OnlyTheFourRequestsOfCreation) {
  // The refused rows are near misses: a right path with the wrong method, memberships without a
  // query, and an organisation name that is empty, spans two segments or holds `%`, `?` or `#`.
  struct Case {
    std::string method, path;
    bool allowed;
  } cases[] = {
      {"GET", "/user", true},
      {"GET", "/user/memberships/orgs?state=active", true},
      {"POST", "/user/repos", true},
      {"POST", "/orgs/acme/repos", true},
      {"GET", "/user/repos", false},
      {"GET", "/user/memberships/orgs", false},
      {"POST", "/user", false},
      {"DELETE", "/user/repos", false},
      {"POST", "/orgs//repos", false},
      {"POST", "/orgs/a/b/repos", false},
      {"POST", "/orgs/a%2Fb/repos", false},
      {"POST", "/orgs/a?x/repos", false},
      {"POST", "/orgs/a#/repos", false},
      {"GET", "/user/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(githubSendAllowed(c.method, c.path), c.allowed) << c.method << " " << c.path;
  // The port refuses with the request named and sends nothing.
  auto port = NewGitHubPort(nullptr);
  auto refused = port->GitHubSend(kReposCtx, "DELETE", "/repos/o/r", std::nullopt);
  EXPECT_FALSE(refused.sent);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->Message(), "this door does not reach DELETE /repos/o/r");
  // With no book the port reports an error rather than an outcome, which createRepoReply turns
  // into a 503 and not into a creation.
  auto gate = port->Gate("network", "t", "", "send", "");
  ASSERT_TRUE(gate.error);
  EXPECT_EQ(gate.error->Message(), "the approvals book is not open on this runner");
}

}  // namespace
}  // namespace qvl::features::from_github
