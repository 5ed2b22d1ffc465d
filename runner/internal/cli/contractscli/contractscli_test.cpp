/*
 * Checks the command path and the download path separately. The Contracts tests use an environment
 * made by Env, whose functions record what would have been started and count the downloads, so
 * neither node nor the network is needed. The Locate test passes its own fetcher, address and
 * digest, and the Fetch test runs the real fetch against a local server. Temporary directories
 * stand in for the home directory wherever files are written.
 */
#include "runner/internal/cli/contractscli/contractscli.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/net/test_support.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::contractscli {
namespace {

// The last call made to the Run function of Env; it stays empty when nothing was started.
struct Ran {
  std::string program;
  std::vector<std::string> args;
};

// The functions hold references to ran and fetched, so both must outlive the returned environment.
// A fetch is counted before it is compared with the limit: with a limit of 0 the first call fails
// but still raises the count to 1. Run answers 3, a code Contracts does not produce itself, so a 3
// in a test shows that the tool's code was passed through.
ToolEnv Env(const std::string& home, Ran& ran, int fetches_allowed, int& fetched) {
  ToolEnv e;
  e.Home = home;
  e.Node = "/usr/bin/node";
  e.Fetch = [&fetched, fetches_allowed](const std::string&) -> Result<std::string> {
    ++fetched;
    if (fetched > fetches_allowed) return Fail(Error("no network"));
    return std::string("console.log('x')\n");
  };
  e.Run = [&ran](const std::string& p, const std::vector<std::string>& a) -> Result<int> {
    ran = Ran{p, a};
    return 3;
  };
  return e;
}

TEST(Contracts, TheOverrideRunsWithTheWords) {
  testutil::TempDir dir("qvl-contracts-");
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub("tool.mjs"), "x"));
  Ran ran;
  int fetched = 0;
  ToolEnv e = Env(dir.path(), ran, 0, fetched);
  e.Override = dir.sub("tool.mjs");
  std::ostringstream err;
  EXPECT_EQ(Confirm({"x"}, e, err), 3) << err.str();
  EXPECT_EQ(ran.program, "/usr/bin/node");
  EXPECT_EQ(ran.args, (std::vector<std::string>{dir.sub("tool.mjs"), "confirm", "x"}));
  EXPECT_EQ(fetched, 0);
  // The successful run above wrote nothing to err, so the whole stream can be compared with this
  // one message.
  e.Override = dir.sub("gone.mjs");
  EXPECT_EQ(Contracts({}, e, err), 1);
  EXPECT_EQ(err.str(), "qvl contracts: QVL_CONTRACTS_CLI points at " + dir.sub("gone.mjs") + ", which is not there\n");
}

TEST(Contracts, NoNodeNothingLocated) {
  Ran ran;
  int fetched = 0;
  // One fetch is allowed here, so a count of 0 means that none was tried, not that one was
  // refused.
  ToolEnv e = Env("/nonexistent", ran, 1, fetched);
  e.Node = "";
  std::ostringstream err;
  EXPECT_EQ(Contracts({"a"}, e, err), 1);
  EXPECT_EQ(err.str(), "qvl contracts: the contracts tool runs on node, and node is not on PATH\n");
  EXPECT_EQ(fetched, 0);
}

TEST(Locate, DownloadsOnceAndChecksTheDigest) {
  testutil::TempDir home("qvl-contracts-home-");
  const std::string body = "console.log('x')\n";
  int fetched = 0;
  auto fetcher = [&](const std::string& url) -> Result<std::string> {
    ++fetched;
    EXPECT_EQ(url, "http://tool/qvl.mjs");
    return body;
  };
  std::ostringstream notes;
  auto refused = locate("", home.path(), fetcher, &notes, "http://tool/qvl.mjs", std::string(64, '0'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "could not download the contracts tool: its SHA-256 digest is not the one this build expects");
  // The refused body left no file behind, so the next call has to download again. That is why the
  // final count is 2 and the notice appears twice.
  EXPECT_FALSE(base::Exists(home.sub(".qvl/contracts/qvl.mjs")));
  auto got = locate("", home.path(), fetcher, &notes, "http://tool/qvl.mjs", base::Sha256Hex(body));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, home.sub(".qvl/contracts/qvl.mjs"));
  EXPECT_EQ(*base::ReadFile(*got), body);
  EXPECT_FALSE(base::Exists(*got + ".part"));
  auto again = locate("", home.path(), fetcher, &notes, "http://tool/qvl.mjs", base::Sha256Hex(body));
  ASSERT_TRUE(again);
  EXPECT_EQ(fetched, 2) << "a tool on disk is used without the network";
  EXPECT_EQ(notes.str(),
            "qvl contracts: first use, downloading the contracts tool from http://tool/qvl.mjs\n"
            "qvl contracts: first use, downloading the contracts tool from http://tool/qvl.mjs\n");
  // With no tool in this other home and no fetcher, locate fails before it gets to the notice, so
  // null notices are fine.
  EXPECT_FALSE(locate("", home.sub("other"), nullptr, nullptr));
}

TEST(Fetch, ARefusalNamesTheAddressAndStatus) {
  net::testing::TestServer server([](net::ResponseWriter& w, net::Request&) {
    w.WriteHeader(404);
    (void)w.Write("gone");
  });
  auto got = fetch(server.URL("/qvl.mjs"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), server.URL("/qvl.mjs") + " answered 404 Not Found");
  testutil::TempDir home("qvl-contracts-home-");
  std::ostringstream notes;
  // The 404 ends the call before the digest is compared, so the message carries the status under
  // the download prefix.
  auto wrapped = locate("", home.path(), fetch, &notes, server.URL("/qvl.mjs"), kToolSHA256);
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().Message(),
            "could not download the contracts tool: " + server.URL("/qvl.mjs") + " answered 404 Not Found");
}

}  // namespace
}  // namespace qvl::contractscli
