/*
 * Checks loading, refusal and filtering of the owner's catalog. The loading tests build a working
 * copy in a temporary directory and add or replace its files step by step, so each expectation
 * depends on the steps before it. The filter test skips the disk and parses one literal text, and
 * the last test replays the fuzz corpus.
 */
#include "runner/internal/product/estate/estate.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/base/files.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::estate {
namespace {

// It has to return void for ASSERT_TRUE to compile, and a failed write ends this helper, not the
// test that called it.
void PutFile(const std::string& path, std::string_view data) { ASSERT_TRUE(testutil::WriteFixture(path, data)); }

TEST(Catalog, LoadsBothFilesAndTellsAMissingEstate) {
  testutil::TempDir root("catalog");
  auto none = Load(root.path());
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNoEstate));
  // "domains" is null and "repos" is absent; both must load as empty lists.
  PutFile(root.sub(std::string(kEstatePath)), R"({"orgs":[{"name":"Quorvel"}],"domains":null})");
  // An estate without a catalog file gives the same sentinel as no estate at all.
  auto no_catalog = Load(root.path());
  ASSERT_FALSE(no_catalog);
  EXPECT_TRUE(Is(no_catalog.error(), ErrNoEstate));
  PutFile(root.sub(std::string(kCatalogPath)),
          R"({"products":[{"id":"a","tab":"theirs"},{"id":"b","tab":"ours"}],"repos":[{"name":"ignored"}]})");
  auto c = Load(root.path());
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Orgs.size(), 1u);
  EXPECT_TRUE(c->Domains.empty());
  EXPECT_TRUE(c->Repos.empty()) << "repositories come from the estate only";
  ASSERT_EQ(c->ProductsOf({}).size(), 2u);
  // Product b is stored second but belongs to the tab "ours", so it moves to the front.
  EXPECT_EQ(c->ProductsOf({})[0].ID, "b");
}

TEST(Catalog, ReadsAtMostOneMebibyteAndNeverThroughALink) {
  testutil::TempDir root("catalog-size");
  PutFile(root.sub(std::string(kEstatePath)), "{}");
  std::string exact = R"({"products":[]})";
  // Trailing spaces are valid after a JSON value, so the padding brings the file to exactly
  // 1048576 bytes and it still parses. The extra space below is then the one byte too many.
  exact += std::string(kMaxFile - exact.size(), ' ');
  PutFile(root.sub(std::string(kCatalogPath)), exact);
  EXPECT_TRUE(Load(root.path()));
  PutFile(root.sub(std::string(kCatalogPath)), exact + " ");
  auto big = Load(root.path());
  ASSERT_FALSE(big);
  // A file that is too large must not pass for a missing one, or callers would treat the
  // repository as having no estate.
  EXPECT_FALSE(Is(big.error(), ErrNoEstate));
  EXPECT_EQ(big.error().Message(), "the file is not a regular file of the working copy, or it is too large");

  testutil::TempDir other("catalog-other");
  // The link's target is a valid estate, so the refusal below can come only from the link.
  PutFile(other.sub("estate.json"), "{}");
  ASSERT_EQ(::unlink(root.sub(std::string(kEstatePath)).c_str()), 0);
  ASSERT_EQ(::symlink(other.sub("estate.json").c_str(), root.sub(std::string(kEstatePath)).c_str()), 0);
  auto linked = LoadEstate(root.path());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Message(), "the file is not a regular file of the working copy, or it is too large");

  // Three different refusals: a list that is an object, a top level that is an array, and text
  // that is not complete JSON.
  EXPECT_FALSE(ParseEstate(R"({"repos":{}})"));
  EXPECT_FALSE(ParseEstate("[1]"));
  EXPECT_FALSE(ParseEstate("{"));
}

TEST(Catalog, FiltersByUseProductOrgAndQuery) {
  // Parse alone keeps the domains and repositories of this text, which Load would replace with the
  // estate's.
  auto c = Parse(R"({"products":[],"domains":[
      {"zone":"a.example","used":true,"serves":"Pages","products":["vantory"]},
      {"zone":"b.example","used":false,"note":"parked for later"}],
    "repos":[
      {"org":"Quorvel","name":"shop","role":"app","products":["vantory"]},
      {"org":"quorvel","name":"old","role":"app","archived":true,"products":["vantory"]},
      {"org":"Other","name":"x","line":"The Shop front"}]})");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->DomainsOf({.Used = "unused"}).size(), 1u);
  // An unknown word in Used does not filter, so both zones come back.
  EXPECT_EQ(c->DomainsOf({.Used = "maybe"}).size(), 2u);
  EXPECT_EQ(c->DomainsOf({.Query = "PARKED"}).size(), 1u);
  EXPECT_EQ(c->DomainsOf({.Product = "Vantory"}).size(), 0u) << "a product id matches exactly";
  auto [repos, left] = c->ReposOf({.Org = "QUORVEL"});
  // Both spellings of the account match: "shop" is returned, and the archived "old" shows up only
  // in the count.
  EXPECT_EQ(repos.size(), 1u);
  EXPECT_EQ(left, 1);
  EXPECT_EQ(c->ReposOf({.Org = "quorvel", .Archived = true}).first.size(), 2u);
  // The query finds "Quorvel/shop" by its full name and "Other/x" by its line, "The Shop front".
  EXPECT_EQ(c->ReposOf({.Query = "shop"}).first.size(), 2u) << "full name and line";
}

// Replays the stored fuzz inputs without a fuzzing engine.
TEST(FuzzCorpus, Replays) { testutil::ExpectCorpusReplays("/fuzz/corpus/files", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::estate
