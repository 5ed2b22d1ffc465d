/*
 * Exercises flow pairs on real temporary folders: the exact text written, the rollback of a failed
 * save, the order and wording of issues, strict reading, and listing. Most tests start from
 * samplePair, a lawful pair, and spoil one thing, so the expected message can be traced to that
 * change. The Beneath tests add concurrent writers and symbolic links that stay inside or lead out
 * of the root. The last test replays a stored corpus through the fuzz entry point.
 */
#include "runner/internal/flows/flowfile/flowfile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"

// C linkage and the global namespace are needed for this declaration to match the entry point that
// libFuzzer calls.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::flowfile {
namespace {

// A contract of three steps: a shell step, a pure step with an example whose
// values look like other types, and a person's review.
constexpr std::string_view kContract = R"({"name": "triage", "blocks": [
  {"name": "fetch", "kind": "compute", "blade": "effect", "capabilities": ["shell.exec"],
   "out": [{"name": "log", "type": "string"}]},
  {"name": "label", "kind": "deterministic", "blade": "pure",
   "out": [{"name": "label", "type": "Label"}],
   "body": {"builtin": "const", "args": {"value": {"label": "3"}}},
   "tests": [{"name": "keeps text", "in": {}, "expect": {"label": "3", "flag": "true", "day": "2024-05-01"}}]},
  {"name": "review", "kind": "non-deterministic", "blade": "effect", "capabilities": ["human.review"],
   "in": [{"name": "log", "type": "string", "required": true}],
   "out": [{"name": "verdict", "type": "string"}]}
]})";

// Builds a lawful pair. The pure step "label" has no body in the run file because Check asks for
// one from effect steps alone. EXPECT is used since gtest's ASSERT macros need a function
// returning void.
Pair samplePair() {
  auto flow = schema::Parse(kContract);
  EXPECT_TRUE(flow) << flow.error().Message();
  Pair p{.Name = "triage", .Flow = *flow, .Run = {}};
  p.Run.Lanes.name = "here";
  p.Run.Lanes.lanes = {lane::Offer{.id = "shell.local", .effects = {"shell.exec"}},
                       lane::Offer{.id = "human", .effects = {"human.review"}}};
  // The values are picked to strain the writer: a command of two lines calls for a literal block,
  // and "yes", "true" and "2024-05-01" would change type if written without quotes.
  p.Run.Bodies["fetch"] = Body{.Lane = "shell.local", .Run = "echo one\necho two\n", .Cwd = "sub",
                               .Paths = {"src/a.go", "yes"}, .When = std::nullopt};
  p.Run.Bodies["review"] = Body{.Lane = "human", .Ask = "true", .Paths = {"2024-05-01"},
                                .When = When{.Step = "fetch", .Is = "ok"}};
  p.Run.Board["fetch"] = Spot{.X = 10, .Y = 2.5};
  p.Run.Board["review"] = Spot{.X = -3, .Y = 0};
  return p;
}

TEST(SaveLoad, PairReadsBackEqualInTheFixedOrder) {
  testutil::TempDir dir;
  const Pair pair = samplePair();
  ASSERT_TRUE(Check(pair).empty()) << base::Join(Check(pair), "\n");
  auto saved = Save(dir.path(), pair);
  ASSERT_TRUE(saved) << saved.error().Message();
  auto back = Load(dir.path(), "triage");
  ASSERT_TRUE(back) << back.error().Message();
  // Equality covers the whole pair; the next two lines name the values most likely to come back as
  // a boolean or a date.
  EXPECT_EQ(*back, pair);
  EXPECT_EQ(back->Run.Bodies.at("review").Ask, "true");
  EXPECT_EQ(back->Flow.blocks[1].tests[0].expect->at("day"), base::Json("2024-05-01"));

  auto run = base::ReadFile(dir.path() + "/triage.run.yaml");
  ASSERT_TRUE(run);
  // Lane, ask and when are listed keys and come in rank order. Paths is unlisted and so follows
  // them, and inside when both keys are unlisted, so "is" precedes "step" by byte order.
  const std::string want_review =
      "  review:\n    lane: human\n    ask: \"true\"\n    when:\n      is: ok\n      step: fetch\n"
      "    paths:\n      - \"2024-05-01\"\n";
  EXPECT_NE(run->find(want_review), std::string::npos) << *run;
  EXPECT_NE(run->find("    run: |\n      echo one\n      echo two\n    cwd: sub\n"), std::string::npos) << *run;
  EXPECT_TRUE(run->starts_with("lanes:\n  name: here\n  lanes:\n    - id: shell.local\n")) << *run;
  // Bodies ranks just before board in the key order.
  EXPECT_LT(run->find("bodies:"), run->find("board:"));
  auto contract = base::ReadFile(dir.path() + "/triage.flow.yaml");
  ASSERT_TRUE(contract);
  EXPECT_TRUE(contract->starts_with("name: triage\nblocks:\n  - name: fetch\n    kind: compute\n    blade: effect\n"))
      << *contract;
  EXPECT_NE(contract->find("label: \"3\""), std::string::npos) << *contract;
  EXPECT_NE(contract->find("flag: \"true\""), std::string::npos) << *contract;
  auto info = base::Stat(dir.path() + "/triage.run.yaml");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode & 0777, 0644u);
}

TEST(Save, FailedRunFileLeavesTheOlderContractByteForByte) {
  testutil::TempDir dir;
  // The trailing comment and the missing steps make this text differ from what the writer would
  // produce, so the comparison shows that the old bytes themselves are put back.
  const std::string older = "name: triage\nblocks: []\n# kept by hand\n";
  ASSERT_TRUE(base::WriteFileAtomic(dir.path() + "/triage.flow.yaml", older));
  // A folder where the run file goes makes its write fail.
  ASSERT_TRUE(base::MkdirAll(dir.path() + "/triage.run.yaml/x"));
  auto saved = Save(dir.path(), samplePair());
  ASSERT_FALSE(saved);
  auto now = base::ReadFile(dir.path() + "/triage.flow.yaml");
  ASSERT_TRUE(now);
  EXPECT_EQ(*now, older);

  // Without an older contract the new one is taken away again.
  testutil::TempDir fresh;
  // With no contract to restore, the rollback has to delete the one just written, or List would
  // show a flow whose save failed.
  ASSERT_TRUE(base::MkdirAll(fresh.path() + "/triage.run.yaml/x"));
  ASSERT_FALSE(Save(fresh.path(), samplePair()));
  EXPECT_FALSE(base::Exists(fresh.path() + "/triage.flow.yaml"));
}

TEST(Save, RefusesBadNamesAndUnlawfulPairsWritingNothing) {
  testutil::TempDir dir;
  Pair bad = samplePair();
  // A single capital breaks the name pattern while the pair's laws still hold, so the error is
  // about the name alone.
  bad.Name = "Triage";
  auto r = Save(dir.path(), bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), R"(flow name "Triage" must match ^[a-z0-9][a-z0-9-]*$)");
  Pair unlawful = samplePair();
  // The review body still waits on "fetch", which is no issue: when is checked against the
  // contract's steps, not against the bodies. That leaves exactly one broken law.
  unlawful.Run.Bodies.erase("fetch");
  r = Save(dir.path(), unlawful);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unlawful flow: fetch: effect step has no body in the run file");
  auto listed = List(dir.path());
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

TEST(Check, ReportsEveryBrokenLawOfABody) {
  struct Case {
    std::string name;
    std::string step;
    Body body;
    std::vector<std::string> want;
  };
  // Whole lists are compared, so both the order and the absence of further issues count. The ghost
  // case has a bad lane and a bad when as well, yet expects one line, because a body without a
  // step is not examined further.
  const std::vector<Case> cases = {
      {"step outside the contract", "ghost", Body{.Lane = "nowhere", .When = When{.Step = "x", .Is = "OK"}},
       {"ghost: body has no step in the contract"}},
      {"unknown lane and empty shell command", "fetch", Body{.Lane = "shell.far", .Run = "  "},
       {R"(fetch: lane "shell.far" is not in the lane table)", R"(fetch: lane "shell.far" needs a command in run)"}},
      {"when in capitals and on a missing step", "fetch",
       Body{.Lane = "shell.local", .Run = "true", .When = When{.Step = "later", .Is = "OK"}},
       {R"(fetch: when names step "later", which is not in the flow)", R"(fetch: when is "OK" (ok, failed))"}},
      {"lawful guide", "fetch", Body{.Lane = "navigate", .Say = "look here", .Until = "ack"}, {}},
      {"guide with an ask", "fetch", Body{.Lane = "navigate", .Ask = "a", .Say = "look here", .Until = "ack"},
       {R"(fetch: lane "navigate" takes no ask: a guide speaks in say)"}},
      {"guide faults in order", "fetch", Body{.Lane = "navigate", .Run = "x", .Cwd = "y", .Agent = "z", .Until = "Tap"},
       {R"(fetch: lane "navigate" needs something to say)", R"(fetch: until is "Tap" (ack, click))",
        R"(fetch: lane "navigate" takes no run: a guide shows a place, it does not execute)",
        R"(fetch: lane "navigate" takes no cwd: a guide shows a place, it does not execute)",
        R"(fetch: lane "navigate" takes no agent: a guide leads a person, not an agent)"}},
      {"click without a target", "fetch", Body{.Lane = "navigate", .Say = "s", .Until = " click "},
       {"fetch: until is click, but at names nothing to click"}},
  };
  for (const Case& c : cases) {
    Pair p = samplePair();
    // Added to the table so that the guide cases are not also reported for an unknown lane.
    p.Run.Lanes.lanes.push_back(lane::Offer{.id = "navigate", .effects = {"ui.guide"}});
    p.Run.Bodies.erase("fetch");
    p.Run.Bodies[c.step] = c.body;
    std::vector<std::string> want = c.want;
    // The fetch body was erased above; a case that puts its body under another step leaves that
    // effect step bare, which Check reports last.
    if (c.step != "fetch") want.push_back("fetch: effect step has no body in the run file");
    EXPECT_EQ(Check(p), want) << c.name;
  }
  // The flow's and the lane table's own laws come first.
  Pair p = samplePair();
  // One fault in each of the two inner validators. The bodies stay lawful, and fetch, no longer an
  // effect step, still has its body, so no later issue follows and the lane table's is the last.
  p.Run.Lanes.prefer = "fast";
  p.Flow.blocks[0].blade = "sideways";
  auto issues = Check(p);
  ASSERT_GE(issues.size(), 2u);
  EXPECT_NE(issues[0].find("sideways"), std::string::npos) << issues[0];
  EXPECT_TRUE(issues.back().starts_with("lane table: ")) << issues.back();
}

TEST(Load, MissingRunFileGivesEmptyMapsAndUnknownKeysAreRefused) {
  testutil::TempDir dir;
  ASSERT_TRUE(Save(dir.path(), samplePair()));
  ASSERT_TRUE(base::Remove(dir.path() + "/triage.run.yaml"));
  auto bare = Load(dir.path(), "triage");
  ASSERT_TRUE(bare) << bare.error().Message();
  EXPECT_TRUE(bare->Run.Bodies.empty());
  EXPECT_TRUE(bare->Run.Lanes.lanes.empty());
  // Loading succeeded although the pair is unlawful: laws are reported by Check, not by Load. The
  // list follows the contract's order and leaves out the pure step.
  EXPECT_EQ(Check(*bare), (std::vector<std::string>{"fetch: effect step has no body in the run file",
                                                      "review: effect step has no body in the run file"}));

  auto missing = Load(dir.path(), "other");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("contract: ")) << missing.error().Message();
  // The cause must survive the added prefix, since callers tell a missing flow from a broken one
  // by it.
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  // Refused for its name before a path is built from it.
  EXPECT_FALSE(Load(dir.path(), "../triage"));

  // An unknown key inside a body, one level below the maps; the next cases try one at the top
  // level and one in the lane table, whose error keeps its own opening words.
  ASSERT_TRUE(base::WriteFileAtomic(dir.path() + "/triage.run.yaml", "bodies:\n  fetch:\n    lane: x\n    prompt: y\n"));
  auto unknown = Load(dir.path(), "triage");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Message().starts_with("run file does not parse: ")) << unknown.error().Message();
  EXPECT_NE(unknown.error().Message().find("prompt"), std::string::npos);
  auto top = ParseRun("lanes: {}\nsteps: {}\n");
  ASSERT_FALSE(top);
  EXPECT_TRUE(top.error().Message().starts_with("run file does not parse: "));
  auto table = ParseRun("lanes: {lanes: [{id: a, colour: red}]}\n");
  ASSERT_FALSE(table);
  EXPECT_TRUE(table.error().Message().starts_with("lane table does not parse")) << table.error().Message();
  // An unquoted date stands where a number belongs and must not be turned into one.
  auto stamp = ParseRun("board: {a: {x: 2024-01-01, y: 1}}\n");
  EXPECT_FALSE(stamp);
}

TEST(List, KeepsLawfulStemsInFileNameOrder) {
  testutil::TempDir dir;
  auto none = List(dir.path() + "/absent");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  for (const char* name : {"b.flow.yaml", "b-2.flow.yaml", "a.flow.yaml", ".flow.yaml", "Up.flow.yaml",
                           "under_score.flow.yaml", "c.run.yaml", "d.flow.yml"}) {
    // The content is no valid contract, which shows that listing goes by name alone.
    ASSERT_TRUE(base::WriteFileAtomic(dir.path() + "/" + name, "x"));
  }
  // A folder with a perfect contract name must still be left out.
  ASSERT_TRUE(base::MkdirAll(dir.path() + "/e.flow.yaml"));
  auto names = List(dir.path());
  ASSERT_TRUE(names);
  // "b-2" comes before "b" because whole file names are sorted and '-' is lower than '.'.
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b-2", "b"}));
}

// Writers of one flow at once, in threads or in processes of their own
// (the runner and an agent's order tools), never leave one writer's
// contract beside another's run file: what is read back is one writer's
// pair whole.
TEST(Beneath, PairsSavedAtOnceAreNeverMixed) {
  constexpr int kWriters = 24;
  testutil::TempDir root;
  const std::string rel = ".quorvel/flows";
  std::vector<Pair> pairs;
  for (int i = 0; i < kWriters; ++i) {
    std::string text(kContract);
    const std::string label = R"("label": "3")";
    // The text occurs twice, in the constant's value and in the example that expects it. Both
    // change to the writer's number, so the step and its example still agree; writer 5 gets "w5"
    // in both.
    for (size_t at = text.find(label); at != std::string::npos; at = text.find(label, at + 1)) {
      text.replace(at, label.size(), R"("label": "w)" + std::to_string(i) + R"(")");
    }
    auto flow = schema::Parse(text);
    ASSERT_TRUE(flow) << flow.error().Message();
    Pair p = samplePair();
    p.Flow = *flow;
    // The writer's number now stands in the contract and in the run file, so a pair made of two
    // writers' files equals none of the 24.
    p.Run.Bodies["fetch"].Run = "echo " + std::to_string(i) + "\n";
    pairs.push_back(std::move(p));
  }
  // Which writer renames last is up to the scheduler: many rounds, so that
  // a mix is met whenever the writers are not kept apart.
  for (int round = 0; round < 20; ++round) {
    // One slot per writer, so the threads share no element. The results are checked on the test's
    // own thread afterwards.
    std::vector<Result<>> saved(kWriters);
    testutil::AllAtOnce(kWriters, [&](int i) {
      saved[i] = SaveBeneath(root.path(), rel, pairs[i]);
    });
    for (const auto& r : saved) ASSERT_TRUE(r) << r.error().Message();
    auto back = LoadBeneath(root.path(), rel, "triage");
    ASSERT_TRUE(back) << back.error().Message();
    // Any writer may win; what counts is that contract and run file come from the same one.
    ASSERT_TRUE(std::find(pairs.begin(), pairs.end(), *back) != pairs.end())
        << "round " << round << ": the contract of one writer and the run file of another: "
        << back->Run.Bodies.at("fetch").Run;
  }
}

// Beneath a working copy: pairs are written, read and listed under its
// root, links that stay inside are followed, and a link that leads out (at
// the folder or at a file) is refused with nothing outside read or written.
TEST(Beneath, PairsStayInsideTheWorkingCopy) {
  testutil::TempDir root;
  testutil::TempDir outside;
  const std::string rel = ".quorvel/flows";
  auto saved = SaveBeneath(root.path(), rel, samplePair());
  ASSERT_TRUE(saved) << saved.error().Message();
  auto back = LoadBeneath(root.path(), rel, "triage");
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, samplePair());
  // The fallback is empty here and non-empty in the next check, so in both an error shows up as a
  // failure instead of passing for the expected list.
  EXPECT_EQ(ListBeneath(root.path(), rel).value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"triage"}));
  EXPECT_TRUE(ListBeneath(root.path(), ".quorvel/none").value_or(std::vector<std::string>{"x"}).empty());
  // A missing folder lists nothing, but loading from it is an error, as the flow was asked for by
  // name.
  auto absent = LoadBeneath(root.path(), ".quorvel/none", "triage");
  ASSERT_FALSE(absent);
  EXPECT_TRUE(Is(absent.error(), ErrNotExist)) << absent.error().Message();

  // A contract that is a link to a file outside: refused, never read.
  const std::string secret = outside.path() + "/secret.flow.yaml";
  // The outside file is a copy of a valid contract, so a refusal cannot come from parsing: had the
  // link been followed, the load would have worked.
  ASSERT_TRUE(base::WriteFileAtomic(secret, base::ReadFile(root.path() + "/" + rel + "/triage.flow.yaml").value()));
  ASSERT_EQ(::symlink(secret.c_str(), (root.path() + "/" + rel + "/out.flow.yaml").c_str()), 0);
  auto out = LoadBeneath(root.path(), rel, "out");
  ASSERT_FALSE(out);
  EXPECT_TRUE(Is(out.error(), base::ErrOutsideRoot)) << out.error().Message();
  // The message names the path relative to the root, not where the link leads.
  EXPECT_EQ(out.error().Message(), R"(contract: open ".quorvel/flows/out.flow.yaml": path escapes from parent)");
  // A run file that leads out is refused too.
  const std::string run_file = root.path() + "/" + rel + "/triage.run.yaml";
  // symlink fails when the name is taken, so the link is made under another name and renamed over
  // the run file.
  ASSERT_EQ(::symlink(secret.c_str(), (run_file + ".tmp").c_str()), 0);
  ASSERT_TRUE(base::Rename(run_file + ".tmp", run_file));
  auto run_out = LoadBeneath(root.path(), rel, "triage");
  // A refused run file must not pass for a missing one, which would load as an empty run.
  ASSERT_FALSE(run_out);
  EXPECT_TRUE(Is(run_out.error(), base::ErrOutsideRoot)) << run_out.error().Message();
  // Saving over it is refused by name: the link is neither followed out nor
  // cut, the file outside keeps its bytes and the contract its own.
  const std::string before = base::ReadFile(secret).value();
  const std::string contract_before = base::ReadFile(root.path() + "/" + rel + "/triage.flow.yaml").value();
  auto over = SaveBeneath(root.path(), rel, samplePair());
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), base::ErrOutsideRoot)) << over.error().Message();
  EXPECT_TRUE(base::Contains(over.error().Message(), "triage.run.yaml: it is a link that leads out of"))
      << over.error().Message();
  EXPECT_EQ(base::ReadFile(secret).value(), before);
  EXPECT_TRUE(base::Lstat(run_file).value_or(base::FileInfo{}).is_symlink);
  // The contract is written ahead of the run file, so by the time the link is refused the rollback
  // has run; the contract has to read as it did before.
  EXPECT_EQ(base::ReadFile(root.path() + "/" + rel + "/triage.flow.yaml").value(), contract_before);
  // Nor is a run file that is a link into the repository's own .git: its
  // text never lands in git's config.
  ASSERT_TRUE(base::MkdirAll(root.path() + "/.git", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(root.path() + "/.git/config", "[core]\n"));
  ASSERT_TRUE(base::Remove(run_file));
  // The target is relative to the link's folder, two levels below the root, so it stays inside the
  // working copy. It is the predicate for .git segments handed to the write that refuses it,
  // reported with the same error as a link leading out.
  ASSERT_EQ(::symlink("../../.git/config", run_file.c_str()), 0);
  auto into_git = SaveBeneath(root.path(), rel, samplePair());
  ASSERT_FALSE(into_git);
  EXPECT_TRUE(Is(into_git.error(), base::ErrOutsideRoot)) << into_git.error().Message();
  EXPECT_EQ(base::ReadFile(root.path() + "/.git/config").value_or(""), "[core]\n");
  EXPECT_TRUE(base::Lstat(run_file).value_or(base::FileInfo{}).is_symlink);
  // With the link gone the save works again, which shows that the refusals left no lock or
  // half-made state in the way. It also restores the regular files used below.
  ASSERT_TRUE(base::Remove(run_file));
  ASSERT_TRUE(SaveBeneath(root.path(), rel, samplePair()));
  EXPECT_TRUE(LoadBeneath(root.path(), rel, "triage"));
  // A link inside the working copy is followed.
  ASSERT_TRUE(base::WriteFileAtomic(root.path() + "/kept.flow.yaml",
                                    base::ReadFile(root.path() + "/" + rel + "/triage.flow.yaml").value()));
  // Resolved from the flows folder, this leads to kept.flow.yaml in the root itself.
  ASSERT_EQ(::symlink("../../kept.flow.yaml", (root.path() + "/" + rel + "/kept.flow.yaml").c_str()), 0);
  EXPECT_TRUE(LoadBeneath(root.path(), rel, "kept")) << LoadBeneath(root.path(), rel, "kept").error().Message();
  // Saving it writes through the link: the link stays, the file it names
  // gets the flow and keeps its mode and owner.
  const std::string written = base::ReadFile(root.path() + "/" + rel + "/triage.flow.yaml").value();
  // Mode 0600 differs from the 0644 that SaveBeneath passes, and the first line is one the writer
  // does not produce, so both a kept mode and replaced content can be seen.
  ASSERT_TRUE(base::WriteFileAtomic(root.path() + "/kept.flow.yaml", "# mine\n" + written, 0600));
  // Giving a file to another owner takes root, so ownership is tested only when running as root.
  if (::geteuid() == 0) ASSERT_EQ(::chown((root.path() + "/kept.flow.yaml").c_str(), 4321, 4322), 0);
  Pair kept = samplePair();
  // The pair's name picks the file names, while the contract inside still says "triage". That is
  // why the expected bytes below are those of the triage contract.
  kept.Name = "kept";
  ASSERT_TRUE(SaveBeneath(root.path(), rel, kept));
  EXPECT_TRUE(base::Lstat(root.path() + "/" + rel + "/kept.flow.yaml").value_or(base::FileInfo{}).is_symlink);
  EXPECT_EQ(base::ReadFile(root.path() + "/kept.flow.yaml").value_or(""), written);
  struct stat st{};
  ASSERT_EQ(::stat((root.path() + "/kept.flow.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }

  // The folder itself a link to an outside folder: nothing listed, read or
  // written there.
  testutil::TempDir linked;
  ASSERT_TRUE(base::MkdirAll(linked.path() + "/.quorvel", 0755));
  ASSERT_EQ(::symlink(outside.path().c_str(), (linked.path() + "/.quorvel/flows").c_str()), 0);
  auto list = ListBeneath(linked.path(), rel);
  ASSERT_FALSE(list);
  EXPECT_TRUE(Is(list.error(), base::ErrOutsideRoot)) << list.error().Message();
  // The linked folder does hold a loadable secret.flow.yaml, so this would succeed if the folder
  // link were followed.
  EXPECT_FALSE(LoadBeneath(linked.path(), rel, "secret"));
  Pair deploy = samplePair();
  deploy.Name = "deploy";
  auto put = SaveBeneath(linked.path(), rel, deploy);
  ASSERT_FALSE(put);
  EXPECT_TRUE(Is(put.error(), base::ErrOutsideRoot)) << put.error().Message();
  // Neither file may appear in the outside folder; the refusal has to come before the first write.
  EXPECT_FALSE(base::Stat(outside.path() + "/deploy.flow.yaml"));
  EXPECT_FALSE(base::Stat(outside.path() + "/deploy.run.yaml"));
}

// Runs stored inputs through the fuzz entry point as an ordinary test, so they are tried without a
// fuzzing build.
TEST(FlowfileFuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/flowfile", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::flowfile
