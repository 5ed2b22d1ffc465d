// The hub's issues, notifications, and a pull request's files and commits
// against a loopback HTTPS forge: what each reply becomes, the requests
// made, and paged lists that fail whole.
#include "runner/internal/forge/forge/hubissues.hpp"

#include <gtest/gtest.h>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/forge/forge/json_forge_test.hpp"

namespace qvl::forge {
namespace {

using testing::JsonForge;
using testing::Reply;
using testing::SeenRequest;

const Context kIssuesCtx = Context::Background();

// A page of `n` entries of `one`.
std::string pageOf(size_t n, const std::string& one) {
  std::string out = "[";
  // The comma goes before each entry but the first, so pageOf(3, "1") gives [1,1,1] and zero
  // entries give [], which is still valid JSON.
  for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + one;
  return out + "]";
}

class HubIssues : public ::testing::Test {
 protected:
  // This must stay above ca_: members are initialised in declaration order, and MakeTestCA(dir_)
  // needs the directory to exist already.
  testutil::TempDir dir_{"forge-hubissues-"};
  testing::TestCA ca_ = testing::MakeTestCA(dir_);
  // Points the request context at the loopback forge through api. The kind defaults to forgejo, so
  // a test that wants the other form has to name it.
  prContext pcFor(const JsonForge& forge, std::string kind = "forgejo") {
    return prContext{.token = "tk", .owner = "o", .repo = "r", .api = forge.base(), .kind = std::move(kind), .branchKnown = false, .defaultBranch = ""};
  }
};

TEST_F(HubIssues, IssuesSkipPullRequestsAndANewOneNeedsATitle) {
  // One handler serves both calls of this test: a POST gets the single created issue, anything
  // else gets the list.
  JsonForge forge(ca_, [](const SeenRequest& r) {
    if (r.method == "POST") return Reply::Of(201, R"({"number":9,"title":"T","state":"open","user":{"login":"ann"}})");
    return Reply::Of(200, R"([{"number":1,"title":"Bug","state":"open","html_url":"https://w/1","body":"b",)"
                          R"("user":{"login":"ann"},"labels":[{"name":"bug"},{"name":"p1"}],)"
                          R"("assignees":[{"login":"bob"}],"comments":3,"updated_at":"u1"},)"
                          R"({"number":2,"title":"PR","pull_request":null},)"
                          R"({"number":3,"title":"Bare"}])");
  });
  forge.trust();
  auto pc = pcFor(forge);
  auto issues = listIssues(kIssuesCtx, pc);
  ASSERT_TRUE(issues) << issues.error().Message();
  // Three entries came back and two are kept. Number 2 is dropped although its pull_request is
  // null, so the presence of the member decides, not its value.
  ASSERT_EQ(issues->size(), 2u);
  EXPECT_EQ(base::Marshal(ToJSON((*issues)[0])),
            R"({"number":1,"title":"Bug","state":"open","url":"https://w/1","author":"ann","labels":["bug","p1"],)"
            R"("assignees":["bob"],"comments":3,"updatedAt":"u1","body":"b"})");
  // Members missing from the reply become empty strings, empty lists and 0, and all of them are
  // still written. Only the empty body is left out.
  EXPECT_EQ(base::Marshal(ToJSON((*issues)[1])),
            R"({"number":3,"title":"Bare","state":"","url":"","author":"","labels":[],"assignees":[],)"
            R"("comments":0,"updatedAt":""})");
  // Forgejo is asked with GitHub's headers on this road.
  EXPECT_EQ(forge.seen()[0].target, "/repos/o/r/issues?state=open&per_page=50&sort=updated&direction=desc");
  EXPECT_EQ(forge.seen()[0].header("authorization"), "Bearer tk");

  // Forgets the requests so far, so that the emptiness check and the index 0 below speak only of
  // createIssue.
  forge.clear();
  auto blank = createIssue(kIssuesCtx, pc, IssueSpec{.Title = "  ", .Body = "", .Labels = {}});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "an issue needs a title");
  EXPECT_TRUE(forge.seen().empty());
  // The title is trimmed before sending, but the body keeps its spaces, since they may matter in
  // Markdown.
  auto made = createIssue(kIssuesCtx, pc, IssueSpec{.Title = " T ", .Body = " b ", .Labels = {"x"}});
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->Number, 9);
  EXPECT_EQ(forge.seen()[0].body, R"({"title":"T","body":" b ","labels":["x"]})");
  forge.clear();
  // With no labels the member is missing from the request altogether, while an empty body is still
  // sent as an empty string.
  ASSERT_TRUE(createIssue(kIssuesCtx, pc, IssueSpec{.Title = "T", .Body = "", .Labels = {}}));
  EXPECT_EQ(forge.seen()[0].body, R"({"title":"T","body":""})");

  IssueSpec spec;
  // A null body counts as absent, not as a member of the wrong kind.
  EXPECT_TRUE(FromJSON(*base::Unmarshal(R"({"title":"a","labels":["l"],"body":null})"), spec));
  EXPECT_EQ(spec.Labels, std::vector<std::string>{"l"});
  // In order: a number as title, a string where the list belongs, a list holding a number, and a
  // document that is not an object.
  for (const char* bad : {R"({"title":1})", R"({"labels":"l"})", R"({"labels":[1]})", "[]"}) {
    IssueSpec s;
    EXPECT_FALSE(FromJSON(*base::Unmarshal(bad), s)) << bad;
  }
}

TEST_F(HubIssues, NotificationsPointAtTheirPage) {
  JsonForge forge(ca_, [](const SeenRequest&) {
    return Reply::Of(
        200, R"([{"id":"5","reason":"mention","unread":true,"updated_at":"u","subject":{"title":"Fix","type":"PullRequest",)"
             R"("url":"https://api/repos/o/r/pulls/12"},"repository":{"html_url":"https://w/o/r"}},)"
             R"({"id":6,"subject":{"type":"Commit","url":"https://api/repos/o/r/commits/abc"},"repository":{"html_url":"https://w/o/r"}},)"
             R"({"id":"7","subject":{"type":"Issue","url":"nothing"},"repository":{"html_url":"https://w/o/r"}},)"
             R"({"id":"8","subject":{"type":"Issue","url":"https://api/issues/x1"},"repository":{"html_url":"https://w/o/r"}},)"
             R"({"id":"9","subject":{"type":"Release"},"repository":{"html_url":"https://w/o/r"}},)"
             R"({"id":"10","subject":{"type":"Discussion"}}])");
  });
  forge.trust();
  // The blanks around the time must not reach the query, and its colons must arrive
  // percent-encoded as %3A.
  auto list = listNotifications(kIssuesCtx, pcFor(forge, "github"), " 2026-01-01T00:00:00Z ");
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(forge.seen()[0].target, "/repos/o/r/notifications?per_page=50&since=2026-01-01T00%3A00%3A00Z");
  ASSERT_EQ(list->size(), 6u);
  // The subject's URL is an API address ending in pulls/12. The expected page is built on the
  // repository's html_url with the web form pull/12, and 12 is also the number.
  EXPECT_EQ(base::Marshal(ToJSON((*list)[0])),
            R"({"id":"5","reason":"mention","title":"Fix","kind":"PullRequest","url":"https://w/o/r/pull/12",)"
            R"("number":12,"updatedAt":"u","unread":true})");
  // What the other entries become. A numeric id is read as text ("6"), a commit links by its hash
  // and has no number, an unusable subject URL falls back to the repository page, a missing one to
  // its notifications page, and without a repository there is no link at all.
  struct Want {
    std::string id, url;
    int64_t number;
  } want[] = {{"6", "https://w/o/r/commit/abc", 0},
              {"7", "https://w/o/r", 0},
              {"8", "https://w/o/r/issues/0", 0},
              {"9", "https://w/o/r/notifications", 0},
              {"10", "", 0}};
  // Entry 0 was checked in full above, so row i of the table belongs to list entry i + 1.
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ((*list)[i + 1].ID, want[i].id);
    EXPECT_EQ((*list)[i + 1].URL, want[i].url) << want[i].id;
    EXPECT_EQ((*list)[i + 1].Number, want[i].number) << want[i].id;
  }
  forge.clear();
  // A since of blanks only counts as unset, and the parameter is left out.
  ASSERT_TRUE(listNotifications(kIssuesCtx, pcFor(forge, "github"), "  "));
  EXPECT_EQ(forge.seen()[0].target, "/repos/o/r/notifications?per_page=50");
}

TEST_F(HubIssues, FilesAndCommitsArePagedAndFailWhole) {
  const std::string file = R"({"filename":"a.c","previous_filename":"b.c","status":"renamed","additions":2,"deletions":1})";
  const std::string commit = R"({"sha":"s","html_url":"h","commit":{"message":"m\n\nbody","author":{"name":"Ann A","date":"d"}},"author":null})";
  // The handler reads this flag while the test body changes it between calls. It is declared
  // before the forge, whose handler holds a reference to it.
  std::atomic<bool> failPage2{false};
  JsonForge forge(ca_, [&](const SeenRequest& r) {
    if (base::Contains(r.target, "/files?")) {
      // Page 1 is full, so the reader has to ask for page 2. That one holds 3 entries, fewer than
      // 100, and ends the list: 100 + 3 = 103.
      if (base::HasSuffix(r.target, "page=1")) return Reply::Of(200, pageOf(100, file));
      if (failPage2) return Reply::Of(500, R"({"message":"boom"})");
      return Reply::Of(200, pageOf(3, file));
    }
    // More than 3 full pages: the list stops at 300.
    if (base::HasSuffix(r.target, "page=1")) {
      // Cutting the opening bracket off the 99 entries lets them follow the special first one,
      // which makes exactly 100, a full page.
      return Reply::Of(200, std::string("[") + R"({"sha":"t","commit":{"author":{"name":"N"}},"author":{"login":"ann"}},)" +
                                pageOf(99, commit).substr(1));
    }
    return Reply::Of(200, pageOf(100, commit));
  });
  forge.trust();
  auto pc = pcFor(forge);
  auto files = listPullFiles(kIssuesCtx, pc, 7);
  ASSERT_TRUE(files) << files.error().Message();
  EXPECT_EQ(files->size(), 103u);
  EXPECT_EQ(base::Marshal(ToJSON((*files)[0])),
            R"({"path":"a.c","previousPath":"b.c","status":"renamed","additions":2,"deletions":1})");
  EXPECT_EQ(forge.targets(), (std::vector<std::string>{"GET /repos/o/r/pulls/7/files?per_page=100&page=1",
                                                       "GET /repos/o/r/pulls/7/files?per_page=100&page=2"}));
  // The same forgejo context sends the token scheme here, whereas the issue list above sent
  // Bearer.
  EXPECT_EQ(forge.seen()[0].header("authorization"), "token tk");
  // Page 1 still succeeds with 100 files, yet the call must return the error and not those files.
  failPage2 = true;
  auto failed = listPullFiles(kIssuesCtx, pc, 7);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::Contains(failed.error().Message(), "boom")) << failed.error().Message();

  forge.clear();
  auto commits = listPullCommits(kIssuesCtx, pc, 7);
  ASSERT_TRUE(commits) << commits.error().Message();
  // Every page is full, so only the cap of 3 pages ends the list: 3 * 100 = 300.
  EXPECT_EQ(commits->size(), 300u);
  EXPECT_EQ(forge.seen().size(), 3u);
  // The account's login wins over the name N recorded in the commit. The next entry has a null
  // account and falls back to the commit's name.
  EXPECT_EQ((*commits)[0].Author, "ann");
  EXPECT_EQ(base::Marshal(ToJSON((*commits)[1])),
            R"({"sha":"s","message":"m\n\nbody","author":"Ann A","at":"d","url":"h"})");
}

// These readers take only a reply body, so the test needs neither the fixture nor a forge.
TEST(HubIssueReaders, RefuseWhatIsNotTheirList) {
  for (const char* bad : {"", "{}", "[1]", "[[]]", "nul", "\"x\""}) {
    EXPECT_FALSE(readIssues(bad)) << bad;
    EXPECT_FALSE(readNotifications(bad)) << bad;
    EXPECT_FALSE(readPullFiles(bad)) << bad;
    EXPECT_FALSE(readPullCommits(bad)) << bad;
  }
  EXPECT_FALSE(readIssue("[]"));
  // Huge numbers saturate rather than overflow.
  auto files = readPullFiles(R"([{"additions":8e80,"deletions":-8e80}])");
  ASSERT_TRUE(files);
  // 8e80 is far beyond the int64_t range of about 9.2e18. The checks ask only that each sign
  // survives, not for an exact limit.
  EXPECT_GT((*files)[0].Additions, 0);
  EXPECT_LT((*files)[0].Deletions, 0);
}

}  // namespace
}  // namespace qvl::forge
