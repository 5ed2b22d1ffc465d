#include "runner/internal/workspaces/review/rules.hpp"

#include <gtest/gtest.h>

#include "platform/base/text.hpp"
#include "platform/testutil/corpus.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::review {
namespace {

TEST(HasWord, BoundariesOnBothSides) {
  // ':' ends a word; a later place counts when the first is inside a word.
  for (std::string_view s : {"go test ./...", "test", "npm run test:unit", "attest test2 test"}) {
    EXPECT_TRUE(hasWord(s, "test")) << s;
  }
  // '_' is part of a word.
  for (std::string_view s : {"pytest -q", "go tests", "run_test", ""}) EXPECT_FALSE(hasWord(s, "test")) << s;
}

TEST(AddedLines, NumbersFilesAndSkipsRemovals) {
  const std::string diff =
      "diff --git a/a.go b/a.go\n"
      "--- a/a.go\n"
      "+++ b/a.go\n"
      "@@ -1,3 +10,4 @@ func x\n"
      " keep\n"
      "-gone\n"
      "+new one\n"
      "\\ No newline at end of file\n"
      "\n"
      "+new two\n"
      "diff --git a/old.go b/old.go\n"
      "--- a/old.go\n"
      "+++ /dev/null\n"
      "@@ -1,1 +0,0 @@\n"
      "-all of it\n"
      "+++ b/c.txt\n"
      "@@ -0,0 +1 @@\n"
      "+c\n";
  auto lines = addedLines(diff);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].File, "a.go");
  EXPECT_EQ(lines[0].Line, 11);
  EXPECT_EQ(lines[0].Text, "new one");
  EXPECT_EQ(lines[1].Line, 13);  // the empty context line counts
  EXPECT_EQ(lines[2].File, "c.txt");
  EXPECT_EQ(lines[2].Line, 1);
  EXPECT_EQ(filesOf(lines), (std::vector<std::string>{"a.go", "c.txt"}));
  EXPECT_TRUE(addedLines("+++ /dev/null\n@@ -1 +0,0 @@\n+x\n").empty());
  EXPECT_TRUE(addedLines("@@ -1 +1 @@\n+no file yet\n").empty());
}

struct RuleCase {
  const char* name;
  std::string file;
  std::string line;
  std::vector<std::string> rules;  // broken, in order
};

TEST(CheckArchitecture, Rules) {
  // Secret shapes are assembled here so the source itself holds none.
  const std::string gh = std::string("gh") + "p_" + std::string(24, 'a');
  const std::string aws = std::string("AK") + "IA" + std::string(16, 'Q');
  const std::string pem = std::string("-----BEGIN RSA ") + "PRIVATE KEY-----";
  const std::vector<RuleCase> cases = {
      {"outside import in core", "src/core/a.go", "\t\"github.com/x/y\"", {"core-stays-liftable"}},
      {"aliased import in core", "src/core/a.go", "import foo \"example.com/z\"", {"core-stays-liftable"}},
      {"stdlib import in core", "src/core/a.go", "import \"net/http\"", {}},
      {"yaml allowed", "src/core/a.go", "\"gopkg.in/yaml.v3\"", {}},
      {"yaml sub-package", "src/core/a.go", "y \"gopkg.in/yaml.v3/x\"", {}},
      {"import outside core", "src/other/a.go", "\"github.com/x/y\"", {}},
      {"not an import line", "src/core/a.go", "x := \"github.com/x/y\"", {}},
      {"runtime word in schema", "src/core/schema/s.go", "Lambda lambda_arn string", {"schema-runtime-neutral"}},
      {"runtime word inside a word", "src/core/schema/s.go", "my_lambda_arn_x", {}},
      {"getenv in service", "src/apps/api/services/a/m.go", "v := os.Getenv(\"X\")", {"services-use-chassis"}},
      {"getenv in service test", "src/apps/api/services/a/m_test.go", "v := os.Getenv(\"X\")", {}},
      {"log in service", "src/apps/api/services/a/m.go", "log.Println(x)", {"services-use-chassis"}},
      {"token anywhere", "README.md", "token: " + gh, {"secrets-live-in-doppler"}},
      {"two shapes, one violation", "x.env", gh + " " + aws, {"secrets-live-in-doppler"}},
      {"pem block", "k.pem", pem, {"secrets-live-in-doppler"}},
      {"short token is no token", "x", "ghp_short", {}},
      {"core import and a secret", "src/core/a.go", "import \"a.b/" + aws + "\"",
       {"core-stays-liftable", "secrets-live-in-doppler"}},
  };
  for (const auto& c : cases) {
    auto found = checkArchitecture({AddedLine{.File = c.file, .Line = 7, .Text = c.line}});
    std::vector<std::string> rules;
    for (const auto& v : found) rules.push_back(v.Rule);
    EXPECT_EQ(rules, c.rules) << c.name;
  }
}

TEST(CheckArchitecture, EvidenceAndReasons) {
  auto imp = checkArchitecture({AddedLine{.File = "src/core/a.go", .Line = 3, .Text = "  \"github.com/x/y\"  "}});
  ASSERT_EQ(imp.size(), 1u);
  EXPECT_EQ(imp[0].Severity, "error");
  EXPECT_EQ(imp[0].Evidence, "\"github.com/x/y\"");
  EXPECT_EQ(imp[0].Line, 3);

  auto svc = checkArchitecture({AddedLine{.File = "src/apps/api/services/m.go", .Line = 1, .Text = "os.Getenv(\"A\")"}});
  ASSERT_EQ(svc.size(), 1u);
  EXPECT_EQ(svc[0].Severity, "warn");
  EXPECT_TRUE(base::HasSuffix(svc[0].Why, "Свой os.Getenv разъезжается с каркасом.")) << svc[0].Why;

  const std::string key = std::string("AK") + "IA" + std::string(16, '7');
  auto sec = checkArchitecture({AddedLine{.File = "a", .Line = 1, .Text = "k=" + key}});
  ASSERT_EQ(sec.size(), 1u);
  EXPECT_EQ(sec[0].Evidence, "ключ AWS в этой строке");
  EXPECT_FALSE(base::Contains(sec[0].Evidence, key));

  // Evidence is masked before it is clipped: a token on the quoted line
  // that runs past the 119 bytes kept shows none of its head.
  const std::string logged = "log.Printf(\"" + std::string(95, 'x') + " ghp_abcdefghijklmnopqrstuvwxyz0123\")";
  auto both = checkArchitecture({AddedLine{.File = "src/apps/api/services/m.go", .Line = 2, .Text = logged}});
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].Rule, "services-use-chassis");
  EXPECT_FALSE(base::Contains(both[0].Evidence, "ghp_")) << both[0].Evidence;
  EXPECT_TRUE(base::HasPrefix(both[0].Evidence, "log.Printf(\"" + std::string(95, 'x') + " ")) << both[0].Evidence;

  // A long line is clipped at 119 bytes and an ellipsis.
  const std::string long_line = "\"github.com/" + std::string(130, 'x') + "\"";
  auto clipped = checkArchitecture({AddedLine{.File = "src/core/a.go", .Line = 1, .Text = long_line}});
  ASSERT_EQ(clipped.size(), 1u);
  EXPECT_EQ(clipped[0].Evidence, long_line.substr(0, 119) + "…");
  // The clip ends on a whole letter.
  std::string word;
  for (int i = 0; i < 70; ++i) word += "ж";
  const std::string russian_line = "\"github.com/" + word + "\"";
  auto russian = checkArchitecture({AddedLine{.File = "src/core/a.go", .Line = 1, .Text = russian_line}});
  ASSERT_EQ(russian.size(), 1u);
  EXPECT_EQ(russian[0].Evidence, russian_line.substr(0, 118) + "…");

  // The core module of the deployment is allowed once it is configured.
  auto own = checkArchitecture({AddedLine{.File = "src/core/a.go", .Line = 1, .Text = "\"corp.example/core/x\""}},
                               CoreRule{.modules = {"corp.example/core"}});
  EXPECT_TRUE(own.empty());
  auto near = checkArchitecture({AddedLine{.File = "src/core/a.go", .Line = 1, .Text = "\"corp.example/corex\""}},
                                CoreRule{.modules = {"corp.example/core"}});
  EXPECT_EQ(near.size(), 1u);
}

TEST(ReviewPrompt, SubjectRunsViolationsAndClipping) {
  auto none = reviewPrompt("working", "d", {}, {});
  EXPECT_TRUE(base::HasPrefix(none, "Ты QOR — ревьюер в IDE Quorvel."));
  EXPECT_TRUE(base::Contains(none, "Что ревьюим: незакоммиченная работа"));
  EXPECT_TRUE(base::Contains(none, "Прогонов не было (нечего запускать или их не нашли) — скажи об этом в summary."));
  EXPECT_TRUE(base::HasSuffix(none, "\n\nДифф:\nd"));

  EXPECT_TRUE(base::Contains(reviewPrompt("branch", "d", {}, {}), "эта ветка против своего upstream"));
  EXPECT_TRUE(base::Contains(reviewPrompt("pull #7", "d", {}, {}),
                             "чужой pull #7: код на этой машине не лежит и не запускался"));

  const std::vector<HarnessOutcome> runs = {
      {.Name = "vet", .Cmd = "go vet ./...", .OK = true, .Cached = true, .ExitCode = 0},
      {.Name = "test", .Cmd = "go test", .OK = false, .Tail = std::string(1300, 't'), .ExitCode = 1},
  };
  const std::vector<ArchViolation> found = {
      {.Rule = "r", .Severity = "warn", .File = "f.go", .Line = 4, .Evidence = "e", .Why = "why"}};
  auto p = reviewPrompt("working", std::string(60010, 'd'), runs, found);
  EXPECT_TRUE(base::Contains(p, "\n\nПрогоны:\n- vet (go vet ./...): зелено (из кэша: модуль не менялся)\n- test (go test): "
                                "КРАСНОЕ\n    хвост вывода:\n" +
                                    std::string(1200, 't') + "\n…(clipped)"));
  EXPECT_TRUE(base::Contains(p, "\n- [warn] f.go:4 r: why"));
  EXPECT_TRUE(base::HasSuffix(p, std::string(60000, 'd') + "\n…(clipped)"));
  // The clip ends on a whole letter.
  std::string russian;
  for (int i = 0; i < 30005; ++i) russian += "ж";
  EXPECT_TRUE(base::HasSuffix(reviewPrompt("working", "d" + russian, {}, {}),
                              "\n\nДифф:\nd" + russian.substr(0, 59998) + "\n…(clipped)"));

  // The diff and a run's tail are masked before they are clipped: a token
  // running past the clip would leave a head too short for the mask that
  // the prompt passes on its way to the reviewer.
  const std::string token = " ghp_abcdefghijklmnopqrstuvwxyz0123 more";
  const std::vector<HarnessOutcome> red = {
      {.Name = "test", .Cmd = "go test", .OK = false, .Tail = std::string(1190, 't') + token, .ExitCode = 1}};
  const std::string crossing = reviewPrompt("working", std::string(59990, 'd') + token, red, {});
  EXPECT_EQ(crossing.find("ghp_"), std::string::npos) << crossing.substr(crossing.size() - 40);
  EXPECT_TRUE(base::Contains(crossing, std::string(1190, 't') + " "));
  EXPECT_TRUE(base::Contains(crossing, std::string(59990, 'd') + " "));
}

TEST(LooksLikeReview, Cases) {
  EXPECT_TRUE(looksLikeReview("{\"summary\":\"ok\"}"));
  EXPECT_TRUE(looksLikeReview("Here it is: {\"summary\":\"ok\",\"findings\":[]} done"));
  EXPECT_TRUE(looksLikeReview("{\"findings\":[]}"));
  EXPECT_FALSE(looksLikeReview("just prose"));
  EXPECT_FALSE(looksLikeReview("} backwards {"));
  EXPECT_FALSE(looksLikeReview("{\"summary\":3}"));
  EXPECT_FALSE(looksLikeReview("{not json}"));
}

TEST(ReviewDiffFuzz, CorpusReplays) {
  testutil::ExpectCorpusReplays("/fuzz/corpus/review_diff", LLVMFuzzerTestOneInput);
}

}  // namespace
}  // namespace qvl::review
