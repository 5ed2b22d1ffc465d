// Starts the built qvl-runner on a free loopback port with a temporary HOME
// and talks to it over HTTP.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/net/client.hpp"
#include "platform/net/server.hpp"
#include "platform/net/test_support.hpp"
#include "platform/proc/proc.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

// Set once, before the tests run, and used both by the Runner class and by the tests that run the
// binary directly with proc::Run.
const std::string kRunner = e2e::BuiltRunner();

using e2e::FreePort;

// One runner process for the life of a test, with its own HOME.
class Runner {
 public:
  // Members are built in the order they are declared, not the order written here, so token_ and
  // home_ already exist when proc_ reads them. Moving proc_ above either one would start the
  // runner from an unbuilt string or directory.
  Runner(std::vector<std::string> extra_env, std::string token)
      : token_(std::move(token)),
        proc_(e2e::RunnerOptions{.exe = kRunner, .home = home_.path(), .token = token_,
                                 .env = std::move(extra_env), .pipe_stderr = true}) {}

  // Waits for /healthz (no token) to answer 200.
  bool WaitHealthy() { return proc_.WaitHealthy(); }

  // Sends just the headers the caller passes and never adds the token itself, which is what lets
  // the refusal tests leave it out or misspell it. The timeout turns a runner that hangs into a
  // failed result.
  Result<net::ClientResponse> Do(const std::string& method, const std::string& path,
                                 std::vector<std::pair<std::string, std::string>> headers) {
    net::ClientRequest req;
    req.method = method;
    req.url = Base() + path;
    req.timeout = 5s;
    for (auto& [k, v] : headers) req.header.Add(k, v);
    return net::Client().Do(Context::Background(), req);
  }
  Result<net::ClientResponse> Get(const std::string& path, std::vector<std::pair<std::string, std::string>> h) {
    return Do("GET", path, std::move(h));
  }

  std::string Base() const { return proc_.Base(); }
  int port() const { return proc_.port(); }
  const std::string& home() const { return home_.path(); }
  const std::string& token() const { return token_; }
  proc::Child& child() { return proc_.child(); }
  std::string DrainStderr() { return proc_.DrainStderr(); }

 private:
  std::string token_;
  // Declared before proc_ so that it is also destroyed after it: the process wrapper goes first,
  // while the home directory it was given still exists.
  testutil::TempDir home_{"runner-core"};
  e2e::RunnerProcess proc_;
};

constexpr const char* kToken = "e2e-token-0123456789";

TEST(RunnerCore, VersionFlag) {
  for (const char* flag : {"--version", "-version", "version", "-v"}) {
    auto out = proc::Run(Context::Background(), proc::Command{.argv = {kRunner, flag}, .timeout = 10s});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->exit_code, 0) << flag;
    // Compared byte for byte, newline included, so a change of the runner's version has to be made
    // here too.
    EXPECT_EQ(out->out, "0.6.1\n") << flag;
  }
}

TEST(RunnerCore, VersionThatCannotBeWrittenFails) {
  // /dev/full accepts an open but fails each write with "no space left". The argument after the
  // script becomes $0, so the runner's path reaches the shell as data, and the quotes keep a path
  // with spaces in one piece. The shell's exit code is that of the runner.
  auto out = proc::Run(Context::Background(),
                       proc::Command{.argv = {"/bin/sh", "-c", "\"$0\" version >/dev/full", kRunner}, .timeout = 10s});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 1);
  EXPECT_EQ(out->err, "qvl-runner: standard output could not be written\n");
}

TEST(RunnerCore, HealthzWithAndWithoutToken) {
  Runner r({}, kToken);
  ASSERT_TRUE(r.WaitHealthy());
  auto plain = r.Get("/healthz", {});
  auto with = r.Get("/healthz", {{"Authorization", std::string("Bearer ") + kToken}});
  ASSERT_TRUE(plain && with);
  // Pointers to both answers, so the one with a token and the one without go through the same
  // checks without a copy.
  for (const auto* resp : {&*plain, &*with}) {
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->header.Get("Content-Type"), "application/json; charset=utf-8");
    ASSERT_FALSE(resp->body.empty());
    EXPECT_EQ(resp->body.back(), '\n');
    auto j = base::Unmarshal(resp->body);
    ASSERT_TRUE(j);
    std::vector<std::string> keys;
    // The names are compared as a whole list, in order, so a member added to or dropped from the
    // health answer fails here until the list is changed.
    for (const auto& [k, v] : j->items()) keys.push_back(k);
    // The runner serves with a dispatcher, so the run accounts are there.
    EXPECT_EQ(keys, (std::vector<std::string>{"agents", "agentsAgeMs", "build", "busy", "checkpoint", "companion",
                                              "heldShells", "liveShells", "ok", "pid", "runAccounts", "workspaces"}));
    EXPECT_EQ((*j)["ok"], true);
    // Ties the answer to the child this test started, not to some other process that happens to
    // listen on the port.
    EXPECT_EQ((*j)["pid"], r.child().Pid());
    // The dispatcher knows this machine's id, so account runs are offered.
    EXPECT_EQ((*j)["runAccounts"]["version"], 1);
    EXPECT_FALSE((*j)["runAccounts"]["machineId"].as_string().empty());
    EXPECT_EQ(base::Marshal((*j)["runAccounts"]["providers"]), R"(["claude","codex"])");
  }
  // Same members for every caller (the pid and counts do not change here;
  // the age of the agents view does, between the two reads).
  auto without_age = [](const std::string& body) {
    auto j = base::Unmarshal(body);
    if (!j) return std::string();
    j->erase("agentsAgeMs");
    return base::Marshal(*j);
  };
  EXPECT_EQ(without_age(plain->body), without_age(with->body));
  // without_age gives an empty string for a body that does not parse, so two broken bodies would
  // pass the comparison above. This rules that out.
  EXPECT_NE(without_age(plain->body), "");
}

TEST(RunnerCore, MachineHealthIsTheSnapshotQvlPrints) {
  Runner r({}, kToken);
  ASSERT_TRUE(r.WaitHealthy());
  EXPECT_EQ(r.Get("/machine/health", {})->status, 401);
  auto got = r.Get("/machine/health", {{"Authorization", std::string("Bearer ") + kToken}});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->status, 200) << got->body;
  auto served = base::Unmarshal(got->body);
  ASSERT_TRUE(served && served->is_object()) << got->body;
  // Runs with the runner's own HOME, so both readers start from the same home directory.
  auto printed = proc::Run(Context::Background(),
                           proc::Command{.argv = {qvl::base::BuiltPath("QVL_BIN_DIR") + "/qvl", "machine", "health", "--json"},
                                         .env = e2e::BaseEnv(r.home()),
                                         .timeout = 30s});
  // The message is the program's stderr if it ran and failed, or the start error if it did not run
  // at all.
  ASSERT_TRUE(printed && printed->exit_code == 0) << (printed ? printed->err : printed.error().Message());
  auto local = base::Unmarshal(printed->out);
  ASSERT_TRUE(local && local->is_object()) << printed->out;
  // One machine, two readers: the same record, the same host and cores.
  auto keys = [](const base::Json& j) {
    std::vector<std::string> out;
    for (const auto& [k, v] : j.items()) out.push_back(k);
    return out;
  };
  // Only the member names are compared for the record as a whole, since readings such as load can
  // move between the two calls. Host and core count stay put, so their values are compared below.
  EXPECT_EQ(keys(*served), keys(*local));
  EXPECT_EQ((*served)["host"], (*local)["host"]);
  EXPECT_EQ((*served)["load"]["cores"], (*local)["load"]["cores"]);
  EXPECT_GT((*served)["memory"]["totalBytes"].as_int(), 0);
}

// The soft and hard "Max open files" of process `pid`, from /proc.
std::pair<std::string, std::string> OpenFileLimits(int pid) {
  // Gives two empty strings when the file cannot be read or has no such line. The columns are
  // padded with spaces, so splitting yields empty pieces that are dropped: "Max open files   1024
  // 4096   files" becomes 1024, 4096, files, and the first two are returned. They stay text
  // because a limit can also read "unlimited".
  auto text = base::ReadFile(fmt::format("/proc/{}/limits", pid));
  if (!text) return {};
  for (const auto& line : base::Split(*text, "\n")) {
    if (!line.starts_with("Max open files")) continue;
    std::vector<std::string> words;
    for (const auto& w : base::Split(line.substr(14), " ")) {
      if (!w.empty()) words.push_back(w);
    }
    if (words.size() >= 2) return {words[0], words[1]};
  }
  return {};
}

TEST(RunnerCore, AHugeHeaderIsRefused431AndTheRunnerServesOnWithItsFileLimitRaised) {
  // Started with a low soft limit on open files, which the runner raises
  // to the hard one.
  rlimit mine{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &mine), 0);
  // With a hard limit of 1024 the lowered soft limit would already equal it, and the check below
  // would pass without the runner raising anything.
  if (mine.rlim_max < 2048) GTEST_SKIP() << "hard limit on open files is only " << mine.rlim_max;
  rlimit low = mine;
  low.rlim_cur = 1024;
  // A child inherits its parent's limits, so the test lowers its own just for the moment the
  // runner is started and restores them right after. The hard limit is left alone, because an
  // unprivileged process could not raise it again.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  Runner r({}, kToken);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &mine), 0);
  ASSERT_TRUE(r.WaitHealthy());
  auto [soft, hard] = OpenFileLimits(r.child().Pid());
  // OpenFileLimits returns two empty strings on failure, which would count as equal in the next
  // check.
  EXPECT_FALSE(hard.empty());
  EXPECT_EQ(soft, hard);

  // Values just under and at 65535, then one of 1048576 bytes. The name, colon and space add 7
  // more, so the shortest header line is 65541 bytes before its line end.
  for (size_t size : {size_t{65534}, size_t{65535}, size_t{1} << 20}) {
    net::testing::RawClient c(r.port());
    ASSERT_TRUE(c.Connected());
    ASSERT_TRUE(c.Send("GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(size, 'a') + "\r\n\r\n"))
        << size;
    ASSERT_TRUE(c.ReadUntil("\r\n\r\n")) << size;
    EXPECT_TRUE(c.buffer().starts_with("HTTP/1.1 431 ")) << size << ": " << c.buffer().substr(0, 80);
    // After the 431 the runner must also close the connection, not wait for another request on it.
    EXPECT_TRUE(c.WaitEOF()) << size;
  }
  auto after = r.Get("/healthz", {});
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(after->status, 200);
  // TryWait does not block. The outer result says whether the query worked, and the inner optional
  // holds a status only once the child has ended.
  auto exited = r.child().TryWait();
  ASSERT_TRUE(exited);
  EXPECT_FALSE(exited->has_value()) << "the runner ended";
}

TEST(RunnerCore, GuardRefusals) {
  Runner r({}, kToken);
  ASSERT_TRUE(r.WaitHealthy());

  auto post = r.Do("POST", "/healthz", {});
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->body, "{\"error\":\"method_not_allowed\",\"message\":\"POST is not supported on this route\"}\n");

  const std::string unauthorized = "{\"error\":\"unauthorized\",\"message\":\"missing or invalid token\"}\n";
  auto none = r.Do("POST", "/runner/upgrade", {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 401);
  EXPECT_EQ(none->body, unauthorized);
  // The right token with a lower-case scheme: "Bearer" is matched with its case, so this gets the
  // same answer as no token.
  auto lower = r.Get("/workspaces", {{"Authorization", std::string("bearer ") + kToken}});
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->status, 401);
  EXPECT_EQ(lower->body, unauthorized);

  auto right = r.Get("/workspaces", {{"Authorization", std::string("Bearer ") + kToken}});
  ASSERT_TRUE(right);
  EXPECT_EQ(right->status, 200);
  EXPECT_EQ(right->body, "[]\n");  // no workspaces root yet

  // The origin is checked even on a route that needs no token.
  auto foreign = r.Get("/healthz", {{"Origin", "https://evil.example"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  EXPECT_EQ(foreign->body, "{\"error\":\"origin_forbidden\",\"message\":\"browser origin is not allowed\"}\n");

  auto desktop = r.Get("/healthz", {{"Origin", "http://localhost:5199"}});
  ASSERT_TRUE(desktop);
  EXPECT_EQ(desktop->status, 200);
  // The origin is echoed back by name. Browsers refuse a "*" here when a request carries
  // credentials.
  EXPECT_EQ(desktop->header.Get("Access-Control-Allow-Origin"), "http://localhost:5199");

  // Browsers send a preflight without the Authorization header, so it has to succeed on a route
  // that otherwise demands the token.
  auto pre = r.Do("OPTIONS", "/workspaces", {{"Origin", "http://127.0.0.1:5199"}});
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 204);
  EXPECT_EQ(pre->body, "");
  EXPECT_EQ(pre->header.Get("Access-Control-Allow-Origin"), "http://127.0.0.1:5199");
  EXPECT_EQ(pre->header.Get("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(pre->header.Get("Access-Control-Allow-Private-Network"), "true");
  EXPECT_EQ(pre->header.Get("Access-Control-Allow-Methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  EXPECT_EQ(pre->header.Get("Access-Control-Allow-Headers"),
            "Authorization, Content-Type, If-None-Match, Last-Event-ID");

  // Sent with a valid token, so the 404 is about the route and not about access. No Origin was
  // sent, hence no CORS header in the answer.
  auto unknown = r.Get("/no/such/route", {{"Authorization", std::string("Bearer ") + kToken}});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body, "404 page not found\n");
  EXPECT_FALSE(unknown->header.Has("Access-Control-Allow-Origin"));

  auto phone = r.Get("/phone", {});
  ASSERT_TRUE(phone);
  EXPECT_EQ(phone->status, 200);
  EXPECT_EQ(phone->header.Get("Content-Type"), "text/html; charset=utf-8");
}

TEST(RunnerCore, TokenFileIsMadeAndUsedAndNeverLogged) {
  Runner r({}, "");  // no TERMINAL_TOKEN
  ASSERT_TRUE(r.WaitHealthy());
  // The desktop app's shared token file, the one the runner client reads first.
  const std::string dir = r.home() + "/Library/Application Support/com.quorvel.desktop";
  const std::string path = dir + "/runner-token";
  auto token = base::ReadFile(path);
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(token->size(), 64u);
  // No character outside the lower-case hex digits, so the 64 characters stand for 32 bytes.
  EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds, leaving the permissions: owner
  // only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Passes the token in the query string, so the log check at the end also covers a request whose
  // URL contained it.
  auto ok = r.Get("/workspaces?token=" + *token, {});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);

  ASSERT_TRUE(r.child().Signal(SIGTERM));
  // The exit is awaited before stderr is read, so the shutdown line has been written by then.
  auto status = r.child().Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exit_code, 0);
  const std::string log = r.DrainStderr();
  EXPECT_NE(log.find("msg=listening service=runner addr=127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"shutting down\" service=runner"), std::string::npos) << log;
  EXPECT_EQ(log.find(*token), std::string::npos) << "the token reached the log";
}

TEST(RunnerCore, BadIntEnvExitsOne) {
  testutil::TempDir home("runner-core");
  std::vector<std::string> env = e2e::BaseEnv(home.path());
  env.push_back("TERMINAL_ADDR=127.0.0.1:" + std::to_string(FreePort()));
  env.push_back("TERMINAL_TOKEN=x");
  // Hex is refused rather than read as 16.
  env.push_back("FLEET_SLOTS=0x10");
  auto out = proc::Run(Context::Background(), proc::Command{.argv = {kRunner}, .env = env, .timeout = 20s});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 1);
  EXPECT_NE(out->err.find("level=ERROR msg=\"bad int env\" service=runner key=FLEET_SLOTS value=0x10"),
            std::string::npos)
      << out->err;
}

// A count past the int the runner keeps it in, a loop's interval of no
// time (the self-swap watch spun on it), a negative wait: each names its
// setting and ends the start, where before each ran on with another meaning.
TEST(RunnerCore, SettingsOutOfTheirRangeEndTheStart) {
  struct Case {
    // All of them go into the environment. The last is the one at fault and names the case in
    // failure messages, so a setting that is only a precondition goes before it.
    std::vector<std::string> settings;
    std::string line;
  };
  const Case cases[] = {
      {{"FLEET_SLOTS=4294967297"},
       R"(msg="bad int env" service=runner key=FLEET_SLOTS value=4294967297 want="at most 2147483647")"},
      {{"BACKLOG_PARALLEL=4294967297"},
       R"(msg="bad int env" service=runner key=BACKLOG_PARALLEL value=4294967297 want="from -2147483648 to 2147483647")"},
      {{"RUNNER_SELF_SWAP_EVERY=0"},
       R"(msg="bad duration env" service=runner key=RUNNER_SELF_SWAP_EVERY value=0 want="more than zero")"},
      {{"QVL_WIPGUARD_FIRST=-1s"},
       R"(msg="bad duration env" service=runner key=QVL_WIPGUARD_FIRST value=-1s want="zero or more")"},
      // Read only with queries to harvest; "10x" silently meant six hours.
      {{"KNOWLEDGE_GITHUB_QUERIES=settings", "KNOWLEDGE_REFRESH=10x"},
       R"(msg="bad duration env" service=runner key=KNOWLEDGE_REFRESH value=10x)"},
  };
  for (const Case& c : cases) {
    testutil::TempDir home("runner-core");
    std::vector<std::string> env = e2e::BaseEnv(home.path());
    env.push_back("TERMINAL_ADDR=127.0.0.1:" + std::to_string(FreePort()));
    env.push_back("TERMINAL_TOKEN=x");
    env.insert(env.end(), c.settings.begin(), c.settings.end());
    // A runner that accepted the setting would go on serving, so the timeout is what ends the run
    // in that case.
    auto out = proc::Run(Context::Background(), proc::Command{.argv = {kRunner}, .env = env, .timeout = 20s});
    ASSERT_TRUE(out) << c.settings.back();
    EXPECT_EQ(out->exit_code, 1) << c.settings.back();
    EXPECT_NE(out->err.find(c.line), std::string::npos) << out->err;
  }
}

}  // namespace
}  // namespace qvl
