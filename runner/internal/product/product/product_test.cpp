/*
 * Pins down how product cards are parsed, resolved, hashed, staged, confirmed and printed. Tests
 * on plain values build card text or entries in memory, while those on the Repo fixture write
 * cards and sources into a temporary directory and call the library on its root. The stage tests
 * go through the whole path: files on disk, Load, then the stage of each entry, and some change a
 * file and load again, because a registry already loaded does not follow the disk. Many
 * expectations compare whole messages or whole printed output, so a changed word or column width
 * fails here.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/base/beneath.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/product/product/product.hpp"

// Declared outside the namespace and with C linkage, since that is the symbol libFuzzer's
// convention gives the entry point; the last test hands it to the corpus replay.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::product {
namespace {

// ASSERT_TRUE returns from the function it stands in, so this helper must be void, and a failed
// write marks the test as failed without ending its body.
void put(const std::string& path, std::string_view data) { ASSERT_TRUE(testutil::WriteFixture(path, data)); }

// Builds a card that parses: the default `extra` supplies `code:`, which a card needs unless it
// has a `bet:`. The closing dashes follow `extra` directly, so a caller's `extra` must end with a
// newline. For example, card("x") has the id x and the name "Name of x".
std::string card(std::string_view id, std::string_view extra = "code: [src/**]\n", std::string_view body = "") {
  return "---\nid: " + std::string(id) + "\nname: Name of " + std::string(id) + "\nwhy: a loss\n" +
         std::string(extra) + "---\n" + std::string(body);
}

// A small repository on disk for one test. GoogleTest constructs a new fixture for each test, so
// files written by one are not seen by the next. Each test starts with `src/a.go` and no card
// directory.
class Repo : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(dir_.sub(".git")));
    put(dir_.sub("src/a.go"), "package a\n");
  }
  // Writes a file into the card directory under any name, so it also serves for files that must
  // not be read as cards. Inside these tests the bare name `Card` means this method, not the type.
  void Card(std::string_view file, std::string_view text) { put(dir_.sub(".quorvel/product/" + std::string(file)), text); }
  std::string root() const { return dir_.path(); }
  testutil::TempDir dir_{"qvl-product-"};
};

TEST(ParseCard, ByteOrderMarkAndCRLFReadAsLF) {
  const std::string lf = "---\nid: a\nwhy: w\ncode: [x]\n---\n\nbody\n- [ ] one\n";
  // The mark is put in front after the line ends are replaced, so the parser has to drop it before
  // it can see the opening dashes.
  const std::string crlf = "\xEF\xBB\xBF" + base::ReplaceAll(lf, "\n", "\r\n");
  auto a = ParseCard("p.md", lf);
  auto b = ParseCard("p.md", crlf);
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(a->Body, "\nbody\n- [ ] one\n");
  EXPECT_EQ(a->Body, b->Body);
  EXPECT_EQ(a->ID, b->ID);
  EXPECT_TRUE(HasAC(a->Body));
}

TEST(ParseCard, Refusals) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Messages are compared in full, with the path given to ParseCard in front. Two adjacent fences
  // count as a block that is never closed. An `id` or `run` made only of blanks counts as absent,
  // proof entries are numbered from 0, and kinds are case sensitive, so `QA` is unknown while `qa`
  // is not.
  const std::vector<Case> cases = {
      {"id: a\n", "c.md: a card starts with a `---` frontmatter block"},
      {"---\nid: a\nwhy: w\n", "c.md: the frontmatter block is never closed with `---`"},
      {"---\n---\nbody\n", "c.md: the frontmatter block is never closed with `---`"},
      {"---\nid: a\nwhy: w\ncode: [x]\nstage: built\n---\n",
       "c.md: `stage:` is not a field. The stage is computed from the code, the hashes and the run; writing it here "
       "would make the registry say whatever its last author wanted"},
      {"---\nid: '  '\nwhy: w\ncode: [x]\n---\n",
       "c.md: `id:` is required. Without a permanent id a card cannot be referenced by a work order, a bug or a run"},
      {"---\nid: a\ncode: [x]\n---\n",
       "c.md: `why:` is required. A feature without the loss it removes cannot be ranked against another one"},
      {"---\nid: a\nwhy: w\n---\n",
       "c.md: a card needs `code:` (what implements it) or `bet:` (what we are still testing). Neither means there is "
       "nothing to check"},
      {"---\nid: a\nwhy: w\ncode: [x]\nproof:\n  - run: x\n---\n",
       "c.md: proof[0]: `kind:` is required (go-test, vitest, command or qa)"},
      {"---\nid: a\nwhy: w\ncode: [x]\nproof:\n  - kind: go-test\n    run: ok\n  - kind: qa\n---\n",
       "c.md: proof[1]: kind \"qa\" needs `scenario:` naming the scenario"},
      {"---\nid: a\nwhy: w\ncode: [x]\nproof:\n  - kind: vitest\n    run: ' '\n---\n",
       "c.md: proof[0]: kind \"vitest\" needs `run:` with the command in full"},
      {"---\nid: a\nwhy: w\ncode: [x]\nproof:\n  - kind: QA\n    scenario: s\n---\n",
       "c.md: proof[0]: unknown kind \"QA\": use go-test, vitest, command or qa"},
  };
  for (const auto& c : cases) {
    auto r = ParseCard("c.md", c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.message) << c.text;
  }
  // A single text where `code:` wants a list fails while the YAML is being read, before the checks
  // above; only the start of the message is compared here.
  auto bad = ParseCard("c.md", "---\nid: a\nwhy: w\ncode: x\n---\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("c.md: frontmatter is not yaml: ")) << bad.error().Message();
}

// A member of the wrong kind is named, wherever in the card it stands.
TEST(ParseCard, AMemberOfTheWrongKindIsNamed) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The wrong value stands at the top level, inside a list item and inside a mapping. The message
  // gives the bare key in each case: `cap`, not `bet.cap`.
  const std::vector<Case> cases = {
      {"---\nid: [a]\nwhy: w\ncode: [x]\n---\n", "`id` must be a text, not a list"},
      {"---\nid: a\nwhy: w\ncode: [x]\nproof:\n  - kind: go-test\n    run: {a: 1}\n---\n",
       "`run` must be a text, not a mapping"},
      {"---\nid: a\nwhy: w\nbet: x\n---\n", "`bet` must be a mapping, not a text"},
      {"---\nid: a\nwhy: w\nbet:\n  cap: [1]\n---\n", "`cap` must be a text, not a list"},
      {"---\nid: a\nwhy: w\ncode: [x]\nconfirmed:\n  by: b\n  at: {t: 1}\n---\n", "`at` must be a text, not a mapping"},
  };
  for (const auto& c : cases) {
    // Adds the card's text to any failure in this round of the loop, as the messages alone would
    // not tell which case broke.
    SCOPED_TRACE(c.text);
    auto r = ParseCard("c.md", c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "c.md: frontmatter is not yaml: " + c.message);
  }
}

TEST(ParseCard, WhatIsAccepted) {
  // A `stage:` key with no value passes; it is a value such as `built` that gets refused.
  auto empty_stage = ParseCard("c.md", "---\nid: a\nwhy: w\ncode: [x]\nstage:\n---\n");
  EXPECT_TRUE(empty_stage) << empty_stage.error().Message();
  // The unquoted date must come through as the text it was written as, because dates are later
  // compared as strings.
  auto bet = ParseCard("c.md", "---\nid: a\nwhy: w\nbet:\n  decide_by: 2026-01-01\n---\n");
  ASSERT_TRUE(bet) << bet.error().Message();
  ASSERT_TRUE(bet->Bet);
  EXPECT_EQ(bet->Bet->DecideBy, "2026-01-01");
  auto no_proof = ParseCard("c.md", "---\nid: a\nwhy: w\ncode: [x]\nproof: []\n---\n");
  EXPECT_TRUE(no_proof);
  // Four dashes close the block; what follows the first three starts the body.
  auto four = ParseCard("c.md", "---\nid: ' a '\nwhy: w\ncode: [x]\n----\nrest");
  ASSERT_TRUE(four) << four.error().Message();
  // YAML keeps the blanks inside the quotes, so it is the parser that trims ' a ' to a.
  EXPECT_EQ(four->ID, "a");
  EXPECT_EQ(four->Body, "-\nrest");
  // Only a lower-case x marks a done box, while blanks in front of the dash do not matter.
  EXPECT_FALSE(HasAC("- [X] upper\n"));
  EXPECT_TRUE(HasAC("text\n   - [x] done\n"));
}

// Trailing blanks, CRLF, repeated empty lines and empty lines at the end do not count. Empty lines
// at the start collapse to one, but that one stays part of the hash.
TEST(Hashes, ContractHashIgnoresLayoutButNotALeadingBlank) {
  auto hash = [](std::string body) {
    product::Card c;
    c.Body = std::move(body);
    return ContractHash(c);
  };
  const std::string base = hash("one\n\ntwo\n");
  // Step by step: the blanks and the tab at line ends go, CRLF becomes LF, the two empty lines in
  // the middle become one and those at the end vanish, which leaves "one\n\ntwo".
  EXPECT_EQ(base, hash("one  \r\n\r\n\r\ntwo\t\n\n\n"));
  EXPECT_EQ(base, hash("one\n\n\n\ntwo"));
  EXPECT_NE(base, hash("\none\n\ntwo\n"));
  EXPECT_EQ(hash("\n\n\none"), hash("\none"));
  // Fixes the exact bytes that are hashed, without a final newline. With any other normal form,
  // the `contract_hash` values already written into cards would stop matching.
  EXPECT_EQ(base, "sha256:" + base::Sha256Hex("one\n\ntwo"));
}

TEST_F(Repo, ResolveAndHash) {
  // Files under `node_modules`, `build` and `dist` must stay out of the result, whether the
  // directory is at the root or deeper.
  put(dir_.sub("src/node_modules/x.js"), "x");
  put(dir_.sub("src/build/out.o"), "o");
  put(dir_.sub("src/sub/b.go"), "package b\n");
  put(dir_.sub("src/c.txt"), "c");
  put(dir_.sub("build/x.go"), "x");
  put(dir_.sub("dist/y.js"), "y");
  auto all = Resolve(root(), {"src/**"});
  ASSERT_TRUE(all) << all.error().Message();
  // Paths come back sorted and relative to the root; the order matters because the hash below is
  // built from this list.
  EXPECT_EQ(*all, (std::vector<std::string>{"src/a.go", "src/c.txt", "src/sub/b.go"}));
  // Three spellings of one file: surrounding blanks and a leading `./` are dropped, and a file
  // matched more than once is listed once.
  auto star = Resolve(root(), {"src/*.go", "./src/a.go", " src/a.go "});
  ASSERT_TRUE(star) << star.error().Message();
  EXPECT_EQ(*star, (std::vector<std::string>{"src/a.go"}));
  for (const std::string p : {"build/**", "dist", "src/**/*.go", "nothing/*"}) {
    auto none = Resolve(root(), {p});
    ASSERT_FALSE(none) << p;
    EXPECT_EQ(none.error().Message(), "pattern " + base::Quote(p) + " matches nothing under " + root() +
                                          ": a card that points into the void cannot be checked");
  }
  auto empty = Resolve(root(), {"  "});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "empty pattern in `code:`");
  // An unclosed bracket is reported as bad syntax, apart from the case of no match.
  auto bad = Resolve(root(), {"src/[a"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "pattern \"src/[a\": syntax error in pattern");

  auto h1 = ImplHash(root(), {"src/*.go"});
  ASSERT_TRUE(h1);
  // Each file adds its path, a NUL, the hex digest of its content and a newline. The NUL is built
  // with a count because a "\0" literal converted to a string would end before it.
  EXPECT_EQ(*h1, "sha256:" + base::Sha256Hex("src/a.go" + std::string(1, '\0') + base::Sha256Hex("package a\n") + "\n"));
  // The content stays the same and only the name changes; since the path is part of the input, a
  // rename alone gives another hash.
  ASSERT_TRUE(base::Rename(dir_.sub("src/a.go"), dir_.sub("src/z.go")));
  auto h2 = ImplHash(root(), {"src/*.go"});
  ASSERT_TRUE(h2);
  EXPECT_NE(*h1, *h2);
  // No patterns at all is not a failure, unlike a pattern without a match: the result is the
  // digest of an empty input.
  auto none = ImplHash(root(), {});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "sha256:" + base::Sha256Hex(""));
}

TEST_F(Repo, PatternsNeverLeaveTheRepository) {
  testutil::TempDir outside("qvl-product-out-");
  put(outside.sub("secret.go"), "s");
  // Two ways out through links: `out` is a linked directory, `src/link.go` a linked file.
  ASSERT_EQ(::symlink(outside.path().c_str(), dir_.sub("out").c_str()), 0);
  ASSERT_EQ(::symlink(outside.sub("secret.go").c_str(), dir_.sub("src/link.go").c_str()), 0);
  for (const std::string p : {"../x/**", "out/**", "out/secret.go"}) {
    // A refusal and a list are both accepted here, as long as the first match does not name the
    // file outside.
    auto r = Resolve(root(), {p});
    EXPECT_FALSE(r && !r->empty() && (*r)[0].find("secret") != std::string::npos) << p;
  }
  // A link inside that points out is reached as a name but never read.
  auto h = ImplHash(root(), {"src/*.go"});
  // The pattern matches the ordinary `src/a.go` as well, yet one path that leads outside fails the
  // whole hash instead of being left out of it.
  ASSERT_FALSE(h);
  EXPECT_TRUE(Is(h.error(), base::ErrOutsideRoot)) << h.error().Message();
}

TEST_F(Repo, LoadComputesStages) {
  put(dir_.sub("src/b.go"), "package b\n");
  // None of these four may become an entry: a README in any case, another extension, and a valid
  // card in a subdirectory. Were either README parsed, Load would fail, since it has no
  // frontmatter.
  Card("README.md", "not a card");
  Card("readme.MD", "not a card either");
  Card("notes.markdown", "no");
  Card("sub/inner.md", card("inner"));
  Card("a-built.md", card("built-one", "domain: core\ncode: [src/a.go]\n"));
  // A bet without a checkbox in the body is an idea; the same bet with `- [ ] it works` is a spec.
  Card("b-idea.md", card("idea-one", "bet:\n  hypothesis: h\n"));
  Card("c-spec.md", card("spec-one", "bet:\n  hypothesis: h\n", "- [ ] it works\n"));
  Card("d-shipped.md", card("shipped-one", "code: [src/b.go]\n"));
  Card("e-verified.md", card("verified-one", "code: [src/b.go]\n"));
  Card("f-greenelsewhere.md", card("green-elsewhere", "code: [src/b.go]\n"));
  // A pattern without a match does not fail Load. The error is kept on the entry, which falls back
  // to idea.
  Card("g-void.md", card("void", "code: [missing/**]\n"));
  // Observations are keyed by card id. Verified takes a green proof on the very build that
  // shipped: s2 against s2 passes, while s3 shipped with a proof on s0 stays shipped.
  put(dir_.sub(".quorvel/product/observations.json"),
      R"({"shipped-one":{"shipped_sha":"s1"},"verified-one":{"shipped_sha":"s2","proof_green":true,"proof_build":"s2"},
          "green-elsewhere":{"shipped_sha":"s3","proof_green":true,"proof_build":"s0"}})");
  auto reg = Load(root());
  ASSERT_TRUE(reg) << reg.error().Message();
  std::vector<std::string> got;
  for (const auto& e : reg->Entries) got.push_back(e.Card.ID + "=" + e.Stage);
  // Entries are ordered by id, not by file name: green-elsewhere from `f-greenelsewhere.md`
  // precedes idea-one from `b-idea.md`.
  EXPECT_EQ(got, (std::vector<std::string>{"built-one=built", "green-elsewhere=shipped", "idea-one=idea",
                                           "shipped-one=shipped", "spec-one=spec", "verified-one=verified",
                                           "void=idea"}));
  // The lookup ignores case.
  const Entry* built = reg->ByID("BUILT-ONE");
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(built->Files, 1);
  EXPECT_EQ(built->Card.Path, ".quorvel/product/a-built.md");
  EXPECT_FALSE(built->NowImpl.empty());
  const Entry* voided = reg->ByID("void");
  ASSERT_NE(voided, nullptr);
  ASSERT_TRUE(voided->ResolveError);
  EXPECT_EQ(voided->NowImpl, "");
  EXPECT_EQ(reg->ByID("nobody"), nullptr);
}

TEST_F(Repo, StaleAndConfirmations) {
  Card("a.md", card("a", "code: [src/a.go]\n"));
  Card("b.md", card("b", "bet:\n  hypothesis: h\n", "- [ ] ac\n"));
  auto reg = Load(root());
  ASSERT_TRUE(reg) << reg.error().Message();
  const Entry a = *reg->ByID("a");
  const Entry b = *reg->ByID("b");
  // The hashes are those Load has just computed, so each confirmation matches the present state of
  // its card.
  ASSERT_TRUE(WriteConfirmation(dir_.sub(a.Card.Path), a.NowContract, a.NowImpl, "me", "2026-01-02"));
  ASSERT_TRUE(WriteConfirmation(dir_.sub(b.Card.Path), b.NowContract, b.NowImpl, "me", "2026-01-02"));
  reg = Load(root());
  ASSERT_TRUE(reg) << reg.error().Message();
  // A matching confirmation does not raise the stage: the cards stay built and spec.
  EXPECT_EQ(reg->ByID("a")->Stage, "built");
  EXPECT_EQ(reg->ByID("b")->Stage, "spec");
  // A change of code makes the confirmed card stale; a card confirmed
  // without code never goes stale, whatever its body says later.
  put(dir_.sub("src/a.go"), "package a // changed\n");
  // The file ends with the body, so the appended box changes the promise and not the frontmatter.
  put(dir_.sub(".quorvel/product/b.md"), *base::ReadFile(dir_.sub(".quorvel/product/b.md")) + "- [ ] more\n");
  reg = Load(root());
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->ByID("a")->Stage, "stale");
  EXPECT_EQ(reg->ByID("b")->Stage, "spec");
  // Code that stops resolving is stale too.
  ASSERT_TRUE(base::Remove(dir_.sub("src/a.go")));
  reg = Load(root());
  ASSERT_TRUE(reg);
  // The same failure to resolve leaves an unconfirmed card at idea, as in LoadComputesStages; the
  // confirmation is what makes it stale.
  EXPECT_EQ(reg->ByID("a")->Stage, "stale");
  EXPECT_TRUE(reg->ByID("a")->ResolveError);
}

TEST_F(Repo, LoadFailures) {
  auto missing = Load(root());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            dir_.sub(".quorvel/product") +
                " does not exist yet: `qvl product` reads feature contracts from there (see "
                "docs/archive/superpowers/specs/2026-09-25-product-registry-design.md)");
  Card("one.md", card("abc"));
  Card("two.md", card("ABC"));
  auto cased = Load(root());
  ASSERT_TRUE(cased) << cased.error().Message();
  // Ids that differ only in case are two cards, not a duplicate. The lookup ignores case, though,
  // and asking for abc yields ABC here rather than the exact spelling.
  EXPECT_EQ(cased->ByID("abc")->Card.ID, "ABC");
  // Now the id is repeated letter for letter, which fails the whole load and names both files.
  Card("zz.md", card("abc"));
  auto dup = Load(root());
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(),
            "id \"abc\" is used by both one.md and zz.md: an id is how a work order, a bug and a run point at the "
            "same feature");
  // The duplicate has to go first, as it is an error of its own and would keep Load failing in the
  // steps below.
  ASSERT_TRUE(base::Remove(dir_.sub(".quorvel/product/zz.md")));
  put(dir_.sub(".quorvel/product/observations.json"), "{not json");
  auto obs = Load(root());
  ASSERT_FALSE(obs);
  EXPECT_TRUE(obs.error().Message().starts_with(dir_.sub(".quorvel/product/observations.json") + ": "))
      << obs.error().Message();
  // A JSON null counts as having no observations.
  put(dir_.sub(".quorvel/product/observations.json"), "null");
  EXPECT_TRUE(Load(root()));
  // A card that does not parse fails the whole load, in contrast to one whose code is not found.
  // Its path is given relative to the root.
  Card("bad.md", "---\nid: x\n");
  auto broken = Load(root());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(), ".quorvel/product/bad.md: the frontmatter block is never closed with `---`");
}

TEST_F(Repo, WriteConfirmationRewritesTheBlock) {
  const std::string path = dir_.sub(".quorvel/product/c.md");
  // The old block sits in the middle and is followed by an empty line, with a byte order mark and
  // CRLF throughout.
  put(path,
      "\xEF\xBB\xBF---\r\nid: c\r\nconfirmed:\r\n  contract_hash: old\r\n  impl_hash: old\r\n\r\ndomain: d\r\n"
      "why: w\r\ncode: [src/**]\r\n---\r\nbody\r\n");
  ASSERT_TRUE(WriteConfirmation(path, "sha256:c", "", "ann", "2026-02-03"));
  // The old block goes together with the empty line after it, and the new one is added as the last
  // key while the others keep their order. The file comes out with LF and no mark. The date is
  // quoted, so YAML readers take it as text.
  EXPECT_EQ(*base::ReadFile(path),
            "---\nid: c\ndomain: d\nwhy: w\ncode: [src/**]\nconfirmed:\n  contract_hash: sha256:c\n  impl_hash: \n"
            "  by: ann\n  at: \"2026-02-03\"\n---\nbody\n");
  auto c = ParseCard("c.md", *base::ReadFile(path));
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE(c->Confirm);
  EXPECT_EQ(c->Confirm->At, "2026-02-03");
  // Read back, the bare `impl_hash:` gives an empty text, so confirming a card without code
  // survives the round trip.
  EXPECT_EQ(c->Confirm->ImplHash, "");
  EXPECT_EQ(c->Domain, "d");
}

// A confirmation that cannot be written whole (here the file size limit
// stops it, as a full disk would) fails and leaves the card as it was.
TEST_F(Repo, AConfirmationCutShortLeavesTheCardAsItWas) {
  const std::string path = dir_.sub(".quorvel/product/c.md");
  const std::string card = "---\nid: c\ndomain: d\nwhy: w\ncode: [src/**]\n---\nthe person's own words\n";
  put(path, card);
  // Until the end of the test, which only reads from here on.
  testutil::ScopedFileSizeLimit limit(card.size());
  // The limit equals the size of the present card and the new text adds a confirmation block, so
  // the write is bound to run into it.
  auto wrote = WriteConfirmation(path, "sha256:c", "sha256:i", "ann", "2026-02-03");
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().Message(), "write " + path + ": file too large");
  // If the file were gone, value_or would turn that into an empty text and the comparison would
  // fail, instead of reading a missing value.
  EXPECT_EQ(base::ReadFile(path).value_or(""), card);
}

// Makes an entry without ParseCard or Load, so a test can set any stage without the files that
// would lead to it.
Entry entry(std::string id, std::string stage, std::string name = "n", std::string domain = "") {
  Entry e;
  e.Card.ID = std::move(id);
  e.Card.Name = std::move(name);
  e.Card.Domain = std::move(domain);
  e.Stage = std::move(stage);
  return e;
}

TEST(Queues, SplitAndPrint) {
  Registry reg;
  // One rune over the column width of 44, so it is printed as 43 letters and an ellipsis.
  Entry promised = entry("p1", "spec", std::string(45, 'n'));
  promised.Card.Promised = "2026-05-02";
  // With a promise and a bet, this card must appear in two queues at once.
  promised.Card.Bet = product::Bet{.Hypothesis = "", .Cap = "", .DecideBy = "2026-05-01", .IfNo = ""};
  Entry today = entry("p0", "idea");
  today.Card.Promised = "2026-05-01";
  Entry nodate = entry("z-bet", "idea");
  // An empty date sorts before any other, which moves this bet from last in the registry to first
  // in its queue.
  nodate.Card.Bet = product::Bet{};
  Entry built = entry("b1", "built");
  built.Files = 3;
  Entry verified = entry("v1", "verified");
  reg.Entries = {built, today, promised, verified, nodate};
  // The queues hold pointers into `reg`, so `reg` must stay alive and its entries unchanged while
  // `q` is in use.
  const Queues q = Split(reg);
  ASSERT_EQ(q.PromisedNotBuilt.size(), 2u);
  EXPECT_EQ(q.PromisedNotBuilt[0]->Card.ID, "p0");
  ASSERT_EQ(q.Bets.size(), 2u);
  EXPECT_EQ(q.Bets[0]->Card.ID, "z-bet");
  // Two promised and one built; the two bets are not counted, and the verified card is in no
  // queue.
  EXPECT_EQ(q.Total(), 3u);
  std::ostringstream out;
  // Today is the date promised for p0 and the date set for the bet of p1, and neither is marked
  // late. The empty date of z-bet sorts before today and gets the mark.
  q.Print(out, "2026-05-01");
  const std::string name43 = std::string(43, 'n') + "…";
  auto line = [](std::string id, std::string name, std::string detail) {
    return "  " + base::PadRight(id, 14) + " " + base::PadRight(name, 44) + " " + detail + "\n";
  };
  auto bet = [](std::string mark, std::string id, std::string name, std::string by) {
    return "  " + mark + " " + base::PadRight(id, 14) + " " + base::PadRight(name, 44) + " ответ к " + by + "\n";
  };
  EXPECT_EQ(out.str(), "\nОбещано и не сделано (2)\n" + line("p0", "n", "к 2026-05-01") +
                           line("p1", name43, "к 2026-05-02") + "\nСделано и не выложено (1)\n" +
                           line("b1", "n", "3 файлов в main") + "\nСтавки (2)\n" + bet("!", "z-bet", "n", "") +
                           bet(" ", "p1", name43, "2026-05-01"));
  std::ostringstream late;
  Queues only;
  // Index 1 is p0, printed one day later, which is enough to make it overdue.
  only.PromisedNotBuilt = {&reg.Entries[1]};
  only.Print(late, "2026-05-02");
  EXPECT_EQ(late.str(), "\nОбещано и не сделано (1)\n" + line("p0", "n", "к 2026-05-01  ПРОСРОЧЕНО"));
  Registry calm;
  calm.Entries = {verified};
  std::ostringstream empty;
  Split(calm).Print(empty, "2026-05-01");
  EXPECT_EQ(empty.str(), "Очереди пусты: ни одной карточки, которая требует действия.\n");
}

TEST(Queues, StaleDetailsAndNotes) {
  Entry rewritten = entry("s1", "stale");
  // The promise differs from the confirmed one, so the line speaks of a rewritten promise and
  // gives its date.
  rewritten.NowContract = "sha256:new";
  rewritten.Card.Confirm = Confirmation{.ContractHash = "sha256:old", .ImplHash = "i", .By = "b", .At = "2026-01-01"};
  Entry code = entry("s2", "stale");
  // Equal contract hashes leave the code as the cause, and the empty date is replaced by words.
  code.NowContract = "sha256:same";
  code.Card.Confirm = Confirmation{.ContractHash = "sha256:same", .ImplHash = "i", .By = "b", .At = ""};
  Entry shipped = entry("sh", "shipped");
  shipped.Obs = Observation{.ShippedSHA = "x", .ShippedAt = "", .ProofRun = "", .ProofGreen = true,
                            .ProofBuild = "sha256:0123456789abcdef"};
  shipped.Card.Promised = "2026-01-01";
  Registry reg;
  reg.Entries = {shipped, rewritten, code};
  std::ostringstream out;
  Split(reg).Print(out, "2026-03-01");
  EXPECT_NE(out.str().find("зелёное, но на сборке 0123456789ab  обещано к 2026-01-01, ПРОСРОЧЕНО\n"),
            std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("обещание переписано с 2026-01-01\n"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("код изменился с последней сверки\n"), std::string::npos) << out.str();
  EXPECT_EQ(shortHash(""), "?");
  EXPECT_EQ(shortHash("sha256:"), "?");
  EXPECT_EQ(shortHash("abc"), "abc");
  // Length is counted in runes, not bytes: five letters with a limit of 4 become three and an
  // ellipsis, while four letters, 8 bytes in UTF-8, fit unchanged.
  EXPECT_EQ(trim("абвгд", 4), "абв…");
  EXPECT_EQ(trim("абвг", 4), "абвг");
}

TEST(Views, ListAndReportRepeatDomains) {
  Registry reg;
  Entry a = entry("a", "built", std::string(41, 'x'), "core");
  a.Files = 2;
  Entry b = entry("b", "stale", "n", "edge");
  b.ResolveError = Error("pattern matches nothing");
  Entry c = entry("c", "verified", "n", "core");
  c.Obs = Observation{.ShippedSHA = "s", .ShippedAt = "", .ProofRun = "", .ProofGreen = true, .ProofBuild = "s"};
  // The two core entries are split by edge, and since the views do not regroup, the core heading
  // has to appear twice.
  reg.Entries = {a, b, c};
  std::ostringstream list;
  reg.List(list);
  auto row = [](std::string id, std::string stage, std::string name) {
    return "  " + base::PadRight(id, 14) + " " + base::PadRight(stage, 10) + " " + base::PadRight(name, 40) + " " +
           Why(stage) + "\n";
  };
  EXPECT_EQ(list.str(), "\ncore\n" + row("a", "built", std::string(39, 'x') + "…") + "\nedge\n" +
                            row("b", "stale", "n") + "\ncore\n" + row("c", "verified", "n"));
  std::ostringstream report;
  reg.Report(report, "2026-05-01");
  const std::string r = report.str();
  EXPECT_TRUE(r.starts_with("# Срез состояния продукта\n\n**Собрано `qvl product report` 2026-05-01. Руками не "
                            "править:** этот файл\n"))
      << r;
  EXPECT_NE(r.find("| Проверено и протухло | 1 |\n| Ставки без ответа | 0 |\n\n"), std::string::npos) << r;
  // The report prints the name in full, all 41 letters, where the list cuts it to 39 and an
  // ellipsis.
  EXPECT_NE(r.find("| `a` | " + std::string(41, 'x') + " | `built` | 2 файлов в git, на проде не видно |\n"),
            std::string::npos);
  // The entry is stale, but the failure to resolve takes precedence as the reason shown.
  EXPECT_NE(r.find("| `b` | n | `stale` | путь из карточки не разрешается |\n"), std::string::npos);
  EXPECT_NE(r.find("| `c` | n | `verified` | прогон зелёный на сборке s |\n"), std::string::npos);
  size_t core = 0;
  for (size_t at = r.find("\n## core\n"); at != std::string::npos; at = r.find("\n## core\n", at + 1)) ++core;
  EXPECT_EQ(core, 2u);
}

TEST(ProductFuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/product", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::product
