/*
 * Tests how session logs become an agent's own log files and how those are put in place.
 * NativeLogs takes the logs a manifest names, checks each one and returns a map from target path
 * to rewritten text. InstallLogs takes such pairs, writes the files and returns a call that
 * removes them again. The Logs fixture holds the folders and the manifest that the NativeLogs
 * tests share, while the install test needs only a temporary folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/memory/continuity/continuity.hpp"

namespace qvl::continuity {
namespace {

struct Logs {
  testutil::TempDir tmp{"logs-"};
  std::string folder = tmp.sub("x");
  std::string claude = tmp.sub("claude/projects");
  std::string codex = tmp.sub("codex/sessions");
  // The zero minutes-to-spare time 23:30:05.5Z is near midnight, so a conversion to a zone east of
  // UTC would change the date in the codex path, and the half second shows that fractions are
  // dropped.
  Manifest m{.version = 1, .project = "/old/app", .head = std::string(40, 'a'), .branch = "main", .remote = "",
             .created = "2026-03-04T23:30:05.5Z", .sessions = std::vector<Session>{}, .skipped = {}};

  // Keeps manifest and disk in step: one session entry, and its log at sessions/<agent>/<id>.jsonl
  // below `folder`. The ASSERT lines return from this helper only, so the calling test still runs
  // on after a failure here.
  void add(const std::string& agent, const std::string& id, std::string_view log) {
    m.sessions->push_back({.agent = agent, .id = id, .Path = ""});
    const std::string p = base::Join(folder, "sessions", agent, id + ".jsonl");
    ASSERT_TRUE(base::MkdirAll(base::Dir(p), 0700));
    ASSERT_TRUE(base::WriteFileAtomic(p, log));
  }
  Result<std::map<std::string, std::string>> native(const std::string& dest = "/srv/work/my.app") {
    return NativeLogs(folder, dest, claude, codex, m);
  }
};

TEST(CheckpointLogs, TargetsAndRewrittenFolders) {
  Logs l;
  // The rows cover a folder that is the project, one below it, one that merely shares its first
  // letters, one with "..", and a cwd that is no string. The first two move to the new folder; the
  // others keep their values.
  l.add("claude", "c1",
        "{\"z\":1,\"cwd\":\"/old/app\",\"a\":{\"y\":2,\"b\":3}}\n"
        "{\"cwd\":\"/old/app/sub\",\"payload\":{\"cwd\":\"/old/app/sub/deep\"}}\n"
        "{\"cwd\":\"/old/app-sibling\"}\n"
        "{\"cwd\":\"/old/app/../etc\",\"payload\":\"/old/app\"}\n"
        "{\"type\":\"no cwd\",\"cwd\":7}\n");
  l.add("codex", "x-2", "{\"payload\":{\"cwd\":\"/old/app\"}}\n");
  auto got = l.native();
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  // The destination /srv/work/my.app becomes the directory name -srv-work-my-app: slashes and the
  // dot alike turn into dashes.
  const std::string claude_target = l.claude + "/-srv-work-my-app/c1.jsonl";
  // The creation's own date and time, whatever this machine's zone.
  const std::string codex_target = l.codex + "/2026/03/04/rollout-2026-03-04T23-30-05-x-2.jsonl";
  ASSERT_TRUE(got->contains(claude_target)) << got->begin()->first;
  ASSERT_TRUE(got->contains(codex_target));
  // Keys come out sorted even in rows whose folder did not change, so whole rows can be compared
  // as text.
  EXPECT_EQ(got->at(claude_target),
            "{\"a\":{\"b\":3,\"y\":2},\"cwd\":\"/srv/work/my.app\",\"z\":1}\n"
            "{\"cwd\":\"/srv/work/my.app/sub\",\"payload\":{\"cwd\":\"/srv/work/my.app/sub/deep\"}}\n"
            "{\"cwd\":\"/old/app-sibling\"}\n"
            "{\"cwd\":\"/old/app/../etc\",\"payload\":\"/old/app\"}\n"
            "{\"cwd\":7,\"type\":\"no cwd\"}\n");
  EXPECT_EQ(got->at(codex_target), "{\"payload\":{\"cwd\":\"/srv/work/my.app\"}}\n");

  // A Windows project moves with its backslashes turned.
  Logs w;
  w.m.project = "C:\\work\\app";
  w.add("claude", "c1", "{\"cwd\":\"C:\\\\work\\\\app\\\\src\\\\x\"}\n");
  auto moved = w.native("/home/me/app");
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(moved->begin()->second, "{\"cwd\":\"/home/me/app/src/x\"}\n");
}

TEST(CheckpointLogs, RefusedLogs) {
  struct Case {
    std::string agent, id, log, want;
  };
  // `want` is matched as a prefix, so entries ending in ": " leave the parser's detail open. An
  // empty log counts as unfinished, since it lacks the closing newline, and a blank row after a
  // good one is refused as well.
  const std::vector<Case> cases = {
      {"claude", "c1", "{\"a\":1}", "session log has an unfinished write"},
      {"claude", "c1", "", "session log has an unfinished write"},
      {"claude", "c1", "{\"a\":1}\n\n", "invalid session log: "},
      {"claude", "c1", "[1]\n", "invalid session log: "},
      {"claude", "c1", "\"s\"\n", "invalid session log: "},
      {"claude", "c1", "null\n", "session log row must be an object"},
      {"claude", "c1", "{\"a\":\n", "invalid session log: "},
      {"gemini", "c1", "{}\n", "unsupported session provider"},
      {"claude", "a.b", "{}\n", "invalid session id"},
      {"claude", "-ab", "{}\n", "invalid session id"},
      {"claude", std::string(129, 'a'), "{}\n", "invalid session id"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps an earlier bad log out of the manifest.
    Logs l;
    l.add(c.agent, c.id, c.log);
    auto got = l.native();
    ASSERT_FALSE(got) << c.log;
    EXPECT_TRUE(got.error().Message().starts_with(c.want)) << c.log << ": " << got.error().Message();
  }
  Logs twice;
  twice.add("claude", "c1", "{}\n");
  // The second add rewrites the same file but leaves two manifest entries, and it is the repeated
  // entry that is refused.
  twice.add("claude", "c1", "{}\n");
  auto got = twice.native();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "duplicate session");
  // A log the archive does not hold is the read error.
  Logs missing;
  missing.m.sessions->push_back({.agent = "claude", .id = "gone", .Path = ""});
  EXPECT_FALSE(missing.native());
  // No sessions at all is nothing to do.
  Logs none;
  none.m.sessions.reset();
  ASSERT_TRUE(none.native());
  EXPECT_TRUE(none.native()->empty());
}

TEST(CheckpointLogs, InstallWritesOnceNeverOverwritesAndUndoes) {
  testutil::TempDir tmp("install-");
  const std::string a = tmp.sub("p/one/a.jsonl");
  const std::string b = tmp.sub("p/two/b.jsonl");
  auto undo = InstallLogs({{a, "{\"a\":1}\n"}, {b, "{\"b\":1}\n"}});
  ASSERT_TRUE(undo) << undo.error().Message();
  EXPECT_EQ(*base::ReadFile(a), "{\"a\":1}\n");
  // Logs hold private conversations, so files must be 0600 and the folders made for them 0700; the
  // 0777 mask drops the file type bits of st_mode.
  struct stat st {};
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(tmp.sub("p/one").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The same bytes again need nothing, and that call's undo removes nothing.
  auto again = InstallLogs({{a, "{\"a\":1}\n"}});
  ASSERT_TRUE(again);
  (*again)();
  EXPECT_TRUE(base::Exists(a));

  // Other bytes at one target fail the call and take back what it wrote.
  const std::string c = tmp.sub("p/three/c.jsonl");
  // Here c is new and b already exists with other bytes. Whichever is handled first, c must be
  // gone after the failure and b must keep its old content.
  auto clash = InstallLogs({{c, "{}\n"}, {b, "{\"b\":2}\n"}});
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().Message(), "destination already has a different version of this conversation");
  EXPECT_FALSE(base::Exists(c));
  EXPECT_EQ(*base::ReadFile(b), "{\"b\":1}\n");

  (*undo)();
  EXPECT_FALSE(base::Exists(a));
  EXPECT_FALSE(base::Exists(b));
}

}  // namespace
}  // namespace qvl::continuity
