/*
 * Checks the order_write tool end to end: a lawful order is written to a temporary repository and
 * read back through flowfile, and refused orders must leave the disk as it was. Calls go through
 * one helper that takes JSON arguments as a client would send them, so parsing and messages are
 * tested together. The last case points the flows folder outside the repository and checks that
 * nothing lands there.
 */
#include "runner/internal/mcp/mcptools/order_tools.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/flows/flowfile/flowfile.hpp"
#include "runner/internal/mcp/mcplocal/test_support.hpp"

namespace qvl::mcptools {
namespace {

// Builds a new tool for each call, so the folder on disk is what carries over between two calls.
mcplocal::Answer call(const std::string& root, std::string_view args) {
  return mcplocal::testing::Call(orderWrite(root), args);
}

TEST(OrderWrite, WritesTheLawfulPairAndSaysNobodyRunsIt) {
  testutil::TempDir repo;
  // Of the four paths, the blank one and the number 3 are dropped; "b" and "a" stay in the order
  // given, unsorted.
  auto a = call(repo.path(), R"({"name":"links-shelf","items":[
      {"id":"write-door","ask":"write the door","agent":"dev","paths":["b"," ","a",3]},
      {"id":"test","ask":"run the tests","run":"make test"}]})");
  ASSERT_FALSE(a.IsError) << a.Text;
  EXPECT_EQ(a.Text,
            "order \"links-shelf\" written to .quorvel/flows (2 items)\n"
            "  write-door · agent dev\n    claims: a b\n"
            "  test · shell\n"
            "\nNobody is running this yet: a human starts the run.");
  auto back = flowfile::Load(repo.path() + "/.quorvel/flows", "links-shelf");
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Run.Bodies.at("write-door").Paths, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(back->Run.Bodies.at("test").Run, "make test");
}

TEST(OrderWrite, RefusalsTouchNoFile) {
  testutil::TempDir repo;
  // Each `want` is the start of the message. `items` given as an object counts as no items, and
  // items are numbered from 1, so the 7 in second place is "item 2".
  const std::pair<std::string, std::string> cases[] = {
      {R"({"name":"../x","items":[{"id":"a","ask":"x","run":"true"}]})", "order name \"../x\" may hold only"},
      {R"({"name":"x","items":[]})", "an order without items is not an order: name at least one"},
      {R"({"name":"x","items":{"id":"a"}})", "an order without items is not an order: name at least one"},
      {R"({"name":"x","items":[{"id":"a","ask":"x","run":"true"},7]})", "item 2 is not an object"},
      {R"({"name":" ","items":[{"id":"a","ask":"x","run":"true"}]})", "the order needs a name"},
      {R"({"name":"x","items":[{"id":"a","ask":"x"}]})", "item \"a\" names neither an agent nor a command"},
  };
  for (const auto& [args, want] : cases) {
    auto a = call(repo.path(), args);
    EXPECT_TRUE(a.IsError) << args;
    EXPECT_TRUE(base::HasPrefix(a.Text, want)) << a.Text;
  }
  // Not even the outer folder may appear, so an order has to be checked whole before the first
  // write, also when its first item is valid.
  EXPECT_FALSE(base::Exists(repo.path() + "/.quorvel"));
}

TEST(OrderWrite, AFlowsFolderLinkedOutOfTheRepositoryIsNotWrittenThrough) {
  testutil::TempDir repo, outside;
  // .quorvel itself is a real folder here; the link sits one level deeper, at flows.
  ASSERT_TRUE(base::MkdirAll(repo.path() + "/.quorvel", 0755));
  ASSERT_EQ(::symlink(outside.path().c_str(), (repo.path() + "/.quorvel/flows").c_str()), 0);
  auto a = call(repo.path(), R"({"name":"o","items":[{"id":"a","ask":"x","run":"true"}]})");
  EXPECT_TRUE(a.IsError) << a.Text;
  auto listed = base::ReadDir(outside.path());
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

}  // namespace
}  // namespace qvl::mcptools
