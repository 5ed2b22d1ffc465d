/*
 * Checks the syntax tree on small Go sources: the order of declarations, the lookup by field name,
 * the line numbers, and how errors, oversized input and deep nesting are handled.
 */
#include "platform/gosyntax/gosyntax.hpp"

#include <gtest/gtest.h>

namespace qvl::gosyntax {
namespace {

// The kinds of the named children of `n`.
std::vector<std::string> kinds(const File& f, int n) {
  std::vector<std::string> out;
  for (int c : f.Children(n)) out.emplace_back(f.Kind(c));
  return out;
}

TEST(Parse, DeclarationsFieldsAndPositions) {
  const File f = File::Parse(
      "// Package p.\npackage p\n\nimport \"strings\"\n\n// Up raises.\nfunc Up[T any](s string, xs ...int) (n int, "
      "err error) {\n\treturn len(strings.ToUpper(s)), nil\n}\n\nfunc (c *Client) Do() {}\n");
  ASSERT_FALSE(f.FirstError().has_value()) << *f.FirstError();
  EXPECT_EQ(kinds(f, f.Root()), (std::vector<std::string>{"comment", "package_clause", "import_declaration",
                                                          "comment", "function_declaration",
                                                          "method_declaration"}));
  // Index 4 is the function in the list just checked; comments count as named children and take up
  // places.
  const int fn = f.Children(f.Root())[4];
  EXPECT_EQ(f.Text(f.Field(fn, "name")), "Up");
  EXPECT_EQ(f.At(fn).line, 7u);
  EXPECT_NE(f.Field(fn, "type_parameters"), -1);
  const int params = f.Field(fn, "parameters");
  EXPECT_EQ(kinds(f, params), (std::vector<std::string>{"parameter_declaration", "variadic_parameter_declaration"}));
  EXPECT_EQ(f.Text(f.Field(f.Children(params)[0], "type")), "string");
  EXPECT_EQ(f.Text(f.Field(fn, "result")), "(n int, err error)");
  const int method = f.Children(f.Root())[5];
  EXPECT_EQ(f.Text(f.Field(method, "receiver")), "(c *Client)");
}

TEST(Parse, ErrorsAreToldWithTheirPlace) {
  const File f = File::Parse("package p\n\nfunc F( {\n");
  // A broken file still returns a File; the error is only reported beside it.
  ASSERT_TRUE(f.FirstError().has_value());
  EXPECT_NE(f.FirstError()->find("syntax error"), std::string::npos) << *f.FirstError();
  // One byte over the limit is enough to be refused before any parsing.
  EXPECT_TRUE(File::Parse(std::string(kMaxSource + 1, ' ')).FirstError().has_value());
  // Deep nesting is copied without recursion.
  std::string deep = "package p\nvar x = " + std::string(20000, '(') + "1" + std::string(20000, ')') + "\n";
  const File d = File::Parse(deep);
  // Each pair of parentheses nests at least one node, so a tree cut short would fall below this
  // count.
  EXPECT_GT(d.Size(), 20000u);
}

}  // namespace
}  // namespace qvl::gosyntax
