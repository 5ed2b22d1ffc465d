#include "runner/internal/foundation/journal/sessions.hpp"

#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "platform/base/base64.hpp"
#include "platform/base/files.hpp"
#include "platform/testutil/private_file.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::journal {
namespace {

void put(const std::string& path, std::string_view text) {
  testutil::WritePrivateFile(path, text);
}

constexpr std::string_view kID = "0b7c2a9e-1d44-4f0e-9a51-3c2d8e6f7a10";

TEST(SqueezeTitle, SpacesSqueezedAndSecretsMaskedBeforeTheCut) {
  EXPECT_EQ(SqueezeTitle("  fix \n\t the  cart "), "fix the cart");
  EXPECT_EQ(SqueezeTitle(std::string(130, 'x')), std::string(120, 'x') + "…");
  // The token begins at code point 112, so the cut at 120 keeps "ghp_"
  // and five of its characters, too few for the mask alone.
  const std::string cut = SqueezeTitle(std::string(110, 'x') + "\n ghp_abcdefghijklmnopqrstuvwxyz0123 and more");
  EXPECT_EQ(cut.find("ghp_"), std::string::npos) << cut;
  EXPECT_TRUE(cut.starts_with(std::string(110, 'x') + " ")) << cut;
}

TEST(FindSession, ClaudeBeforeCodexAndBadIdsRefused) {
  testutil::TempDir dir;
  SessionRoots roots{.ClaudeProjects = dir.sub("claude/projects"), .CodexSessions = dir.sub("codex/sessions")};
  put(base::Join(roots.CodexSessions, "2026/12/01", "rollout-2026-12-01T10-00-00-" + std::string(kID) + ".jsonl"), "{}\n");
  auto codex = FindSession(roots, kID);
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->Agent, "codex");

  put(base::Join(roots.ClaudeProjects, "-work-app", std::string(kID) + ".jsonl"), "{}\n");
  auto claude = FindSession(roots, kID);
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->Agent, "claude");
  EXPECT_EQ(claude->Path, base::Join(roots.ClaudeProjects, "-work-app", std::string(kID) + ".jsonl"));

  put(base::Join(roots.ClaudeProjects, "x..y.jsonl"), "{}\n");
  for (std::string_view bad : {"", "a/b", "a\\b", "x..y", ".."}) EXPECT_FALSE(FindSession(roots, bad)) << bad;
}

TEST(FindSession, LinksAreNotFollowed) {
  testutil::TempDir dir;
  testutil::TempDir outside;
  SessionRoots roots{.ClaudeProjects = dir.sub("projects"), .CodexSessions = ""};
  put(outside.sub("secret/abc.jsonl"), "{}\n");
  ASSERT_TRUE(base::MkdirAll(roots.ClaudeProjects, 0700));
  // A project folder that is a link out, and a conversation that is one.
  ASSERT_EQ(::symlink(outside.sub("secret").c_str(), base::Join(roots.ClaudeProjects, "linked").c_str()), 0);
  ASSERT_TRUE(base::MkdirAll(base::Join(roots.ClaudeProjects, "real"), 0700));
  ASSERT_EQ(::symlink(outside.sub("secret/abc.jsonl").c_str(),
                      base::Join(roots.ClaudeProjects, "real", "def.jsonl").c_str()),
            0);
  EXPECT_FALSE(FindSession(roots, "abc"));
  EXPECT_FALSE(FindSession(roots, "def"));
}

TEST(ClaudeLiveByPID, KeepsOnlyInteractiveRecordsWithOneDot) {
  testutil::TempDir dir;
  const std::string projects = dir.sub(".claude/projects");
  ASSERT_TRUE(base::MkdirAll(projects, 0700));
  EXPECT_FALSE(ClaudeLiveByPID(projects));  // no sessions folder
  const std::string s = dir.sub(".claude/sessions");
  put(base::Join(s, "100.json"), R"({"pid":100,"sessionId":"a","kind":"interactive","cwd":"/w","procStart":"x"})");
  put(base::Join(s, "101.json"), R"({"pid":101,"sessionId":"b"})");
  put(base::Join(s, "102.json"), R"({"pid":102,"sessionId":"c","kind":"print"})");
  put(base::Join(s, "103.old.json"), R"({"pid":103,"sessionId":"d"})");
  put(base::Join(s, "104.json"), R"({"pid":0,"sessionId":"e"})");
  put(base::Join(s, "105.json"), R"({"pid":105,"sessionId":""})");
  put(base::Join(s, "106.json"), "not json");
  auto live = ClaudeLiveByPID(projects);
  ASSERT_TRUE(live);
  ASSERT_EQ(live->size(), 2u);
  EXPECT_EQ(live->at(100).SessionID, "a");
  EXPECT_EQ(live->at(100).Cwd, "/w");
  EXPECT_EQ(live->at(100).ProcStart, "x");
  EXPECT_EQ(live->at(101).SessionID, "b");
}

std::string imageTurn(std::string_view uuid, std::string_view ids, std::initializer_list<std::string_view> datas) {
  std::string blocks;
  for (auto d : datas) {
    if (!blocks.empty()) blocks += ",";
    blocks += R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":")" + std::string(d) +
              R"("}})";
  }
  return R"({"type":"user","uuid":")" + std::string(uuid) + R"(","imagePasteIds":)" + std::string(ids) +
         R"(,"message":{"role":"user","content":[{"type":"text","text":"look"},)" + blocks + "]}}\n";
}

std::string companion(std::string_view parent, std::initializer_list<std::string_view> paths) {
  std::string blocks;
  for (auto p : paths) {
    if (!blocks.empty()) blocks += ",";
    blocks += R"({"type":"text","text":"[Image: source: )" + std::string(p) + R"(]"})";
  }
  return R"({"type":"user","turnCompanion":true,"parentUuid":")" + std::string(parent) +
         R"(","message":{"content":[)" + blocks + "]}}\n";
}

TEST(ClaudeAttachment, PositionAmongImageBlocksAndCompanionSource) {
  testutil::TempDir dir;
  const std::string one = base::Base64Encode("first");
  const std::string two = base::Base64Encode("second");
  const std::string file = dir.sub("c.jsonl");
  put(file, imageTurn("t1", "[7, 9]", {one, two}) + "{\"type\":\"assistant\"}\n" +
                companion("t1", {"/tmp/a.png", "/tmp/b.png"}));
  auto nine = ClaudeAttachment(file, 9);
  ASSERT_TRUE(nine);
  EXPECT_EQ(nine->Bytes, "second");
  EXPECT_EQ(nine->MediaType, "image/png");
  EXPECT_EQ(nine->Source, "/tmp/b.png");
  auto seven = ClaudeAttachment(file, 7);
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->Bytes, "first");
  EXPECT_EQ(seven->Source, "/tmp/a.png");
  EXPECT_FALSE(ClaudeAttachment(file, 8));
  EXPECT_FALSE(ClaudeAttachment(file, 0));
  EXPECT_FALSE(ClaudeAttachment(dir.sub("missing.jsonl"), 1));
}

TEST(ClaudeAttachment, AConversationThatIsALinkIsNotRead) {
  testutil::TempDir dir;
  const std::string real = dir.sub("elsewhere.jsonl");
  put(real, imageTurn("t1", "[1]", {base::Base64Encode("pic")}));
  ASSERT_TRUE(ClaudeAttachment(real, 1));
  ASSERT_EQ(::symlink(real.c_str(), dir.sub("c.jsonl").c_str()), 0);
  EXPECT_FALSE(ClaudeAttachment(dir.sub("c.jsonl"), 1));
}

TEST(ClaudeAttachment, LaterTurnWinsAndItsSourceOnly) {
  testutil::TempDir dir;
  const std::string file = dir.sub("c.jsonl");
  std::string text = imageTurn("t1", "[1]", {base::Base64Encode("old")}) + companion("t1", {"/old.png"}) +
                     imageTurn("t2", "[1]", {base::Base64Encode("new")});
  put(file, text);
  auto got = ClaudeAttachment(file, 1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Bytes, "new");
  EXPECT_EQ(got->Source, "");  // the companion belonged to the earlier turn
}

TEST(ClaudeAttachment, CompanionMustComeWithin23Lines) {
  testutil::TempDir dir;
  for (int filler : {22, 23}) {
    std::string text = imageTurn("t1", "[1]", {base::Base64Encode("pic")});
    for (int i = 0; i < filler; ++i) text += "{\"type\":\"progress\"}\n";
    text += companion("t1", {"/src.png"});
    const std::string file = dir.sub("c" + std::to_string(filler) + ".jsonl");
    put(file, text);
    auto got = ClaudeAttachment(file, 1);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Source, filler == 22 ? "/src.png" : "") << filler;
  }
}

TEST(ClaudeAttachment, OverTheLimitIsNotDecoded) {
  testutil::TempDir dir;
  const std::string file = dir.sub("c.jsonl");
  put(file, imageTurn("t1", "[1, 2]", {base::Base64Encode(std::string(10, 'x')), base::Base64Encode(std::string(11, 'x'))}));
  auto fits = ClaudeAttachment(file, 1, 10);
  ASSERT_TRUE(fits);
  EXPECT_FALSE(fits->TooLarge);
  EXPECT_EQ(fits->Bytes, std::string(10, 'x'));
  auto over = ClaudeAttachment(file, 2, 10);
  ASSERT_TRUE(over);
  EXPECT_TRUE(over->TooLarge);
  EXPECT_TRUE(over->Bytes.empty());
}

TEST(ClaudeAttachment, BadDataIsNotFound) {
  testutil::TempDir dir;
  const std::string file = dir.sub("c.jsonl");
  put(file, imageTurn("t1", "[1, 2]", {"!!!not-base64", ""}));
  EXPECT_FALSE(ClaudeAttachment(file, 1));
  EXPECT_FALSE(ClaudeAttachment(file, 2));
  // A last line without its line feed still counts.
  const std::string tail = dir.sub("t.jsonl");
  std::string line = imageTurn("t1", "[3]", {base::Base64Encode("x")});
  line.pop_back();
  put(tail, line);
  auto got = ClaudeAttachment(tail, 3);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Bytes, "x");
}

// The reader of a conversation already in memory (what the fuzz target
// drives) finds what the file reader finds, number for number.
TEST(ClaudeAttachment, InMemoryReaderMatchesTheFileReader) {
  testutil::TempDir dir;
  std::string filler;
  for (int i = 0; i < 22; ++i) filler += "{\"type\":\"progress\"}\n";
  std::string unterminated = imageTurn("t1", "[3]", {base::Base64Encode("x")});
  unterminated.pop_back();
  const std::vector<std::string> texts = {
      imageTurn("t1", "[7, 9]", {base::Base64Encode("first"), base::Base64Encode("second")}) +
          "{\"type\":\"assistant\"}\n" + companion("t1", {"/tmp/a.png", "/tmp/b.png"}),
      imageTurn("t1", "[1]", {base::Base64Encode("old")}) + companion("t1", {"/old.png"}) +
          imageTurn("t2", "[1]", {base::Base64Encode("new")}),
      imageTurn("t1", "[1]", {base::Base64Encode("pic")}) + filler + companion("t1", {"/src.png"}),
      imageTurn("t1", "[1, 2]", {base::Base64Encode(std::string(10, 'x')), base::Base64Encode(std::string(11, 'x'))}),
      imageTurn("t1", "[1, 2]", {"!!!not-base64", ""}),
      unterminated,
      "\n\n" + unterminated,
      "",
  };
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string file = dir.sub("c" + std::to_string(i) + ".jsonl");
    put(file, texts[i]);
    for (int64_t n : {0, 1, 2, 3, 7, 9}) {
      for (size_t limit : {size_t{10}, SIZE_MAX}) {
        auto want = ClaudeAttachment(file, n, limit);
        auto got = ClaudeAttachmentIn(texts[i], n, limit);
        ASSERT_EQ(got.has_value(), want.has_value()) << "text " << i << " n " << n;
        if (!want) continue;
        EXPECT_EQ(got->Bytes, want->Bytes) << "text " << i << " n " << n;
        EXPECT_EQ(got->Source, want->Source) << "text " << i << " n " << n;
        EXPECT_EQ(got->MediaType, want->MediaType);
        EXPECT_EQ(got->TooLarge, want->TooLarge);
      }
    }
  }
}

}  // namespace
}  // namespace qvl::journal
