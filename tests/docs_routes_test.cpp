// Every route the README and the pages under docs/ name, written as a
// method and a path ("GET /stop", "POST /workspaces/{id}/terms"), is one
// the built runner serves: a person who copies it from the page reaches a
// handler, never the router's bare "404 page not found".
//
// The probe asks each path with TRACE, which no route serves: a routed
// path answers 405 before any handler runs (so nothing is read, started
// or changed), an unrouted one the router's 404.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

constexpr const char* kToken = "docs-routes-token";

// The paths the text names after one or more HTTP methods inside
// backticks, with each {name} or {name...} segment filled in with "nope",
// the query and the fragment cut off. A path that leaves part of itself
// out ("…/prune", "/docker/...") names no one route and is skipped.
std::set<std::string> DocumentedPaths(const std::string& text) {
  static const std::regex span("`([^`\n]+)`");
  static const std::regex route(R"(^(?:GET|POST|PUT|DELETE|PATCH)(?:[,/ ]+(?:GET|POST|PUT|DELETE|PATCH))* (/\S*)$)");
  static const std::regex param(R"(\{[A-Za-z]+(?:\.\.\.)?\})");
  std::set<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), span); it != std::sregex_iterator(); ++it) {
    const std::string inside = (*it)[1].str();
    std::smatch m;
    if (!std::regex_match(inside, m, route)) continue;
    std::string path = m[1].str();
    path = path.substr(0, path.find_first_of("?#"));
    path = std::regex_replace(path, param, "nope");
    if (path.find("...") != std::string::npos || path.find("…") != std::string::npos) continue;
    out.insert(path);
  }
  return out;
}

TEST(DocumentedPaths, ReadsTheFormsThePagesUse) {
  const std::string page =
      "| `GET /workspaces/{id}/terms` | x |\n"
      "| `GET`, `PUT`, `DELETE /workspaces/{id}/files/{path}` | one file |\n"
      "| `GET/POST/DELETE /workspaces/{id}/worktrees`, `POST …/worktrees/prune` | |\n"
      "`GET /fs/browse?path=…` and `http://127.0.0.1:7681/phone#token=x`, `GET /qa/proofs/{id}/file/...`\n"
      "`GET /debug/pprof/` `POST /stop` `GET /workspaces/{id}/git/blame` `~/.qvl/workspaces` `qvl terms`\n"
      "`GET /runs/{id}/stream` `DELETE /workspaces/{id}/dirs/{path...}`\n";
  const std::set<std::string> want = {"/debug/pprof/",
                                      "/fs/browse",
                                      "/runs/nope/stream",
                                      "/stop",
                                      "/workspaces/nope/dirs/nope",
                                      "/workspaces/nope/files/nope",
                                      "/workspaces/nope/git/blame",
                                      "/workspaces/nope/terms",
                                      "/workspaces/nope/worktrees"};
  EXPECT_EQ(DocumentedPaths(page), want);
}

TEST(DocsRoutes, EveryRouteThePagesNameIsServed) {
  const std::string checkout = base::BuiltPath("QVL_SOURCE_DIR");
  std::vector<std::string> pages = {base::Join(checkout, "README.md")};
  auto docs = base::Glob(base::Join(checkout, "docs/*.md"));
  ASSERT_TRUE(docs) << docs.error().Message();
  pages.insert(pages.end(), docs->begin(), docs->end());
  ASSERT_GT(pages.size(), 10u) << "the docs folder was not found under " << checkout;

  // Each path with the first page that names it.
  std::map<std::string, std::string> named;
  for (const auto& page : pages) {
    auto text = base::ReadFile(page);
    ASSERT_TRUE(text) << page << ": " << text.error().Message();
    for (const auto& path : DocumentedPaths(*text)) named.emplace(path, base::Base(page));
  }
  ASSERT_GT(named.size(), 50u) << "the pages name far fewer routes than they do";

  testutil::TempDir home("docs-routes-");
  e2e::RunnerProcess runner(e2e::WithoutMachineAgents(home, kToken));
  ASSERT_TRUE(runner.WaitHealthy());
  for (const auto& [path, page] : named) {
    auto resp = e2e::Call(runner, kToken, "TRACE", path, "", std::chrono::seconds(10));
    const bool unrouted = resp.status == 404 && base::HasPrefix(resp.body, "404 page not found");
    EXPECT_FALSE(unrouted) << page << " names " << path << ", which the runner does not serve";
    EXPECT_NE(resp.status, 0) << path << ": no answer";
  }
}

}  // namespace
}  // namespace qvl
