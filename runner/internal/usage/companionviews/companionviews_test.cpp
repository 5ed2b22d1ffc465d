#include "runner/internal/usage/companionviews/companionviews.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "platform/net/http.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::companionviews {
namespace {

using base::Json;

struct Answer {
  int status = 0;
  Json body;
};

template <typename V, typename F>
Answer call(V& views, F handler, std::string target) {
  net::Request r("GET", std::move(target));
  net::ResponseRecorder w;
  (views.*handler)(w, r);
  auto v = base::Unmarshal(w.Body());
  return {w.Code(), v ? *v : Json()};
}

// A savers ledger line at `at` for `project`.
std::string saverLine(const base::Time& at, std::string_view project, int saved) {
  return fmt::format(R"({{"at":"{}","saver":"thought_shelf","project":"{}","spent":1,"saved":{}}})", base::FormatRFC3339(at),
                     project, saved) +
         "\n";
}

// One Claude Code journal line of `output` tokens at `at`, in repository `cwd`.
std::string claudeLine(const base::Time& at, std::string_view id, std::string_view cwd, int output) {
  return fmt::format(
             R"({{"type":"assistant","timestamp":"{}","sessionId":"s-{}","cwd":"{}","message":{{"id":"{}","model":"claude-opus-4-1","usage":{{"input_tokens":3,"output_tokens":{}}}}}}})",
             base::FormatRFC3339(at), id, cwd, id, output) +
         "\n";
}

TEST(Savers, ProjectKeysWindowsAndFailures) {
  testutil::TempDir dir("companionviews");
  const base::Time now = base::Time::Now();
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub("savers.jsonl"), saverLine(now, "ws-1", 100) + saverLine(now, "shop", 20) +
                                                          saverLine(now, "blog", 3)));
  // The workspace "ws-1" is a link to a folder called "shop": both names count.
  ASSERT_TRUE(base::MkdirAll(dir.sub("real/shop"), 0755));
  ASSERT_TRUE(base::MkdirAll(dir.sub("ws"), 0755));
  ASSERT_EQ(::symlink(dir.sub("real/shop").c_str(), dir.sub("ws/ws-1").c_str()), 0);
  Views views({.savers = savers::Registry{.SaversPath = dir.sub("savers.jsonl"), .UsagePath = {}, .HarnessPath = {},
                                          .Now = {}},
               .tokenHome = {},
               .indexPath = {},
               .pricesPath = {},
               .projectFolder = [&](std::string_view id) -> std::optional<std::string> {
                 auto real = base::EvalSymlinks(base::Join(dir.sub("ws"), id));
                 if (!real) return std::nullopt;
                 return *real;
               }});
  EXPECT_EQ(views.saverKeys("  "), std::vector<std::string>{});
  EXPECT_EQ(views.saverKeys(" ws-1 "), (std::vector<std::string>{"ws-1", "shop"}));
  EXPECT_EQ(views.saverKeys("blog"), std::vector<std::string>{"blog"});

  struct Case {
    std::string query;
    int status;
    std::string window;
    int64_t saved;  // the exact saving of the whole report
  };
  const Case cases[] = {
      {"", 200, "7d", 123},
      {"?window=24h&project=ws-1", 200, "24h", 120},
      {"?project=blog&project=shop", 200, "7d", 3},  // only the first value counts
      {"?project=nobody", 200, "7d", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto got = call(views, &Views::Savers, "/companion/savers" + c.query);
    ASSERT_EQ(got.status, c.status);
    EXPECT_EQ(got.body["window"].as_string(), c.window);
    EXPECT_EQ(got.body["totals"]["savedExact"].as_int(), c.saved);
  }
  auto bad = call(views, &Views::Savers, "/companion/savers?window=30d");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["error"].as_string(), "bad_window");
  EXPECT_EQ(bad.body["message"].as_string(), "window must be 24h or 7d, not \"30d\"");

  // A ledger that cannot be read.
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub("savers.jsonl"), std::string((1 << 20) + 10, 'x') + "\n"));
  auto broken = call(views, &Views::Savers, "/companion/savers");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body["error"].as_string(), "savers_read_failed");

  Views none({});
  auto off = call(none, &Views::Savers, "/companion/savers");
  EXPECT_EQ(off.status, 503);
  EXPECT_EQ(off.body["error"].as_string(), "savers_unavailable");
  EXPECT_EQ(off.body["message"].as_string(), "the savers registry is not configured on this runner");
}

TEST(Tokens, ReportsTopWindowsAndPriceFailures) {
  testutil::TempDir dir("companionviews-tokens");
  const base::Time now = base::Time::Now();
  std::string journal;
  // Twelve repositories, so that the top count shows in the project list.
  for (int i = 0; i < 12; ++i) {
    const std::string repo = dir.sub("code/repo" + std::to_string(i));
    ASSERT_TRUE(base::MkdirAll(repo, 0755));
    journal += claudeLine(now, "m" + std::to_string(i), repo, 10 + i);
  }
  ASSERT_TRUE(base::MkdirAll(dir.sub("home/.claude/projects/p"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub("home/.claude/projects/p/s.jsonl"), journal));
  Views views({.savers = std::nullopt,
               .tokenHome = dir.sub("home"),
               .indexPath = dir.sub("product/tokens/index.json"),
               .pricesPath = dir.sub("product/prices.json"),
               .projectFolder = {}});

  auto all = call(views, &Views::Tokens, "/companion/tokens");
  ASSERT_EQ(all.status, 200) << base::Marshal(all.body);
  EXPECT_EQ(all.body["window"].as_string(), "7d");
  EXPECT_EQ(all.body["totals"]["output"].as_int(), 10 * 12 + 66);
  EXPECT_EQ(all.body["projects"].as_array().size(), 10u);
  EXPECT_TRUE(base::Exists(dir.sub("product/tokens/index.json")));

  struct Case {
    std::string query;
    size_t projects;
  };
  const Case cases[] = {{"?top=3", 3}, {"?top=abc", 10}, {"?top=-3", 10}, {"?top=0", 10}, {"?window=all&top=20", 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto got = call(views, &Views::Tokens, "/companion/tokens" + c.query);
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(got.body["projects"].as_array().size(), c.projects);
  }
  auto project = call(views, &Views::Tokens, "/companion/tokens?project=REPO3");
  ASSERT_EQ(project.status, 200);
  EXPECT_EQ(project.body["totals"]["output"].as_int(), 13);

  auto bad = call(views, &Views::Tokens, "/companion/tokens?window=1y");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["error"].as_string(), "bad_window");
  EXPECT_EQ(bad.body["message"].as_string(), "window must be 24h, 7d, 30d or all");

  ASSERT_TRUE(base::WriteFileAtomic(dir.sub("product/prices.json"), "{not json"));
  auto prices = call(views, &Views::Tokens, "/companion/tokens");
  EXPECT_EQ(prices.status, 500);
  EXPECT_EQ(prices.body["error"].as_string(), "tokens_price_failed");
}

}  // namespace
}  // namespace qvl::companionviews
