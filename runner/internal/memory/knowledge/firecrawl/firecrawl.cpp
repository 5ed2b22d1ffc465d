/*
 * Talks to a Firecrawl server over its v2 HTTP API and turns the replies into knowledge pages,
 * links or extracted JSON. The public calls follow one path: check the arguments, build a JSON
 * body, send it through request, test the reply's own success flag, then convert the records.
 * Calls that take a target URL run CheckTarget on it before anything is sent. Crawl is the one
 * that needs several steps in order: start a job, poll it until it completes, then follow the
 * links to further result pages. Health goes its own way and looks at the HTTP status alone.
 */
#include "runner/internal/memory/knowledge/firecrawl/firecrawl.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "platform/net/client.hpp"
#include "platform/net/http.hpp"

namespace qvl::firecrawl {

namespace {

using base::Json;
using knowledge::Page;

// Passed to the HTTP client as the body limit. The too-large error in request spells out the same
// 32 MiB, so the two must change together.
constexpr size_t kMaxReply = size_t{32} << 20;

struct Parts {
  std::string scheme;     // lower case
  std::string authority;  // as written
  bool userinfo = false;
  std::string host;       // without port or brackets
  std::string hostport;   // lower case, as written
};

// Splits an absolute URL into its scheme and authority; false when it has
// no "scheme://".
bool split(std::string_view url, Parts& out) {
  size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  // A scheme must begin with a letter; digits, "+", "-" and "." are accepted from the second
  // character on.
  for (size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) || (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) ||
                                                                       c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  out.scheme = base::ToLower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  // With none of these characters `end` is npos, and the substr below takes the whole rest.
  size_t end = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, end);
  out.authority = std::string(auth);
  // The last "@" ends the credentials, so "a@b@host" gives "host" and not "b@host".
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
    out.userinfo = true;
    auth = auth.substr(at + 1);
  }
  out.hostport = base::ToLower(auth);
  // An IPv6 host has colons of its own, so brackets are handled before a port is cut off:
  // "[::1]:8080" gives "::1", where cutting at the first colon would give "[".
  if (!auth.empty() && auth.front() == '[') {
    size_t close = auth.find(']');
    out.host = std::string(close == std::string_view::npos ? auth.substr(1) : auth.substr(1, close - 1));
  } else {
    out.host = std::string(auth.substr(0, auth.find(':')));
  }
  return true;
}

bool privateV4(uint32_t a) {  // host order
  const uint8_t b0 = a >> 24, b1 = (a >> 16) & 0xff;
  if (a == 0) return true;                        // unspecified
  if (b0 == 127) return true;                     // loopback
  if (b0 == 10) return true;                      // private
  // The mask covers 172.16 to 172.31: 31 & 0xf0 is 16, while 32 & 0xf0 is 32.
  if (b0 == 172 && (b1 & 0xf0) == 16) return true;
  if (b0 == 192 && b1 == 168) return true;
  if (b0 == 169 && b1 == 254) return true;        // link-local
  return false;
}

// Whether `host` is an IP address, and a loopback, private, unspecified or
// link-local one. IPv4 is read as the system's resolver reads it, so short
// and numeric forms ("127.1", "2130706433") count as the addresses they are.
bool privateIP(const std::string& host, bool& is_ip) {
  is_ip = false;
  in_addr v4{};
  if (::inet_aton(host.c_str(), &v4) != 0) {
    is_ip = true;
    // inet_aton stores network byte order, while privateV4 takes the first octet from the top
    // bits.
    return privateV4(ntohl(v4.s_addr));
  }
  std::string h = host;
  // inet_pton does not accept a zone, so "fe80::1%eth0" is cut to "fe80::1" first.
  if (size_t pct = h.find('%'); pct != std::string::npos) h = h.substr(0, pct);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) != 1) return false;
  is_ip = true;
  const uint8_t* b = v6.s6_addr;
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kMapped, 12) == 0) {
    return privateV4((uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) | b[15]);
  }
  bool zero = std::all_of(b, b + 15, [](uint8_t x) { return x == 0; });
  if (zero && (b[15] == 0 || b[15] == 1)) return true;  // unspecified, loopback
  // Dropping the lowest bit matches both fc and fd as the first byte.
  if ((b[0] & 0xfe) == 0xfc) return true;               // unique local
  // Ten bits are fixed, so the second byte may run from 80 to bf: fe80 to febf.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // link-local unicast
  return false;
}

// At most `n` entries, each trimmed, the blank ones dropped.
std::vector<std::string> cleanList(const std::vector<std::string>& in, size_t n) {
  std::vector<std::string> out;
  // `n` limits the entries looked at, not those kept: with n 2, {" ", "a", "b"} gives {"a"}.
  for (size_t i = 0; i < in.size() && i < n; ++i) {
    std::string t = base::TrimSpace(in[i]);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

Json location(const std::string& country, const std::vector<std::string>& languages) {
  return Json::object({{"country", base::ToUpper(base::TrimSpace(country))}, {"languages", Json(cleanList(languages, 10))}});
}

// The result is used in two shapes: Scrape adds the url and sends it as the whole body, while
// Crawl nests it under "scrapeOptions". Optional keys are left out when unset, so a wait of 0
// sends no "waitFor".
Result<Json> scrapeOptions(const knowledge::ScrapeOptions& o) {
  if (o.wait_for_ms < 0 || o.wait_for_ms > 30000) return Fail(Error("wait_for_ms must be between 0 and 30000"));
  Json j = Json::object({{"formats", Json::array({"markdown"})}, {"onlyMainContent", o.only_main_content.value_or(true)}});
  if (auto t = cleanList(o.include_tags, 50); !t.empty()) j["includeTags"] = Json(t);
  if (auto t = cleanList(o.exclude_tags, 50); !t.empty()) j["excludeTags"] = Json(t);
  if (o.wait_for_ms > 0) j["waitFor"] = o.wait_for_ms;
  if (o.mobile) j["mobile"] = true;
  if (!o.country.empty() || !o.languages.empty()) j["location"] = location(o.country, o.languages);
  return j;
}

// The order of the arguments is the order of preference. The winner comes back trimmed, and ""
// means that all were blank.
std::string firstNonBlank(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    std::string t = base::TrimSpace(v);
    if (!t.empty()) return t;
  }
  return "";
}

// Makes pages from the records of scrape, search and crawl replies, which carry the same facts
// under different keys. All pages of one call share one retrieval time, and ID is left empty.
std::vector<Page> convert(const Json::Array& records, std::string_view kind, std::string_view query) {
  const int64_t now = base::Time::Now().Unix();
  std::vector<Page> out;
  for (const auto& r : records) {
    const Json& m = r["metadata"];
    std::string url = firstNonBlank({r["url"].as_string(), m["sourceURL"].as_string(), m["url"].as_string()});
    // The url is the last choice for the title, so it has to be settled first and may be moved
    // only after this line.
    std::string title = firstNonBlank({r["title"].as_string(), m["title"].as_string(), url});
    std::string text = firstNonBlank(
        {r["markdown"].as_string(), r["description"].as_string(), r["snippet"].as_string(), m["description"].as_string()});
    // A record without an address or any text is dropped, so a successful call can return fewer
    // pages than the server sent, or none.
    if (url.empty() || text.empty()) continue;
    out.push_back(Page{.ID = "", .URL = std::move(url), .Title = std::move(title), .Markdown = std::move(text),
                       .Kind = std::string(kind), .Query = std::string(query), .RetrievedAt = now});
  }
  return out;
}

bool succeeded(const Json& reply) { return reply["success"].as_bool(); }

}  // namespace

// Judges the URL from its text: shape and scheme first, then local names, then literal addresses.
// Each refusal has a fixed message that does not repeat the URL.
Result<> CheckTarget(std::string_view raw) {
  static const Error kShape("url must be an absolute http(s) URL without credentials");
  const std::string url = base::TrimSpace(raw);
  Parts p;
  if (!split(url, p) || (p.scheme != "http" && p.scheme != "https") || p.userinfo || p.host.empty()) {
    return Fail(kShape);
  }
  // TrimSpace has dealt with white space at the ends; this refuses control characters inside the
  // URL.
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Fail(kShape);
  }
  std::string host = base::ToLower(p.host);
  // A name may end in a dot for the DNS root, so "localhost." has to compare equal to "localhost".
  if (!host.empty() && host.back() == '.') host.pop_back();
  // The dot in the suffix matters: "a.localhost" is refused, while "mylocalhost" is not matched.
  if (host == "localhost" || base::HasSuffix(host, ".localhost") || base::HasSuffix(host, ".local")) {
    return Fail(Error("local targets are not allowed"));
  }
  bool is_ip = false;
  if (privateIP(host, is_ip)) return Fail(Error("private network targets are not allowed"));
  return Ok();
}

std::string Origin(std::string_view url) {
  Parts p;
  if (!split(url, p)) return "";
  return p.scheme + "://" + p.hostport;
}

Client::Client(std::string base, std::string token, std::chrono::seconds limit, std::chrono::milliseconds poll)
    : base_(std::move(base)), token_(std::move(token)), limit_(limit), poll_(poll) {
  if (!base_.empty() && base_.back() == '/') base_.pop_back();
}

// Sends one call and returns the parsed reply of a 2xx answer. It does not look at "success":
// callers do that themselves, since crawl status and result pages are judged by other fields. A
// null `body` sends neither a body nor a Content-Type.
Result<Json> Client::request(const Context& ctx, std::string_view method, std::string_view path, const Json* body) {
  net::ClientRequest req;
  req.method = std::string(method);
  // `path` can come from a server reply, and the bearer token is added below, so the origin has to
  // match before the request goes out.
  if (base::HasPrefix(path, "http://") || base::HasPrefix(path, "https://")) {
    // A whole address (a crawl's next page) must stay on the server's origin.
    if (Origin(path) != Origin(base_) || Origin(path).empty()) return Fail(Error("firecrawl pagination changed origin"));
    req.url = std::string(path);
  } else {
    req.url = base_ + std::string(path);
  }
  req.header.Set("Accept", "application/json");
  if (body) {
    req.header.Set("Content-Type", "application/json");
    req.body = base::Marshal(*body);
  }
  if (!token_.empty()) req.header.Set("Authorization", "Bearer " + token_);
  // The limit holds for one request. A crawl makes many, so its total time is bounded by `ctx`
  // instead.
  req.timeout = limit_;
  req.max_body = kMaxReply;
  auto resp = net::Client().Do(ctx, req);
  if (!resp) {
    if (Is(resp.error(), ErrTooLarge)) return Fail(Error("firecrawl response exceeds 32 MiB"));
    return Fail(Wrapf(resp.error(), "firecrawl {}", path));
  }
  // Parsed before the status is looked at, because an error reply may be JSON too. A parse failure
  // matters only for a 2xx status; otherwise the trimmed body serves as the message.
  auto parsed = base::Unmarshal(resp->body);
  if (resp->status >= 200 && resp->status < 300) {
    if (!parsed) return Fail(Wrapf(parsed.error(), "decode firecrawl {}", path));
    return std::move(*parsed);
  }
  std::string text = parsed && (*parsed)["error"].is_string() ? (*parsed)["error"].as_string() : "";
  if (text.empty()) text = base::TrimSpace(resp->body);
  return Fail(Errorf("firecrawl {}: {}: {}", path, resp->status_text, text));
}

Result<std::vector<Page>> Client::Scrape(const Context& ctx, const std::string& url,
                                         const knowledge::ScrapeOptions& opts) {
  if (auto r = CheckTarget(url); !r) return Fail(r.error());
  auto body = scrapeOptions(opts);
  if (!body) return Fail(body.error());
  (*body)["url"] = url;
  auto reply = request(ctx, "POST", "/v2/scrape", &*body);
  if (!reply) return Fail(reply.error());
  if (!succeeded(*reply)) return Fail(Error("firecrawl scrape did not succeed"));
  Json::Array one;
  // Scrape returns a single object, wrapped in an array so that convert can be shared. If "data"
  // is not an object, the result is an empty list and not an error.
  if ((*reply)["data"].is_object()) one.push_back((*reply)["data"]);
  return convert(one, "scrape", "");
}

Result<std::vector<Page>> Client::Search(const Context& ctx, const knowledge::SearchRequest& req) {
  const std::string query = base::TrimSpace(req.query);
  if (query.empty()) return Fail(Error("search query is empty"));
  if (query.size() > 500) return Fail(Error("search query exceeds 500 characters"));
  // Counted on the raw lists, because cleanList would silently cut them at 20 further down.
  if (req.include_domains.size() > 20 || req.exclude_domains.size() > 20) {
    return Fail(Error("search accepts at most 20 domain filters"));
  }
  // This too looks at the raw lists, so a list holding nothing but blanks still counts as given.
  if (!req.include_domains.empty() && !req.exclude_domains.empty()) {
    return Fail(Error("include_domains and exclude_domains are mutually exclusive"));
  }
  for (const auto& s : req.sources) {
    if (s != "web" && s != "news") return Fail(Errorf("unsupported search source {}", base::Quote(s)));
  }
  for (const auto& c : req.categories) {
    if (c != "github" && c != "research" && c != "pdf") {
      return Fail(Errorf("unsupported search category {}", base::Quote(c)));
    }
  }
  // Zero and negative limits mean 10, and larger ones are cut without an error: 250 is sent as
  // 100.
  const int64_t limit = req.limit <= 0 ? 10 : std::min<int64_t>(req.limit, 100);
  Json body = Json::object({{"query", query},
                            {"limit", limit},
                            {"ignoreInvalidURLs", true},
                            {"scrapeOptions", Json::object({{"formats", Json::array({"markdown"})}, {"onlyMainContent", true}})}});
  if (!req.sources.empty()) body["sources"] = Json(req.sources);
  if (!req.categories.empty()) body["categories"] = Json(req.categories);
  if (auto d = cleanList(req.include_domains, 20); !d.empty()) body["includeDomains"] = Json(d);
  if (auto d = cleanList(req.exclude_domains, 20); !d.empty()) body["excludeDomains"] = Json(d);
  if (auto t = base::TrimSpace(req.time_filter); !t.empty()) body["tbs"] = t;
  if (auto t = base::TrimSpace(req.location); !t.empty()) body["location"] = t;
  if (auto t = base::TrimSpace(req.country); !t.empty()) body["country"] = base::ToUpper(t);
  auto reply = request(ctx, "POST", "/v2/search", &body);
  if (!reply) return Fail(reply.error());
  if (!succeeded(*reply)) return Fail(Error("firecrawl search did not succeed"));
  Json::Array records = (*reply)["data"]["web"].as_array();
  // News records go behind the web ones, so web results come first in the pages.
  for (const auto& n : (*reply)["data"]["news"].as_array()) records.push_back(n);
  // The pages are marked "github" only when that is the sole category. With "github" and "pdf"
  // together they are marked "search".
  const bool github = req.categories.size() == 1 && req.categories[0] == "github";
  return convert(records, github ? "github" : "search", query);
}

Result<std::vector<Page>> Client::SearchGitHub(const Context& ctx, const std::string& query, int64_t limit) {
  knowledge::SearchRequest req;
  req.query = query;
  req.limit = limit;
  // This single category is also what makes Search mark the pages as "github".
  req.categories = {"github"};
  req.include_domains = {std::string(kGitHubDomain)};
  return Search(ctx, req);
}

// Blocks until the job is over and all result pages are in. Any failed request on the way fails
// the whole call, and pages already collected are dropped.
Result<std::vector<Page>> Client::Crawl(const Context& ctx, const knowledge::CrawlRequest& req) {
  if (auto r = CheckTarget(req.url); !r) return Fail(r.error());
  const int64_t limit = req.limit <= 0 ? 25 : std::min<int64_t>(req.limit, 1000);
  auto opts = scrapeOptions(req.scrape);
  if (!opts) return Fail(opts.error());
  if (req.max_discovery_depth > 100) return Fail(Error("max_discovery_depth exceeds 100"));
  Json body = Json::object({{"url", req.url},
                            {"limit", limit},
                            {"allowExternalLinks", req.allow_external_links},
                            {"allowSubdomains", req.allow_subdomains},
                            {"scrapeOptions", std::move(*opts)}});
  if (auto p = cleanList(req.include_paths, 50); !p.empty()) body["includePaths"] = Json(p);
  if (auto p = cleanList(req.exclude_paths, 50); !p.empty()) body["excludePaths"] = Json(p);
  // A depth of zero or less is left out of the request.
  if (req.max_discovery_depth > 0) body["maxDiscoveryDepth"] = req.max_discovery_depth;
  auto started = request(ctx, "POST", "/v2/crawl", &body);
  if (!started) return Fail(started.error());
  const std::string id = (*started)["id"].as_string();
  if (!succeeded(*started) || id.empty()) return Fail(Error("firecrawl returned an empty crawl id"));
  // The id comes from the server and becomes one path segment, so a slash in it must not start
  // another segment.
  const std::string status_path = "/v2/crawl/" + net::PathEscape(id);
  Json done;
  // The loop waits before the first status request as well. It has no limit on the number of
  // polls: it ends on "completed", "failed", "cancelled", a failed request or the end of `ctx`,
  // and any other status means another round.
  for (;;) {
    if (ctx.WaitFor(poll_)) {
      if (auto e = ctx.Err()) return Fail(*e);
    }
    auto st = request(ctx, "GET", status_path, nullptr);
    if (!st) return Fail(st.error());
    const std::string status = (*st)["status"].as_string();
    if (status == "failed" || status == "cancelled") return Fail(Errorf("firecrawl job {}", status));
    if (status == "completed") {
      done = std::move(*st);
      break;
    }
  }
  // The completed status reply already carries the first batch of records; `next` leads to the
  // following ones.
  Json::Array records = done["data"].as_array();
  std::string next = done["next"].as_string();
  while (!next.empty()) {
    // `next` may be a whole address or a path; request handles both and refuses a foreign origin.
    auto page = request(ctx, "GET", next, nullptr);
    if (!page) return Fail(page.error());
    for (const auto& r : (*page)["data"].as_array()) records.push_back(r);
    next = (*page)["next"].as_string();
  }
  return convert(records, "crawl", req.url);
}

Result<std::vector<knowledge::Link>> Client::Map(const Context& ctx, const knowledge::MapRequest& req) {
  if (auto r = CheckTarget(req.url); !r) return Fail(r.error());
  std::string sitemap = base::TrimSpace(req.sitemap);
  // A blank setting becomes "include" before the check, so the value sent is one of the three.
  if (sitemap.empty()) sitemap = "include";
  if (sitemap != "skip" && sitemap != "include" && sitemap != "only") {
    return Fail(Error("sitemap must be skip, include, or only"));
  }
  const int64_t limit = req.limit <= 0 ? 5000 : std::min<int64_t>(req.limit, 100000);
  // keep_query_parameters is sent inverted: false in the request struct becomes
  // "ignoreQueryParameters": true.
  Json body = Json::object({{"url", req.url},
                            {"limit", limit},
                            {"sitemap", sitemap},
                            {"includeSubdomains", req.include_subdomains},
                            {"ignoreQueryParameters", !req.keep_query_parameters},
                            {"ignoreCache", req.ignore_cache}});
  if (auto s = base::TrimSpace(req.search); !s.empty()) body["search"] = s;
  if (!req.country.empty() || !req.languages.empty()) body["location"] = location(req.country, req.languages);
  auto reply = request(ctx, "POST", "/v2/map", &body);
  if (!reply) return Fail(reply.error());
  if (!succeeded(*reply)) return Fail(Error("firecrawl map did not succeed"));
  std::vector<knowledge::Link> links;
  for (const auto& l : (*reply)["links"].as_array()) {
    // Caps the result whatever the server returns; it is the same number as the highest limit that
    // can be asked for.
    if (links.size() >= 100000) break;
    links.push_back({.url = l["url"].as_string(), .title = l["title"].as_string(), .description = l["description"].as_string()});
  }
  return links;
}

// Runs one scrape per URL, in order, and returns an array of {"url", "data"} objects in that
// order. The first failure ends the call, and results already gathered are not returned.
Result<knowledge::ExtractResult> Client::Extract(const Context& ctx, const knowledge::ExtractRequest& req) {
  if (req.urls.empty() || req.urls.size() > 20) return Fail(Error("extract requires 1 to 20 URLs"));
  // All URLs are checked before the first request, so a bad one at the end of the list costs no
  // scrapes.
  for (const auto& u : req.urls) {
    if (auto r = CheckTarget(u); !r) return Fail(r.error());
  }
  if (req.prompt.size() > 4000) return Fail(Error("extract prompt exceeds 4000 characters"));
  static const Error kSchema("extract schema must be valid JSON up to 64 KiB");
  // Exactly 65536 bytes is still accepted. The schema is parsed once here and put into the body of
  // each scrape as JSON, not as a string.
  if (req.schema.empty() || req.schema.size() > 65536) return Fail(kSchema);
  auto schema = base::Unmarshal(req.schema);
  if (!schema) return Fail(kSchema);
  Json out = Json::array();
  for (const auto& u : req.urls) {
    Json format = Json::object({{"type", "json"}, {"schema", *schema}});
    if (auto p = base::TrimSpace(req.prompt); !p.empty()) format["prompt"] = p;
    Json body = Json::object({{"url", u}, {"formats", Json::array({format})}, {"onlyMainContent", true}});
    auto reply = request(ctx, "POST", "/v2/scrape", &body);
    if (!reply) return Fail(reply.error());
    if (!succeeded(*reply)) return Fail(Error("firecrawl extract did not succeed"));
    out.push_back(Json::object({{"url", u}, {"data", (*reply)["data"]["json"]}}));
  }
  return knowledge::ExtractResult{.data = std::move(out)};
}

// Does not use request, since the answer need not be JSON; no token is sent either. The body is
// ignored, and a 2xx status is enough.
Result<> Client::Health(const Context& ctx) {
  net::ClientRequest req;
  req.url = base_ + "/e2e-test";
  req.timeout = limit_;
  req.on_body = [](std::string_view) { return false; };
  auto resp = net::Client().Do(ctx, req);
  if (!resp) return Fail(Wrap(resp.error(), "firecrawl unavailable"));
  if (resp->status < 200 || resp->status >= 300) return Fail(Errorf("firecrawl health: {}", resp->status_text));
  return Ok();
}

}  // namespace qvl::firecrawl
