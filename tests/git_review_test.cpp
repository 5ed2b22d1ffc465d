// The code-review routes of the built runner, on a real repository in a
// workspace, with a stand-in for the Claude Code program: a working review
// from start to answer, its record, the list, cancel, the refusals, the
// review settings and the review that a push starts.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/proc/proc.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

// Fixture for the review tests, built on a real repository with a bare origin and a shell script
// in place of the reviewing program. The constructor lays all of that out and starts the runner
// last, so the program and the repository exist before any request. A test then sends its requests
// with Do and follows a review to its end with Final.
struct ReviewRunner : e2e::WorkspacesRunner {
  std::string repo = home.sub("ws/w1");
  std::string bare = home.sub("origin.git");
  std::string claude = home.sub("bin/claude");

  ReviewRunner() : WorkspacesRunner("review-e2e-") {
    // The folder has to exist before the script is written into it. The script reads its input to
    // the end into prompt.txt, then prints two JSON lines. They go through printf as %s arguments,
    // so the backslashes of the nested JSON reach the runner unchanged. The assistant line carries
    // the summary and the result line just "x", so a test can tell which of the two became the
    // answer.
    EXPECT_TRUE(base::MkdirAll(home.sub("bin"), 0755));
    // The stand-in reads the prompt, keeps it, and answers one review.
    EXPECT_TRUE(base::WriteFileAtomic(
        claude,
        "#!/bin/sh\ncat > '" + home.sub("prompt.txt") +
            "'\nprintf '%s\\n' '{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":"
            "\"{\\\"summary\\\":\\\"looks right\\\"}\"}]}}'\n"
            "printf '%s\\n' '{\"type\":\"result\",\"is_error\":false,\"result\":\"x\"}'\n",
        0755));
    // The @ keeps make from echoing the command, so the check prints just "checked". a.txt is
    // committed so that a later edit of it shows as a diff.
    e2e::CommitFirst(repo, {{"Makefile", "test:\n\t@echo checked\n"}, {"a.txt", "one\n"}});
    e2e::Git(home.path(), {"init", "-q", "--bare", bare});
    e2e::Git(repo, {"remote", "add", "origin", bare});
    // With -u, main tracks origin/main, which gives the later push an upstream. At this point the
    // two are equal.
    e2e::Git(repo, {"push", "-q", "-u", "origin", "main"});
    Start({"CLAUDE_BIN=" + claude});
  }

  net::ClientResponse Do(const std::string& method, const std::string& path, const std::string& body = "") {
    return Call(method, path, body, 30s, e2e::JsonBodyHeader(body));
  }

  // Polls the review up to 300 times with 100 ms between, so it waits some 30 seconds plus the
  // time of the calls. When the rounds run out it returns the last record read, finished or not,
  // so the caller must check the stage itself. A body that does not parse counts as an empty
  // object and the polling goes on.
  base::Json Final(const std::string& id) {
    base::Json j;
    for (int i = 0; i < 300; ++i) {
      auto got = Do("GET", "/workspaces/w1/git/review/" + id);
      EXPECT_EQ(got.status, 200) << got.body;
      j = base::Unmarshal(got.body).value_or(base::Json::object());
      const std::string stage = j.value("stage", std::string());
      if (stage == "done" || stage == "failed" || stage == "stopped") break;
      std::this_thread::sleep_for(100ms);
    }
    return j;
  }
};

TEST(GitReview, WorkingReviewFromStartToAnswer) {
  ReviewRunner g;
  // The edit stays uncommitted, which is what a working review looks at: against the committed
  // "one" it adds the line "two", looked for below as "+two" in the prompt.
  ASSERT_TRUE(base::WriteFileAtomic(g.repo + "/a.txt", "one\ntwo\n", 0644));
  auto made = g.Do("POST", "/workspaces/w1/git/review", "{}");
  ASSERT_EQ(made.status, 201) << made.body;
  auto first = base::Unmarshal(made.body);
  ASSERT_TRUE(first);
  const std::string id = first->value("id", std::string());
  EXPECT_TRUE(base::HasPrefix(id, "rev_run-")) << id;
  EXPECT_EQ(first->value("trigger", std::string()), "human");

  auto done = g.Final(id);
  EXPECT_EQ(done.value("stage", std::string()), "done") << base::Marshal(done);
  // The text of the assistant line with one level of JSON escaping removed, not the "x" of the
  // result line.
  EXPECT_EQ(done.value("answer", std::string()), "{\"summary\":\"looks right\"}");
  EXPECT_EQ(done.value("via", std::string()), "claude subscription");
  // The size is asserted before the first element is read below. The single entry is the run of
  // the Makefile's test target.
  const base::Json* harness = done.find("harness");
  ASSERT_TRUE(harness != nullptr && harness->is_array() && harness->as_array().size() == 1) << base::Marshal(done);
  EXPECT_EQ(harness->as_array()[0].value("tail", std::string()), "checked");
  EXPECT_TRUE(base::Contains(*base::ReadFile(g.home.sub("prompt.txt")), "+two"));
  // The check ran as a script run of the runner.
  EXPECT_TRUE(base::Contains(g.Do("GET", "/workspaces/w1/script-runs").body, "review: make test"));

  // Listed under any workspace path, cancelled when over: unchanged.
  auto list = g.Do("GET", "/workspaces/w1/git/review");
  EXPECT_TRUE(base::Contains(list.body, id)) << list.body;
  auto cancel = g.Do("POST", "/workspaces/w1/git/review/" + id + "/cancel");
  EXPECT_EQ(cancel.status, 200);
  EXPECT_TRUE(base::Contains(cancel.body, "\"stage\":\"done\"")) << cancel.body;

  EXPECT_EQ(g.Do("GET", "/workspaces/w1/git/review/rev_nope").status, 404);
  EXPECT_EQ(g.Do("POST", "/workspaces/w1/git/review/rev_nope/cancel").status, 404);
  EXPECT_EQ(g.Do("POST", "/workspaces/nope/git/review", "{}").status, 404);
  // The scope is matched with its case: "Branch" is refused although "branch" is a valid value.
  auto bad = g.Do("POST", "/workspaces/w1/git/review", "{\"scope\":\"Branch\"}");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(base::Contains(bad.body, "scope must be working, branch or pull")) << bad.body;
  auto pull = g.Do("POST", "/workspaces/w1/git/review", "{\"scope\":\"pull\"}");
  EXPECT_TRUE(base::Contains(pull.body, "scope pull needs the number of a pull request")) << pull.body;
  EXPECT_EQ(g.Do("DELETE", "/workspaces/w1/git/review").status, 405);
}

TEST(GitReview, PushStartsABranchReviewWhenTheSettingsAskForIt) {
  ReviewRunner g;
  // The setting goes in before the push, since it is the push that starts the review.
  auto put = g.Do("PUT", "/workspaces/w1/git/review/settings", "{\"onPush\":true}");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_TRUE(base::Contains(put.body, "\"onPush\":true")) << put.body;
  ASSERT_TRUE(base::WriteFileAtomic(g.repo + "/a.txt", "pushed\n", 0644));
  e2e::Git(g.repo, {"commit", "-q", "-am", "second"});
  // The push goes through the runner's route, not through git directly as in the constructor, so
  // the runner knows of it.
  auto push = g.Do("POST", "/workspaces/w1/git/push", "{}");
  ASSERT_EQ(push.status, 200) << push.body;

  base::Json found;
  // The push answer names no review, so the list is polled, up to 100 times with 100 ms between,
  // until an entry with the trigger "push" turns up.
  for (int i = 0; i < 100 && found.is_null(); ++i) {
    auto list = base::Unmarshal(g.Do("GET", "/workspaces/w1/git/review").body);
    if (list) {
      for (const auto& r : (*list)["reviews"].as_array()) {
        if (r.value("trigger", std::string()) == "push") found = r;
      }
    }
    if (found.is_null()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(found.is_null()) << "no review after the push";
  EXPECT_EQ(found.value("scope", std::string()), "branch");
  // A full SHA-1 commit name in hex has 40 digits; a shortened one would fail here.
  EXPECT_EQ(found.value("head", std::string()).size(), 40u);
  auto done = g.Final(found.value("id", std::string()));
  // The new commit is on main and already on origin, so nothing is left to compare, and the review
  // ends with a note.
  EXPECT_EQ(done.value("note", std::string()), "nothing to review — the diff is empty") << base::Marshal(done);
}

}  // namespace
}  // namespace qvl
