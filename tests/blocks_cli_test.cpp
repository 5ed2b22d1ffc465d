// qvl blocks verify, shelf and run, started as the built program on a
// working copy the test makes: a draft verified by the real JavaScript
// sandbox, the shelf as text and JSON, a run by name, a red draft that
// writes nothing, and a block whose body changed after verification.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace {

using qvl::base::Join;

// The tests write drafts and package files into a temporary repository, run the built program
// there and compare exit codes and printed text. Every Qvl call is a new process, so what one
// command leaves for the next travels through files under the repository and the home. The order
// of the calls in a test therefore matters: verify fills the shelf, and a run raises the reuse
// count that a later shelf call reports.
std::string draftYAML(std::string_view version, std::string_view empty_expect) {
  // Doubled braces come out as single ones; the two plain pairs take the version and the expected
  // result for an empty text. Passing "" for the latter makes both tests green, since the upper
  // case of nothing is nothing, and any other word makes the second test red.
  return fmt::format(R"(definition:
  id: text.upper
  name: Upper case
  version: "{}"
  kind: deterministic
  side: pure
  inputs: [{{name: text, type: string}}]
  outputs: [{{name: upper, type: string}}]
  metadata: {{description: Turns text into upper case letters}}
  tests:
    - {{name: abc, in: {{text: abc}}, expect: {{upper: ABC}}}}
    - {{name: empty, in: {{text: ""}}, expect: {{upper: "{}"}}}}
source: |
  export function run(i) {{ return {{ upper: i.text.toUpperCase() }}; }}
)",
                     version, empty_expect);
}

// Home, repository and temporary directory are new for each test, so no test sees a block that
// another one verified.
class BlocksCli : public ::testing::Test {
 protected:
  qvl::proc::Output Qvl(std::vector<std::string> args) {
    qvl::proc::Command cmd;
    cmd.argv = {qvl::base::BuiltPath("QVL_BIN_DIR") + "/qvl", "blocks"};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.env = {"HOME=" + home_.path(), "PATH=/usr/bin:/bin", "TMPDIR=" + tmp_.path()};
    // File arguments such as "upper.block.yaml" are relative, so the program has to start in the
    // directory Put writes to.
    cmd.dir = repo_.path();
    cmd.timeout = std::chrono::seconds(120);
    return qvl::e2e::RunOrFail(cmd);
  }
  void Put(const std::string& rel, const std::string& text) {
    // The parent directory is made first, which a path such as "web/package.json" needs.
    ASSERT_TRUE(qvl::base::MkdirAll(qvl::base::Dir(Join(repo_.path(), rel))));
    ASSERT_TRUE(qvl::base::WriteFileAtomic(Join(repo_.path(), rel), text, 0644));
  }
  qvl::testutil::TempDir home_{"blocks-cli-home-"};
  qvl::testutil::TempDir repo_{"blocks-cli-repo-"};
  qvl::testutil::TempDir tmp_{"blocks-cli-tmp-"};
};

TEST_F(BlocksCli, VerifyShelfAndRun) {
  Put("upper.block.yaml", draftYAML("1.0.0", ""));
  auto verified = Qvl({"verify", "upper.block.yaml", "--by", "agent", "--task", "shout"});
  ASSERT_EQ(verified.exit_code, 0) << verified.out << verified.err;
  EXPECT_TRUE(verified.out.starts_with("verified text.upper@1.0.0: 2/2 tests green, receipt sha256:"))
      << verified.out;
  EXPECT_TRUE(qvl::base::Exists(Join(repo_.path(), ".quorvel/blocks/receipts/text.upper@1.0.0.json")));

  // The shelf prints the day of the verification, so the expected text is built with today's date
  // in UTC, as year, month and day.
  const std::string today = qvl::base::Format(qvl::base::Time::Now().UTC(), "2006-01-02");
  auto shelf = Qvl({"shelf"});
  ASSERT_EQ(shelf.exit_code, 0) << shelf.err;
  // The whole text is compared, and "reused 0" holds only because nothing has been run yet.
  EXPECT_EQ(shelf.out,
            "text.upper@1.0.0  verified\n"
            "    Turns text into upper case letters\n"
            "    (text: string) -> (upper: string)\n"
            "    2 tests, by agent via qvl blocks verify, " +
                today + "; reused 0\n");

  auto ran = Qvl({"run", "text.upper@1.0.0", "--in", R"({"text":"abc"})"});
  ASSERT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_EQ(ran.out, "{\n  \"upper\": \"ABC\"\n}\n");

  // The query comes before the options: "--json" after a word is a word.
  auto words = Qvl({"shelf", "upper", "--json"});
  // A search that finds nothing is still a success with exit code 0; only the text tells the
  // difference.
  ASSERT_EQ(words.exit_code, 0);
  EXPECT_TRUE(words.out.starts_with("nothing verified here yet")) << words.out;
  auto json = Qvl({"shelf", "--json", "upper"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  auto doc = qvl::base::Unmarshal(json.out);
  ASSERT_TRUE(doc) << json.out;
  ASSERT_EQ((*doc)["blocks"].size(), 1u);
  // The one reuse is the run above; verifying and listing did not raise the count.
  EXPECT_EQ((*doc)["blocks"][0]["reuseCount"].as_int(), 1);
  EXPECT_EQ((*doc)["blocks"][0]["receipt"]["authoredVia"].as_string(), "qvl blocks verify");

  // A red test: one red line and the closing count, nothing on the shelf.
  Put("red.block.yaml", draftYAML("2.0.0", "nope"));
  // The draft expects "nope" for the empty text, so the test abc passes, the test empty fails and
  // the count is 1 of 2.
  auto red = Qvl({"verify", "red.block.yaml"});
  EXPECT_EQ(red.exit_code, 1);
  EXPECT_NE(red.out.find("red: empty: "), std::string::npos) << red.out;
  EXPECT_TRUE(red.out.ends_with("1/2 tests green; nothing written\n")) << red.out;
  EXPECT_FALSE(qvl::base::Exists(Join(repo_.path(), ".quorvel/blocks/text.upper@2.0.0.json")));

  // A body changed after verification: stale on the shelf, refused by run.
  Put(".quorvel/blocks/src/text.upper@1.0.0.mjs", "export function run(i) { return { upper: 'x' }; }\n");
  // Put has replaced the stored source of version 1.0.0 while its receipt stayed as it was. The
  // shelf still lists the block and exits 0, but no longer calls it verified.
  auto stale = Qvl({"shelf"});
  ASSERT_EQ(stale.exit_code, 0);
  EXPECT_TRUE(stale.out.starts_with("text.upper@1.0.0  stale (")) << stale.out;
  auto refused = Qvl({"run", "text.upper@1.0.0"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(refused.err.starts_with("not run: text.upper@1.0.0 does not run: ")) << refused.err;
  EXPECT_EQ(refused.out, "");
}

// The exit codes separate two cases: 2 for a command that is called wrongly, 1 for a proper call
// that cannot be carried out.
TEST_F(BlocksCli, WrongCalls) {
  auto bare = Qvl({"verify"});
  EXPECT_EQ(bare.exit_code, 2);
  EXPECT_TRUE(bare.err.starts_with("usage: qvl blocks verify <file.block.yaml>")) << bare.err;
  // "[]" is valid JSON but not an object. No block has been verified in this test, yet the
  // complaint is about --in, so the input is judged before the name is looked up.
  auto array = Qvl({"run", "text.upper@1", "--in", "[]"});
  EXPECT_EQ(array.exit_code, 2);
  EXPECT_TRUE(array.err.starts_with("qvl blocks run: --in must be a JSON object:")) << array.err;
  auto missing = Qvl({"verify", "nowhere.block.yaml"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_TRUE(missing.err.starts_with("qvl blocks verify: ")) << missing.err;
}

}  // namespace

namespace {

TEST_F(BlocksCli, DraftsAndTheWordsThatRouteThere) {
  Put("package.json", R"({"name":"app","scripts":{"build":"make","test":"make test"}})");
  Put("web/package.json", R"({"scripts":{"dev":"vite"}})");
  auto drafts = Qvl({"drafts", "--status", "effect", "--limit", "1"});
  ASSERT_EQ(drafts.exit_code, 0) << drafts.err;
  // The first line counts all three drafts, two from the root package and one from web, although
  // the limit of 1 lets only one be printed.
  EXPECT_EQ(drafts.out,
            "3 drafts: 0 pure, 3 effect, 0 unmapped\n\n"
            "effect   app:build() -> boolean\n"
            "         package.json\n"
            "         starts a process: make\n"
            "\nshowing the first 1; narrow with a query, --status, or raise --limit\n");
  auto json = Qvl({"drafts", "--json", "vite"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  auto doc = qvl::base::Unmarshal(json.out);
  ASSERT_TRUE(doc) << json.out;
  ASSERT_EQ((*doc)["drafts"].size(), 1u);
  // The query matches the script's command, not its name. The package in web gives no name of its
  // own, so its directory stands in for it in the id.
  EXPECT_EQ((*doc)["drafts"][0]["id"].as_string(), "script.web.dev");
  EXPECT_EQ((*doc)["drafts"][0]["definition"]["name"].as_string(), "web:dev");

  // No word at all, "help" and an unknown word all end in the same usage text with exit code 2.
  for (const auto& words : std::vector<std::vector<std::string>>{{}, {"help"}, {"other"}}) {
    auto usage = Qvl(words);
    EXPECT_EQ(usage.exit_code, 2);
    EXPECT_TRUE(usage.err.starts_with("usage: qvl blocks drafts ")) << usage.err;
  }
  // The JSON that cannot be written (standard output full) is a failure
  // the command names, not a success with nothing printed.
  qvl::proc::Command full;
  // A shell is needed for the redirection. The first argument after the script becomes $0, so the
  // program's path is passed in without being pasted into the script, and the shell exits with the
  // program's own code. Every write to /dev/full fails as if the disk were full.
  full.argv = {"/bin/sh", "-c", "\"$0\" blocks drafts --json vite >/dev/full",
               qvl::base::BuiltPath("QVL_BIN_DIR") + "/qvl"};
  full.env = {"HOME=" + home_.path(), "PATH=/usr/bin:/bin", "TMPDIR=" + tmp_.path()};
  full.dir = repo_.path();
  full.timeout = std::chrono::seconds(120);
  auto lost = qvl::e2e::RunOrFail(full);
  EXPECT_EQ(lost.exit_code, 1);
  EXPECT_EQ(lost.err, "qvl blocks drafts: the result could not be written\n");
  // A run of something that is not a shelf name is a Go function run.
  auto go = Qvl({"run", "./calc.go#Add"});
  // The repository has no calc.go, and the part after "#" is the function name that the message
  // repeats.
  EXPECT_EQ(go.exit_code, 1);
  EXPECT_EQ(go.err, "not run: calc.go holds no exported top-level function Add\n");
}

}  // namespace
