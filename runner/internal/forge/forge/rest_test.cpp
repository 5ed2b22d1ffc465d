// The forge REST road against loopback HTTPS forges signed by a CA the test
// makes: the trust setting, the one REST call's headers and status
// mapping, a token's identity, and the device sign-in with its clock
// replaced.
#include <gtest/gtest.h>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/link.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/forge/forge/access.hpp"
#include "runner/internal/forge/forge/actions.hpp"
#include "runner/internal/forge/forge/accounts.hpp"
#include "runner/internal/forge/forge/call.hpp"
#include "runner/internal/forge/forge/client.hpp"
#include "runner/internal/forge/forge/detect.hpp"
#include "runner/internal/forge/forge/device.hpp"
#include "runner/internal/forge/forge/json_forge_test.hpp"
#include "runner/internal/forge/forge/listing.hpp"
#include "runner/internal/forge/forge/pages.hpp"
#include "runner/internal/forge/forge/pulls.hpp"

namespace qvl::forge {
namespace {

using base::Json;
using testing::JsonForge;
using testing::Reply;
using testing::SeenRequest;
using namespace std::chrono_literals;

const Context kBg = Context::Background();

// The members are built in declaration order: the folder must exist before the CA is made in it,
// and it is removed after the CA is gone. A test's own forge is a local, so it is gone before
// both.
class ForgeRest : public ::testing::Test {
 protected:
  testutil::TempDir dir_{"forge-rest-"};
  testing::TestCA ca_ = testing::MakeTestCA(dir_);
};

// The order of the steps matters: the first call must come before trust(), because after it the
// test CA is accepted and the refusal could no longer be seen. The two later calls differ in kind,
// so that the headers of one can be told from those of the other.
TEST_F(ForgeRest, TrustsTheExtraCAOnlyWhenSetAndSendsEachKindsHeaders) {
  JsonForge forge(ca_, [](const SeenRequest&) { return Reply::Of(200, "{\"ok\":true}"); });
  // Unset: the system's roots alone, which never signed this forge.
  auto refused = forgeCall(kBg, "github", forge.base(), "t0k", "GET", "/x");
  ASSERT_FALSE(refused);
  // The TLS handshake fails before a request is written, so the forge has seen nothing, the token
  // included.
  EXPECT_TRUE(forge.seen().empty());
  forge.trust();
  auto gh = forgeCall(kBg, "github", forge.base(), "t0k", "POST", "/x", Json::object({{"a", 1}}));
  ASSERT_TRUE(gh) << gh.error().Message();
  EXPECT_EQ(*gh, "{\"ok\":true}");
  auto fj = forgeCall(kBg, "forgejo", forge.base(), "t0k", "GET", "/y");
  ASSERT_TRUE(fj) << fj.error().Message();
  auto seen = forge.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer t0k");
  EXPECT_EQ(seen[0].header("accept"), "application/vnd.github+json");
  EXPECT_EQ(seen[0].header("x-github-api-version"), "2022-11-28");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].body, "{\"a\":1}");
  // Forgejo takes the "token" scheme instead of "Bearer" and plain JSON instead of GitHub's media
  // type.
  EXPECT_EQ(seen[1].header("authorization"), "token t0k");
  EXPECT_EQ(seen[1].header("accept"), "application/json");
  // A header that was not sent reads as an empty string: this GET has no body, so it names no
  // content type.
  EXPECT_EQ(seen[1].header("content-type"), "");
}

// Each row runs one answer through forgeCall and then through prErr. The last two columns are what
// a handler sends on, not what the forge said: a 404 from the forge becomes 403 "no_access", since
// a forge hides a private repository behind it, and a 500 becomes 409 "pr_failed".
TEST_F(ForgeRest, StatusesBecomeTheErrorsHandlersTellApart) {
  struct Case {
    Reply reply;
    // Null where the error carries no sentinel; the Is check is then left out and the text alone
    // identifies the error.
    const Sentinel* kind;
    std::string text;
    int status;
    std::string code;
  } cases[] = {
      {Reply::Of(401, "{}"), &ErrTokenRejected, "github rejected this token", 401, "auth_required"},
      {Reply::Of(403, "{\"message\":\"nope\"}"), &ErrNoRepoAccess, "this account does not see the repository", 403,
       "no_access"},
      {Reply::Of(404, "{}"), &ErrNoRepoAccess, "this account does not see the repository", 403, "no_access"},
      // The single sign-on header wins over the status.
      {Reply::Of(404, "{}", {{"X-GitHub-SSO", "required; url=https://sso.example/a?b=1"}}), &ErrSSORequired,
       "the token is not authorized for this organization (SAML SSO): https://sso.example/a?b=1", 403,
       "sso_required"},
      {Reply::Of(422,
                 "{\"message\":\"Validation Failed\",\"errors\":[{\"message\":\"A pull request already exists\"},"
                 "{\"code\":\"x\"}]}"),
       nullptr, "Validation Failed: A pull request already exists", 409, "pr_failed"},
      {Reply::Of(500, "<html>"), nullptr, "github answered 500 Internal Server Error", 409, "pr_failed"},
  };
  // In the 422 row the second entry of "errors" has a code but no message and adds nothing, so the
  // text ends after the first one. In the 500 row the body is not JSON, so the text is built from
  // the status line.
  for (const auto& c : cases) {
    // A fresh forge for each row; its handler refers to the loop variable and must not outlive the
    // pass.
    JsonForge forge(ca_, [&](const SeenRequest&) { return c.reply; });
    forge.trust();
    auto r = forgeCall(kBg, "github", forge.base(), "tok", "GET", "/repos/o/r");
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.text);
    if (c.kind != nullptr) {
      EXPECT_TRUE(Is(r.error(), *c.kind)) << c.text;
    }
    EXPECT_EQ(prErr(r.error()).status, c.status) << c.text;
    EXPECT_EQ(prErr(r.error()).code, c.code) << c.text;
    EXPECT_FALSE(base::Contains(r.error().Message(), "tok\"")) << c.text;
  }
  EXPECT_EQ(ssoURLOf(*ssoFromHeader("required; url=https://x.example/sso")), "https://x.example/sso");
  // Other values of this header describe a shortened listing, not a demand to sign on, and give no
  // error.
  EXPECT_FALSE(ssoFromHeader("partial-results; organizations=1").has_value());
}

// One handler plays the whole API, and emails_readable is captured by reference, so flipping it
// between two calls changes the e-mail answer without a second forge.
TEST_F(ForgeRest, GitHubIdentityReadsScopesOrgsAndFallsBackToTheNoReplyAddress) {
  bool emails_readable = true;
  JsonForge forge(ca_, [&](const SeenRequest& r) {
    if (r.header("authorization") != "Bearer good") return Reply::Of(401, "{}");
    // The profile's e-mail is null, which sends the code on to the e-mail list. The scope header
    // has stray blanks and an empty entry: " read:org , ,user:email" must come out as two trimmed
    // names.
    if (r.target == "/api/user") {
      return Reply::Of(200,
                   "{\"id\":42,\"login\":\"ann\",\"name\":\"Ann A\",\"email\":null,\"avatar_url\":\"https://a/1\"}",
                   {{"X-OAuth-Scopes", " read:org , ,user:email"}});
    }
    if (r.target == "/api/user/orgs?per_page=100") return Reply::Of(200, "[{\"login\":\"acme\"}]");
    if (r.target == "/api/user/emails?per_page=100") {
      if (!emails_readable) return Reply::Of(404, "{}");
      // Both addresses are verified, but only the second is primary, so taking the first verified
      // one would give x@a and fail the check below.
      return Reply::Of(200,
                   "[{\"email\":\"x@a\",\"primary\":false,\"verified\":true},"
                           "{\"email\":\"ann@a\",\"primary\":true,\"verified\":true}]");
    }
    return Reply::Of(404, "{}");
  });
  forge.trust();
  // Must come before githubAPI() is read: from here on the public GitHub addresses lead to this
  // forge.
  forge.actAsGitHub();
  auto id = identityOn(kBg, githubAPI(), "github", "good");
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(id->login, "ann");
  EXPECT_EQ(id->name, "Ann A");
  EXPECT_EQ(id->orgs, std::vector<std::string>{"acme"});
  EXPECT_EQ(id->scopes, (std::vector<std::string>{"read:org", "user:email"}));
  EXPECT_EQ(id->email, "ann@a");
  emails_readable = false;
  id = identityOn(kBg, githubAPI(), "github", "good");
  ASSERT_TRUE(id);
  // Built as id, "+", login, so 42 and "ann" give "42+ann", on a no-reply host made from the
  // forge's own web host, here the loopback address.
  EXPECT_EQ(id->email, "42+ann@users.noreply.127.0.0.1");
  auto bad = identityOn(kBg, githubAPI(), "github", "bad");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrTokenRejected));
}

// The 403 on organizations and e-mails leaves those fields empty and must not fail the identity,
// since a token with few scopes is still a valid one. The user record is captured by reference and
// replaced for the second half.
TEST_F(ForgeRest, EnterpriseIdentityCommitsOnItsOwnHostAndIdZeroGetsNoAddress) {
  std::string user = "{\"id\":7,\"login\":\"ann\",\"email\":\"\"}";
  JsonForge forge(ca_, [&](const SeenRequest& r) {
    if (r.target == "/api/v3/user") return Reply::Of(200, user);
    return Reply::Of(403, "{}");  // no scope to read orgs or e-mails
  });
  forge.trust();
  // Not acting as GitHub: the public web host is another one.
  auto id = identityOn(kBg, forge.base() + "/api/v3", "github", "tok");
  ASSERT_TRUE(id) << id.error().Message();
  // The empty e-mail counts as missing, and the fallback names the Enterprise host the API address
  // belongs to.
  EXPECT_EQ(id->email, "7+ann@users.noreply.127.0.0.1");
  EXPECT_TRUE(id->orgs.empty());
  EXPECT_TRUE(id->scopes.empty());
  user = "{\"id\":0,\"login\":\"ann\"}";
  id = identityOn(kBg, forge.base() + "/api/v3", "github", "tok");
  ASSERT_TRUE(id) << id.error().Message();
  // An id of 0 stands for a record without a usable id; "0+ann" would be an address that belongs
  // to nobody, so the e-mail stays empty.
  EXPECT_EQ(id->email, "");
  // The three cases in turn: the public API maps to the web host, an address that cannot be parsed
  // falls back to that same host, and otherwise the host of the address is used with its port
  // dropped.
  EXPECT_EQ(noreplyHostOf(githubAPI()), githubHost());
  EXPECT_EQ(noreplyHostOf("not a url"), githubHost());
  EXPECT_EQ(noreplyHostOf("https://ghe.example:8443/api/v3"), "ghe.example");
}

// The same record answers every path, and the check inside the handler applies to each request, so
// a call that used the "Bearer" scheme would fail here too.
TEST_F(ForgeRest, ForgejoIdentityWithoutALoginIsARejectedToken) {
  std::string user = "{\"login\":\"bo\",\"full_name\":\"Bo B\",\"email\":\"bo@f\",\"avatar_url\":\"u\"}";
  JsonForge forge(ca_, [&](const SeenRequest& r) {
    EXPECT_EQ(r.header("authorization"), "token tk");
    return Reply::Of(200, user);
  });
  forge.trust();
  auto id = identityOn(kBg, forge.base() + "/api/v1", "forgejo", "tk");
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(id->login, "bo");
  EXPECT_EQ(id->email, "bo@f");
  EXPECT_TRUE(id->scopes.empty());
  // Blanks are trimmed before the login is judged, so two spaces count as no login, even though
  // the forge answered 200.
  user = "{\"login\":\"  \"}";
  auto blank = identityOn(kBg, forge.base() + "/api/v1", "forgejo", "tk");
  ASSERT_FALSE(blank);
  EXPECT_TRUE(Is(blank.error(), ErrTokenRejected));
}

// The token goes along with each page request, so a next link is followed only when scheme, host
// and port equal those of the base. Case in the host does not matter, and the path is not
// compared: "/r?page=2" is taken though the base ends in "/api/v1".
TEST(RepoListing, NextLinksStayOnTheForge) {
  const std::string base = "https://git.example:8443/api/v1";
  // The rows also fix the parsing: blanks around ";" and "=" are allowed, a comma inside the angle
  // brackets does not end the link, and a name before "@" is not the host. An empty result means
  // there is no further page to read.
  struct Case {
    std::string link, want;
  } cases[] = {
      {R"(<https://git.example:8443/api/v1/user/repos?page=2>; rel="next", <https://git.example:8443/x?page=9>; rel="last")",
       "https://git.example:8443/api/v1/user/repos?page=2"},
      {R"(<https://git.example:8443/r?page=2> ; rel = "next")", "https://git.example:8443/r?page=2"},
      {R"(<https://git.example:8443/r?a=1,2&page=3>; rel="next")", "https://git.example:8443/r?a=1,2&page=3"},
      {R"(<https://GIT.example:8443/r?page=2>; rel="next")", "https://GIT.example:8443/r?page=2"},
      {R"(<https://git.example:8443/r?page=1>; rel="prev")", ""},
      {R"(<https://elsewhere.example:8443/r?page=2>; rel="next")", ""},
      {R"(<https://git.example:9999/r?page=2>; rel="next")", ""},
      {R"(<http://git.example:8443/r?page=2>; rel="next")", ""},
      {R"(<https://user@evil.example/r>; rel="next")", ""},
      {R"(<not a url>; rel="next")", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(net::NextPageLink(c.link, base), c.want) << c.link;
}

TEST(RepoListing, RecordsAndTheFilter) {
  // Name and owner are empty in this record and are taken from the two halves of full_name. There
  // is no pushed_at either, so updated_at stands in for it.
  githubRepo r = repoOf(*base::Unmarshal(
      R"({"full_name":"acme/tool","name":"","owner":{"login":""},"private":true,"updated_at":"2026-01-02T00:00:00Z"})"));
  EXPECT_EQ(r.owner, "acme");
  EXPECT_EQ(r.name, "tool");
  EXPECT_TRUE(r.isPrivate);
  EXPECT_EQ(r.pushedAt, "2026-01-02T00:00:00Z");
  EXPECT_EQ(base::Marshal(ToJSON(r)),
            R"({"fullName":"acme/tool","owner":"acme","name":"tool","private":true,"cloneUrl":"","sshUrl":"",)"
            R"("defaultBranch":"","pushedAt":"2026-01-02T00:00:00Z"})");
  githubRepo bare = repoOf(*base::Unmarshal(R"({"full_name":"a/b","name":"b","owner":{"login":"a"}})"));
  // These two keys are left out when empty, while cloneUrl, sshUrl and defaultBranch stay as empty
  // strings, as the text above shows.
  EXPECT_FALSE(ToJSON(bare).contains("pushedAt"));
  EXPECT_FALSE(ToJSON(bare).contains("description"));
  std::vector<githubRepo> list(4);
  list[0].fullName = "acme/toolbox";
  list[1].fullName = "ACME/TOOL";
  list[2].fullName = "acme/other";
  list[3].fullName = "tool-less/x";
  // The filter is trimmed and matched without regard to case anywhere in the full name, so the
  // owner "tool-less" matches as well. The order of the list is kept; a blank filter keeps all
  // four.
  auto shown = reposMatching(list, "  Tool ");
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].fullName, "acme/toolbox");
  EXPECT_EQ(shown[1].fullName, "ACME/TOOL");
  EXPECT_EQ(reposMatching(list, " ").size(), 4u);
}

// The forge serves one repository per page, so the number of repositories equals the number of
// pages read. The tests below change `pages` and `foreign` between listings while the handler
// reads them, hence the atomics.
TEST_F(ForgeRest, ListingPagesToTenThenTruncatesAndStopsAtAForeignNextLink) {
  std::atomic<int> pages{15};
  std::atomic<bool> foreign{false};
  std::string base_url;
  JsonForge forge(ca_, [&](const SeenRequest& r) {
    if (r.header("authorization") == "Bearer bad") return Reply::Of(401, "{}");
    int page = 1;
    // The first request has no "?page=" in it, as its "per_page=100" follows an "&" and an
    // underscore, so it counts as page 1. The 6 skips the length of "?page=".
    if (auto at = r.target.find("?page="); at != std::string::npos) page = std::atoi(r.target.c_str() + at + 6);
    // Failing on page 3 shows that a listing is given whole or not at all: the two pages already
    // read are not returned.
    if (page == 3 && r.header("authorization") == "Bearer flaky") {
      return Reply::Of(500, R"({"message":"Server Error"})");
    }
    std::vector<std::pair<std::string, std::string>> headers;
    // With 15 pages, page 10 still names a next one, so the listing is cut and marked truncated.
    // With 10, page 10 names none, and the same ten repositories come back as complete.
    if (page < pages) {
      // "localhost" with the forge's own port would reach this very server, so a followed link
      // would show up as a second request. It must be refused by its host name alone.
      const std::string host = foreign ? "https://localhost:" + base_url.substr(base_url.rfind(':') + 1) : base_url;
      headers.emplace_back("Link", "<" + host + "/api/user/repos?page=" + std::to_string(page + 1) +
                                       ">; rel=\"next\", <" + base_url + "/api/user/repos?page=1>; rel=\"first\"");
    }
    return Reply::Of(200,
                     R"([{"full_name":"acme/r)" + std::to_string(page) + R"(","name":"r)" + std::to_string(page) +
                         R"(","owner":{"login":"acme"},"pushed_at":"p"}])",
                     headers);
  });
  // The port is known only once the forge is up, so the handler's links take the address from
  // here; no request may be made earlier.
  base_url = forge.base();
  forge.trust();
  auto list = listRepos(kBg, forge.base() + "/api", "github", "tok");
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->repos.size(), 10u);
  EXPECT_EQ(list->repos.front().fullName, "acme/r1");
  EXPECT_EQ(list->repos.back().fullName, "acme/r10");
  EXPECT_TRUE(list->truncated);
  auto seen = forge.seen();
  ASSERT_EQ(seen.size(), 10u);
  EXPECT_EQ(seen[0].target, "/api/user/repos?affiliation=owner,collaborator,organization_member&sort=pushed&per_page=100");
  // Exactly ten pages: all of them, nothing left over.
  pages = 10;
  list = listRepos(kBg, forge.base() + "/api", "github", "tok");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->repos.size(), 10u);
  EXPECT_FALSE(list->truncated);
  // A next link to another host ends the listing after that page.
  foreign = true;
  // Emptied so that the request count below covers this listing alone.
  forge.clear();
  list = listRepos(kBg, forge.base() + "/api/v1", "forgejo", "tok");
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->repos.size(), 1u);
  // A refused link ends the listing like a missing one, so it is not reported as cut.
  EXPECT_FALSE(list->truncated);
  seen = forge.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/v1/user/repos?limit=50");
  EXPECT_EQ(seen[0].header("authorization"), "token tok");
  foreign = false;
  auto bad = listRepos(kBg, forge.base() + "/api", "github", "bad");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrTokenRejected));
  auto flaky = listRepos(kBg, forge.base() + "/api", "github", "flaky");
  ASSERT_FALSE(flaky);
  EXPECT_EQ(flaky.error().Message(), "Server Error");
  // A base without a scheme fails as an error and does not give an empty listing.
  EXPECT_FALSE(listRepos(kBg, "api.example/no-scheme", "github", "tok"));
}

// A push while the pages are read moves a repository to the front, so the
// last of one page comes again at the top of the next: it is listed once.
TEST_F(ForgeRest, ARepositoryOnTwoPagesIsListedOnce) {
  std::string base_url;
  JsonForge forge(ca_, [&](const SeenRequest& r) {
    auto repo = [](const char* name) {
      return std::string(R"({"full_name":"acme/)") + name + R"(","name":")" + name +
             R"(","owner":{"login":"acme"},"pushed_at":"p"})";
    };
    // Page one holds a and b, page two b and c: four records for three repositories.
    if (r.target.find("?page=2") != std::string::npos) {
      return Reply::Of(200, "[" + repo("b") + "," + repo("c") + "]");
    }
    return Reply::Of(200, "[" + repo("a") + "," + repo("b") + "]",
                     {{"Link", "<" + base_url + "/api/user/repos?page=2>; rel=\"next\""}});
  });
  base_url = forge.base();
  forge.trust();
  auto list = listRepos(kBg, forge.base() + "/api", "github", "tok");
  ASSERT_TRUE(list) << list.error().Message();
  std::vector<std::string> names;
  for (const auto& repo : list->repos) names.push_back(repo.fullName);
  // The repeated b keeps its first place, so the order of the forge survives.
  EXPECT_EQ(names, (std::vector<std::string>{"acme/a", "acme/b", "acme/c"}));
  EXPECT_EQ(forge.seen().size(), 2u);
}

// acme/tool on a Forgejo forge at `api`.
prContext acmeTool(std::string api) {
  prContext pc;
  pc.token = "tok";
  pc.owner = "acme";
  pc.repo = "tool";
  pc.api = std::move(api);
  // The Forgejo kind is needed by the tests: with "github" the check that run calls send "Bearer"
  // whatever the kind could not fail. The job log call does follow the kind and sends "token".
  pc.kind = "forgejo";
  return pc;
}

TEST_F(ForgeRest, RunsJobsRerunsAndChecksMapTheForgesRecords) {
  std::atomic<bool> status_readable{true};
  JsonForge forge(ca_, [&](const SeenRequest& r) {
    const std::string& t = r.target;
    // Matched by prefix because the branch may follow in the query; the exact targets are compared
    // later.
    if (base::HasPrefix(t, "/api/repos/acme/tool/actions/runs?")) {
      // The id is 2^53 + 1, which a double cannot hold: parsed as floating point it would come
      // back one lower, and later calls would name another run.
      return Reply::Of(200, R"({"total_count":1,"workflow_runs":[{"id":9007199254740993,"name":"ci","run_number":12,)"
                            R"("head_branch":"main","head_sha":"abc","event":"push","status":"completed","conclusion":"failure",)"
                            R"("html_url":"https://h/run","created_at":"c","updated_at":"u","actor":{"login":"ann"},)"
                            R"("head_commit":{"message":"Fix the build\n\nLonger text"}}]})");
    }
    if (t == "/api/repos/acme/tool/actions/runs/5/jobs?per_page=50") {
      return Reply::Of(200, R"({"jobs":[{"id":7,"name":"test","status":"completed","conclusion":"success",)"
                            R"("started_at":"s","completed_at":"e","html_url":"https://h/job",)"
                            R"("steps":[{"number":1,"name":"checkout","status":"completed","conclusion":"success"}]}]})");
    }
    if (t == "/api/repos/acme/tool/actions/runs/5/rerun" || t == "/api/repos/acme/tool/actions/runs/5/rerun-failed-jobs") {
      return Reply::Of(201, "{}");
    }
    // The first check has no html_url and belongs to an app other than "github-actions"; the
    // second is the reverse. Between them they cover the link fallback and the log flag.
    if (t == "/api/repos/acme/tool/commits/abcdef1/check-runs?per_page=100") {
      return Reply::Of(200, R"({"check_runs":[{"id":1,"name":"build","status":"completed","conclusion":"success",)"
                            R"("html_url":"","details_url":"https://ci.example/1","app":{"slug":"hosted-ci"},"output":{"title":"ok"}},)"
                            R"({"id":2,"name":"test","status":"in_progress","html_url":"https://h/2","app":{"slug":"github-actions"}}]})");
    }
    if (t == "/api/repos/acme/tool/commits/abcdef1/status") {
      if (!status_readable) return Reply::Of(404, "{}");
      // Four states, one for each way of mapping: pending, error, success and one that is not
      // known.
      return Reply::Of(200, R"({"state":"pending","statuses":[)"
                            R"({"id":3,"context":"deploy","state":"pending","created_at":"c","updated_at":"u"},)"
                            R"({"id":4,"context":"lint","state":"error","target_url":"https://l","description":"bad","updated_at":"u"},)"
                            R"({"id":5,"context":"docs","state":"success"},{"id":6,"context":"odd","state":"weird"}]})");
    }
    return Reply::Of(404, "{}");
  });
  forge.trust();
  const prContext pc = acmeTool(forge.base() + "/api");
  auto runs = listRuns(kBg, pc, "  ");
  ASSERT_TRUE(runs) << runs.error().Message();
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ((*runs)[0].id, 9007199254740993);
  EXPECT_EQ((*runs)[0].number, 12);
  // The record has no title, so the first line of the head commit's message is used, without the
  // longer text. It has no start time either, so created_at "c" is reported.
  EXPECT_EQ((*runs)[0].title, "Fix the build");
  EXPECT_EQ((*runs)[0].actor, "ann");
  EXPECT_EQ((*runs)[0].startedAt, "c");
  // The branch is trimmed and then form-encoded: "/" becomes %2F and the inner space "+". The
  // blank branch of the first call adds no parameter at all.
  ASSERT_TRUE(listRuns(kBg, pc, " feat/x y "));
  auto jobs = listRunJobs(kBg, pc, 5);
  ASSERT_TRUE(jobs) << jobs.error().Message();
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ(base::Marshal(ToJSON((*jobs)[0])),
            R"({"id":7,"name":"test","status":"completed","conclusion":"success","startedAt":"s","completedAt":"e",)"
            R"("url":"https://h/job","steps":[{"number":1,"name":"checkout","status":"completed","conclusion":"success"}]})");
  ASSERT_TRUE(rerunRun(kBg, pc, 5, false));
  ASSERT_TRUE(rerunRun(kBg, pc, 5, true));
  auto targets = forge.targets();
  // In order: two run listings, the jobs, then the two reruns. Target 2 is not compared because
  // the handler already answers the jobs request by its exact address.
  ASSERT_EQ(targets.size(), 5u);
  EXPECT_EQ(targets[0], "GET /api/repos/acme/tool/actions/runs?per_page=30");
  EXPECT_EQ(targets[1], "GET /api/repos/acme/tool/actions/runs?per_page=30&branch=feat%2Fx+y");
  EXPECT_EQ(targets[3], "POST /api/repos/acme/tool/actions/runs/5/rerun");
  EXPECT_EQ(targets[4], "POST /api/repos/acme/tool/actions/runs/5/rerun-failed-jobs");
  // GitHub's form whatever the kind.
  EXPECT_EQ(forge.seen()[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(forge.seen()[3].body, "{}");

  auto checks = commitChecks(kBg, pc, "abcdef1");
  ASSERT_TRUE(checks) << checks.error().Message();
  // Check runs come first and commit statuses after them, so 2 + 4 records give the indexes used
  // below.
  ASSERT_EQ(checks->size(), 6u);
  const auto& c = *checks;
  EXPECT_EQ(c[0].url, "https://ci.example/1");
  // A log can be fetched only for jobs of GitHub's own Actions, so another app's check has none,
  // while the Actions check has one even though it is still running.
  EXPECT_FALSE(c[0].hasLog);
  EXPECT_EQ(c[0].summary, "ok");
  EXPECT_TRUE(c[1].hasLog);
  EXPECT_EQ(c[2].kind, "status");
  EXPECT_EQ(c[2].status, "in_progress");
  // updated_at is "u" in the record, but a pending status has not completed, so no completion time
  // may be shown.
  EXPECT_EQ(c[2].completedAt, "");
  EXPECT_EQ(c[3].status, "completed");
  EXPECT_EQ(c[3].conclusion, "failure");
  EXPECT_EQ(c[3].url, "https://l");
  EXPECT_EQ(c[4].conclusion, "success");
  EXPECT_EQ(c[5].status, "completed");
  // An unknown state counts as completed with an empty conclusion, so it is neither a pass nor a
  // failure.
  EXPECT_EQ(c[5].conclusion, "");
  EXPECT_EQ(ToJSON(c[5]).as_object().size(), 11u);
  status_readable = false;
  checks = commitChecks(kBg, pc, "abcdef1");
  ASSERT_TRUE(checks) << checks.error().Message();
  // Unreadable statuses are tolerated: the two check runs are still returned instead of an error.
  EXPECT_EQ(checks->size(), 2u);

  forge.clear();
  // One row per rule: 6 characters are too few, 41 too many, "g" is not a hex digit, and a path
  // part must not get into the address. What passes is 7 to 40 hex digits in either case.
  for (const std::string& bad : {std::string("abcdef"), std::string(41, 'a'), std::string("abcdefg"), std::string("abc/../x")}) {
    auto r = commitChecks(kBg, pc, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "a commit sha is required");
  }
  EXPECT_TRUE(isCommitSha("ABCDEF1"));
  EXPECT_TRUE(isCommitSha(std::string(40, 'f')));
  EXPECT_EQ(listRunJobs(kBg, pc, 0).error().Message(), "a run id is required");
  EXPECT_EQ(rerunRun(kBg, pc, -1, false).error().Message(), "a run id is required");
  EXPECT_EQ(jobLog(kBg, pc, 0).error().Message(), "a job id is required");
  // The forge was cleared before the bad input, so an empty list proves that each refusal came
  // before a request was sent.
  EXPECT_TRUE(forge.seen().empty());
}

// The cut keeps the end of a log, where a failed job usually says why, and drops a broken first
// line. The jobs numbered 1 to 4 stand for a log at the limit, one over it, a server error and a
// refused token; any other job is a 404.
TEST_F(ForgeRest, JobLogsAreCutToTheirLastTwoMebibytesAtALineStart) {
  const size_t kTwo = size_t{2} << 20;
  std::string whole(kTwo, 'x');
  // Sizes are 9 + (2 MiB - 4) + 4 = 2 MiB + 9. Dropping the first 9 bytes removes "line one" and
  // its line break, which puts the cut at the first y; the text then resumes after the next line
  // break.
  std::string over = "line one\n" + std::string(kTwo - 4, 'y') + "\nend";  // 2 MiB + 9 bytes
  JsonForge forge(ca_, [&](const SeenRequest& r) {
    if (r.target == "/api/repos/acme/tool/actions/jobs/1/logs") return Reply::Of(200, whole);
    if (r.target == "/api/repos/acme/tool/actions/jobs/2/logs") return Reply::Of(200, over);
    if (r.target == "/api/repos/acme/tool/actions/jobs/3/logs") return Reply::Of(500, R"({"message":"logs are gone"})");
    if (r.target == "/api/repos/acme/tool/actions/jobs/4/logs") return Reply::Of(401, "{}");
    return Reply::Of(404, "{}");
  });
  forge.trust();
  const prContext pc = acmeTool(forge.base() + "/api");
  auto log = jobLog(kBg, pc, 1);
  ASSERT_TRUE(log) << log.error().Message();
  // Exactly 2 MiB is still whole: the limit itself is allowed. The size is compared, not the text,
  // so that a failure does not print the entire log.
  EXPECT_FALSE(log->truncated);
  EXPECT_EQ(log->text.size(), kTwo);
  log = jobLog(kBg, pc, 2);
  ASSERT_TRUE(log) << log.error().Message();
  EXPECT_TRUE(log->truncated);
  // The last 2 MiB begin inside the y line: the kept text starts after it.
  EXPECT_TRUE(log->text == "end") << log->text.size();
  EXPECT_EQ(forge.seen()[0].header("authorization"), "token tok");
  // Plain text: no media type is asked for, not even the transport's own.
  const auto log_request = forge.seen()[0];
  for (const auto& [name, value] : log_request.headers) EXPECT_NE(name, "accept") << value;
  EXPECT_EQ(forge.seen()[0].header("x-github-api-version"), "2022-11-28");
  EXPECT_EQ(jobLog(kBg, pc, 3).error().Message(), "logs are gone");
  EXPECT_TRUE(Is(jobLog(kBg, pc, 4).error(), ErrTokenRejected));
  EXPECT_TRUE(Is(jobLog(kBg, pc, 5).error(), ErrNoRepoAccess));
  // A tail without any line break is kept as it is.
  auto flat = logTail(std::string(kTwo + 1, 'z'));
  // One byte over the limit with no line break to move to: just that byte goes and 2 MiB remain,
  // because skipping to a line start would leave nothing.
  EXPECT_TRUE(flat.truncated);
  EXPECT_EQ(flat.text.size(), kTwo);
  // The text is 2 + (2 MiB - 2) + 4 bytes, so the cut drops 4 and lands in the b line. The rest of
  // that line goes, and both lines after it stay.
  auto tail = logTail("a\n" + std::string(kTwo - 2, 'b') + "\nc\nd");
  EXPECT_EQ(tail.text, "c\nd");
}

// GitHub's device endpoints and user API on one forge, driven by a script.
struct DeviceGitHub {
  std::mutex mu;
  Json start = Json::object({{"device_code", "DC"},
                             {"user_code", "ABCD-1234"},
                             {"verification_uri", "https://github.example/login/device"},
                             {"expires_in", 600},
                             {"interval", 3}});
  // Each token request takes one from the front; when none is left the answer is
  // authorization_pending, so a test scripts just the polls it cares about.
  std::vector<Json> polls;  // answers of the token endpoint, in turn
  int user_status = 200;
  std::string scopes = "read:org, user:email";
  std::atomic<int> token_calls{0};
  // When set, the token endpoint waits for `release` before it answers.
  std::atomic<bool> hold{false};
  std::atomic<bool> release{false};
  Reply answer(const SeenRequest& r) {
    // Checked before the lock is taken: waiting with the lock held would block every other request
    // to this forge for as long as the poll is held.
    if (r.target == "/login/oauth/access_token" && hold.load()) {
      // Counted before the wait, so that a test can see the request has arrived while it is still
      // unanswered.
      ++token_calls;
      EXPECT_TRUE(testutil::Eventually([&] { return release.load(); }, std::chrono::seconds(60)));
      return Reply::Of(200, "{\"error\":\"authorization_pending\"}");
    }
    std::lock_guard lock(mu);
    if (r.target == "/login/device/code") return Reply::Of(200, base::Marshal(start));
    if (r.target == "/login/oauth/access_token") {
      ++token_calls;
      if (polls.empty()) return Reply::Of(200, "{\"error\":\"authorization_pending\"}");
      Json next = polls.front();
      polls.erase(polls.begin());
      return Reply::Of(200, base::Marshal(next));
    }
    if (r.target == "/api/user") {
      if (user_status != 200) return Reply::Of(user_status, "{}");
      return Reply::Of(200, "{\"id\":7,\"login\":\"ann\",\"email\":\"ann@x\"}",
                   {{"X-OAuth-Scopes", scopes}});
    }
    return Reply::Of(404, "{}");
  }
};

// The flow reads its time from now_, so waits of minutes cost no real time. The order of the
// members matters: forge_ answers out of gh_ and flow_ works on store_, so each is declared after
// what it uses and destroyed before it.
class DeviceTest : public ForgeRest {
 protected:
  void SetUp() override {
    forge_.trust();
    forge_.actAsGitHub();
    forge_.set("QUORVEL_GITHUB_OAUTH_CLIENT_ID", " cid ");
    flow_.setClock([this] { return now_; });
  }
  // Moves the device clock on.
  void wait(base::Duration d) { now_ = now_.Add(d); }
  // EXPECT and an empty handle are used because ASSERT works only in functions that return void;
  // callers go on with "" and fail at their own checks.
  std::string startHandle() {
    auto s = flow_.DeviceStart(kBg, githubHost());
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    return s ? (*s)["handle"].as_string() : "";
  }
  std::string poll(const std::string& handle) {
    auto p = flow_.DevicePoll(kBg, handle);
    EXPECT_TRUE(p) << (p ? "" : p.error().message);
    return p ? (*p)["state"].as_string() : "";
  }
  // Moves the clock on by `d` and polls `handle`: still pending, with the
  // token asked of GitHub `asked` times in all.
  void expectPendingAfter(base::Duration d, const std::string& handle, int asked) {
    wait(d);
    EXPECT_EQ(poll(handle), "pending");
    EXPECT_EQ(gh_.token_calls.load(), asked);
  }

  DeviceGitHub gh_;
  JsonForge forge_{ca_, [this](const SeenRequest& r) { return gh_.answer(r); }};
  std::shared_ptr<AccountStore> store_ =
      std::make_shared<AccountStore>(dir_.sub("home"), std::make_shared<FileVault>(dir_.sub("home")));
  DeviceFlow flow_{store_};
  base::Time now_ = base::Time::FromUnix(1'800'000'000);
};

TEST_F(DeviceTest, UnconfiguredOrRefusedClientIsNotSetUp) {
  forge_.set("QUORVEL_GITHUB_OAUTH_CLIENT_ID", "  ");
  auto s = flow_.DeviceStart(kBg, githubHost());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().status, 503);
  EXPECT_EQ(s.error().code, "device_flow_unconfigured");
  // A blank client id is caught before GitHub is contacted.
  EXPECT_TRUE(forge_.seen().empty());
  forge_.set("QUORVEL_GITHUB_OAUTH_CLIENT_ID", "cid");
  // GitHub's own statement that the device flow is off gets the same code as a missing id, because
  // to the person both mean that this way of signing in is not set up here.
  gh_.start = Json::object({{"error", "device_flow_disabled"}});
  s = flow_.DeviceStart(kBg, githubHost());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, "device_flow_unconfigured");
  gh_.start = Json::object({{"error", "weird"}});
  s = flow_.DeviceStart(kBg, githubHost());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().status, 502);
  // The forge sent the error with HTTP 200, so the status text in the message is "OK".
  EXPECT_EQ(s.error().message, "GitHub did not start the sign-in (OK).");
  auto seen = forge_.seen();
  ASSERT_FALSE(seen.empty());
  // Request 0 belongs to the second start, since the first sent none. The scopes are joined by
  // spaces, written as "+" in the form, with ":" as %3A.
  EXPECT_EQ(seen[0].body, "client_id=cid&scope=repo+read%3Aorg+user%3Aemail");
  EXPECT_EQ(seen[0].header("content-type"), "application/x-www-form-urlencoded");
}

TEST_F(DeviceTest, StartClampsIntervalAndLifeAndLinksOnlyTheGitHubPage) {
  struct Case {
    int64_t interval, expires;
    std::string uri;
    int64_t want_interval, want_life;
    bool link;
  } cases[] = {
      {0, 0, "https://github.example/login/device", 5, 900, false},
      {3, -5, "https://" + githubHost() + "/login/device", 5, 900, true},
      {120, 1800, "http://" + githubHost() + "/login/device", 60, 900, false},
      {7, 600, " https://www." + githubHost() + "/d ", 7, 600, true},
  };
  for (const auto& c : cases) {
    gh_.start["interval"] = c.interval;
    gh_.start["expires_in"] = c.expires;
    gh_.start["verification_uri"] = c.uri;
    auto s = flow_.DeviceStart(kBg, githubHost());
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ((*s)["interval"].as_int(), c.want_interval) << c.uri;
    EXPECT_EQ((*s)["expiresAt"].as_string(), base::FormatRFC3339(now_.Add(std::chrono::seconds(c.want_life))));
    EXPECT_EQ((*s)["userCode"].as_string(), "ABCD-1234");
    const std::string handle = (*s)["handle"].as_string();
    // The prefix and 36 further characters; the device code itself stays with the flow.
    EXPECT_TRUE(base::HasPrefix(handle, "dev_") && handle.size() == 40) << handle;
    if (c.link) {
      EXPECT_EQ((*s)["verificationUri"].as_string(), base::TrimSpace(c.uri));
      EXPECT_FALSE(s->contains("verificationText"));
    } else {
      // An address that fails the test is passed on as plain text, untrimmed and under another
      // key, so that a client does not turn it into a link.
      EXPECT_EQ((*s)["verificationText"].as_string(), c.uri);
      EXPECT_FALSE(s->contains("verificationUri"));
    }
  }
}

// The script's interval of 3 is raised to 5. In seconds from the start: 5 asks, 10 asks and is
// told to slow down to 10, 19 is too early, 20 asks and gets an interval of 7, 26 is too early, 27
// asks and gets the token.
TEST_F(DeviceTest, PollsWaitForTheIntervalSlowDownAndFinishWithTheScopeWarning) {
  const std::string h = startHandle();
  // Right after the start: pending, GitHub not asked.
  expectPendingAfter(0s, h, 0);
  expectPendingAfter(5s, h, 1);  // authorization_pending
  // slow_down without an interval: 5 s becomes 10 s.
  gh_.polls = {Json::object({{"error", "slow_down"}})};
  expectPendingAfter(5s, h, 2);
  expectPendingAfter(9s, h, 2);
  // slow_down with interval 7 sets 7 s.
  gh_.polls = {Json::object({{"error", "slow_down"}, {"interval", 7}}),
               Json::object({{"access_token", " gho_secret "}})};
  expectPendingAfter(1s, h, 3);
  expectPendingAfter(6s, h, 3);
  wait(1s);
  auto done = flow_.DevicePoll(kBg, h);
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["state"].as_string(), "done");
  EXPECT_EQ((*done)["account"]["login"].as_string(), "ann");
  EXPECT_EQ((*done)["vault"].as_string(), "file");
  // The scopes granted are read:org and user:email without "repo", which is what brings the
  // warning; the sign-in still succeeds.
  EXPECT_EQ((*done)["warning"].as_string(), kRepoScopeWarning);
  EXPECT_FALSE(base::Contains(base::Marshal(*done), "gho_secret"));
  // Stored without the blanks around it, as a token with blanks would be refused in a header.
  EXPECT_EQ(*store_->vault().Get(kBg, githubHost(), "ann"), "gho_secret");
  // The same final answer for 120 s, then the handle is forgotten.
  wait(119s);
  EXPECT_EQ(base::Marshal(*flow_.DevicePoll(kBg, h)), base::Marshal(*done));
  // 119 + 2 = 121 seconds after the final answer, just past the 120 for which it is kept.
  wait(2s);
  auto gone = flow_.DevicePoll(kBg, h);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().status, 404);
  EXPECT_EQ(gone.error().message, "no such sign-in");
}

// A second poll during a slow answer must not send another request, since GitHub answers polls
// that come too fast with slow_down. The held endpoint makes the overlap certain instead of a
// matter of timing.
TEST_F(DeviceTest, OnlyOnePollAtATimeAsksGitHub) {
  const std::string h = startHandle();
  wait(5s);
  gh_.hold = true;
  std::string first;
  // `first` is declared before the thread, so it is still there when the thread's destructor joins
  // after an early return.
  std::jthread asking([&] { first = poll(h); });
  ASSERT_TRUE(testutil::Eventually([&] { return gh_.token_calls.load() == 1; }, std::chrono::seconds(60)));
  // The interval has passed, but a request is in flight.
  wait(10s);
  // The clock alone would allow this poll, so "pending" can come only from the request in flight.
  EXPECT_EQ(poll(h), "pending");
  gh_.release = true;
  asking.join();
  EXPECT_EQ(first, "pending");
  EXPECT_EQ(gh_.token_calls.load(), 1);
}

TEST_F(DeviceTest, FinalStatesOfThePoll) {
  struct Case {
    Json answer;
    std::string state;
    std::string message;
  } cases[] = {
      {Json::object({{"error", "access_denied"}}), "denied", "The sign-in was cancelled on GitHub."},
      {Json::object({{"error", "expired_token"}}), "expired", "The sign-in code expired. Start again."},
      {Json::object({{"error", "odd"}}), "failed", "GitHub refused the sign-in (odd)."},
      {Json::object({{"error", "odd"}, {"error_description", "Said no."}}), "failed", "Said no."},
      {Json::object({{"access_token", "  "}}), "failed", "GitHub finished the sign-in without a token."},
  };
  for (const auto& c : cases) {
    // A final state stays with its handle, so each row needs a sign-in of its own.
    const std::string h = startHandle();
    gh_.polls = {c.answer};
    wait(5s);
    auto p = flow_.DevicePoll(kBg, h);
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)["state"].as_string(), c.state) << c.message;
    // The description GitHub sends wins over the text built from the error code, as the two "odd"
    // rows show. A token of blanks counts as no token.
    EXPECT_EQ((*p)["message"].as_string(), c.message);
  }
  // A poll after expiry answers expired without asking GitHub.
  const std::string h = startHandle();
  const int before = gh_.token_calls.load();
  // The scripted life is 600 seconds, so 601 is past it. The count is compared with the one before
  // because the rows above have already asked.
  wait(601s);
  EXPECT_EQ(poll(h), "expired");
  EXPECT_EQ(gh_.token_calls.load(), before);
}

// GitHub hands out the token once per device code. If the step after it fails, the flow has to
// hold on to the token and repeat just that step; asking again would lose the sign-in.
TEST_F(DeviceTest, AFailedStoreIsRetriedWithoutANewTokenUntilTheCodeExpires) {
  const std::string h = startHandle();
  gh_.polls = {Json::object({{"access_token", "gho_once"}})};
  gh_.user_status = 502;  // the forge cannot say who the token is
  wait(5s);
  EXPECT_EQ(poll(h), "pending");
  wait(5s);
  EXPECT_EQ(poll(h), "pending");
  // Two polls, one token request: the second poll repeated the identity call with the token it had
  // kept.
  EXPECT_EQ(gh_.token_calls.load(), 1);  // no new token asked for
  gh_.user_status = 200;
  // Fine-grained tokens report no scopes, so an empty list says nothing about missing rights.
  gh_.scopes = "";  // no scopes reported: no warning
  wait(5s);
  auto done = flow_.DevicePoll(kBg, h);
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["state"].as_string(), "done");
  EXPECT_EQ((*done)["warning"].as_string(), "");
  EXPECT_EQ(gh_.token_calls.load(), 1);

  // Issued but never stored by the time the code expires: failed.
  const std::string h2 = startHandle();
  gh_.polls = {Json::object({{"access_token", "gho_two"}})};
  gh_.user_status = 502;
  wait(5s);
  EXPECT_EQ(poll(h2), "pending");
  // 5 + 600 = 605 seconds is past the life of 600. The state is "failed" and not "expired",
  // because the person did finish their part and the fault was in reaching GitHub.
  wait(600s);
  auto p = flow_.DevicePoll(kBg, h2);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)["state"].as_string(), "failed");
  EXPECT_EQ((*p)["message"].as_string(), "GitHub could not be reached to finish the sign-in. Start again.");

  // A token GitHub itself then refuses.
  const std::string h3 = startHandle();
  gh_.polls = {Json::object({{"access_token", "gho_three"}})};
  // Unlike the 502 above, a 401 is a final verdict on the token, so the first poll already ends
  // the sign-in instead of retrying.
  gh_.user_status = 401;
  wait(5s);
  p = flow_.DevicePoll(kBg, h3);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)["message"].as_string(), "GitHub did not accept the token it has just issued. Start again.");
}

// The missing store is noticed before the handle is looked up: the unknown "dev_x" gives 503 here,
// where a flow with a store would answer 404.
TEST_F(DeviceTest, WithoutAnAccountStorePollsAreRefused) {
  DeviceFlow bare(nullptr);
  auto p = bare.DevicePoll(kBg, "dev_x");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().status, 503);
  EXPECT_EQ(p.error().code, "accounts_unavailable");
}

TEST(ForgePages, TokenAndKeyPagesPerForge) {
  struct Case {
    std::string host, kind, token, fine, key;
  } cases[] = {
      {"codeberg.org", "forgejo", "https://codeberg.org/user/settings/applications", "",
       "https://codeberg.org/user/settings/keys"},
      {"gitlab.com", "", "https://gitlab.com/-/user_settings/personal_access_tokens?name=Quorvel&scopes=read_repository,write_repository",
       "", "https://gitlab.com/-/user_settings/ssh_keys"},
      {"bitbucket.org", "", "https://bitbucket.org/account/settings/app-passwords/new", "",
       "https://bitbucket.org/account/settings/ssh-keys/"},
      {"github.com", "github", "https://github.com/settings/tokens/new?scopes=repo,read:org,workflow&description=Quorvel",
       "https://github.com/settings/personal-access-tokens/new", "https://github.com/settings/ssh/new"},
  };
  // An empty kind means the host is known by its name alone. Only GitHub has a second,
  // fine-grained page; the others must leave it empty, while each gives a hint.
  for (const auto& c : cases) {
    const TokenPages p = tokenPagesFor(c.host, c.kind);
    EXPECT_EQ(p.tokenUrl, c.token);
    EXPECT_EQ(p.fineGrainedUrl, c.fine);
    EXPECT_FALSE(p.hint.empty());
    EXPECT_EQ(addKeyPageFor(c.host, c.kind), c.key);
  }
}

// The pinned file is an addition to the person's own known hosts, not a replacement, and is named
// through an environment entry for git. Where nothing may be added the result is empty.
TEST(ForgeKnownHosts, ThePinnedFileIsWrittenOnlyWhenNothingElseDecides) {
  testutil::TempDir dir("known-hosts-");
  // Test material, not anyone's real key.
  const PinnedKey keys[] = {{"ssh-ed25519", "AAAAtestkey"}};
  const std::string home = dir.sub("h");
  auto entry = knownHostsEntryFor(keys, home, "github.com", false, false);
  ASSERT_EQ(entry.size(), 1u);
  const std::string file = home + "/.qvl/ssh/known_hosts_pinned";
  // Both files stand in one option value separated by a space, with the person's own first. This
  // is why a home with a space in its path cannot be written this way.
  EXPECT_EQ(entry[0], "GIT_SSH_COMMAND=ssh -o UserKnownHostsFile=\"~/.ssh/known_hosts " + file + "\"");
  EXPECT_EQ(*base::ReadFile(file), "github.com ssh-ed25519 AAAAtestkey\n");
  // Either flag alone is enough to hold the entry back.
  EXPECT_TRUE(knownHostsEntryFor(keys, home, "github.com", true, false).empty());
  EXPECT_TRUE(knownHostsEntryFor(keys, home, "github.com", false, true).empty());
  // A space or a quote in the home path would split the option or end its quoting, so no entry is
  // made instead of a wrong one.
  EXPECT_TRUE(knownHostsEntryFor(keys, dir.sub("a b"), "github.com", false, false).empty());
  EXPECT_TRUE(knownHostsEntryFor(keys, dir.sub("a'b"), "github.com", false, false).empty());
  EXPECT_TRUE(knownHostsEntryFor({}, home, "github.com", false, false).empty());
  // This build pins no keys, so git runs with ssh's own known hosts.
  EXPECT_TRUE(pinnedGitHubKeys().empty());
  EXPECT_TRUE(sshKnownHostsEnv().empty());
}

}  // namespace
}  // namespace qvl::forge
