#include "runner/internal/mcp/mcptools/catalog_tools.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/mcp/mcplocal/test_support.hpp"

namespace qvl::mcptools {
namespace {

using mcplocal::testing::Call;

constexpr std::string_view kEstate = R"({
  "orgs":[{"name":"Quorvel","role":"main","line":"the products"},{"name":"Side","role":"play","line":"toys"}],
  "domains":[
    {"zone":"vantory.example","used":true,"role":"site","since":"2024-03","serves":"the shop","products":["vantory"],"repos":["Quorvel/vantory"]},
    {"zone":"spare.example","used":false,"role":"","since":"2023-01","serves":"nothing","note":"keep it."}],
  "repos":[
    {"org":"Quorvel","name":"vantory","role":"app","archived":false,"line":"the shop","products":["vantory"],
     "place":{"disk":"ssd","path":"/w/vantory","copies":[{"machine":"m1","dir":"/w/v","branch":"dev"},{"machine":"m2","dir":"/x/v"}]}},
    {"org":"quorvel","name":"vantory-old","role":"app","archived":true,"line":"before","products":["vantory"]},
    {"org":"Side","name":"toy","role":"lib","archived":false,"line":"a toy","products":["toy"]}]})";
constexpr std::string_view kCatalog = R"({"products":[
    {"id":"toy","tab":"side","name":"Toy","url":"https://toy.example","line":"a toy"},
    {"id":"vantory","tab":"ours","name":"Vantory","url":"https://vantory.example","line":"the shop"}]})";

class CatalogRead : public ::testing::Test {
 protected:
  void Put(std::string_view rel, std::string_view data) {
    const std::string p = base::Join(root_.path(), rel);
    ASSERT_TRUE(testutil::WriteFixture(p, data, 0644));
  }
  testutil::TempDir root_{"catalog-read"};
};

TEST_F(CatalogRead, AnyOtherRepositoryHoldsNoEstate) {
  auto a = Call(catalogRead(root_.path()), "{}");
  EXPECT_FALSE(a.IsError);
  EXPECT_EQ(a.Text, "This working copy holds no estate. The products, domains and repos of Quorvel are its owner's and "
                    "live in the Quorvel monorepo: open that repository and ask again.");
  Put(estate::kEstatePath, "{not json");
  Put(estate::kCatalogPath, kCatalog);
  auto bad = Call(catalogRead(root_.path()), "{}");
  EXPECT_TRUE(bad.IsError);
  EXPECT_EQ(bad.Text, "The catalog of this working copy could not be read; check "
                      "src/features/products/owner/estate.json and src/features/products/content/catalog.json.");
}

TEST_F(CatalogRead, EveryView) {
  Put(estate::kEstatePath, kEstate);
  Put(estate::kCatalogPath, kCatalog);
  auto t = catalogRead(root_.path());
  struct Case {
    std::string args, want;
    bool error = false;
  } cases[] = {
      {"{}",
       "Catalog: 1 of our own products (2 listed in all), 2 domains (1 used, 1 unused), 3 repos in 2 orgs (1 "
       "archived).\n\nUnused domains, nothing answers on them:\n- spare.example (unused, since 2023-01): nothing keep "
       "it.\n\nAsk for more with list=products, domains, repos or orgs, or product=<id>."},
      {R"({"list":"products"})",
       "2 products:\n- Vantory (vantory, ours): https://vantory.example the shop\n- Toy (toy, side): "
       "https://toy.example a toy\n"},
      {R"({"list":"domains","used":"used"})",
       "1 used domains:\n- vantory.example (used, site, since 2024-03): the shop Products: vantory. Repos: "
       "Quorvel/vantory.\n"},
      {R"({"list":"domains","used":"maybe"})", "2 maybe domains:\n"},
      {R"({"list":"domains","query":"NOTHING"})", "1 domains:\n- spare.example"},
      {R"({"list":"repos","org":"QUORVEL"})",
       "1 repos:\n- Quorvel/vantory (app): the shop Products: vantory. Place: ssd ▸ /w/vantory; m1 /w/v (dev); m2 "
       "/x/v.\n\n1 archived repos are left out; archived=true lists them."},
      {R"({"list":"repos","query":"zzz"})", "No repo matches."},
      {R"({"list":"repos","org":"quorvel","archived":true})", "2 repos:\n"},
      {R"({"list":"orgs"})",
       "2 GitHub orgs:\n- Quorvel (main, 2 repos in the catalog): the products\n- Side (play, 1 repos in the "
       "catalog): toys\n"},
      {R"({"product":"vantory"})",
       "1 products:\n- Vantory (vantory, ours): https://vantory.example the shop\n\nDomains:\n- vantory.example "
       "(used, site, since 2024-03): the shop Products: vantory. Repos: Quorvel/vantory.\n\nRepos:\n- "
       "Quorvel/vantory (app): the shop"},
      {R"({"product":"toy"})", "\nNo domain of its own.\n\nRepos:\n- Side/toy (lib): a toy Products: toy.\n"},
      {R"({"product":"nope"})", "No product with the id nope. list=products names them all."},
      {R"({"list":"zones"})", "list is one of overview, products, domains, repos, orgs.", true},
  };
  for (const auto& c : cases) {
    auto a = Call(t, c.args);
    EXPECT_EQ(a.IsError, c.error) << c.args;
    EXPECT_TRUE(base::HasPrefix(a.Text, c.want) || base::Contains(a.Text, c.want)) << c.args << "\n" << a.Text;
  }
  const std::string product = Call(t, R"({"product":"vantory"})").Text;
  EXPECT_TRUE(base::HasSuffix(product, "- quorvel/vantory-old (app, archived): before "
                                                                        "Products: vantory.\n")) << product;
}

}  // namespace
}  // namespace qvl::mcptools
