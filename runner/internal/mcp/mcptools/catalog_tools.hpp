// catalog_read: the owner's catalog for agents, as texts: the counts and
// the unused zones, or a list of products, domains, repositories or
// GitHub accounts, or everything one product is carried by. On a
// repository that is not the owner's monorepo it says there is none.
//
//   mcplocal::Tool t = mcptools::catalogRead(root);
#pragma once

#include <string>
#include <vector>

#include "runner/internal/mcp/mcplocal/tool.hpp"
#include "runner/internal/product/estate/estate.hpp"

namespace qvl::mcptools {

// The tool over the working copy at `root`.
[[nodiscard]] mcplocal::Tool catalogRead(const std::string& root);

// The texts of the views.
[[nodiscard]] std::string renderCatalogOverview(const estate::Catalog& c);
[[nodiscard]] std::string renderCatalogProducts(const std::vector<estate::Product>& ps);
[[nodiscard]] std::string renderCatalogDomains(const std::vector<estate::Domain>& ds, const std::string& used);
[[nodiscard]] std::string renderCatalogRepos(const std::vector<estate::Repo>& rs, int archived_left_out);
[[nodiscard]] std::string renderCatalogOrgs(const estate::Catalog& c);
[[nodiscard]] std::string renderCatalogProduct(const estate::Catalog& c, const std::string& id);
[[nodiscard]] std::string domainLine(const estate::Domain& d);
[[nodiscard]] std::string repoLine(const estate::Repo& r);

}  // namespace qvl::mcptools
