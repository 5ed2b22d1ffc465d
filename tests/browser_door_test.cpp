// The browser tools of `qvl mcp serve` against the built runner's pool on
// Debian's Chromium, over pages a loopback server in the test serves, and
// `qvl browser mcp` with a stand-in npx that records what it was given.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"
#include "tests/mcp_door.hpp"

namespace qvl::e2e {
namespace {

using base::Json;
using namespace std::chrono_literals;

// Two command line doors to a browser are tested here. The first test starts a runner, then an
// agent's MCP server that holds the runner's address and token, and drives real pages through tool
// calls; sessions opened early stay open, and later checks rely on the pages and steps they were
// left with. The second test puts a small shell script in place of npx and reads back the
// arguments, environment, streams and exit code it was given. Its record is overwritten by each
// run that reaches the script, so it is read before the next one.
constexpr std::string_view kToken = "browser-door-token";
// A std::string rather than a string_view because the expected answers below are joined to it with
// +.
const std::string kRequired =
    "session_id is required: ten agents share this machine, and a call without it would drive somebody else's "
    "browser.";

// The button copies the field into the paragraph, so the words Saved hi in the page text show that
// both the typing and the click reached the same page.
constexpr std::string_view kHome = R"(<!doctype html><html><head><title>Home</title></head><body>
<h1>Welcome back</h1>
<label for="q">Search</label><input id="q" type="search">
<button id="save" onclick="document.getElementById('out').textContent='Saved ' + document.getElementById('q').value">Save</button>
<p id="out"></p>
<a href="/long">More</a>
</body></html>)";

// The long page holds 25,000 letters, enough to pass the 20,000 byte cut of a read.
struct Site : HtmlSite {
  Site()
      : HtmlSite({{"/", std::string(kHome)},
                  {"/long", "<html><body><p>" + std::string(25000, 'x') + "</p></body></html>"},
                  {"/adopt-me", "<html><body>the person's own page</body></html>"}}) {}
};

// A working copy, the built runner and its pool, and the environment an
// agent's server starts with.
struct Pool {
  testutil::TempDir home{"browser-door-home"};
  testutil::TempDir dir{"browser-door"};
  std::string root = dir.path() + "/shop";
  // Declared after the folders, so the runner is destroyed before the directories it works in.
  std::unique_ptr<RunnerProcess> runner;
  std::vector<std::string> env;
  Pool() {
    auto git = proc::Run(Context::Background(), proc::Command{.argv = {"git", "init", "-q", root}});
    // EXPECT and not ASSERT, because gtest's fatal checks return from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(git && git->exit_code == 0);
    // The browsers path lies in a fresh folder, so nothing is installed there at first, and the
    // early refusal of browser_open depends on that.
    runner = std::make_unique<RunnerProcess>(RunnerOptions{
        .home = home.sub("runner"),
        .token = std::string(kToken),
        .env = {"PLAYWRIGHT_BROWSERS_PATH=" + home.path() + "/browsers", "QUORVEL_BROWSER_SESSIONS=3"}});
    EXPECT_TRUE(runner->WaitHealthy());
    // Built after the runner is up, since it carries the runner's address. The token is the same
    // on both sides, while the agent gets a home of its own.
    env = DoorEnv(home.sub("agent"), runner->Base(), {"TERMINAL_TOKEN=" + std::string(kToken), "QUORVEL_LEARNING=0"});
  }
  // Goes to the runner directly and not through the agent's tools. The test uses it for the
  // owner's part: confirming the install and adding a profile.
  net::ClientResponse Do(std::string method, std::string path, std::string body = "") {
    return Call(*runner, kToken, std::move(method), std::move(path), std::move(body), 120s);
  }
};

std::string args(const Json& j) { return base::Marshal(j); }

TEST(BrowserDoor, ToolsDriveTheRunnersPoolOnChromium) {
  if (!proc::LookPath("chromium")) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
  Site site;
  Pool pool;
  Door door(pool.root, pool.env);

  // Every session tool refuses a blank id before it asks the runner.
  for (std::string_view tool : {"browser_act", "browser_read", "browser_shot", "browser_close"}) {
    // The id is two blanks, not an absent field, so this also shows that an id is trimmed before
    // it is judged.
    auto [text, err] = door.Call(tool, R"({"session_id":"  ","kind":"goto"})");
    EXPECT_TRUE(err) << tool;
    EXPECT_EQ(text, kRequired) << tool;
  }
  // Before the browsers are installed, open says so.
  auto [missing, missing_err] = door.Call("browser_open", R"({"purpose":"check the home page"})");
  EXPECT_TRUE(missing_err);
  EXPECT_EQ(missing,
            "browsers are not installed on this machine yet; a human confirms the download in Quorvel (Browser → "
            "Sessions)");
  // Has to come after the refusal above, which can no longer be seen once the browsers are there.
  auto inst = pool.Do("POST", "/browser/install", R"({"confirm":true})");
  ASSERT_EQ(inst.status, 200) << inst.body;

  auto [opened, opened_err] = door.Call("browser_open", R"({"purpose":"check the home page","owner":"claude:door"})");
  ASSERT_FALSE(opened_err) << opened;
  // Numbering starts at s1, so the failed open above used up no id. The emulator session below
  // continues the same count with s2.
  EXPECT_EQ(opened, "session_id: s1\n" + kRequired);
  auto [phone, phone_err] = door.Call("emulator_open", R"({"purpose":"the menu","device":"iphone-15"})");
  ASSERT_FALSE(phone_err) << phone;
  EXPECT_EQ(phone, "session_id: s2\ndevice: iphone-15\n" + kRequired);

  // Takes the step by value, so adding the session id changes a copy and not the caller's object.
  auto act = [&](const std::string& sid, Json step) {
    step.as_object().emplace_back("session_id", Json(sid));
    return door.Call("browser_act", args(step));
  };
  auto [went, went_err] = act("s1", Json{{"kind", "goto"}, {"url", site.URL("/")}});
  ASSERT_FALSE(went_err) << went;
  EXPECT_EQ(went, site.URL("/") + " · goto " + site.URL("/"));
  ASSERT_FALSE(act("s1", Json{{"kind", "type"}, {"selector", "#q"}, {"text", "  hi  "}}).second);
  ASSERT_FALSE(act("s1", Json{{"kind", "click"}, {"selector", "#save"}}).second);
  auto [page, page_err] = door.Call("browser_read", R"({"session_id":"s1"})");
  EXPECT_FALSE(page_err);
  // The text was typed with blanks around it, and they do not show in the text read back.
  EXPECT_TRUE(base::Contains(page, "Saved hi")) << page;
  auto [links, links_err] = door.Call("browser_read", R"({"session_id":"s1","kind":"links"})");
  // The page links to /long, and the tool gives the full address.
  EXPECT_EQ(links, "More : " + site.URL("/long"));
  // Nothing is expected to listen on port 1. The failure comes back as a tool error and the
  // session survives it, as the next step uses s1 again.
  auto [failed, failed_err] = act("s1", Json{{"kind", "goto"}, {"url", "http://127.0.0.1:1/"}});
  EXPECT_TRUE(failed_err) << failed;

  // A long page is cut at 20,000 bytes.
  ASSERT_FALSE(act("s1", Json{{"kind", "goto"}, {"url", site.URL("/long")}}).second);
  auto [long_text, long_err] = door.Call("browser_read", R"({"session_id":"s1"})");
  EXPECT_FALSE(long_err);
  // The mark is added after the cut, so the answer is a little longer than the limit: 20,000
  // letters, a line break and 14 bytes of mark make 20,015.
  EXPECT_EQ(long_text, std::string(20000, 'x') + "\n…(truncated)");

  // Shots land under .quorvel/browser with the viewport; a name keeps only
  // its last element, and a link planted at a name is replaced.
  auto [shot, shot_err] = door.Call("browser_shot", R"({"session_id":"s1","name":"../../../proof"})");
  ASSERT_FALSE(shot_err) << shot;
  const std::string proof = pool.root + "/.quorvel/browser/proof.jpg";
  EXPECT_EQ(shot, proof + " (viewport 1280x800)");
  // These three bytes open a JPEG file.
  EXPECT_EQ(base::ReadFile(proof).value_or("").substr(0, 3), "\xFF\xD8\xFF");
  // From .quorvel/browser, three steps up lead through .quorvel and shop to this folder, so the
  // picture would be here if the name were used as a path.
  EXPECT_FALSE(base::Exists(pool.dir.path() + "/proof.jpg"));
  testutil::TempDir outside;
  const std::string victim = outside.path() + "/victim";
  ASSERT_TRUE(base::WriteFileAtomic(victim, "keep"));
  // A shot without a name is called after its session, so the link is planted under the name that
  // s2's shot will take.
  ASSERT_EQ(::symlink(victim.c_str(), (pool.root + "/.quorvel/browser/s2.jpg").c_str()), 0);
  ASSERT_FALSE(act("s2", Json{{"kind", "goto"}, {"url", site.URL("/")}}).second);
  auto [phone_shot, phone_shot_err] = door.Call("browser_shot", R"({"session_id":"s2"})");
  ASSERT_FALSE(phone_shot_err) << phone_shot;
  EXPECT_EQ(phone_shot, pool.root + "/.quorvel/browser/s2.jpg (viewport 393x852)");
  EXPECT_EQ(base::ReadFile(victim).value_or(""), "keep");
  // Lstat looks at the entry itself. A call that follows links would report the victim, also a
  // regular file, and the check would prove nothing.
  auto st = base::Lstat(pool.root + "/.quorvel/browser/s2.jpg");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->is_regular);

  // Profiles: none, then one the owner has not shared.
  auto [no_profiles, np_err] = door.Call("browser_profiles", "{}");
  EXPECT_EQ(no_profiles, "the owner has no browser profiles yet; they add one in Quorvel (Browser: QOR tabs, Profiles)");
  // The id is made from the name: Work mail becomes work-mail, which the open below asks for.
  ASSERT_EQ(pool.Do("POST", "/browser/profiles", R"({"name":"Work mail","kind":"work"})").status, 200);
  auto [profiles, profiles_err] = door.Call("browser_profiles", "{}");
  EXPECT_FALSE(profiles_err);
  EXPECT_EQ(profiles, "Work mail (work-mail) · work · not shared with agents · never signed in\n"
                      "none of these is shared with agents yet; ask the owner to share one in Browser: QOR tabs");
  auto [refused, refused_err] = door.Call("browser_open", R"({"purpose":"mail","profile":"work-mail"})");
  EXPECT_TRUE(refused_err) << refused;

  // The person's own Chromium, adopted and only disconnected at close.
  testutil::TempDir data;
  auto own = e2e::StartOwnChromium(data.path(), site.URL("/adopt-me"));
  ASSERT_FALSE(own.cdp.empty());
  const std::string cdp = own.cdp;
  std::string adopted;
  // A page that is still loading may not show its address yet.
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        auto [text, err] = door.Call("browser_adopt", args(Json{{"cdp", cdp}, {"match", "adopt-me"}}));
        adopted = text;
        return !err;
      },
      60s))
      << adopted;
  const std::string first_line = adopted.substr(0, adopted.find('\n'));
  // The id is read from the answer instead of being assumed to be s3, because the adoption may
  // have been tried more than once.
  const std::string adopted_id(base::TrimPrefix(first_line, "session_id: "));
  EXPECT_EQ(adopted, "session_id: " + adopted_id + "\nkind: desktop · desktop @ " + cdp + "\nwindow: " +
                         site.URL("/adopt-me") + "\n" + kRequired);
  auto [sessions, sessions_err] = door.Call("browser_sessions", "{}");
  EXPECT_FALSE(sessions_err);
  // The shot of s1 came after this read, yet the last step shown is still the read: taking a shot
  // does not replace it.
  EXPECT_TRUE(base::HasPrefix(sessions, "s1 · claude:door · " + site.URL("/long") + " · read text\n"))
      << sessions;
  // This session was opened without an owner and is listed under agent.
  EXPECT_TRUE(base::Contains(sessions, "\ns2 · agent · ")) << sessions;
  EXPECT_TRUE(base::Contains(sessions, "\n" + adopted_id + " · ")) << sessions;
  EXPECT_TRUE(base::Contains(sessions, " · desktop: desktop @ " + cdp)) << sessions;
  EXPECT_EQ(door.Call("browser_close", args(Json{{"session_id", adopted_id}})).first, "closed " + adopted_id);
  auto still = own.child->TryWait();
  // TryWait gives no value while the process is still running, which is what must hold after the
  // close. The test then stops the browser itself.
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->has_value()) << "closing an adopted browser only disconnects";
  own.Stop();

  for (std::string sid : {"s1", "s2"}) {
    auto [closed, closed_err] = door.Call("browser_close", args(Json{{"session_id", sid}}));
    EXPECT_FALSE(closed_err) << closed;
    EXPECT_EQ(closed, "closed " + sid);
  }
  // Closing twice is an error and not a quiet success.
  auto [again, again_err] = door.Call("browser_close", R"({"session_id":"s1"})");
  EXPECT_TRUE(again_err) << again;
  EXPECT_EQ(door.Call("browser_sessions", "{}").first, "no browser sessions are open");
}

// A stand-in npx: records its arguments and environment, echoes one line
// of its input, and ends as NPX_END says.
constexpr std::string_view kFakeNpx = R"(#!/bin/sh
printf '%s\n' "$@" > "$RECORD/args"
env > "$RECORD/env"
IFS= read -r line && printf 'server got %s\n' "$line"
echo "npx on stderr" >&2
case "$NPX_END" in
  kill) kill -TERM $$ ;;
  *) exit "${NPX_END:-0}" ;;
esac
)";

TEST(BrowserDoor, QvlBrowserMcpRunsThePlaywrightServerThroughNpx) {
  testutil::TempDir home, bin, record, work;
  ASSERT_TRUE(base::WriteFileAtomic(bin.path() + "/npx", kFakeNpx, 0755));
  auto run = [&](std::vector<std::string> words, std::vector<std::string> extra_env, std::string input = "") {
    proc::Command cmd;
    cmd.argv = {BuiltQvl(), "browser"};
    cmd.argv.insert(cmd.argv.end(), words.begin(), words.end());
    cmd.dir = work.path();
    // The environment is given in full rather than inherited, so nothing from the machine leaks
    // in. The script's folder leads PATH and wins over a real npx, while the system folders stay
    // for the tools the script calls.
    cmd.env = std::vector<std::string>{"HOME=" + home.path(), "PATH=" + bin.path() + ":/usr/bin:/bin",
                                       "RECORD=" + record.path(), "TMPDIR=/tmp"};
    cmd.env->insert(cmd.env->end(), extra_env.begin(), extra_env.end());
    cmd.stdin_data = std::move(input);
    cmd.timeout = 2min;
    return e2e::RunOrFail(cmd);
  };
  // Gives one entry for each recorded line.
  auto recorded = [&](std::string_view file) {
    return base::Split(base::TrimSpace(base::ReadFile(record.path() + "/" + std::string(file)).value_or("")), "\n");
  };

  // With --headed given, no --headless is added, and the person's own argument goes after the
  // built-in ones.
  auto plain = run({"mcp", "--headed"}, {"NPX_END=0"}, "{\"jsonrpc\":\"2.0\"}\n");
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.out, "server got {\"jsonrpc\":\"2.0\"}\n") << "the streams go straight through";
  EXPECT_EQ(plain.err, "npx on stderr\n");
  EXPECT_EQ(recorded("args"), (std::vector<std::string>{"-y", "@playwright/mcp@0.0.84", "--output-dir",
                                                         ".quorvel/browser/mcp", "--headed"}));
  const auto env = recorded("env");
  const std::string cache = home.path() + "/.quorvel/cache/npm";
  // With no cache named in the environment, npm is pointed at a folder under the home, and that
  // folder is there after the run.
  EXPECT_NE(std::find(env.begin(), env.end(), "npm_config_cache=" + cache), env.end());
  EXPECT_TRUE(base::Exists(cache));

  // The endpoint carries its door's secret: it reaches the server through
  // its environment, replacing one the person's environment named, and
  // never through its arguments, which every local user can read.
  const std::string endpoint = "http://127.0.0.1:9333/" + std::string(48, 'c');
  // The blanks around the endpoint are trimmed on the way. With an endpoint set, --headless is
  // left out too, since the server joins a browser that already runs.
  auto cdp = run({"mcp"}, {"QUORVEL_CDP= " + endpoint + " ", "NPX_END=3", "npm_config_cache=/elsewhere",
                           "PLAYWRIGHT_MCP_CDP_ENDPOINT=http://127.0.0.1:1"});
  EXPECT_EQ(cdp.exit_code, 3) << "the server's own exit code comes back";
  EXPECT_EQ(recorded("args"),
            (std::vector<std::string>{"-y", "@playwright/mcp@0.0.84", "--output-dir", ".quorvel/browser/mcp"}));
  const auto env2 = recorded("env");
  // Counted, because with the same name twice it would be unclear which value the server reads.
  // The cache variable goes the other way: the person's own value is kept.
  EXPECT_EQ(std::count_if(env2.begin(), env2.end(),
                          [](const std::string& e) { return e.starts_with("PLAYWRIGHT_MCP_CDP_ENDPOINT="); }),
            1);
  EXPECT_NE(std::find(env2.begin(), env2.end(), "PLAYWRIGHT_MCP_CDP_ENDPOINT=" + endpoint), env2.end());
  EXPECT_NE(std::find(env2.begin(), env2.end(), "npm_config_cache=/elsewhere"), env2.end());
  EXPECT_EQ(std::count_if(env2.begin(), env2.end(), [](const std::string& e) { return e.starts_with("npm_config_cache="); }), 1);

  auto killed = run({"mcp"}, {"NPX_END=kill"});
  // An exit status keeps 8 bits, so -1 arrives as 255.
  EXPECT_EQ(killed.exit_code, 255) << "a server ended by a signal gives -1";
  // Neither an endpoint nor --headed was given, and this is the case where --headless is added.
  EXPECT_EQ(recorded("args"), (std::vector<std::string>{"-y", "@playwright/mcp@0.0.84", "--headless", "--output-dir",
                                                         ".quorvel/browser/mcp"}));

  const std::string usage =
      "qvl browser mcp    the Playwright MCP server, pointed at this machine's browser\n\n  Agents get the same "
      "Playwright tools they know, but no window ever pops up\n  over your work: with QUORVEL_CDP set the server drives "
      "the browser Quorvel\n  already keeps for you, and without it the browser runs headless.\n\n  Extra arguments are "
      "passed to the server as they are, and yours win over\n  ours (pass --headed and you get a window, on purpose).\n";
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string out, err;
  };
  // Help that was asked for exits with 0. The bare command prints the same text but exits with 1,
  // and an unknown word sends it to the error stream behind a message.
  for (const Case& c : std::vector<Case>{{{}, 1, usage, ""},
                                         {{"--help"}, 0, usage, ""},
                                         {{"open"}, 1, "", "qvl browser: unknown command \"open\"\n\n" + usage}}) {
    auto r = run(c.words, {});
    EXPECT_EQ(r.exit_code, c.code) << base::Join(c.words, " ");
    EXPECT_EQ(r.out, c.out) << base::Join(c.words, " ");
    EXPECT_EQ(r.err, c.err) << base::Join(c.words, " ");
  }

  proc::Command none;
  none.argv = {BuiltQvl(), "browser", "mcp"};
  none.env = std::vector<std::string>{"HOME=" + home.path(), "PATH=" + record.path()};
  none.timeout = 1min;
  auto no_npx = proc::Run(Context::Background(), none);
  ASSERT_TRUE(no_npx);
  EXPECT_EQ(no_npx->exit_code, 1);
  EXPECT_EQ(no_npx->err, "qvl browser mcp needs npx on PATH (it runs the Playwright MCP server for you)\n");
}

}  // namespace
}  // namespace qvl::e2e
