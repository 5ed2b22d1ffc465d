/*
 * Tests the runner against a small Go module written to a temporary folder. The refusal tests
 * compare exact messages and need no Go toolchain, because those calls end before anything is
 * built. Tests that really run Go look for the `go` command first and skip, or stop early, without
 * it. The last two go through CLI and check its exit codes and what it prints.
 */
#include "runner/internal/blocks/gorun/gorun.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::gorun {
namespace {

using base::Json;

// GoogleTest builds a new fixture for each test, so every test has its own folder and its edits do
// not reach the others.
struct GoRun : ::testing::Test {
  testutil::TempDir dir{"gorun-"};
  void SetUp() override {
    // The module path makes the package example.com/m/num. Generics and `any` need language
    // version 1.18 or later, and a lower one would break the build of num.go, not just of Generic.
    put("go.mod", "module example.com/m\n\ngo 1.19\n");
    // All these functions are one package and are compiled together for each run, so an unused
    // import or a type error in one would fail the runs of the others.
    put("num/num.go", R"(package num

import (
	"context"
	"errors"
	"fmt"
	"strings"
)

func Sum(xs ...int) int {
	n := 0
	for _, x := range xs {
		n += x
	}
	return n
}

func Pair(n int) (int, string) { return n * 2, strings.Repeat("a", n) }

func Ctx(ctx context.Context, n int) int { _ = ctx; return n + 1 }

func Check(n int) (v int, err error) {
	if n < 0 {
		return n, errors.New("negative")
	}
	return n, nil
}

func Boom(n int) int {
	var m map[string]int
	m["x"] = n
	return 0
}

func Loud(n int) int { print(n); return n }

func Print(n int) int { fmt.Println("hello"); return n }

func NoValue(n int) error { return nil }

func Maps(m map[string][]any, x interface{}) int { return len(m) }

func Generic[T any](v T) T { return v }
)");
    // These are refused for their parameter types and never called, but they still have to
    // compile, being part of the package that Sum and the others run from.
    put("num/types.go", R"(package num

import "time"

func Dur(d time.Duration) int { return int(d) }

func Ptr(p *int) int { return 0 }

func Arr(a [3]int) int { return a[0] }

func IntMap(m map[int]string) int { return len(m) }
)");
  }
  // A failed ASSERT leaves only this function, not the test that called it; the test is still
  // marked as failed.
  void put(const std::string& rel, const std::string& body) {
    ASSERT_TRUE(testutil::WriteFixture(dir.sub(rel), body));
  }
  qvl::Result<Result> run(std::string_view entry, std::map<std::string, Json> in = {}) {
    return gorun::Run(Context::Background(), dir.path(), entry, in);
  }
};

// Each row is stopped by a different check or a different input to one, and the whole message is
// compared, so rewording a refusal means changing its row.
TEST_F(GoRun, RefusalsBeforeAnythingRuns) {
  struct Case {
    std::string entry;
    std::map<std::string, Json> in;
    std::string why;
  };
  // The first six rows end in parseEntrypoint and the next three at the purity draft. Most of the
  // rest end in readCall, except that Ctx fails on its input name, since a context is not a port,
  // and the last row on size: 65536 letters plus key, quotes and braces pass the limit. That xs is
  // no list does not matter, as types are checked only inside the harness.
  const std::vector<Case> cases = {
      {"num/num.go#Sum", {}, "entrypoint must be ./relative/file.go#Func, got \"num/num.go#Sum\""},
      {"./num/num.go#sum", {}, "entrypoint must name a Go file and an exported function, got \"./num/num.go#sum\""},
      {"./num/num.txt#Sum", {}, "entrypoint must name a Go file and an exported function, got \"./num/num.txt#Sum\""},
      {"./.hidden/x.go#F", {}, "\".hidden/x.go\" is outside the project source surface"},
      {"./vendor/x.go#F", {}, "\"vendor/x.go\" is outside the project source surface"},
      {"./../x.go#F", {}, "\"../x.go\" is outside the project source surface"},
      {"./num/num.go#Missing", {}, "num/num.go holds no exported top-level function Missing"},
      {"./num/num.go#Print", {}, "Print is not proven pure right now (effect: reaches fmt.Println); only a pure block runs without a gate"},
      {"./num/num.go#Loud", {}, "Loud is not proven pure right now (unmapped: cannot see through: builtin print); only a pure block runs without a gate"},
      {"./num/num.go#NoValue", {}, "NoValue returns no value to show"},
      {"./num/num.go#Generic", {}, "num/num.go is generic: a type argument cannot be inferred from JSON"},
      {"./num/num.go#Ctx", {{"ctx", Json(1)}}, "unknown input \"ctx\"; Ctx takes n"},
      {"./num/types.go#Dur", {}, "input \"d\" has type time.Duration: only plain values (string, numbers, bool, lists and string-keyed maps of those) can be typed in from here"},
      {"./num/types.go#Ptr", {}, "input \"p\" has type *int: only plain values (string, numbers, bool, lists and string-keyed maps of those) can be typed in from here"},
      {"./num/types.go#Arr", {}, "input \"a\" has type [3]int: only plain values (string, numbers, bool, lists and string-keyed maps of those) can be typed in from here"},
      {"./num/types.go#IntMap", {}, "input \"m\" has type map[int]string: only plain values (string, numbers, bool, lists and string-keyed maps of those) can be typed in from here"},
      {"./num/num.go#Sum", {{"xs", Json(std::string(65536, 'x'))}}, "inputs exceed 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    auto r = run(c.entry, c.in);
    // Has to be an ASSERT: the lines below read error(), which needs a failed result.
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrRefusal)) << r.error().Message();
    EXPECT_EQ(r.error().Message(), c.why);
  }
}

TEST_F(GoRun, RunsPureFunctionsAndCachesTheirAnswers) {
  if (!proc::LookPath("go")) GTEST_SKIP() << "no Go toolchain on this machine";
  // A variadic parameter takes a JSON list under its own name, and a single unnamed value comes
  // back as "result": 1 + 2 + 3 = 6.
  auto sum = run("./num/num.go#Sum", {{"xs", base::Unmarshal("[1,2,3]").value()}});
  ASSERT_TRUE(sum.has_value()) << sum.error().Message();
  EXPECT_EQ(sum->outputs["result"], 6);
  EXPECT_FALSE(sum->cached);
  // Same files and same inputs give the same key, so this answer comes from the cache with its
  // duration set to 0.
  auto again = run("./num/num.go#Sum", {{"xs", base::Unmarshal("[1,2,3]").value()}});
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->cached);
  EXPECT_EQ(again->durationMs, 0);

  // Two unnamed values are numbered from 0: 2 * 2 is 4, and "a" repeated twice is "aa".
  auto pair = run("./num/num.go#Pair", {{"n", Json(2)}});
  ASSERT_TRUE(pair.has_value()) << pair.error().Message();
  EXPECT_EQ(pair->outputs["result0"], 4);
  EXPECT_EQ(pair->outputs["result1"], "aa");
  // The harness supplies the context itself, so only n is given: 41 + 1 = 42.
  auto ctx = run("./num/num.go#Ctx", {{"n", Json(41)}});
  ASSERT_TRUE(ctx.has_value()) << ctx.error().Message();
  EXPECT_EQ(ctx->outputs["result"], 42);
  // An error returned by the Go function is still a successful run. The error text and the value
  // returned beside it both arrive, the value under its declared name v.
  auto check = run("./num/num.go#Check", {{"n", Json(-1)}});
  ASSERT_TRUE(check.has_value());
  EXPECT_EQ(check->error, "negative");
  EXPECT_EQ(check->outputs["v"], -1);
  // Writing to a nil map panics in Go. The harness recovers and answers with the panic's text and
  // no outputs.
  auto boom = run("./num/num.go#Boom", {{"n", Json(1)}});
  ASSERT_TRUE(boom.has_value());
  EXPECT_TRUE(base::HasPrefix(boom->error, "panic: ")) << boom->error;
  EXPECT_TRUE(boom->outputs.as_object().empty());
  // The string does not fit an int, so the harness reports the port and its type and returns
  // without calling Pair.
  auto bad = run("./num/num.go#Pair", {{"n", Json("two")}});
  ASSERT_TRUE(bad.has_value());
  EXPECT_TRUE(base::HasPrefix(bad->error, "input n (int): ")) << bad->error;
  auto maps = run("./num/num.go#Maps", {{"m", base::Unmarshal(R"({"a":[1],"b":[]})").value()}});
  ASSERT_TRUE(maps.has_value()) << maps.error().Message();
  EXPECT_EQ(maps->outputs["result"], 2);
  // Nothing of the run is left in the repository.
  EXPECT_FALSE(base::Exists(dir.sub("num/qvlrun_virtual")));

  // An edit of the package makes a new key.
  put("num/extra.go", "package num\n\nfunc Extra() int { return 1 }\n");
  // The call is the same as the first one, but the new file enters the hash, although Sum does not
  // use it.
  auto fresh = run("./num/num.go#Sum", {{"xs", base::Unmarshal("[1,2,3]").value()}});
  ASSERT_TRUE(fresh.has_value());
  EXPECT_FALSE(fresh->cached);
}

TEST_F(GoRun, ABrokenPackageIsRefusedWithTheBuildError) {
  if (!proc::LookPath("go")) GTEST_SKIP() << "no Go toolchain on this machine";
  put("broken/b.go", "package broken\n\nfunc F(n int) int { return n }\n");
  // b.go is sound by itself, so the draft and the signature pass; the type error in its neighbour
  // shows up only when the toolchain builds the package.
  put("broken/c.go", "package broken\n\nvar x int = \"not a number\"\n");
  auto r = run("./broken/b.go#F", {{"n", Json(1)}});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrRefusal));
  EXPECT_TRUE(base::HasPrefix(r.error().Message(), "F did not build or start: ")) << r.error().Message();
  // A second folder without a go.mod. The search tries p and then the root and stops there,
  // whatever lies above.
  testutil::TempDir bare("gorun-bare-");
  ASSERT_TRUE(base::MkdirAll(bare.sub("p"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(bare.sub("p/p.go"), "package p\n\nfunc F(n int) int { return n }\n"));
  auto none = gorun::Run(Context::Background(), bare.path(), "./p/p.go#F", {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "no go.mod above p: not a Go module");
}

TEST_F(GoRun, TheCommand) {
  std::ostringstream out, err;
  EXPECT_EQ(CLI({}, out, err), 2);
  EXPECT_TRUE(base::HasPrefix(err.str(), "usage: qvl blocks run ./path/file.go#Func"));
  // Each call gets its own pair of streams, so a check does not see text from the call before.
  std::ostringstream o2, e2;
  EXPECT_EQ(CLI({"./num/num.go#Sum", "--in", "[1]", "--dir", dir.path()}, o2, e2), 2);
  EXPECT_TRUE(base::HasPrefix(e2.str(), "qvl blocks run: --in must be a JSON object:")) << e2.str();
  std::ostringstream o3, e3;
  EXPECT_EQ(CLI({"./num/num.go#Print", "--dir", dir.path()}, o3, e3), 1);
  EXPECT_TRUE(base::HasPrefix(e3.str(), "not run: Print is not proven pure right now")) << e3.str();
  EXPECT_EQ(o3.str(), "");
  // A plain return rather than a skip, so the checks above still count as passed on a machine
  // without Go.
  if (!proc::LookPath("go")) return;
  std::ostringstream o4, e4;
  EXPECT_EQ(CLI({"./num/num.go#Pair", "--in", R"({"n": 3})", "--dir", dir.path()}, o4, e4), 0) << e4.str();
  auto shown = base::Unmarshal(o4.str());
  ASSERT_TRUE(shown.has_value()) << o4.str();
  EXPECT_EQ((*shown)["outputs"]["result1"], "aaa");
}

// A refusal quotes the repository's source, which reaches the terminal as
// text: escape sequences in it are shown, never obeyed.
TEST_F(GoRun, TheCommandShowsTheSourcesControlBytes) {
  // The comment sits between the star and int, which makes it part of the type's text, and the
  // refusal quotes that text. A pointer is not plain, so the call ends before any build.
  put("num/odd.go", "package num\n\nfunc Odd(p * /*\x1b]0;owned\x07*/ int) int { return 0 }\n");
  std::ostringstream out, err;
  EXPECT_EQ(CLI({"./num/odd.go#Odd", "--dir", dir.path()}, out, err), 1);
  EXPECT_TRUE(base::HasPrefix(err.str(), "not run: input \"p\" has type * /*\\e]0;owned\\x07*/ int: ")) << err.str();
  // Looks through the whole output, as the prefix check above covers only its beginning.
  EXPECT_EQ(err.str().find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace qvl::gorun
