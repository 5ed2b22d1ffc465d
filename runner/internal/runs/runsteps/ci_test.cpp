/*
 * Runs CI steps against an HTTP server inside the test process that plays both GitHub and Forgejo.
 * A test sets the answers on Forge, calls Step with a clock it controls, and checks the result
 * together with the paths and Authorization headers the server recorded. Time moves only when a
 * test changes its clock variable, so waits and the grace are tested without sleeping. The last
 * test replays a fuzz corpus.
 */
#include "runner/internal/runs/runsteps/ci.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <mutex>
#include <string_view>

#include "platform/base/text.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/test_support.hpp"
#include "platform/testutil/corpus.hpp"

// Defined in the fuzz source, which has to be linked in; the C linkage must match the definition
// there.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::runsteps {


namespace {

using namespace std::chrono_literals;
using base::Time;

const Time kStart = Time::FromUnix(1'800'000'000);

// A first attempt with no token from an earlier turn. Started is kStart, so a clock at kStart plus
// some time means exactly that much of the grace is used up.
Call ciCall(Json args) {
  return Call{.Run = "r1", .Step = "ci", .Args = args, .Raw = args, .Attempt = 1, .Token = "", .Started = kStart};
}

// A forge on loopback: GitHub's check runs of a commit (paged) and
// Forgejo's combined status, with the requests it saw.
struct Forge {
  // Held by the handler while it records and answers. The tests touch the fields without it, so
  // they do so only between calls of Step.
  std::mutex mu;
  // Sent with the answers of both forges; the body is written whatever the status.
  int status = 200;
  std::vector<std::string> pages;  // GitHub answers by page, from 1
  std::string forgejo;
  // Grows together with auths, one entry a request, so the same index in both means the same
  // request.
  std::vector<std::string> paths;
  std::vector<std::string> auths;
  net::Mux mux;
  // Declared last so that it is destroyed first, before the mux and the fields its handler uses.
  std::unique_ptr<net::testing::TestServer> server;
  Forge() {
    (void)mux.Handle("GET /", [this](net::ResponseWriter& w, net::Request& r) {
      std::lock_guard l(mu);
      paths.push_back(r.RequestURI());
      auths.push_back(r.Header().Get("Authorization"));
      w.WriteHeader(status);
      if (base::HasPrefix(r.Path(), "/api/v1/")) {
        (void)w.Write(forgejo);
        return;
      }
      const std::string page = r.Query("page");
      // The first request carries no page number, so none means page 1. Pages beyond those set are
      // answered with an empty list and a total of 0.
      const size_t n = page.empty() ? 1 : std::stoul(page);
      (void)w.Write(n <= pages.size() ? pages[n - 1] : R"({"total_count":0,"check_runs":[]})");
    });
    server = std::make_unique<net::testing::TestServer>(mux.AsHandler());
  }
  std::string base() { return server->URL(""); }
};

// The total is given apart from the list, so that a page can claim more check runs than it shows.
std::string checkRuns(int64_t total, std::initializer_list<std::tuple<const char*, const char*, const char*>> runs) {
  Json list = Json::array();
  for (const auto& [name, status, conclusion] : runs) {
    // Each check run has its own id, as the forge gives it; a run listed
    // again keeps its id.
    const auto id = static_cast<int64_t>(std::hash<std::string_view>{}(name) & 0x7fffffff);
    list.push_back(Json{{"name", name}, {"status", status}, {"conclusion", conclusion}, {"id", id}});
  }
  return base::Marshal(Json{{"total_count", total}, {"check_runs", list}});
}

TEST(CIStep, GitHubCheckRunsAreJudgedWaitingGreenOrRed) {
  Forge forge;
  Time now = kStart.Add(5s);
  // The clock reads now by reference, so a later change to the variable would be seen by the
  // handler.
  CI ci([&] { return now; }, forge.base());
  struct Case {
    std::string page;
    bool done;
    std::string err;
    double progress;
    std::string note;
  };
  const Case cases[] = {
      {checkRuns(3, {{"lint", "in_progress", ""}, {"test", "completed", "success"}, {"build", "completed", "success"}}),
       false, "", 2.0 / 3, "2 of 3 checks done"},
      {checkRuns(3, {{"lint", "completed", "skipped"}, {"test", "completed", "neutral"}, {"b", "completed", "success"}}),
       true, "", 1, ""},
      {checkRuns(2, {{"lint", "completed", "failure"}, {"test", "queued", ""}}), false, "CI is red: lint (failure)", -1,
       ""},
      {checkRuns(2, {{"a", "completed", "timed_out"}, {"b", "completed", "cancelled"}}), false,
       "CI is red: a (timed_out), b (cancelled)", -1, ""},
  };
  // One handler serves all the cases, which also shows that no counts are carried from one Step to
  // the next.
  for (const Case& c : cases) {
    forge.pages = {c.page};
    // Seven seconds differs from the default of 30, so the WaitUntil check below proves that the
    // argument was read.
    StepResult r = ci.Step(Context::Background(), ciCall(Json{{"repo", "acme/app"}, {"ref", "main"}, {"every", 7}}));
    SCOPED_TRACE(c.page);
    EXPECT_EQ(r.Done, c.done);
    EXPECT_EQ(r.Err ? r.Err->Message() : "", c.err);
    if (!c.err.empty()) EXPECT_TRUE(r.Permanent);
    EXPECT_NEAR(r.Progress, c.progress, 1e-9);
    // Note, token and wait time are compared only for a step still waiting.
    if (!c.done && c.err.empty()) {
      EXPECT_EQ(r.Note, c.note);
      EXPECT_EQ(r.Token, "watching");
      EXPECT_EQ(r.WaitUntil, now.Add(7s));
    }
    // The count of 3 is fixed here because the one green case has three checks.
    if (c.done) EXPECT_EQ(base::Marshal(r.Out), R"({"ref":"main","checks":3})");
  }
  EXPECT_EQ(forge.paths[0], "/repos/acme/app/commits/main/check-runs?per_page=100");
  // Holds only where neither GITHUB_TOKEN nor GH_TOKEN is set in the environment of the test.
  EXPECT_EQ(forge.auths[0], "") << "no token, no authorization";
}

TEST(CIStep, MoreChecksThanOnePageAreNeverGreenOnTheFirstPage) {
  Forge forge;
  CI ci([] { return kStart; }, forge.base());
  // Page 1 shows two successes out of a claimed three, so the handler must ask for page 2, where
  // the third is still running.
  forge.pages = {checkRuns(3, {{"a", "completed", "success"}, {"b", "completed", "success"}}),
                 checkRuns(3, {{"c", "in_progress", ""}})};
  StepResult r = ci.Step(Context::Background(), ciCall(Json{{"repo", "acme/app"}, {"ref", "feature/login x"}}));
  EXPECT_FALSE(r.Done);
  EXPECT_EQ(r.Note, "2 of 3 checks done");
  // Two requests suffice: after page 2 the three runs seen match the total, and the loop stops.
  ASSERT_EQ(forge.paths.size(), 2u);
  EXPECT_EQ(forge.paths[0], "/repos/acme/app/commits/feature%2Flogin%20x/check-runs?per_page=100");
  EXPECT_EQ(forge.paths[1], "/repos/acme/app/commits/feature%2Flogin%20x/check-runs?per_page=100&page=2");

  // A forge that counts more than it ever lists is not green either.
  forge.paths.clear();
  // Page 2 is then the empty answer with a total of 0. The 150 from page 1 stays, and as nothing
  // new was seen the paging ends at 1 of 150.
  forge.pages = {checkRuns(150, {{"a", "completed", "success"}})};
  r = ci.Step(Context::Background(), ciCall(Json{{"repo", "acme/app"}, {"ref", "main"}}));
  EXPECT_FALSE(r.Done);
  EXPECT_EQ(r.Note, "1 of 150 checks done");
}

TEST(CIStep, ACheckRunListedOnTwoPagesIsCountedOnce) {
  // A run that starts between two pages pushes the last run of the first
  // page onto the second: the count must not take the repeat for the run
  // it never saw.
  Forge forge;
  CI ci([] { return kStart; }, forge.base());
  // Page 1 makes two seen; on page 2 the id of "b" is known already, so seen stays at 2. Counting
  // the repeat would give 3 of 3 and a false green.
  forge.pages = {checkRuns(3, {{"a", "completed", "success"}, {"b", "completed", "success"}}),
                 checkRuns(3, {{"b", "completed", "success"}})};
  StepResult r = ci.Step(Context::Background(), ciCall(Json{{"repo", "acme/app"}, {"ref", "main"}}));
  EXPECT_FALSE(r.Done);
  EXPECT_EQ(r.Note, "2 of 3 checks done");
  // Once the forge lists the new run, it is counted with the others.
  forge.pages = {checkRuns(3, {{"c", "in_progress", ""}, {"a", "completed", "success"}}),
                 checkRuns(3, {{"b", "completed", "success"}})};
  r = ci.Step(Context::Background(), ciCall(Json{{"repo", "acme/app"}, {"ref", "main"}}));
  EXPECT_FALSE(r.Done);
  EXPECT_EQ(r.Note, "2 of 3 checks done");
  // The same split and repeat-free lists, now with "c" finished: three distinct ids, all done,
  // make the step green.
  forge.pages = {checkRuns(3, {{"c", "completed", "success"}, {"a", "completed", "success"}}),
                 checkRuns(3, {{"b", "completed", "success"}})};
  r = ci.Step(Context::Background(), ciCall(Json{{"repo", "acme/app"}, {"ref", "main"}}));
  EXPECT_TRUE(r.Done);
}

TEST(CIStep, ForgejoCombinedStatusAndTokens) {
  Forge forge;
  CI ci([] { return kStart; }, "");
  // The spaces around the value are there to be trimmed; the header checked below holds "token
  // fj-1".
  ASSERT_EQ(::setenv("FORGEJO_TOKEN", " fj-1 ", 1), 0);
  // The base ends in a slash on purpose: the path checked below must not start with two.
  const Json args{{"provider", "forgejo"}, {"repo", "me/site"}, {"ref", "abc"}, {"base", forge.base() + "/"}};
  struct Case {
    std::string statuses;
    bool done;
    std::string err;
    std::string note;
  };
  // A warning passes, and an empty status counts as unfinished, giving 1 of 2.
  const Case cases[] = {
      {R"([{"context":"ci/a","status":"success"},{"context":"ci/b","status":"warning"}])", true, "", ""},
      {R"([{"context":"ci/a","status":"success"},{"context":"ci/b","status":""}])", false, "", "1 of 2 checks done"},
      {R"([{"context":"ci/a","status":"pending"}])", false, "", "0 of 1 checks done"},
      {R"([{"context":"ci/a","status":"error"},{"context":"ci/b","status":"failure"}])", false,
       "CI is red: ci/a (error), ci/b (failure)", ""},
  };
  for (const Case& c : cases) {
    // The combined state is a meaningless "x", since the verdict comes from the statuses list
    // alone.
    forge.forgejo = R"({"state":"x","statuses":)" + c.statuses + "}";
    StepResult r = ci.Step(Context::Background(), ciCall(args));
    SCOPED_TRACE(c.statuses);
    EXPECT_EQ(r.Done, c.done);
    EXPECT_EQ(r.Err ? r.Err->Message() : "", c.err);
    EXPECT_EQ(r.Note, c.note);
  }
  EXPECT_EQ(forge.paths[0], "/api/v1/repos/me/site/commits/abc/status");
  EXPECT_EQ(forge.auths[0], "token fj-1");

  // A named variable that runs may not read means no token at all.
  Json named = args;
  named["tokenEnv"] = "TERMINAL_TOKEN";
  // Set to a real value, so that an empty header means the variable was refused and not merely
  // absent. FORGEJO_TOKEN is still set too, which shows there is no falling back to it.
  ASSERT_EQ(::setenv("TERMINAL_TOKEN", "runner-secret", 1), 0);
  (void)ci.Step(Context::Background(), ciCall(named));
  EXPECT_EQ(forge.auths.back(), "");
  ::unsetenv("TERMINAL_TOKEN");
  ::unsetenv("FORGEJO_TOKEN");
}

TEST(CIStep, RefusalsStatusesAndTheGrace) {
  Forge forge;
  Time now = kStart;
  CI ci([&] { return now; }, forge.base());
  struct Case {
    Json args;
    std::string err;
  };
  // These end before any request is sent. Provider names are compared exactly, so "GitHub" with
  // capitals is unknown.
  const Case refused[] = {
      {Json{{"repo", "acme/app"}}, "ci needs repo and ref"},
      {Json{{"repo", "acme/app"}, {"ref", "{{steps.a.sha}}"}}, "ci needs repo and ref"},
      {Json{{"repo", "acme/app"}, {"ref", "x"}, {"provider", "GitHub"}}, "unknown ci provider \"GitHub\""},
      {Json{{"repo", "acme/app"}, {"ref", "x"}, {"provider", "forgejo"}}, "forgejo needs base"},
      {Json{{"repo", "acme/../../admin"}, {"ref", "x"}}, "ci needs repo as owner/name, not \"acme/../../admin\""},
      {Json{{"repo", "acme"}, {"ref", "x"}}, "ci needs repo as owner/name, not \"acme\""},
  };
  for (const Case& c : refused) {
    StepResult r = ci.Step(Context::Background(), ciCall(c.args));
    ASSERT_TRUE(r.Err) << base::Marshal(c.args);
    EXPECT_EQ(r.Err->Message(), c.err);
    EXPECT_TRUE(r.Permanent);
  }
  const Json args{{"repo", "acme/app"}, {"ref", "main"}};
  forge.status = 404;
  StepResult r = ci.Step(Context::Background(), ciCall(args));
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Permanent);
  EXPECT_TRUE(base::HasPrefix(r.Err->Message(), "status 404 for ")) << r.Err->Message();
  // A server error must stay open to another try, in contrast to the 404 above.
  forge.status = 502;
  r = ci.Step(Context::Background(), ciCall(args));
  ASSERT_TRUE(r.Err);
  EXPECT_FALSE(r.Permanent);
  EXPECT_EQ(r.Err->Message(), "status 502");
  forge.status = 200;
  // A status of 200 with a body that is not JSON is also an error, but not a permanent one.
  forge.pages = {"<html>"};
  r = ci.Step(Context::Background(), ciCall(args));
  ASSERT_TRUE(r.Err);
  EXPECT_FALSE(r.Permanent);

  // No checks: wait within the grace, fail after it.
  forge.pages = {checkRuns(0, {})};
  // Exactly at the default grace of 600 seconds, which still waits; one second more, below, fails.
  now = kStart.Add(10min);
  r = ci.Step(Context::Background(), ciCall(args));
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Note, "no checks yet");
  EXPECT_EQ(r.Token, "waiting");
  now = kStart.Add(10min + 1s);
  r = ci.Step(Context::Background(), ciCall(args));
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "no CI checks showed up for main in 10m0s");
  EXPECT_TRUE(r.Permanent);
}

// The entry point also feeds the printer and MQTT readers, so a failure here need not come from
// the CI code.
TEST(CIFuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/runsteps", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::runsteps
