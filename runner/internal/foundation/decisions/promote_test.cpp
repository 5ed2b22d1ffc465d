#include "runner/internal/foundation/decisions/promote.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/foundation/decisions/test_support.hpp"
#include "runner/internal/foundation/profile/profile.hpp"

namespace qvl::decisions {
namespace {

using testing::DecisionEvent;
using testing::Git;
using testing::Names;
using testing::TempDir;
using testing::WriteText;

// The run goes on while the next number is at most 50 above the last one, and the ceiling is 50
// above its end. In the second case 550, 580 and 620 chain, 700 is 80 further on and is ignored,
// so the result is 620 + 50 = 670. In the fourth case 690 is exactly 50 above 640 and still
// counts, giving 740. Input that is empty, wholly low, or wholly beyond reach gives 596.
TEST(SeatCeiling, DenseRunPlusMargin) {
  struct Case {
    std::vector<int> nums;
    int want;
  } cases[] = {
      {{}, 596},
      {{550, 580, 620, 700}, 670},
      {{1, 2, 3}, 596},
      {{560, 600, 640, 690, 741}, 740},  // 741 is 51 above 690: the run ends there
      {{700}, 596},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::SeatCeiling(c.nums), c.want);
}

// The script may print progress before its answer, so only the last line that is not blank counts:
// the earlier `num` of 3 loses to 12, and the trailing empty lines are skipped.
TEST(ParseSeat, LastLineOnly) {
  auto s = internal::ParseSeat("reserving...\n{\"num\":3}\n{\"num\":12,\"id\":\"0012\",\"provisional\":true}\n\n");
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->Num, 12);
  EXPECT_EQ(s->ID, "0012");
  EXPECT_TRUE(s->Provisional);
  // There is no falling back to an earlier line: a valid seat followed by "not json" is refused.
  // Numbers are not coerced either, so the string "5" and 2.5 fail, and an object without `num`
  // fails like one with 0.
  for (std::string_view bad : {"", "{\"num\":0}", "{\"num\":5}\nnot json", "{\"id\":\"0001\"}", "{\"num\":\"5\"}",
                               "{\"num\":2.5}", "[1]"}) {
    EXPECT_FALSE(internal::ParseSeat(bad).has_value()) << bad;
  }
}

// Checked through a real `sh` instead of by comparing quoted text, so what counts is what the
// shell hands on. The fixed '%s' format keeps printf from interpreting backslashes or percent
// signs in the value itself.
TEST(ShellQuote, ShellPassesTheTextUnchanged) {
  for (std::string_view s : {"it's a 'title'", "$HOME `x` \"q\" \\", "", "new\nline"}) {
    proc::Command cmd;
    cmd.argv = {"sh", "-c", "printf '%s' " + internal::ShellQuote(s)};
    auto out = proc::Run(Context::Background(), cmd);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->out, s);
  }
}

class PromoteTest : public ::testing::Test {
 protected:
  // The work-machine hook reads `work_` at call time, so a test can set it after SetUp has run.
  // Passing null selects the default reserve, which means a test that writes a script with
  // `Reserve` goes through the production path.
  void SetUp() override {
    testing::GitInit(root());
    old_work_ = SetIsWorkFunc([this] { return work_; });
    old_reserve_ = SetReserveFunc(nullptr);
  }
  // Needed because the installed function captures `this`: left in place, it would point at a
  // destroyed fixture when the next promotion in this process asks about the machine.
  void TearDown() override {
    SetIsWorkFunc(old_work_);
    SetReserveFunc(old_reserve_);
  }
  [[nodiscard]] std::string root() const { return tmp_.sub("repo"); }
  [[nodiscard]] std::string dir() const { return Dir(root()); }
  // Lies beside the repository, not in it, so tests can assert that the repository has no
  // `.quorvel` folder at all even though events were logged.
  [[nodiscard]] std::string journal() const { return tmp_.sub("home/.quorvel/journal.jsonl"); }

  Result<std::string> FromJ(std::string_view id, Origin origin = Origin::kLocal, std::string_view commit = "") {
    return FromJournal(Context::Background(), root(), journal(), id, commit, origin);
  }
  void LogDecision(std::string id, std::string title, std::vector<std::string> paths = {"src/ledger.cpp"}) {
    testing::Log(journal(), DecisionEvent(std::move(id), std::move(title), std::move(paths)));
  }
  // A number reserve whose body is this JavaScript.
  void Reserve(std::string_view body) {
    WriteText(base::Join(root(), kReserveScript), std::string("import fs from 'node:fs';\n") + std::string(body));
  }
  // Places a decision file without going through promotion: no claim file is made and no index
  // rebuild is asked for here, and the record carries no journal id. A failed ASSERT leaves only
  // this helper, so the calling test still runs on.
  void WriteDecision(const std::string& name, const std::string& id) {
    Decision d;
    d.ID = id;
    d.Title = "t" + id;
    d.Paths = {"x"};
    d.Alternatives = "a";
    ASSERT_TRUE(base::MkdirAll(dir(), 0755).has_value());
    ASSERT_TRUE(WriteFile(base::Join(dir(), name), d).has_value());
  }

  // The reserve tests that run JavaScript need node on this machine.
  static bool HaveNode() { return proc::LookPath("node").has_value(); }

  TempDir tmp_;
  bool work_ = false;
  IsWorkFunc old_work_;
  ReserveFunc old_reserve_;
};

TEST_F(PromoteTest, LocalNumberingWritesTheRecordAndIsIdempotent) {
  // The blank path is there to be dropped: the file read back below lists only the other two.
  LogDecision("dec-1", "One writer per ledger", {"runner/ledger.cpp", " ", "docs/"});
  auto p = FromJ("dec-1", Origin::kLocal, "abc123");
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(*p, base::Join(dir(), "0001-one-writer-per-ledger.md"));
  auto d = ReadFile(*p);
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(d->ID, "0001");
  EXPECT_EQ(d->JournalID, "dec-1");
  EXPECT_EQ(d->At, "2026-03-01T10:20:30+01:00");
  EXPECT_EQ(d->Paths, (std::vector<std::string>{"runner/ledger.cpp", "docs/"}));
  EXPECT_EQ(d->Commit, "abc123");  // the argument, not the journal body's own commit
  EXPECT_EQ(d->Role, "builder");
  EXPECT_EQ(d->Why, "one writer keeps lines whole");
  auto entries = List(root());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].File, "0001-one-writer-per-ledger.md");

  // After a local promotion the claim file stays next to the decision, while the temporary file is
  // gone. Comparing the listing before and after the second call shows that the repeat claimed no
  // further number, which the equal path alone would not prove.
  const auto before = Names(dir());
  EXPECT_EQ(before, (std::vector<std::string>{"0001-one-writer-per-ledger.md", "0001.num", "index.jsonl"}));
  auto again = FromJ("dec-1");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *p);
  EXPECT_EQ(Names(dir()), before);
}

TEST_F(PromoteTest, LocalNumberSkipsClaimsAndIndexIds) {
  WriteDecision("0001-a.md", "0001");
  WriteDecision("0002-b.md", "0002");
  // A bare claim counts as a spent number even though no decision carries it, so the next one is 6
  // and the gap at 3 and 4 is not filled.
  WriteText(base::Join(dir(), "0005.num"), "");
  EXPECT_EQ(*internal::NextNumber(root()), 6);
  LogDecision("dec-6", "Six");
  auto p = FromJ("dec-6");
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(base::Base(*p), "0006-six.md");
  EXPECT_TRUE(base::Exists(base::Join(dir(), "0006.num")));
  EXPECT_FALSE(base::Exists(base::Join(dir(), "0006.tmp")));

  // An index line beyond the files counts too.
  TempDir other;
  const std::string r2 = other.sub("r");
  testing::GitInit(r2);
  // The file is empty, so its number can only come from its name. The index names 9, which beats 4
  // and gives 10; a folder that does not exist gives 1.
  WriteText(base::Join(Dir(r2), "0004-d.md"), "");
  WriteText(base::Join(Dir(r2), "index.jsonl"), "{\"id\":\"0009\",\"file\":\"0009-x.md\"}\n");
  EXPECT_EQ(*internal::NextNumber(r2), 10);
  EXPECT_EQ(*internal::NextNumber(other.sub("nowhere")), 1);
}

TEST_F(PromoteTest, RetryAfterFailedReindexFindsTheWrittenFile) {
  ASSERT_TRUE(base::MkdirAll(dir(), 0755).has_value());
  WriteText(base::Join(dir(), "README.md"), "# decisions\n");  // breaks every rebuild
  LogDecision("dec-2", "Mended");
  auto first = FromJ("dec-2");
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Message(), base::Join(dir(), "README.md") + ": no front matter");
  const std::string written = base::Join(dir(), "0001-mended.md");
  ASSERT_TRUE(base::Exists(written));

  // The retry succeeds although the README is still in the way, because the journal id is found in
  // the front matter of the file already written and no rebuild is attempted. The listing confirms
  // it: there is still no index, and still only one claim.
  auto retry = FromJ("dec-2");
  ASSERT_TRUE(retry.has_value()) << retry.error().Message();
  EXPECT_EQ(*retry, written);
  EXPECT_EQ(Names(dir()), (std::vector<std::string>{"0001-mended.md", "0001.num", "README.md"}));
}

// An index hit counts only while the file it names exists. The second promotion writes a new file
// and takes 0002, since the claim file and the index line of the first one still hold number 1.
TEST_F(PromoteTest, IndexEntryForAGoneFileIsNotAPromotion) {
  LogDecision("dec-3", "Gone");
  auto p = FromJ("dec-3");
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(base::Remove(*p).has_value());  // the index still names it
  auto again = FromJ("dec-3");
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(base::Base(*again), "0002-gone.md");
  EXPECT_TRUE(base::Exists(*again));
}

// Each refusal has to come before the folder is created, so the final check looks for `.quorvel`
// itself. Alternatives made only of white space count as none, an event of another kind is
// reported exactly like a missing one, and a blank id is echoed as given.
TEST_F(PromoteTest, RefusalsTouchNothing) {
  journal::Event no_alt = DecisionEvent("no-alt", "No alternative", {"src/a"});
  no_alt.Decision->Alternatives = "  \n ";
  // The journal's own writer refuses such an event; an older writer may not have.
  ASSERT_TRUE(base::MkdirAll(base::Dir(journal()), 0700).has_value());
  ASSERT_TRUE(base::AppendLine(journal(), base::TrimSuffix(journal::EncodeLine(no_alt), "\n"), 0600).has_value());
  journal::Event no_path = DecisionEvent("no-path", "No path", {});
  ASSERT_TRUE(base::AppendLine(journal(), base::TrimSuffix(journal::EncodeLine(no_path), "\n"), 0600).has_value());
  journal::Event note = DecisionEvent("a-note", "Just a note", {"x"});
  note.Kind = "note";
  note.Decision.reset();
  testing::Log(journal(), note);

  struct Case {
    std::string id, want;
  } cases[] = {
      {"no-alt", "decision without a rejected alternative is a diff retold"},
      {"no-path", "decision needs at least one path — it must explain something"},
      {"a-note", "no decision with id a-note in the journal"},
      {"missing", "no decision with id missing in the journal"},
      {"  ", "no decision with id    in the journal"},
  };
  for (const auto& c : cases) {
    auto p = FromJ(c.id);
    ASSERT_FALSE(p.has_value()) << c.id;
    EXPECT_EQ(p.error().Message(), c.want);
  }
  EXPECT_FALSE(base::Exists(base::Join(root(), ".quorvel")));
}

// Each name a promotion would create is tested against git's ignore rules, not just the decision
// file. With `*.md` ignored the index is reported, and with the index and `*.tmp` ignored too, the
// claim file is. Only ignoring the whole folder lets the same event through at the end.
TEST_F(PromoteTest, WorkMachineNeedsTheFolderIgnored) {
  work_ = true;
  LogDecision("dec-w", "Work thing");
  const std::string prefix =
      "this is a work machine and .quorvel/decisions is not git-ignored in this repository: the decision stays in "
      "your journal (~/.quorvel/journal.jsonl) and nothing is written into the repository";
  struct Case {
    std::string gitignore, first_unignored;
  } cases[] = {
      {"", ".quorvel/decisions/0001-work-thing.md"},
      {".quorvel/decisions/*.md\n", ".quorvel/decisions/index.jsonl"},
      {".quorvel/decisions/*.md\n.quorvel/decisions/*.jsonl\n*.tmp\n", ".quorvel/decisions/0001.num"},
  };
  for (const auto& c : cases) {
    WriteText(base::Join(root(), ".gitignore"), c.gitignore);
    auto p = FromJ("dec-w");
    ASSERT_FALSE(p.has_value()) << c.gitignore;
    EXPECT_TRUE(Is(p.error(), profile::ErrWorkMachine));
    EXPECT_EQ(p.error().Message(), prefix + " (" + c.first_unignored + " is the first path git would commit)");
    EXPECT_FALSE(base::Exists(base::Join(root(), ".quorvel")));
  }
  WriteText(base::Join(root(), ".gitignore"), ".quorvel/decisions/\n");
  auto p = FromJ("dec-w");
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(base::Base(*p), "0001-work-thing.md");
}

TEST_F(PromoteTest, SeatFromTheRepositoryReserve) {
  if (!HaveNode()) GTEST_SKIP() << "node is not installed";
  testing::ScopedEnv token("TERMINAL_TOKEN", "runner-secret");
  // The marker is written to a relative path and read back from the repository root, so this also
  // proves the script's working folder. An absent token is recorded as null.
  Reserve(
      "fs.writeFileSync('reserve-ran.json', JSON.stringify({args: process.argv.slice(2), token: "
      "process.env.TERMINAL_TOKEN ?? null}));\n"
      "console.log('reserving');\n"
      "console.log(JSON.stringify({num: 42, id: '0042', provisional: true, reason: 'test'}));\n");
  LogDecision("dec-s", "Seated one");
  auto p = FromJ("dec-s");
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(*p, base::Join(dir(), "0042-seated-one.md"));
  auto d = ReadFile(*p);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->ID, "0042");
  EXPECT_TRUE(d->Provisional);
  EXPECT_EQ(Names(dir()), (std::vector<std::string>{"0042-seated-one.md", "index.jsonl"}));  // no claim file

  auto ran = base::Unmarshal(*base::ReadFile(base::Join(root(), "reserve-ran.json")));
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ((*ran)["args"], base::Unmarshal(R"(["seat","--note","decision seat; journalId=dec-s file=NNNN-seated-one.md"])").value());
  EXPECT_TRUE((*ran)["token"].is_null()) << "the runner's secret reached the repository's script";

  // A second promotion is recognised before the reserve is asked again.
  ASSERT_TRUE(base::Remove(base::Join(root(), "reserve-ran.json")).has_value());
  EXPECT_EQ(*FromJ("dec-s"), *p);
  EXPECT_FALSE(base::Exists(base::Join(root(), "reserve-ran.json")));
}

// Needs no node, because the refusal comes before the script would start. The marker file would
// betray a run.
TEST_F(PromoteTest, RelayedRequestNeverRunsTheReserve) {
  Reserve("fs.writeFileSync('reserve-ran.json', '1');\nconsole.log(JSON.stringify({num: 1, id: '0001'}));\n");
  LogDecision("dec-r", "Relayed");
  auto p = FromJ("dec-r", Origin::kRelayed);
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(Is(p.error(), ErrReserveLocalOnly));
  EXPECT_TRUE(p.error().Message().ends_with("nothing was written")) << p.error().Message();
  EXPECT_FALSE(base::Exists(base::Join(root(), "reserve-ran.json")));
  EXPECT_TRUE(Names(dir()).empty());

  // Without a reserve a relayed promotion numbers locally: no repository code runs.
  ASSERT_TRUE(base::RemoveAll(base::Join(root(), "scripts")).has_value());
  EXPECT_TRUE(FromJ("dec-r", Origin::kRelayed).has_value());
}

// A script that exits with an error is reported by its first stderr line, trimmed, or by its exit
// status when it printed nothing. A clean exit can still fail: without a usable number, or with
// one above the ceiling. This repository has no decisions, so the ceiling is 596 and 700 is
// refused. One event serves all cases, since no failure leaves a trace.
TEST_F(PromoteTest, ReserveFailuresWriteNothing) {
  if (!HaveNode()) GTEST_SKIP() << "node is not installed";
  const std::string pre = "decision number not reserved (scripts/repo/decisions.mjs seat): ";
  struct Case {
    std::string script, want;
  } cases[] = {
      {"console.error('usage: decisions.mjs new|list'); process.exit(2);\n",
       pre + "this working copy has a reserve without the seat command, rebase it on dev; nothing was written"},
      {"console.error('  first line\\nsecond line'); process.exit(1);\n", pre + "first line; nothing was written"},
      {"process.exit(3);\n", pre + "exit status 3; nothing was written"},
      {"console.log('no json here');\n", "decision number reserve answered without a number; nothing was written"},
      {"console.log(JSON.stringify({num: 0}));\n",
       "decision number reserve answered without a number; nothing was written"},
      {"console.log(JSON.stringify({num: 700, id: 'D-700'}));\n",
       "decision number not reserved: the reserve answered D-700, above the ceiling 0596 (dense max of origin/dev "
       "plus 50); fetch dev, rebase this working copy, or reserve by hand with --force; nothing was written"},
  };
  LogDecision("dec-f", "Failing reserve");
  for (const auto& c : cases) {
    Reserve(c.script);
    auto p = FromJ("dec-f");
    ASSERT_FALSE(p.has_value()) << c.script;
    EXPECT_EQ(p.error().Message(), c.want);
    EXPECT_TRUE(Names(dir()).empty()) << c.script;
  }
}

TEST_F(PromoteTest, ReserveRunsInTheRootWithoutTheRunnersSecrets) {
  // A stand-in for node that records what it was given and answers a seat.
  TempDir bin;
  // `${NAME-unset}` prints "unset" only for a variable that is absent, not for one that is empty,
  // so the expected output proves removal and not blanking. The arguments are printed one per line
  // to show that the note arrives as a single argument.
  WriteText(bin.sub("node"),
            "#!/bin/sh\n"
            "{ printf '%s\\n' \"${TERMINAL_TOKEN-unset}\" \"${QUORVEL_M2M_TOKEN-unset}\"; printf '%s\\n' \"$@\"; } "
            "> \"$PWD/seen.txt\"\n"
            "echo '{\"num\":5,\"id\":\"0005\"}'\n");
  ASSERT_TRUE(base::Chmod(bin.sub("node"), 0755).has_value());
  testing::ScopedEnv path("PATH", bin.path() + ":" + proc::Getenv("PATH"));
  testing::ScopedEnv token("TERMINAL_TOKEN", "runner-secret");
  testing::ScopedEnv m2m("QUORVEL_M2M_TOKEN", "machine-secret");
  Reserve("// the stand-in above does the work\n");
  LogDecision("dec-e", "Stripped");
  auto p = FromJ("dec-e");
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(base::Base(*p), "0005-stripped.md");
  EXPECT_EQ(*base::ReadFile(base::Join(root(), "seen.txt")),
            "unset\nunset\n" + base::Join(root(), kReserveScript) +
                "\nseat\n--note\ndecision seat; journalId=dec-e file=NNNN-stripped.md\n");
}

// A repository that has a reserve does not fall back to local numbering when the script cannot be
// run; the promotion fails instead.
TEST_F(PromoteTest, ReserveNeedsNode) {
  Reserve("console.log(JSON.stringify({num: 1}));\n");
  LogDecision("dec-n", "No node");
  TempDir empty;
  testing::ScopedEnv path("PATH", empty.path());
  auto p = FromJ("dec-n");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Message(),
            "decision number not reserved: node is not on PATH of this session, and scripts/repo/decisions.mjs needs "
            "it; nothing was written");
}

TEST_F(PromoteTest, SeatedNumberTakenInThisWorkingCopy) {
  if (!HaveNode()) GTEST_SKIP() << "node is not installed";
  Reserve("console.log(JSON.stringify({num: 3, id: '0003'}));\n");
  WriteDecision("0003-seat-taken.md", "0003");
  LogDecision("dec-t", "Seat taken");
  auto p = FromJ("dec-t");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Message(), "decision file 0003-seat-taken.md already exists; nothing was written");
  EXPECT_FALSE(base::Exists(base::Join(dir(), "0003.tmp")));
  // Both the finished file and the temporary one now exist, and the error names the temporary one:
  // that name is claimed before the final name is checked. The first refusal had cleaned up its
  // own temporary file.
  WriteText(base::Join(dir(), "0003.tmp"), "");
  p = FromJ("dec-t");
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().Message().starts_with(
      "decision number 0003 is reserved but already being written in this working copy: "))
      << p.error().Message();
}

// Unlike `NextNumber`, claim files do not count here, so 0009.num is ignored. Once there is a
// commit, HEAD decides and the uncommitted 0008 is not seen; this repository has no origin/dev to
// be preferred over it.
TEST_F(PromoteTest, DevNumbersFromHeadElseTheFolder) {
  WriteDecision("0007-x.md", "0007");
  WriteText(base::Join(dir(), "0009.num"), "");
  EXPECT_EQ(internal::DevNumbers(Context::Background(), root()), std::vector<int>{7});  // no commit yet
  Git(root(), {"add", ".quorvel/decisions/0007-x.md"});
  Git(root(), {"commit", "-q", "-m", "one"});
  WriteDecision("0008-y.md", "0008");  // not committed
  EXPECT_EQ(internal::DevNumbers(Context::Background(), root()), std::vector<int>{7});
}

TEST_F(PromoteTest, PromoteTargetAndSameClone) {
  Git(root(), {"commit", "--allow-empty", "-q", "-m", "init"});
  // Before any worktree exists the main checkout is an ordinary target.
  EXPECT_EQ(*PromoteTarget(root(), ""), root());
  const std::string wt = tmp_.sub("wt");
  // Adding a linked worktree is what turns the main checkout into the shared one: the same call
  // that returned `root()` above is refused from here on. The empty commit gives the worktree
  // something to branch from.
  Git(root(), {"worktree", "add", "-q", wt});
  const std::string other = tmp_.sub("other");
  testing::GitInit(other);

  EXPECT_EQ(*PromoteTarget(root(), wt), wt);
  EXPECT_EQ(*PromoteTarget(wt, ""), wt);
  EXPECT_TRUE(SameClone(root(), wt));
  EXPECT_TRUE(SameClone(base::Join(wt, "."), wt));
  EXPECT_FALSE(SameClone(root(), other));

  auto shared = PromoteTarget(root(), " ");
  ASSERT_FALSE(shared.has_value());
  EXPECT_EQ(shared.error().Message(),
            "this session serves the shared checkout " + root() +
                ", which other worktrees branch from and nobody commits: pass worktree with the path of your own "
                "working copy, the decision file goes onto its branch; nothing was written");
  auto main = PromoteTarget(wt, root());
  ASSERT_FALSE(main.has_value());
  EXPECT_EQ(main.error().Message(),
            root() + " is the shared checkout, which nobody commits: name your own worktree; nothing was written");
  auto foreign = PromoteTarget(root(), other);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().Message(),
            "working copy " + other + " belongs to another repository than " + root() + "; nothing was written");
  auto away = PromoteTarget(root(), "/no/such/checkout");
  ASSERT_FALSE(away.has_value());
  EXPECT_TRUE(Is(away.error(), ErrNotOnThisMachine));
  EXPECT_EQ(away.error().Message(), "working copy is not on this machine: /no/such/checkout; nothing was written");
  // The temporary folder contains repositories but is not inside one, and git's search goes
  // upwards only.
  auto outside = PromoteTarget(root(), tmp_.path());
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().Message(),
            "working copy " + tmp_.path() + " is not inside a git repository; nothing was written");
}

// A single quote inside a value closes the quoting, is added within double quotes and reopens it.
// The reason keeps its outer spaces here, whereas a promoted file has them trimmed, and the blank
// role yields no option. The worktree path does not exist on this machine and is not checked, as
// it belongs to another one.
TEST_F(PromoteTest, RemoteCommandQuotesEveryValue) {
  journal::Event ev = DecisionEvent("dec-q", "Don't split the ledger", {"src/a b.go", "lib"});
  ev.Decision->Risks = "slower appends";
  ev.Decision->Role = " ";
  testing::Log(journal(), ev);
  auto cmd = RemoteCommand(journal(), "dec-q", "/work/it's");
  ASSERT_TRUE(cmd.has_value()) << cmd.error().Message();
  EXPECT_EQ(*cmd,
            "cd '/work/it'\"'\"'s' && node scripts/repo/decisions.mjs new 'Don'\"'\"'t split the ledger' "
            "--path 'src/a b.go' --path 'lib' --why '  one writer keeps lines whole  ' "
            "--rejected 'a second ledger, because appends would interleave' --cost 'slower appends' "
            "--journal-id 'dec-q'");
  auto missing = RemoteCommand(journal(), "nope", "/x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "no decision with id nope in the journal");
}

}  // namespace
}  // namespace qvl::decisions
