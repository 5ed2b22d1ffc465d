#include "runner/internal/usage/companionviews/companionviews.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/usage/tokens/prices.hpp"
#include "runner/internal/usage/tokens/report.hpp"
#include "runner/internal/usage/tokens/sources.hpp"

namespace qvl::companionviews {

namespace {

using runnerkit::Refuse;

// The last element of a folder path.
std::string_view lastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

Views::Views(Options opts) : opts_(std::move(opts)) {}

std::vector<std::string> Views::saverKeys(std::string_view project) const {
  std::string key = base::TrimSpace(project);
  if (key.empty()) return {};
  std::vector<std::string> keys{key};
  if (opts_.projectFolder) {
    if (auto folder = opts_.projectFolder(key)) {
      const std::string_view name = lastElement(*folder);
      if (!name.empty() && name != key) keys.emplace_back(name);
    }
  }
  return keys;
}

void Views::Savers(net::ResponseWriter& w, net::Request& r) const {
  if (!opts_.savers) {
    return Refuse(w, 503, "savers_unavailable", "the savers registry is not configured on this runner");
  }
  auto report = opts_.savers->ReportProjects(saverKeys(r.Query("project")), r.Query("window"));
  if (!report) {
    return runnerkit::RefuseError(w, report.error(), {{savers::ErrBadWindow, 400, "bad_window"}}, 500,
                                  "savers_read_failed");
  }
  (void)runnerkit::WriteJSONValue(w, 200, savers::ToJSON(*report));
}

void Views::Tokens(net::ResponseWriter& w, net::Request& r) {
  std::string home = opts_.tokenHome;
  if (home.empty()) {
    if (auto h = base::UserHomeDir(); h && !h->empty()) home = *h;
  }
  if (home.empty()) {
    return Refuse(w, 503, "tokens_unavailable", "this runner has no home directory to read journals from");
  }
  std::string prices = opts_.pricesPath;
  if (prices.empty()) {
    auto p = tokens::DefaultTablePath();
    if (!p) return Refuse(w, 500, "tokens_price_failed", p.error().Message());
    prices = *p;
  }

  std::lock_guard lock(mu_);
  if (!index_) {
    index_.emplace();
    if (!opts_.indexPath.empty()) {
      index_->Path = opts_.indexPath;
    } else if (auto p = tokens::DefaultIndexPath()) {
      index_->Path = *p;
    }
    index_->Sources = {std::make_shared<tokens::ClaudeCode>(home), std::make_shared<tokens::Codex>(home),
                       std::make_shared<tokens::Lanes>(home), std::make_shared<tokens::Local>(home)};
  }
  // A refresh that could not save its index still returns every event it
  // read, which is what the report is built from.
  tokens::Refreshed got = index_->Refresh();

  auto [table, loaded] = tokens::LoadTable(prices);
  if (!loaded) return Refuse(w, 500, "tokens_price_failed", loaded.error().Message());

  int top = 0;
  if (auto n = base::Atoi(r.Query("top")); n && *n > 0) top = *n;
  auto report = tokens::Build(got.Events, table, index_->SourceHealth,
                              {.Window = r.Query("window"), .Project = r.Query("project"), .Top = top, .Now = {}});
  if (!report) {
    return Refuse(w, 400, "bad_window", fmt::format("window must be {}, {}, {} or {}", "24h", "7d", "30d", "all"));
  }
  (void)runnerkit::WriteJSONValue(w, 200, tokens::ToJSON(*report));
}

}  // namespace qvl::companionviews
