// The web page provider over a Firecrawl server's version 2 HTTP API: every
// request is checked before it leaves the runner (target addresses,
// enumerations, sizes), crawl jobs are polled to their end, and Firecrawl's
// page records become archive pages.
//
//   auto fc = std::make_shared<qvl::firecrawl::Client>("http://127.0.0.1:3002", token);
//   auto pages = fc->Scrape(ctx, "https://example.org/docs", {});
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "runner/internal/memory/knowledge/knowledge.hpp"

namespace qvl::firecrawl {

// GitHub's public web domain, the filter of SearchGitHub.
inline constexpr std::string_view kGitHubDomain = "github.com";

// Refuses a URL that the client must not ask anyone to fetch: not absolute
// http(s), with credentials, a local name, or a loopback, private,
// unspecified or link-local address. Host names are not resolved.
[[nodiscard]] Result<> CheckTarget(std::string_view url);

// The scheme and host (port included) of an absolute URL, lower-cased;
// "" when it is not one.
[[nodiscard]] std::string Origin(std::string_view url);

class Client : public knowledge::Provider {
 public:
  // `base` without a trailing "/"; `token` may be empty; `limit` bounds each exchange.
  Client(std::string base, std::string token, std::chrono::seconds limit = std::chrono::seconds(120),
         std::chrono::milliseconds poll = std::chrono::seconds(1));
  Result<std::vector<knowledge::Page>> Crawl(const Context& ctx, const knowledge::CrawlRequest& req) override;
  Result<knowledge::ExtractResult> Extract(const Context& ctx, const knowledge::ExtractRequest& req) override;
  Result<> Health(const Context& ctx) override;
  Result<std::vector<knowledge::Link>> Map(const Context& ctx, const knowledge::MapRequest& req) override;
  Result<std::vector<knowledge::Page>> Scrape(const Context& ctx, const std::string& url,
                                              const knowledge::ScrapeOptions& opts) override;
  Result<std::vector<knowledge::Page>> Search(const Context& ctx, const knowledge::SearchRequest& req) override;
  Result<std::vector<knowledge::Page>> SearchGitHub(const Context& ctx, const std::string& query,
                                                    int64_t limit) override;

 private:
  [[nodiscard]] Result<base::Json> request(const Context& ctx, std::string_view method, std::string_view path,
                                           const base::Json* body);
  std::string base_;
  std::string token_;
  std::chrono::seconds limit_;
  std::chrono::milliseconds poll_;
};

}  // namespace qvl::firecrawl
