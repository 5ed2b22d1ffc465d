/*
 * Checks the passport, collection, version, key and size helpers on small folders built in
 * temporary directories, then drives `qvl game` through Run with its output captured. put writes
 * the fixtures and game runs one command. Commands take their token from the environment, which
 * each command test sets for its own scope before the first call. Publishing talks to FakeShelf, a
 * local server whose request log shows what was sent and in which order. The last test replays the
 * fuzz corpus through the fuzz target's entry point.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/beneath.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/server.hpp"
#include "platform/net/test_support.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/product/gamepub/gamepub.hpp"

// Declared by hand, at global scope and with C linkage, to match the definition in the fuzz
// target; inside the namespace without `extern "C"` it would name another function.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::gamepub {
namespace {

// A failed ASSERT leaves only this helper. The calling test is marked as failed but runs on,
// perhaps without its fixture.
void put(const std::string& path, std::string_view data) { ASSERT_TRUE(testutil::WriteFixture(path, data)); }

TEST(GamePub, SlugsVersionsAndSizes) {
  const std::vector<std::pair<std::string, std::string>> slugs = {
      {"Chess Deluxe_2", "chess-deluxe-2"}, {"My  Game!!", "my-game"}, {"Шахматы", ""},
      {"--a--b--", "a-b"},                  {"a!-b", "a-b"},           {".", ""}};
  for (const auto& [name, slug] : slugs) EXPECT_EQ(SlugOf(name), slug) << name;
  // Besides plain increments, this fixes the edges: a sign is read as part of the number and
  // dropped ("1.2.+4" gives "1.2.5"), while a suffix or a missing part restarts at "1.0.0".
  const std::vector<std::pair<std::string, std::string>> versions = {
      {"1.0.9", "1.0.10"}, {"v2.3.4", "v2.3.5"}, {"", "1.0.0"},      {"2.1", "1.0.0"},
      {"1.2.3-beta", "1.0.0"}, {"1.2.+4", "1.2.5"}, {"1.2.x", "1.0.0"}};
  for (const auto& [v, next] : versions) EXPECT_EQ(NextVersion(v), next) << v;
  EXPECT_EQ(humanBytes(0), "0 KB");
  EXPECT_EQ(humanBytes(1), "1 KB");
  // The last size shown in KB: one byte more would switch to "1.0 MB".
  EXPECT_EQ(humanBytes(1048575), "1024 KB");
  EXPECT_EQ(humanBytes(1048576 * 3 / 2), "1.5 MB");
}

TEST(GamePub, Passport) {
  testutil::TempDir dir("qvl-game-");
  auto none = ReadManifest(dir.path());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->ID, "");
  // The upper-case "ID" must still reach the id, and the unknown key "more" must not fail the
  // decoding.
  put(dir.sub("game.json"), R"({"ID":"chess","name":"Chess","entry":"play.html","more":true})");
  auto m = ReadManifest(dir.path());
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->ID, "chess");
  EXPECT_EQ(m->Entry, "play.html");
  put(dir.sub("game.json"), "{oops");
  auto bad = ReadManifest(dir.path());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("game.json: ")) << bad.error().Message();
}

TEST(GamePub, CollectSortsSkipsAndBounds) {
  testutil::TempDir dir("qvl-game-");
  put(dir.sub("game.json"), "{}");
  // The passport is not a file of the game, so a folder holding nothing else is refused as empty.
  auto only = Collect(dir.path());
  ASSERT_FALSE(only);
  EXPECT_EQ(only.error().Message(), "в " + dir.path() + " нечего выкладывать");
  put(dir.sub("a/b.js"), "b");
  put(dir.sub("a.txt"), "a");
  put(dir.sub("a/game.json"), "{}");
  put(dir.sub("a/.DS_Store"), "x");
  put(dir.sub(".DS_Store"), "x");
  put(dir.sub("node_modules/x.js"), "x");
  put(dir.sub("deep/.git/HEAD"), "x");
  // Exactly at the limit for one file, so it must be accepted; the rewrite further down adds one
  // byte and must fail.
  put(dir.sub("big.bin"), std::string(kMaxFileBytes, 'z'));
  auto b = Collect(dir.path());
  ASSERT_TRUE(b) << b.error().Message();
  std::vector<std::string> paths;
  for (const auto& f : b->Files) paths.push_back(f.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "a/b.js", "a/game.json", "big.bin"}));
  EXPECT_EQ(b->Files[0].SHA, base::Sha256Hex("a"));
  EXPECT_EQ(b->Files[0].Size, 1);
  // One byte each for a.txt and a/b.js, two for the "{}" in a/game.json, then the big file.
  // Skipped files add nothing.
  EXPECT_EQ(b->Total, 1 + 1 + 2 + kMaxFileBytes);
  put(dir.sub("big.bin"), std::string(kMaxFileBytes + 1, 'z'));
  auto big = Collect(dir.path());
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "big.bin: 10485761 байт — больше потолка 10485760");
}

TEST(GamePub, CollectCountsFilesAndNeverLeavesTheFolder) {
  testutil::TempDir dir("qvl-game-");
  // Fills the folder to exactly kMaxFiles; "f/500" then becomes file 501 and tips it over.
  for (int i = 0; i < 500; ++i) put(dir.sub("f/" + std::to_string(i)), "x");
  auto ok = Collect(dir.path());
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Files.size(), 500u);
  put(dir.sub("f/500"), "x");
  auto many = Collect(dir.path());
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().Message(), "501 файлов — больше потолка 500");
  testutil::TempDir other("qvl-game-out-");
  put(other.sub("secret"), "s");
  testutil::TempDir small("qvl-game-");
  put(small.sub("index.html"), "<p>");
  // The link lies in the folder but its target does not. Collect must fail as a whole, not leave
  // the entry out and publish the rest.
  ASSERT_EQ(::symlink(other.sub("secret").c_str(), small.sub("leak").c_str()), 0);
  auto out = Collect(small.path());
  ASSERT_FALSE(out);
  EXPECT_TRUE(Is(out.error(), base::ErrOutsideRoot)) << out.error().Message();
}

using testutil::Ran;

Ran game(const std::vector<std::string>& words) {
  return testutil::Capture([&](std::ostream& out, std::ostream& err) { return Run(words, out, err); });
}

TEST(GamePub, WordsAndRefusalsBeforeAnyRequest) {
  testutil::ScopedEnv env("QVL_GAME_TOKEN", std::nullopt);
  // The test serves nothing at this address, so a command that sent a request too early would show
  // a connection error in place of the refusal expected below.
  env.Set("QVL_APP_URL", "http://127.0.0.1:1");
  EXPECT_TRUE(game({}).out.starts_with("qvl game — полка игр Quorvel\n"));
  auto bad = game({"shelve"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_TRUE(bad.err.starts_with("qvl game: не знаю глагол \"shelve\"\nqvl game — ")) << bad.err;
  testutil::TempDir dir("qvl-game-");
  put(dir.sub("index.html"), "<p>");
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string err;
  };
  // Code 2 marks wrong words or a missing token, code 1 a folder that can't be read. "." is
  // refused because its key comes out empty, which is why other cases pass --id.
  const std::vector<Case> cases = {
      {{"publish"}, 2, "qvl game publish <dir> — какую папку выкладываем?\n"},
      {{"publish", dir.path(), "--ver"}, 2, "qvl game publish: у флага --ver нет значения\n"},
      {{"publish", dir.path(), "--colour=red"}, 2, "qvl game publish: не знаю флаг --colour\n"},
      {{"publish", "."}, 2, "qvl game publish: не из чего сделать ключ игры — задай --id\n"},
      {{"publish", dir.sub("nothing")}, 1,
       "qvl game publish: lstat " + dir.sub("nothing") + ": no such file or directory\n"},
      {{"publish", dir.path(), "--id", "g"}, 2,
       "qvl game publish: нет токена публикации: положи его в QVL_GAME_TOKEN (выпускает владелец витрины)\n"},
  };
  for (const auto& c : cases) {
    auto r = game(c.words);
    EXPECT_EQ(r.code, c.code) << c.words.back();
    // Compares only the beginning of the error output, so text after the expected message doesn't
    // matter.
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
  }
  // The token is still unset here, so getting the entry error shows that the entry is checked
  // before the token.
  put(dir.sub("game.json"), R"({"entry":"start.html"})");
  auto entry = game({"publish", dir.path(), "--id", "g"});
  EXPECT_EQ(entry.code, 1);
  EXPECT_EQ(entry.err, "qvl game publish: в бандле нет точки входа \"start.html\"\n");
  // A token goes to the web app only over TLS or on this machine.
  env.Set("QVL_GAME_TOKEN", "t0ken");
  // Without the passport the entry "start.html" is no longer asked for, so the command gets as far
  // as the address check. The expected message also shows the address without its final slash.
  ASSERT_TRUE(base::Remove(dir.sub("game.json")));
  auto plain = game({"publish", dir.path(), "--id", "g", "--url", "http://shop.example/"});
  EXPECT_EQ(plain.code, 2);
  EXPECT_EQ(plain.err,
            "qvl game publish: адрес витрины \"http://shop.example\" не https: токен по открытому каналу не "
            "отправляется\n");
}

// A stand-in for the web app's shelf: it remembers every request, and the
// declaration of a version can run `on_declare` (a build rewriting the
// folder while the publish goes on).
class FakeShelf {
 public:
  // The handler captures `this` and uses the members directly, so the object has to stay in place
  // while the server runs.
  FakeShelf() {
    (void)mux_.Handle("/", [this](net::ResponseWriter& w, net::Request& r) {
      // 16 MiB leaves room for the largest file a version may hold, 10 MiB. A body that can't be
      // read is logged as empty.
      auto body = r.ReadBody(size_t{16} << 20);
      const std::string route = r.Method() + " " + r.Path();
      {
        // The lock covers only the log and is released before on_declare runs, so that callback
        // may call seen() without deadlock.
        std::lock_guard lock(mu_);
        seen_.push_back({route, body ? *body : ""});
      }
      // Answers that the game is not known yet; the routes expected below then start at version
      // 1.0.0.
      if (route == "GET /api/games/g") {
        w.WriteHeader(404);
        return;
      }
      // Runs before the reply is written, so the folder is already changed when the publisher
      // learns that its declaration was accepted.
      if (route == "POST /api/games/g/versions" && on_declare) on_declare();
      if (route.ends_with("/commit")) {
        (void)w.Write(R"({"url":"/play/g"})");
        return;
      }
      (void)w.Write("{}");
    });
    server_ = std::make_unique<net::testing::TestServer>(mux_.AsHandler());
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }
  std::vector<std::pair<std::string, std::string>> seen() {
    // Returns a copy made under the lock, since the handler may still be adding requests.
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Read by the handler without the lock, so set it before the first request.
  std::function<void()> on_declare;

 private:
  net::Mux mux_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> seen_;
  // Declared last and therefore destroyed first: the server goes away before the mux, the mutex
  // and the log its handler uses.
  std::unique_ptr<net::testing::TestServer> server_;
};

TEST(GamePub, PublishUploadsWhatItDeclaredOrStops) {
  testutil::ScopedEnv env("QVL_GAME_TOKEN", "t0ken");
  FakeShelf shelf;
  testutil::TempDir dir("qvl-game-");
  put(dir.sub("index.html"), "<p>one</p>");
  put(dir.sub("a/b.js"), "let x = 1;");
  auto ok = game({"publish", dir.path(), "--id", "g", "--url", shelf.url()});
  ASSERT_EQ(ok.code, 0) << ok.err;
  auto seen = shelf.seen();
  std::vector<std::string> routes;
  for (const auto& [route, body] : seen) routes.push_back(route);
  EXPECT_EQ(routes, (std::vector<std::string>{"GET /api/games/g", "POST /api/games/g/versions",
                                              "PUT /api/games/g/1.0.0/f/a/b.js", "PUT /api/games/g/1.0.0/f/index.html",
                                              "POST /api/games/g/versions/1.0.0/commit"}));
  // Index 3 is the upload of index.html, after the lookup, the declaration and a/b.js.
  EXPECT_EQ(seen[3].second, "<p>one</p>");
  EXPECT_TRUE(base::Contains(ok.out, "✓ g@1.0.0 — 2 файлов")) << ok.out;

  // The build rewrites a file after its digest went out: the publish stops
  // before that file, and the version is never committed.
  FakeShelf racing;
  // "<p>two</p>" is as long as "<p>one</p>", so the size alone can't give the change away; the
  // content has to be compared.
  racing.on_declare = [&] { put(dir.sub("index.html"), "<p>two</p>"); };
  auto changed = game({"publish", dir.path(), "--id", "g", "--url", racing.url()});
  EXPECT_EQ(changed.code, 1);
  EXPECT_TRUE(base::Contains(changed.err, "index.html: файл изменился после объявления версии")) << changed.err;
  // The upload of a/b.js is not ruled out, because it sorts before the changed file and may
  // already have gone out.
  for (const auto& [route, body] : racing.seen()) {
    EXPECT_NE(route, "PUT /api/games/g/1.0.0/f/index.html");
    EXPECT_FALSE(route.ends_with("/commit")) << route;
  }
}

// The fuzz target reports a broken rule with a trap, which ends the whole test process and not
// just this test.
TEST(GamePubFuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/gamepub", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::gamepub
