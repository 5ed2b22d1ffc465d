/*
 * Exercises `Archive` against real temporary folders: what is filed and how, what is refused, what
 * can be removed, and what is offered to the recall index. Each test makes its own folder, so none
 * depends on another's files. Results are checked through `List` and `Docs`, and in places on the
 * files themselves.
 */
#include "runner/internal/memory/knowledge/knowledge.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/memory/recall/text.hpp"

namespace qvl::knowledge {
namespace {

// Leaves the id empty and the time zero, so a test sees the values `Upsert` fills in.
Page page(std::string url, std::string md, std::string kind = "", std::string query = "") {
  return Page{.ID = "", .URL = std::move(url), .Title = "T", .Markdown = std::move(md), .Kind = std::move(kind),
              .Query = std::move(query), .RetrievedAt = 0};
}

TEST(Archive, FilesPagesOneFileEachAndListsThemById) {
  testutil::TempDir dir("knowledge-");
  Archive a(dir.sub("web"));
  // Listing comes before the first write, while the "web" folder does not exist yet.
  auto none = a.List();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Five pages leave two files: the first two share a URL once trimmed and the second wins, the
  // next two lack a body or a URL, and the last is cut.
  auto total = a.Upsert({page(" https://a.example/ ", "first"), page("https://a.example/", "second"),
                         page("https://b.example/", "  "), page(" ", "x"),
                         page("https://c.example/", std::string(600000, 'z'), "crawl", "https://c.example/")});
  ASSERT_TRUE(total) << total.error().Message();
  EXPECT_EQ(*total, 2);
  auto pages = a.List();
  ASSERT_TRUE(pages);
  ASSERT_EQ(pages->size(), 2u);
  EXPECT_LT((*pages)[0].ID, (*pages)[1].ID);
  for (const auto& p : *pages) {
    if (p.URL == "https://a.example/") {
      EXPECT_EQ(p.Markdown, "second");
      EXPECT_EQ(p.ID, PageID("https://a.example/"));
      EXPECT_GT(p.RetrievedAt, 0);
    } else {
      // Each 'z' is one byte, so the byte size equals the character limit.
      EXPECT_EQ(p.Markdown.size(), kMaxMarkdown);
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir.sub("web") + "/" + PageID("https://a.example/") + ".json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Other files and folders are passed over.
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub("web/notes.txt"), "x"));
  // The name fits a page file, so only the check for folders keeps it out of the listing.
  ASSERT_TRUE(base::MkdirAll(dir.sub("web/folder.json")));
  EXPECT_EQ(a.List()->size(), 2u);
}

// A page whose file would be larger than a listing reads (here through a
// title of megabytes) is refused before it is filed: the pages saved
// before it stay, and the archive still lists.
TEST(Archive, APagePastTheFileLimitIsRefusedAndTheArchiveStillLists) {
  testutil::TempDir dir("knowledge-");
  Archive a(dir.sub("web"));
  Page huge = page("https://huge.example/", "body");
  // Nine MiB against a file limit of eight; the cut to `kMaxMarkdown` applies to the body and
  // cannot shrink a title.
  huge.Title = std::string(size_t{9} << 20, 't');
  auto total = a.Upsert({page("https://a.example/", "x"), huge, page("https://b.example/", "y")});
  ASSERT_FALSE(total);
  EXPECT_TRUE(total.error().Message().starts_with("write web knowledge: ")) << total.error().Message();
  auto pages = a.List();
  ASSERT_TRUE(pages) << pages.error().Message();
  ASSERT_EQ(pages->size(), 1u);
  EXPECT_EQ((*pages)[0].URL, "https://a.example/");
  // The refusal gave the lock back and left the folder usable, so the same page now goes in.
  EXPECT_TRUE(a.Upsert({page("https://b.example/", "y")}));
}

TEST(Archive, RemovesOnlyRealIdsAndABrokenFileFailsListings) {
  testutil::TempDir dir("knowledge-");
  Archive a(dir.sub("web"));
  ASSERT_TRUE(a.Upsert({page("https://a.example/", "x")}));
  const std::string id = PageID("https://a.example/");
  // Too short, one digit short, then two of the right length with wrong characters: the path is
  // exactly 20 characters, so a length check alone would let it through.
  for (const std::string& bad : std::vector<std::string>{"abc", id.substr(0, 19), std::string(20, 'z'), "../../../etc/passwd0"}) {
    auto r = a.Remove(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(Is(r.error(), ErrNotExist)) << bad;
  }
  EXPECT_EQ(a.List()->size(), 1u);
  ASSERT_TRUE(a.Remove(id));
  EXPECT_TRUE(Is(a.Remove(id).error(), ErrNotExist));
  // A well-formed page name, so the listing must try to decode it, and the error names the file.
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub("web/0123456789abcdef0123.json"), "{not json"));
  auto broken = a.List();
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Message().starts_with("decode web knowledge 0123456789abcdef0123.json: "))
      << broken.error().Message();
}

TEST(Archive, OffersChangedPagesToTheIndexWithTheirHeaders) {
  testutil::TempDir dir("knowledge-");
  Archive a(dir.sub("web"));
  ASSERT_TRUE(a.Upsert({page("https://a.example/", "plain"), page("https://c.example/", "body", "crawl", "Q")}));
  // With nothing known yet, both pages count as changed.
  auto docs = a.Docs(Context::Background(), {});
  ASSERT_TRUE(docs);
  ASSERT_EQ(docs->docs.size(), 2u);
  std::map<std::string, std::string> known;
  for (const auto& d : docs->docs) {
    EXPECT_EQ(d.Source, "web");
    if (d.Ref == "https://a.example/") {
      EXPECT_EQ(d.Text, "plain");
    } else {
      EXPECT_EQ(d.Text, "source: crawl\nquery: Q\n\nbody");
    }
    // The same key and hash the archive compares with; without the "web:" prefix both pages would
    // be offered again.
    known["web:" + d.ID] = recall::Hash(d.Text);
  }
  auto again = a.Docs(Context::Background(), known);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->docs.empty());
  EXPECT_EQ(again->unchanged.size(), 2u);
}

}  // namespace
}  // namespace qvl::knowledge
