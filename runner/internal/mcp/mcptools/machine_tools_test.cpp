// The machine tools over a home folder of the test's own: the report, the
// dry run and the apply that removes the cache class only.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/regex.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/machine/reclaim/internal.hpp"
#include "runner/internal/mcp/mcplocal/test_support.hpp"
#include "runner/internal/mcp/mcptools/machine_tools.hpp"

namespace qvl::mcptools {
namespace {

using base::Json;

// A failed ASSERT in a helper returns from the helper only: the failure is recorded, but the
// calling test runs on.
void Put(const std::string& path, std::string_view data) { ASSERT_TRUE(testutil::WriteFixture(path, data)); }

// Every entry of the tree a month old, links themselves included.
void Age(const std::string& root) { ASSERT_TRUE(testutil::AgeTree(root, std::chrono::hours(24 * 30))); }

// Gives each test a home folder inside a temporary directory and the two tools built over it. It
// replaces two process-wide hooks of the reclaim library, so tests using it cannot run side by
// side in one process.
class MachineToolsTest : public ::testing::Test {
 protected:
  // The originals are saved in the initializer list, before the body overwrites the hooks; the
  // destructor puts them back.
  MachineToolsTest() : open_(reclaim::openFiles), euid_(reclaim::effectiveUid) {
    // No file counts as open and the user id is fixed at 1000, so results do not depend on what
    // else runs on the machine or on who starts the tests, root included.
    reclaim::openFiles = [](const Context&) -> Result<std::vector<std::string>> { return std::vector<std::string>{}; };
    reclaim::effectiveUid = [] { return uid_t(1000); };
    // The callback reads `broken_` through `this` at each call, so a test can make the sources
    // fail after the tools have been built.
    tools_ = machineToolsFrom([this]() -> Result<MachineSources> {
      if (broken_) return Fail(Error("$HOME is not defined"));
      auto c = std::make_shared<reclaim::Caches>();
      c->Home = home();
      return MachineSources{.caches = c, .receipts = dir_.sub("home/.quorvel/reclaim/receipts.jsonl")};
    });
  }
  ~MachineToolsTest() override {
    reclaim::openFiles = open_;
    reclaim::effectiveUid = euid_;
  }
  std::string home() const { return dir_.sub("home"); }
  std::string Cache(std::string_view folder) { return base::Join(home(), "Library", "Caches", folder); }
  // Calls tool `i`, 0 for the report and 1 for the clean. A failed answer comes back as a JSON
  // string with true, since its text is a plain message; a good one is parsed and comes back with
  // false.
  std::pair<Json, bool> Call(size_t i, std::string_view args) {
    mcplocal::Answer r = mcplocal::testing::Call(tools_[i], args);
    if (r.IsError) return {Json(r.Text), true};
    auto doc = base::Unmarshal(r.Text);
    EXPECT_TRUE(doc.has_value()) << r.Text;
    return {doc ? *doc : Json(), false};
  }

  testutil::TempDir dir_{"machine-tools-"};
  std::vector<mcplocal::Tool> tools_;
  bool broken_ = false;

 private:
  reclaim::OpenFilesFn open_;
  std::function<uid_t()> euid_;
};

// Pins the order the other tests index by, and that the clean tool claims nothing about being
// idempotent and requires no argument.
TEST_F(MachineToolsTest, TheTwoToolsAndTheirHints) {
  ASSERT_EQ(tools_.size(), 2u);
  EXPECT_EQ(tools_[0].Name, "machine_report");
  EXPECT_EQ(tools_[1].Name, "machine_clean");
  EXPECT_EQ(tools_[0].Annotations, mcplocal::readOnlyHints());
  EXPECT_EQ(tools_[1].Annotations, mcplocal::destructiveHints());
  EXPECT_FALSE(tools_[1].Annotations.Idempotent.has_value());
  EXPECT_FALSE(tools_[1].InputSchema.contains("required"));
  EXPECT_EQ(tools_[1].InputSchema["properties"]["apply"]["type"].as_string(), "boolean");
  EXPECT_EQ(tools_[0].InputSchema["properties"]["folders"]["type"].as_string(), "array");
}

// Uses one cache aged by 30 days and one written just now, so the first can go and the second
// carries a reason to stay.
TEST_F(MachineToolsTest, TheReportLooksAtTheCachesAndTheFoldersGivenAsAnArray) {
  Put(base::Join(Cache("go-build"), "a"), std::string(2000, 'x'));
  Age(Cache("go-build"));
  Put(base::Join(Cache("typescript"), "b"), "fresh");

  auto [doc, err] = Call(0, "{}");
  ASSERT_FALSE(err) << doc.as_string();
  ASSERT_EQ(doc["items"].size(), 2u);
  const Json& go = doc["items"][0];
  std::vector<std::string> keys;
  for (const auto& [k, _] : go.items()) keys.push_back(k);
  // There is no `keep` and no `note` among the keys: the aged cache has nothing that holds it
  // back.
  EXPECT_EQ(keys, (std::vector<std::string>{"bytes", "class", "frees", "kind", "label", "lastTouched", "path", "restore"}));
  EXPECT_EQ(go["bytes"].as_int(), 2000);
  EXPECT_EQ(go["class"].as_string(), "cache");
  EXPECT_EQ(go["label"].as_string(), Cache("go-build"));
  EXPECT_TRUE(base::Regex::MustCompile(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$)").Match(go["lastTouched"].as_string()))
      << go["lastTouched"].as_string();
  // rfind with position 0 returning 0 means "starts with"; the rest of the reason is left open.
  EXPECT_EQ(doc["items"][1]["keep"].as_string().rfind("touched 0h ago", 0), 0u);
  ASSERT_EQ(doc["volumes"].size(), 1u);
  // The volume is the real one of the machine running the test, so either outcome is accepted.
  EXPECT_TRUE(doc["volumes"][0].contains("free") || doc["volumes"][0].contains("unreadable"));

  // A single string is no list; of an array only the usable strings stay,
  // and a folder that does not exist is the scan's error.
  auto [single, e1] = Call(0, R"({"folders":"/nowhere"})");
  EXPECT_FALSE(e1);
  auto [mixed, e2] = Call(0, R"({"folders":["", 5, "/nowhere/at/all"]})");
  EXPECT_TRUE(e2);
  EXPECT_EQ(mixed.as_string().rfind("reclaim: root \"/nowhere/at/all\"", 0), 0u) << mixed.as_string();

  // The same tools now fail, which shows that the sources are asked again at each call.
  broken_ = true;
  auto [failed, e3] = Call(0, "{}");
  EXPECT_TRUE(e3);
  EXPECT_EQ(failed.as_string(), "$HOME is not defined");
}

// Starts with an empty home, where both lists have to be null, and then tries four arguments that
// must not count as consent.
TEST_F(MachineToolsTest, ADryRunRemovesNothingAndOnlyTrueApplies) {
  auto [empty, e0] = Call(1, "{}");
  ASSERT_FALSE(e0);
  EXPECT_TRUE(empty["wouldFree"].is_null());
  EXPECT_TRUE(empty["forPerson"].is_null());
  EXPECT_TRUE(empty["dryRun"].as_bool());

  Put(base::Join(Cache("go-build"), "a"), std::string(2000, 'x'));
  Age(Cache("go-build"));
  for (const char* args : {"{}", R"({"apply":"true"})", R"({"apply":1})", R"({"apply":false})"}) {
    auto [doc, err] = Call(1, args);
    ASSERT_FALSE(err) << args;
    EXPECT_TRUE(doc["dryRun"].as_bool()) << args;
    EXPECT_EQ(doc["note"].as_string(), "nothing was removed; call again with apply: true to remove the cache class");
    EXPECT_EQ(doc["wouldFree"].size(), 1u);
    // Checked inside the loop, so a removal is pinned on the argument that caused it.
    EXPECT_TRUE(base::Lstat(Cache("go-build")).has_value()) << args;
  }
}

// Puts a link to a folder outside the home into a cache that will be removed. The link has to go
// with the cache while its target stays whole.
TEST_F(MachineToolsTest, ApplyRemovesOnlyCachesThatCanGoAndNeverFollowsALinkOut) {
  Put(base::Join(Cache("go-build"), "a"), std::string(2000, 'x'));
  const std::string outside = dir_.sub("precious");
  Put(base::Join(outside, "keep"), "mine");
  // The link is made before Age runs, so it gets the old time as well.
  ASSERT_EQ(::symlink(outside.c_str(), base::Join(Cache("go-build"), "out").c_str()), 0);
  Age(Cache("go-build"));
  Put(base::Join(Cache("typescript"), "b"), "fresh");  // stays: touched just now

  auto [doc, err] = Call(1, R"({"apply":true})");
  ASSERT_FALSE(err) << doc.as_string();
  // Exactly the 2000 bytes of the one regular file: neither the link nor the 4 bytes behind it are
  // counted.
  EXPECT_EQ(doc["freedBytes"].as_int(), 2000);
  ASSERT_EQ(doc["removed"].size(), 1u);
  EXPECT_EQ(doc["removed"][0]["label"].as_string(), Cache("go-build"));
  // The type is checked as well as the size, because an empty list must stay an array when
  // applying.
  EXPECT_TRUE(doc["skippedAtTheLastMoment"].is_array());
  EXPECT_EQ(doc["skippedAtTheLastMoment"].size(), 0u);
  // The fresh cache is listed for the person although it is a cache: it has a reason to stay.
  ASSERT_EQ(doc["forPerson"].size(), 1u);
  EXPECT_EQ(doc["forPerson"][0]["kind"].as_string(), "typescript");

  EXPECT_FALSE(base::Lstat(Cache("go-build")).has_value());
  EXPECT_TRUE(base::Lstat(Cache("typescript")).has_value());
  // The content is read back through the outside path, so emptying the target would be noticed
  // too, not just deleting it.
  EXPECT_EQ(*base::ReadFile(base::Join(outside, "keep")), "mine");
  auto receipts = base::ReadFile(dir_.sub("home/.quorvel/reclaim/receipts.jsonl"));
  ASSERT_TRUE(receipts.has_value());
  EXPECT_NE(receipts->find("\"kind\":\"go-build\""), std::string::npos);
}

// Compares the marshalled text and not single keys, which pins the key order of itemLine along
// with the keys that are left out: no time, note or path is set here.
TEST(ItemLine, LeavesOutWhatIsUnknownButKeepsAnEmptyRestore) {
  reclaim::Item it;
  it.Provider = "ollama";
  it.Ref = "ollama";
  it.Kind = "server";
  it.Keep = "Ollama does not answer on this machine: refused";
  EXPECT_EQ(base::Marshal(itemLine(it)),
            R"({"bytes":0,"class":"judgment","frees":0,"keep":"Ollama does not answer on this machine: refused",)"
            R"("kind":"server","label":"ollama","restore":""})");
}

}  // namespace
}  // namespace qvl::mcptools
