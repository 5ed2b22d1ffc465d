#include "runner/internal/mcp/mcptools/catalog_tools.hpp"

#include <fmt/format.h>

#include "platform/base/text.hpp"
#include "runner/internal/mcp/mcptools/shown.hpp"

namespace qvl::mcptools {

namespace {

constexpr std::string_view kCatalogDescription =
    "What Quorvel owns, from the catalog the Atlas and Products shells show: the products, every Cloudflare zone with "
    "whether it is USED or UNUSED and what answers on it, the GitHub orgs, and the repos with their role, archived "
    "flag and where their working copies are. Ask it \"which domains are unused\" (list=domains, used=unused), \"what "
    "carries vantory\" (product=vantory) or \"repos of Quorvel\" (list=repos, org=Quorvel). With no arguments it gives "
    "the counts and the unused zones. The estate is the owner's and is read from this working copy "
    "(src/features/products/owner/estate.json of the Quorvel monorepo); on any other repository it says there is "
    "none. Reads only.";

std::string productsSuffix(const std::vector<std::string>& ids) {
  return ids.empty() ? std::string() : " Products: " + base::Join(ids, ", ") + ".";
}

}  // namespace

std::string domainLine(const estate::Domain& d) {
  std::string out = fmt::format("- {} ({}, since {}): {}", d.Zone, d.Used ? "used, " + d.Role : std::string("unused"),
                                d.Since, d.Serves);
  if (!d.Note.empty()) out += " " + d.Note;
  out += productsSuffix(d.Products);
  if (!d.Repos.empty()) out += " Repos: " + base::Join(d.Repos, ", ") + ".";
  return out + "\n";
}

std::string repoLine(const estate::Repo& r) {
  std::string out = fmt::format("- {} ({}", r.FullName(), r.Role);
  if (r.Archived) out += ", archived";
  out += "): " + r.Line;
  out += productsSuffix(r.Products);
  if (r.Place) {
    out += fmt::format(" Place: {} ▸ {}", r.Place->Disk, r.Place->Path);
    for (const estate::Copy& c : r.Place->Copies) {
      out += fmt::format("; {} {}", c.Machine, c.Dir);
      if (!c.Branch.empty()) out += " (" + c.Branch + ")";
    }
    out += ".";
  }
  return out + "\n";
}

std::string renderCatalogOverview(const estate::Catalog& c) {
  int ours = 0, used = 0, archived = 0;
  for (const auto& p : c.Products) ours += p.Tab == "ours";
  for (const auto& d : c.Domains) used += d.Used;
  for (const auto& r : c.Repos) archived += r.Archived;
  const int all_domains = static_cast<int>(c.Domains.size());
  std::string out = fmt::format(
      "Catalog: {} of our own products ({} listed in all), {} domains ({} used, {} unused), {} repos in {} orgs ({} "
      "archived).\n",
      ours, c.Products.size(), all_domains, used, all_domains - used, c.Repos.size(), c.Orgs.size(), archived);
  if (all_domains > used) {
    out += "\nUnused domains, nothing answers on them:\n";
    for (const auto& d : c.Domains)
      if (!d.Used) out += domainLine(d);
  }
  return out + "\nAsk for more with list=products, domains, repos or orgs, or product=<id>.";
}

std::string renderCatalogProducts(const std::vector<estate::Product>& ps) {
  if (ps.empty()) return "No product matches.";
  std::string out = fmt::format("{} products:\n", ps.size());
  for (const auto& p : ps) out += fmt::format("- {} ({}, {}): {} {}\n", p.Name, p.ID, p.Tab, p.URL, p.Line);
  return out;
}

std::string renderCatalogDomains(const std::vector<estate::Domain>& ds, const std::string& used) {
  if (ds.empty()) return "No domain matches.";
  std::string out = fmt::format("{} {}:\n", ds.size(), used.empty() ? std::string("domains") : used + " domains");
  for (const auto& d : ds) out += domainLine(d);
  return out;
}

std::string renderCatalogRepos(const std::vector<estate::Repo>& rs, int archived_left_out) {
  std::string out;
  if (rs.empty()) {
    out = "No repo matches.";
  } else {
    out = fmt::format("{} repos:\n", rs.size());
    for (const auto& r : rs) out += repoLine(r);
  }
  if (archived_left_out > 0)
    out += fmt::format("\n{} archived repos are left out; archived=true lists them.", archived_left_out);
  return out;
}

std::string renderCatalogOrgs(const estate::Catalog& c) {
  std::string out = fmt::format("{} GitHub orgs:\n", c.Orgs.size());
  for (const auto& o : c.Orgs) {
    int n = 0;
    for (const auto& r : c.Repos) n += base::EqualFold(r.Org, o.Name);
    out += fmt::format("- {} ({}, {} repos in the catalog): {}\n", o.Name, o.Role, n, o.Line);
  }
  return out;
}

std::string renderCatalogProduct(const estate::Catalog& c, const std::string& id) {
  const auto ps = c.ProductsOf(estate::Filter{.Used = {}, .Org = {}, .Product = id, .Query = {}, .Archived = false});
  if (ps.empty()) return "No product with the id " + id + ". list=products names them all.";
  std::string out = renderCatalogProducts(ps);
  const auto ds = c.DomainsOf(estate::Filter{.Used = {}, .Org = {}, .Product = id, .Query = {}, .Archived = false});
  if (!ds.empty()) {
    out += "\nDomains:\n";
    for (const auto& d : ds) out += domainLine(d);
  } else {
    out += "\nNo domain of its own.\n";
  }
  const auto [rs, left] = c.ReposOf(estate::Filter{.Used = {}, .Org = {}, .Product = id, .Query = {}, .Archived = true});
  if (!rs.empty()) {
    out += "\nRepos:\n";
    for (const auto& r : rs) out += repoLine(r);
  } else {
    out += "\nNo repo listed.";
  }
  return out;
}

mcplocal::Tool catalogRead(const std::string& root) {
  mcplocal::Tool t;
  t.Name = "catalog_read";
  t.Description = std::string(kCatalogDescription);
  t.InputSchema = mcplocal::ObjectSchema({
      {"list",
       mcplocal::EnumProp({"overview", "products", "domains", "repos", "orgs"}, "what to list; overview when omitted")},
      {"used", mcplocal::EnumProp({"used", "unused"}, "domains only: keep the used or the unused zones")},
      {"org", mcplocal::StringProp("repos only: one GitHub account, e.g. Quorvel")},
      {"product", mcplocal::StringProp("a product id (quorvel, vantory, ...): its domains and repos")},
      {"query", mcplocal::StringProp("keep entries whose name or line contains this")},
      {"archived", mcplocal::BoolProp("repos only: list archived repos too (they are counted either way)")},
  });
  t.Annotations = mcplocal::readOnlyHints();
  t.Handle = [root](const Context&, const base::Json& args) -> mcplocal::Answer {
    auto c = estate::Load(root);
    if (!c) {
      if (Is(c.error(), estate::ErrNoEstate))
        return mcplocal::Answer{
            "This working copy holds no estate. The products, domains and repos of Quorvel are its owner's and live in "
            "the Quorvel monorepo: open that repository and ask again."};
      return mcplocal::Failed("The catalog of this working copy could not be read; check " +
                              std::string(estate::kEstatePath) + " and " + std::string(estate::kCatalogPath) + ".");
    }
    const estate::Filter f{.Used = mcplocal::str(args, "used"),
                            .Org = mcplocal::str(args, "org"),
                            .Product = mcplocal::str(args, "product"),
                            .Query = mcplocal::str(args, "query"),
                            .Archived = mcplocal::boolArg(args, "archived")};
    std::string view = mcplocal::str(args, "list");
    if (view.empty() && !f.Product.empty()) view = "product";
    if (view == "orgs") return mcplocal::Answer{renderCatalogOrgs(*c)};
    if (view == "repos") {
      const auto [rs, left] = c->ReposOf(f);
      return mcplocal::Answer{renderCatalogRepos(rs, left)};
    }
    if (view == "domains") return mcplocal::Answer{renderCatalogDomains(c->DomainsOf(f), f.Used)};
    if (view == "product") return mcplocal::Answer{renderCatalogProduct(*c, f.Product)};
    if (view == "products") return mcplocal::Answer{renderCatalogProducts(c->ProductsOf(f))};
    if (view == "overview" || view.empty()) return mcplocal::Answer{renderCatalogOverview(*c)};
    return mcplocal::Failed("list is one of overview, products, domains, repos, orgs.");
  };
  // The files are the owner's, but what reaches an agent still passes the
  // secret mask and the visible filter.
  return ShieldedTool(std::move(t));
}

}  // namespace qvl::mcptools
