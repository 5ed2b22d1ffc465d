// The runner's askpass mode: started by git with QUORVEL_ASKPASS=1, it asks
// the credential session named by its environment for what git's prompt
// wants and prints it. Without that environment it exits 1 and prints
// nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/proc/proc.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

// The helper starts the built runner the way git starts an askpass program, with the prompt as its
// one argument, and hands back its exit code and output. The tests vary the environment and
// compare what is printed. In the second test a loopback server plays the credential session, and
// its handler records what the runner asked for.
proc::Output askpass(const std::vector<std::string>& env, const std::string& prompt) {
  proc::Command cmd{.argv = {e2e::BuiltRunner(), prompt}, .env = env, .timeout = std::chrono::seconds(20)};
  return e2e::RunOrFail(cmd);
}

TEST(Askpass, ExitsOneWithoutItsEnvironment) {
  testutil::TempDir home("askpass-");
  auto env = e2e::BaseEnv(home.path());
  env.push_back("QUORVEL_ASKPASS=1");
  auto out = askpass(env, "Password for 'https://ann@github.com': ");
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_TRUE(out.out.empty());
  EXPECT_TRUE(out.err.empty()) << out.err;
}

TEST(Askpass, AsksTheSessionAndPrintsTheAnswer) {
  e2e::LoopbackHost session;
  std::atomic<int> asked{0};
  std::string seen_want, seen_prompt;
  ASSERT_TRUE(session.mux().Handle("/credential", [&](net::ResponseWriter& w, net::Request& r) {
    ++asked;
    // A wrong nonce is turned away before the wanted field is recorded, though the request has
    // already been counted.
    if (r.Query("nonce") != std::string(64, 'a')) return net::Error(w, "forbidden", 403);
    seen_want = r.Query("want");
    seen_prompt = r.Query("prompt");
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(200);
    (void)w.Write(seen_want == "username" ? "ann" : "tok-secret");
  }));
  // The handler is registered before the server starts, so it is in place for the first request.
  session.Start();
  testutil::TempDir home("askpass-");
  auto env = e2e::BaseEnv(home.path());
  env.push_back("QUORVEL_ASKPASS=1");
  env.push_back("QUORVEL_ASKPASS_ADDR=" + session.url());
  env.push_back("QUORVEL_ASKPASS_NONCE=" + std::string(64, 'a'));

  // The prompt begins with two blanks, and the runner must still see that a user name is wanted.
  // The session replies "ann" and the runner adds the newline.
  auto user = askpass(env, "  Username for 'https://github.com': ");
  EXPECT_EQ(user.exit_code, 0);
  EXPECT_EQ(user.out, "ann\n");
  EXPECT_EQ(seen_want, "username");
  auto pass = askpass(env, "Password for 'https://ann@github.com': ");
  EXPECT_EQ(pass.exit_code, 0);
  EXPECT_EQ(pass.out, "tok-secret\n");
  EXPECT_EQ(seen_want, "password");
  EXPECT_EQ(seen_prompt, "Password for 'https://ann@github.com': ");

  // This replaces the nonce because it was the last variable pushed; a variable added after it
  // would be overwritten instead.
  env.back() = "QUORVEL_ASKPASS_NONCE=" + std::string(64, 'b');
  auto refused = askpass(env, "Password for 'https://ann@github.com': ");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(refused.out.empty());
  // Three runs, three requests: the refused run did reach the session, so its exit code of 1 comes
  // from the 403 and not from an incomplete environment.
  EXPECT_EQ(asked.load(), 3);
}

}  // namespace
}  // namespace qvl
