/*
 * Checks the shelf report from its word helpers up to the whole command. The helper and matching
 * tests need no files, while the Tree tests build a small working copy and a separate home folder,
 * then compare what Read, Items, Print and Run make of them. Several expectations are counts of
 * table and registry rows, so a new row there means a new number here. The last test replays the
 * fuzz corpus through the fuzz entry point.
 */
#include "runner/internal/blocks/rlmhome/rlmhome.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/base/files.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/lines.hpp"
#include "platform/testutil/testutil.hpp"

// The fuzz entry point has no header, so it is declared here; the test binary has to link the fuzz
// source that defines it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::rlmhome {
namespace {

// A failed ASSERT returns from this helper only. The calling test is marked as failed but runs on.
void put(const std::string& root, const std::string& rel, const std::string& text) {
  ASSERT_TRUE(testutil::WriteFixture(base::Join(root, rel), text));
}

// The pointer leads into `r`, so the report must outlive it. `home` is needed because
// `.claude/skills` occurs twice with the same path.
const Found* found(const Report& r, std::string_view path, bool home = false) {
  for (const auto& rack : r.Shelves) {
    for (const auto& f : rack.Found) {
      if (f.Source.Path == path && f.Source.Home == home) return &f;
    }
  }
  return nullptr;
}

TEST(Words, CountedAndSizes) {
  struct Case {
    int64_t n;
    std::string text;
  };
  // 11, 12 and 111 guard the teens, which would otherwise take the forms of 1 and 2; 104 shows
  // that only the last two digits matter.
  for (const Case& c : std::vector<Case>{{0, "0 файлов"},
                                         {1, "1 файл"},
                                         {2, "2 файла"},
                                         {5, "5 файлов"},
                                         {11, "11 файлов"},
                                         {12, "12 файлов"},
                                         {21, "21 файл"},
                                         {22, "22 файла"},
                                         {111, "111 файлов"},
                                         {104, "104 файла"}}) {
    EXPECT_EQ(counted(c.n, "файл", "файла", "файлов"), c.text);
  }
  // Both sides of each unit boundary: 1048575 / 1024 is 1023 after rounding down.
  EXPECT_EQ(size(1023), "1023 Б");
  EXPECT_EQ(size(1024), "1 КБ");
  EXPECT_EQ(size(1048575), "1023 КБ");
  EXPECT_EQ(size(1048576), "1 МБ");
}

TEST(Words, IndexNotes) {
  EXPECT_EQ(indexNote("", false, "у раннера"), "");
  EXPECT_EQ(indexNote("{", true, "у раннера"), "индекс у раннера: манифест не читается как JSON, чем собран, неизвестно");
  // A dimension alone does not make an index hybrid, and a manifest without `doc_hashes` counts 0
  // documents.
  EXPECT_EQ(indexNote(R"({"model":"","dim":768})", true, "x"),
            "индекс x лексический: эмбеддер в манифесте не записан, значит BM25 без векторов (0 документов)");
  EXPECT_EQ(indexNote(R"({"model":"m","dim":768,"doc_hashes":{"a":"1","b":"2"}})", true, "x"),
            "индекс x гибридный: эмбеддер m, 768 измерений, 2 документа");
}

TEST(Words, Globs) {
  const struct {
    const char* glob;
    const char* rel;
    bool want;
  } cases[] = {
      {"", "a/b.md", true},
      {"", "a/.hidden", false},
      {"*.md", "deep/x/y.md", true},
      {"*/SKILL.md", "deploy/SKILL.md", true},
      {"*/SKILL.md", "a/b/SKILL.md", false},
      {"[", "[", false},
  };
  // The pair is printed on failure, since the loop gives the cases no names. The lone `[` is an
  // unclosed bracket and has to come back as no match.
  for (const auto& c : cases) EXPECT_EQ(matchesGlob(c.glob, c.rel), c.want) << c.glob << " " << c.rel;
}

TEST(Match, SourcesAndInstructions) {
  auto skills = Match("/.claude/skills/");
  // Both rows match exactly once the outer slashes are gone, and table order puts the repository's
  // row before the home one.
  ASSERT_EQ(skills.size(), 2u);
  EXPECT_FALSE(skills[0].Home);
  EXPECT_TRUE(skills[1].Home);
  auto claude = Match("CLAUDE.MD");
  ASSERT_EQ(claude.size(), 1u);
  EXPECT_EQ(claude[0].Path, "CLAUDE.md");
  auto exact = Match("skills");
  // Two other paths hold `skills` as well, but the exact one wins alone.
  ASSERT_EQ(exact.size(), 1u);
  EXPECT_EQ(exact[0].Path, "skills");
  EXPECT_TRUE(Match("  ").empty());
  // worker.contexts holds "texts" too; the held texts' file is named by its folder.
  EXPECT_EQ(MatchInstruction("texts").size(), 3u);
  EXPECT_EQ(MatchInstruction("prompts/texts").size(), 2u);
  EXPECT_EQ(MatchInstruction("OPENCODELOCAL").size(), 1u);
  EXPECT_EQ(MatchInstruction("src/apps").size(), 8u);
  EXPECT_TRUE(MatchInstruction("").empty());
  EXPECT_EQ(Sources().size(), 26u);
}

// Two folders, so that a file below the root cannot satisfy a home source. `dir` and `homeDir`
// must be declared before the strings, which are initialised from them.
struct Tree : ::testing::Test {
  testutil::TempDir dir{"rlmhome-"};
  testutil::TempDir homeDir{"rlmhome-home-"};
  std::string root = dir.path();
  std::string home = homeDir.path();
};

TEST_F(Tree, ReadsWhatIsThereAndWhatIsNot) {
  put(root, "CLAUDE.md", "rules\n");
  put(root, ".claude/skills/deploy/SKILL.md", std::string(2048, 'x'));
  put(root, ".claude/skills/deploy/notes.md", "n");
  put(root, ".claude/skills/node_modules/SKILL.md", "hidden");
  ASSERT_TRUE(base::MkdirAll(base::Join(root, "knowledge")));
  put(root, "docs/contracts/.only-hidden.md", "x");
  put(root, ".quorvel/recall/manifest.json", R"({"model":"m","dim":768,"doc_hashes":{"a":"1","b":"2"}})");
  put(root, ".quorvel/recall/build/chunk", "x");
  put(root, "src/apps/runner/internal/prompts/texts.cpp", "x");

  Report r = Read(root, home);
  ASSERT_EQ(r.Shelves.size(), 4u);
  EXPECT_EQ(r.Shelves[0].Title, "промпты: чем модель проинструктирована");
  const Found* claude = found(r, "CLAUDE.md");
  ASSERT_NE(claude, nullptr);
  EXPECT_TRUE(claude->Present);
  EXPECT_EQ(claude->Items, 1);
  // `rules` and its newline make 6 bytes.
  EXPECT_EQ(claude->Bytes, 6);
  const Found* skills = found(r, ".claude/skills");
  ASSERT_NE(skills, nullptr);
  EXPECT_EQ(skills->Items, 1);  // node_modules is not walked, notes.md does not match
  EXPECT_EQ(skills->Bytes, 2048);
  const Found* knowledge = found(r, "knowledge");
  ASSERT_NE(knowledge, nullptr);
  EXPECT_TRUE(knowledge->Present);
  EXPECT_EQ(knowledge->Note, "папка есть, внутри нечего читать");
  EXPECT_EQ(found(r, "AGENTS.md")->Note, "нет на диске");
  EXPECT_EQ(found(r, ".quorvel/recall")->Items, 1);  // the manifest; build/ below is skipped
  EXPECT_EQ(found(r, ".claude/skills", true)->Note, "нет на диске");
  // Only the repository has a manifest; the home folder has none and adds no empty line.
  ASSERT_EQ(r.Notes.size(), 1u);
  EXPECT_EQ(r.Notes[0], "индекс рядом с репозиторием гибридный: эмбеддер m, 768 измерений, 2 документа");
  ASSERT_EQ(r.Instructions.size(), 8u);
  EXPECT_TRUE(r.Instructions[0].Present);
  EXPECT_FALSE(r.Instructions[0].Hash.empty());
  // Only texts.cpp was put into the tree, so a row that points to another file gets the note.
  EXPECT_EQ(r.Instructions[2].Note, "нет на диске: реестр промптов разошёлся с этим деревом");
  EXPECT_EQ(r.Pairs.size(), 2u);
  EXPECT_EQ(r.Gaps.size(), 3u);

  // The same tree with an unknown home: the source is reported as unchecked, not as missing, and
  // has no place.
  Report unknown = Read(root, "");
  EXPECT_EQ(found(unknown, ".claude/skills", true)->Note, "домашняя папка этой машины неизвестна: источник не проверен");
  EXPECT_EQ(found(unknown, ".claude/skills", true)->Where, "");

  std::ostringstream text;
  Print(text, "", r);
  const std::string s = text.str();
  const std::string head = "RLM этого дерева: " + root + "\n\nпромпты: чем модель проинструктирована (prompts)\n";
  EXPECT_EQ(s.substr(0, head.size()), head);
  EXPECT_TRUE(testutil::HasAll(s, {"  CLAUDE.md  6 Б\n      канон проекта",
                                   "  .claude/skills  1 файл, 2 КБ\n",
                                   "  ~/.claude/skills\n",
                                   "  промпты в коде (реестр internal/prompts)\n",
                                   "хеша нет: текст собирается не здесь",
                                   "\nчем собран подбор\n",
                                   "\nчего ещё нет\n"}));

  std::ostringstream one;
  Print(one, "rag", r);
  // A named shelf leaves out the closing list of gaps as well as the other shelves.
  EXPECT_EQ(one.str().find("чего ещё нет"), std::string::npos);
  EXPECT_EQ(one.str().find("(prompts)"), std::string::npos);
}

TEST_F(Tree, ItemsLargestFirstAndCut) {
  // File f000 has 1 byte and f099 has 100, so the sizes are all different and the expected order
  // is unambiguous.
  for (int i = 0; i < 100; ++i) put(root, fmt::format("knowledge/f{:03}.md", i), std::string(static_cast<size_t>(i + 1), 'x'));
  auto src = Match("knowledge");
  ASSERT_EQ(src.size(), 1u);
  auto [items, total] = Items(root, home, src[0], 40);
  EXPECT_EQ(total, 100);
  ASSERT_EQ(items.size(), 40u);
  EXPECT_EQ(items[0].Path, "f099.md");
  EXPECT_EQ(items[0].Bytes, 100);
  // CLAUDE.md was not written in this tree: a missing source gives a total of 0 and no items.
  auto [file, one] = Items(root, home, Match("CLAUDE.md")[0], 0);
  EXPECT_EQ(one, 0);
  EXPECT_TRUE(file.empty());
}

TEST_F(Tree, CommandRootShelvesAndFormats) {
  // An empty folder is enough, as findRoot only asks whether `.git` exists.
  ASSERT_TRUE(base::MkdirAll(base::Join(root, ".git")));
  ASSERT_TRUE(base::MkdirAll(base::Join(root, "sub/deeper")));
  EXPECT_EQ(findRoot(base::Join(root, "sub/deeper")), root);
  // Holds as long as no folder above the temporary one has a `.git`.
  EXPECT_EQ(findRoot(home), home);

  std::ostringstream out, err;
  EXPECT_EQ(rlmhome::Run({"tools", "--path", root}, out, err), 2);
  EXPECT_EQ(err.str(), "rlm: полки \"tools\" нет. Есть: prompts, specs, rag, recursion\n");

  std::ostringstream json, jerr;
  // Shelf and format are typed in capitals, and the path is a subfolder, so the root in the JSON
  // shows that Run climbed to `.git`.
  EXPECT_EQ(rlmhome::Run({"SPECS", "--format", "JSON", "--path", base::Join(root, "sub")}, json, jerr), 0) << jerr.str();
  auto doc = base::Unmarshal(json.str());
  ASSERT_TRUE(doc) << json.str();
  EXPECT_EQ((*doc)["root"].as_string(), root);
  ASSERT_EQ((*doc)["shelves"].size(), 1u);
  EXPECT_EQ((*doc)["shelves"][0]["shelf"].as_string(), "specs");
  // Naming a shelf narrows only `shelves`; the registry, pairs and gaps stay whole in the JSON.
  EXPECT_EQ((*doc)["instructions"].size(), 8u);
  EXPECT_EQ((*doc)["pairs"].size(), 2u);
  EXPECT_EQ((*doc)["gaps"].size(), 3u);

  std::ostringstream text, terr;
  // Here the shelf follows the flags and has to be found there too.
  EXPECT_EQ(rlmhome::Run({"--path", root, "PROMPTS"}, text, terr), 0) << terr.str();
  EXPECT_NE(text.str().find("(prompts)\n"), std::string::npos);
  EXPECT_EQ(text.str().find("(rag)"), std::string::npos);

  std::ostringstream bad, berr;
  EXPECT_EQ(rlmhome::Run({"--nope"}, bad, berr), 2);
}

// The index manifest beside the repository is the repository's own file:
// what it names reaches the terminal as text, its control bytes shown.
TEST_F(Tree, CommandShowsTheManifestsControlBytes) {
  // The file holds JSON escapes, not raw control bytes. They become real ones when the manifest is
  // parsed, so the rendered text is what has to be made visible.
  put(root, ".quorvel/recall/manifest.json", R"({"model":"m\u001b]52;c;cm0gLXJm\u0007","dim":8,"doc_hashes":{}})");
  std::ostringstream out, err;
  EXPECT_EQ(rlmhome::Run({"--path", root}, out, err), 0) << err.str();
  EXPECT_NE(out.str().find("эмбеддер m\\e]52;c;cm0gLXJm\\x07, 8 измерений"), std::string::npos) << out.str();
  EXPECT_EQ(out.str().find('\x1b'), std::string::npos);
}

TEST(Fuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/rlmhome", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::rlmhome
