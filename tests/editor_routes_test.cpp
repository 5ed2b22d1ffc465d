// The built runner's editor routes on workspaces made here: the code and
// document searches with their flags, limits and refusals, and the
// WebSocket road to a language server: real clangd on a small C project,
// and our own server for the ways a server can fail.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/net/websocket.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/procnet.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using base::Json;
using namespace std::chrono_literals;

// The runner is started with this token and the requests here carry it. The clangd test searches
// the runner's log for the exact text, so it has to be a string that would not turn up there by
// chance.
constexpr std::string_view kToken = "editor-token-5f3a9c";

// A failed assertion here returns from this helper only. The test is marked failed, but the caller
// runs on with the file not written.
void write(const std::string& path, std::string_view data, mode_t mode = 0644) {
  ASSERT_TRUE(testutil::WriteFixture(path, data, mode)) << path;
}

// The length counts the bytes of the body alone, without the header or the blank line: the body {}
// becomes "Content-Length: 2", two line ends, then {}.
std::string frame(std::string_view body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

struct Answer : e2e::JsonReply {
  // Gives each hit as path:line, such as "re.txt:2", in the order of the reply. A reply without a
  // hits array, such as an error, gives the same empty list as a search that found nothing, so a
  // test that expects no hits learns nothing from it about the status.
  [[nodiscard]] std::vector<std::string> paths() const {
    std::vector<std::string> out;
    const Json* hits = base::Field(body, "hits");
    if (hits == nullptr || !hits->is_array()) return out;
    for (const auto& h : hits->as_array()) out.push_back(h["path"].as_string() + ":" + std::to_string(h["line"].as_int()));
    return out;
  }
};

// A repository w1, a plain folder docs (no repository), a folder of
// stand-in language servers on the runner's PATH, and the built runner.
struct Editor {
  // Members are built in the order they are declared and destroyed in reverse. The directory must
  // come first, because the paths below are made from it, and the runner last, so that it goes
  // while its workspaces still exist.
  testutil::TempDir home{"editor-e2e-"};
  std::string repo = home.sub("ws/w1");
  std::string plain = home.sub("ws/plain");
  std::string bin = home.sub("bin");
  std::string logs = home.sub("logs");
  std::unique_ptr<e2e::RunnerProcess> runner;

  Editor() {
    EXPECT_TRUE(base::MkdirAll(repo, 0755));
    EXPECT_TRUE(base::MkdirAll(plain, 0755));
    EXPECT_TRUE(base::MkdirAll(logs, 0755));
    e2e::Git(repo, {"init", "-q", "-b", "main"});
    write(repo + "/main.c", "int add(int a, int b) { return a + b; }\nint main(void) { return add(1, 2); }\n");
    // The compilation database needs an absolute directory, and the repository sits at a new
    // temporary path in each test, so the file is made here instead of being a fixed fixture.
    write(repo + "/compile_commands.json", "[{\"directory\":\"" + repo + "\",\"file\":\"main.c\",\"command\":\"cc -c main.c\"}]\n");
    e2e::Git(repo, {"add", "-A"});
    e2e::Git(repo, {"commit", "-q", "-m", "base"});
    const std::string fake = base::BuiltPath("QVL_FAKE_LSP");
    // Each stand-in is our own server in one mode, logging what it gets.
    auto stand_in = [&](const std::string& program, const std::string& mode) {
      // The exec replaces the shell with the server. The process the runner started is then the
      // server itself, and the pid in the start record is the one the tests watch until it ends.
      write(bin + "/" + program,
            "#!/bin/sh\nQVL_FAKE_LSP_MODE=" + mode + " QVL_FAKE_LSP_LOG=" + logs + "/" + program +
                ".in QVL_FAKE_LSP_START_LOG=" + logs + "/" + program + ".start exec " + fake + " \"$@\"\n",
            0755);
    };
    // The file names decide which language gets which behaviour. The tests reach these four
    // through lang=ruby, kotlin, php and yaml, so renaming one cuts its language off from its
    // mode.
    stand_in("ruby-lsp", "ok");
    stand_in("kotlin-lsp", "stubborn");
    stand_in("intelephense", "huge");
    stand_in("yaml-language-server", "die");
    // A program that is there and runnable by its bits, but no program.
    write(bin + "/lua-language-server", "this is not a program\n", 0755);
    runner = std::make_unique<e2e::RunnerProcess>(e2e::RunnerOptions{
        .home = home.path(),
        .token = std::string(kToken),
        .env = {"WORKSPACES_DIR=" + home.sub("ws"), "PATH=" + bin + ":/usr/local/bin:/usr/bin:/bin"},
        .pipe_stderr = true});
    EXPECT_TRUE(runner->WaitHealthy());
  }

  // The path goes out as given, so callers percent-encode their queries themselves.
  Answer Do(const std::string& method, const std::string& path) {
    return Answer{e2e::ReplyOf(e2e::Call(*runner, kToken, method, path, "", 120s))};
  }

  // A WebSocket to the language-server route, the token in the query as
  // the editor page sends it.
  std::unique_ptr<net::WebSocket> Lsp(const std::string& ws, const std::string& lang) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
    auto c = net::DialWebSocket(ctx, "ws://127.0.0.1:" + std::to_string(runner->port()) + "/workspaces/" + ws +
                                         "/lsp?lang=" + lang + "&token=" + std::string(kToken));
    // The context only bounds the dial. It is cancelled once the dial has returned, on success and
    // on failure, and the socket is used after that.
    cancel();
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    // A failed dial is recorded above and gives null, so callers assert on the pointer before they
    // use it.
    return c ? std::move(*c) : nullptr;
  }

  // Polls for up to 30 seconds (600 tries, 50 ms apart). A file that is not there yet, is still
  // empty or does not parse yet is simply read again. The whole file is parsed as one JSON value.
  // On a timeout the test is marked failed and an empty value comes back.
  Json startRecord(const std::string& program) {
    for (int i = 0; i < 600; ++i) {
      auto t = base::ReadFile(logs + "/" + program + ".start");
      if (t && !t->empty()) {
        auto j = base::Unmarshal(base::TrimSpace(*t));
        if (j) return *j;
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << program << " never started";
    return Json();
  }

  // Stops the runner and gives what it wrote to standard error.
  std::string StopAndReadLog() {
    (void)runner->child().Signal(SIGTERM);
    // The signal goes first because a running server would keep its standard error open. The
    // runner is stopping after this, so this has to be the last use of the Editor.
    return runner->DrainStderr();
  }
};

// Reads `ws` until the answer with the JSON-RPC id `id` comes, `most`
// messages at the most, each waited for up to `wait`: the answer in
// `*answer` (left empty when it did not come).
void ReadAnswer(net::WebSocket& ws, int64_t id, int most, std::chrono::seconds wait, std::string* answer) {
  // Messages with another id, without an id or that are not JSON are passed over, but each uses up
  // one of the tries. A failed read returns from this function only, which is why callers wrap it
  // in ASSERT_NO_FATAL_FAILURE and then look at the answer.
  for (int i = 0; i < most && answer->empty(); ++i) {
    auto m = ws.Read(wait);
    ASSERT_TRUE(m) << m.error().Message();
    auto j = base::Unmarshal(m->data);
    // Notifications carry no id and an id may also be a string, so the type is checked before the
    // number is read.
    if (j && (*j)["id"].is_integer() && (*j)["id"].as_int() == id) *answer = m->data;
  }
}

// Waits for the process `pid` to be gone (it is the runner's child, so it
// is gone once the runner has reaped it).
bool gone(int64_t pid) {
  for (int i = 0; i < 600; ++i) {
    // Signal 0 delivers nothing and only asks whether the pid exists. It still succeeds for a
    // process that has ended but is not reaped, and other errors than ESRCH do not count as gone.
    // The wait lasts 30 seconds at most.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(EditorRoutes, CodeSearchFlagsCutsAndFailures) {
  Editor e;
  std::string many;
  // 600 lines lie above the default limit of 500 and below the 5000 asked for later, so the same
  // file shows both a cut list and a whole one.
  for (int i = 0; i < 600; ++i) many += "needle " + std::to_string(i) + "\n";
  // These files are never added to git, so the hits below also show that the code search covers
  // untracked files.
  write(e.repo + "/many.txt", many);
  write(e.repo + "/long.txt", "needle-long " + std::string(500, 'x') + "\n");
  write(e.repo + "/re.txt", "Alpha42\nalpha7\n");

  // The query is "needle" with a space after it. That keeps the "needle-long" line of the other
  // file out, so the counts come from many.txt alone.
  auto letters = e.Do("GET", "/workspaces/w1/search?q=needle%20&max=abc");
  ASSERT_EQ(letters.status, 200) << letters.raw;
  EXPECT_EQ(letters.body["hits"].size(), 500u) << "max as letters is the default";
  EXPECT_TRUE(letters.body["truncated"].as_bool());
  auto big = e.Do("GET", "/workspaces/w1/search?q=needle%20&max=5000");
  EXPECT_EQ(big.body["hits"].size(), 600u);
  EXPECT_FALSE(big.body["truncated"].as_bool());

  auto cut = e.Do("GET", "/workspaces/w1/search?q=needle-long");
  ASSERT_EQ(cut.body["hits"].size(), 1u) << cut.raw;
  const std::string text = cut.body["hits"][0]["text"].as_string();
  // The line has 512 bytes, 12 of "needle-long " and 500 of x. It is cut to 400 bytes and the
  // ellipsis adds its 3 bytes of UTF-8, 403 in all.
  EXPECT_EQ(text.size(), 400u + std::string("\u2026").size());
  EXPECT_TRUE(text.ends_with("\u2026"));

  // The query decodes to alpha[0-9]+. The plus must be sent as %2B, since a bare plus in a query
  // usually stands for a space. Case is ignored unless case=1 is given, so Alpha42 matches here
  // and drops out of the next search.
  auto re = e.Do("GET", "/workspaces/w1/search?q=alpha%5B0-9%5D%2B&regex=1");
  EXPECT_EQ(re.paths(), (std::vector<std::string>{"re.txt:1", "re.txt:2"}));
  auto re_case = e.Do("GET", "/workspaces/w1/search?q=alpha%5B0-9%5D%2B&regex=1&case=1");
  EXPECT_EQ(re_case.paths(), (std::vector<std::string>{"re.txt:2"}));
  // "true" is no "1": a plain-text search for the pattern finds nothing.
  auto not_regex = e.Do("GET", "/workspaces/w1/search?q=alpha%5B0-9%5D%2B&regex=true");
  EXPECT_TRUE(not_regex.paths().empty()) << not_regex.raw;

  // The code search depends on git, and this folder is no repository: the workspace exists, so the
  // answer is 409 and not 404.
  auto failed = e.Do("GET", "/workspaces/plain/search?q=x");
  EXPECT_EQ(failed.status, 409) << failed.raw;
  EXPECT_EQ(failed.str("error"), "search_failed");
  EXPECT_EQ(e.Do("POST", "/workspaces/w1/search?q=x").status, 405);
  EXPECT_EQ(e.Do("GET", "/workspaces/nope/search?q=x").status, 404);
}

TEST(EditorRoutes, DocumentSearchOnBothRoads) {
  Editor e;
  // Inside the repository: git's road, with the path rule on what it finds.
  write(e.repo + "/docs/guide.md", "install the tool\n");
  // This file is forced into the commit below, so git would find it. Only the path rule keeps it
  // out of the hits.
  write(e.repo + "/node_modules/pkg/readme.md", "install\n");
  e2e::Git(e.repo, {"add", "-A", "-f"});
  e2e::Git(e.repo, {"commit", "-q", "-m", "docs"});
  auto in_repo = e.Do("GET", "/workspaces/w1/search?q=INSTALL&docs=1");
  ASSERT_EQ(in_repo.status, 200) << in_repo.raw;
  EXPECT_EQ(in_repo.paths(), (std::vector<std::string>{"docs/guide.md:1"}));
  // The query decodes to an opening parenthesis and an opening bracket, which is no valid pattern.
  // The start of the message tells which road refused it: git's here, the walk's own further down.
  auto bad_git = e.Do("GET", "/workspaces/w1/search?q=(%5B&docs=1&regex=1");
  EXPECT_EQ(bad_git.status, 409);
  EXPECT_TRUE(bad_git.str("message").starts_with("git grep refused the query: ")) << bad_git.raw;

  // Outside any repository: the walk.
  write(e.plain + "/a.md", "intro\nInstall here\n");
  // A hidden file is still a document and is expected among the hits, while the readme in the dot
  // folder below is not.
  write(e.plain + "/.hidden.md", "install hidden\n");
  write(e.plain + "/notes/b.markdown", "install in notes\n");
  write(e.plain + "/node_modules/x/readme.md", "install\n");
  write(e.plain + "/.git-like/readme.md", "install\n");
  // The match is on the first line and the name is an ordinary one, so it is the size, just over 1
  // MiB, that keeps this file out.
  write(e.plain + "/big.md", "install\n" + std::string((1 << 20) + 10, 'y'));
  write(e.home.sub("private/secret.md"), "install the private key\n", 0600);
  // The link has a document's name and its target, outside the workspace, holds the search word.
  // If the walk followed links, notes.md would be among the hits.
  ASSERT_EQ(::symlink(e.home.sub("private/secret.md").c_str(), (e.plain + "/notes.md").c_str()), 0);
  // This link leads from notes back to the workspace folder. A walk that followed it would find
  // a.md again as notes/up/a.md and could go round without end.
  ASSERT_EQ(::symlink("..", (e.plain + "/notes/up").c_str()), 0);
  auto walk = e.Do("GET", "/workspaces/plain/search?q=install&docs=1");
  ASSERT_EQ(walk.status, 200) << walk.raw;
  // The comparison includes the order, so the hits have to come sorted by path.
  EXPECT_EQ(walk.paths(), (std::vector<std::string>{".hidden.md:1", "a.md:2", "notes/b.markdown:1"}));
  EXPECT_EQ(walk.str("scope"), "docs");
  // The trailing slash is dropped in the dir that comes back, and the hit's path stays relative to
  // the workspace, not to the folder searched.
  auto in_dir = e.Do("GET", "/workspaces/plain/search?q=install&docs=1&dir=notes/");
  EXPECT_EQ(in_dir.paths(), (std::vector<std::string>{"notes/b.markdown:1"}));
  EXPECT_EQ(in_dir.str("dir"), "notes");
  auto re = e.Do("GET", "/workspaces/plain/search?q=%5EInstall%20h&docs=1&regex=1&case=1");
  EXPECT_EQ(re.paths(), (std::vector<std::string>{"a.md:2"}));
  auto bad_re = e.Do("GET", "/workspaces/plain/search?q=(%5B&docs=1&regex=1");
  EXPECT_EQ(bad_re.status, 409);
  EXPECT_TRUE(bad_re.str("message").starts_with("that is not a valid regular expression: ")) << bad_re.raw;
  std::string many;
  // Without max, a document search stops at 40 hits, not at the code search's 500, so 50 matching
  // lines are enough to be cut.
  for (int i = 0; i < 50; ++i) many += "hit\n";
  write(e.plain + "/many.md", many);
  auto dflt = e.Do("GET", "/workspaces/plain/search?q=hit&docs=1");
  EXPECT_EQ(dflt.body["hits"].size(), 40u);
  EXPECT_TRUE(dflt.body["truncated"].as_bool());

  // None of these folders is created here, apart from notes: the refusal goes by the path text and
  // comes as 400, not as an empty result. The names are matched without regard to case, as .GIT
  // and .ENV.local show.
  struct Case {
    std::string dir, message;
  } refusals[] = {
      {"/etc", "/etc is an absolute path: documents are addressed relative to the working copy"},
      {"a/../b", "a/../b is outside this working copy"},
      {"a/.GIT/x", ".git is the repository's own history, not a document"},
      {"notes/.ENV.local", ".ENV.local holds credentials and is never read"},
      {".quorvel", ".quorvel holds Quorvel's own records. Only .quorvel/decisions is readable as documents"},
  };
  for (const auto& c : refusals) {
    auto a = e.Do("GET", "/workspaces/plain/search?q=x&docs=1&dir=" + c.dir);
    EXPECT_EQ(a.status, 400) << c.dir;
    EXPECT_EQ(a.str("error"), "bad_request") << c.dir;
    EXPECT_EQ(a.str("message"), c.message) << c.dir;
  }
}

TEST(EditorRoutes, BridgesRealClangdByteForByte) {
  Editor e;
  // This looks on the test's own PATH, while the runner searches the one set in Editor. Both have
  // to lead to the same clangd for the answers to be equal.
  auto clangd = proc::LookPath("clangd");
  ASSERT_TRUE(clangd) << "clangd is not installed: run scripts/setup.sh";
  // One string is sent on both roads, since a different request could give a different answer.
  const std::string init = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"processId\":null,"
                           "\"rootUri\":\"file://" + e.repo + "\",\"capabilities\":{}}}";

  // What clangd answers when spoken to directly.
  std::string direct;
  {
    proc::Command cmd{.argv = {*clangd}, .dir = e.repo};
    auto child = proc::Start(Context::Background(), cmd,
                             proc::StartOptions{.stdin_mode = proc::Stdio::kPipe, .stdout_mode = proc::Stdio::kPipe});
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->WriteStdin(frame(init)));
    std::string buf;
    // A read may give part of a frame, so chunks are gathered until the header and the whole body
    // are there. For "Content-Length: 2" the header ends at 17, so 17 + 4 + 2 = 23 bytes are
    // needed. The first frame is taken as the answer.
    while (direct.empty()) {
      auto chunk = child->ReadStdout();
      ASSERT_TRUE(chunk) << "clangd ended before it answered";
      buf += *chunk;
      size_t end = buf.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      // The number is read from after the first colon, so Content-Length has to be the first
      // header. The conversion skips the space and stops at the line end.
      size_t n = std::stoul(buf.substr(buf.find(':') + 1));
      if (buf.size() < end + 4 + n) continue;
      direct = buf.substr(end + 4, n);
    }
    (void)child->Kill();
    (void)child->Wait();
  }

  auto ws = e.Lsp("w1", "c");
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->Write(init));
  std::string answer;
  ASSERT_NO_FATAL_FAILURE(ReadAnswer(*ws, 1, 20, 30s, &answer));
  // Text equality and not JSON equality: the bridge may take off the frame header, but a body
  // parsed and written anew could differ in spacing or key order.
  EXPECT_EQ(answer, direct);
  ASSERT_TRUE(ws->Write("{\"jsonrpc\":\"2.0\",\"method\":\"initialized\",\"params\":{}}"));
  // The text is the same as main.c on disk. The document has to be opened before its symbols are
  // asked for.
  ASSERT_TRUE(ws->Write("{\"jsonrpc\":\"2.0\",\"method\":\"textDocument/didOpen\",\"params\":{\"textDocument\":{\"uri\":"
                        "\"file://" + e.repo + "/main.c\",\"languageId\":\"c\",\"version\":1,\"text\":\"int add(int a, "
                        "int b) { return a + b; }\\nint main(void) { return add(1, 2); }\\n\"}}}"));
  ASSERT_TRUE(ws->Write("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"textDocument/documentSymbol\",\"params\":{"
                        "\"textDocument\":{\"uri\":\"file://" + e.repo + "/main.c\"}}}"));
  std::string symbols;
  // Clangd may send notifications, such as diagnostics, before this answer, hence the larger
  // allowance of messages and time.
  ASSERT_NO_FATAL_FAILURE(ReadAnswer(*ws, 2, 50, 60s, &symbols));
  EXPECT_NE(symbols.find("\"add\""), std::string::npos) << symbols;
  EXPECT_NE(symbols.find("\"main\""), std::string::npos) << symbols;
  (void)ws->Close();

  // The token rode in the query: it is in no line the runner wrote.
  const std::string log = e.StopAndReadLog();
  EXPECT_EQ(log.find(kToken), std::string::npos) << log;
}

// An editor that sends a message too big and then never answers the
// closing handshake: its initialized clangd ends at once all the same.
TEST(EditorRoutes, AMessageTooBigEndsClangdAtOnceWhileTheEditorKeepsItsSocket) {
  Editor e;
  ASSERT_TRUE(proc::LookPath("clangd")) << "clangd is not installed: run scripts/setup.sh";
  auto ws = e.Lsp("w1", "c");
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->Write("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"processId\":null,"
                        "\"rootUri\":\"file://" + e.repo + "\",\"capabilities\":{}}}"));
  std::string answered;
  ASSERT_NO_FATAL_FAILURE(ReadAnswer(*ws, 1, 20, 60s, &answered));
  ASSERT_FALSE(answered.empty());
  ASSERT_TRUE(ws->Write("{\"jsonrpc\":\"2.0\",\"method\":\"initialized\",\"params\":{}}"));
  std::vector<int> servers;
  for (int pid : testutil::ProcessTree(e.runner->child().Pid())) {
    const std::string line = testutil::CommandLine(pid);
    // Only the first word of the command line, the program, is compared, so a process that merely
    // names clangd in its arguments is not counted.
    if (base::HasSuffix(line.substr(0, line.find(' ')), "/clangd")) {
      servers.push_back(pid);
    }
  }
  // The command lines are gathered only to explain a failure of the count below.
  std::string tree;
  for (int pid : testutil::ProcessTree(e.runner->child().Pid())) tree += testutil::CommandLine(pid) + "\n";
  ASSERT_EQ(servers.size(), 1u) << tree;
  // The message has 40008 bytes, above the bridge's limit of 32 KiB (32768).
  ASSERT_TRUE(ws->Write("{\"x\":\"" + std::string(40000, 'a') + "\"}"));
  // Nothing is read here: the closing handshake stays unanswered.
  const auto sent = std::chrono::steady_clock::now();
  // The loop waits up to 20 seconds although only 5 are allowed, so a failure shows whether clangd
  // ended late or not at all. The kill fails only once the runner has also reaped the process.
  while (::kill(servers[0], 0) == 0 && std::chrono::steady_clock::now() - sent < 20s) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(::kill(servers[0], 0), 0) << "clangd outlived the bridge";
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
  // The editor then reads the close.
  auto end = ws->Read(30s);
  ASSERT_FALSE(end);
  ASSERT_TRUE(ws->PeerClose()) << end.error().Message();
  EXPECT_EQ(ws->PeerClose()->code, 1009);
}

TEST(EditorRoutes, NoServerGivesOneNoticeAndANormalClose) {
  Editor e;
  // The message is compared by its beginning, because the text after "could not start
  // lua-language-server: " comes from the system. The three cases are a language the runner does
  // not know, a known one whose program is not found, and a program that is found but cannot be
  // run.
  struct Case {
    std::string lang, message, hint;
  } cases[] = {
      {"Scala", "language Scala has no language server in this runner", ""},
      {"rust", "rust-analyzer is not installed", "rustup component add rust-analyzer rust-src"},
      {"lua", "could not start lua-language-server: ",
       "install LuaLS/lua-language-server (macOS: brew install lua-language-server)"},
  };
  for (const auto& c : cases) {
    auto ws = e.Lsp("w1", c.lang);
    // The upgrade succeeds even without a server. The page learns of the trouble from the notice
    // and the close that follow.
    ASSERT_TRUE(ws) << c.lang;
    auto m = ws->Read(30s);
    ASSERT_TRUE(m) << c.lang << ": " << m.error().Message();
    EXPECT_FALSE(m->binary);
    auto j = base::Unmarshal(m->data);
    ASSERT_TRUE(j) << m->data;
    EXPECT_EQ((*j)["jsonrpc"].as_string(), "2.0");
    EXPECT_EQ((*j)["method"].as_string(), "$/qx.unavailable");
    EXPECT_EQ((*j)["params"]["lang"].as_string(), c.lang);
    EXPECT_TRUE((*j)["params"]["message"].as_string().starts_with(c.message)) << m->data;
    EXPECT_EQ((*j)["params"]["hint"].as_string(), c.hint);
    EXPECT_EQ((*j)["params"].size(), 3u);
    auto end = ws->Read(30s);
    ASSERT_FALSE(end);
    ASSERT_TRUE(ws->PeerClose()) << c.lang << ": " << end.error().Message();
    EXPECT_EQ(ws->PeerClose()->code, 1000);
    EXPECT_EQ(ws->PeerClose()->reason, "language server unavailable");
  }
  // Refusals come before any upgrade, to a WebSocket handshake too.
  for (const auto& [path, status] : std::vector<std::pair<std::string, int>>{
           {"/workspaces/nope/lsp?lang=c", 404}, {"/workspaces/w1/lsp", 400}}) {
    // Receives the status and body of the HTTP reply when the handshake is refused, which the
    // failed dial alone would not give.
    net::DialRefusal refusal;
    net::Header auth;
    // The token travels in the header here and in the query in Lsp, so both ways of sending it are
    // covered.
    auth.Set("Authorization", "Bearer " + std::string(kToken));
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
    auto c = net::DialWebSocket(ctx, "ws://127.0.0.1:" + std::to_string(e.runner->port()) + path, auth, &refusal);
    cancel();
    EXPECT_FALSE(c) << path;
    EXPECT_EQ(refusal.status, status) << path;
    auto body = base::Unmarshal(refusal.body);
    ASSERT_TRUE(body) << path << ": " << refusal.body;
    EXPECT_EQ((*body)["error"].as_string(), status == 404 ? "not_found" : "bad_request") << path;
  }
  auto no_lang = e.Do("GET", "/workspaces/w1/lsp");
  EXPECT_EQ(no_lang.status, 400);
  EXPECT_EQ(no_lang.str("message"), "lang query parameter is required");
  auto unknown = e.Do("GET", "/workspaces/nope/lsp?lang=c");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.str("message"), "workspace not found");
  EXPECT_EQ(e.Do("POST", "/workspaces/w1/lsp?lang=c").status, 405);
  EXPECT_EQ(e.Do("PUT", "/workspaces/w1/debug/sessions").status, 405);
  auto none = e.Do("GET", "/workspaces/w1/debug/sessions");
  EXPECT_EQ(none.status, 200);
  // The raw text is compared: with no sessions the body is an empty array and a line end, not
  // null.
  EXPECT_EQ(none.raw, "[]\n");
}

TEST(EditorRoutes, BridgeEndsWithTheSocketOrTheServer) {
  Editor e;
  const std::string init = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{}}";
  {
    // Our own server, in the workspace folder, without the runner's token;
    // a binary message never reaches it, text that is no JSON does.
    auto ws = e.Lsp("w1", "ruby");
    ASSERT_TRUE(ws);
    ASSERT_TRUE(ws->Write("\x01\x02", true));
    ASSERT_TRUE(ws->Write("not json"));
    ASSERT_TRUE(ws->Write(init));
    auto m = ws->Read(30s);
    ASSERT_TRUE(m) << m.error().Message();
    // This is the first message read, so neither the binary message nor the broken text drew a
    // reply of its own.
    EXPECT_EQ(m->data, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"capabilities\":{}}}");
    Json start = e.startRecord("ruby-lsp");
    char real[PATH_MAX] = {0};
    // The temporary directory may lie behind a symbolic link, while a process sees its working
    // directory resolved, so the expected path is resolved too.
    ASSERT_NE(::realpath(e.repo.c_str(), real), nullptr);
    EXPECT_EQ(start["cwd"].as_string(), real);
    EXPECT_EQ(start["token"].as_string(), "");
    auto in = base::ReadFile(e.logs + "/ruby-lsp.in");
    ASSERT_TRUE(in);
    // The log is read after the answer to the last message, so the earlier ones have been taken in
    // by then. It holds one body to a line, and the two binary bytes are not there.
    EXPECT_EQ(*in, "not json\n" + init + "\n");
    // A message over 32 KiB closes the socket with 1009.
    ASSERT_TRUE(ws->Write("{\"x\":\"" + std::string(40000, 'a') + "\"}"));
    auto end = ws->Read(30s);
    ASSERT_FALSE(end);
    ASSERT_TRUE(ws->PeerClose()) << end.error().Message();
    EXPECT_EQ(ws->PeerClose()->code, 1009);
    EXPECT_TRUE(gone(start["pid"].as_int()));
  }
  {
    // Closing the socket ends a server that ignores the end of its input.
    auto ws = e.Lsp("w1", "kotlin");
    ASSERT_TRUE(ws);
    ASSERT_TRUE(ws->Write(init));
    // Waiting for the answer makes sure the server is up and serving before the socket is closed.
    ASSERT_TRUE(ws->Read(30s));
    Json start = e.startRecord("kotlin-lsp");
    (void)ws->Close();
    EXPECT_TRUE(gone(start["pid"].as_int()));
  }
  // A server that dies mid-answer, and one that announces a frame far past
  // the reader's cap, end the bridge: the socket drops without a close.
  for (const std::string lang : {"yaml", "php"}) {
    auto ws = e.Lsp("w1", lang);
    ASSERT_TRUE(ws);
    ASSERT_TRUE(ws->Write(init));
    ASSERT_TRUE(ws->Read(30s)) << lang;
    ASSERT_TRUE(ws->Write("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"textDocument/hover\",\"params\":{}}"));
    auto end = ws->Read(30s);
    ASSERT_FALSE(end) << lang;
    // No close frame came, so a page can tell a failed server from the 1000 of an unavailable one
    // and the 1009 of a message too big.
    EXPECT_FALSE(ws->PeerClose()) << lang;
  }
  // The runner is still there.
  EXPECT_EQ(e.Do("GET", "/workspaces/w1/search?q=add").status, 200);
}

}  // namespace
}  // namespace qvl
