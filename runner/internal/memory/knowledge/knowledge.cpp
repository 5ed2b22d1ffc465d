/*
 * Keeps web pages as JSON files in one folder and offers them to the recall index. Pages come from
 * the provider, pass through `Service::acquired` into `Archive::Upsert`, and come back through
 * `load`, which listings, index documents and the count after a write share. Writers hold the
 * archive's mutex exclusively and listings hold it shared; `load` takes no lock itself, so its
 * caller must. The `FromJSON` functions turn request bodies into the records handed to the
 * provider, and the harvester runs a list of GitHub searches through the service.
 */
#include "runner/internal/memory/knowledge/knowledge.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fmt/format.h>
#include <mutex>
#include <set>

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/memory/recall/text.hpp"

namespace qvl::knowledge {

namespace {

using base::Json;

// The most bytes of one page file a listing reads: 500,000 characters of up
// to four bytes each, escaped, and the other keys.
constexpr size_t kMaxPageFile = size_t{8} << 20;

// Reads typed members of one JSON object and remembers the first mismatch instead of stopping, so
// a decoder can read every key in a row and check once at the end. The values read mean nothing
// until `done` has succeeded.
struct Reader {
  const Json& j;
  std::optional<Error> err{};
  // The first wrong key wins: with both "url" and "limit" mistyped, the caller hears about
  // whichever was read first.
  void bad(std::string_view key) {
    if (!err) err = Errorf("{} has the wrong type", key);
  }
  std::string str(std::string_view key) {
    const Json* m = j.find(key);
    if (!m || m->is_null()) return "";
    if (!m->is_string()) bad(key);
    return m->as_string();
  }
  int64_t integer(std::string_view key) {
    const Json* m = j.find(key);
    if (!m || m->is_null()) return 0;
    if (!m->is_integer()) bad(key);
    return m->as_int();
  }
  bool boolean(std::string_view key) {
    const Json* m = j.find(key);
    if (!m || m->is_null()) return false;
    if (!m->is_bool()) bad(key);
    return m->as_bool();
  }
  // Keeps "not given" apart from an explicit false, which `boolean` folds together.
  std::optional<bool> maybe(std::string_view key) {
    const Json* m = j.find(key);
    if (!m || m->is_null()) return std::nullopt;
    if (!m->is_bool()) bad(key);
    return m->as_bool();
  }
  // A wrong element is reported under the key of the whole list: `["a", 3]` in "include_tags"
  // fails as "include_tags has the wrong type".
  std::vector<std::string> strings(std::string_view key) {
    std::vector<std::string> out;
    const Json* m = j.find(key);
    if (!m || m->is_null()) return out;
    if (!m->is_array()) {
      bad(key);
      return out;
    }
    for (const auto& e : m->as_array()) {
      if (!e.is_string()) bad(key);
      out.push_back(e.as_string());
    }
    return out;
  }
  Result<> done() const {
    if (err) return Fail(*err);
    return Ok();
  }
};

// A null body passes as well as an object; arrays, strings and numbers are refused before any key
// is looked up.
Result<> object(const Json& j) {
  if (!j.is_object() && !j.is_null()) return Fail(Error("expected a JSON object"));
  return Ok();
}

// An id becomes part of a file name in `Remove`, so it may hold neither slashes nor dots.
// Upper-case digits fail too.
bool isHex20(std::string_view id) { return id.size() == 20 && base::IsLowerHex(id); }

}  // namespace

std::string PageID(std::string_view url) { return base::Sha256Hex(base::TrimSpace(url)).substr(0, 20); }

Json ToJSON(const Page& p) {
  Json j = Json::object({{"id", p.ID}, {"url", p.URL}, {"title", p.Title}, {"markdown", p.Markdown}, {"kind", p.Kind}});
  if (!p.Query.empty()) j["query"] = p.Query;
  j["retrieved_at"] = p.RetrievedAt;
  return j;
}

// Unlike the request decoders this refuses null: a file holding just `null` is an error, not an
// empty page. Missing keys still read as empty or zero.
Result<Page> PageFromJSON(const Json& j) {
  if (!j.is_object()) return Fail(Error("a page is a JSON object"));
  Reader in{j};
  Page p{.ID = in.str("id"),
         .URL = in.str("url"),
         .Title = in.str("title"),
         .Markdown = in.str("markdown"),
         .Kind = in.str("kind"),
         .Query = in.str("query"),
         .RetrievedAt = in.integer("retrieved_at")};
  if (auto r = in.done(); !r) return Fail(r.error());
  return p;
}

Json ToJSON(const Link& l) {
  Json j = Json::object({{"url", l.url}});
  if (!l.title.empty()) j["title"] = l.title;
  if (!l.description.empty()) j["description"] = l.description;
  return j;
}

Json ToJSON(const Result_& r) { return Json::object({{"added", r.added}, {"total", r.total}, {"kind", r.kind}}); }

// `out` is filled as the keys are read, so after a failure it may be partly set and must not be
// used.
Result<> FromJSON(const Json& j, ScrapeOptions& out) {
  if (auto r = object(j); !r) return r;
  Reader in{j};
  out.only_main_content = in.maybe("only_main_content");
  out.include_tags = in.strings("include_tags");
  out.exclude_tags = in.strings("exclude_tags");
  out.wait_for_ms = in.integer("wait_for_ms");
  out.mobile = in.boolean("mobile");
  out.country = in.str("country");
  out.languages = in.strings("languages");
  return in.done();
}

Result<> FromJSON(const Json& j, CrawlRequest& out) {
  if (auto r = object(j); !r) return r;
  Reader in{j};
  out.url = in.str("url");
  out.limit = in.integer("limit");
  out.include_paths = in.strings("include_paths");
  out.exclude_paths = in.strings("exclude_paths");
  out.max_discovery_depth = in.integer("max_discovery_depth");
  out.allow_subdomains = in.boolean("allow_subdomains");
  out.allow_external_links = in.boolean("allow_external_links");
  // The outer keys are settled first; the nested options have a reader of their own, whose error
  // would otherwise hide this one.
  if (auto r = in.done(); !r) return r;
  // An error inside names the inner key alone: `{"scrape": {"mobile": "yes"}}` fails with "mobile
  // has the wrong type".
  if (const Json* s = j.find("scrape"); s && !s->is_null()) return FromJSON(*s, out.scrape);
  return Ok();
}

Result<> FromJSON(const Json& j, SearchRequest& out) {
  if (auto r = object(j); !r) return r;
  Reader in{j};
  out.query = in.str("query");
  out.limit = in.integer("limit");
  out.sources = in.strings("sources");
  out.categories = in.strings("categories");
  out.include_domains = in.strings("include_domains");
  out.exclude_domains = in.strings("exclude_domains");
  out.time_filter = in.str("time_filter");
  out.location = in.str("location");
  out.country = in.str("country");
  return in.done();
}

Result<> FromJSON(const Json& j, MapRequest& out) {
  if (auto r = object(j); !r) return r;
  Reader in{j};
  out.url = in.str("url");
  out.search = in.str("search");
  out.limit = in.integer("limit");
  out.sitemap = in.str("sitemap");
  out.include_subdomains = in.boolean("include_subdomains");
  out.keep_query_parameters = in.boolean("keep_query_parameters");
  out.ignore_cache = in.boolean("ignore_cache");
  out.country = in.str("country");
  out.languages = in.strings("languages");
  return in.done();
}

Result<> FromJSON(const Json& j, ExtractRequest& out) {
  if (auto r = object(j); !r) return r;
  Reader in{j};
  out.urls = in.strings("urls");
  out.prompt = in.str("prompt");
  if (auto r = in.done(); !r) return r;
  // The schema is kept as text and its kind is not checked here. Absent or null leaves
  // `out.schema` as it was, which is "" in a fresh record.
  if (const Json* s = j.find("schema"); s && !s->is_null()) out.schema = base::Marshal(*s);
  return Ok();
}

// ---- the archive ----

Result<std::vector<Page>> Archive::load() const {
  // The caller must hold `mu_`. One file that cannot be read or decoded fails the whole listing.
  std::vector<Page> pages;
  DIR* d = ::opendir(dir_.c_str());
  if (!d) {
    // The folder is first made by `Upsert`, so before that a missing one simply means an empty
    // archive.
    if (errno == ENOENT) return pages;
    return Fail(Wrap(Errorf("{}", std::strerror(errno)), "read web knowledge"));
  }
  // Names are gathered first and the folder closed before any file is opened, so the early returns
  // below leave no handle open.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // A leftover "<id>.json.tmp" from an interrupted write does not end in ".json" and is passed
    // over here.
    if (!base::HasSuffix(name, ".json")) continue;
    names.push_back(std::move(name));
  }
  ::closedir(d);
  for (const auto& name : names) {
    const std::string path = base::Join(dir_, name);
    struct stat st {};
    // A file that vanished since the scan, or a folder with a page's name, is skipped rather than
    // failing the listing.
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    auto text = base::ReadFileLimit(path, kMaxPageFile);
    if (!text) return Fail(Wrapf(text.error(), "read web knowledge {}", name));
    auto j = base::Unmarshal(*text);
    if (!j) return Fail(Wrapf(j.error(), "decode web knowledge {}", name));
    auto p = PageFromJSON(*j);
    if (!p) return Fail(Wrapf(p.error(), "decode web knowledge {}", name));
    pages.push_back(std::move(*p));
  }
  // `readdir` promises no order, so the sort is what makes listings repeatable.
  std::sort(pages.begin(), pages.end(), [](const Page& a, const Page& b) { return a.ID < b.ID; });
  return pages;
}

// Pages are filed one by one, not as a unit: when one fails, those before it stay on disk and
// those after it are not tried.
Result<int64_t> Archive::Upsert(std::vector<Page> pages) {
  // Held to the end, because two writers of the same URL would share one ".tmp" name.
  std::unique_lock lock(mu_);
  if (auto r = base::MkdirAll(dir_, 0700); !r) return Fail(Wrap(r.error(), "create web knowledge directory"));
  const int64_t now = base::Time::Now().Unix();
  for (auto& p : pages) {
    p.URL = base::TrimSpace(p.URL);
    p.Markdown = base::TrimSpace(p.Markdown);
    // Blank pages are dropped silently; they neither fail the call nor leave a file.
    if (p.URL.empty() || p.Markdown.empty()) continue;
    // Any id the caller set is replaced, so the file name follows from the URL. A later page with
    // the same URL overwrites the earlier one, even within one call.
    p.ID = PageID(p.URL);
    if (p.RetrievedAt == 0) p.RetrievedAt = now;
    // The limit counts characters, not bytes, so a long page of multi-byte text is cut at a whole
    // character. A body of 600,000 letters is filed with 500,000.
    if (base::RuneCount(p.Markdown) > kMaxMarkdown) p.Markdown = std::string(base::TruncateRunes(p.Markdown, kMaxMarkdown));
    const std::string file = base::Join(dir_, p.ID + ".json");
    const std::string tmp = file + ".tmp";
    const std::string text = base::MarshalIndent(ToJSON(p)) + "\n";
    // Every listing reads each page file up to kMaxPageFile and fails whole
    // on one it cannot read: a page past that (a site's title of megabytes)
    // would take the archive with it, so it is refused before it is filed.
    if (text.size() > kMaxPageFile) {
      return Fail(Errorf("write web knowledge: page {} is {} bytes, more than the {} a page may hold", p.ID,
                         text.size(), kMaxPageFile));
    }
    // The text goes to a neighbour file and is then renamed over the old one, so whoever opens the
    // page finds the old text or the new, not a half-written mix.
    if (auto r = base::WriteFileAtomic(tmp, text, 0600); !r) {
      return Fail(Wrap(r.error(), "write web knowledge"));
    }
    if (::rename(tmp.c_str(), file.c_str()) != 0) {
      // The reason is taken before `unlink`, which may overwrite `errno`.
      Error err = Errorf("{}", std::strerror(errno));
      (void)::unlink(tmp.c_str());
      return Fail(Wrap(err, "commit web knowledge"));
    }
  }
  // `load` rather than `List`, which would lock the mutex this thread already holds. The total
  // counts the files on disk, so a broken older file fails the call even though the new pages are
  // written.
  auto all = load();
  if (!all) return Fail(all.error());
  return static_cast<int64_t>(all->size());
}

Result<std::vector<Page>> Archive::List() {
  std::shared_lock lock(mu_);
  return load();
}

Result<> Archive::Remove(std::string_view id) {
  std::unique_lock lock(mu_);
  // A malformed id is answered like a missing page, before any path is built from it.
  if (!isHex20(id)) return Fail(Error(ErrNotExist));
  const std::string file = base::Join(dir_, std::string(id) + ".json");
  if (::unlink(file.c_str()) != 0) {
    if (errno == ENOENT) return Fail(Error(ErrNotExist));
    return Fail(Errorf("remove {}: {}", file, std::strerror(errno)));
  }
  return Ok();
}

// Compares each page with the hashes in `known`, keyed "web:" plus page id, and sends full text
// only for new or changed ones; the rest are named in `unchanged`. The lock is released once
// `List` returns, so hashing does not hold up writers.
Result<recall::SourceDocs> Archive::Docs(const Context& ctx, const std::map<std::string, std::string>& known) {
  auto pages = List();
  if (!pages) return Fail(pages.error());
  recall::SourceDocs out;
  for (const auto& p : *pages) {
    if (auto e = ctx.Err()) return Fail(*e);
    std::string text = p.Markdown;
    // The header belongs to the hashed text, so a page fetched again under another query counts as
    // changed even when its Markdown is the same.
    if (!p.Kind.empty() || !p.Query.empty()) text = fmt::format("source: {}\nquery: {}\n\n{}", p.Kind, p.Query, p.Markdown);
    if (auto k = known.find("web:" + p.ID); k != known.end() && k->second == recall::Hash(text)) {
      out.unchanged.push_back(p.ID);
      continue;
    }
    out.docs.push_back(recall::Doc{.Source = "web", .ID = p.ID, .Title = p.Title, .Ref = p.URL, .Text = text,
                                   .At = p.RetrievedAt});
  }
  return out;
}

// ---- the service ----

Result<Result_> Service::acquired(Result<std::vector<Page>> pages, std::string_view kind) {
  // The provider call is evaluated as the argument, so the slow fetch is over before the archive's
  // lock is taken.
  if (!pages) return Fail(pages.error());
  // Counted before the move empties the vector, and before blanks and repeats fall away: three
  // pages fetched with one blank give 3 added, while the total grows by two at most.
  const int64_t added = static_cast<int64_t>(pages->size());
  auto total = archive_->Upsert(std::move(*pages));
  if (!total) return Fail(total.error());
  return Result_{.added = added, .total = *total, .kind = std::string(kind)};
}

Result<Result_> Service::ScrapeWith(const Context& ctx, const std::string& url, const ScrapeOptions& opts) {
  return acquired(provider_->Scrape(ctx, url, opts), "scrape");
}
Result<Result_> Service::CrawlWith(const Context& ctx, const CrawlRequest& req) {
  return acquired(provider_->Crawl(ctx, req), "crawl");
}
Result<Result_> Service::Search(const Context& ctx, const SearchRequest& req) {
  return acquired(provider_->Search(ctx, req), "search");
}
Result<Result_> Service::SearchGitHub(const Context& ctx, const std::string& query, int64_t limit) {
  return acquired(provider_->SearchGitHub(ctx, query, limit), "github");
}
// Links and extracted data go straight back to the caller; nothing is filed.
Result<std::vector<Link>> Service::Map(const Context& ctx, const MapRequest& req) { return provider_->Map(ctx, req); }
Result<ExtractResult> Service::Extract(const Context& ctx, const ExtractRequest& req) {
  return provider_->Extract(ctx, req);
}

// The archive is asked first, so a provider that is down still leaves the document count in the
// answer.
Status Service::Stat(const Context& ctx) {
  auto pages = archive_->List();
  if (!pages) return Status{.ready = false, .documents = 0, .error = pages.error().Message()};
  const auto n = static_cast<int64_t>(pages->size());
  if (auto h = provider_->Health(ctx); !h) return Status{.ready = false, .documents = n, .error = h.error().Message()};
  return Status{.ready = true, .documents = n, .error = ""};
}

// ---- the harvester ----

std::vector<std::string> HarvestQueries(std::string_view list) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  std::string cur;
  auto flush = [&] {
    std::string q = base::TrimSpace(cur);
    cur.clear();
    // Repeats are compared in lower case but the first spelling is kept: "Foo, foo\nbar" gives
    // "Foo" and "bar".
    if (q.empty() || !seen.insert(base::ToLower(q)).second) return;
    out.push_back(std::move(q));
  };
  for (char c : list) {
    if (c == ',' || c == '\n') {
      flush();
    } else {
      cur.push_back(c);
    }
  }
  // The last query has no separator after it and would be lost without this call.
  flush();
  return out;
}

bool HarvestPass(const Context& ctx, Service& svc, const std::vector<std::string>& queries, int64_t limit,
                 const std::function<void(std::string_view)>& log) {
  bool fetched = false;
  for (const auto& q : queries) {
    // Cancellation ends the pass between queries; the result still tells whether an earlier one
    // fetched pages.
    if (ctx.Done()) break;
    auto got = svc.SearchGitHub(ctx, q, limit);
    if (!got) {
      log(fmt::format("knowledge: github {} failed: {}", base::Quote(q), got.error().Message()));
      // One failed query is logged and does not cost the others their turn.
      continue;
    }
    // True once a search returned pages, even when they replaced files and the corpus did not
    // grow.
    if (got->added > 0) fetched = true;
    log(fmt::format("knowledge: github {} acquired {}, corpus {}", base::Quote(q), got->added, got->total));
  }
  return fetched;
}

}  // namespace qvl::knowledge
