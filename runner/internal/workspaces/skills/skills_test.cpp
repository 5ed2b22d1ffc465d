/*
 * Exercises the skills library on real folders in a temporary directory: parsing, listing,
 * reading, planning and writing. The fixture gives each test its own workspace and home, Put lays
 * files down in them, and the library is then called with the two roots, so the disk is the only
 * state that calls share. Expected ids, notes and refusals are compared word for word, so
 * rewording a message in the library means changing it here too. The later tests hold Write to its
 * digest rule: a write lands only if the file is still what the caller read.
 */
#include "runner/internal/workspaces/skills/skills.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"

// The entry point that libFuzzer calls by this unmangled name, hence the C linkage. It is declared
// by hand, so the test binary links only if the fuzz target is built into it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::skills {
namespace {

// Builds a SKILL.md that passes every content check by default. The values go into the YAML
// unquoted, so a name or description containing a line break or a colon and a space would change
// what the frontmatter means. The default body is not blank; pass a blank one to get a skill
// without instructions.
std::string skillText(std::string_view name, std::string_view description, std::string_view body = "Do it.\n") {
  return fmt::format("---\nname: {}\ndescription: {}\n---\n{}", name, description, body);
}

// The workspace and the home folder are siblings under one temporary folder, so a test can put
// files beside them that lie outside both roots. tmp must stay declared first, because the
// initializers of ws and home call it.
struct SkillsTest : ::testing::Test {
  testutil::TempDir tmp{"skills-"};
  std::string ws = tmp.sub("ws");
  std::string home = tmp.sub("home");

  // A failed assertion here keeps the test body from running, so no test works on folders that do
  // not exist.
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(ws));
    ASSERT_TRUE(base::MkdirAll(home));
  }
  // Creates the parent folders on the way. The assertions need a void function and return only
  // from Put: a failed Put marks the test failed, but the test itself goes on.
  void Put(const std::string& root, const std::string& rel, std::string_view text) {
    ASSERT_TRUE(base::MkdirAll(base::Dir(base::Join(root, rel))));
    ASSERT_TRUE(base::WriteFileAtomic(base::Join(root, rel), text));
  }
  // The ids in the order List returns them. The truncated flag is not asked for, so a test that
  // cares about the bound has to call List itself.
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& s : List(ws, home)) out.push_back(s.ID);
    return out;
  }
};

// Problems are compared as a whole list, so their order counts: trouble with the frontmatter
// itself comes first, then the missing name, then the missing description.
TEST(ParseFront, ProblemsInOrder) {
  struct Case {
    std::string text;
    std::string name;
    std::string description;
    std::vector<std::string> problems;
    bool body;
  };
  // Some edges these rows fix: CRLF line ends are accepted and a body of only a CRLF counts as
  // blank; the folded description gives "two lines" with no line break at its end; and an unclosed
  // frontmatter yields no name even though it has a "name: a" line.
  const std::vector<Case> cases = {
      {"---\nname: a\ndescription: b\n---\nx\n", "a", "b", {}, true},
      {"---\r\nname: a\r\ndescription: b\r\n---\r\n\r\n", "a", "b", {}, false},
      {"---\nname: a\ndescription: >\n  two\n  lines\n---\nx", "a", "two lines", {}, true},
      {"---\ndescription: b\n---\nx\n", "", "b", {"no name in frontmatter: the folder name is used"}, true},
      {"---\nname: a\n---\nx\n", "a", "", {"no description: an agent cannot tell when to use this skill"}, true},
      {"# title\n", "", "",
       {"no frontmatter: the file must start with ---", "no name in frontmatter: the folder name is used",
        "no description: an agent cannot tell when to use this skill"},
       true},
      {"---\nname: a\n", "", "",
       {"frontmatter is not closed with ---", "no name in frontmatter: the folder name is used",
        "no description: an agent cannot tell when to use this skill"},
       false},
      // A frontmatter that is not YAML reads as naming nothing.
      {"---\n[unclosed\n---\nx\n", "", "",
       {"no name in frontmatter: the folder name is used", "no description: an agent cannot tell when to use this skill"},
       true},
  };
  // The checks do not stop the loop, and each prints the case's text, so one run shows every row
  // that fails.
  for (const auto& c : cases) {
    Front f = ParseFront(c.text);
    EXPECT_EQ(f.name, c.name) << c.text;
    EXPECT_EQ(f.description, c.description) << c.text;
    EXPECT_EQ(f.problems, c.problems) << c.text;
    EXPECT_EQ(f.hasBody, c.body) << c.text;
  }
}

// Twelve skills are laid down and seven are expected. The five left out are one in a hidden plugin
// folder, one under node_modules, one nested too deep, one in a switched-off plugin and, checked
// below, none from a plugin installed outside the home folder.
TEST_F(SkillsTest, ListsEverySourceInOrder) {
  Put(ws, ".claude/skills/deploy/SKILL.md", skillText("deploy", "Ships it."));
  Put(ws, ".claude/skills/deploy/scripts/run.sh", "echo\n");
  Put(ws, ".agents/skills/group/review/SKILL.md", skillText("review", "Reviews."));
  Put(ws, "skills/nofront/SKILL.md", "just text\n");
  Put(ws, "plugins/tools/skills/lint/SKILL.md", skillText("lint", "Lints."));
  Put(ws, "plugins/.hidden/skills/gone/SKILL.md", skillText("gone", "x"));
  Put(ws, ".claude/skills/node_modules/dep/SKILL.md", skillText("dep", "x"));
  // Five levels below the skills folder (a, b, c, d, deep) is one too many; the next line's four
  // levels (a, b, c, four) is the deepest that is still found.
  Put(ws, ".claude/skills/a/b/c/d/deep/SKILL.md", skillText("deep", "too deep"));
  Put(ws, ".claude/skills/a/b/c/four/SKILL.md", skillText("four", "four levels"));
  Put(home, ".claude/skills/mine/SKILL.md", skillText("mine", "Mine."));
  Put(home, ".claude/plugins/cache/kit/skills/kitted/SKILL.md", skillText("kitted", "From a plugin."));
  Put(home, ".claude/plugins/cache/off/skills/offed/SKILL.md", skillText("offed", "Switched off."));
  // A plugin can have several installs: kit's first path leads nowhere and its second is the one
  // found. The path of out@m lies outside the home folder and adds nothing to the list. Doubled
  // braces are literal ones for fmt, and {0} is the home folder, used twice.
  Put(home, ".claude/plugins/installed_plugins.json",
      fmt::format(R"({{"version":2,"plugins":{{"kit@market":[{{"installPath":"/nowhere"}},{{"installPath":"{0}/.claude/plugins/cache/kit"}}],)"
                  R"("off@market":[{{"installPath":"{0}/.claude/plugins/cache/off"}}],"out@m":[{{"installPath":"/etc"}}]}}}})",
                  home));
  // The switch is looked up by the same "name@market" key as the install record. off@market is
  // installed and its skill is on disk, so only this false keeps it out.
  Put(home, ".claude/settings.json", R"({"enabledPlugins":{"off@market":false,"kit@market":true}})");

  auto list = List(ws, home);
  std::vector<std::string> got;
  for (const auto& s : list) got.push_back(s.ID + " " + s.Path);
  // Sorted by skill name, not by id or source, which is why a user skill stands between plugin and
  // project ones. The positions used below depend on this order.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "project:deploy .claude/skills/deploy/SKILL.md",
                     "project:four .claude/skills/a/b/c/four/SKILL.md",
                     "plugin:kit/kitted ~/.claude/plugins/cache/kit/skills/kitted/SKILL.md",
                     "plugin:tools/lint plugins/tools/skills/lint/SKILL.md",
                     "user:mine ~/.claude/skills/mine/SKILL.md",
                     "project:nofront skills/nofront/SKILL.md",
                     "project:review .agents/skills/group/review/SKILL.md",
                 }));
  const Skill& deploy = list[0];
  EXPECT_EQ(deploy.From, "project");
  EXPECT_EQ(deploy.Description, "Ships it.");
  EXPECT_EQ(deploy.Digest, "sha256:" + base::Sha256Hex(skillText("deploy", "Ships it.")));
  // Compared as bytes, so the order of the keys is fixed as well. The empty plugin, nested,
  // shadowed and notes are left out of the reply, and the real folder is not in it.
  EXPECT_EQ(base::Marshal(ToJSON(deploy)),
            R"({"id":"project:deploy","name":"deploy","description":"Ships it.","from":"project",)"
            R"("path":".claude/skills/deploy/SKILL.md","digest":")" + deploy.Digest + R"("})");
  // Nested is what lies between the skills folder and the skill's own folder:
  // .claude/skills/a/b/c/four gives "a/b/c".
  EXPECT_EQ(list[1].Nested, "a/b/c");
  // Plugin keeps the full key from the install record, while the id of the same skill carries only
  // "kit".
  EXPECT_EQ(list[2].Plugin, "kit@market");
  EXPECT_EQ(list[2].From, "plugin");
  EXPECT_EQ(list[5].Notes, (std::vector<std::string>{"no frontmatter: the file must start with ---",
                                                     "no name in frontmatter: the folder name is used",
                                                     "no description: an agent cannot tell when to use this skill"}));
  EXPECT_EQ(list[6].Nested, "group");
}

TEST_F(SkillsTest, SameNamesFoldOrNote) {
  Put(ws, ".claude/skills/deploy/SKILL.md", skillText("deploy", "One."));
  // The same content elsewhere counts once.
  Put(home, ".claude/skills/deploy/SKILL.md", skillText("deploy", "One."));
  // A nested skill of the same name and other content folds into the first.
  Put(ws, ".agents/skills/more/deploy/SKILL.md", skillText("deploy", "Nested."));
  // A plain one of the same name and other content stays, with notes both ways.
  Put(ws, "skills/deploy/SKILL.md", skillText("deploy", "Other."));
  // Five files would be too simple a count: four were written and two entries remain. The home
  // copy vanishes without a trace since its digest is the same, and the nested one survives only
  // as a path in Shadowed. The plain .claude skill leads although .agents sorts before it, so
  // nesting weighs more than path order here.
  auto list = List(ws, home);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, "project:deploy");
  EXPECT_EQ(list[0].Shadowed, (std::vector<std::string>{".agents/skills/more/deploy/SKILL.md"}));
  EXPECT_EQ(list[0].Notes, (std::vector<std::string>{"same name as skills/deploy/SKILL.md with different content"}));
  // Ids must stay unique for ReadFile to pick one skill, so the second entry of the name gets a
  // suffix telling where it lives.
  EXPECT_EQ(list[1].ID, "project:deploy@skills");
  EXPECT_EQ(list[1].Notes, (std::vector<std::string>{"same name as .claude/skills/deploy/SKILL.md with different content"}));
}

TEST_F(SkillsTest, LinksOutAndLoopsAreNotFollowed) {
  // Placed beside the workspace, so the skill is real and readable, and only the rule about links
  // leading out keeps it off the list.
  Put(tmp.path(), "outside/stolen/SKILL.md", skillText("stolen", "Outside the workspace."));
  Put(ws, ".claude/skills/real/SKILL.md", skillText("real", "Inside."));
  ASSERT_TRUE(base::MkdirAll(base::Join(ws, "skills")));
  ASSERT_EQ(::symlink(tmp.sub("outside").c_str(), base::Join(ws, "skills/out").c_str()), 0);
  // A link back into the tree is one folder reached twice.
  ASSERT_EQ(::symlink("../.claude/skills", base::Join(ws, "skills/again").c_str()), 0);
  // The link names its own folder, so a walk that did not recognise folders it had already entered
  // would go loop/loop/loop until a bound stopped it.
  ASSERT_EQ(::symlink(".", base::Join(ws, ".claude/skills/loop").c_str()), 0);
  EXPECT_EQ(ids(), (std::vector<std::string>{"project:real"}));
}

TEST_F(SkillsTest, ReadFileAndFolder) {
  Put(ws, ".claude/skills/deploy/SKILL.md", skillText("deploy", "Ships."));
  Put(ws, ".claude/skills/deploy/ref/notes.md", "notes\n");
  Put(ws, ".claude/skills/deploy/.hidden", "h\n");
  Put(ws, ".claude/skills/deploy/node_modules/x.js", "x\n");
  // Ten bytes over the limit: the read below must give 65536 of the 65546 bytes and set truncated.
  Put(ws, ".claude/skills/deploy/big.txt", std::string(kReadLimit + 10, 'a'));
  Put(ws, "secret.txt", "no\n");
  // Three levels up from the skill's folder is the workspace, so the target is inside the
  // workspace but outside the skill. ReadFile must refuse it all the same: its boundary is the
  // skill's folder.
  ASSERT_EQ(::symlink("../../../secret.txt", base::Join(ws, ".claude/skills/deploy/leak").c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here. A
  // blocking open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(base::Join(ws, ".claude/skills/deploy/fifo").c_str(), 0644), 0);

  auto md = ReadFile(ws, home, "project:deploy", "");
  ASSERT_TRUE(md) << md.error().Message();
  EXPECT_EQ(md->content, skillText("deploy", "Ships."));
  EXPECT_FALSE(md->truncated);

  auto big = ReadFile(ws, home, "project:deploy", "big.txt");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->content.size(), kReadLimit);
  EXPECT_TRUE(big->truncated);

  struct Case {
    std::string id, file;
    const Sentinel* want;
  };
  // ErrOutside covers paths that climb, absolute paths, any backslash and links that lead out.
  // ErrNoFile is for paths that stay inside but name nothing, a folder or something that is not a
  // regular file.
  const std::vector<Case> cases = {
      {"project:nope", "", &ErrNotFound},
      {"project:deploy", "../../../secret.txt", &ErrOutside},
      {"project:deploy", "/etc/passwd", &ErrOutside},
      {"project:deploy", "ref\\notes.md", &ErrOutside},
      {"project:deploy", "leak", &ErrOutside},
      {"project:deploy", "missing.md", &ErrNoFile},
      {"project:deploy", "ref", &ErrNoFile},
      {"project:deploy", "fifo", &ErrNoFile},
  };
  for (const auto& c : cases) {
    auto r = ReadFile(ws, home, c.id, c.file);
    ASSERT_FALSE(r) << c.file;
    EXPECT_TRUE(Is(r.error(), *c.want)) << c.file << ": " << r.error().Message();
  }

  Listing l = Folder(ws, home, "project:deploy");
  EXPECT_TRUE(l.found);
  EXPECT_FALSE(l.truncated);
  std::vector<std::string> files;
  for (const auto& f : l.files) files.push_back(f.Path);
  // The hidden file, node_modules, the link and the FIFO are left out. Names sort by byte, so the
  // capital S comes before "big.txt", which is listed whatever its size.
  EXPECT_EQ(files, (std::vector<std::string>{"SKILL.md", "big.txt", "ref/notes.md"}));
  EXPECT_FALSE(Folder(ws, home, "project:nope").found);
}

// A workspace whose skill folders hold more folders than one listing looks
// into: the list may stop short, but a look for one skill, and the check
// that a new skill's name is free, still find a skill past that point.
TEST_F(SkillsTest, LookupsFindASkillPastTheFolderBound) {
  const std::string pile = base::Join(ws, ".claude/skills/pile");
  ASSERT_TRUE(base::MkdirAll(pile));
  // The count has to exceed the number of folders one listing looks into; if that bound is raised
  // past it, the check on cut below fails.
  for (int i = 0; i < 5100; ++i) ASSERT_EQ(::mkdir(base::Join(pile, fmt::format("d{}", i)).c_str(), 0755), 0);
  Put(ws, ".agents/skills/deploy/SKILL.md", skillText("deploy", "Ships."));

  // ReadFile and Folder look the skill up alike.
  auto md = ReadFile(ws, home, "project:deploy", "");
  ASSERT_TRUE(md) << md.error().Message();
  EXPECT_EQ(md->content, skillText("deploy", "Ships."));
  // The path this plan would write, .claude/skills/deploy, is free. The refusal comes from the
  // skill of that name under .agents, which the check must find even though the list may stop
  // before it.
  EXPECT_EQ(Plan(ws, home, {.where = "project", .name = "deploy", .content = skillText("deploy", "Here.")}).Refusal,
            "a skill named deploy already exists at .agents/skills/deploy/SKILL.md: pick another name or change that "
            "one");
  // The list itself stops at its bound, and says so.
  bool cut = false;
  (void)List(ws, home, &cut);
  EXPECT_TRUE(cut);
  Put(ws, ".claude/skills/small/SKILL.md", skillText("small", "Tiny."));
  // Moves the pile out of every folder that is searched for skills, so the walk no longer spends
  // its bound on it.
  ASSERT_EQ(::rename(pile.c_str(), base::Join(ws, "pile-aside").c_str()), 0);
  // Set to true beforehand so that the last check proves List writes false when it finishes, and
  // does not merely leave the flag alone.
  cut = true;
  EXPECT_EQ(ids(), (std::vector<std::string>{"project:deploy", "project:small"}));
  (void)List(ws, home, &cut);
  EXPECT_FALSE(cut);
}

// A skill folder with more entries than the listing looks at: the files it
// did not reach are not passed off as absent.
TEST_F(SkillsTest, FolderListingPastItsEntryBoundSaysItWasCut) {
  Put(ws, ".claude/skills/deploy/SKILL.md", skillText("deploy", "Ships."));
  const std::string data = base::Join(ws, ".claude/skills/deploy/data");
  ASSERT_TRUE(base::MkdirAll(data));
  // Links that lead nowhere: entries to look at that hold no file.
  for (int i = 0; i < 20000; ++i) ASSERT_EQ(::symlink("gone", base::Join(data, fmt::format("a{}", i)).c_str()), 0);
  for (int i = 0; i < 100; ++i) Put(ws, fmt::format(".claude/skills/deploy/data/f{}.txt", i), "x\n");

  Listing l = Folder(ws, home, "project:deploy");
  ASSERT_TRUE(l.found);
  // SKILL.md and the hundred files, unless the listing says it was cut.
  EXPECT_TRUE(l.truncated || l.files.size() == 101) << l.files.size();
  // Together with the check before it this demands truncated: with fewer than 101 files, the other
  // half of that condition cannot hold. Alone, the first check would also pass if the bound were
  // never reached.
  EXPECT_LT(l.files.size(), 101u) << "the bound was not reached: the fixture no longer tests it";
}

TEST_F(SkillsTest, PlanRefusals) {
  Put(ws, ".agents/skills/taken/SKILL.md", skillText("taken", "Elsewhere."));
  struct Case {
    WriteRequest req;
    std::string ws, home, refusal;
  };
  const std::string good = skillText("fresh", "New.");
  // Several rows break more than one rule and so fix the order of the checks. "Fresh", "-x" and
  // the 65 letters also differ from the frontmatter's "fresh", yet the name rule is reported;
  // blank content is called empty, not lacking a frontmatter; and "plain" reports only the first
  // of its problems.
  const std::vector<Case> cases = {
      {{.where = "team", .name = "fresh", .content = good}, ws, home, "where must be project or user"},
      {{.where = "project", .name = "fresh", .content = good}, "", home, "there is no project to write the skill into"},
      {{.where = "user", .name = "fresh", .content = good}, ws, "", "the home folder is not available on this machine"},
      {{.where = "project", .name = "Fresh", .content = good}, ws, home,
       "name must be lowercase letters, digits and dashes, starting with a letter or digit, 1 to 64 characters"},
      {{.where = "project", .name = "-x", .content = good}, ws, home,
       "name must be lowercase letters, digits and dashes, starting with a letter or digit, 1 to 64 characters"},
      {{.where = "project", .name = std::string(65, 'a'), .content = good}, ws, home,
       "name must be lowercase letters, digits and dashes, starting with a letter or digit, 1 to 64 characters"},
      {{.where = "project", .name = "fresh", .content = " \n"}, ws, home, "the skill is empty"},
      {{.where = "project", .name = "fresh", .content = good + std::string(kReadLimit, 'x')}, ws, home,
       "the skill is larger than 64 KiB"},
      {{.where = "project", .name = "fresh", .content = "plain\n"}, ws, home, "no frontmatter: the file must start with ---"},
      {{.where = "project", .name = "fresh", .content = skillText("other", "x")}, ws, home,
       "the name in the frontmatter (other) must match the skill name (fresh)"},
      {{.where = "project", .name = "fresh", .content = skillText("fresh", "x", "\n  \n")}, ws, home,
       "the skill has no instructions after the frontmatter"},
      {{.where = "project", .name = "taken", .content = skillText("taken", "Here.")}, ws, home,
       "a skill named taken already exists at .agents/skills/taken/SKILL.md: pick another name or change that one"},
  };
  for (const auto& c : cases) {
    WritePlan p = Plan(c.ws, c.home, c.req);
    EXPECT_EQ(p.Refusal, c.refusal) << c.req.name << " " << c.req.where;
  }
  // The same content that served the refusals is accepted when nothing else is wrong. The reply
  // leaves out previousDigest and refusal, which are empty for a new skill.
  WritePlan ok = Plan(ws, home, {.where = "user", .name = "fresh", .content = good});
  EXPECT_EQ(base::Marshal(ToJSON(ok)),
            R"({"action":"create","id":"user:fresh","path":"~/.claude/skills/fresh/SKILL.md","description":"New.",)"
            R"("digest":"sha256:)" + base::Sha256Hex(good) + R"(","bytes":)" + std::to_string(good.size()) + "}");
}

// Writes that all read the same digest race for one skill: exactly one of
// them is written and every other is told the skill changed, so nobody is
// told their text was written while another's took its place.
TEST_F(SkillsTest, OfWritesWithTheSameDigestOnlyOneLands) {
  constexpr int kWriters = 24;
  auto check = [](std::string_view) -> Result<> { return Ok(); };
  // Sized before the writers start, so each thread assigns only its own element and no lock is
  // needed.
  std::vector<Result<WritePlan>> results(kWriters);
  testutil::AllAtOnce(kWriters, [&](int i) {
    // No ifDigest is given, so every writer claims the skill does not exist yet. The texts differ
    // by number; with equal texts a late writer could be told "unchanged" instead of ErrChanged.
    const WriteRequest req{.where = "project", .name = "deploy",
                           .content = skillText("deploy", "Writer " + std::to_string(i) + ".")};
    results[i] = Write(ws, home, req, check);
  });
  int written = -1;
  for (int i = 0; i < kWriters; ++i) {
    if (results[i]) {
      EXPECT_EQ(written, -1) << "writers " << written << " and " << i << " were both written";
      EXPECT_EQ(results[i]->Action, "create");
      written = i;
    } else {
      EXPECT_TRUE(Is(results[i].error(), ErrChanged)) << results[i].error().Message();
    }
  }
  ASSERT_NE(written, -1);
  // Success must also be true on disk: the file holds the text of the one writer that was told it
  // wrote.
  EXPECT_EQ(base::ReadFile(base::Join(ws, ".claude/skills/deploy/SKILL.md")).value_or(""),
            skillText("deploy", "Writer " + std::to_string(written) + "."));
}

TEST_F(SkillsTest, WriteCreatesUpdatesAndRefusesStaleDigests) {
  const std::string one = skillText("deploy", "One.");
  const std::string two = skillText("deploy", "Two.");
  auto check = [](std::string_view) -> Result<> { return Ok(); };
  auto made = Write(ws, home, {.where = "project", .name = "deploy", .content = one}, check);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->Action, "create");
  EXPECT_EQ(base::ReadFile(base::Join(ws, ".claude/skills/deploy/SKILL.md")).value_or(""), one);
  struct stat st{};
  ASSERT_EQ(::stat(base::Join(ws, ".claude/skills/deploy/SKILL.md").c_str(), &st), 0);
  // The mode of a newly created skill file; an update keeps the mode the file already has, as a
  // later test shows.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  const std::string d1 = "sha256:" + base::Sha256Hex(one);
  // An update without the digest read, or with a wrong one, is stale.
  for (std::string stale : {std::string(), std::string("sha256:00")}) {
    auto r = Write(ws, home, {.where = "project", .name = "deploy", .content = two, .ifDigest = stale}, check);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrChanged));
  }
  EXPECT_EQ(base::ReadFile(base::Join(ws, ".claude/skills/deploy/SKILL.md")).value_or(""), one);

  // The digest is right and the content equal, so the plan reports the old digest and nothing
  // needs writing.
  auto same = Write(ws, home, {.where = "project", .name = "deploy", .content = one, .ifDigest = d1}, check);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Action, "unchanged");
  EXPECT_EQ(same->PreviousDigest, d1);

  auto upd = Write(ws, home, {.where = "project", .name = "deploy", .content = two, .ifDigest = d1}, check);
  ASSERT_TRUE(upd);
  EXPECT_EQ(upd->Action, "update");
  EXPECT_EQ(upd->PreviousDigest, d1);
  EXPECT_EQ(base::ReadFile(base::Join(ws, ".claude/skills/deploy/SKILL.md")).value_or(""), two);

  // A refused check stops the write; a refused plan is no error.
  auto refused = Write(ws, home, {.where = "project", .name = "other", .content = skillText("other", "x")},
                       [](std::string_view rel) -> Result<> { return Fail(Errorf("refused {}", rel)); });
  ASSERT_FALSE(refused);
  // The check is handed the path of SKILL.md relative to the workspace, not an absolute one.
  EXPECT_EQ(refused.error().Message(), "refused .claude/skills/other/SKILL.md");
  // The check has to run before any folder is made, or a refused write would leave an empty skill
  // folder behind.
  EXPECT_FALSE(base::Exists(base::Join(ws, ".claude/skills/other")));
  auto bad = Write(ws, home, {.where = "project", .name = "Bad", .content = one}, check);
  // A refusal travels inside a successful result, so a caller that tests only for an error would
  // take this write as done. Refusal has to be looked at too.
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->Refusal.empty());

  // A user skill goes under the home folder.
  auto user = Write(ws, home, {.where = "user", .name = "mine", .content = skillText("mine", "M.")}, nullptr);
  // A user skill is written without consulting the check: calling the empty function passed here
  // would throw.
  ASSERT_TRUE(user);
  EXPECT_TRUE(base::Exists(base::Join(home, ".claude/skills/mine/SKILL.md")));
}

// A skill's file in another encoding reaches the editor with its bytes
// replaced; sent back, even unchanged around an edit, it would be saved so.
TEST_F(SkillsTest, AFileThatIsNotUTF8IsNotSavedOver) {
  // The byte E9 followed by a space is not valid UTF-8. The text shown below has U+FFFD in its
  // place, as an editor would send it back.
  const std::string latin = skillText("deploy", "One.", "Use caf\xE9 here.\n");
  Put(ws, ".claude/skills/deploy/SKILL.md", latin);
  const std::string shown = skillText("deploy", "One.", "Use caf\uFFFD here, edited.\n");
  auto r = Write(ws, home,
                 {.where = "project", .name = "deploy", .content = shown, .ifDigest = "sha256:" + base::Sha256Hex(latin)},
                 [](std::string_view) -> Result<> { return Ok(); });
  // The digest passed is that of the raw bytes on disk, so the write is not stale, and it is the
  // encoding alone that refuses it.
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Refusal,
            "the skill's file is not UTF-8 text, and saving it from here would replace the bytes that are not: change "
            "it in the file itself");
  EXPECT_EQ(base::ReadFile(base::Join(ws, ".claude/skills/deploy/SKILL.md")).value_or(""), latin);
}

// A skill past what the editor is given reaches it cut, with the digest
// of the whole file: sent back, the cut would replace the whole.
TEST_F(SkillsTest, AFileLargerThanTheEditorIsGivenIsNotSavedOver) {
  const std::string big = skillText("deploy", "One.", std::string(kReadLimit, 'x') + "\nthe end\n");
  Put(ws, ".claude/skills/deploy/SKILL.md", big);
  auto read = ReadFile(ws, home, "project:deploy", "");
  ASSERT_TRUE(read) << read.error().Message();
  // Without a cut read the rest would test nothing. The cut text is exactly 65536 bytes, which
  // Plan accepts as content, and the digest matches the whole file, so only the size of the file
  // on disk can stop this write.
  ASSERT_TRUE(read->truncated);
  auto r = Write(ws, home, {.where = "project", .name = "deploy", .content = read->content, .ifDigest = read->skill.Digest},
                 [](std::string_view) -> Result<> { return Ok(); });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Refusal,
            "the skill's file is larger than 64 KiB, and saving it from here would cut it: change it in the file itself");
  EXPECT_EQ(base::ReadFile(base::Join(ws, ".claude/skills/deploy/SKILL.md")).value_or(""), big);
}

// Replacing SKILL.md by renaming a new file over it would turn the link into a regular file and
// leave the linked text old. The update has to reach the target and keep what belongs to it.
TEST_F(SkillsTest, AnUpdateKeepsThePersonsLinkModeAndOwner) {
  // The skill's file is a link to one kept elsewhere in the working copy.
  const std::string one = skillText("deploy", "One.");
  const std::string two = skillText("deploy", "Two.");
  Put(ws, "docs/deploy-skill.md", one);
  ASSERT_EQ(::chmod(base::Join(ws, "docs/deploy-skill.md").c_str(), 0600), 0);
  // Giving a file to another user takes root, so the owner is set, and checked at the end, only
  // when the test runs as root.
  if (::geteuid() == 0) ASSERT_EQ(::chown(base::Join(ws, "docs/deploy-skill.md").c_str(), 4321, 4322), 0);
  ASSERT_TRUE(base::MkdirAll(base::Join(ws, ".claude/skills/deploy")));
  const std::string file = base::Join(ws, ".claude/skills/deploy/SKILL.md");
  ASSERT_EQ(::symlink("../../../docs/deploy-skill.md", file.c_str()), 0);
  auto check = [](std::string_view) -> Result<> { return Ok(); };
  auto upd = Write(ws, home,
                   {.where = "project", .name = "deploy", .content = two, .ifDigest = "sha256:" + base::Sha256Hex(one)},
                   check);
  ASSERT_TRUE(upd) << upd.error().Message();
  EXPECT_EQ(upd->Action, "update");
  EXPECT_TRUE(base::Lstat(file).value_or(base::FileInfo{}).is_symlink);
  EXPECT_EQ(base::ReadFile(base::Join(ws, "docs/deploy-skill.md")).value_or(""), two);
  struct stat st{};
  ASSERT_EQ(::stat(base::Join(ws, "docs/deploy-skill.md").c_str(), &st), 0);
  // 0600 differs from the 0644 of a new file, so a target recreated with the default mode would be
  // noticed.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
}

// Runs the fuzz target over its stored inputs as an ordinary test, so an input kept from fuzzing
// is tried again on each run without a fuzzer.
TEST(SkillsFuzz, FuzzCorpusReplays) {
  testutil::ExpectCorpusReplays("/fuzz/corpus/frontmatter", LLVMFuzzerTestOneInput);
}

}  // namespace
}  // namespace qvl::skills
