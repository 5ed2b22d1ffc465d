#include "runner/internal/repomap/actions/actions.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::actions {
namespace {

class Tree : public ::testing::Test {
 protected:
  void put(const std::string& rel, std::string_view text) {
    const std::string p = dir_.sub(rel);
    ASSERT_TRUE(base::MkdirAll(base::Dir(p)));
    ASSERT_TRUE(base::WriteFileAtomic(p, text));
  }
  // "cmd|kind|source|dir" per action, in result order.
  std::vector<std::string> found() {
    std::vector<std::string> out;
    for (const Action& a : Find(dir_.path())) out.push_back(a.Cmd + "|" + a.Kind + "|" + a.Source + "|" + a.Dir);
    return out;
  }
  testutil::TempDir dir_;
};

TEST_F(Tree, GoModuleGivesBuildThenTest) {
  put("go.mod", "module x\n");
  auto got = Find(dir_.path());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Action{"go build ./...", "build the module", "build", "go.mod", ".", ""}));
  EXPECT_EQ(got[1], (Action{"go test ./...", "the Go tests", "test", "go.mod", ".", ""}));
}

TEST(MakeTargets, OnlyTypeableTargetsOnce) {
  const char* text =
      ".PHONY: build test\n"
      "build: deps\n"
      "\tgo build ./...\n"
      "# lint: a comment\n"
      "   # indented: comment\n"
      "test:\n"
      "\tgo test\n"
      "CC := gcc\n"
      "URL = http://example.com\n"
      "%.o: %.c\n"
      "all:: more\n"
      "X ::= y\n"
      "a b: c\n"
      "dir/file: x\n"
      "$(OUT): y\n"
      ":nothing\n"
      "build: again\n"
      "  spaced  : x\n";
  EXPECT_EQ(makeTargets(text), (std::vector<std::string>{"build", "test", "spaced"}));
}

TEST(KindOfScript, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"test", "test"},   {"test:unit", "test"}, {"tests", "run"},    {"dev", "dev"},
      {"start", "dev"},   {"serve", "dev"},      {"dev:web", "dev"},  {"develop", "run"},
      {"build", "build"}, {"build:web", "build"}, {"builder", "run"}, {"lint", "run"},
      {"", "run"},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(kindOfScript(name), kind) << name;
}

TEST_F(Tree, MakefileTargetsWithKinds) {
  put("Makefile", ".PHONY: build\nbuild: x\n\tcc\ntest:\nCC := x\nV = a:b\n%.o: %.c\nbuild:\n");
  EXPECT_EQ(found(), (std::vector<std::string>{"make build|build|Makefile|.", "make test|test|Makefile|."}));
}

TEST_F(Tree, PackageJsonWithEachLockfileAndWithout) {
  const char* pkg = R"({"scripts": {"lint": "eslint", "dev": "vite", "build:web": "vite build"}})";
  const std::pair<const char*, const char*> locks[] = {
      {"", "npm run "}, {"pnpm-lock.yaml", "pnpm "}, {"yarn.lock", "yarn "},
      {"bun.lockb", "bun run "}, {"package-lock.json", "npm run "},
  };
  for (const auto& [lock, prefix] : locks) {
    testutil::TempDir d;
    ASSERT_TRUE(base::WriteFileAtomic(d.sub("package.json"), pkg));
    if (*lock != '\0') {
      ASSERT_TRUE(base::WriteFileAtomic(d.sub(lock), ""));
    }
    auto got = Find(d.path());
    ASSERT_EQ(got.size(), 3u) << lock;
    EXPECT_EQ(got[0].Cmd, std::string(prefix) + "build:web");
    EXPECT_EQ(got[0].Kind, "build");
    EXPECT_EQ(got[1].Cmd, std::string(prefix) + "dev");
    EXPECT_EQ(got[1].Kind, "dev");
    EXPECT_EQ(got[2].Cmd, std::string(prefix) + "lint");
    EXPECT_EQ(got[2].Kind, "run");
    EXPECT_EQ(got[0].Title, "build:web");
    for (const Action& a : got) {
      EXPECT_EQ(a.Assumed, *lock == '\0' ? "no lockfile in this folder — npm assumed" : "") << lock;
    }
  }
}

TEST_F(Tree, ScriptsThatAreNotAllStringsGiveNothing) {
  put("composer.json", R"({"scripts": {"test": "phpunit", "post": ["a", "b"]}})");
  put("sub/package.json", R"({"scripts": {"dev": 3}})");
  put("bad/package.json", "{not json");
  put("none/package.json", R"({"name": "x"})");
  EXPECT_TRUE(found().empty());
  put("ok/composer.json", R"({"scripts": {"test": "phpunit", "serve": "php -S"}})");
  EXPECT_EQ(found(), (std::vector<std::string>{"composer serve|dev|ok/composer.json|ok",
                                               "composer test|test|ok/composer.json|ok"}));
}

TEST_F(Tree, SkippedFoldersNestedOrderAndCompose) {
  for (const char* d : {"node_modules", "vendor", "dist", ".github", "build", "target", "out", "coverage",
                        "__pycache__", ".venv"}) {
    put(std::string(d) + "/go.mod", "module x\n");
  }
  put("web/package.json", R"({"scripts": {"dev": "vite"}})");
  put("web/yarn.lock", "");
  put("Cargo.toml", "[package]\n");
  put("Dockerfile", "FROM scratch\n");
  put("docker-compose.yml", "services: {}\n");
  put("compose.yaml", "services: {}\n");
  put("GNUmakefile", "all:\n");
  EXPECT_EQ(found(), (std::vector<std::string>{
                         "cargo build|build|Cargo.toml|.",
                         "cargo test|test|Cargo.toml|.",
                         "docker build .|build|Dockerfile|.",
                         "make all|run|GNUmakefile|.",
                         "docker compose up|service|compose.yaml|.",
                         "docker compose up|service|docker-compose.yml|.",
                         "yarn dev|dev|web/package.json|web",
                     }));
}

TEST_F(Tree, LinksAndMissingRootGiveNothing) {
  put("real/go.mod", "module x\n");
  ASSERT_EQ(::symlink(dir_.sub("real").c_str(), dir_.sub("linked").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.sub("real/go.mod").c_str(), dir_.sub("go.mod").c_str()), 0);
  EXPECT_EQ(found(), (std::vector<std::string>{"go build ./...|build|real/go.mod|real",
                                               "go test ./...|test|real/go.mod|real"}));
  EXPECT_TRUE(Find(dir_.sub("missing")).empty());
}

TEST(ActionJSON, AssumedLeftOutWhenEmpty) {
  Action a{"go test ./...", "the Go tests", "test", "go.mod", ".", ""};
  EXPECT_EQ(base::Marshal(ToJSON(a)),
            R"({"cmd":"go test ./...","title":"the Go tests","kind":"test","source":"go.mod","dir":"."})");
  a.Assumed = "x";
  EXPECT_EQ(base::Marshal(ToJSON(a)).find(R"("assumed":"x")") != std::string::npos, true);
}

}  // namespace
}  // namespace qvl::actions
