// Web knowledge through the built runner, with Firecrawl played by a
// loopback server speaking its v2 wire format: pages scraped and crawled
// into the archive one file each, listed, found by recall after the kick,
// removed; local and private targets refused before any request.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using base::Json;

// Plays the scraping service on a loopback port and points a real runner at it, so that both sides
// of the exchange can be checked. The fake counts requests and records the Authorization headers,
// while the runner's answers, archive files and log show what became of the replies. One test
// walks a page through scrape, crawl, listing, recall and removal; the other lets the configured
// searches run by themselves and reads the result from the list and the log. The fake is created
// before the runner in both, because its address goes into the runner's environment.
constexpr std::string_view kToken = "knowledge-token";

// The counters are atomic because the handlers run while the test thread reads them. The handlers
// keep a pointer to this object, so it has to stay in place for as long as the host serves.
struct FakeFirecrawl {
  e2e::LoopbackHost host;
  std::atomic<int> requests{0};
  std::atomic<int> polls{0};
  e2e::Recorded<std::string> auths;

  static void reply(net::ResponseWriter& w, const Json& j) {
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(base::Marshal(j));
  }
  FakeFirecrawl() {
    // Each handler takes its own copy of this closure and calls it first, so that a request is
    // counted before it is answered.
    auto seen = [this](net::Request& r) {
      ++requests;
      auths.Add(r.Header().Get("Authorization"));
    };
    (void)host.mux().Handle("POST /v2/scrape", [seen](net::ResponseWriter& w, net::Request& r) {
      seen(r);
      // The address asked for is echoed as sourceURL, which lets the test look up the archived
      // page by the address it sent.
      auto body = base::Unmarshal(*r.ReadBody(1 << 20));
      reply(w, Json::object({{"success", true},
                             {"data", Json::object({{"markdown", "The narwhalix gateway keeps a warm pool."},
                                                    {"metadata", Json::object({{"title", "Gateway"},
                                                                               {"sourceURL", (*body)["url"]}})}})}}));
    });
    (void)host.mux().Handle("POST /v2/crawl", [seen](net::ResponseWriter& w, net::Request& r) {
      seen(r);
      reply(w, Json::object({{"success", true}, {"id", "c1"}}));
    });
    (void)host.mux().Handle("GET /v2/crawl/c1", [this, seen](net::ResponseWriter& w, net::Request& r) {
      seen(r);
      // The first poll makes the counter 1 and gets "scraping"; the second makes it 2 and gets the
      // result. The runner therefore has to ask again and not take the first answer as final.
      if (++polls < 2) return reply(w, Json::object({{"status", "scraping"}}));
      // Holds only the first page and links to the rest through next. A runner that did not follow
      // the link would add one document instead of two.
      reply(w, Json::object({{"status", "completed"},
                             {"data", Json::array({Json::object({{"url", "https://site.example/"}, {"markdown", "root page"}})})},
                             {"next", host.url() + "/v2/crawl/c1/2"}}));
    });
    (void)host.mux().Handle("GET /v2/crawl/c1/2", [seen](net::ResponseWriter& w, net::Request& r) {
      seen(r);
      reply(w, Json::object({{"status", "completed"},
                             {"data", Json::array({Json::object({{"url", "https://site.example/b"}, {"markdown", "page b"}})})}}));
    });
    (void)host.mux().Handle("POST /v2/search", [seen](net::ResponseWriter& w, net::Request& r) {
      seen(r);
      auto body = base::Unmarshal(*r.ReadBody(1 << 20));
      const std::string q = (*body)["query"].as_string();
      // This one query plays a failing search, so that the test can see the other query still
      // deliver its result.
      if (q == "lodLayer") {
        w.WriteHeader(500);
        return reply(w, Json::object({{"error", "search is down"}}));
      }
      reply(w, Json::object({{"success", true},
                             {"data", Json::object({{"web", Json::array({Json::object(
                                                               {{"url", "https://github.com/o/" + base::ReplaceAll(q, " ", "-")},
                                                                {"description", "repository about " + q}})})}})}}));
    });
    (void)host.mux().Handle("GET /e2e-test", [](net::ResponseWriter& w, net::Request&) { (void)w.Write("ok"); });
    host.Start();
  }
};

// home is declared before runner, so the process is torn down before its directory is removed.
struct KRun {
  testutil::TempDir home{"knowledge-e2e"};
  std::unique_ptr<e2e::RunnerProcess> runner;
  // Starts the runner over home/ws with its recall and knowledge in the
  // home, the agents' memory off, and `more` after them.
  void Start(std::vector<std::string> more, bool pipe_stderr) {
    // Start uses fatal assertions and returns nothing, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop when it fails.
    const std::string ws = home.sub("ws");
    ASSERT_TRUE(base::MkdirAll(ws));
    std::vector<std::string> env = {"WORKSPACES_DIR=" + ws, "RECALL_DIR=" + home.sub("recall"), "RUNNER_SELF_SWAP=off",
                                     "QVL_WIPGUARD=0", "RECALL_AGENT_MEMORY=0", "KNOWLEDGE_DIR=" + home.sub("know")};
    env.insert(env.end(), more.begin(), more.end());
    runner = std::make_unique<e2e::RunnerProcess>(
        e2e::RunnerOptions{.home = home.path(), .token = std::string(kToken), .env = std::move(env),
                           .pipe_stderr = pipe_stderr});
    ASSERT_TRUE(runner->WaitHealthy());
  }
  // Checks the status against want and returns the body either way. Inside Eventually an
  // unexpected status fails the test at once, even if a later try would succeed.
  Json JSON(std::string method, std::string path, std::string body = "", int want = 200) {
    auto resp = e2e::Call(*runner, kToken, std::move(method), path, std::move(body), std::chrono::seconds(60));
    EXPECT_EQ(resp.status, want) << path << " " << resp.body;
    return e2e::BodyJson(resp);
  }
};

TEST(RunnerKnowledge, ScrapeCrawlListRecallAndRemove) {
  // Declared before run, so it is destroyed after it and the fake is still there while the runner
  // shuts down.
  FakeFirecrawl fc;
  KRun run;
  const std::string kdir = run.home.sub("know");
  // The service address ends in a slash here and has none in the other test; the request paths
  // have to come out the same in both cases.
  ASSERT_NO_FATAL_FAILURE(
      run.Start({"FIRECRAWL_URL=" + fc.host.url() + "/", "FIRECRAWL_API_KEY=fc-secret"}, /*pipe_stderr=*/false));

  // Refused before any request leaves the runner.
  for (const std::string url : {"http://127.0.0.1:9/", "http://10.0.0.5:8080/", "http://printer.local/",
                                "https://u:p@example.org/"}) {
    // The four addresses are a loopback address, a private one, a .local name and one with a user
    // and password in it; they share one error code.
    Json refused = run.JSON("POST", "/knowledge/scrape", base::Marshal(Json::object({{"url", url}})), 502);
    EXPECT_EQ(refused["error"], "knowledge_acquire_failed") << url;
  }
  EXPECT_EQ(run.JSON("POST", "/knowledge/scrape", R"({"url":"http://[::1]/"})", 502)["message"],
            "private network targets are not allowed");
  // The fake has seen no request at all so far, so the refusals came from the runner itself.
  EXPECT_EQ(fc.requests.load(), 0);
  // A megabyte of spaces before "{}" is still valid JSON, 1048578 bytes long, so it is the size
  // that gets it refused.
  EXPECT_EQ(run.JSON("POST", "/knowledge/scrape", std::string(1 << 20, ' ') + "{}", 400)["error"], "bad_json");

  Json scraped = run.JSON("POST", "/knowledge/scrape", R"({"url":"https://docs.example/gateway"})");
  // added counts the documents of this call and total those in the archive: 1 and 1 here, then 2
  // and 3 after the crawl.
  EXPECT_EQ(scraped, Json::object({{"added", 1}, {"total", 1}, {"kind", "scrape"}}));
  Json crawled = run.JSON("POST", "/knowledge/crawl", R"({"url":"https://site.example/","limit":5})");
  EXPECT_EQ(crawled, Json::object({{"added", 2}, {"total", 3}, {"kind", "crawl"}}));
  EXPECT_GE(fc.polls.load(), 2);
  // Covers the scrape, both crawl polls and the follow-up page: the configured key has to go out
  // with each of them.
  for (const auto& a : fc.auths.All()) EXPECT_EQ(a, "Bearer fc-secret");

  Json sources = run.JSON("GET", "/knowledge/sources");
  ASSERT_EQ(sources["total"], 3);
  std::string gateway_id;
  // Looked up by address, so the order of the list does not matter. The id found here also names
  // the page's file in the archive.
  for (const auto& s : sources["sources"].as_array()) {
    if (s["url"] == "https://docs.example/gateway") gateway_id = s["id"].as_string();
  }
  ASSERT_EQ(gateway_id.size(), 20u);
  EXPECT_TRUE(base::Exists(kdir + "/web/" + gateway_id + ".json"));
  Json status = run.JSON("GET", "/knowledge/status");
  EXPECT_EQ(status["ready"], true);
  EXPECT_EQ(status["documents"], 3);

  // The kick brings the page into the index.
  EXPECT_TRUE(testutil::Eventually(
      [&] {
        // Indexing runs in the background, so the query is repeated until the page shows up. The
        // size is checked first so that the first chunk is read only when there is one.
        Json r = run.JSON("POST", "/recall", R"({"query":"narwhalix","limit":3})");
        return r["chunks"].size() > 0 && r["chunks"][0]["source"] == "web";
      },
      std::chrono::seconds(120)));

  EXPECT_EQ(run.JSON("DELETE", "/knowledge/sources/abc", "", 404)["error"], "not_found");
  // %20%20 decodes to two spaces, which count as no id at all: 400 and not 404.
  EXPECT_EQ(run.JSON("DELETE", "/knowledge/sources/%20%20", "", 400)["message"], "source id is required");
  // Sent directly, because a 204 answer has no body for the JSON helper to parse.
  auto gone = e2e::Call(*run.runner, kToken, "DELETE", "/knowledge/sources/" + gateway_id);
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(run.JSON("GET", "/knowledge/sources")["total"], 2);
  // Removal has to delete the archived file as well as the entry in the list.
  EXPECT_FALSE(base::Exists(kdir + "/web/" + gateway_id + ".json"));
}

TEST(RunnerKnowledge, TheHarvesterSearchesGitHubForTheConfiguredQueries) {
  FakeFirecrawl fc;
  KRun run;
  // Commas and newlines both separate queries, outer spaces and empty pieces are dropped, and
  // repeats are found without regard to case. The value comes down to two queries, "retry backoff"
  // and "lodLayer".
  ASSERT_NO_FATAL_FAILURE(run.Start({"FIRECRAWL_URL=" + fc.host.url(),
                                     "KNOWLEDGE_GITHUB_QUERIES=retry backoff, Retry Backoff\n lodLayer ,,"},
                                    /*pipe_stderr=*/true));
  // One source is the full result: the first query brings one page, and the lodLayer search is
  // answered with 500.
  EXPECT_TRUE(testutil::Eventually([&] { return run.JSON("GET", "/knowledge/sources")["total"] == 1; },
                                   std::chrono::seconds(60)));
  Json sources = run.JSON("GET", "/knowledge/sources");
  EXPECT_EQ(sources["sources"][0]["kind"], "github");
  // Of the two spellings the first one is kept.
  EXPECT_EQ(sources["sources"][0]["query"], "retry backoff");
  // The runner is stopped and waited for before its log is read, so that nothing more can be added
  // to it.
  ASSERT_TRUE(run.runner->child().Signal(SIGTERM));
  (void)run.runner->child().Wait();
  const std::string log = run.runner->DrainStderr();
  // In a raw string the backslashes are literal: the log holds the message with its inner quotes
  // escaped.
  EXPECT_NE(log.find(R"(knowledge: github \"retry backoff\" acquired 1, corpus 1)"), std::string::npos) << log;
  EXPECT_NE(log.find(R"(knowledge: github \"lodLayer\" failed: firecrawl /v2/search: 500)"), std::string::npos) << log;
  EXPECT_EQ(log.find("Retry Backoff"), std::string::npos) << "a repeated query ran twice";
}

}  // namespace
}  // namespace qvl
