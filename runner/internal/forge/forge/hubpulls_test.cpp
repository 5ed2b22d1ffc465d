// The hub's pull list by GraphQL against a loopback HTTPS forge: the
// endpoint of an Enterprise base, the forge's refusals, joined errors,
// and what each node becomes.
#include "runner/internal/forge/forge/hubpulls.hpp"

#include <gtest/gtest.h>

#include "platform/base/json.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/forge/forge/access.hpp"
#include "runner/internal/forge/forge/json_forge_test.hpp"
#include "runner/internal/git/gittest/gittest.hpp"

namespace qvl::forge {
namespace {

using testing::JsonForge;
using testing::Reply;
using testing::SeenRequest;

const Context kPullsCtx = Context::Background();

// The handler ignores the request and answers by `mode`, so one server plays five forges in turn.
// `mode` is atomic because the handler runs while the test body waits inside listHubPulls, on
// another thread.
TEST(HubPulls, TheGraphQLEndpointAndItsFailures) {
  // An Enterprise base ends in /api/v3, and its GraphQL address replaces the v3 part; the public
  // base has no such ending and gets /graphql appended.
  EXPECT_EQ(graphqlEndpoint("https://ghe.example/api/v3"), "https://ghe.example/api/graphql");
  EXPECT_EQ(graphqlEndpoint("https://api.github.com"), "https://api.github.com/graphql");
  testutil::TempDir dir("forge-hubpulls-");
  testing::TestCA ca = testing::MakeTestCA(dir);
  std::atomic<int> mode{0};
  JsonForge forge(ca, [&](const SeenRequest&) {
    switch (mode.load()) {
      case 0: return Reply::Of(401, "{}");
      case 1: return Reply::Of(404, "{}");
      // GraphQL reports failures inside a 200 reply, so the status alone cannot tell a refusal
      // from a list.
      case 2: return Reply::Of(200, R"({"errors":[{"message":"one"},{"message":"two"}],"data":null})");
      case 3: return Reply::Of(502, "<html>bad gateway</html>");
      default: return Reply::Of(200, R"({"data":null})");
    }
  });
  // Must come before the first call: the forge's certificate is signed by the CA made above, and
  // the client learns of that CA through the environment variable set here.
  forge.trust();
  prContext pc{.token = "tk", .owner = "o", .repo = "r", .api = forge.base() + "/api/v3", .kind = "github", .branchKnown = false, .defaultBranch = ""};
  auto refused = listHubPulls(kPullsCtx, pc, "");
  // Stops the test here if the call succeeded, since the next line reads the error.
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrTokenRejected));
  EXPECT_EQ(forge.seen()[0].target, "/api/graphql");
  EXPECT_EQ(forge.seen()[0].header("authorization"), "Bearer tk");
  auto q = base::Unmarshal(forge.seen()[0].body);
  ASSERT_TRUE(q);
  // Compared as text, so member order counts and an extra variable would fail the test as well.
  EXPECT_EQ(base::Marshal((*q)["variables"]), R"({"owner":"o","name":"r","n":30})");
  mode = 1;
  // The same `pc` serves every mode; a 404 must come back as a different error from the 401, so
  // that callers can tell a bad token from a repository it cannot reach.
  EXPECT_TRUE(Is(listHubPulls(kPullsCtx, pc, "").error(), ErrNoRepoAccess));
  mode = 2;
  EXPECT_EQ(listHubPulls(kPullsCtx, pc, "").error().Message(), "one; two");
  mode = 3;
  EXPECT_FALSE(listHubPulls(kPullsCtx, pc, ""));
  // Null data without an errors member is no failure: it reads as no pulls and an unknown default
  // branch.
  mode = 4;
  auto empty = listHubPulls(kPullsCtx, pc, "");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->first.empty());
  EXPECT_EQ(empty->second, "");
}

// With kind "forgejo" the list is put together from several REST replies: the pulls, the status of
// a head commit, and the repository for its default branch. Whatever else is asked for gets a 404,
// and the listing must succeed all the same.
TEST(HubPulls, ForgejoByRestWithEachHeadsStatusAndTheDefaultBranch) {
  testutil::TempDir dir("forge-hubpulls-fj-");
  testing::TestCA ca = testing::MakeTestCA(dir);
  JsonForge forge(ca, [&](const SeenRequest& r) {
    // The whole target is matched, query included, so a changed parameter or order falls through
    // to the 404 at the end.
    if (r.target == "/repos/o/r/pulls?state=open&limit=30&sort=recentupdate") {
      // Pull 5 has its head in o/r itself and pull 6 in the fork x/r. Pull 6 also lacks base, user
      // and reviewers, which must not fail the list.
      return Reply::Of(200, R"([{"number":5,"title":"WIP: try","html_url":"h","mergeable":false,"comments":1,)"
                            R"("head":{"ref":"t","sha":"s5","repo":{"full_name":"o/r"}},"base":{"ref":"main"},)"
                            R"("user":{"login":"bob"},"requested_reviewers":[{"login":"Ann"}]},)"
                            R"({"number":6,"title":"Fork","mergeable":null,"head":{"ref":"f","sha":"s6","repo":{"full_name":"x/r"}}}])");
    }
    if (r.target == "/repos/o/r/commits/s5/status") return Reply::Of(200, R"({"state":"success","total_count":1})");
    if (r.target == "/repos/o/r") return Reply::Of(200, R"({"default_branch":"dev"})");
    return Reply::Of(404, "{}");
  });
  forge.trust();
  prContext pc{.token = "tk", .owner = "o", .repo = "r", .api = forge.base(), .kind = "forgejo", .branchKnown = false,
               .defaultBranch = ""};
  // The login is "ann" while the forge names the reviewer "Ann"; the match that sets
  // ReviewRequested ignores case.
  auto listed = listHubPulls(kPullsCtx, pc, "ann");
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(listed->second, "dev");
  ASSERT_EQ(listed->first.size(), 2u);
  const HubPull& a = listed->first[0];
  // The "WIP: " prefix is taken off the title and becomes the draft flag.
  EXPECT_EQ(a.pull.Title, "try");
  EXPECT_TRUE(a.pull.Draft);
  EXPECT_EQ(a.pull.Checks, "success");
  EXPECT_EQ(a.Mergeable, "conflicting");
  // Empty means that no review state is known here, unlike the "none" a GitHub node without a
  // decision gets in NodesBecomeHubPulls.
  EXPECT_EQ(a.ReviewState, "");
  EXPECT_TRUE(a.ReviewRequested);
  // HeadRepo is filled only when the head lives in another repository, as for pull 6 below.
  EXPECT_EQ(a.HeadRepo, "");
  EXPECT_EQ(listed->first[1].Mergeable, "unknown");
  EXPECT_EQ(listed->first[1].HeadRepo, "x/r");
  // The scheme word depends on the kind: "token" here, "Bearer" for GitHub in the first test.
  EXPECT_EQ(forge.seen()[0].header("authorization"), "token tk");
}

// Feeds hubPullsOf a ready-made data object, so no server is needed. The owner and name differ in
// case from the first node's "own/rep", which must still count as the same repository.
TEST(HubPulls, NodesBecomeHubPulls) {
  prContext pc{.token = "", .owner = "Own", .repo = "Rep", .api = "", .kind = "github", .branchKnown = false, .defaultBranch = ""};
  auto data = base::Unmarshal(
      R"({"repository":{"defaultBranchRef":{"name":"trunk"},"pullRequests":{"nodes":[)"
      R"({"number":1,"isDraft":true,"reviewDecision":"APPROVED","mergeable":"MERGEABLE","headRepository":{"nameWithOwner":"own/rep"},)"
      R"("commits":{"nodes":[{"commit":{"oid":"s1","statusCheckRollup":{"state":"ERROR"}}}]}},)"
      R"({"number":2,"reviewDecision":"REVIEW_REQUIRED","commits":{"nodes":[{"commit":{"oid":"s2","statusCheckRollup":null}}]},)"
      R"("reviewRequests":{"nodes":[{"requestedReviewer":{"login":"ann"}}]}},)"
      R"({"number":3,"commits":{"nodes":[{"commit":{"oid":"s3","statusCheckRollup":{"state":"WEIRD"}}}]}},)"
      R"(7]}}})");
  ASSERT_TRUE(data);
  auto [pulls, def] = hubPullsOf(*data, pc, "");
  EXPECT_EQ(def, "trunk");
  // Four nodes went in; the bare 7 is not an object and is skipped without spoiling the others.
  ASSERT_EQ(pulls.size(), 3u);
  // The full text also pins what is left out: no head repository, because the head is in the
  // pull's own one, and no review request mark when it is false. Members the node lacks are
  // written as empty strings, and the rollup state ERROR becomes "failure".
  EXPECT_EQ(base::Marshal(ToJSON(pulls[0])),
            R"({"number":1,"title":"","state":"open","draft":true,"url":"","head":"","base":"","author":"",)"
            R"("updatedAt":"","checks":"failure","headSha":"s1","reviewState":"approved","mergeable":"mergeable",)"
            R"("comments":0})");
  // A null rollup means no checks, and so does a state the reader does not know, such as WEIRD in
  // the third node.
  EXPECT_EQ(pulls[1].pull.Checks, "");
  EXPECT_EQ(pulls[1].ReviewState, "review_required");
  EXPECT_EQ(pulls[1].Mergeable, "unknown");
  EXPECT_FALSE(pulls[1].ReviewRequested);  // no login: nothing is marked
  EXPECT_EQ(pulls[2].pull.Checks, "");
  EXPECT_EQ(pulls[2].ReviewState, "none");
  EXPECT_TRUE(hubPullsOf(*data, pc, "ANN").first[1].ReviewRequested);
}

// The part after the slash becomes the title: runs of '-', '_', '.' and spaces turn into one
// space, the ends are trimmed and the first letter is raised, even a two-byte one such as é. When
// nothing is left, as for "feature/" or "a/--__..", the branch name comes back unchanged.
TEST(HubPulls, TitlesFromBranchNames) {
  for (const auto& [branch, title] : std::vector<std::pair<std::string, std::string>>{
           {"feature/add-login_page.mobile", "Add login page mobile"},
           {"fix", "Fix"},
           {"feature/", "feature/"},
           {"a/--__..", "a/--__.."},
           {"x/  spaced--out ", "Spaced out"},
           {"w/\xC3\xA9t\xC3\xA9", "\xC3\x89t\xC3\xA9"},
       }) {
    EXPECT_EQ(titleFromBranch(branch), title) << branch;
  }
}

TEST(HubPulls, ADraftFromTheLogOfItsRange) {
  // With no commits the draft still gets a title, from the branch name.
  const PullDraft none = draftOfLog("", "feat/new-thing");
  EXPECT_EQ(none.Title, "New thing");
  EXPECT_EQ(none.Body, "");
  EXPECT_EQ(none.Commits, 0);
  // Oldest first; blank records and blank subjects do not count; the
  // first non-blank body is the draft's.
  const PullDraft two = draftOfLog(
      std::string("First\0\n\0\n\0 only body\0\n Second \0  Why.\n\0\nThird\0Later\0\n", 53), "feat/new-thing");
  // Each record is subject, NUL, body, NUL, newline. Several commits share no one subject, so the
  // title comes from the branch.
  EXPECT_EQ(two.Title, "New thing");
  EXPECT_EQ(two.Commits, 3);
  // First has a blank body, and " only body" belongs to a record with a blank subject, which is
  // dropped whole; so "Why." from Second is used, and "Later" comes too late.
  EXPECT_EQ(two.Body, "Why.\n\n## Commits\n\n- First\n- Second\n- Third\n");
  // The explicit length (8 letters and spaces, two NULs, a newline: 11) keeps the NULs, at which a
  // plain C string would end.
  const PullDraft one = draftOfLog(std::string("Only one\0\0\n", 11), "x");
  // A single commit gives the draft its own subject, ahead of the branch name "x".
  EXPECT_EQ(one.Title, "Only one");
  EXPECT_EQ(one.Body, "## Commits\n\n- Only one\n");
}

// A body may hold any byte but NUL, 0x1E and 0x1F too: the draft still
// counts each commit once and keeps the body whole.
TEST(HubPulls, ADraftOfBodiesHoldingAnyByteButNul) {
  // "base" is committed before the switch, so the range from main to feat/x holds just the two
  // commits made below.
  gittest::Repo repo;
  repo.Commit("base");
  repo.Git({"switch", "-q", "-c", "feat/x"});
  repo.Write("msg1", "One\n\nwhy \x1e and \x1f here\n");
  repo.Write("msg2", "Two\n");
  // The message comes from a file so that its control bytes reach git as written; --allow-empty is
  // needed because nothing is staged.
  repo.Git({"commit", "-q", "--allow-empty", "-F", repo.path() + "/msg1"});
  repo.Git({"commit", "-q", "--allow-empty", "-F", repo.path() + "/msg2"});
  // A default prContext, with no token or address, is enough for a draft.
  prContext pc;
  auto d = draftPull(kPullsCtx, pc, repo.path(), "feat/x", "main");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Commits, 2);
  EXPECT_EQ(d->Title, "X");
  EXPECT_EQ(d->Body, "why \x1e and \x1f here\n\n## Commits\n\n- One\n- Two\n");
}

// Whether `text` decodes as a request body of type T.
template <class T>
bool Reads(std::string_view text, T& out) {
  // Text that is not JSON gives false too, the same as a refused member.
  auto doc = base::Unmarshal(text);
  return doc && FromJSON(*doc, out);
}
template <class T>
bool Reads(std::string_view text) {
  T out{};
  return Reads(text, out);
}

// The bodies the pull routes decode: an absent or null member keeps its
// zero value, keys they do not know pass, and one member of another kind
// (at any depth) refuses the whole body.
TEST(HubPulls, RequestBodiesRefuseAMemberOfAnotherKind) {
  MergeSpec merge;
  ASSERT_TRUE(Reads(R"({"method":"squash","title":null,"other":1})", merge));
  EXPECT_EQ(merge.Method, "squash");
  EXPECT_EQ(merge.Title, "");
  PullRequestSpec pull;
  ASSERT_TRUE(Reads(R"({"title":"t","head":"h","base":"main","draft":true})", pull));
  EXPECT_EQ(pull.Head, "h");
  EXPECT_EQ(pull.Base, "main");
  EXPECT_TRUE(pull.Draft);
  ReviewCommentSpec comment;
  ASSERT_TRUE(Reads(R"({"body":"b","path":"a.cpp","line":7,"inReplyTo":null})", comment));
  EXPECT_EQ(comment.Line, 7);
  EXPECT_EQ(comment.InReplyTo, 0);
  ReviewVerdict verdict;
  ASSERT_TRUE(Reads(R"({"event":"COMMENT","comments":[{"path":"a","line":2,"side":"RIGHT","body":"x"}]})", verdict));
  ASSERT_EQ(verdict.Comments.size(), 1u);
  EXPECT_EQ(verdict.Comments[0].Side, "RIGHT");
  EXPECT_EQ(verdict.Comments[0].Line, 2);

  // "[]" is valid JSON but not an object, and is refused like a member of the wrong kind.
  for (const char* bad : {R"({"sha":1})", R"({"method":true})", "[]"}) EXPECT_FALSE(Reads<MergeSpec>(bad)) << bad;
  for (const char* bad : {R"({"draft":"yes"})", R"({"title":["t"]})"}) EXPECT_FALSE(Reads<PullRequestSpec>(bad)) << bad;
  for (const char* bad : {R"({"line":"7"})", R"({"inReplyTo":true})"}) {
    EXPECT_FALSE(Reads<ReviewCommentSpec>(bad)) << bad;
  }
  // The cases go one level deeper each time: not a list, an entry that is no object, a wrong
  // member inside an entry. The last has a valid list but a wrong event.
  for (const char* bad : {R"({"comments":{}})", R"({"comments":[1]})", R"({"comments":[{"line":"2"}]})",
                          R"({"event":5,"comments":[]})"}) {
    EXPECT_FALSE(Reads<ReviewVerdict>(bad)) << bad;
  }
}

TEST(HubPulls, TheMergeRequestAndTheDetailsReply) {
  // The method is trimmed and lower-cased; a title of spaces and an empty SHA are left out of the
  // request instead of being sent blank.
  auto req = mergeRequestOf(MergeSpec{.Method = " Squash ", .Title = " ", .SHA = ""});
  ASSERT_TRUE(req);
  EXPECT_EQ(base::Marshal(*req), R"({"merge_method":"squash"})");
  EXPECT_FALSE(mergeRequestOf(MergeSpec{.Method = "ff", .Title = "", .SHA = ""}));
  // An empty method is refused like an unknown one; no default is put in its place.
  EXPECT_FALSE(mergeRequestOf(MergeSpec{}));
  prContext pc{.token = "", .owner = "o", .repo = "r", .api = "", .kind = "forgejo", .branchKnown = false, .defaultBranch = ""};
  for (const auto& [repo, want] : std::vector<std::pair<std::string, std::string>>{
           {"null", ""}, {R"({"full_name":"O/R"})", ""}, {R"({"full_name":"x/r"})", "x/r"}, {"7", ""}}) {
    // A head repository that is null, or not an object, leaves HeadRepo empty without failing the
    // read, and "O/R" equals o/r because case is ignored.
    auto d = readPullDetail(R"({"number":3,"title":"WIP: t","merged_at":"2026","state":"closed","mergeable":true,)"
                            R"("head":{"ref":"h","repo":)" + repo + "}}",
                            pc);
    ASSERT_TRUE(d) << repo;
    EXPECT_EQ(d->HeadRepo, want) << repo;
    // The forge says "closed"; a merged_at value turns that into "merged".
    EXPECT_EQ(d->Pull.State, "merged");
    EXPECT_EQ(d->Pull.Title, "WIP: t");  // read in GitHub's form, whatever the forge
    EXPECT_EQ(d->Mergeable, "mergeable");
  }
  EXPECT_FALSE(readPullDetail("[]", pc));
  // Empty lists are written as [], never left out, while an empty head repository has no member at
  // all.
  EXPECT_EQ(base::Marshal(ToJSON(HubPullDetail{})),
            R"({"pull":{"number":0,"title":"","state":"","draft":false,"url":"","head":"","base":"","author":"",)"
            R"("updatedAt":""},"body":"","mergeable":"","checks":[],"conversation":[],"review":[]})");
  // With no output from the command, the cause's own message is all there is to show.
  EXPECT_EQ(pullCheckoutFailed("", Error("exit status 1")).Message(), "exit status 1");
  EXPECT_TRUE(Is(pullCheckoutFailed("out", Error("e")), ErrCheckoutFailed));
}

}  // namespace
}  // namespace qvl::forge
