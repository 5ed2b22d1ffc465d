/*
 * Drives the setup switches on a pretend machine and checks the JSON answers, the files left in a
 * temporary home and the exact command lines that would have run. A test of a switch builds a
 * FakeMachine, scripts how outside programs answer, then goes through the PATCH handler for status
 * codes and `problems`, or straight to the switch function for its bare error text. FakeMachine
 * also redirects the profile path, which the whole process shares, and puts the old one back when
 * it dies, so machines alive together must be destroyed in the reverse order of their creation.
 * Scripted answers have to be in place before the call that should meet them.
 */
#include "runner/internal/service/machinesetup/machinesetup.hpp"

#include <gtest/gtest.h>

#include <map>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/foundation/profile/profile.hpp"

namespace qvl::machinesetup {
namespace {

// A machine with a temporary home, a fake LED folder and a fake command
// runner: each command line is recorded, and answered by the first rule
// whose key begins the line (else: empty output, success).
struct FakeMachine {
  // Declared first so that it is destroyed last: the paths in `sys` and the profile path lie
  // inside it.
  testutil::TempDir dir{"machinesetup-"};
  // Command lines in the order they were run, program and arguments joined by single spaces. Tests
  // clear it between steps to see one step's commands alone.
  std::vector<std::string> calls;
  struct Answer {
    std::string output;
    bool fails = false;
  };
  // A list and not a map, because order decides: when two keys both begin a line, the one added
  // earlier answers.
  std::vector<std::pair<std::string, Answer>> rules;
  // What `lookPath` finds. Docker and openrgb are absent until a test adds them, and erasing an
  // entry uninstalls that program.
  std::map<std::string, std::string> programs = {{"systemctl", "/usr/bin/systemctl"},
                                                 {"systemd-inhibit", "/usr/bin/systemd-inhibit"}};
  // Starts empty and stands in for the real environment, so variables of the test process do not
  // reach the code through `getenv`.
  std::map<std::string, std::string> env;
  profile::PathFunc old_profile;
  // Its callbacks hold `this`, so a copied FakeMachine would still record into and answer from the
  // original; keep it a local that is never copied.
  System sys;

  // Makes the home and LED folders but not `.quorvel`, so that the first save has to create it and
  // its mode can be checked. The root unit's path is set without a file there, which means no
  // system service is installed.
  FakeMachine() {
    EXPECT_TRUE(base::MkdirAll(dir.sub("home"), 0700));
    EXPECT_TRUE(base::MkdirAll(dir.sub("leds"), 0755));
    const std::string profile_path = dir.sub("home/.quorvel/profile.json");
    // The lambda holds its own copy of the path, and SetPathFunc hands back the function it
    // replaced, which the destructor needs.
    old_profile = profile::SetPathFunc([profile_path]() -> Result<std::string> { return profile_path; });
    sys.os = "linux";
    sys.home = dir.sub("home");
    sys.ledsDir = dir.sub("leds");
    sys.systemUnit = dir.sub("etc-quorvel-node.service");
    sys.executable = "/opt/quorvel/qvl-runner";
    // `node` is what lets the login service be switched on; a test that changes it gets the "not
    // paired" refusal.
    sys.args = {"node"};
    sys.userID = "1000";
    sys.run = [this](const Context&, const std::string& program, const std::vector<std::string>& args) {
      std::string line = program;
      for (const auto& a : args) line += " " + a;
      // Recorded before the rules are looked at, so refused commands show up in `calls` as well.
      calls.push_back(line);
      for (const auto& [key, answer] : rules) {
        if (base::HasPrefix(line, key)) {
          // A failing answer still carries its output, as a program does that prints its reason
          // and exits non-zero. Messages quote that output and fall back to "exit status 1" only
          // when it is empty.
          RunOutput out{.output = answer.output, .err = std::nullopt};
          if (answer.fails) out.err = Error("exit status 1");
          return out;
        }
      }
      // Without a rule a command succeeds silently. For `systemctl is-enabled` that empty output
      // reads as "no such unit", so a plain FakeMachine has no CI runner.
      return RunOutput{};
    };
    sys.lookPath = [this](std::string_view p) {
      auto it = programs.find(std::string(p));
      return it == programs.end() ? std::string() : it->second;
    };
    sys.getenv = [this](std::string_view name) {
      auto it = env.find(std::string(name));
      return it == env.end() ? std::string() : it->second;
    };
  }
  // In the CI test `m` and `none` live at once: `none` dies first and restores the path of `m`,
  // then `m` restores the one from before the test.
  ~FakeMachine() { profile::SetPathFunc(old_profile); }

  // Appends a rule; `key` is a prefix of the whole command line and must start the way the code
  // calls the program: `systemctl` by its bare name, openrgb by its full path.
  void answer(std::string key, std::string output, bool fails = false) {
    rules.emplace_back(std::move(key), Answer{std::move(output), fails});
  }
  // A missing file reads as empty text here, so tests that mean "not there" ask base::Exists
  // instead.
  std::string file(std::string_view rel) {
    auto t = base::ReadFile(dir.sub(rel));
    return t ? *t : "";
  }
  // Adds an LED that is off; without `max` it has no `max_brightness` file. A failed ASSERT in
  // here leaves this helper, not the calling test.
  void led(const std::string& name, std::optional<std::string> max) {
    ASSERT_TRUE(base::MkdirAll(dir.sub("leds/" + name), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(dir.sub("leds/" + name + "/brightness"), "0\n", 0644));
    if (max) ASSERT_TRUE(base::WriteFileAtomic(dir.sub("leds/" + name + "/max_brightness"), *max, 0644));
  }
  // Sends `body` to the PATCH handler itself, without the routes, and returns the status and the
  // parsed answer. `relayed` adds the header that marks a request as coming over the relay. EXPECT
  // is used because ASSERT cannot be used in a function that returns a value.
  std::pair<int, base::Json> patch(std::string body, bool relayed = false) {
    net::Request req("PATCH", "/setup");
    req.SetBody(std::move(body));
    if (relayed) req.Header().Set("X-Quorvel-Via", "relay");
    net::ResponseRecorder w;
    handleSetupPatch(w, req, sys);
    auto v = base::Unmarshal(w.Body());
    EXPECT_TRUE(v) << w.Body();
    return {w.Code(), v ? *v : base::Json()};
  }
};

// Expected twice: as the `ci` note of the state and as the tail of the error when the switch is
// pressed.
constexpr std::string_view kNoCI =
    "no CI runner is installed on this machine. Install it once with the script in infra/ci (a laptop) or "
    "infra/server (a server); after that this switch starts and stops it.";

TEST(Setup, AFreshMachineReadsInTheAnswersOrder) {
  FakeMachine m;
  // This answer succeeds, yet the runner must read as not installed: the text decides, not the
  // exit status.
  m.answer("systemctl is-enabled", "Failed to get unit file state for quorvel-ci-runner.service: No such file");
  m.answer("systemctl --user is-active quorvel-awake.service", "inactive", true);
  auto [code, v] = m.patch("{}");
  EXPECT_EQ(code, 200);
  // Comparing the whole text pins the order of the keys too. `installed` appears only under ci,
  // `known` only under lights, and an empty `how` and an empty list of problems are left out.
  EXPECT_EQ(base::Marshal(v),
            R"({"name":"","profile":"personal","stayAwake":false,"builds":false,)"
            R"("ci":{"on":false,"installed":false},"lights":{"on":false,"known":false},"service":{"on":false},)"
            R"("os":"linux","supported":{"name":true,"profile":true,"stayAwake":true,"builds":true,"ci":false,)"
            R"("lights":false,"service":true},"notes":{"stayAwake":"a user unit (quorvel-awake.service) holds )"
            R"(systemd-inhibit --what=sleep:idle. An explicit suspend by you still wins.","ci":")" +
                std::string(kNoCI) +
                R"(","lights":"no OpenRGB and no LEDs under /sys/class/leds on this machine: )"
                R"(https://openrgb.org/releases.html","service":"a user unit (quorvel-node.service) starts the )"
                R"(runner at login and brings it back if it stops. `loginctl enable-linger` keeps it after logout."}})");
  // `{}` changes nothing: no file is made.
  EXPECT_FALSE(base::Exists(m.dir.sub("home/.quorvel/setup.json")));
}

TEST(Setup, NamesAreTrimmedAndBoundedAndTheFileIsPrivate) {
  FakeMachine m;
  struct Case {
    std::string name;
    bool ok;
  };
  std::string two_byte;
  // Forty letters of two bytes each: below 64 counted as letters, above it counted as bytes, and
  // the case expects a refusal.
  for (int i = 0; i < 40; i++) two_byte += "\xc3\xa9";  // 80 bytes
  // The order matters: both accepted names are saved, and the file checks after the loop expect
  // the last one, "studio". The blank name fails because trimming leaves nothing of it.
  const std::vector<Case> cases = {{std::string(65, 'a'), false}, {two_byte, false}, {"a\tb", false},
                                   {"   ", false},                  {"a\x7f", false},  {std::string(64, 'a'), true},
                                   {"  studio  ", true}};
  for (const auto& c : cases) {
    // Marshal escapes the control characters, so the body is valid JSON and the 400 comes from the
    // name rule (`bad_setup`), not from the parser (`bad_request`).
    auto [code, v] = m.patch(base::Marshal(base::Json::object({{"name", c.name}})));
    if (c.ok) {
      EXPECT_EQ(code, 200) << c.name;
      EXPECT_EQ(v["name"].as_string(), base::TrimSpace(c.name));
    } else {
      EXPECT_EQ(code, 400) << c.name;
      EXPECT_EQ(v["error"].as_string(), "bad_setup");
      EXPECT_EQ(v["message"].as_string(), "name must be 1 to 64 printable characters");
    }
  }
  // Settings at their defaults are not written: builds is false and lights was never set, so the
  // name stands alone.
  EXPECT_EQ(m.file("home/.quorvel/setup.json"), "{\n  \"name\": \"studio\"\n}\n");
  auto st = base::Stat(m.dir.sub("home/.quorvel/setup.json"));
  ASSERT_TRUE(st);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st->mode & 0777, 0600u);
  auto dir = base::Stat(m.dir.sub("home/.quorvel"));
  EXPECT_EQ(dir->mode & 0777, 0700u);
  EXPECT_EQ(Name(m.sys), "studio");
}

TEST(Setup, ProfileWordsAndTheRelayedRefusal) {
  FakeMachine m;
  // The capital letter checks that profile words are matched without regard to case and stored in
  // lower case.
  auto [code, v] = m.patch(R"({"profile":"Work","builds":true})");
  EXPECT_EQ(code, 200);
  EXPECT_EQ(v["profile"].as_string(), "work");
  EXPECT_TRUE(v["builds"].as_bool());

  std::tie(code, v) = m.patch(R"({"profile":"guest","name":"box"})");
  EXPECT_EQ(code, 400);
  EXPECT_EQ(v["error"].as_string(), "bad_setup");
  EXPECT_EQ(v["message"].as_string(), "profile must be personal or work");
  // The name saved before the refused profile stays saved.
  EXPECT_EQ(Name(m.sys), "box");

  // Blanks and capitals must not get the word past the relay rule, so the refusal has to judge the
  // same cleaned word that would be stored.
  std::tie(code, v) = m.patch(R"({"profile":"  PERSONAL "})", true);
  EXPECT_EQ(code, 403);
  EXPECT_EQ(v["error"].as_string(), "machine_setting_local_only");
  EXPECT_EQ(v["message"].as_string(),
            "make a work machine personal on the machine itself: Quorvel desktop settings or qvl machine profile");
  // Read back through the redirected path: the refused change left the stored profile as it was.
  EXPECT_EQ(profile::Load(), "work");
  // Other relayed changes pass; on the machine itself the same body applies.
  std::tie(code, v) = m.patch(R"({"builds":false})", true);
  EXPECT_EQ(code, 200);
  std::tie(code, v) = m.patch(R"({"profile":"  PERSONAL "})");
  EXPECT_EQ(code, 200);
  EXPECT_EQ(v["profile"].as_string(), "personal");
  // A personal machine made work over the relay is allowed.
  std::tie(code, v) = m.patch(R"({"profile":"work"})", true);
  EXPECT_EQ(code, 200);
  EXPECT_EQ(v["profile"].as_string(), "work");

  // Broken JSON, two values of the wrong kind and a body that is no object share one answer. It is
  // `bad_request`, while a well-formed body with an unacceptable value gets `bad_setup`.
  for (const std::string body : {"not json", R"({"builds":"yes"})", R"({"name":3})", "[]"}) {
    std::tie(code, v) = m.patch(body);
    EXPECT_EQ(code, 400) << body;
    EXPECT_EQ(v["error"].as_string(), "bad_request") << body;
    EXPECT_EQ(v["message"].as_string(),
              "body must be JSON with any of name, profile, stayAwake, builds, ci, lights, service");
  }
}

TEST(Setup, RolesFollowBuildsAndTheRunningCIRunner) {
  FakeMachine m;
  m.answer("systemctl is-enabled quorvel-ci-runner.service", "enabled");
  m.answer("systemctl is-active quorvel-ci-runner.service", "active");
  // Nothing is stored yet, so "builds" is missing; "ci" comes from the running unit and not from
  // the file.
  EXPECT_EQ(Roles(Context::Background(), m.sys), std::vector<std::string>{"ci"});
  ASSERT_TRUE(save(m.sys, {.name = "", .builds = true, .lights = std::nullopt}));
  EXPECT_EQ(Roles(Context::Background(), m.sys), (std::vector<std::string>{"builds", "ci"}));
}

TEST(CI, SystemdFirstThenDockerAndNoCommandWhenAlreadyThere) {
  struct Case {
    std::string enabled;
    bool docker;
    std::string docker_out;
    bool docker_fails;
    CI want;
  };
  // Row one has a running container too, and systemd still wins. In rows two and three the text
  // says the unit is missing, so docker is asked: "false" means installed but stopped. In row four
  // `docker inspect` fails, which means no container. In row five docker is not on the search
  // path, so its scripted "true" goes unused.
  const std::vector<Case> cases = {
      {"enabled", true, "true", false, {.on = true, .installed = true, .how = "systemd"}},
      {"Failed to get unit file state", true, "false", false, {.on = false, .installed = true, .how = "docker"}},
      {"x: No such file or directory", true, "true", false, {.on = true, .installed = true, .how = "docker"}},
      {"", true, "", true, {}},
      {"", false, "true", false, {}},
  };
  for (const auto& c : cases) {
    FakeMachine m;
    if (c.docker) m.programs["docker"] = "/usr/bin/docker";
    // The command fails in every row, even where it prints "enabled", so these cases pass only if
    // the output is what gets read.
    m.answer("systemctl is-enabled", c.enabled, true);
    m.answer("systemctl is-active", "active");
    m.answer("docker inspect", c.docker_out, c.docker_fails);
    CI got = readCI(Context::Background(), m.sys);
    EXPECT_EQ(got.on, c.want.on) << c.enabled;
    EXPECT_EQ(got.installed, c.want.installed) << c.enabled;
    EXPECT_EQ(got.how, c.want.how) << c.enabled;
  }

  FakeMachine m;
  m.programs["docker"] = "/usr/bin/docker";
  m.answer("systemctl is-enabled", "", true);
  m.answer("docker inspect", "true");
  m.answer("docker stop", "Error response from daemon: busy\nmore", true);
  // The container already runs, so switching on must succeed without a start command.
  ASSERT_TRUE(setCI(Context::Background(), m.sys, true));
  for (const auto& c : m.calls) EXPECT_FALSE(base::HasPrefix(c, "docker start")) << c;
  auto stopped = setCI(Context::Background(), m.sys, false);
  ASSERT_FALSE(stopped);
  // Only the first line of docker's two lines is quoted; "more" is dropped.
  EXPECT_EQ(stopped.error().Message(),
            "docker refused to stop quorvel-ci-runner: Error response from daemon: busy");

  // With no unit and no docker the switch has nothing to act on and fails with the sentinel plus
  // the note.
  FakeMachine none;
  auto r = setCI(Context::Background(), none.sys, true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrUnsupported));
  EXPECT_EQ(r.error().Message(), "this system does not support that setting: " + std::string(kNoCI));
}

TEST(StayAwake, TheUserUnitIsWrittenEnabledAndRemoved) {
  FakeMachine m;
  ASSERT_TRUE(setStayAwake(Context::Background(), m.sys, true));
  EXPECT_EQ(m.file("home/.config/systemd/user/quorvel-awake.service"),
            "[Unit]\nDescription=Quorvel: hold sleep off while this machine is a compute\n\n[Service]\n"
            "ExecStart=/usr/bin/systemd-inhibit --what=sleep:idle --who=Quorvel --why=quorvel-node --mode=block "
            "sleep infinity\nRestart=always\nRestartSec=5\n\n[Install]\nWantedBy=default.target\n");
  // The reload comes first, since systemd has to read the new unit file before it can enable it.
  EXPECT_EQ(m.calls, (std::vector<std::string>{"systemctl --user daemon-reload",
                                               "systemctl --user enable --now quorvel-awake.service"}));
  m.calls.clear();
  ASSERT_TRUE(setStayAwake(Context::Background(), m.sys, false));
  EXPECT_FALSE(base::Exists(m.dir.sub("home/.config/systemd/user/quorvel-awake.service")));
  // Here the reload comes last, so that systemd forgets the unit that was just removed.
  EXPECT_EQ(m.calls, (std::vector<std::string>{"systemctl --user disable --now quorvel-awake.service",
                                               "systemctl --user daemon-reload"}));

  // A refusal of systemd is a problem of the answer, and the unit stays.
  m.answer("systemctl --user enable", "Failed to enable unit: nope", true);
  m.answer("systemctl --user is-active", "active");
  auto [code, v] = m.patch(R"({"stayAwake":true})");
  EXPECT_EQ(code, 200);
  ASSERT_EQ(v["problems"].size(), 1u) << v;
  // Three layers: the setting, what the switch failed with, and the first line systemd printed.
  // The status stays 200 because a refusal by the system does not fail the request.
  EXPECT_EQ(v["problems"][0].as_string(), "stay awake: systemd refused the keep-awake unit: Failed to enable unit: nope");
  EXPECT_TRUE(base::Exists(m.dir.sub("home/.config/systemd/user/quorvel-awake.service")));

  // Without the inhibitor the switch is not supported and says why.
  FakeMachine bare;
  bare.programs.erase("systemd-inhibit");
  std::tie(code, v) = bare.patch(R"({"stayAwake":true})");
  EXPECT_EQ(code, 200);
  EXPECT_FALSE(v["supported"]["stayAwake"].as_bool());
  EXPECT_EQ(v["problems"][0].as_string(),
            "stay awake: this system does not support that setting: systemd-inhibit is not on this machine, so "
            "nothing here can hold sleep off.");
  EXPECT_TRUE(bare.calls.empty() || bare.calls[0].find("awake") == std::string::npos);
}

TEST(Lights, SysfsWritesMaxBrightnessAndRemembersOnlySuccess) {
  FakeMachine m;
  // The three LEDs cover the ways to find full brightness: a plain "1", a " 3\n" that has to be
  // trimmed to 3, and no `max_brightness` at all, which counts as 1.
  m.led("input3::capslock", "1");
  m.led("kbd_backlight", " 3\n");
  m.led("no_max", std::nullopt);
  auto [code, v] = m.patch(R"({"lights":true})");
  EXPECT_EQ(code, 200);
  EXPECT_FALSE(v.contains("problems")) << v;
  EXPECT_EQ(m.file("leds/input3::capslock/brightness"), "1\n");
  EXPECT_EQ(m.file("leds/kbd_backlight/brightness"), "3\n");
  EXPECT_EQ(m.file("leds/no_max/brightness"), "1\n");
  EXPECT_EQ(base::Marshal(v["lights"]), R"({"on":true,"known":true,"how":"sysfs"})");
  EXPECT_EQ(m.file("home/.quorvel/setup.json"), "{\n  \"lights\": true\n}\n");

  std::tie(code, v) = m.patch(R"({"lights":false})");
  EXPECT_EQ(m.file("leds/kbd_backlight/brightness"), "0\n");
  EXPECT_EQ(base::Marshal(v["lights"]), R"({"on":false,"known":true,"how":"sysfs"})");

  // An LED that cannot be written is named; nothing new is remembered.
  ASSERT_TRUE(base::Remove(m.dir.sub("leds/no_max/brightness")));
  // A folder in the file's place makes the write fail even when the tests run as root, which
  // permission bits would not.
  ASSERT_TRUE(base::MkdirAll(m.dir.sub("leds/no_max/brightness"), 0755));
  std::tie(code, v) = m.patch(R"({"lights":true})");
  EXPECT_EQ(v["problems"][0].as_string(), "lights: some LEDs refused the write: no_max");
  // The failed switch was not remembered, so the state still shows the earlier "off".
  EXPECT_FALSE(v["lights"]["on"].as_bool());
}

TEST(Lights, OpenRGBFirstAndItsRefusal) {
  FakeMachine m;
  m.programs["openrgb"] = "/usr/bin/openrgb";
  m.led("kbd", "1");
  // The machine has a writable LED as well, so this shows that OpenRGB is preferred over the LED
  // folder.
  EXPECT_EQ(lightsSupported(m.sys).how, "openrgb");
  ASSERT_TRUE(setLights(Context::Background(), m.sys, true));
  ASSERT_TRUE(setLights(Context::Background(), m.sys, false));
  EXPECT_EQ(m.calls, (std::vector<std::string>{"/usr/bin/openrgb --mode static --color ffffff",
                                               "/usr/bin/openrgb --mode off"}));
  EXPECT_EQ(m.file("leds/kbd/brightness"), "0\n");  // untouched
  m.answer("/usr/bin/openrgb", "", true);
  auto r = setLights(Context::Background(), m.sys, true);
  ASSERT_FALSE(r);
  // The program printed nothing, so the message falls back to the text of the error.
  EXPECT_EQ(r.error().Message(), "OpenRGB refused: exit status 1");
}

TEST(Lights, AMacHasNoSwitch) {
  FakeMachine m;
  m.sys.os = "darwin";
  auto r = setLights(Context::Background(), m.sys, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "this system does not support that setting: macOS has no switch for case or keyboard lighting that "
            "Quorvel can press: Apple keeps it inside the system, and nothing here can reach it.");
  // A refused switch must leave no trace in the stored settings, or the state would claim to know
  // the lights.
  EXPECT_FALSE(load(m.sys).lights.has_value());
}

TEST(Service, ArgumentsEnvironmentAndQuoting) {
  // `--pair` takes the next word as its value, so both go; `--name studio` is no one-time flag and
  // stays.
  EXPECT_EQ(serviceArgs({"node", "--pair", "ABC", "--name", "studio"}),
            (std::vector<std::string>{"node", "--name", "studio"}));
  // One and two dashes count alike. `--pair=ABC` carries its own value and `--takeover` has none,
  // while the last `-pair` takes "x" with it.
  EXPECT_EQ(serviceArgs({"node", "--pair=ABC", "--takeover", "-takeover=1", "-pair", "x"}),
            std::vector<std::string>{"node"});
  // Quotes and backslashes get a backslash, and % is doubled because systemd expands a single % in
  // unit files as a specifier.
  EXPECT_EQ(unitWord(R"(/a "b"\c 100%)"), R"("/a \"b\"\\c 100%%")");

  FakeMachine m;
  m.env = {{"PATH", "/usr/bin"}, {"HOME", "/h"}, {"TERMINAL_TOKEN", "secret"}, {"QUORVEL_NODE_NAME", "box"}};
  // The service gets a chosen set of variables: TERMINAL_TOKEN is in the environment but not in
  // the unit, and QUORVEL_NODE_STANDBY=1 is in the unit though the environment lacks it.
  EXPECT_EQ(serviceUnitBody("/opt/q%r", {"node"}, serviceEnv(m.sys)),
            "[Unit]\nDescription=Quorvel node: this machine as a compute\nAfter=network-online.target\n\n[Service]\n"
            "ExecStart=\"/opt/q%%r\" \"node\"\nRestart=always\nRestartSec=3\nEnvironment=\"HOME=/h\"\n"
            "Environment=\"PATH=/usr/bin\"\nEnvironment=\"QUORVEL_NODE_NAME=box\"\n"
            "Environment=\"QUORVEL_NODE_STANDBY=1\"\n\n[Install]\nWantedBy=default.target\n");
}

TEST(Service, OnAndOffThroughTheUserUnit) {
  FakeMachine m;
  m.sys.args = {"node", "--pair", "CODE"};
  const std::string unit = m.dir.sub("home/.config/systemd/user/quorvel-node.service");
  ASSERT_TRUE(setService(Context::Background(), m.sys, true));
  // The line break right after "node" proves that the pairing flag and its code were left out; a
  // one-time code is no use at later starts.
  EXPECT_NE(m.file("home/.config/systemd/user/quorvel-node.service").find("ExecStart=\"/opt/quorvel/qvl-runner\" \"node\"\n"),
            std::string::npos);
  EXPECT_EQ(m.calls, (std::vector<std::string>{"systemctl --user daemon-reload",
                                               "systemctl --user enable --now quorvel-node"}));
  Service s = readService(Context::Background(), m.sys);
  // No scripted answer says that the service is active: the unit file in the home is what makes it
  // read as on.
  EXPECT_TRUE(s.on);
  EXPECT_EQ(s.how, "systemd-user");
  // Already on: nothing runs.
  m.calls.clear();
  ASSERT_TRUE(setService(Context::Background(), m.sys, true));
  EXPECT_TRUE(m.calls.empty());
  // A runner that is the service does not stop itself.
  m.env["INVOCATION_ID"] = "abc";
  // systemd sets INVOCATION_ID for the processes it starts, so the runner now counts as the
  // service. `disable` then runs without `--now`, which would stop this very process in the middle
  // of the request.
  ASSERT_TRUE(setService(Context::Background(), m.sys, false));
  EXPECT_EQ(m.calls, (std::vector<std::string>{"systemctl --user disable quorvel-node", "systemctl --user daemon-reload"}));
  EXPECT_FALSE(base::Exists(unit));

  // A line break in the environment never reaches the unit.
  m.env["WORKSPACES_DIR"] = "/w\nExecStartPre=/bin/evil";
  auto broken = setService(Context::Background(), m.sys, true);
  ASSERT_FALSE(broken);
  EXPECT_FALSE(base::Exists(unit));
  // Removed so that the next attempt gets as far as systemd and fails there.
  m.env.erase("WORKSPACES_DIR");

  // A refused unit is removed again, so the state reads off.
  m.answer("systemctl --user enable", "Failed to enable: denied\n", true);
  auto r = setService(Context::Background(), m.sys, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "systemd refused the unit: Failed to enable: denied");
  EXPECT_FALSE(base::Exists(unit));
}

TEST(Service, WhenTheSwitchMayNotAct) {
  struct Case {
    std::string what;
    std::function<void(FakeMachine&)> arrange;
    bool on;
    std::string note;
  };
  const std::vector<Case> cases = {
      {"root unit", [](FakeMachine& m) { ASSERT_TRUE(base::WriteFileAtomic(m.sys.systemUnit, "[Unit]\n", 0644)); },
       false,
       "a system service (quorvel-node.service) installed as root already keeps this machine. It is switched where "
       "it was installed."},
      {"not node", [](FakeMachine& m) { m.sys.args = {"serve"}; }, true,
       "this machine is not paired with Quorvel yet, and a runner nobody can reach has no reason to outlive its "
       "window."},
      {"translocated", [](FakeMachine& m) { m.sys.executable = "/tmp/.mount_Quorv1/usr/bin/qvl-runner"; }, true,
       "the runner is running from a temporary place (/tmp/.mount_Quorv1/usr/bin). Move the app into its permanent "
       "place first."},
      {"no systemd", [](FakeMachine& m) { m.programs.erase("systemctl"); }, true,
       "there is no systemd here, so nothing can bring the runner back after a reboot."},
  };
  for (const auto& c : cases) {
    FakeMachine m;
    c.arrange(m);
    // Asks for both directions. Where no unit exists the service reads as off, so asking for off
    // is already fulfilled and skipped, and asking for on must fail with the note.
    for (bool want : {true, false}) {
      auto r = setService(Context::Background(), m.sys, want);
      if (want == readService(Context::Background(), m.sys).on) continue;
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().Message(), "this system does not support that setting: " + c.note) << c.what;
    }
    // The refusal is decided from files, arguments and the search path, before a command is run.
    EXPECT_TRUE(m.calls.empty()) << c.what;
  }
  // Off is still allowed without `node`.
  FakeMachine m;
  // Switching on needs `node`, so the unit is made first and the arguments are emptied afterwards.
  ASSERT_TRUE(setService(Context::Background(), m.sys, true));
  m.sys.args = {};
  EXPECT_TRUE(serviceSupported(m.sys, readService(Context::Background(), m.sys)).supported);
  ASSERT_TRUE(setService(Context::Background(), m.sys, false));
}

TEST(Shared, FirstLine) {
  // The whole output is trimmed before the first line is taken; otherwise the blank line at the
  // start would be the result.
  EXPECT_EQ(firstLine("  \n  one \ntwo", std::nullopt), "one");
  EXPECT_EQ(firstLine("", Error("exit status 3")), "exit status 3");
  EXPECT_EQ(firstLine(std::string(300, 'x'), std::nullopt).size(), 200u);
  // The 200th byte falls inside a letter: the cut keeps whole ones.
  std::string russian;
  // One round is 38 bytes: 17 letters of two bytes and 4 spaces. Five rounds make 190, "Стоп "
  // brings it to 199, and the next letter would take bytes 200 and 201, so the cut falls back to
  // 199. The result keeps its last space, because trimming comes before cutting.
  for (int i = 0; i < 20; ++i) russian += "Стоп записан на диск ";
  EXPECT_EQ(firstLine(russian, std::nullopt), russian.substr(0, 199));
}

TEST(Stored, AFileThatDoesNotReadIsKeptBesideTheNextSave) {
  FakeMachine m;
  const std::string file = m.dir.sub("home/.quorvel/setup.json");
  ASSERT_TRUE(base::MkdirAll(m.dir.sub("home/.quorvel"), 0700));
  // Cut-off JSON, a field of the wrong kind, a list in place of an object, and 71,680 blanks that
  // hold no value.
  for (const std::string& broken : {std::string("{\"name\": \"studio\", \"builds\": tr"),
                                    std::string(R"({"name":"studio","builds":"yes"})"), std::string("[1,2]"),
                                    std::string(70 << 10, ' ')}) {
    SCOPED_TRACE(broken.substr(0, 30));
    (void)base::Remove(file + ".broken");
    // Written anew in each round, since the save of the round before left a good file here.
    ASSERT_TRUE(base::WriteFileAtomic(file, broken, 0600));
    auto [code, v] = m.patch(R"({"builds":true})");
    EXPECT_EQ(code, 200);
    // The name "studio" in the first two broken files is not rescued; the new file holds just what
    // the patch set.
    EXPECT_EQ(m.file("home/.quorvel/setup.json"), "{\n  \"builds\": true\n}\n");
    auto kept = base::ReadFile(file + ".broken");
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, broken);
  }
  // A good file, even an empty record, is changed in place and kept nowhere.
  (void)base::Remove(file + ".broken");
  // This record is as empty as what a broken file reads as, so the choice to keep a copy must rest
  // on whether the file reads as the record, not on the settings being empty.
  ASSERT_TRUE(base::WriteFileAtomic(file, "{}", 0600));
  auto [code, v] = m.patch(R"({"name":"studio"})");
  EXPECT_EQ(code, 200);
  EXPECT_EQ(m.file("home/.quorvel/setup.json"), "{\n  \"name\": \"studio\"\n}\n");
  EXPECT_FALSE(base::Exists(file + ".broken"));
  auto [again, w] = m.patch(R"({"builds":true})");
  EXPECT_EQ(again, 200);
  // The second patch loads the stored name and writes it back beside the new setting.
  EXPECT_EQ(m.file("home/.quorvel/setup.json"), "{\n  \"name\": \"studio\",\n  \"builds\": true\n}\n");
  EXPECT_FALSE(base::Exists(file + ".broken"));
}

TEST(Stored, WrongKindsReadAsEmpty) {
  // One field of the wrong kind empties the whole record, so the valid name is dropped with it.
  EXPECT_EQ(StoredFromJSON(*base::Unmarshal(R"({"name":"a","builds":"yes"})")).name, "");
  Stored s = StoredFromJSON(*base::Unmarshal(R"({"name":"a","builds":true,"lights":false})"));
  EXPECT_EQ(s.name, "a");
  EXPECT_TRUE(s.builds);
  // A stored false is not the same as an absent key: it means the lights are known to be off.
  EXPECT_EQ(s.lights, std::optional<bool>(false));
}

}  // namespace
}  // namespace qvl::machinesetup
