/*
 * Runs the client against an in-process HTTP server with canned answers and checks both sides of
 * each exchange: the pages or error the caller gets, and the path, body and Authorization value
 * the server received. Each handler, apart from the plain /e2e-test route, records its request
 * before answering, so a test can index the log by arrival order. Input that must be refused is
 * checked by its exact error text, and in several tests also by the log not having grown. The
 * address check is tested on its own, without a server.
 */
#include "runner/internal/memory/knowledge/firecrawl/firecrawl.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "platform/base/json.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/server.hpp"
#include "platform/net/test_support.hpp"

namespace qvl::firecrawl {
namespace {

using base::Json;

TEST(CheckTarget, RefusesLocalPrivateAndCredentialAddresses) {
  // An empty `err` marks a URL that must be accepted; otherwise it is the exact message expected.
  struct Case {
    std::string url, err;
  };
  const std::string shape = "url must be an absolute http(s) URL without credentials";
  const std::string local = "local targets are not allowed";
  const std::string priv = "private network targets are not allowed";
  for (const auto& c : std::vector<Case>{{"https://example.org/docs", ""},
                                         {" HTTP://Example.org ", ""},
                                         {"http://intranet.corp/", ""},
                                         {"http://10.0.0.5:8080/x", priv},
                                         {"http://127.0.0.1:3002/", priv},
                                         {"http://127.1/", priv},
                                         {"http://2130706433/", priv},
                                         {"http://192.168.1.9/", priv},
                                         {"http://172.20.0.1/", priv},
                                         {"http://172.32.0.1/", ""},
                                         {"http://169.254.169.254/latest", priv},
                                         {"http://0.0.0.0/", priv},
                                         {"http://[::1]:80/", priv},
                                         {"http://[fe80::1%25eth0]/", priv},
                                         {"http://[fd00::1]/", priv},
                                         {"http://[::ffff:10.1.2.3]/", priv},
                                         {"http://[2001:db8::1]/", ""},
                                         {"http://localhost:8080/", local},
                                         {"http://app.localhost/", local},
                                         {"http://Printer.LOCAL./", local},
                                         {"http://box.local/", local},
                                         {"https://user:pw@example.org/", shape},
                                         {"https://@example.org/", shape},
                                         {"mailto:someone@example.org", shape},
                                         {"ftp://example.org/", shape},
                                         {"example.org/docs", shape},
                                         {"http:///path", shape}}) {
    auto r = CheckTarget(c.url);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << c.url << ": " << r.error().Message();
    } else {
      // Stops the test when a URL is wrongly accepted, because the next line needs an error to
      // read.
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error().Message(), c.err) << c.url;
    }
  }
}

// A Firecrawl server on loopback speaking the v2 wire format; every request
// is kept.
struct FakeFirecrawl {
  net::Mux mux;
  int port = 0;
  // Taken by keep() and requests() around the request log.
  std::mutex mu;
  // In arrival order. The body is a null Json when the request had none or it did not parse.
  std::vector<std::pair<std::string, Json>> seen;  // path, body
  std::vector<std::string> auths;
  // When set, replaces the "next" link of a finished crawl; it has to be set before the crawl
  // starts.
  std::string foreign_next;
  // Counts status requests over the life of the fake, so only its first crawl sees a job still in
  // progress.
  int polls = 0;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  // Reads at most 1 MiB of body, before taking the lock. Both vectors grow under one lock, so
  // seen[i] and auths[i] describe the same request.
  void keep(net::Request& r) {
    auto raw = r.ReadBody(1 << 20);
    auto j = raw && !raw->empty() ? base::Unmarshal(*raw) : Result<Json>(Json());
    std::lock_guard lock(mu);
    seen.emplace_back(r.Path(), j ? *j : Json());
    auths.push_back(r.Header().Get("Authorization"));
  }
  static void reply(net::ResponseWriter& w, const Json& j, int status = 200) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    (void)w.Write(base::Marshal(j));
  }
  // Registers the routes first and starts the server last; url() is only usable once the port is
  // stored. The handlers capture `this`, so the fake must outlive the server.
  FakeFirecrawl() {
    (void)mux.Handle("POST /v2/scrape", [this](net::ResponseWriter& w, net::Request& r) {
      keep(r);
      // keep() has just appended this request, so the last entry is its body as long as requests
      // arrive one at a time.
      const Json& body = seen.back().second;
      // An object as the first format is a structured extraction: the answer then holds "json"
      // instead of markdown. The Extract test gets its {"n": 1} from here.
      if (body["formats"][0].is_object()) {
        return reply(w, Json::object({{"success", true}, {"data", Json::object({{"json", Json::object({{"n", 1}})}})}}));
      }
      if (body["url"].as_string().find("broken") != std::string::npos) {
        return reply(w, Json::object({{"success", false}, {"error", "the page would not load"}}), 500);
      }
      reply(w, Json::object({{"success", true},
                             {"data", Json::object({{"markdown", "# Docs\nhello"},
                                                    {"metadata", Json::object({{"title", "Docs"},
                                                                               {"sourceURL", body["url"]}})}})}}));
    });
    (void)mux.Handle("POST /v2/search", [this](net::ResponseWriter& w, net::Request& r) {
      keep(r);
      // Three hits in two groups, each with a different text field: "description", "snippet" and
      // "markdown". The last one has a blank URL, so the client should return two pages.
      reply(w, Json::object({{"success", true},
                             {"data", Json::object({{"web", Json::array({Json::object({{"url", "https://a.example/1"},
                                                                                       {"description", "first"}})})},
                                                    {"news", Json::array({Json::object({{"url", "https://b.example/2"},
                                                                                        {"snippet", "second"}}),
                                                                          Json::object({{"url", " "}, {"markdown", "x"}})})}})}}));
    });
    (void)mux.Handle("POST /v2/crawl", [this](net::ResponseWriter& w, net::Request& r) {
      keep(r);
      // The space in the id makes the client escape it: the status path has to be
      // /v2/crawl/job%201, which the route decodes back to "job 1". A different id gets a 404.
      reply(w, Json::object({{"success", true}, {"id", "job 1"}}));
    });
    (void)mux.Handle("GET /v2/crawl/{id}", [this](net::ResponseWriter& w, net::Request& r) {
      keep(r);
      if (r.PathValue("id") != "job 1") return reply(w, Json::object({{"error", "no job"}}), 404);
      // The first poll raises the count to 1 and reports "scraping" without data; the second
      // reaches 2 and completes.
      if (++polls < 2) return reply(w, Json::object({{"status", "scraping"}}));
      std::string next = foreign_next.empty() ? url() + "/v2/crawl/job%201/page/2" : foreign_next;
      reply(w, Json::object({{"status", "completed"},
                             {"data", Json::array({Json::object({{"url", "https://site.example/"}, {"markdown", "root"}})})},
                             {"next", next}}));
    });
    (void)mux.Handle("GET /v2/crawl/{id}/page/2", [this](net::ResponseWriter& w, net::Request& r) {
      keep(r);
      // The empty "next" ends the chain of result pages.
      reply(w, Json::object({{"status", "completed"},
                             {"data", Json::array({Json::object({{"url", "https://site.example/b"}, {"markdown", "b"}})})},
                             {"next", ""}}));
    });
    (void)mux.Handle("POST /v2/map", [this](net::ResponseWriter& w, net::Request& r) {
      keep(r);
      reply(w, Json::object({{"success", true},
                             {"links", Json::array({Json::object({{"url", "https://site.example/a"}, {"title", "A"}})})}}));
    });
    (void)mux.Handle("GET /e2e-test", [](net::ResponseWriter& w, net::Request&) { (void)w.Write("ok"); });
    server = std::make_unique<net::testing::TestServer>(mux.AsHandler());
    port = server->Port();
  }
  size_t requests() {
    std::lock_guard lock(mu);
    return seen.size();
  }
  // Declared last so that it is destroyed first, while the mux, the mutex and the log its handlers
  // use still exist.
  std::unique_ptr<net::testing::TestServer> server;
};

TEST(Client, ScrapeSendsTheOptionsAndReadsThePage) {
  FakeFirecrawl fc;
  // The base ends in a slash here, and the request must still arrive at /v2/scrape.
  Client c(fc.url() + "/", "fc-key");
  knowledge::ScrapeOptions opts;
  opts.only_main_content = false;
  // Every sixth tag is blank: 10 of 60, and 9 of the first 50. The 41 expected below shows that
  // the list is cut to 50 before blanks are dropped; the other order would leave 50.
  for (int i = 0; i < 60; ++i) opts.include_tags.push_back(i % 6 == 0 ? " " : "t" + std::to_string(i));
  opts.wait_for_ms = 30000;
  opts.country = " de ";
  auto pages = c.Scrape(Context::Background(), "https://docs.example/", opts);
  ASSERT_TRUE(pages) << pages.error().Message();
  ASSERT_EQ(pages->size(), 1u);
  EXPECT_EQ((*pages)[0].URL, "https://docs.example/");
  EXPECT_EQ((*pages)[0].Title, "Docs");
  EXPECT_EQ((*pages)[0].Kind, "scrape");
  // Refers into the log, so it is used only before the next request that reaches the server, whose
  // push_back may move the entries.
  const Json& body = fc.seen[0].second;
  EXPECT_EQ(body["onlyMainContent"], false);
  EXPECT_EQ(body["includeTags"].size(), 41u);  // the first 50, nine of them blank
  EXPECT_EQ(body["waitFor"], 30000);
  EXPECT_EQ(body["location"]["country"], "DE");
  // An option left unset is omitted from the body rather than sent with a default.
  EXPECT_EQ(body.find("mobile"), nullptr);
  EXPECT_EQ(fc.auths[0], "Bearer fc-key");

  // One above the inclusive upper bound; the 30000 used before was accepted.
  opts.wait_for_ms = 30001;
  EXPECT_EQ(c.Scrape(Context::Background(), "https://docs.example/", opts).error().Message(),
            "wait_for_ms must be between 0 and 30000");
  EXPECT_EQ(c.Scrape(Context::Background(), "http://10.0.0.5:8080/", {}).error().Message(),
            "private network targets are not allowed");
  EXPECT_EQ(fc.requests(), 1u) << "a refused request reached the server";
  // Comes after the count check because this call does reach the server. The message joins the
  // path, the HTTP status and the "error" text of the reply.
  auto broken = c.Scrape(Context::Background(), "https://broken.example/", {});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(), "firecrawl /v2/scrape: 500 Internal Server Error: the page would not load");
}

TEST(Client, SearchChecksItsFiltersAndNamesItsKind) {
  FakeFirecrawl fc;
  Client c(fc.url(), "");
  knowledge::SearchRequest both{.query = "q", .limit = 0, .sources = {}, .categories = {},
                                .include_domains = {"a"}, .exclude_domains = {"b"}, .time_filter = "", .location = "",
                                .country = ""};
  EXPECT_EQ(c.Search(Context::Background(), both).error().Message(),
            "include_domains and exclude_domains are mutually exclusive");
  knowledge::SearchRequest src{.query = "q", .limit = 0, .sources = {"images"}};
  EXPECT_EQ(c.Search(Context::Background(), src).error().Message(), "unsupported search source \"images\"");
  EXPECT_EQ(c.Search(Context::Background(), {.query = "  "}).error().Message(), "search query is empty");
  // All three refusals happen before anything is sent, which is also why the next search is
  // seen[0].
  EXPECT_EQ(fc.requests(), 0u);

  auto pages = c.Search(Context::Background(), {.query = " lodLayer ", .limit = 500, .sources = {},
                                                .categories = {"github", "pdf"}});
  ASSERT_TRUE(pages) << pages.error().Message();
  ASSERT_EQ(pages->size(), 2u);  // the blank URL is dropped
  EXPECT_EQ((*pages)[0].Kind, "search");
  EXPECT_EQ((*pages)[0].Query, "lodLayer");
  // Without "markdown" in the hit, the snippet becomes the page text.
  EXPECT_EQ((*pages)[1].Markdown, "second");
  EXPECT_EQ(fc.seen[0].second["limit"], 100);
  EXPECT_EQ(fc.auths[0], "") << "an empty token sends no Authorization header";

  auto gh = c.SearchGitHub(Context::Background(), "retry backoff", 0);
  ASSERT_TRUE(gh);
  EXPECT_EQ((*gh)[0].Kind, "github");
  EXPECT_EQ(fc.seen[1].second["includeDomains"], Json::array({"github.com"}));
  // A limit of 0 turns into 10, while the 500 above was cut to 100.
  EXPECT_EQ(fc.seen[1].second["limit"], 10);
}

TEST(Client, CrawlPollsFollowsNextPagesAndRefusesAnotherOrigin) {
  FakeFirecrawl fc;
  // Polls every 20 ms instead of the default second, since the job needs two polls to finish.
  Client c(fc.url(), "", std::chrono::seconds(30), std::chrono::milliseconds(20));
  auto pages = c.Crawl(Context::Background(), {.url = "https://site.example/", .limit = 5000});
  ASSERT_TRUE(pages) << pages.error().Message();
  ASSERT_EQ(pages->size(), 2u);
  EXPECT_EQ((*pages)[1].URL, "https://site.example/b");
  EXPECT_EQ((*pages)[0].Kind, "crawl");
  EXPECT_EQ((*pages)[0].Query, "https://site.example/");
  // seen[0] is the POST that starts the job; polls and result pages follow it. A limit that is too
  // high is lowered to 1000, whereas the depth of 101 below is refused.
  EXPECT_EQ(fc.seen[0].second["limit"], 1000);
  EXPECT_GE(fc.polls, 2);
  EXPECT_EQ(c.Crawl(Context::Background(), {.url = "https://site.example/", .limit = 1, .include_paths = {},
                                            .exclude_paths = {}, .max_discovery_depth = 101})
                .error()
                .Message(),
            "max_discovery_depth exceeds 100");

  // A fresh fake, so its poll count starts at zero again.
  FakeFirecrawl other;
  // Only the host differs from the fake's own address; port and path are the same. The crawl must
  // fail as a whole, although the first batch of pages has already arrived.
  other.foreign_next = "http://127.0.0.2:" + std::to_string(other.port) + "/v2/crawl/job%201/page/2";
  Client c2(other.url(), "", std::chrono::seconds(30), std::chrono::milliseconds(20));
  auto moved = c2.Crawl(Context::Background(), {.url = "https://site.example/"});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().Message(), "firecrawl pagination changed origin");
}

TEST(Client, MapExtractAndHealth) {
  FakeFirecrawl fc;
  Client c(fc.url(), "");
  // Differs from an accepted value only in case, so the match is case-sensitive.
  EXPECT_EQ(c.Map(Context::Background(), {.url = "https://site.example/", .search = "", .limit = 0, .sitemap = "Only"})
                .error()
                .Message(),
            "sitemap must be skip, include, or only");
  auto links = c.Map(Context::Background(), {.url = "https://site.example/", .search = " docs "});
  ASSERT_TRUE(links);
  ASSERT_EQ(links->size(), 1u);
  EXPECT_EQ((*links)[0].title, "A");
  // Neither this nor ignoreQueryParameters was set by the caller; both are defaults the client
  // sends.
  EXPECT_EQ(fc.seen[0].second["sitemap"], "include");
  EXPECT_EQ(fc.seen[0].second["ignoreQueryParameters"], true);
  EXPECT_EQ(fc.seen[0].second["search"], "docs");

  // One more than the 20 allowed.
  std::vector<std::string> many(21, "https://a.example/");
  EXPECT_EQ(c.Extract(Context::Background(), {.urls = many, .prompt = "", .schema = "{}"}).error().Message(),
            "extract requires 1 to 20 URLs");
  EXPECT_EQ(c.Extract(Context::Background(), {.urls = {"https://a.example/"}, .prompt = "", .schema = ""}).error().Message(),
            "extract schema must be valid JSON up to 64 KiB");
  auto got = c.Extract(Context::Background(), {.urls = {"https://a.example/"}, .prompt = " p ", .schema = R"({"type":"object"})"});
  ASSERT_TRUE(got) << got.error().Message();
  // One entry per URL, pairing it with the "json" part of its scrape answer.
  EXPECT_EQ(got->data, Json::array({Json::object({{"url", "https://a.example/"}, {"data", Json::object({{"n", 1}})}})}));
  EXPECT_TRUE(c.Health(Context::Background()));
  // Nothing is expected to listen on port 1, so connecting fails. Only the prefix is compared, as
  // the rest of the text depends on the system.
  Client gone("http://127.0.0.1:1", "");
  auto h = gone.Health(Context::Background());
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().Message().starts_with("firecrawl unavailable: ")) << h.error().Message();
}

}  // namespace
}  // namespace qvl::firecrawl
