#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/blocks/blockdraft/blockdraft.hpp"

namespace qvl::blockdraft {
namespace {

struct GoScan : ::testing::Test {
  testutil::TempDir dir{"godraft-"};
  void put(const std::string& rel, const std::string& body) {
    ASSERT_TRUE(testutil::WriteFixture(dir.sub(rel), body));
  }
  std::map<std::string, Draft> scan(const std::string& pkg, const std::vector<std::string>& files) {
    auto [drafts, issues] = scanGoPackage(dir.path(), pkg, files);
    issues_ = issues;
    std::map<std::string, Draft> out;
    for (auto& d : drafts) out[d.definition.name] = std::move(d);
    return out;
  }
  std::vector<std::string> issues_;
};

TEST_F(GoScan, StatusesAndReasons) {
  put("p/a.go", R"(package p

import (
	"fmt"
	"net/http"
	"strconv"
	"strings"
	"github.com/acme/lib"
)

var counter int

type Client struct{}

func (c *Client) Do() int { return 1 }

// Upper makes text loud.
// It says so twice.
func Upper(s string) string { return strings.ToUpper(strconv.Quote(s)) }

func Touch(s string) { _ = strings.ToUpper(s) }

func UsesLib(a, b int) int { return lib.Add(a, b) + lib.Sub(a, b) }

func Say(s string) int { return shout(s) }

func shout(s string) int { println(s); return 1 }

func Even(n int) bool { if n == 0 { return true }; return Odd(n - 1) }

func Odd(n int) bool { if n == 0 { return false }; return Even(n - 1) }

func A() int { return b() }

func b() int { return c() }

func c() int { resp, _ := http.Get("x"); _ = resp; return 1 }

func Literal(x int) int { f := func(v int) int { return v }; return f(x) }

func Value(f func(int) int, x int) int { return f(x) }

func Method() int { x := &Client{}; return x.Do() }

func Other() int { var y lib.Thing; return y.Do() }

func Count() int { counter++; return counter }

func Print() int { fmt.Println("x"); return 0 }

func Spawn() int { go Touch("x"); return 0 }

func unexported() int { return 1 }
)");
  auto d = scan("p", {"p/a.go"});
  ASSERT_TRUE(issues_.empty()) << issues_[0];
  struct Case {
    std::string name, status, why;
    std::vector<std::string> unknowns;
  };
  const Case cases[] = {
      {"Upper", "pure", "only vouched computation and proven local calls", {}},
      {"Touch", "unmapped", "returns nothing: its work is a mutation, not a value", {"no result"}},
      {"UsesLib", "unmapped", "cannot see through: github.com/acme/lib", {"github.com/acme/lib"}},
      {"Say", "unmapped", "calls shout, which cannot see through: builtin println", {"builtin println"}},
      {"Even", "pure", "only vouched computation and proven local calls", {}},
      {"Odd", "pure", "only vouched computation and proven local calls", {}},
      {"A", "effect", "calls b, which calls c, which reaches net/http.Get", {}},
      {"Literal", "pure", "only vouched computation and proven local calls", {}},
      {"Value", "unmapped", "cannot see through: calls function value f", {"calls function value f"}},
      {"Method", "pure", "only vouched computation and proven local calls", {}},
      {"Other", "unmapped", "cannot see through: github.com/acme/lib", {"github.com/acme/lib"}},
      {"Count", "unmapped", "cannot see through: writes package state counter", {"writes package state counter"}},
      {"Print", "effect", "reaches fmt.Println", {}},
      {"Spawn", "unmapped", "cannot see through: concurrency", {"concurrency"}},
  };
  EXPECT_EQ(d.size(), std::size(cases)) << "methods and unexported functions are not drafted";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(d.contains(c.name));
    EXPECT_EQ(d[c.name].status, c.status);
    EXPECT_EQ(d[c.name].why, c.why);
    EXPECT_EQ(d[c.name].unknowns, c.unknowns);
  }
  EXPECT_EQ(d["Upper"].doc, "Upper makes text loud.");
  EXPECT_EQ(d["Upper"].source.line, 19);
  EXPECT_EQ(d["Upper"].definition.entrypoint, "./p/a.go#Upper");
  EXPECT_EQ(d["Upper"].definition.side, "pure");
  // The doors of a callee become the caller's capabilities.
  ASSERT_EQ(d["A"].definition.capabilities.size(), 1u);
  EXPECT_EQ(d["A"].definition.capabilities[0].effect, "net.http");
  EXPECT_EQ(d["A"].definition.side, "effect");
  EXPECT_EQ(d["Print"].definition.capabilities[0].effect, "io.stream");
}

TEST_F(GoScan, PortsFromTheSignature) {
  put("q/b.go", R"(package q

import "context"

func F(ctx context.Context, n int, _ string, xs ...float64) (int, error) { return n, nil }

func G(m map[string][]byte, p *bool) (a, _ string) { return "", "" }

func H() (int, string) { return 0, "" }
)");
  auto d = scan("q", {"q/b.go"});
  ASSERT_EQ(d.size(), 3u);
  const auto& f = d["F"].definition;
  EXPECT_EQ(f.metadata.at("context"), true);
  EXPECT_EQ(f.metadata.at("fallible"), true);
  ASSERT_EQ(f.inputs.size(), 3u);
  EXPECT_EQ(f.inputs[0].name, "n");
  EXPECT_EQ(f.inputs[0].type, "number");
  EXPECT_EQ(f.inputs[1].name, "arg2");
  EXPECT_EQ(f.inputs[2].type, "list<number>");
  ASSERT_EQ(f.outputs.size(), 1u);
  EXPECT_EQ(f.outputs[0].name, "result");
  const auto& g = d["G"].definition;
  EXPECT_EQ(g.inputs[0].type, "map<string,bytes>");
  EXPECT_EQ(g.inputs[1].type, "boolean");
  ASSERT_EQ(g.outputs.size(), 2u);
  EXPECT_EQ(g.outputs[0].name, "a");
  EXPECT_EQ(g.outputs[1].name, "result1");
  const auto& h = d["H"].definition;
  EXPECT_EQ(h.outputs[0].name, "result0");
  EXPECT_EQ(h.outputs[1].name, "result1");
}

// A repository's file may nest a parameter's type as deep as the parser
// reads; the scan names such a port by its written type instead of
// following the nesting on the stack.
TEST_F(GoScan, APortTypeNestedDeepIsReadWithoutRecursion) {
  std::string slices;
  for (int i = 0; i < 100000; ++i) slices += "[]";
  put("d/a.go", "package d\n\nfunc F(p " + std::string(100000, '*') + "int, xs " + slices +
                    "int) int { return 1 }\n\nfunc G(n *[]int) int { return 1 }\n");
  auto d = scan("d", {"d/a.go"});
  ASSERT_TRUE(d.contains("F"));
  const auto& in = d["F"].definition.inputs;
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[0].type, std::string(100000, '*') + "int");
  EXPECT_EQ(in[1].type, slices + "int");
  // Within the depth a type reads as before.
  ASSERT_TRUE(d.contains("G"));
  EXPECT_EQ(d["G"].definition.inputs.at(0).type, "list<number>");
}

TEST_F(GoScan, WhatIsNeverDrafted) {
  put("m/main.go", "package main\n\nfunc Run() int { return 1 }\n");
  EXPECT_TRUE(scan("m", {"m/main.go"}).empty());
  put("g/gen.go", "// Code generated by a tool. DO NOT EDIT.\n\npackage g\n\nfunc Made() int { return 1 }\n");
  EXPECT_TRUE(scan("g", {"g/gen.go"}).empty());
  put("bad/x.go", "package bad\n\nfunc F( {\n");
  put("bad/y.go", "package bad\n\nfunc G() int { return 1 }\n");
  auto d = scan("bad", {"bad/x.go", "bad/y.go"});
  EXPECT_TRUE(d.contains("G")) << "one bad file does not stop its package";
  ASSERT_EQ(issues_.size(), 1u);
  EXPECT_TRUE(issues_[0].starts_with("bad/x.go: ")) << issues_[0];
}

TEST_F(GoScan, DraftForFindsOneFunctionOfOneFile) {
  put("lib/x.go", "package lib\n\nfunc F(a int) int { return a }\n\nfunc (T) M() int { return 0 }\n\ntype T int\n");
  put("lib/x_test.go", "package lib\n\nfunc Test() int { return 0 }\n");
  auto [f, found] = DraftFor(dir.path(), "./lib/x.go", "F");
  ASSERT_TRUE(found);
  EXPECT_EQ(f.status, "pure");
  EXPECT_FALSE(DraftFor(dir.path(), "lib/x.go", "M").second);
  EXPECT_FALSE(DraftFor(dir.path(), "lib/x_test.go", "Test").second);
  EXPECT_FALSE(DraftFor(dir.path(), "../lib/x.go", "F").second);
  EXPECT_FALSE(DraftFor(dir.path(), "missing/x.go", "F").second);
}

}  // namespace
}  // namespace qvl::blockdraft
