/*
 * Drives the command through RunIn against a temporary repository and checks exit codes, exact
 * output and what lands in the card file. The fixture plays the surroundings: a run starts in
 * src/deep unless told otherwise, with a fixed date and user, and the terminal is a flag. Tests
 * write cards first and then run commands; a confirmation written by one run is read back by later
 * ones, so the order of runs inside a test matters.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/base/answer.hpp"
#include "platform/base/files.hpp"
#include "platform/testutil/endless.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/product/product/product.hpp"

namespace qvl::product {
namespace {

using testutil::Ran;

class Command : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty .git is enough, since repoRoot just asks whether the entry exists. Starting two
    // folders down in src/deep makes the runs climb to find it.
    ASSERT_TRUE(base::MkdirAll(dir_.sub(".git")));
    ASSERT_TRUE(base::MkdirAll(dir_.sub("src/deep")));
    ASSERT_TRUE(base::WriteFileAtomic(dir_.sub("src/a.go"), "package a\n"));
  }
  // Makes the card folder on demand rather than in SetUp, because one test needs the load to fail
  // for want of it.
  void Card(std::string_view file, std::string_view text) {
    ASSERT_TRUE(base::MkdirAll(dir_.sub(".quorvel/product")));
    ASSERT_TRUE(base::WriteFileAtomic(dir_.sub(".quorvel/product/" + std::string(file)), text));
  }
  Ran run(std::vector<std::string> words, std::string input = "", bool interactive = false,
          std::string where = "") {
    Surroundings s;
    s.Dir = where.empty() ? dir_.sub("src/deep") : where;
    s.Today = "2026-06-01";
    s.User = "ann";
    s.Interactive = interactive;
    std::istringstream typed(input);
    std::istream& in = feed_ != nullptr ? *feed_ : typed;
    return testutil::Capture([&](std::ostream& out, std::ostream& err) { return RunIn(s, words, in, out, err); });
  }
  // Not owned: a test sets it back to null before its stream goes away.
  std::istream* feed_ = nullptr;  // the input instead of `input`, when set
  testutil::TempDir dir_{"qvl-product-cmd-"};
};

TEST_F(Command, OutsideARepositoryEveryFormFails) {
  testutil::TempDir bare("qvl-product-bare-");
  auto r = run({"help"}, "", false, bare.path());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "product: not inside a git repository: feature contracts live beside the code they promise\n");
  r = run({"help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.out.starts_with("qvl product               за что хвататься: четыре очереди\n")) << r.out;
  // Two blanks at least between every form and its text.
  EXPECT_NE(r.out.find("\nqvl product confirm <id>  подтвердить"), std::string::npos) << r.out;
  // Subcommands are matched exactly, unlike card ids, which ignore case.
  r = run({"SHOW"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.err.starts_with("product: unknown subcommand \"SHOW\"\nqvl product ")) << r.err;
  EXPECT_EQ(run({"show"}).err, "product show <id>\n");
  EXPECT_EQ(run({"confirm"}).code, 2);
  // Without a card folder the load fails with its message.
  r = run({});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("product: " + dir_.sub(".quorvel/product") + " does not exist yet")) << r.err;
}

TEST_F(Command, ShowFindsTheCardInAnyCase) {
  // The pattern reaches src/a.go alone, hence one file by one pattern. The proof has a scenario
  // and no run, so the scenario is printed.
  Card("abc.md", "---\nid: ABC\nname: The card\nwhy: a loss\ncode: [src/*.go]\nproof:\n  - kind: qa\n"
                 "    scenario: login\n---\n");
  auto r = run({"show", "abc"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "ABC  The card\nстадия: built (код на месте, на проде его нет)\nзачем:  a loss\n"
                   "код:    1 файлов по 1 шаблонам\nчем:    qa: login\nсверка: не подтверждалась\n"
                   "файл:   .quorvel/product/abc.md\n");
  r = run({"show", "nope"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "product: no card \"nope\"\n");
}

TEST_F(Command, ConfirmNeedsAPersonAndTheRightWord) {
  Card("a.md", "---\nid: a\nname: A\nwhy: w\ncode: [src/a.go]\nproof:\n  - kind: command\n    run: make test\n---\n"
               "- [ ] it works\n");
  auto r = run({"confirm", "a"}, "y\n", false);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "product confirm: нужен живой терминал.\nПодтверждение это единственное, что в реестре делает человек, а "
            "не вычисление:\nагент собирает карточку и гонит прогон, но не ставит себе «готово».\n");
  // A word outside the accepted ones, the end of input, a bare line break and a plain no.
  for (const std::string no : {"ok\n", "", "\n", "n\n"}) {
    r = run({"confirm", "a"}, no, true);
    EXPECT_EQ(r.code, 1) << no;
    // The refusal follows the question on the same line: the line break a person types is echoed
    // by the terminal and is not part of `out`.
    EXPECT_TRUE(r.out.ends_with("\nAC перепройдены и сходятся? [y/N] не подтверждено\n")) << r.out;
  }
  // An input that never sends a line break (/dev/zero) confirms nothing
  // and is read only as far as the longest answer.
  testutil::Endless zeros;
  std::istream endless(&zeros);
  feed_ = &endless;
  r = run({"confirm", "a"}, "", true);
  feed_ = nullptr;
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.out.ends_with("\nAC перепройдены и сходятся? [y/N] не подтверждено\n")) << r.out;
  // One byte past the longest answer is enough to know that the line is too long.
  EXPECT_LE(zeros.taken(), base::kMaxAnswer + 1);
  r = run({"confirm", "a"}, "  Да \n", true);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "a  A\n\n  прогнать: make test\n\nAC перепройдены и сходятся? [y/N] подтверждено: ann 2026-06-01\n");
  r = run({"show", "a"});
  EXPECT_NE(r.out.find("сверка: ann 2026-06-01\n        обещание "), std::string::npos) << r.out;
  // Still a match after the card file was rewritten: the contract hash covers the body, and the
  // confirmation lives in the front matter.
  EXPECT_NE(r.out.find(" совпал\n        код      "), std::string::npos) << r.out;
  EXPECT_EQ(run({"check"}).code, 0);
  // A second confirmation shows the old pair; Y confirms.
  r = run({"confirm", "A"}, "Y\n", true);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\n  обещание "), std::string::npos) << r.out;
}

TEST_F(Command, ABetOnlyCardConfirmsWithoutAnImplementationHash) {
  Card("b.md", "---\nid: b\nwhy: w\nbet:\n  decide_by: 2026-07-01\n---\n");
  auto r = run({"confirm", "b"}, "yes\n", true);
  EXPECT_EQ(r.code, 0) << r.err;
  auto text = base::ReadFile(dir_.sub(".quorvel/product/b.md"));
  ASSERT_TRUE(text);
  // With no `code:` there are no files to hash, so the field is written empty; the blank after the
  // colon stays.
  EXPECT_NE(text->find("  impl_hash: \n  by: ann\n  at: \"2026-06-01\"\n"), std::string::npos) << *text;
}

TEST_F(Command, CheckReportsEveryCardOnce) {
  // Card a is stale, as its made-up hashes match nothing, and has no proof: two lines but one
  // card. Card b's pattern finds no file. Card c was not confirmed, which check does not hold
  // against it. That makes 2 of 3.
  Card("a.md", "---\nid: a\nwhy: w\ncode: [src/a.go]\nconfirmed:\n  contract_hash: sha256:x\n  impl_hash: sha256:y\n"
               "  by: z\n  at: \"2026-01-01\"\n---\n");
  Card("b.md", "---\nid: b\nwhy: w\ncode: [gone/**]\n---\n");
  Card("c.md", "---\nid: c\nwhy: w\ncode: [src/a.go]\nproof:\n  - kind: go-test\n    run: go test\n---\n");
  auto r = run({"check"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "a: нет `proof:` — нечем закрыть карточку фактом\n"
                   "a: код или обещание изменились с последней сверки (подтверждено 2026-01-01). Перепройти AC и "
                   "`qvl product confirm a`\n"
                   "b: pattern \"gone/**\" matches nothing under " +
                       dir_.path() +
                       ": a card that points into the void cannot be checked\n"
                       "\nproduct check: 2 из 3 карточек требуют внимания\n");
  EXPECT_EQ(r.out, "");
  r = run({"confirm", "b"}, "y\n", true);
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("product: pattern \"gone/**\" matches nothing")) << r.err;
  ASSERT_TRUE(base::Remove(dir_.sub(".quorvel/product/a.md")));
  ASSERT_TRUE(base::Remove(dir_.sub(".quorvel/product/b.md")));
  r = run({"check"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "product check: 1 карточек, все сходятся с деревом\n");
}

TEST_F(Command, ViewsPrintAndControlsAreShownNotObeyed) {
  // The file holds the four characters \x07, which the YAML double quotes turn into a real bell
  // byte; the views must print it as those four characters again.
  Card("a.md", "---\nid: a\nname: \"bell\\x07here\"\nwhy: w\ncode: [src/a.go]\npromised: 2026-01-01\n---\n");
  auto r = run({"queues"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\nСделано и не выложено (1)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("bell\\x07here"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x07'), std::string::npos);
  EXPECT_EQ(run({}).out, r.out);
  r = run({"list"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.out.starts_with("  a              built ")) << r.out;
  r = run({"report"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.out.starts_with("# Срез состояния продукта\n")) << r.out;
}

}  // namespace
}  // namespace qvl::product
