/*
 * Runs the two park tools against real git repositories, with a fixed clock and a temporary home
 * folder. The fixture pushes one commit to a bare origin, and each test then bends that state: a
 * branch that was never pushed, a detached head without a remote, or a handoff folder that leads
 * outside. Results are checked in the tool's answer and again in the journal or on disk, since an
 * answer alone would not show what was stored.
 */
#include "runner/internal/mcp/mcptools/park_tools.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/foundation/decisions/test_support.hpp"
#include "runner/internal/foundation/journal/store.hpp"
#include "runner/internal/mcp/mcplocal/test_support.hpp"
#include "runner/internal/office/agenthub/agenthub.hpp"

namespace qvl::mcptools {
namespace {

using base::Json;
using decisions::testing::Git;
using decisions::testing::WriteText;
using mcplocal::testing::Call;

// A fixed time makes the event id and the time in the handoff text predictable, and lets a claim
// be live or lapsed by plain arithmetic.
const base::Time kAt = base::Time::FromUnix(1766000000, 123);

class ParkTest : public ::testing::Test {
 protected:
  // After this, main and origin/main are the same commit, so ahead counts in the tests start from
  // 0.
  void SetUp() override {
    Git(dir_.path(), {"init", "-q", "--bare", origin_});
    decisions::testing::GitInit(repo_);
    WriteText(repo_ + "/a.txt", "a\n");
    Git(repo_, {"add", "."});
    Git(repo_, {"commit", "-qm", "first"});
    Git(repo_, {"remote", "add", "origin", origin_});
    Git(repo_, {"push", "-q", "origin", "main"});
  }
  std::vector<mcplocal::Tool> tools() {
    // The home callback holds `this`, so the tools must not outlive the fixture. Element 0 is
    // session_parked and element 1 session_park.
    return SessionTools(repo_, journal_, {.now = [] { return kAt; }, .home = [this] { return home_.path(); }});
  }
  // The lease lasts one hour from `at`. ASSERT_TRUE returns from this helper alone, so the test
  // itself runs on after a failed save.
  void Claim(std::string id, std::string task, std::vector<std::string> paths, base::Time at) {
    auto saved = agenthub::Save(agenthub::Dir(repo_), at, std::chrono::hours(1),
                                {.ID = std::move(id), .Task = std::move(task), .Paths = std::move(paths)});
    ASSERT_TRUE(saved) << saved.error().Message();
  }
  // The folders are declared first because the paths below are built from them, and members are
  // initialised in order of declaration.
  testutil::TempDir dir_, home_;
  std::string origin_ = dir_.path() + "/origin.git";
  std::string repo_ = dir_.path() + "/my.repo";
  std::string journal_ = home_.path() + "/.quorvel/journal.jsonl";
};

TEST_F(ParkTest, AParkRecordsTheWorkingCopyAndItsClaimsAndWritesTheHandoff) {
  Git(repo_, {"checkout", "-q", "-b", "feature/x"});
  // These files are committed on feature/x and not pushed, which gives the single commit ahead of
  // origin/main.
  for (int i = 0; i < 60; ++i) WriteText(repo_ + fmt::format("/f{:02}.txt", i), "x\n");
  Git(repo_, {"add", "."});
  Git(repo_, {"commit", "-qm", "sixty files"});
  // The new name starts with "0" so that git lists the rename before the f files and it stays
  // within the cap of 50.
  Git(repo_, {"mv", "a.txt", "0moved.txt"});
  // Sixty edits and the rename make 61 changed entries, of which 50 are kept.
  for (int i = 0; i < 60; ++i) WriteText(repo_ + fmt::format("/f{:02}.txt", i), "changed\n");
  WriteText(repo_ + "/new.txt", "n\n");
  // Claude Code's folder for this copy: every byte but letters and digits a "-".
  std::string mangled = repo_;
  for (char& c : mangled) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
  const std::string projects = home_.path() + "/.claude/projects/" + mangled;
  WriteText(projects + "/older.jsonl", "{}\n");
  WriteText(projects + "/newer.jsonl", "{}\n");
  WriteText(projects + "/notes.txt", "x\n");
  struct utimbuf old_time{.actime = 1000, .modtime = 1000};
  // older.jsonl is set back to 1970 so that newer.jsonl wins by time. notes.txt is just as recent
  // but has the wrong suffix.
  ASSERT_EQ(::utime((projects + "/older.jsonl").c_str(), &old_time), 0);

  // Two live claims over changed files (one by the moved file's new name),
  // one over an untracked file, one whose lease has passed.
  Claim("c-2", "rename", {"0moved.txt", "f00.txt"}, kAt);
  Claim("c-1", "tidy", {"f00.txt"}, kAt);
  Claim("c-3", "new file", {"new.txt"}, kAt);
  // Saved two hours before the park with a one-hour lease, so it lapsed an hour before.
  Claim("c-4", "old", {"f01.txt"}, kAt.Add(-std::chrono::hours(2)));
  auto t = tools();
  // The blanks around the next step are there on purpose: the handoff below shows it trimmed.
  auto a = Call(t[1], R"({"next":" push the branch ","note":"half done","file":true})");
  ASSERT_FALSE(a.IsError) << a.Text;
  auto snap = base::Unmarshal(a.Text);
  ASSERT_TRUE(snap) << a.Text;
  const std::string id = fmt::format("park-{}", kAt.UnixNano());
  EXPECT_EQ((*snap)["id"], id);
  EXPECT_EQ((*snap)["branch"], "feature/x");
  EXPECT_FALSE((*snap).find("upstream") == nullptr);
  EXPECT_EQ((*snap)["upstream"], "origin/main");  // no origin/feature/x: the fallback
  EXPECT_EQ((*snap)["ahead"], 1);
  EXPECT_EQ((*snap)["pushed"], false);
  EXPECT_EQ((*snap)["dirty"], 50);
  EXPECT_EQ((*snap)["untracked"], 1);
  // c-2 was saved first and holds two changed files, yet it comes second and once. c-3 is absent
  // because untracked files are counted and not matched against claims.
  EXPECT_EQ((*snap)["claims"], Json::array({"c-1: tidy", "c-2: rename"}));
  EXPECT_EQ((*snap)["resume"], "newer");
  EXPECT_EQ((*snap)["resumeCommand"], "claude --resume newer");
  // The slash in the branch name becomes "-", so no subfolder is made.
  EXPECT_EQ((*snap)["file"], ".quorvel/handoff/feature-x.md");
  const std::string handoff = (*snap)["handoff"].as_string();
  EXPECT_EQ(handoff, "Парковка " + id + " (" + base::FormatRFC3339(kAt) + ")\n" +
                         "Ветка: feature/x, голова " + (*snap)["head"].as_string() +
                         ", против origin/main: впереди 1, позади 0\n"
                         "Незакоммичено: 50, новых файлов: 1\n"
                         "Аренды (взять заново): c-1: tidy; c-2: rename\n"
                         "Дальше: push the branch\nЗаметка: half done\nПродолжить: claude --resume newer\n");
  // The file differs from the answer's text by the leading "# " alone.
  EXPECT_EQ(base::ReadFile(repo_ + "/.quorvel/handoff/feature-x.md").value_or(""), "# " + handoff);

  auto store = journal::Open(journal_);
  ASSERT_TRUE(store);
  auto evs = store->List({.Kind = "park"});
  ASSERT_TRUE(evs);
  ASSERT_EQ(evs->size(), 1u);
  const journal::Event& ev = evs->front();
  EXPECT_EQ(ev.Title, "park feature/x");
  EXPECT_EQ(ev.ProjectPath, repo_);
  ASSERT_TRUE(ev.Park);
  EXPECT_EQ(ev.Park->Dirty.size(), 50u);
  // The two status columns "R " are trimmed to "R", and both names of the rename are kept.
  EXPECT_EQ(ev.Park->Dirty.front(), "R a.txt -> 0moved.txt");
  ASSERT_EQ(ev.Park->Shells.size(), 1u);
  EXPECT_EQ(ev.Park->Shells[0].Resume, "newer");
  EXPECT_EQ(ev.Park->Commits.size(), 1u);
}

TEST_F(ParkTest, ADetachedHeadWithoutOriginAndTheListing) {
  // Removing the remote also removes its tracking refs, so neither origin/<branch> nor origin/main
  // is left to compare with.
  Git(repo_, {"remote", "remove", "origin"});
  Git(repo_, {"checkout", "-q", "--detach"});
  auto t = tools();
  // The refusal comes before the journal is touched, which is why the listing right after still
  // finds nothing parked.
  EXPECT_EQ(Call(t[1], R"({"next":" "})").Text,
            "say the next concrete step in next: a park without it brings nobody back");
  EXPECT_EQ(Call(t[0], R"({})").Text,
            "nothing is parked on this machine. A park made elsewhere travels as the handoff text in the worklog "
            "(search_worklog \"Парковка\")");

  // A number is no task text, so the title falls back to the folder name checked below as "park
  // my.repo".
  auto a = Call(t[1], R"({"next":"look again","file":true,"task":7})");
  ASSERT_FALSE(a.IsError) << a.Text;
  auto snap = base::Unmarshal(a.Text);
  ASSERT_TRUE(snap);
  EXPECT_EQ((*snap)["branch"], "");
  EXPECT_EQ(snap->find("upstream"), nullptr);
  // The temporary home has no Claude folder, so there is no session id to resume.
  EXPECT_EQ((*snap)["resumeCommand"], "claude \"read session_parked and continue\"");
  EXPECT_EQ((*snap)["file"], ".quorvel/handoff/detached.md");
  EXPECT_NE((*snap)["handoff"].as_string().find("Ветка: нет, голова "), std::string::npos);
  // With no branch name there is no claim that it is missing on origin.
  EXPECT_EQ((*snap)["handoff"].as_string().find("на origin"), std::string::npos);

  // A park of another copy is listed too, only this one's marked here.
  auto store = journal::Open(journal_);
  journal::Event other{.ID = "park-1", .At = "2026-01-01T00:00:00Z", .Source = "agent", .Kind = "park",
                       .ProjectPath = "/elsewhere", .Branch = "b", .Title = "park b"};
  other.Park = journal::ParkBody{.Head = "abc", .Dirty = {"M x"}, .Shells = {{.Cmd = "claude", .Resume = "r1"}},
                                 .Next = "n"};
  ASSERT_TRUE(store->Append(other));
  // The limit is text here, so it is ignored and the default of 5 lets both parks through.
  auto listed = base::Unmarshal(Call(t[0], R"({"limit":"1"})").Text);
  ASSERT_TRUE(listed && listed->is_array());
  ASSERT_EQ(listed->size(), 2u);
  // park-1 was appended last and also carries the later time, so it leads.
  EXPECT_EQ((*listed)[0]["id"], "park-1");
  EXPECT_EQ((*listed)[0]["here"], false);
  EXPECT_EQ((*listed)[0]["resume"], "r1");
  EXPECT_EQ((*listed)[0]["dirty"], 1);
  EXPECT_EQ((*listed)[1]["here"], true);
  EXPECT_EQ((*listed)[1]["title"], "park my.repo");
  // 1.9 is cut to 1, which leaves one row.
  EXPECT_EQ(base::Unmarshal(Call(t[0], R"({"limit":1.9})").Text)->size(), 1u);
}

TEST_F(ParkTest, AHandoffFolderLinkedOutIsNotWrittenThroughButTheParkStays) {
  testutil::TempDir outside;
  ASSERT_TRUE(base::MkdirAll(repo_ + "/.quorvel", 0755));
  ASSERT_EQ(::symlink(outside.path().c_str(), (repo_ + "/.quorvel/handoff").c_str()), 0);
  auto a = Call(tools()[1], R"({"next":"n","file":true})");
  EXPECT_TRUE(a.IsError);
  EXPECT_TRUE(base::HasPrefix(a.Text, "parked as park-")) << a.Text;
  EXPECT_NE(a.Text.find(", but the file was not written: "), std::string::npos) << a.Text;
  EXPECT_TRUE(base::ReadDir(outside.path())->empty());
  // The event was appended before the file was tried, so exactly one park remains after the
  // failure.
  EXPECT_EQ(journal::Open(journal_)->List({.Kind = "park"})->size(), 1u);
}

}  // namespace
}  // namespace qvl::mcptools
