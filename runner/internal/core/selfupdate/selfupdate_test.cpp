/*
 * Runs the doors against a real executable in a temporary folder and a release host on a loopback
 * port, so that downloads, checksums, renames and file modes are the real ones. Only the hooks
 * that would replace or end the process are stubbed: they count their calls, and the replacement
 * fails. A typical test fills the host, adjusts the settings, builds a Door, posts straight to its
 * handler and compares the reply, the folder and the counters. The hooks run in a background task,
 * so the door must be waited for or destroyed before the counters are read. The last two tests
 * need no door and cover the supervisor rules and the in-place hooks.
 */
#include "runner/internal/core/selfupdate/selfupdate.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <map>

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/net/test_support.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::selfupdate {
namespace {

using base::Json;

// A release host: fixed bodies by path, on a loopback port.
class ReleaseHost {
 public:
  ReleaseHost()
      : server_([this](net::ResponseWriter& w, net::Request& r) {
          // Requests may be served on another thread than the one that calls Put and Clear.
          std::lock_guard lock(mu_);
          auto it = files_.find(r.Path());
          // A path that was never put is a 404; for a manifest this is what sends the fetcher to
          // the fixed name.
          if (it == files_.end()) return net::Error(w, "404 page not found", 404);
          (void)w.Write(it->second);
        }) {}
  void Put(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    // Keys are full request paths: Put("/node", ...) is served at "/rel/node".
    files_["/rel" + path] = std::move(body);
  }
  void Clear() {
    std::lock_guard lock(mu_);
    files_.clear();
  }
  // Ends with a slash, so every download here also depends on Fetcher trimming the base. Left in
  // place, it would ask for "/rel//node", which is not in the map.
  std::string Base() const { return server_.URL("/rel/"); }
  std::string URL(const std::string& path) const { return server_.URL("/rel" + path); }

 private:
  // The server is declared after the lock and the map its handler uses, so it starts after them
  // and is destroyed before them.
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  net::testing::TestServer server_;
};

// Builds a manifest with one artifact, whose key joins platform and architecture, as in
// "darwin-arm64". The size is 1 whatever the file holds; the downloads below succeed all the same.
std::string Manifest(const std::string& version, const std::string& key, const std::string& file,
                     const std::string& sum) {
  Json m = {{"channel", "stable"}, {"version", version}, {"published", "2026-12-01T00:00:00Z"},
            {"artifacts", {{key, {{"file", file}, {"sha256", sum}, {"size", 1}}}}}};
  return base::Marshal(m);
}

class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = base::Join(dir_, "qvl-node");
    // A real program, not just some bytes, since the first test runs what was installed.
    auto bytes = base::ReadFile(qvl::base::BuiltPath("QVL_HANDOVER_HELPER"));
    ASSERT_TRUE(bytes.has_value());
    old_ = *bytes;
    new_ = old_ + "\nnew build 0.3.8\n";  // still a runnable program, with another digest
    ASSERT_TRUE(base::WriteFileAtomic(exe_, old_, 0755).has_value());
    // Version, platform and architecture are fixed, so the names and replies expected below do not
    // depend on the machine running the tests.
    settings_.Version = "0.3.7";
    settings_.ArtifactBase = host_.Base();
    settings_.OS = "darwin";
    settings_.Arch = "arm64";
    // The hooks hold the fixture by pointer, which is sound because each door is a local of a test
    // and ends before the fixture does.
    settings_.BinaryPath = [this] { return Result<std::string>(exe_); };
    settings_.Exit = [this] { ++exits_; };
  }

  // Copies settings_, so a test has to change the settings before it calls this. Without a Ready
  // hook the door takes replacement in place to be possible; the stub then fails, as a refused
  // exec would.
  Door::Options Opts(bool node = true) {
    Door::Options o;
    if (node) o.self_update = settings_;
    o.upgrade.Replace = [this] {
      ++replaces_;
      return Result<>(Fail(Error("exec refused in the test")));
    };
    // Not zero, so that a reply shows whether the sessions were counted.
    o.live_count = [] { return 3; };
    return o;
  }

  // Calls the handler directly, with no server between. nullopt sends a request with no body at
  // all, which is a case of its own in Refusals.
  static net::ResponseRecorder Post(Door& door, std::optional<std::string> body) {
    net::Request r("POST", "/runner/self-update");
    if (body) r.SetBody(*body);
    net::ResponseRecorder w;
    door.HandleSelfUpdate(w, r);
    return w;
  }
  // Takes the result without a check, so it is only for replies whose body is JSON.
  static Json Reply(const net::ResponseRecorder& w) { return *base::Unmarshal(w.Body()); }

  // Lists the whole folder, so a staging file left behind or an unexpected ".prev" shows up as an
  // extra name.
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    auto entries = base::ReadDir(dir_);
    EXPECT_TRUE(entries.has_value());
    if (entries) {
      for (const auto& e : *entries) out.push_back(e.name);
    }
    return out;
  }

  // The order matters: dir_ is initialised from temp_, which must therefore be declared before it.
  ReleaseHost host_;
  testutil::TempDir temp_{"selfupdate-test-"};
  std::string dir_ = temp_.path();
  std::string exe_, old_, new_;
  SelfUpdate settings_;
  // Atomic because the hooks raise them from the door's background task while the test's thread
  // reads them.
  std::atomic<int> exits_ = 0, replaces_ = 0;
};

// Follows one update from the manifest to the failed replacement. The manifest names the file
// "node-0.3.8", which differs from the fixed name, so the download can only succeed through the
// manifest's entry.
TEST_F(SelfUpdateTest, SwapsTheExecutableAndKeepsThePrevious) {
  host_.Put("/0.3.8.json", Manifest("0.3.8", "darwin-arm64", "node-0.3.8", base::Sha256Hex(new_)));
  host_.Put("/node-0.3.8", new_);
  Door door(Opts());
  // The blanks around the version must be gone from the reply, from the URLs and from the check of
  // allowed characters.
  auto w = Post(door, R"({"version":" 0.3.8 "})");
  ASSERT_EQ(w.Code(), 202) << w.Body();
  EXPECT_GE(w.Flushes(), 1);
  // "shells" is 0 although the stub counts 3, since sessions are reported only for a restart.
  Json want = {{"updating", true},      {"from", "0.3.7"},         {"version", "0.3.8"},
               {"path", exe_},          {"previous", exe_ + ".prev"}, {"how", "exec-in-place"},
               {"supervisor", ""},      {"shells", 0}};
  EXPECT_EQ(Reply(w), want);
  EXPECT_EQ(*base::ReadFile(exe_), new_);
  EXPECT_EQ(*base::ReadFile(exe_ + ".prev"), old_);
  // The staging file starts as 0600, so 0755 shows that the mode was set before the swap.
  EXPECT_EQ(base::Stat(exe_)->mode & 0777, 0755);
  EXPECT_EQ(Names(), (std::vector<std::string>{"qvl-node", "qvl-node.prev"}));  // no staging file left

  // The new file runs.
  proc::Command cmd;
  // The new build is the helper with a line appended after its end, so it still prints the
  // helper's own text.
  cmd.argv = {exe_, "--version"};
  auto out = proc::Run(Context::Background(), cmd);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->out, "qvl-runner test helper\n");

  // The replacement comes after the reply; it failed and there is no
  // supervisor, so the runner stays and does not exit.
  door.Wait();
  EXPECT_EQ(replaces_, 1);
  EXPECT_EQ(exits_, 0);

  // After an accepted update the slot stays taken.
  auto again = Post(door, R"({"version":"0.3.9"})");
  EXPECT_EQ(again.Code(), 409);
  EXPECT_EQ(Reply(again)["error"], "already_updating");
}

TEST_F(SelfUpdateTest, FallsBackToTheFixedNameAndItsSumFile) {
  // The manifest has no entry for this platform.
  host_.Put("/0.3.8.json", Manifest("0.3.8", "linux-amd64", "other", std::string(64, 'a')));
  host_.Put("/qvl-node-0.3.8-darwin-arm64", new_);
  // The sum is published in upper case with the file name behind it, so it matches only if
  // FetchSum lowers it and cuts it at the first blank.
  std::string upper;
  for (char c : base::Sha256Hex(new_)) upper += static_cast<char>(std::toupper(c));
  host_.Put("/qvl-node-0.3.8-darwin-arm64.sha256", upper + "  qvl-node-0.3.8-darwin-arm64\n");
  settings_.Supervisor = "a LaunchAgent (com.quorvel.node)";
  settings_.SupervisorRestarts = true;
  auto opts = Opts();
  // Without the hook canReplace is false, and the named supervisor is what gets the request past
  // no_supervisor. As it restarts at once, the reply says "restart" and counts the 3 sessions.
  opts.upgrade.Replace = nullptr;  // only the supervisor can bring it up
  Door door(opts);
  auto w = Post(door, R"({"version":"0.3.8"})");
  ASSERT_EQ(w.Code(), 202) << w.Body();
  Json reply = Reply(w);
  EXPECT_EQ(reply["how"], "restart");
  EXPECT_EQ(reply["shells"], 3);
  EXPECT_EQ(reply["supervisor"], "a LaunchAgent (com.quorvel.node)");
  EXPECT_EQ(*base::ReadFile(exe_), new_);
  door.Wait();
  // With no replacement to try, the task goes straight to Exit.
  EXPECT_EQ(exits_, 1);
}

TEST_F(SelfUpdateTest, AFailedReplacementWithASupervisorExits) {
  host_.Put("/0.3.8.json", Manifest("0.3.8", "darwin-arm64", "node-0.3.8", base::Sha256Hex(new_)));
  host_.Put("/node-0.3.8", new_);
  settings_.Supervisor = "systemd";
  // Has no effect on the reply, because replacement in place is chosen first. It is the
  // supervisor's name alone that makes the task exit after the replacement fails.
  settings_.SupervisorRestarts = false;
  Door door(Opts());
  auto w = Post(door, R"({"version":"0.3.8"})");
  ASSERT_EQ(w.Code(), 202) << w.Body();
  EXPECT_EQ(Reply(w)["how"], "exec-in-place");
  door.Wait();
  EXPECT_EQ(replaces_, 1);
  EXPECT_EQ(exits_, 1);
}

TEST_F(SelfUpdateTest, NextStartWhenTheSupervisorDoesNotRestart) {
  host_.Put("/0.3.8.json", Manifest("0.3.8", "darwin-arm64", "node-0.3.8", base::Sha256Hex(new_)));
  host_.Put("/node-0.3.8", new_);
  // SupervisorRestarts keeps its default of false, so this supervisor starts the node only at the
  // next login or boot.
  settings_.Supervisor = "launchd at login";
  auto opts = Opts();
  // The Replace hook is still set; the failing Ready alone rules out replacement in place.
  opts.upgrade.Ready = [] { return Result<>(Fail(Error("no runner binary to exec into"))); };
  Door door(opts);
  auto w = Post(door, R"({"version":"0.3.8"})");
  ASSERT_EQ(w.Code(), 202) << w.Body();
  EXPECT_EQ(Reply(w)["how"], "on the next start of this machine");
  EXPECT_EQ(Reply(w)["shells"], 0);
  door.Wait();  // nothing was started: neither replaced nor left
  EXPECT_EQ(replaces_, 0);
  EXPECT_EQ(exits_, 0);
}

// Whatever goes wrong in the download, the outcome must be the same: a 502, the old executable
// byte for byte, no staging file and a free slot.
TEST_F(SelfUpdateTest, DownloadFailuresLeaveTheExecutableAlone) {
  std::string good = base::Sha256Hex(new_);
  // A well-formed sum of other bytes: it passes the checks on its form, so only the final
  // comparison can refuse it.
  std::string wrong = base::Sha256Hex("something else");
  struct Case {
    std::string name;
    std::function<void(ReleaseHost&)> setup;
    std::string base;  // "" for the host's
    std::string want;
  };
  // The expected texts contain the host's URLs, which can be built here because the server has
  // been running since the fixture was constructed.
  const std::vector<Case> cases = {
      {"mismatch",
       [&](ReleaseHost& h) {
         h.Put("/0.4.0.json", Manifest("0.4.0", "darwin-arm64", "node", wrong));
         h.Put("/node", new_);
       },
       "",
       "checksum mismatch for " + host_.URL("/node") + ": published " + wrong + ", downloaded " + good +
           "; the binary was left alone"},
      {"short sum",
       [&](ReleaseHost& h) {
         // One digit short of 64. There is no manifest in this case, so the sum file is what gets
         // read.
         h.Put("/qvl-node-0.4.0-darwin-arm64.sha256", std::string(63, 'a'));
         h.Put("/qvl-node-0.4.0-darwin-arm64", new_);
       },
       "",
       host_.URL("/qvl-node-0.4.0-darwin-arm64.sha256") + " does not look like a sha256 sum: \"" +
           std::string(63, 'a') + "\""},
      {"no sum", [](ReleaseHost&) {}, "",
       "fetch " + host_.URL("/qvl-node-0.4.0-darwin-arm64.sha256") + ": 404 Not Found"},
      {"artifact gone",
       [&](ReleaseHost& h) { h.Put("/0.4.0.json", Manifest("0.4.0", "darwin-arm64", "gone", good)); },
       "",
       "fetch " + host_.URL("/gone") + ": 404 Not Found"},
      {"plain http elsewhere", [](ReleaseHost&) {}, "http://releases.example.com/node",
       "release base \"http://releases.example.com/node\" is not https"},
  };
  for (const auto& c : cases) {
    // Files must not carry over: the manifest of the first case would keep the second from ever
    // reaching its sum file.
    host_.Clear();
    c.setup(host_);
    auto s = settings_;
    // The case with a base of its own contacts no host, as the base is refused before the first
    // request.
    if (!c.base.empty()) s.ArtifactBase = c.base;
    auto opts = Opts();
    opts.self_update = s;
    Door door(opts);
    auto w = Post(door, R"({"version":"0.4.0"})");
    EXPECT_EQ(w.Code(), 502) << c.name;
    Json reply = Reply(w);
    EXPECT_EQ(reply["error"], "artifact") << c.name;
    // Only a part is compared, as the message about plain http goes on after the text given in the
    // table.
    EXPECT_NE(reply["message"].as_string().find(c.want), std::string::npos)
        << c.name << ": " << reply["message"];
    EXPECT_EQ(*base::ReadFile(exe_), old_) << c.name;
    EXPECT_EQ(Names(), (std::vector<std::string>{"qvl-node"})) << c.name;
    // A slot left taken would answer every later attempt with already_updating.
    EXPECT_FALSE(door.Updating()) << c.name;
  }
}

// Goes through the replies that install nothing, including the 200 for the current version.
// Several rows also pin the order of the checks: a runner that is not a node answers 409 even to a
// body that is not JSON, so that check comes before the decoding.
TEST_F(SelfUpdateTest, Refusals) {
  struct Case {
    std::string name;
    bool node;
    std::function<void(SelfUpdate&, Door::Options&)> tweak;
    std::optional<std::string> body;
    int status;
    std::string error;
    std::string message;  // a part of it
  };
  // An empty message matches any reply, because find returns 0 for it. The row "rc passes the
  // checks" ends in a 502 since the host is empty: its version got through the validation and only
  // the download failed.
  const std::vector<Case> cases = {
      {"not a node", false, nullptr, R"({"version":"0.3.8"})", 409, "not_a_node", "this runner is not a node"},
      {"not a node, bad body", false, nullptr, "{", 409, "not_a_node", ""},
      {"no body", true, nullptr, std::nullopt, 400, "version_required", "say which version to install"},
      {"empty object", true, nullptr, "{}", 400, "version_required", ""},
      {"null", true, nullptr, "null", 400, "version_required", ""},
      {"list", true, nullptr, "[]", 400, "bad_request", ""},
      {"blank version", true, nullptr, R"({"version":"  "})", 400, "version_required", ""},
      {"not json", true, nullptr, "version=1", 400, "bad_request", "body must be {\"version\":\"0.3.7\"}: "},
      {"number", true, nullptr, R"({"version":38})", 400, "bad_request", ""},
      {"too long", true, nullptr, R"({"version":")" + std::string(65, 'a') + R"("})", 400, "bad_version",
       "version may contain only letters, digits, dot, dash and underscore: aaa"},
      {"space", true, nullptr, R"({"version":"0.3 8"})", 400, "bad_version", ": 0.3 8"},
      {"slash", true, nullptr, R"({"version":"../x"})", 400, "bad_version", ""},
      {"current", true, nullptr, R"({"version":"0.3.7"})", 200, "", ""},
      {"rc passes the checks", true, nullptr, R"({"version":"0.7.0-rc_1"})", 502, "artifact", ""},
      {"no binary path", true, [](SelfUpdate& s, Door::Options&) { s.BinaryPath = nullptr; }, R"({"version":"1"})",
       503, "no_binary", "wired without a path to its own binary"},
      {"binary path fails", true,
       [](SelfUpdate& s, Door::Options&) { s.BinaryPath = [] { return Result<std::string>(Fail(Error("lost"))); }; },
       R"({"version":"1"})", 503, "no_binary", "lost"},
      {"no supervisor", true, [](SelfUpdate&, Door::Options& o) { o.upgrade.Replace = nullptr; },
       R"({"version":"1"})", 409, "no_supervisor", "nothing would start this node again"},
      {"not ready, no supervisor", true,
       [](SelfUpdate&, Door::Options& o) { o.upgrade.Ready = [] { return Result<>(Fail(Error("no"))); }; },
       R"({"version":"1"})", 409, "no_supervisor", ""},
  };
  for (const auto& c : cases) {
    auto s = settings_;
    auto opts = Opts(c.node);
    // The tweak works on the copy `s`, which goes into the options afterwards; in the other order
    // its changes to the settings would be lost.
    if (c.tweak) c.tweak(s, opts);
    if (c.node) opts.self_update = s;
    Door door(opts);
    auto w = Post(door, c.body);
    EXPECT_EQ(w.Code(), c.status) << c.name << ": " << w.Body();
    Json reply = Reply(w);
    if (c.status == 200) {
      // Compared whole, which also shows that this reply has no "error" field.
      EXPECT_EQ(reply, (Json{{"updated", false}, {"version", "0.3.7"},
                             {"message", "already on this version; nothing to do"}}));
    } else {
      EXPECT_EQ(reply["error"], c.error) << c.name;
      EXPECT_NE(reply["message"].as_string().find(c.message), std::string::npos)
          << c.name << ": " << reply["message"];
    }
    // Holds for the 200 and the 502 as well: neither may touch the executable or leave a file.
    EXPECT_EQ(*base::ReadFile(exe_), old_) << c.name;
    EXPECT_EQ(Names(), (std::vector<std::string>{"qvl-node"})) << c.name;
  }
}

TEST_F(SelfUpdateTest, AFolderThatCannotBeWrittenIsRefused) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
  // Mode 0555 still lets the folder be entered and listed, but no file can be created in it. It is
  // put back right after the request, so that the temporary folder can be removed even if a check
  // fails.
  ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
  Door door(Opts());
  auto w = Post(door, R"({"version":"0.3.8"})");
  ::chmod(dir_.c_str(), 0755);
  // The host is empty, so a download would have ended in a 502; the 403 shows that the staging
  // file is opened first.
  EXPECT_EQ(w.Code(), 403);
  EXPECT_EQ(Reply(w)["error"], "no_write_access");
  EXPECT_FALSE(door.Updating());
}

TEST_F(SelfUpdateTest, UpgradeDoor) {
  {
    auto opts = Opts();
    // No hook at all is a 501, a different answer from the 503 of a hook that is not ready.
    opts.upgrade.Replace = nullptr;
    Door door(opts);
    net::Request r("POST", "/runner/upgrade");
    net::ResponseRecorder w;
    door.HandleUpgrade(w, r);
    EXPECT_EQ(w.Code(), 501);
    EXPECT_EQ(Reply(w)["error"], "no_upgrade");
  }
  {
    auto opts = Opts();
    // Ready's own message must reach the client unchanged, and nothing may be scheduled.
    opts.upgrade.Ready = [] { return Result<>(Fail(Error("no runner binary to exec into"))); };
    Door door(opts);
    net::Request r("POST", "/runner/upgrade");
    net::ResponseRecorder w;
    door.HandleUpgrade(w, r);
    EXPECT_EQ(w.Code(), 503);
    EXPECT_EQ(Reply(w), (Json{{"error", "upgrade_not_ready"}, {"message", "no runner binary to exec into"}}));
    door.Wait();
    EXPECT_EQ(replaces_, 0);
  }
  Door door(Opts());
  // Goes through the handler value instead of the method, which also covers the binding to the
  // door.
  net::Handler h = door.UpgradeHandler();
  for (int i = 0; i < 2; ++i) {  // every accepted request starts one replacement
    net::Request r("POST", "/runner/upgrade");
    net::ResponseRecorder w;
    h(w, r);
    EXPECT_EQ(w.Code(), 202);
    // This door counts the sessions for each accepted request, unlike a self-update that replaces
    // in place.
    EXPECT_EQ(Reply(w), (Json{{"replacing", true}, {"shells", 3}}));
  }
  door.Wait();
  EXPECT_EQ(replaces_, 2);

  // A door that goes right after accepting still runs the replacement it
  // promised, before it is gone, never after.
  {
    // The end of this block runs the destructor, which waits for the task. The count is therefore
    // certain to have gone from 2 to 3 when it is read below, without a call to Wait.
    Door leaving(Opts());
    net::Request r("POST", "/runner/upgrade");
    net::ResponseRecorder w;
    leaving.HandleUpgrade(w, r);
    EXPECT_EQ(w.Code(), 202);
  }
  EXPECT_EQ(replaces_, 3);
}

TEST(NodeSupervisor, NamesWhatStartsTheNodeAgain) {
  testutil::TempDir home("selfupdate-home-");
  // Makes a lookup from a map. The inner function keeps its own copy of the map, so it stays
  // usable after the outer call has returned.
  auto env = [](std::map<std::string, std::string> vars) -> handover::EnvLookup {
    return [vars](std::string_view k) -> std::optional<std::string> {
      auto it = vars.find(std::string(k));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  struct Case {
    std::map<std::string, std::string> vars;
    bool plist;
    std::string supervisor;
    bool restarts;
  };
  // The rows pin the order of precedence. In the second, "NoNe" wins over both a matching service
  // name and an existing plist; in the last, a service name that belongs to something else is
  // ignored.
  const std::vector<Case> cases = {
      {{{"QUORVEL_NODE_SUPERVISOR", " systemd "}}, false, "systemd", true},
      {{{"QUORVEL_NODE_SUPERVISOR", "NoNe"}, {"XPC_SERVICE_NAME", "com.quorvel.node"}}, true, "", false},
      {{{"XPC_SERVICE_NAME", "com.quorvel.node.beta"}}, false, "a LaunchAgent (com.quorvel.node.beta)", true},
      {{}, true, "a LaunchAgent (com.quorvel.node)", true},
      {{{"XPC_SERVICE_NAME", "com.other"}}, false, "", false},
  };
  // All cases share one home folder, so the loop writes or removes the plist each time and does
  // not rely on what the case before left.
  std::string plist = base::Join(home.path(), "Library", "LaunchAgents", "com.quorvel.node.plist");
  ASSERT_TRUE(base::MkdirAll(base::Dir(plist)).has_value());
  for (const auto& c : cases) {
    if (c.plist) {
      ASSERT_TRUE(base::WriteFileAtomic(plist, "<plist/>").has_value());
    } else {
      (void)base::Remove(plist);
    }
    std::string got = NodeSupervisor(env(c.vars), home.path());
    EXPECT_EQ(got, c.supervisor);
    // Takes the name just found, as the two functions are meant to be used together with one
    // environment.
    EXPECT_EQ(NodeSupervisorRestarts(env(c.vars), got), c.restarts) << got;
  }
}

// The sessions hook fails, so the replacement stops before the exec; had it gone ahead, the test
// program itself would have been replaced.
TEST(InPlaceUpgrader, ReportsAFailedReplacement) {
  testutil::TempDir dir("selfupdate-upgrader-");
  std::string state = base::Join(dir.path(), "runner-handover.json");
  std::vector<std::string> lines;
  auto up = InPlaceUpgrader(state, handover::ListenerRef{}, [] { return Result<handover::Handoff>(Fail(Error("registry closed"))); },
                            [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(up.Ready().has_value());  // this test program is an executable to exec into
  auto r = up.Replace();
  ASSERT_FALSE(r.has_value());
  // The cause comes back with the step that failed in front of it, and the logged line must carry
  // the same text.
  EXPECT_EQ(r.error().Message(), "hand over sessions: registry closed");
  EXPECT_EQ(lines, (std::vector<std::string>{"upgrade: staying on this build — hand over sessions: registry closed"}));
  // A failed replacement must leave no state file for a later start to find.
  EXPECT_FALSE(base::Exists(state));
}

}  // namespace
}  // namespace qvl::selfupdate
