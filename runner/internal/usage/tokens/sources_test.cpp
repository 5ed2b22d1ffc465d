/*
 * These tests feed hand-written journal lines to the four usage sources and check the events,
 * dedup keys and roots that come back, then exercise the folder walk, the line reader and the
 * project names on real temporary folders. ReadAll turns the events from one read of a file into
 * flat strings, so a table case can state its whole result in one line. Each test builds its own
 * folder tree, and the order of steps inside a test matters where a file or repository must be
 * absent first and present later. The last test replays stored fuzz inputs through the fuzz entry
 * point.
 */
#include "runner/internal/usage/tokens/sources.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/private_file.hpp"
#include "platform/testutil/testutil.hpp"

// Declared here without a header so that the last test can pass it to the corpus replay; its
// definition has to be linked into the test program.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::tokens {
namespace {

void Write(const std::string& path, std::string_view data) {
  testutil::WritePrivateFile(path, data);
}

// The events a source reads from `lines`, in one read of one file, each as
// "model|project|session|payer|input,cacheWrite,cacheRead,output".
std::vector<std::string> ReadAll(const Source& src, const std::string& path, const std::vector<std::string>& lines) {
  // One context serves all the lines, as in a real read of one file: a model or working folder
  // named on an early line reaches the later ones. The next call starts empty, so cases cannot
  // leak into each other.
  FileContext ctx;
  std::vector<std::string> out;
  for (const auto& l : lines) {
    // Parse is given lines as readLines delivers them, with the newline still on, while the case
    // tables leave it out.
    auto ev = src.Parse(path, l + "\n", ctx);
    if (!ev) continue;
    EXPECT_EQ(ev->Agent, src.Name());
    out.push_back(ev->Model + "|" + ev->Project + "|" + ev->Session + "|" + ev->Payer + "|" +
                  std::to_string(ev->Input) + "," + std::to_string(ev->CacheWrite) + "," +
                  std::to_string(ev->CacheRead) + "," + std::to_string(ev->Output));
  }
  return out;
}

TEST(Parse, EachSourceReadsItsOwnKeys) {
  testutil::TempDir home("tokens-parse-");
  // A repository, so that working folders inside it are named after it.
  ASSERT_TRUE(base::MkdirAll(home.sub("work/repo/.git"), 0700));
  ASSERT_TRUE(base::MkdirAll(home.sub("work/repo/sub"), 0700));
  const std::string repo_sub = home.sub("work/repo/sub");
  // This folder is never created. Its project name must come from the path text alone, as no
  // repository holds it.
  const std::string plain = home.sub("work/plain");
  ClaudeCode claude(home.path());
  Codex codex(home.path());
  Lanes lanes(home.path());
  Local local(home.path());

  struct Case {
    std::string name;
    const Source* src;
    std::string path;
    std::vector<std::string> lines;
    std::vector<std::string> want;
  };
  // The JSON object is left open on purpose: each case appends its own keys and the closing brace.
  // The half second in the timestamp also makes every line built on it pass through fractional
  // time parsing.
  const std::string cl = R"({"type":"assistant","timestamp":"2026-03-01T10:00:00.5Z")";
  // In the Codex cases the cached tokens are part of the input count and are taken out of it: 150
  // input with 100 cached gives 50 fresh and 100 read, and 100 with 120 cached stops at 0 fresh
  // instead of going to -20. A record with 5 input, all of it cached, is still an event because
  // its cache read is not zero. In the lane cases a local provider makes the payer "nobody" even
  // when the cost basis is cli_reported; for the other providers that basis means "subscription"
  // and its absence "api_key".
  const std::vector<Case> cases = {
      {"claude: counts, session cut to 8 bytes, project from the repository",
       &claude, "/x/s1.jsonl",
       {cl + R"(,"sessionId":"0123456789","cwd":")" + repo_sub +
        R"(","message":{"id":"m1","model":"claude-opus-4-1","usage":{"input_tokens":1,"cache_creation_input_tokens":2,"cache_read_input_tokens":3,"output_tokens":4}}})"},
       {"claude-opus-4-1|repo|01234567|subscription|1,2,3,4"}},
      {"claude: no cwd takes the last one; before any cwd the project is unknown; no session id takes the file name",
       &claude, "/x/abcdef123456.jsonl",
       {cl + R"(,"message":{"model":"m","usage":{"output_tokens":1}}})",
        cl + R"(,"sessionId":"abc","cwd":")" + plain + R"(","message":{"model":"m","usage":{"output_tokens":2}}})",
        cl + R"(,"sessionId":"abc","message":{"model":"m","usage":{"output_tokens":3}}})"},
       {"m|(unknown)|abcdef12|subscription|0,0,0,1", "m|plain|abc|subscription|0,0,0,2",
        "m|plain|abc|subscription|0,0,0,3"}},
      {"claude: zero usage, no usage marker, a bad time and a wrongly typed count are no events",
       &claude, "/x/s.jsonl",
       {cl + R"(,"message":{"usage":{"input_tokens":0,"output_tokens":0}}})",
        R"({"timestamp":"2026-03-01T10:00:00Z","message":{"content":"usage"}})",
        R"({"timestamp":"yesterday","message":{"usage":{"output_tokens":5}}})",
        cl + R"(,"message":{"usage":{"output_tokens":"5"}}})", "not json \"usage\""},
       {}},
      {"codex: a record before any context has no model and an unknown project",
       &codex, "/x/rollout.jsonl",
       {R"({"timestamp":"2026-03-01T10:00:00Z","type":"token_usage_record","payload":{"session_id":"sess-abcdefgh","usage":{"input_tokens":10,"output_tokens":1}}})"},
       {"|(unknown)|sess-abc|subscription|10,0,0,1"}},
      {"codex: context lines name model, project and session; the record's own model and cwd are not used; cached above input leaves no fresh input",
       &codex, "/x/rollout.jsonl",
       {R"({"timestamp":"2026-03-01T10:00:00Z","type":"session_meta","payload":{"session_id":"0123456789","cwd":")" + repo_sub + R"(","model":"gpt-5"}})",
        R"({"timestamp":"2026-03-01T10:00:01Z","type":"token_usage_record","payload":{"model":"other","cwd":"/elsewhere","usage":{"input_tokens":100,"cached_input_tokens":120,"cache_write_input_tokens":5,"output_tokens":7}}})",
        R"({"timestamp":"2026-03-01T10:00:02Z","type":"turn_context","payload":{"model":"gpt-5-codex","cwd":")" + plain + R"("}})",
        R"({"timestamp":"2026-03-01T10:00:03Z","type":"token_usage_record","payload":{"usage":{"input_tokens":150,"cached_input_tokens":100,"output_tokens":1}}})",
        R"({"timestamp":"2026-03-01T10:00:04Z","type":"token_usage_record","payload":{"usage":{"input_tokens":5,"cached_input_tokens":5}}})",
        R"({"timestamp":"2026-03-01T10:00:05Z","type":"event_msg","payload":{"usage":{"output_tokens":9}}})"},
       {"gpt-5|repo|01234567|subscription|0,5,120,7", "gpt-5-codex|plain|01234567|subscription|50,0,100,1",
        "gpt-5-codex|plain|01234567|subscription|0,0,5,0"}},
      {"lane: the payer follows provider and cost basis; the repository id and connection are kept whole",
       &lanes, "/x/usage.jsonl",
       {R"({"id":"a","connectionId":"connection-long","provider":"local","model":"q","repoId":"Repo-1","finishedAt":"2026-03-01T10:00:00Z","inputTokens":1,"costBasis":"cli_reported"})",
        R"({"id":"b","connectionId":"c","provider":"anthropic","model":"s","finishedAt":"2026-03-01T10:00:00Z","outputTokens":2,"costBasis":"cli_reported"})",
        R"({"id":"c","connectionId":"c","provider":"openai","model":"g","finishedAt":"2026-03-01T10:00:00Z","cachedInputTokens":3})",
        R"({"id":"d","provider":"openai","finishedAt":"2026-03-01T10:00:00Z"})",
        R"({"id":"e","provider":"openai","finishedAt":"not a time","inputTokens":1})"},
       {"q|Repo-1|connection-long|nobody|1,0,0,0", "s||c|subscription|0,0,0,2", "g||c|api_key|0,0,3,0"}},
      {"local: the perimeter decides the payer; the project is this machine",
       &local, "/x/ledger.jsonl",
       {R"({"ts":"2026-03-01T10:00:00Z","op":"chat","model":"qwen","perimeter":"local","inputTokens":4,"outputTokens":5})",
        R"({"ts":"2026-03-01T10:00:00Z","op":"embed","model":"big","perimeter":"cloud","inputTokens":6})",
        R"({"ts":"2026-03-01T10:00:00Z","op":"idle","model":"big","perimeter":"local"})"},
       {"qwen|(this machine)|chat|nobody|4,0,0,5", "big|(this machine)|embed|api_key|6,0,0,0"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadAll(*c.src, c.path, c.lines), c.want) << c.name;
  }
}

// Readers drop a line whose key they have already seen and keep each line whose key is empty. A
// key on a line without usage would therefore make the later line that does carry the counts look
// like a repeat. The home folder plays no part, since the key comes from the line alone.
TEST(Parse, DedupKeysNameTheCall) {
  ClaudeCode claude("/h");
  Codex codex("/h");
  Lanes lanes("/h");
  EXPECT_EQ(claude.dedupKey(R"({"uuid":"u1","message":{"id":"m1","usage":{}}})"), "m1");
  EXPECT_EQ(claude.dedupKey(R"({"uuid":"u1","message":{"usage":{}}})"), "u1");
  EXPECT_EQ(claude.dedupKey(R"({"uuid":"u1","message":{"id":"m1"}})"), "") << "a line without usage claims nothing";
  EXPECT_EQ(claude.dedupKey(R"({"uuid":1,"usage":{}})"), "") << "a line that does not decode has no key";
  EXPECT_EQ(codex.dedupKey(R"({"type":"token_usage_record","payload":{"response_id":"r9"}})"), "r9");
  EXPECT_EQ(lanes.dedupKey(R"({"id":"run@1"})"), "run@1");
}

TEST(Sources, RootsAndSingleFiles) {
  testutil::TempDir home("tokens-roots-");
  EXPECT_EQ(ClaudeCode(home.path()).Root(), home.sub(".claude/projects"));
  EXPECT_EQ(ClaudeCode(home.path(), "/etc/cc").Root(), "/etc/cc/projects");
  EXPECT_EQ(Codex(home.path()).Root(), home.sub(".codex/sessions"));
  // Checked before the ledgers are written: a ledger that does not exist yet is an empty listing,
  // not a path that would fail on opening.
  EXPECT_TRUE(Lanes(home.path()).Files().Paths.empty());
  EXPECT_TRUE(Local(home.path()).Files().Paths.empty());
  // Empty files are enough here, as the listing goes by existence and not by content.
  Write(home.sub(".quorvel/usage.jsonl"), "");
  Write(home.sub(".quorvel/harness/ledger.jsonl"), "");
  EXPECT_EQ(Lanes(home.path()).Files().Paths, std::vector<std::string>{home.sub(".quorvel/usage.jsonl")});
  EXPECT_EQ(Local(home.path()).Files().Paths,
            std::vector<std::string>{home.sub(".quorvel/harness/ledger.jsonl")});
}

TEST(GlobJSONL, DepthCaseAndLinks) {
  testutil::TempDir tmp("tokens-glob-");
  const std::string root = tmp.sub("root");
  // One regular journal sits on each level from 0 (a.jsonl) to 5 (f.jsonl), so each depth limit
  // has a file just inside and, below 5, one just outside. The other names test the suffix:
  // ".jsonl" alone counts, while upper case, ".json" and a further ".bak" do not.
  const std::vector<std::string> files = {
      "a.jsonl", "d1/b.jsonl", "d1/d2/c.jsonl", "d1/d2/d3/d.jsonl", "d1/d2/d3/d4/e.jsonl",
      "d1/d2/d3/d4/d5/f.jsonl", "d1/notes.JSONL", "d1/.jsonl", "d1/x.json", "d1/x.jsonl.bak",
  };
  for (const auto& f : files) Write(base::Join(root, f), "{}\n");
  Write(tmp.sub("outside/secret.jsonl"), "{}\n");
  // Links inside the tree: neither entered nor collected.
  ASSERT_EQ(::symlink(tmp.sub("outside").c_str(), base::Join(root, "d1/linkdir").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.sub("outside/secret.jsonl").c_str(), base::Join(root, "d1/link.jsonl").c_str()), 0);
  // A root that is itself a link.
  ASSERT_EQ(::symlink(root.c_str(), tmp.sub("rootlink").c_str()), 0);

  // Cuts the root and its slash off each path, so that the expected lists hold whatever name the
  // temporary folder got.
  auto rel = [&](const Listing& l) {
    std::vector<std::string> out;
    for (const auto& p : l.Paths) out.push_back(p.substr(root.size() + 1));
    return out;
  };
  struct Case {
    int depth;
    std::vector<std::string> want;
  };
  // The order is by bytes over the whole path: "d1/.jsonl" comes before "d1/b.jsonl" because the
  // dot sorts below letters. Depth 4 still collects what lies directly in d4 but does not enter
  // d5.
  const std::vector<Case> cases = {
      {0, {"a.jsonl"}},
      {2, {"a.jsonl", "d1/.jsonl", "d1/b.jsonl", "d1/d2/c.jsonl"}},
      {4, {"a.jsonl", "d1/.jsonl", "d1/b.jsonl", "d1/d2/c.jsonl", "d1/d2/d3/d.jsonl", "d1/d2/d3/d4/e.jsonl"}},
  };
  for (const auto& c : cases) {
    auto got = globJSONL(root, c.depth);
    EXPECT_FALSE(got.Err) << c.depth;
    EXPECT_EQ(rel(got), c.want) << "depth " << c.depth;
  }
  // The link points at a tree full of journals, so an empty result shows that the root itself was
  // not followed. Neither this nor a missing root counts as an error.
  auto linked = globJSONL(tmp.sub("rootlink"), 4);
  EXPECT_TRUE(linked.Paths.empty());
  EXPECT_FALSE(linked.Err);
  auto missing = globJSONL(tmp.sub("nowhere"), 4);
  EXPECT_TRUE(missing.Paths.empty());
  EXPECT_FALSE(missing.Err);
  auto file_root = globJSONL(base::Join(root, "a.jsonl"), 4);
  EXPECT_TRUE(file_root.Paths.empty());
}

TEST(GlobJSONL, UnreadableFolderIsSkippedAndReported) {
  // Permission bits do not stop the superuser, so the folder would stay readable and the expected
  // error would never come.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  testutil::TempDir tmp("tokens-glob-perm-");
  Write(tmp.sub("a/x.jsonl"), "");
  Write(tmp.sub("b/y.jsonl"), "");
  ASSERT_EQ(::chmod(tmp.sub("a").c_str(), 0), 0);
  auto got = globJSONL(tmp.path(), 2);
  // The mode is put back right after the walk, before the checks that can end the test early, so
  // the folder does not stay locked behind a failure.
  ASSERT_EQ(::chmod(tmp.sub("a").c_str(), 0700), 0);
  EXPECT_EQ(got.Paths, std::vector<std::string>{tmp.sub("b/y.jsonl")});
  ASSERT_TRUE(got.Err);
  EXPECT_NE(got.Err->Message().find("permission denied"), std::string::npos) << got.Err->Message();
}

TEST(ReadLines, CompleteLinesOnlyFromTheOffset) {
  testutil::TempDir tmp("tokens-lines-");
  const std::string path = tmp.sub("j.jsonl");
  // A line longer than the read buffer, so that it arrives in pieces.
  const std::string big(600 * 1024, 'x');
  // The text ends without a newline, as when a writer is caught in the middle of a line. That
  // piece must be neither handed on nor counted in the offset.
  Write(path, "one\n" + big + "\ntwo\nunfinished");
  std::vector<std::string> got;
  auto [off, err] = readLines(path, 0, [&](std::string_view l) { got.emplace_back(l); });
  EXPECT_FALSE(err);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "one\n");
  EXPECT_EQ(got[1], big + "\n");
  EXPECT_EQ(got[2], "two\n");
  // The sum is 4 bytes for "one" and its newline, 614400 plus 1 for the big line, and 4 for "two":
  // 614409. Reading again from there would pick up the last piece once it is finished.
  const int64_t before_unfinished = static_cast<int64_t>(4 + big.size() + 1 + 4);
  EXPECT_EQ(off, before_unfinished);

  got.clear();
  // Starts right after the big line. The returned offset counts from the beginning of the file and
  // not from the start position, so it equals the one from the full read.
  auto [off2, err2] = readLines(path, 4 + static_cast<int64_t>(big.size()) + 1, [&](std::string_view l) {
    got.emplace_back(l);
  });
  EXPECT_FALSE(err2);
  EXPECT_EQ(got, std::vector<std::string>{"two\n"});
  EXPECT_EQ(off2, before_unfinished);

  // A failed open gives the start offset back unchanged, so a caller that stores the result does
  // not lose its place.
  auto [off3, err3] = readLines(tmp.sub("missing.jsonl"), 7, [&](std::string_view) {});
  EXPECT_EQ(off3, 7);
  EXPECT_TRUE(err3);
}

TEST(ReadLines, APipeIsRefusedWithoutBlocking) {
  testutil::TempDir tmp("tokens-fifo-");
  const std::string path = tmp.sub("j.jsonl");
  // Opening a pipe for reading normally waits for a writer, and none ever comes here. A blocking
  // open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto [off, err] = readLines(path, 0, [](std::string_view) {});
  EXPECT_EQ(off, 0);
  EXPECT_TRUE(err);
}

TEST(ProjectNames, RepositoryFolderOrLastElement) {
  testutil::TempDir tmp("tokens-proj-");
  ASSERT_TRUE(base::MkdirAll(tmp.sub("code/app/.git"), 0700));
  ASSERT_TRUE(base::MkdirAll(tmp.sub("code/app/src/deep"), 0700));
  ASSERT_TRUE(base::MkdirAll(tmp.sub("code/loose"), 0700));
  ProjectNames names(tcc::System{"linux", nullptr});
  EXPECT_EQ(names.Lookup(tmp.sub("code/app/src/deep")), "app");
  // Blanks around the path and slashes at its end are removed before the search, and the
  // repository folder itself counts as inside the repository.
  EXPECT_EQ(names.Lookup("  " + tmp.sub("code/app") + "//  "), "app");
  EXPECT_EQ(names.Lookup(tmp.sub("code/loose")), "loose");
  // Neither folder exists, so the walk finds no repository and the last element is used.
  EXPECT_EQ(names.Lookup(tmp.sub("code/never/made")), "made");
  EXPECT_EQ(names.Lookup(""), "(unknown)");
  // Once blanks and slashes are gone nothing is left to name, the same as for an empty path.
  EXPECT_EQ(names.Lookup(" / "), "(unknown)");
  // Answers are kept: a repository made later does not rename a known path.
  ASSERT_TRUE(base::MkdirAll(tmp.sub("code/loose/.git"), 0700));
  EXPECT_EQ(names.Lookup(tmp.sub("code/loose")), "loose");
}

TEST(ProjectNames, PrivacyPlaceStopsTheWalk) {
  testutil::TempDir home("tokens-tcc-");
  // A repository that holds the Documents folder: on macOS looking for its
  // .git from inside Documents would raise a consent prompt.
  ASSERT_TRUE(base::MkdirAll(home.sub(".git"), 0700));
  // There are two repositories on the way up from draft: notes, inside the guarded folder, and the
  // home folder around it. The answer shows how far the walk went.
  ASSERT_TRUE(base::MkdirAll(home.sub("Documents/notes/draft"), 0700));
  ASSERT_TRUE(base::MkdirAll(home.sub("Documents/notes/.git"), 0700));
  auto home_fn = [&]() -> Result<std::string> { return home.path(); };
  ProjectNames mac(tcc::System{"darwin", home_fn});
  ProjectNames linux(tcc::System{"linux", home_fn});
  // On "darwin" the nearer repository stays unseen although it is only one level up, and the last
  // element is the answer. The same path on "linux" finds it.
  EXPECT_EQ(mac.Lookup(home.sub("Documents/notes/draft")), "draft");
  EXPECT_EQ(linux.Lookup(home.sub("Documents/notes/draft")), "notes");
  EXPECT_EQ(mac.Lookup(home.sub("work")), base::Base(home.path())) << "outside the places the walk goes on";
}

TEST(ProjectNames, ConcurrentLookupsAgree) {
  testutil::TempDir tmp("tokens-proj-race-");
  ASSERT_TRUE(base::MkdirAll(tmp.sub("r/.git"), 0700));
  ProjectNames names(tcc::System{"linux", nullptr});
  // The eight result lists exist before any thread starts and each thread appends to its own, so
  // the only state the threads share for writing is inside the names object.
  std::vector<std::vector<std::string>> seen(8);
  {
    // The inner scope ends the threads' lifetime: jthread joins when destroyed, so the lists are
    // complete before they are read below.
    std::vector<std::jthread> threads;
    for (size_t t = 0; t < seen.size(); ++t) {
      threads.emplace_back([&, t] {
        // With 50 paths and 200 rounds each thread asks for every path four times, which mixes
        // first lookups with kept answers. The d folders do not exist, but their parent is a
        // repository.
        for (int i = 0; i < 200; ++i) seen[t].push_back(names.Lookup(tmp.sub("r/d" + std::to_string(i % 50))));
      });
    }
  }
  for (const auto& s : seen) {
    ASSERT_EQ(s.size(), 200u);
    for (const auto& name : s) EXPECT_EQ(name, "r");
  }
}

// Runs the fuzz entry point over the saved inputs, so an ordinary test run covers them without a
// fuzzer.
TEST(Sources, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::tokens
