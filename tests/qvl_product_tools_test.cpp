// The built qvl's project tools: the product registry (with a person's
// confirmation on a real terminal), the project map, game publishing and
// the page index, the web app played on loopback.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/proc/pty.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

void put(const std::string& path, std::string_view data) { ASSERT_TRUE(testutil::WriteFixture(path, data)); }

class ProjectTools : public ::testing::Test {
 protected:
  proc::Output Qvl(std::vector<std::string> words, std::vector<std::string> extra_env = {},
                   std::optional<std::string> input = std::nullopt, std::string dir = "") {
    auto cmd = e2e::QvlCommand(home_.path(), dir.empty() ? repo_.path() : dir, std::move(words),
                               std::move(extra_env), 120s);
    cmd.stdin_data = std::move(input);
    return e2e::RunOrFail(cmd);
  }
  testutil::TempDir home_{"qvl-tools-home-"};
  testutil::TempDir repo_{"qvl-tools-repo-"};
};

TEST_F(ProjectTools, ProductRegistryThroughTheBuiltProgram) {
  ASSERT_TRUE(base::MkdirAll(repo_.sub(".git")));
  put(repo_.sub("src/login.go"), "package login\n");
  put(repo_.sub(".quorvel/product/login.md"),
      "---\nid: login\nname: Sign in\ndomain: access\nwhy: people lose their work without an account\n"
      "code: [src/*.go]\nproof:\n  - kind: go-test\n    run: go test ./src\npromised: 2020-01-01\n---\n"
      "- [ ] a person signs in\n");
  put(repo_.sub(".quorvel/product/idea.md"), "---\nid: idea\nname: Later\nwhy: w\nbet:\n  decide_by: 2020-02-02\n---\n");

  auto q = Qvl({"product"});
  EXPECT_EQ(q.exit_code, 0) << q.err;
  EXPECT_NE(q.out.find("\nСделано и не выложено (1)\n  login "), std::string::npos) << q.out;
  EXPECT_NE(q.out.find("\nСтавки (1)\n  ! idea "), std::string::npos) << q.out;
  auto show = Qvl({"product", "show", "LOGIN"});
  EXPECT_EQ(show.exit_code, 0) << show.err;
  EXPECT_TRUE(show.out.starts_with("login  Sign in\nстадия: built (код на месте, на проде его нет)\n")) << show.out;
  auto check = Qvl({"product", "check"});
  EXPECT_EQ(check.exit_code, 0) << check.err;
  EXPECT_EQ(check.out, "product check: 2 карточек, все сходятся с деревом\n");
  auto report = Qvl({"product", "report"});
  EXPECT_EQ(report.exit_code, 0);
  EXPECT_NE(report.out.find("\n## access\n"), std::string::npos) << report.out;
  // An answer piped in from another program confirms nothing.
  auto piped = Qvl({"product", "confirm", "login"}, {}, "y\n");
  EXPECT_EQ(piped.exit_code, 1);
  EXPECT_TRUE(piped.err.starts_with("product confirm: нужен живой терминал.\n")) << piped.err;
  // Nor does a device that is not a terminal: none of them is a person.
  for (const std::string device : {"/dev/null", "/dev/zero", "/dev/urandom"}) {
    proc::Command cmd = e2e::QvlCommand(home_.path(), repo_.path(), {}, {}, 30s);
    cmd.argv = {"/bin/sh", "-c", "\"$0\" product confirm login <" + device, cmd.argv.front()};
    auto from_device = e2e::RunOrFail(cmd);
    EXPECT_EQ(from_device.exit_code, 1) << device;
    EXPECT_TRUE(from_device.err.starts_with("product confirm: нужен живой терминал.\n")) << device << ": "
                                                                                         << from_device.err;
  }

  // On a real terminal a person confirms, and the card carries the pair.
  std::vector<std::string> env = e2e::BaseEnv(home_.path());
  env.push_back("USER=tester");
  auto pty = proc::StartPty(proc::PtyCommand{
      .argv = {base::BuiltPath("QVL_BIN_DIR") + "/qvl", "product", "confirm", "login"},
      .dir = repo_.path(),
      .env = env,
      .rows = 40,
      .cols = 120});
  ASSERT_TRUE(pty) << pty.error().Message();
  std::string seen;
  char buf[4096];
  while (seen.find("[y/N] ") == std::string::npos) {
    auto n = (*pty)->Read(buf, sizeof buf);
    ASSERT_TRUE(n) << seen;
    seen.append(buf, *n);
  }
  EXPECT_NE(seen.find("прогнать: go test ./src"), std::string::npos) << seen;
  ASSERT_TRUE((*pty)->Write("да\r"));
  for (;;) {
    auto n = (*pty)->Read(buf, sizeof buf);
    if (!n) break;
    seen.append(buf, *n);
  }
  (void)(*pty)->Close();
  EXPECT_NE(seen.find("подтверждено: tester "), std::string::npos) << seen;
  auto card = base::ReadFile(repo_.sub(".quorvel/product/login.md"));
  ASSERT_TRUE(card);
  EXPECT_NE(card->find("confirmed:\n  contract_hash: sha256:"), std::string::npos) << *card;
  EXPECT_NE(card->find("  by: tester\n"), std::string::npos) << *card;
  // The confirmed pair still matches the tree; a change of code goes stale.
  EXPECT_EQ(Qvl({"product", "check"}).exit_code, 0);
  put(repo_.sub("src/login.go"), "package login // changed\n");
  check = Qvl({"product", "check"});
  EXPECT_EQ(check.exit_code, 1);
  EXPECT_NE(check.err.find("login: код или обещание изменились с последней сверки (подтверждено "), std::string::npos)
      << check.err;

  testutil::TempDir bare("qvl-tools-bare-");
  auto outside = Qvl({"product", "help"}, {}, std::nullopt, bare.path());
  EXPECT_EQ(outside.exit_code, 1);
  EXPECT_EQ(outside.err, "product: not inside a git repository: feature contracts live beside the code they promise\n");
}

TEST_F(ProjectTools, ProjectMapThroughTheBuiltProgram) {
  put(repo_.sub("main.go"), "package main\n\nfunc main() {}\n");
  auto json = Qvl({"project-map", "--format=json", repo_.path()});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  auto doc = base::Unmarshal(json.out);
  ASSERT_TRUE(doc) << json.out;
  EXPECT_EQ((*doc)["root"].as_string(), repo_.path());
  ASSERT_EQ((*doc)["layers"].size(), 3u);
  EXPECT_EQ((*doc)["layers"][0]["name"].as_string(), "context");
  auto text = Qvl({"project-map", "--fresh"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with("project-map · " + repo_.path() + "\n")) << text.out;
  EXPECT_NE(text.out.find("\nlayers\n"), std::string::npos) << text.out;
  auto usage = Qvl({"project-map", "-x"});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.err, "project-map: unknown flag \"-x\" (try --help)\n");
}

// A path that names no folder is a mistake to say, not an empty repository,
// and nothing is made at it: no folders of a mistyped path, no index.
TEST_F(ProjectTools, ProjectMapOfAPathThatIsNoFolderFailsAndMakesNothing) {
  put(repo_.sub("file.txt"), "text\n");
  ASSERT_EQ(::mkfifo(repo_.sub("pipe").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(repo_.sub("loop").c_str(), repo_.sub("loop").c_str()), 0);
  const std::vector<std::string> names = {"missing/deeper", "file.txt", "pipe", "loop"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto run = Qvl({"project-map", repo_.sub(name)});
    EXPECT_EQ(run.exit_code, 1) << run.out;
    EXPECT_EQ(run.err, "project-map: not a directory: " + repo_.sub(name) + "\n");
    EXPECT_EQ(run.out, "");
  }
  EXPECT_FALSE(base::Exists(repo_.sub("missing")));
  auto entries = base::ReadDir(repo_.path());
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 3u);
}

// The game shelf of the web app: what it was sent, in order.
struct Shop {
  std::mutex mu;
  std::vector<std::string> calls;
  std::string declared;
  std::vector<std::string> auth;
  std::vector<std::string> put_types;
};

TEST_F(ProjectTools, GamePublishAndListAgainstTheWebApp) {
  Shop shop;
  e2e::LoopbackHost app;
  auto note = [&shop](net::Request& r) {
    std::lock_guard lock(shop.mu);
    shop.calls.push_back(r.Method() + " " + r.RequestURI());
    shop.auth.push_back(r.Header().Get("Authorization"));
  };
  (void)app.mux().Handle("GET /api/games/{id}", [&](net::ResponseWriter& w, net::Request& r) {
    note(r);
    if (r.PathValue("id") == "chess") {
      w.WriteHeader(200);
      (void)w.Write(R"({"game":{"ver":"1.0.9"}})");
      return;
    }
    w.WriteHeader(404);
  });
  (void)app.mux().Handle("POST /api/games/{id}/versions", [&](net::ResponseWriter& w, net::Request& r) {
    note(r);
    auto body = r.ReadBody(1 << 20);
    std::lock_guard lock(shop.mu);
    shop.declared = body ? *body : "";
    if (r.PathValue("id") == "broken") {
      w.WriteHeader(409);
      (void)w.Write("version exists; you sent Authorization: Bearer sekrit-token-0123456789\n");
      return;
    }
    w.WriteHeader(201);
  });
  (void)app.mux().Handle("PUT /api/games/{id}/{ver}/f/{path...}", [&](net::ResponseWriter& w, net::Request& r) {
    note(r);
    std::lock_guard lock(shop.mu);
    shop.put_types.push_back(r.Header().Get("Content-Type"));
    w.WriteHeader(200);
  });
  (void)app.mux().Handle("POST /api/games/{id}/versions/{ver}/commit", [&](net::ResponseWriter& w, net::Request& r) {
    note(r);
    w.WriteHeader(200);
    (void)w.Write(R"({"url":"/play/)" + r.PathValue("id") + R"("})");
  });
  (void)app.mux().Handle("GET /api/games", [&](net::ResponseWriter& w, net::Request& r) {
    note(r);
    w.WriteHeader(200);
    (void)w.Write(R"({"games":[{"id":"chess","name":"Chess","ver":"1.0.10","bytes":2048,"plays":7}]})");
  });
  app.Start();
  const std::vector<std::string> env = {"QVL_APP_URL=" + app.url() + "/", "QVL_GAME_TOKEN= sekrit-token-0123456789 "};

  const std::string game = repo_.sub("Chess Deluxe");
  put(game + "/index.html", "<canvas></canvas>");
  put(game + "/js/a b#1.js", "go()");
  put(game + "/.DS_Store", "x");
  put(game + "/game.json", R"({"id":"chess","name":"Chess","tagline":"a game"})");
  auto r = Qvl({"game", "publish", game}, env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "\r  ↑ 1/2 index.html\r  ↑ 2/2 js/a b#1.js\n✓ chess@1.0.10 — 2 файлов, 1 KB\n  " + app.url() +
                       "/play/chess\n");
  {
    std::lock_guard lock(shop.mu);
    EXPECT_EQ(shop.calls,
              (std::vector<std::string>{"GET /api/games/chess", "POST /api/games/chess/versions",
                                        "PUT /api/games/chess/1.0.10/f/index.html",
                                        "PUT /api/games/chess/1.0.10/f/js/a%20b%231.js",
                                        "POST /api/games/chess/versions/1.0.10/commit"}));
    for (const auto& a : shop.auth) EXPECT_EQ(a, "Bearer sekrit-token-0123456789");
    for (const auto& t : shop.put_types) EXPECT_EQ(t, "");
    auto decl = base::Unmarshal(shop.declared);
    ASSERT_TRUE(decl) << shop.declared;
    EXPECT_TRUE(shop.declared.starts_with(R"({"cover":"","entry":"index.html","files":[{"path":"index.html","size":17,"sha":")"))
        << shop.declared;
    EXPECT_EQ((*decl)["ver"].as_string(), "1.0.10");
    EXPECT_EQ((*decl)["tagline"].as_string(), "a game");
    EXPECT_EQ((*decl)["files"][1]["size"].as_int(), 4);
    shop.calls.clear();
  }
  // A game the shelf does not know yet starts at 1.0.0; its key comes from
  // the folder's name.
  ASSERT_TRUE(base::Remove(game + "/game.json"));
  r = Qvl({"game", "publish", "Chess Deluxe", "--name=Chess Deluxe_2"}, env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("✓ chess-deluxe-2@1.0.0 — 2 файлов"), std::string::npos) << r.out;
  // A refusal names the route and the answer, with the token masked.
  r = Qvl({"game", "publish", game, "--id", "broken", "--version", "2.0.0"}, env);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.find("sekrit-token"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.starts_with("qvl game publish: POST /api/games/broken/versions: 409 Conflict — version exists"))
      << r.err;
  // The list works without a token.
  r = Qvl({"game", "list"}, {"QVL_APP_URL=" + app.url()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, base::PadRight("chess", 16) + " " + base::PadRight("1.0.10", 8) + " " + base::PadRight("2 KB", 12) +
                       " Chess\n");
  std::lock_guard lock(shop.mu);
  EXPECT_EQ(base::TrimSpace(shop.auth.back()), "Bearer");
}

TEST_F(ProjectTools, BrisleReindexSendsEveryPage) {
  std::mutex mu;
  std::vector<std::string> seen;
  e2e::LoopbackHost app;
  (void)app.mux().Handle("POST /api/brisle/index", [&](net::ResponseWriter& w, net::Request& r) {
    auto body = r.ReadBody(1 << 20);
    std::lock_guard lock(mu);
    seen.push_back(r.RawQuery() + " " + r.Header().Get("Authorization") + " " + r.Header().Get("Content-Type") + " " +
                   (body ? *body : ""));
    if (body && body->find("broken") != std::string::npos) {
      w.WriteHeader(500);
      (void)w.Write("  index is down  ");
      return;
    }
    w.WriteHeader(204);
  });
  app.Start();
  const std::vector<std::string> env = {"QVL_APP_URL=" + app.url(), "QVL_BRISLE_TOKEN=pages-token"};
  auto none = Qvl({"brisle", "reindex", "--project", "git:x"}, env);
  EXPECT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out, "страниц в ./pages нет — индексировать нечего\n");
  put(repo_.sub("pages/guide.md"), "# Guide\n");
  put(repo_.sub("pages/guide/map.canvas.json"), R"({"title":"Map"})");
  auto r = Qvl({"brisle", "reindex", "--project", "git:github.com/o/r x", "--root", repo_.path()}, env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "проиндексировано страниц: 2\n");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "project=git%3Agithub.com%2Fo%2Fr+x Bearer pages-token application/json "
                        R"({"path":"pages/guide.md","parent":"","title":"Guide","kind":"doc"})",
                        "project=git%3Agithub.com%2Fo%2Fr+x Bearer pages-token application/json "
                        R"({"path":"pages/guide/map.canvas.json","parent":"pages/guide.md","title":"Map","kind":"canvas"})"}));
    seen.clear();
  }
  put(repo_.sub("pages/broken.md"), "# broken\n");
  r = Qvl({"brisle", "reindex", "-project=p"}, env);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "pages/broken.md: индекс ответил 500 index is down\n");
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.size(), 1u);
}

}  // namespace
}  // namespace qvl
