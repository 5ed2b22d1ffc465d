// The runner's small library of web pages: pages fetched by a provider
// (single pages, crawled sites, web and GitHub searches), kept by `Archive`
// as one JSON file per page, and offered to the recall index as the source
// "web". `Service` ties provider and archive together.
//
//   auto archive = std::make_shared<knowledge::Archive>(dir + "/web");
//   knowledge::Service svc(provider, archive);
//   auto got = svc.ScrapeWith(ctx, "https://example.org/docs", {});   // {added, total, kind}
//   auto pages = archive->List();
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "runner/internal/memory/recall/index.hpp"

namespace qvl::knowledge {

// The most characters of Markdown a page keeps.
inline constexpr size_t kMaxMarkdown = 500000;

// One archived page.
struct Page {
  std::string ID{};  // the first 20 hex digits of the SHA-256 of the trimmed URL
  std::string URL{};
  std::string Title{};
  std::string Markdown{};
  std::string Kind{};   // "scrape", "crawl", "search" or "github"
  std::string Query{};  // left out when empty
  int64_t RetrievedAt = 0;
};
[[nodiscard]] base::Json ToJSON(const Page& p);
[[nodiscard]] Result<Page> PageFromJSON(const base::Json& j);
// The page id of a URL.
[[nodiscard]] std::string PageID(std::string_view url);

struct ScrapeOptions {
  std::optional<bool> only_main_content{};
  std::vector<std::string> include_tags{}, exclude_tags{};
  int64_t wait_for_ms = 0;
  bool mobile = false;
  std::string country{};
  std::vector<std::string> languages{};
};
struct CrawlRequest {
  std::string url{};
  int64_t limit = 0;
  std::vector<std::string> include_paths{}, exclude_paths{};
  int64_t max_discovery_depth = 0;
  bool allow_subdomains = false, allow_external_links = false;
  ScrapeOptions scrape{};
};
struct SearchRequest {
  std::string query{};
  int64_t limit = 0;
  std::vector<std::string> sources{}, categories{}, include_domains{}, exclude_domains{};
  std::string time_filter{}, location{}, country{};
};
struct MapRequest {
  std::string url{}, search{};
  int64_t limit = 0;
  std::string sitemap{};
  bool include_subdomains = false, keep_query_parameters = false, ignore_cache = false;
  std::string country{};
  std::vector<std::string> languages{};
};
struct ExtractRequest {
  std::vector<std::string> urls{};
  std::string prompt{};
  std::string schema{};  // raw JSON text; "" when absent
};
struct ExtractResult {
  base::Json data{};
};
struct Link {
  std::string url{}, title{}, description{};
};
[[nodiscard]] base::Json ToJSON(const Link& l);
// What an acquisition did.
struct Result_ {
  int64_t added = 0;
  int64_t total = 0;
  std::string kind{};
};
[[nodiscard]] base::Json ToJSON(const Result_& r);
struct Status {
  bool ready = false;
  int64_t documents = 0;
  std::string error{};
};

// The records read from request bodies (JSON objects; unknown keys ignored,
// missing keys zero). A member of the wrong kind fails.
[[nodiscard]] Result<> FromJSON(const base::Json& j, ScrapeOptions& out);
[[nodiscard]] Result<> FromJSON(const base::Json& j, CrawlRequest& out);
[[nodiscard]] Result<> FromJSON(const base::Json& j, SearchRequest& out);
[[nodiscard]] Result<> FromJSON(const base::Json& j, MapRequest& out);
[[nodiscard]] Result<> FromJSON(const base::Json& j, ExtractRequest& out);

// A fetcher of web pages.
class Provider {
 public:
  virtual ~Provider() = default;
  [[nodiscard]] virtual Result<std::vector<Page>> Crawl(const Context& ctx, const CrawlRequest& req) = 0;
  [[nodiscard]] virtual Result<ExtractResult> Extract(const Context& ctx, const ExtractRequest& req) = 0;
  [[nodiscard]] virtual Result<> Health(const Context& ctx) = 0;
  [[nodiscard]] virtual Result<std::vector<Link>> Map(const Context& ctx, const MapRequest& req) = 0;
  [[nodiscard]] virtual Result<std::vector<Page>> Scrape(const Context& ctx, const std::string& url,
                                                         const ScrapeOptions& opts) = 0;
  [[nodiscard]] virtual Result<std::vector<Page>> Search(const Context& ctx, const SearchRequest& req) = 0;
  [[nodiscard]] virtual Result<std::vector<Page>> SearchGitHub(const Context& ctx, const std::string& query,
                                                               int64_t limit) = 0;
};

// The archive folder: one file per page, and the recall source "web".
class Archive : public recall::Source {
 public:
  explicit Archive(std::string dir) : dir_(std::move(dir)) {}
  std::string ID() const override { return "web"; }
  // Files the pages; the number of pages in the archive afterwards.
  [[nodiscard]] Result<int64_t> Upsert(std::vector<Page> pages);
  // Every page, ordered by id.
  [[nodiscard]] Result<std::vector<Page>> List();
  // Deletes one page; a missing page (or an id that is not 20 hex digits)
  // is ErrNotExist.
  [[nodiscard]] Result<> Remove(std::string_view id);
  Result<recall::SourceDocs> Docs(const Context& ctx, const std::map<std::string, std::string>& known) override;
  [[nodiscard]] const std::string& Dir() const { return dir_; }

 private:
  [[nodiscard]] Result<std::vector<Page>> load() const;
  std::string dir_;
  std::shared_mutex mu_;
};

// Provider and archive together.
class Service {
 public:
  Service(std::shared_ptr<knowledge::Provider> provider, std::shared_ptr<knowledge::Archive> archive)
      : provider_(std::move(provider)), archive_(std::move(archive)) {}
  [[nodiscard]] Result<Result_> ScrapeWith(const Context& ctx, const std::string& url, const ScrapeOptions& opts);
  [[nodiscard]] Result<Result_> CrawlWith(const Context& ctx, const CrawlRequest& req);
  [[nodiscard]] Result<Result_> Search(const Context& ctx, const SearchRequest& req);
  [[nodiscard]] Result<Result_> SearchGitHub(const Context& ctx, const std::string& query, int64_t limit);
  [[nodiscard]] Result<std::vector<Link>> Map(const Context& ctx, const MapRequest& req);
  [[nodiscard]] Result<ExtractResult> Extract(const Context& ctx, const ExtractRequest& req);
  [[nodiscard]] Status Stat(const Context& ctx);
  [[nodiscard]] const std::shared_ptr<knowledge::Archive>& archive() const { return archive_; }

 private:
  [[nodiscard]] Result<Result_> acquired(Result<std::vector<Page>> pages, std::string_view kind);
  std::shared_ptr<knowledge::Provider> provider_;
  std::shared_ptr<knowledge::Archive> archive_;
};

// The harvester's queries: `list` split at commas and line feeds, trimmed,
// blanks dropped, and repeats (ignoring letter case) after the first left out.
[[nodiscard]] std::vector<std::string> HarvestQueries(std::string_view list);

// One pass of the harvester: SearchGitHub for each query in order, each
// outcome logged; whether any query fetched pages.
[[nodiscard]] bool HarvestPass(const Context& ctx, Service& svc, const std::vector<std::string>& queries, int64_t limit,
                               const std::function<void(std::string_view)>& log);

}  // namespace qvl::knowledge
