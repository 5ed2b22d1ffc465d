#include "runner/internal/workspaces/editorport/editorport.hpp"

#include "runner/internal/codemap/doctree/doctree.hpp"
#include "runner/internal/codemap/lspbridge/lspbridge.hpp"
#include "runner/internal/git/gitops/history.hpp"
#include "runner/internal/git/gitops/search.hpp"

namespace qvl::editorport {

namespace {

using base::Json;

Json hitsOf(const auto& hits) {
  Json list = Json::array();
  for (const auto& h : hits) list.push_back(ToJSON(h));
  return list;
}

Reply failure(int status, std::string_view code, std::string message) {
  Json j = Json::object();
  j["error"] = std::string(code);
  j["message"] = std::move(message);
  return {status, std::move(j)};
}

}  // namespace

Reply EditorPort::Search(const Context& ctx, const std::string& dir, std::string_view query, bool regex,
                         bool case_sensitive, int max) const {
  auto found = gitops::grepTree(ctx, dir, query, regex, case_sensitive, max);
  if (!found) return failure(409, "search_failed", found.error().Message());
  Json j = Json::object();
  j["hits"] = hitsOf(found->hits);
  j["truncated"] = found->truncated;
  return {200, std::move(j)};
}

Reply EditorPort::SearchDocs(const Context& ctx, const std::string& dir, std::string_view folder,
                             std::string_view query, bool regex, bool case_sensitive, int max) const {
  auto cleaned = doctree::ReadDir(folder);
  if (!cleaned) return failure(400, "bad_request", cleaned.error().Message());
  if (!cleaned->empty()) {
    if (auto c = gitops::checkedPath(dir, *cleaned); !c) return failure(400, "bad_request", c.error().Message());
  }
  auto found = doctree::Search(ctx, dir, *cleaned, query, regex, case_sensitive, max <= 0 ? 40 : max);
  if (!found) return failure(409, "search_failed", found.error().Message());
  Json j = Json::object();
  j["hits"] = hitsOf(found->hits);
  j["truncated"] = found->truncated;
  j["scope"] = "docs";
  j["dir"] = *cleaned;
  return {200, std::move(j)};
}

void EditorPort::Lsp(const Context& ctx, net::WebSocket& ws, const std::string& dir, std::string_view lang) const {
  lspbridge::Serve(ctx, ws, dir, lang);
}

}  // namespace qvl::editorport
