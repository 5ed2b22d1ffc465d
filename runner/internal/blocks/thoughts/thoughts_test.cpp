/*
 * Exercises the thoughts shelf through its public calls, then looks at the files those calls leave
 * on disk. The shared fixture builds a small repository in a temporary folder and opens a shelf
 * inside it. From there a card is noted, which seals its evidence with hashes, then recalled by
 * question and evidence or reviewed on its own. A stored card can be confirmed by a second person
 * and only then promoted into the canon folder. Plans take a parallel path, keyed by their task
 * and judged step by step. Refusals matter as much as successes, so many cases also check that
 * nothing was written.
 */
#include "runner/internal/blocks/thoughts/thoughts.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"

// Declared by hand with C linkage, the form libFuzzer expects of its entry point, so that a plain
// test can call the same function.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::thoughts {
namespace {

TEST(Fuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/card", LLVMFuzzerTestOneInput, 5); }

Evidence File(std::string path) { return {.Kind = "file", .Path = std::move(path)}; }
Evidence Decision(std::string id) { return {.Kind = "decision", .ID = std::move(id)}; }
// With no hash given, Note seals the command as "unverified". Such a command never counts as
// unchanged: Recall reports it as drifted and Review as unchecked.
Evidence Command(std::string cmd, std::string hash = "") {
  return {.Kind = "command", .Cmd = std::move(cmd), .Hash = std::move(hash)};
}

// Uses lstat, so a symbolic link would report its own mode and not its target's. The mask drops
// the file type bits, which lets callers compare with plain values such as 0700. A failed call is
// recorded and yields 0, because st starts zeroed; ASSERT cannot be used in a function that
// returns a value.
mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// The members initialise in declaration order and build on one another: root needs tmp, and dir
// needs root. Keep that order when adding fields. The shelf folder lies inside the working copy,
// so evidence paths such as "a.go" resolve against root and not against dir.
struct ShelfTest : ::testing::Test {
  testutil::TempDir tmp{"thoughts"};
  std::string root = tmp.sub("repo");
  std::string dir = base::Join(root, ".quorvel", "thoughts");
  Shelf shelf;

  // The shelf is default-constructed with the fixture and becomes usable only here. The two source
  // files give file evidence something real to hash.
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(root));
    write("a.go", "package a\n");
    write("b.go", "package b\n");
    auto s = Open(dir, root);
    ASSERT_TRUE(s) << s.error().Message();
    shelf = *s;
  }
  // A failed ASSERT returns from this helper only; the calling test is marked as failed but
  // carries on.
  void write(const std::string& rel, std::string_view text) {
    ASSERT_TRUE(testutil::WriteFixture(base::Join(root, rel), text));
  }
  // Falls back to an empty card on failure, so the caller's later checks fail on their values
  // instead of dereferencing an error.
  Card note(std::string question, std::vector<Evidence> evidence, std::string by = "") {
    auto c = shelf.Note({.Question = std::move(question), .Answer = "because", .Evidence = std::move(evidence),
                         .By = std::move(by)});
    EXPECT_TRUE(c) << c.error().Message();
    return c.value_or(Card{});
  }
  // An error comes back as "", which equals none of the states the tests compare with, so it
  // cannot pass for a verdict.
  std::string recall(std::string_view question, const std::vector<Evidence>& evidence) {
    auto v = shelf.Recall(question, evidence);
    EXPECT_TRUE(v) << v.error().Message();
    return v ? v->State : "";
  }
};

TEST_F(ShelfTest, OpenMakesAPrivateFolderAndRefusesNoName) {
  EXPECT_EQ(ModeOf(dir), 0700u);
  // Loosens the existing folder, so the second Open has to tighten it back to 0700 and not merely
  // create it with the right mode.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_TRUE(Open(dir, root));
  EXPECT_EQ(ModeOf(dir), 0700u);
  auto none = Open("", root);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "thoughts: пустой каталог полки");
}

// Follows one card from raw input to its file. The question is trimmed and its inner whitespace
// collapsed, while the answer is kept exactly as written.
TEST_F(ShelfTest, NoteSealsHashesAndWritesTheCardFile) {
  auto c = shelf.Note({.Question = "  why\n is   a slow? ",
                       .Answer = "  cold cache \n",
                       .Evidence = {Command("make  bench"), File("./a.go"), Decision("d7")},
                       .By = "codex",
                       .Cost = {.In = 10, .Out = 0, .Model = ""}});
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Question, "why is a slow?");
  EXPECT_EQ(c->Answer, "  cold cache \n");
  // The kept whitespace counts: 2 leading spaces, 10 characters of "cold cache", 1 space and 1
  // newline make 14.
  EXPECT_EQ(c->Size, 14);
  EXPECT_FALSE(c->At.IsZero());
  // Sorted by identity, each with its seal; the stored path is as given.
  ASSERT_EQ(c->Evidence.size(), 3u);
  EXPECT_EQ(c->Evidence[0].Cmd, "make  bench");
  EXPECT_EQ(c->Evidence[0].Hash, "unverified");
  EXPECT_EQ(c->Evidence[1].Hash, "id:d7");
  EXPECT_EQ(c->Evidence[2].Path, "./a.go");
  EXPECT_EQ(c->Evidence[2].Hash, "sha256:" + base::Sha256Hex("package a\n"));
  // The contract covers the question and the evidence identities, not the seals. Identities are
  // normalised even though the stored fields are not: "make  bench" becomes "make bench" and
  // "./a.go" becomes "a.go". The lines are sorted, so the order in which evidence was given does
  // not matter.
  const std::string contract =
      base::Sha256Hex("q:why is a slow?\ncommand:make bench\ndecision:d7\nfile:a.go\n");
  EXPECT_EQ(c->ContractHash, contract);
  // The same identity lines, now with their seals and without the question. An edit to a.go
  // therefore changes this hash but leaves the contract hash alone.
  EXPECT_EQ(c->ImplHash, base::Sha256Hex("command:make bench=unverified\ndecision:d7=id:d7\nfile:a.go=sha256:" +
                                         base::Sha256Hex("package a\n") + "\n"));
  // The ID comes from the contract alone, so noting the same question with the same evidence again
  // lands on the same file and replaces it.
  EXPECT_EQ(c->ID, "th_" + contract.substr(0, 12));

  const std::string path = base::Join(dir, c->ID + ".json");
  EXPECT_EQ(ModeOf(path), 0600u);
  const std::string text = base::ReadFile(path).value_or("");
  EXPECT_FALSE(text.ends_with("\n"));
  // Keys in the card's order; empty cost parts and no confirmation left out.
  EXPECT_EQ(text.substr(0, text.find("\"evidence\"")),
            "{\n  \"id\": \"" + c->ID + "\",\n  \"question\": \"why is a slow?\",\n  \"answer\": \"  cold cache \\n\",\n  ");
  EXPECT_NE(text.find("\"by\": \"codex\",\n  \"at\": "), std::string::npos) << text;
  EXPECT_NE(text.find("\"cost\": {\n    \"in\": 10\n  },\n  \"size\": 14\n}"), std::string::npos) << text;
  EXPECT_EQ(text.find("confirmed"), std::string::npos);
  auto back = DecodeCard(text);
  ASSERT_TRUE(back) << back.error().Message();
  // Encoding must survive a round trip byte for byte, since stored cards are decoded and written
  // again, for example on confirmation.
  EXPECT_EQ(EncodeCard(*back), text);
}

TEST_F(ShelfTest, NoteRefusesInOrderAndWritesNothing) {
  struct Case {
    Card card;
    std::string message;
  };
  // Each entry breaks one field and leaves the others valid, so the message can be traced to a
  // single check. The last one shows that evidence kinds are case-sensitive: "File" is not "file".
  const Case cases[] = {
      {{.Question = " \n ", .Answer = "x", .Evidence = {Decision("d")}}, "thoughts: пустой вопрос"},
      {{.Question = "q", .Answer = " \t\n", .Evidence = {Decision("d")}}, "thoughts: пустой вывод"},
      {{.Question = "q", .Answer = "x", .Evidence = {}}, std::string(ErrNoEvidence.message)},
      {{.Question = "q", .Answer = "x", .Evidence = {File("")}}, "thoughts: улика-файл без пути"},
      {{.Question = "q", .Answer = "x", .Evidence = {Command("")}}, "thoughts: улика-команда без команды"},
      {{.Question = "q", .Answer = "x", .Evidence = {Decision("")}}, "thoughts: улика-решение без id"},
      {{.Question = "q", .Answer = "x", .Evidence = {{.Kind = "File", .Path = "a.go"}}},
       "thoughts: неизвестный вид улики \"File\""},
  };
  for (const auto& c : cases) {
    auto r = shelf.Note(c.card);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().Message(), c.message);
  }
  // Besides its text, the refusal has to match the ErrNoEvidence value, so that callers can branch
  // on it without comparing strings.
  EXPECT_TRUE(Is(shelf.Note({.Question = "q", .Answer = "x"}).error(), ErrNoEvidence));
  EXPECT_TRUE(base::ReadDir(dir).value().empty());
}

TEST_F(ShelfTest, RecallMatchesExactlyTheNormalisedQuestionAndEvidence) {
  note("why is a slow?", {File("a.go"), Decision("d1")});
  EXPECT_EQ(recall("why  is a\tslow? ", {Decision("d1"), File("a.go")}), "fresh");
  // Letter case is part of the question, so this yields another contract hash and no card is
  // found. Leaving out one piece of evidence, as in the next check, has the same effect.
  EXPECT_EQ(recall("Why is a slow?", {File("a.go"), Decision("d1")}), "unknown");
  EXPECT_EQ(recall("why is a slow?", {File("a.go")}), "unknown");
  // The same item twice is another set of identities.
  EXPECT_EQ(recall("why is a slow?", {File("a.go"), Decision("d1"), Decision("d1")}), "unknown");
  // An empty question or an empty evidence list is an error for Note, but for Recall it is simply
  // something the shelf does not know.
  EXPECT_EQ(recall("", {File("a.go")}), "unknown");
  EXPECT_EQ(recall("why is a slow?", {}), "unknown");
  // a/../b.go and b.go are one identity.
  note("what is b?", {File("x/../b.go")});
  EXPECT_EQ(recall("what is b?", {File("b.go")}), "fresh");
  // A sealing failure is the error.
  EXPECT_FALSE(shelf.Recall("q", {Command("")}));
}

// Recall trusts a command only when the caller supplies the same output hash that was noted.
// Without one, both sides are sealed "unverified", and that still counts as drift: the state is
// "stale" and the command appears under Drifted, not Unchecked.
TEST_F(ShelfTest, CommandsReplayOnlyWithTheirOutputHash) {
  note("does it build?", {Command("make"), Decision("d")});
  auto v = shelf.Recall("does it build?", {Command("make"), Decision("d")});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->State, "stale");
  ASSERT_EQ(v->Drifted.size(), 1u);
  EXPECT_EQ(v->Drifted[0].Cmd, "make");
  EXPECT_TRUE(v->Unchecked.empty());

  note("does it test?", {Command("make test", "h1")});
  // Spacing in the command is normalised for its identity, so the card is found; the matching "h1"
  // then makes it fresh. With "h2" the card is still found, but it is stale.
  EXPECT_EQ(recall("does it test?", {Command("make   test", "h1")}), "fresh");
  EXPECT_EQ(recall("does it test?", {Command("make test", "h2")}), "stale");
}

// Recall seals the evidence the caller passes in, while Review starts from the card's own
// evidence. Both must reach the same verdict about the tree as it is now.
TEST_F(ShelfTest, AChangedOrDeletedFileIsStaleOnRecallAndReview) {
  // Keeps the seals taken before the edits; Review below compares the current files with them.
  Card c = note("what is a?", {File("a.go"), File("b.go")});
  write("a.go", "package a // changed\n");
  ASSERT_TRUE(base::Remove(base::Join(root, "b.go")));
  auto v = shelf.Recall("what is a?", {File("a.go"), File("b.go")});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->State, "stale");
  ASSERT_EQ(v->Drifted.size(), 2u);
  // A drifted item carries the current hash and not the noted one. A deleted file gets the seal
  // "missing" instead of causing an error.
  EXPECT_EQ(v->Drifted[0].Hash, "sha256:" + base::Sha256Hex("package a // changed\n"));
  EXPECT_EQ(v->Drifted[1].Hash, "missing");
  Verdict r = shelf.Review(c);
  EXPECT_EQ(r.State, "stale");
  ASSERT_EQ(r.Drifted.size(), 2u);
  EXPECT_EQ(r.Drifted[1].Path, "b.go");
  EXPECT_EQ(r.Drifted[1].Hash, "missing");
}

// A decision is sealed from its own id, so it stays fresh. A command cannot be checked again by
// Review, so it turns the verdict into "unknown" even when the files still match.
TEST_F(ShelfTest, ReviewTellsFreshFromUnknown) {
  EXPECT_EQ(shelf.Review(note("q1", {Decision("d1"), Decision("d2")})).State, "fresh");
  Verdict v = shelf.Review(note("q2", {Command("ls"), File("a.go")}));
  EXPECT_EQ(v.State, "unknown");
  ASSERT_EQ(v.Unchecked.size(), 1u);
  EXPECT_EQ(v.Unchecked[0].Cmd, "ls");
  EXPECT_TRUE(v.Drifted.empty());
  // A stale card also names what it could not check.
  write("a.go", "moved\n");
  v = shelf.Review(note("q2", {Command("ls"), File("a.go")}));
  EXPECT_EQ(v.State, "unknown");  // noted again: sealed as it is now
  write("a.go", "moved again\n");
  // The verdict carries the card it judged, whose a.go was sealed as "moved\n". The file now
  // differs, so "stale" outranks "unknown", and the command is still listed as unchecked.
  v = shelf.Review(v.Card.value());
  EXPECT_EQ(v.State, "stale");
  EXPECT_EQ(v.Unchecked.size(), 1u);
}

// Paths that lead outside are not refused. They get the same "missing" seal as an absent file, so
// the card reveals neither the content nor the existence of what lies there.
TEST_F(ShelfTest, FileEvidenceNeverLeavesTheWorkingCopy) {
  // Outside the working copy: a sibling file, reached by "..", by an
  // absolute path and by a link inside the tree.
  ASSERT_TRUE(base::WriteFileAtomic(tmp.sub("secret"), "outside\n"));
  ASSERT_EQ(::symlink(tmp.sub("secret").c_str(), base::Join(root, "link").c_str()), 0);
  write("inside", "inside\n");
  // A relative link target resolves from the link's own folder, here root. It stays inside the
  // tree, so the link is followed and the target's content is hashed.
  ASSERT_EQ(::symlink("inside", base::Join(root, "near").c_str()), 0);
  // Two further paths name no regular file: "." is a directory, and the last one holds a NUL byte.
  // Its explicit length of 3 is needed, because a string built from the bare literal would stop at
  // "a".
  auto c = shelf.Note({.Question = "q",
                       .Answer = "a",
                       .Evidence = {File("../secret"), File(tmp.sub("secret")), File("link"), File("near"),
                                    File("."), {.Kind = "file", .Path = std::string("a\0b", 3)}}});
  ASSERT_TRUE(c) << c.error().Message();
  // Noting sorts the evidence by identity, so items are told apart by path and not by position.
  for (const auto& e : c->Evidence) {
    if (e.Path == "near") {
      EXPECT_EQ(e.Hash, "sha256:" + base::Sha256Hex("inside\n"));
    } else {
      EXPECT_EQ(e.Hash, "missing") << e.Path;
    }
  }
}

// Here .quorvel itself is a link to another folder. Open has to fail before it creates anything,
// which is why the link's target is checked as well.
TEST_F(ShelfTest, AShelfFolderLinkedOutOfTheTreeIsRefused) {
  testutil::TempDir other{"elsewhere"};
  const std::string repo = tmp.sub("linked");
  ASSERT_TRUE(base::MkdirAll(repo));
  ASSERT_EQ(::symlink(other.path().c_str(), base::Join(repo, ".quorvel").c_str()), 0);
  EXPECT_FALSE(Open(base::Join(repo, ".quorvel", "thoughts"), repo));
  EXPECT_FALSE(base::Exists(other.sub("thoughts")));
}

// A shelf opened with an empty root still works for decisions and commands, but has nothing to
// resolve file paths against.
TEST_F(ShelfTest, WithoutARootFilesCannotBeSealed) {
  auto bare = Open(tmp.sub("bare"), "");
  ASSERT_TRUE(bare);
  auto refused = bare->Note({.Question = "q", .Answer = "a", .Evidence = {File("a.go")}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "thoughts: файловую улику проверить нечем — полка не знает корня дерева");
  auto kept = bare->Note({.Question = "q", .Answer = "a", .Evidence = {Decision("d"), Command("ls", "h")}});
  ASSERT_TRUE(kept) << kept.error().Message();
  // A file item on such a shelf is unchecked on review.
  Card c = *kept;
  c.Evidence.push_back(File("a.go"));
  // The two are the added file and the command: a noted output hash does not help, since Review
  // has no fresh output to compare it with. The decision passes.
  EXPECT_EQ(bare->Review(c).Unchecked.size(), 2u);
  // This card is unconfirmed too, yet the error is about the root, so the root is checked before
  // the confirmation.
  auto promoted = bare->Promote(kept->ID);
  ASSERT_FALSE(promoted);
  EXPECT_EQ(promoted.error().Message(), "канон живёт в рабочей копии, а полка не знает её корня");
}

TEST_F(ShelfTest, ListKeepsCardsAndPlansNewestFirstAndSkipsTheRest) {
  Card older = note("old", {Decision("d")});
  // An explicit later At fixes the order, so it does not depend on how quickly the two notes
  // follow each other.
  Card newer = shelf.Note({.Question = "new",
                           .Answer = "a",
                           .Evidence = {Decision("d")},
                           .At = older.At.Add(base::Duration(1'000'000'000))})
                   .value();
  ASSERT_TRUE(base::WriteFileAtomic(
      base::Join(dir, "pl_aaaaaaaaaaaa.json"),
      R"({"id":"pl_aaaaaaaaaaaa","question":"task","answer":"1. a","evidence":[],"at":"2000-01-01T00:00:00Z","steps":[{"title":"a"}]})",
      0600));
  // From here on come entries that List must pass over without failing: broken JSON, a card with
  // no id, a name without a known prefix, a wrong extension, a directory and a file one byte over
  // the limit. Two of them hold a valid card, so only their names can rule them out.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(dir, "th_broken.json"), "{", 0600));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(dir, "th_noid.json"), R"({"question":"x"})", 0600));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(dir, "notes.json"), EncodeCard(older), 0600));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(dir, "th_text.txt"), EncodeCard(older), 0600));
  ASSERT_TRUE(base::MkdirAll(base::Join(dir, "th_dir.json")));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(dir, "th_huge.json"), std::string(kMaxCardBytes + 1, ' '), 0600));
  auto cards = shelf.List();
  ASSERT_TRUE(cards) << cards.error().Message();
  ASSERT_EQ(cards->size(), 3u);
  EXPECT_EQ((*cards)[0].ID, newer.ID);
  EXPECT_EQ((*cards)[1].ID, older.ID);
  EXPECT_EQ((*cards)[2].ID, "pl_aaaaaaaaaaaa");
  auto verdicts = shelf.Sweep();
  ASSERT_TRUE(verdicts);
  ASSERT_EQ(verdicts->size(), 3u);
  EXPECT_EQ((*verdicts)[0].Card->ID, newer.ID);
  EXPECT_EQ((*verdicts)[2].State, "fresh");  // a plan with no union evidence rests on nothing that moved

  // A shelf folder that has vanished is an error, not an empty list.
  ASSERT_TRUE(base::RemoveAll(dir));
  EXPECT_FALSE(shelf.List());
}

TEST(SameQuestionTest, SpacingCountsNotCase) {
  EXPECT_TRUE(SameQuestion("why  is\nit?", " why is it?\t"));
  EXPECT_FALSE(SameQuestion("Why is it?", "why is it?"));
  EXPECT_TRUE(SameQuestion("", " \n "));
}

// Names are trimmed and compared without regard to case, so " Codex " and "  cODEX " are the same
// person and the author cannot confirm under another spelling.
TEST_F(ShelfTest, ConfirmNeedsAnotherNamedPerson) {
  Card c = note("q", {Decision("d")}, " Codex ");
  auto blank = shelf.Confirm(c.ID, "  \t");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "подтверждение без имени: неизвестно, кто согласился");
  auto self = shelf.Confirm(c.ID, "  cODEX ");
  ASSERT_FALSE(self);
  EXPECT_TRUE(Is(self.error(), ErrSelfConfirm));
  EXPECT_EQ(self.error().Message(), ErrSelfConfirm.message);

  auto first = shelf.Confirm(c.ID, " Ann ");
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(first->Confirmed);
  EXPECT_EQ(first->Confirmed->By, "Ann");
  // A card holds one confirmation, and a later one replaces it. The file is read back to show that
  // the change reached the disk.
  auto second = shelf.Confirm(c.ID, "Bob");
  ASSERT_TRUE(second);
  auto stored = DecodeCard(base::ReadFile(base::Join(dir, c.ID + ".json")).value_or(""));
  ASSERT_TRUE(stored);
  ASSERT_TRUE(stored->Confirmed);
  EXPECT_EQ(stored->Confirmed->By, "Bob");
  // Equality is allowed because both confirmations may fall on the same clock reading.
  EXPECT_GE(stored->Confirmed->At, first->Confirmed->At);
  EXPECT_EQ(ModeOf(base::Join(dir, c.ID + ".json")), 0600u);

  // A card without an author is anyone's to confirm; noting it again drops
  // the confirmation.
  Card anon = note("q2", {Decision("d")});
  ASSERT_TRUE(shelf.Confirm(anon.ID, "Codex"));
  EXPECT_FALSE(note("q2", {Decision("d")}).Confirmed);
  // The list runs newest first, so index 0 is the card just noted again.
  EXPECT_FALSE(shelf.List().value()[0].Confirmed);
}

TEST_F(ShelfTest, UnknownAndClimbingIdsReadAndWriteNothing) {
  // A card beside the shelf that a climbing id would reach.
  Card c = note("q", {Decision("d")});
  // The shelf folder is .quorvel/thoughts, so the id "../th_up" joined to it would point at this
  // file. It holds a valid card, so reading it would succeed if the id were let through.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(root, ".quorvel", "th_up.json"),
                                    base::ReadFile(base::Join(dir, c.ID + ".json")).value(), 0600));
  ASSERT_TRUE(base::Chmod(base::Join(root, ".quorvel", "th_up.json"), 0600));
  const std::string before = base::ReadFile(base::Join(root, ".quorvel", "th_up.json")).value();
  // "th_nope" is well formed but absent. It gets the same message as the climbing ids, so the
  // answer does not tell the two cases apart.
  for (std::string_view id : {"../th_up", "..", ".", "", "a/b", "th_nope"}) {
    auto confirmed = shelf.Confirm(id, "Ann");
    ASSERT_FALSE(confirmed) << id;
    EXPECT_TRUE(base::HasPrefix(confirmed.error().Message(), "такого вывода на полке нет: "))
        << confirmed.error().Message();
    auto promoted = shelf.Promote(id);
    ASSERT_FALSE(promoted) << id;
    EXPECT_TRUE(base::HasPrefix(promoted.error().Message(), "такого вывода на полке нет: "))
        << promoted.error().Message();
  }
  // Unchanged bytes show that Confirm did not add its mark to the outside card.
  EXPECT_EQ(base::ReadFile(base::Join(root, ".quorvel", "th_up.json")).value(), before);
  EXPECT_FALSE(base::Exists(base::Join(root, ".quorvel", "thoughts-canon")));
}

// An early Promote must not even create the canon folder. After confirmation the canon file holds
// the same encoding as the shelf card, but with modes 0644 and 0755 in place of the shelf's
// private 0600 and 0700.
TEST_F(ShelfTest, PromoteCopiesOnlyAConfirmedCardIntoTheCanon) {
  Card c = note("q", {Decision("d")}, "codex");
  auto early = shelf.Promote(c.ID);
  ASSERT_FALSE(early);
  EXPECT_TRUE(Is(early.error(), ErrNotConfirmed));
  EXPECT_FALSE(base::Exists(base::Join(root, ".quorvel", "thoughts-canon")));

  Card confirmed = shelf.Confirm(c.ID, "Ann").value();
  auto path = shelf.Promote(c.ID);
  ASSERT_TRUE(path) << path.error().Message();
  // The returned path is relative to the working copy, so it has to be joined to root before use.
  EXPECT_EQ(*path, ".quorvel/thoughts-canon/" + c.ID + ".json");
  const std::string canon = base::Join(root, *path);
  EXPECT_EQ(base::ReadFile(canon).value_or(""), EncodeCard(confirmed));
  EXPECT_EQ(ModeOf(canon), 0644u);
  EXPECT_EQ(ModeOf(base::Dir(canon)), 0755u);
  // Promoting again rewrites the canon with the card as it is now.
  ASSERT_TRUE(shelf.Confirm(c.ID, "Bob"));
  ASSERT_TRUE(shelf.Promote(c.ID));
  EXPECT_EQ(DecodeCard(base::ReadFile(canon).value_or("")).value().Confirmed->By, "Bob");
}

TEST_F(ShelfTest, ACanonFolderLinkedOutIsNotWrittenThrough) {
  testutil::TempDir other{"canon-elsewhere"};
  ASSERT_EQ(::symlink(other.path().c_str(), base::Join(root, ".quorvel", "thoughts-canon").c_str()), 0);
  Card c = note("q", {Decision("d")}, "codex");
  // Confirming first rules out ErrNotConfirmed, which leaves the linked folder as the reason for
  // the refusal.
  ASSERT_TRUE(shelf.Confirm(c.ID, "Ann"));
  EXPECT_FALSE(shelf.Promote(c.ID));
  EXPECT_TRUE(base::ReadDir(other.path()).value().empty());
}

Step MakeStep(std::string title, std::vector<Evidence> evidence, std::string rung = "") {
  return {.Title = std::move(title), .Rung = std::move(rung), .Evidence = std::move(evidence), .Note = ""};
}

TEST_F(ShelfTest, APlanIsFoundByItsTaskAndJudgedStepByStep) {
  Plan p{.Card = {.Question = "  ship   the parser "},
         .Steps = {MakeStep(" read  the config", {File("a.go"), Decision("d")}, "local"),
                   MakeStep("write the parser", {File("b.go"), File("./a.go")}),
                   MakeStep("run it", {Command("make")})}};
  auto stored = shelf.NotePlan(p);
  ASSERT_TRUE(stored) << stored.error().Message();
  // A plan's ID depends on the normalised task alone, unlike a card's, which also covers the
  // evidence. RecallPlan can therefore find it from the task text, and a new plan for the same
  // task replaces the old one.
  EXPECT_EQ(stored->Card.ID, "pl_" + base::Sha256Hex("task:ship the parser\n").substr(0, 12));
  EXPECT_EQ(stored->Card.Question, "ship the parser");
  // With no answer given, one is built from the numbered step titles, with the rung in brackets
  // where a step has one.
  EXPECT_EQ(stored->Card.Answer, "1. read the config [local]\n2. write the parser\n3. run it");
  EXPECT_EQ(stored->Steps[0].Title, "read the config");
  // The union holds a.go once; each step keeps its own.
  std::vector<std::string> ids;
  for (const auto& e : stored->Card.Evidence) ids.push_back(Identity(e));
  // The steps name five items, but "a.go" and "./a.go" share an identity, so the union has four,
  // in sorted order.
  EXPECT_EQ(ids, (std::vector<std::string>{"command:make", "decision:d", "file:a.go", "file:b.go"}));
  EXPECT_EQ(stored->Steps[1].Evidence.size(), 2u);
  auto text = base::ReadFile(base::Join(dir, stored->Card.ID + ".json")).value_or("");
  EXPECT_NE(text.find("\"steps\": ["), std::string::npos);

  PlanVerdict v = shelf.RecallPlan("ship the  parser");
  EXPECT_EQ(v.State, "unknown");  // the command is never proven unchanged
  ASSERT_EQ(v.Steps.size(), 3u);
  EXPECT_EQ(v.Steps[0].State, "fresh");
  EXPECT_EQ(v.Steps[2].State, "unknown");
  EXPECT_EQ(v.Steps[2].Unchecked.size(), 1u);
  EXPECT_EQ(shelf.RecallPlan("Ship the parser").State, "unknown");
  EXPECT_FALSE(shelf.RecallPlan("Ship the parser").Plan);

  write("b.go", "package b // changed\n");
  v = shelf.RecallPlan("ship the parser");
  // Only the second step relies on b.go, so the first stays fresh. The plan as a whole takes the
  // worst state: stale, ahead of the unknown left by the command step.
  EXPECT_EQ(v.State, "stale");
  EXPECT_EQ(v.Steps[0].State, "fresh");
  EXPECT_EQ(v.Steps[1].State, "stale");
  ASSERT_EQ(v.Steps[1].Drifted.size(), 1u);
  EXPECT_EQ(v.Steps[1].Drifted[0].Path, "b.go");
  // The sweep lists the plan as a card.
  auto cards = shelf.List();
  ASSERT_TRUE(cards);
  ASSERT_EQ(cards->size(), 1u);
  EXPECT_EQ((*cards)[0].ID, stored->Card.ID);

  // A given answer is kept.
  p.Card.Answer = "the summary";
  EXPECT_EQ(shelf.NotePlan(p).value().Card.Answer, "the summary");
}

TEST_F(ShelfTest, NotePlanRefusesInOrder) {
  auto none = shelf.NotePlan({.Card = {.Question = "t"}, .Steps = {}});
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNoSteps));
  auto notask = shelf.NotePlan({.Card = {.Question = " "}, .Steps = {MakeStep("a", {Decision("d")})}});
  ASSERT_FALSE(notask);
  EXPECT_EQ(notask.error().Message(), "thoughts: план без задачи");
  // The second step lacks both a title and evidence, and the title is what gets reported, so that
  // check comes first.
  auto untitled = shelf.NotePlan({.Card = {.Question = "t"}, .Steps = {MakeStep("a", {Decision("d")}), MakeStep(" ", {})}});
  ASSERT_FALSE(untitled);
  EXPECT_EQ(untitled.error().Message(), "thoughts: шаг 2 без названия");
  // Steps 2 and 3 both lack evidence, and the earlier one is named, with its title normalised from
  // "b  c" to "b c". The message wraps ErrNoEvidence, so Is still matches it.
  auto bare = shelf.NotePlan({.Card = {.Question = "t"},
                              .Steps = {MakeStep("a", {Decision("d")}), MakeStep("b  c", {}), MakeStep("d", {})}});
  ASSERT_FALSE(bare);
  EXPECT_TRUE(Is(bare.error(), ErrNoEvidence));
  EXPECT_EQ(bare.error().Message(),
            std::string("thoughts: шаг 2 (\"b c\") не назвал свой контекст: ") + std::string(ErrNoEvidence.message));
  // A failure while sealing keeps its own message and gains the step's number and title in front.
  auto badseal = shelf.NotePlan({.Card = {.Question = "t"}, .Steps = {MakeStep("a", {Command("")})}});
  ASSERT_FALSE(badseal);
  EXPECT_EQ(badseal.error().Message(), "шаг 1 (\"a\"): thoughts: улика-команда без команды");
  EXPECT_TRUE(base::ReadDir(dir).value().empty());
}

// Confirming rewrites the stored file, and the steps have to survive that, because RecallPlan
// judges the plan by them.
TEST_F(ShelfTest, ConfirmingAPlanKeepsItsSteps) {
  auto stored = shelf.NotePlan({.Card = {.Question = "t", .By = "codex"}, .Steps = {MakeStep("a", {Decision("d")})}});
  ASSERT_TRUE(stored);
  ASSERT_TRUE(shelf.Confirm(stored->Card.ID, "Ann"));
  PlanVerdict v = shelf.RecallPlan("t");
  ASSERT_TRUE(v.Plan);
  EXPECT_EQ(v.Plan->Steps.size(), 1u);
  ASSERT_TRUE(v.Plan->Card.Confirmed);
  EXPECT_EQ(v.Plan->Card.Confirmed->By, "Ann");
}

TEST(DecodeCardTest, RefusesWhatIsNotACard) {
  EXPECT_FALSE(DecodeCard("[]"));
  EXPECT_FALSE(DecodeCard(R"({"at":"yesterday"})"));
  EXPECT_FALSE(DecodeCard(R"({"size":"big"})"));
  // Blanks alone are not valid JSON either, so getting ErrTooLarge shows that the size is checked
  // before parsing.
  EXPECT_TRUE(Is(DecodeCard(std::string(kMaxCardBytes + 1, ' ')).error(), ErrTooLarge));
  // Missing fields are accepted and so is a "steps" key, which is what lets List read a plan's
  // file as a card.
  auto ok = DecodeCard(R"({"id":"th_1","steps":[{"title":"x"}],"cost":{"in":5}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Cost.In, 5);
}

}  // namespace
}  // namespace qvl::thoughts
