#include "runner/internal/usage/transcripts/transcripts.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/private_file.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::transcripts {
namespace {

const std::string kHidden(secretmask::kMarker);

TEST(MaskLine, Rules) {
  // Untouched lines go out byte for byte.
  const std::string plain = R"({"a" : 1.50,  "b":"x"})";
  EXPECT_EQ(MaskLine(plain), plain);
  // A member named like a credential loses its value; a short value stays.
  EXPECT_EQ(MaskLine(R"({"apiKey":"abcd","x":1})"), R"({"apiKey":")" + kHidden + R"(","x":1})");
  EXPECT_EQ(MaskLine(R"({"apiKey":"abc"})"), R"({"apiKey":"abc"})");
  EXPECT_EQ(MaskLine(R"({"private-key": "long value"})"), R"({"private-key": ")" + kHidden + R"("})");
  // The general mask runs first.
  const std::string masked = MaskLine(R"({"text":"export GITHUB_TOKEN=ghp_0123456789abcdefXYZ0123456789abcdef"})");
  EXPECT_EQ(masked.find("ghp_0123"), std::string::npos) << masked;
  EXPECT_NE(masked.find(kHidden), std::string::npos) << masked;
  // Not JSON at all: the masked text stands.
  EXPECT_EQ(MaskLine(R"(password="hunter22")").find("hunter22"), std::string::npos);
}

TEST(MaskLine, BrokenJsonIsWalkedFromTheDecodedLine) {
  // A credential inside an escaped string: the member rule cannot see it
  // whole, the general mask may cut through the escape; whatever happens,
  // the result is JSON without the secret.
  const std::string line = R"({"z":1,"cmd":"curl -H \"Authorization: Bearer sk-abcdefghijklmnopqrstuvwxyz012345\" u"})";
  const std::string out = MaskLine(line);
  EXPECT_TRUE(base::Unmarshal(out).has_value()) << out;
  EXPECT_EQ(out.find("sk-abcdefghijklmnop"), std::string::npos) << out;
}

TEST(MaskChunk, KeepsTheLineCount) {
  EXPECT_EQ(MaskChunk("a\nb\n"), "a\nb\n");
  EXPECT_EQ(MaskChunk("a\n\nb"), "a\n\nb\n");
}

TEST(UpdateMeta, IdCwdBranchTask) {
  Entry e;
  UpdateMeta(e, "-work-app/0B7C2A9E-1D44-4F0E-9A51-3C2D8E6F7A10.jsonl",
             R"({"cwd":"\/work\/PRJ-9 app","gitBranch":"HEAD"})" "\n" R"({"gitBranch":"feature/ABC-123-fix"})" "\n");
  EXPECT_EQ(e.ID, "0b7c2a9e-1d44-4f0e-9a51-3c2d8e6f7a10");
  EXPECT_EQ(e.Cwd, "/work/PRJ-9 app");
  EXPECT_EQ(e.Branch, "feature/ABC-123-fix");
  EXPECT_EQ(e.Task, "ABC-123");
  // Later chunks keep the id and folder; a branch without a key keeps the task.
  UpdateMeta(e, "x.jsonl", R"({"cwd":"/other","gitBranch":"main","sessionId":"zzz"})" "\n");
  EXPECT_EQ(e.Cwd, "/work/PRJ-9 app");
  EXPECT_EQ(e.Branch, "main");
  EXPECT_EQ(e.Task, "ABC-123");

  Entry codex;
  UpdateMeta(codex, "2026/12/01/rollout-x.jsonl",
             R"({"type":"session_meta","payload":{"id":"sess-1","cwd":"/w/PRJ-7","git":{"branch":"main"}}})" "\n");
  EXPECT_EQ(codex.ID, "sess-1");
  EXPECT_EQ(codex.Branch, "main");
  EXPECT_EQ(codex.Task, "PRJ-7");
  Entry bare;
  UpdateMeta(bare, "p/plain-name.jsonl", "{}\n");
  EXPECT_EQ(bare.ID, "plain-name");
}

TEST(Index, ReadFindAndSafePaths) {
  const std::string text =
      R"({"id":"0b7c2a9e-aaaa","agent":"claude","device":"m1","path":"claude/p/a.jsonl","size":3,"modified":"2026-12-01T10:00:00Z"})" "\n"
      R"({"id":"0b7c2a9e-aaaa","agent":"claude","device":"m2","path":"claude/p/a.jsonl","size":3,"modified":"2026-12-02T10:00:00Z"})" "\n"
      R"({"id":"0b7c2a9e-bbbb","agent":"claude","device":"m1","path":"claude/p/b.jsonl","size":3,"modified":"2026-12-01T10:00:00Z"})" "\n"
      R"({"id":"0b7c2a9e-cccc","agent":"claude","device":"m1","path":"claude/p/x/subagents/c.jsonl"})" "\n"
      R"({"id":"","path":"claude/p/none.jsonl"})" "\n"
      "junk\n" +
      std::string(kIndexLineMax + 1, 'x') + "\n" R"({"id":"late","path":"claude/p/late.jsonl"})" "\n";
  auto entries = ReadIndex(text);
  ASSERT_EQ(entries.size(), 4u);

  auto exact = Find(entries, " 0B7C2A9E-AAAA ", "");
  ASSERT_TRUE(exact);
  ASSERT_EQ(exact->size(), 2u);
  EXPECT_EQ((*exact)[0].Device, "m2");
  auto mine = Find(entries, "0b7c2a9e-aaaa", "m1");
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->size(), 1u);
  auto ambiguous = Find(entries, "0b7c2a9e", "");
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().Message(), "\"0b7c2a9e\" matches 2 sessions: give more of the id");
  auto short_prefix = Find(entries, "0b7c2a9", "");
  ASSERT_FALSE(short_prefix);
  EXPECT_EQ(short_prefix.error().Message(), "no session \"0b7c2a9\" in the mirror");
  EXPECT_FALSE(Find(entries, "0b7c2a9e-cccc", ""));
  EXPECT_EQ(Find(entries, "  ", "").error().Message(), "no session id");

  for (std::string_view ok : {"claude/p/a.jsonl", "a"}) EXPECT_TRUE(SafeRel(ok)) << ok;
  for (std::string_view bad : {"", "/abs", "a//b", "a/./b", "a/../b", "..", "a\\b", "a/"}) EXPECT_FALSE(SafeRel(bad)) << bad;
}

// The script runs here through a local shell in place of ssh, in the
// backup machine's home folder, so the archive and the script are tested
// as the backup machine would take them.
class MirrorPass : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSSHRunner([this](const Context& ctx, const std::string& host, const std::string& script,
                        const std::optional<std::string>& input) -> Result<std::string> {
      ++calls_;
      EXPECT_EQ(host, "box");
      proc::Command cmd;
      cmd.argv = {"/bin/sh", "-c", script};
      cmd.dir = backup_.path();
      cmd.stdin_data = input;
      cmd.timeout = std::chrono::seconds(60);
      auto out = proc::Run(ctx, cmd);
      if (!out) return Fail(out.error());
      if (out->exit_code != 0) return Fail(Error("remote failed: " + out->err));
      return out->out;
    });
  }
  void TearDown() override { SetSSHRunner(nullptr); }
  void put(const std::string& rel, std::string_view text) {
    testutil::WritePrivateFile(home_.sub(rel), text);
  }
  std::pair<PassResult, std::optional<Error>> pass(int64_t pass_bytes = 0) {
    return Mirror(Context::Background(), Options{.Home = home_.path(), .Host = "box", .Root = "", .Device = "m1",
                                                 .StatePath = "", .PassBytes = pass_bytes, .FileBytes = 0, .Logf = nullptr});
  }
  std::string copy(const std::string& key) {
    auto b = base::ReadFile(backup_.sub("qvl-backup/transcripts/m1/" + key));
    return b ? *b : "<missing>";
  }
  testutil::TempDir home_{"mirror-home-"};
  testutil::TempDir backup_{"mirror-backup-"};
  int calls_ = 0;
};

TEST_F(MirrorPass, SendsCompleteLinesMaskedAndAppends) {
  const std::string id = "0b7c2a9e-1d44-4f0e-9a51-3c2d8e6f7a10";
  const std::string rel = ".claude/projects/-work-app/" + id + ".jsonl";
  put(rel, R"({"cwd":"/work/app","apiKey":"secretvalue"})" "\n" R"({"half":)");
  auto [r1, e1] = pass();
  ASSERT_FALSE(e1) << e1->Message();
  EXPECT_EQ(r1.Files, 1);
  EXPECT_EQ(r1.Pending, 1);
  const std::string key = "claude/-work-app/" + id + ".jsonl";
  EXPECT_EQ(copy(key), R"({"cwd":"/work/app","apiKey":")" + kHidden + "\"}\n");
  auto index = base::ReadFile(backup_.sub("qvl-backup/transcripts/m1/index.jsonl"));
  ASSERT_TRUE(index);
  auto entries = ReadIndex(*index);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].ID, id);
  EXPECT_EQ(entries[0].Cwd, "/work/app");
  EXPECT_EQ(entries[0].Size, static_cast<int64_t>(copy(key).size()));

  // The half line is finished: only it goes, appended.
  put(rel, R"({"cwd":"/work/app","apiKey":"secretvalue"})" "\n" R"({"half":1})" "\n");
  auto [r2, e2] = pass();
  ASSERT_FALSE(e2) << e2->Message();
  EXPECT_EQ(r2.Files, 1);
  EXPECT_EQ(r2.Bytes, 11);
  EXPECT_EQ(r2.Pending, 0);
  EXPECT_EQ(copy(key), R"({"cwd":"/work/app","apiKey":")" + kHidden + "\"}\n" R"({"half":1})" "\n");

  // Nothing new: no connection at all.
  const int before = calls_;
  auto [r3, e3] = pass();
  ASSERT_FALSE(e3);
  EXPECT_EQ(r3.Files, 0);
  EXPECT_EQ(calls_, before);

  // The file's beginning changed: it is sent again from its first byte.
  put(rel, R"({"new":true})" "\n" R"({"half":1})" "\n" R"({"more":2})" "\n");
  auto [r4, e4] = pass();
  ASSERT_FALSE(e4) << e4->Message();
  EXPECT_EQ(r4.Reset, 1);
  EXPECT_EQ(copy(key), R"({"new":true})" "\n" R"({"half":1})" "\n" R"({"more":2})" "\n");
  // No leftovers of the unpacking on the backup machine.
  auto left = base::Glob(backup_.sub("qvl-backup/transcripts/m1/.in.*"));
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

TEST_F(MirrorPass, APassWhoseOnlyChangeIsAPartialLineSendsNothingAndFailsNothing) {
  const std::string rel = ".claude/projects/-work-app/fresh.jsonl";
  const std::string key = "claude/-work-app/fresh.jsonl";
  // A new transcript whose first line is still being written.
  put(rel, R"({"type":"user","text":"hal)");
  auto [r1, e1] = pass();
  ASSERT_FALSE(e1) << e1->Message();
  EXPECT_EQ(r1.Files, 0);
  EXPECT_EQ(calls_, 0);
  EXPECT_EQ(copy(key), "<missing>");
  // Its first line ends and a second one begins.
  put(rel, R"({"type":"user","text":"half"})" "\n" R"({"par)");
  auto [r2, e2] = pass();
  ASSERT_FALSE(e2) << e2->Message();
  EXPECT_EQ(r2.Files, 1);
  EXPECT_EQ(calls_, 1);
  // Only the second line grows, still unfinished: nothing goes, nothing fails.
  put(rel, R"({"type":"user","text":"half"})" "\n" R"({"partial":"more)");
  auto [r3, e3] = pass();
  ASSERT_FALSE(e3) << e3->Message();
  EXPECT_EQ(r3.Files, 0);
  EXPECT_EQ(calls_, 1);
  put(rel, R"({"type":"user","text":"half"})" "\n" R"({"partial":"more"})" "\n");
  auto [r4, e4] = pass();
  ASSERT_FALSE(e4) << e4->Message();
  EXPECT_EQ(r4.Files, 1);
  EXPECT_EQ(copy(key), R"({"type":"user","text":"half"})" "\n" R"({"partial":"more"})" "\n");
}

TEST_F(MirrorPass, BudgetLeavesTheRestPendingAndTabsAreSkipped) {
  put(".codex/sessions/2026/12/01/rollout-a.jsonl", std::string(100, 'a') + "\n");
  put(".codex/sessions/2026/12/01/rollout-b.jsonl", std::string(100, 'b') + "\n");
  put(".claude/projects/p\tq/x.jsonl", "{}\n");
  auto [r, e] = pass(50);
  ASSERT_FALSE(e) << e->Message();
  EXPECT_EQ(r.Files, 1);
  EXPECT_EQ(r.Pending, 1);
  auto [r2, e2] = pass(50);
  ASSERT_FALSE(e2);
  EXPECT_EQ(r2.Files, 1);
  EXPECT_EQ(r2.Pending, 0);
  EXPECT_EQ(copy("claude/p\tq/x.jsonl"), "<missing>");
}

TEST_F(MirrorPass, FailuresLeaveTheStateAlone) {
  put(".codex/sessions/a.jsonl", "{}\n");
  SetSSHRunner([](const Context&, const std::string&, const std::string&, const std::optional<std::string>&) -> Result<std::string> {
    return Fail(Error("exit status 255: Permission denied (publickey)."));
  });
  auto [r, e] = pass();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Message(), "mirror to box: exit status 255: Permission denied (publickey).");
  EXPECT_EQ(r.Files, 0);
  EXPECT_FALSE(base::Exists(home_.sub(".qvl/transcripts-mirror.json")));

  auto [r0, e0] = Mirror(Context::Background(), Options{});
  ASSERT_TRUE(e0);
  EXPECT_EQ(e0->Message(), "no backup host");
}

// A state file that does not read starts the mirror afresh, but what it
// held is kept beside the new one rather than written over.
TEST_F(MirrorPass, AStateThatDoesNotReadIsKeptAside) {
  const std::string state = home_.sub(".qvl/transcripts-mirror.json");
  const std::string held = R"({"version":1,"host":"box","root":"qvl-backup","files":{"claude/gone.jsonl":{"raw":9)";
  testutil::WritePrivateFile(state, held);
  put(".codex/sessions/a.jsonl", "{}\n");
  auto [r, e] = pass();
  ASSERT_FALSE(e) << e->Message();
  EXPECT_EQ(r.Files, 1);
  auto kept = base::ReadFile(state + ".broken");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, held);
  auto now = base::ReadFile(state);
  ASSERT_TRUE(now.has_value());
  auto doc = base::Unmarshal(*now);
  ASSERT_TRUE(doc.has_value() && doc->is_object()) << *now;
  EXPECT_TRUE((*doc)["files"].find("codex/a.jsonl") != nullptr) << *now;

  // The next pass reads the new state: nothing more is set aside.
  ASSERT_TRUE(base::Remove(state + ".broken"));
  put(".codex/sessions/a.jsonl", "{}\n{}\n");
  auto [r2, e2] = pass();
  ASSERT_FALSE(e2) << e2->Message();
  EXPECT_EQ(r2.Reset, 0);
  EXPECT_FALSE(base::Exists(state + ".broken"));
}

TEST_F(MirrorPass, RestoreBringsAConversationBack) {
  const std::string id = "0b7c2a9e-1d44-4f0e-9a51-3c2d8e6f7a10";
  put(".claude/projects/-old-app/" + id + ".jsonl",
      R"({"type":"user","cwd":"/old/app","sessionId":")" + id + R"(","message":{"content":"token=abcdef123456"}})" "\n");
  put(".codex/sessions/2026/12/01/rollout-2026-12-01T10-00-00-cx1.jsonl",
      R"({"timestamp":"2026-12-01T10:00:00Z","type":"session_meta","payload":{"id":"cx1","cwd":"/old/app"}})" "\n");
  auto [res, fail] = pass();
  ASSERT_FALSE(fail) << fail->Message();
  ASSERT_EQ(res.Files, 2);

  // Restored on another machine: a fresh home, the mirror read from disk.
  testutil::TempDir other("restore-home-");
  testutil::TempDir work("restore-work-");
  RestoreOptions o{.Home = other.path(), .Host = "", .Root = "", .MirrorDir = backup_.sub("qvl-backup/transcripts"),
                   .Cwd = work.path(), .Device = ""};
  auto r = Restore(Context::Background(), o, id.substr(0, 8));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->Already);
  EXPECT_TRUE(base::HasPrefix(r->Dest, other.sub(".claude/projects/"))) << r->Dest;
  auto text = base::ReadFile(r->Dest);
  ASSERT_TRUE(text);
  // The working folder is the new one; what the mirror hid stays hidden.
  EXPECT_NE(text->find(work.path()), std::string::npos) << *text;
  EXPECT_EQ(text->find("abcdef123456"), std::string::npos) << *text;
  EXPECT_EQ(r->Resume, "cd '" + work.path() + "' && claude --resume " + id);
  auto again = Restore(Context::Background(), o, id);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->Already);

  // A Codex conversation returns to the path it was mirrored from.
  auto cx = Restore(Context::Background(), o, "cx1");
  ASSERT_TRUE(cx) << cx.error().Message();
  EXPECT_EQ(cx->Dest, other.sub(".codex/sessions/2026/12/01/rollout-2026-12-01T10-00-00-cx1.jsonl"));
  EXPECT_TRUE(base::HasSuffix(cx->Resume, " && codex resume cx1"));

  // Without a mirror here or a host there is nothing to read.
  auto none = Restore(Context::Background(), RestoreOptions{.Home = other.path(), .Host = "", .Root = "", .MirrorDir = "", .Cwd = "", .Device = ""}, id);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no backup host in ~/.quorvel/guard.json and no mirror on this disk");
}

// The mirror's index was written on another machine: the restore command
// prints its branch and task with their controls made visible.
TEST(Restore, TheCommandShowsTheIndexsControlBytes) {
  testutil::TempDir mirror;
  testutil::TempHome home("restore-cli-home-");
  testutil::TempDir work("restore-cli-work-");
  ASSERT_TRUE(base::MkdirAll(mirror.sub("m1/claude/p"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(mirror.sub("m1/claude/p/s-1.jsonl"), R"({"type":"user","cwd":"/old/app"})" "\n", 0600));
  ASSERT_TRUE(base::WriteFileAtomic(
      mirror.sub("m1/index.jsonl"),
      R"({"id":"s-1","agent":"claude","device":"m1","path":"claude/p/s-1.jsonl","cwd":"/old/app",)"
      R"("branch":"feat/\u001b]0;owned\u0007","task":"T-1\r\u009b1A","modified":"2026-12-01T10:00:00Z"})" "\n",
      0600));
  std::ostringstream out, err;
  ASSERT_EQ(RunRestore({"s-1", "--mirror", mirror.path(), "--cwd", work.path()}, out, err), 0) << err.str();
  const std::string text = out.str();
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    EXPECT_FALSE(u < 0x20 && c != '\n') << base::Quote(text);
  }
  EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos) << text;
  EXPECT_NE(text.find("  branch feat/\\e]0;owned\\x07 T-1\\r\\x9b1A\n"), std::string::npos) << text;
}

TEST(Restore, RefusesIndexPathsThatLeaveTheMirror) {
  testutil::TempDir mirror;
  testutil::TempDir home;
  ASSERT_TRUE(base::MkdirAll(mirror.sub("m1"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(mirror.sub("secret.jsonl"), "{}\n", 0600));
  ASSERT_TRUE(base::WriteFileAtomic(
      mirror.sub("m1/index.jsonl"),
      R"({"id":"evil-one","agent":"claude","device":"m1","path":"../secret.jsonl","modified":"2026-12-01T10:00:00Z"})" "\n"
      R"({"id":"../../x","agent":"claude","device":"m1","path":"claude/p/x.jsonl","modified":"2026-12-01T10:00:00Z"})" "\n",
      0600));
  RestoreOptions o{.Home = home.path(), .Host = "", .Root = "", .MirrorDir = mirror.path(), .Cwd = home.path(), .Device = ""};
  auto r = Restore(Context::Background(), o, "evil-one");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unsafe path in index");
  auto id = Restore(Context::Background(), o, "../../x");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Message(), "unsafe path in index");
}

TEST(SSH, RefusesHostsThatReadAsOptions) {
  SetSSHRunner(nullptr);
  auto r = RunSSH(Context::Background(), "-oProxyCommand=touch /tmp/x", "true", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("unusable ssh host"), std::string::npos);
}

TEST(SSH, AnAnswerPastTheBoundIsAFailureNotACutCopy) {
  // A copy read back over ssh that is larger than what is kept must not
  // come back cut and be installed as if it were whole.
  SetSSHRunner(nullptr);
  testutil::TempDir bin("fake-ssh");
  ASSERT_TRUE(base::WriteFileAtomic(bin.sub("ssh"), "#!/bin/sh\nhead -c 67108865 /dev/zero\n", 0755));
  testutil::ScopedEnv path("PATH", bin.path() + ":" + proc::Getenv("PATH"));
  auto r = RunSSH(Context::Background(), "backup-box", "cat big.jsonl", std::nullopt);
  ASSERT_FALSE(r) << "a cut answer of " << r->size() << " bytes came back as whole";
  EXPECT_NE(r.error().Message().find("more than"), std::string::npos) << r.error().Message();
}

TEST(Transcripts, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::transcripts
