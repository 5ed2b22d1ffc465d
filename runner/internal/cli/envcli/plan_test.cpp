/*
 * Checks the planner by turning its steps into text and comparing that with the full expected
 * commands, so a change to a command's wording has to be made here too. Most plan tests stop at
 * the text; the one on pinned versions hands the scripts to a real `sh`, with shell functions in
 * place of the installers. The later tests cover the library check, the text helpers, the install
 * environment and the receipt file. Programs on the machine are faked through a predicate, so
 * plans do not depend on what the host has installed.
 */
#include "runner/internal/cli/envcli/plan.hpp"

#include <gtest/gtest.h>

#include <set>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/service/envstate/manifest.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::envcli {
namespace {

// The fix text becomes the manual instruction when the planner has no text of its own: "install
// kubectl" comes through as given, while docker's "x" below is replaced by a longer one.
envstate::Gap Tool(std::string name, std::string fix = "") {
  return envstate::Gap{.Kind = "tool", .Name = std::move(name), .Want = "", .Have = "", .Why = "", .Fix = std::move(fix)};
}

// The set is moved into the closure, so the returned function owns its data and stays valid after
// this call.
std::function<bool(std::string_view)> Present(std::set<std::string> have) {
  return [have = std::move(have)](std::string_view p) { return have.contains(std::string(p)); };
}

// One line per step, as via|tools|text. Describe prefers the manual text to the script, and the
// Version field is not shown, so tests that care about it check it apart.
std::string Lines(const std::vector<Step>& steps) {
  std::string out;
  for (const Step& s : steps) out += s.Via + "|" + base::Join(s.Tools, ",") + "|" + s.Describe() + "\n";
  return out;
}

TEST(Plan, NoToolGapsNoSteps) {
  // The null predicate is allowed and counts as nothing being present; a gap of another kind, such
  // as a port, yields no step either.
  EXPECT_TRUE(Plan({}, {}, "linux", true, false, nullptr).empty());
  EXPECT_TRUE(Plan({envstate::Gap{.Kind = "port", .Name = "5432", .Want = "", .Have = "", .Why = "", .Fix = ""}}, {},
                   "linux", true, false, nullptr)
                  .empty());
}

TEST(Plan, LinuxOrdersSystemMiseToolsAndManualSteps) {
  // With nothing present, one jq gap also pulls curl and xz-utils into the apt step and puts the
  // mise installer ahead of the node step. Gaps are given as kubectl then docker but come out
  // docker first, so the plan does not follow input order.
  const auto steps = Plan({Tool("node"), Tool("jq"), Tool("kubectl", "install kubectl"), Tool("docker", "x"),
                           Tool("playwright-deps")},
                          {{"node", "20.11.1"}}, "linux", true, true, Present({}));
  // `sudo -n` fails instead of waiting for a password nobody would type. The `env "PATH=$PATH"`
  // part hands the caller's PATH through sudo, which may reset it, so that npx is still found.
  // Without a playwright pin the version is `latest`.
  EXPECT_EQ(Lines(steps),
            "apt|jq,curl|export DEBIAN_FRONTEND=noninteractive; sudo -n apt-get update -qq && sudo -n apt-get install "
            "-y -qq --no-install-recommends jq curl ca-certificates xz-utils\n"
            "script|mise|curl -fsSL https://mise.run | MISE_INSTALL_PATH=\"$HOME/.local/bin/mise\" sh\n"
            "mise|node|mise use -g node@20.11.1\n"
            "playwright|playwright-deps|export DEBIAN_FRONTEND=noninteractive; sudo -n env \"PATH=$PATH\" npx -y "
            "playwright@latest install-deps chromium\n"
            "manual|docker|install Docker Engine (https://docs.docker.com/engine/install/) yourself: apply does not "
            "start daemons or change groups\n"
            "manual|kubectl|install kubectl\n");
}

TEST(Plan, XzAloneHasNoToolToRecord) {
  // curl and mise are present and xz is not, so the system step installs a supporting package
  // alone and its tool list is empty. The size is asserted first because the steps are then
  // indexed.
  const auto steps = Plan({Tool("go")}, {}, "linux", true, false, Present({"curl", "mise"}));
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_TRUE(steps[0].Tools.empty());
  EXPECT_EQ(steps[0].Script,
            "export DEBIAN_FRONTEND=noninteractive; apt-get update -qq && apt-get install -y -qq --no-install-recommends "
            "xz-utils");
  EXPECT_EQ(Lines({steps[1]}), "mise|go|mise use -g go@latest\n");
}

// A pinned version comes from a file of the repository (.nvmrc, a
// package.json field): whatever it holds, the step hands it to the
// installer as one word, and the shell runs nothing else.
TEST(Plan, APinnedVersionIsOneWordForTheShell) {
  testutil::TempDir repo{"envcli-pins"};
  const std::string marker = base::Join(repo.path(), "ran");
  // Each value would create the marker file if the shell read it as code: by command substitution,
  // backticks, a line break, a semicolon, or quotes that close a quoted word early.
  const std::string hostile[] = {
      "20-$(touch " + marker + ")",
      "20-`touch " + marker + "`",
      "20-x\ntouch " + marker,
      "20 ; touch " + marker,
      "20-'quoted' && touch " + marker,
  };
  for (const std::string& v : hostile) {
    ASSERT_TRUE(base::WriteFileAtomic(base::Join(repo.path(), ".nvmrc"), v + "\n", 0644));
    // The version reads back as a pin, unchanged.
    auto pin = envstate::ReadPin(repo.path(), ".nvmrc");
    ASSERT_TRUE(pin) << v << ": " << pin.error().Message();
    ASSERT_EQ(*pin, v);
    // Having curl, xz and mise present leaves exactly the two steps that carry a pin. Sudo must
    // stay off: a command started through sudo would not see the npx shell function used below.
    const auto steps = Plan({Tool("node"), Tool("playwright-deps")}, {{"node", *pin}, {"playwright", *pin}}, "linux",
                            true, false, Present({"curl", "xz", "mise"}));
    ASSERT_EQ(steps.size(), 2u) << Lines(steps);
    // Version keeps the raw pin; quoting belongs to the script alone.
    for (const Step& s : steps) EXPECT_EQ(s.Version, v);
    // Run as apply runs them, the installers replaced by a printer of the
    // words they were given, in the fixture's folder: whatever a step ran
    // stays there.
    const std::string fakes = "mise() { printf '[%s]' \"$@\"; }; npx() { printf '[%s]' \"$@\"; }; ";
    // printf repeats its format for each argument, so the brackets show where words begin and end:
    // `use -g node@20` prints [use][-g][node@20]. A pin split in two would show an extra pair.
    const auto run = [&](const Step& s) {
      return proc::Run(Context::Background(), proc::Command{.argv = {"sh", "-c", fakes + s.Script}, .dir = repo.path()});
    };
    auto mise = run(steps[0]);
    ASSERT_TRUE(mise) << mise.error().Message();
    EXPECT_EQ(mise->out, "[use][-g][node@" + v + "]") << steps[0].Script;
    auto npx = run(steps[1]);
    ASSERT_TRUE(npx) << npx.error().Message();
    EXPECT_EQ(npx->out, "[-y][playwright@" + v + "][install-deps][chromium]") << steps[1].Script;
    // The printed words cannot reveal a silent `touch`, so the marker is checked as well. It is
    // removed afterwards so that one failing value does not fail the next.
    EXPECT_FALSE(base::Exists(marker)) << "the pin " << v << " ran a command";
    (void)base::Remove(marker);
  }
  // An ordinary version keeps the plain form.
  EXPECT_EQ(Plan({Tool("node")}, {{"node", "20.11.1-rc.1+b2"}}, "linux", true, false, Present({"curl", "xz", "mise"}))
                .front()
                .Script,
            "mise use -g node@20.11.1-rc.1+b2");
}

TEST(Plan, WithoutRootTheSystemStepsAreForAPerson) {
  // When system installs are not possible, the same needs become manual steps with the command
  // spelled out for root, and the playwright pin still appears in it.
  const auto steps = Plan({Tool("git"), Tool("playwright-deps")}, {{"playwright", "1.44.0"}}, "linux", false, false,
                          Present({}));
  EXPECT_EQ(Lines(steps),
            "manual|git|as root: apt-get install -y git (apply has no root and no passwordless sudo here)\n"
            "manual|playwright-deps|as root: npx -y playwright@1.44.0 install-deps chromium\n");
}

TEST(Plan, MacOSInstallsMiseThroughHomebrew) {
  // On macOS the presence of brew decides, not can_install, which is false here. The python3 gap
  // maps to the python@3 formula and shares one brew command with mise, which the node step then
  // needs.
  EXPECT_EQ(Lines(Plan({Tool("node"), Tool("python3")}, {}, "darwin", false, false, Present({"brew"}))),
            "brew|python3,mise|brew install python@3 mise\nmise|node|mise use -g node@latest\n");
  EXPECT_EQ(Lines(Plan({Tool("mise")}, {}, "darwin", false, false, Present({}))),
            "manual|mise|install Homebrew (https://brew.sh), then brew install mise\n");
  // A fix of blanks counts as none, so helm gets the default "install helm".
  EXPECT_EQ(Lines(Plan({Tool("playwright-deps"), Tool("helm", " ")}, {}, "darwin", true, false, Present({}))),
            "manual|playwright-deps|only Linux needs system libraries for Chromium\nmanual|helm|install helm\n");
}

TEST(ChromiumDeps, NamesWhatIsMissing) {
  auto all = chromiumDeps("libnss3.so libgbm.so.1 libatk-1.0.so.0 libasound.so.2 libxkbcommon.so.0");
  EXPECT_TRUE(all.Found);
  EXPECT_EQ(all.Version, "present");
  // Library names are found inside full `ldconfig -p` lines as well as bare ones. The reason lists
  // just the absent ones, in a fixed order.
  auto some = chromiumDeps("libnss3.so (libc6) => /lib/libnss3.so\nlibasound.so.2\n");
  EXPECT_FALSE(some.Found);
  EXPECT_EQ(some.Reason, "Chromium's system libraries are missing: libgbm.so.1, libatk-1.0.so.0, libxkbcommon.so.0");
  auto mac = extraTools(Context::Background(), "darwin");
  ASSERT_EQ(mac.size(), 1u);
  EXPECT_EQ(mac[0].Version, "not needed on darwin");
}

TEST(Helpers, TailFirstLineAndTheInstallEnvironment) {
  // Empty lines at the end do not count towards the two, and the result has no closing line feed.
  EXPECT_EQ(tail("a\nb\nc\n\n", 2), "b\nc");
  EXPECT_EQ(tail("one", 20), "one");
  EXPECT_EQ(firstLine("exit status 1\nmore"), "exit status 1");
  testutil::ScopedEnv env("QUORVEL_M2M_TOKEN", "secret-token");
  const auto e = installEnv("/h");
  // Guards the unsigned arithmetic below, where size minus 3 would wrap around on a shorter list.
  // Counting from the end keeps the checks independent of how many variables the caller's
  // environment passes on.
  ASSERT_GE(e.size(), 3u);
  EXPECT_EQ(e[e.size() - 2], "MISE_YES=1");
  EXPECT_EQ(e.back(), "HOME=/h");
  EXPECT_TRUE(e[e.size() - 3].starts_with("PATH=/h/.local/bin:/h/.local/share/mise/shims:")) << e[e.size() - 3];
  for (const auto& kv : e) EXPECT_FALSE(kv.starts_with("QUORVEL_M2M_TOKEN=")) << "install steps get no credentials";
}

TEST(Receipts, OneLinePerWriteInAPrivateFile) {
  testutil::TempDir dir("qvl-receipts-");
  // The parent folders do not exist yet, so the first write has to create them.
  const std::string path = dir.sub("deep/er/receipts.jsonl");
  Receipt r{.At = "2026-01-02T03:04:05Z", .Action = "install", .What = "node", .Version = "20", .Via = "mise",
            .Command = "mise use -g node@20 <&>", .Role = "ci", .Machine = "", .OK = false, .Error = "exit status 1",
            .TookMs = 12};
  ASSERT_TRUE(writeReceipt(path, r));
  r.What = "pnpm";
  ASSERT_TRUE(writeReceipt(path, r));
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"at":"2026-01-02T03:04:05Z","action":"install","what":"node","version":"20","via":"mise","command":"mise use -g node@20 \u003c\u0026\u003e","role":"ci","ok":false,"error":"exit status 1","tookMs":12})"
            "\n"
            R"({"at":"2026-01-02T03:04:05Z","action":"install","what":"pnpm","version":"20","via":"mise","command":"mise use -g node@20 \u003c\u0026\u003e","role":"ci","ok":false,"error":"exit status 1","tookMs":12})"
            "\n");
  auto st = base::Stat(path);
  ASSERT_TRUE(st);
  // The mask keeps the permission bits alone; 0600 means the owner can read and write and nobody
  // else can.
  EXPECT_EQ(st->mode & 0777, 0600u);
}

}  // namespace
}  // namespace qvl::envcli
