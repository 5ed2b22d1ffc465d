/*
 * Drives the command in-process through RunWith, against a temporary repository and home and a
 * pretend machine, and compares texts and exit codes. FakeTools and FakeExec share one Machine, so
 * a script that installs a program changes what the next probe finds, which apply's second check
 * depends on. A test takes its Options from Opts, may change a field, and calls Go, which clears
 * both streams first. Many expected texts are exact, so a change of padding or wording in the
 * command shows up here.
 */
#include "runner/internal/cli/envcli/envcli.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <sstream>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::envcli {
namespace {

// A machine whose programs are a set that the executor's scripts grow.
struct Machine {
  // Both fakes hold it while they touch `have` or `ran`, so calls from several threads do not
  // clash.
  std::mutex mu;
  std::map<std::string, std::string> have;  // program -> version output
  std::vector<std::string> ran;
};

class FakeTools final : public envstate::ToolRunner {
 public:
  explicit FakeTools(std::shared_ptr<Machine> m) : m_(std::move(m)) {}
  std::string Find(std::string_view bin) const override {
    std::lock_guard lock(m_->mu);
    // An empty path means not found. The folder is made up, and Run cuts it off again to get the
    // program's name.
    return m_->have.contains(std::string(bin)) ? "/usr/bin/" + std::string(bin) : "";
  }
  std::pair<std::string, std::optional<Error>> Run(const Context&, const std::string& path,
                                                   const std::vector<std::string>&) const override {
    std::lock_guard lock(m_->mu);
    // With no slash rfind gives npos, and npos + 1 wraps to 0, so a bare name is kept whole.
    const std::string bin = path.substr(path.rfind('/') + 1);
    auto it = m_->have.find(bin);
    if (it == m_->have.end()) return {"", Error("not found")};
    return {it->second, std::nullopt};
  }

 private:
  std::shared_ptr<Machine> m_;
};

// Runs nothing; a mise step installs its tool, any other step fails.
class FakeExec final : public Executor {
 public:
  explicit FakeExec(std::shared_ptr<Machine> m) : m_(std::move(m)) {}
  // What a failing step prints.
  std::string failOutput = "line 1\nE: no such package\n";
  std::pair<std::string, std::optional<Error>> Run(const Context&, const std::string& script,
                                                   const std::vector<std::string>&, base::Duration) const override {
    std::lock_guard lock(m_->mu);
    // Recorded before the outcome is decided, so failing scripts are listed too and an empty list
    // proves that nothing ran.
    m_->ran.push_back(script);
    // Whatever version the script asks for, node then reports v20.11.1, the one .nvmrc pins, so
    // the second check finds it in place.
    if (script.starts_with("mise use -g node@")) {
      m_->have["node"] = "v20.11.1";
      return {"installed\n", std::nullopt};
    }
    return {failOutput, Error("exit status 100")};
  }

 private:
  std::shared_ptr<Machine> m_;
};

class Env : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(repo_.sub(".quorvel"), 0700));
    ASSERT_TRUE(base::MkdirAll(repo_.sub("deep/inside"), 0700));
    ASSERT_TRUE(base::WriteFileAtomic(repo_.sub(".nvmrc"), "20.11.1\n"));
    // Role ci mixes a tool pinned by a file, one that is present and one that is absent with no
    // version asked. Role empty has neither tools nor a summary.
    ASSERT_TRUE(base::WriteFileAtomic(repo_.sub(".quorvel/env.yaml"),
                                      "pins:\n    node: .nvmrc\nroles:\n"
                                      "    ci:\n        summary: runs the tests\n        tools:\n"
                                      "            node: pin\n            mise: any\n            jq: any\n"
                                      "        jobs: [test, probe]\n"
                                      "    empty:\n        jobs: [light]\n        light_only: true\n"));
    // mise is the only program, so ci misses node and jq, and curl and xz are absent as well.
    machine_->have = {{"mise", "mise 2024.5.0"}};
  }

  // ExtraTools stays unset, so no ldconfig runs on the host. Root lies two folders below the
  // manifest, so runs that load it also go through the upward search.
  Options Opts() {
    Options o;
    o.Root = repo_.sub("deep/inside");
    o.OS = "linux";
    o.Home = home_.path();
    o.Tools = std::make_shared<FakeTools>(machine_);
    o.Exec = std::make_shared<FakeExec>(machine_);
    // May install and needs no sudo, which keeps sudo out of the expected scripts.
    o.CanInstall = [] { return std::pair<bool, bool>{true, false}; };
    o.Machine = "lab";
    // The clock stands still, so a step starts and ends at the same moment and tookMs is 0.
    o.Now = [] { return base::Time::FromUnix(1'800'000'000); };
    return o;
  }

  int Go(std::vector<std::string> args, Options o) {
    out_.str("");
    err_.str("");
    return RunWith(Context::Background(), args, out_, err_, std::move(o));
  }

  testutil::TempDir repo_{"qvl-env-repo-"};
  testutil::TempDir home_{"qvl-env-home-"};
  std::shared_ptr<Machine> machine_ = std::make_shared<Machine>();
  std::ostringstream out_, err_;
};

TEST_F(Env, UsageAndWordErrors) {
  EXPECT_EQ(Go({}, Opts()), 0);
  EXPECT_TRUE(out_.str().starts_with("qvl env: is this machine ready for a role, and make it ready\n")) << out_.str();
  EXPECT_EQ(Go({"check", "-h"}, Opts()), 0);
  EXPECT_NE(out_.str().find("Secrets are never installed or read"), std::string::npos);
  EXPECT_EQ(Go({"status"}, Opts()), 2);
  EXPECT_EQ(err_.str(), "qvl env: \"status\" is not roles, check or apply\n");
  // The first word is the command even when it looks like a flag: --json is refused as one, and
  // check is merely taken as the role.
  EXPECT_EQ(Go({"--json", "check"}, Opts()), 2);
  EXPECT_EQ(Go({"check", "ci", "more"}, Opts()), 2);
  EXPECT_EQ(err_.str(), "qvl env: unknown flag more (see qvl env --help)\n");
  EXPECT_EQ(Go({"check"}, Opts()), 2);
  EXPECT_EQ(err_.str(), "qvl env check: name the role, --role <ci|empty>\n");
  EXPECT_EQ(Go({"check", "--role=desk"}, Opts()), 2);
  EXPECT_EQ(err_.str(), "qvl env: no role \"desk\" in .quorvel/env.yaml (roles: ci, empty)\n");
  // The search starts in the temporary home, which has no manifest. The test counts on the folders
  // above having none either.
  Options nowhere = Opts();
  nowhere.Root = home_.path();
  EXPECT_EQ(Go({"roles"}, nowhere), 2);
  EXPECT_EQ(err_.str(), "qvl env: no .quorvel/env.yaml here or above " + home_.path() + "; pass --root <repository>\n");
}

TEST_F(Env, RolesAreListedWithTheirJobsAndTools) {
  EXPECT_EQ(Go({"roles"}, Opts()), 0);
  // Tools come out sorted, although the manifest writes node, mise, jq. The role name is padded to
  // 16 and a space follows, so a role without a summary ends its line in blanks.
  EXPECT_EQ(out_.str(),
            "ci               runs the tests\n"
            "                 jobs: test probe; tools: jq mise node\n"
            "empty            \n"
            "                 jobs: light, light only; tools: \n");
  EXPECT_EQ(Go({"roles", "--json"}, Opts()), 0);
  EXPECT_NE(out_.str().find("\"empty\": {\n    \"jobs\": [\n      \"light\"\n    ],\n    \"lightOnly\": true"),
            std::string::npos)
      << out_.str();
}

TEST_F(Env, CheckNamesTheGapsAndTheirFixes) {
  EXPECT_EQ(Go({"check", "ci"}, Opts()), 1);
  // Tool lines follow the probes, not the plan, where apt comes before mise. With curl and xz
  // absent, the packages for jq grow by curl, ca-certificates and xz-utils; mise is present, so no
  // step installs it.
  EXPECT_EQ(out_.str(),
            "role ci on lab (linux): 2 of 3 missing\n"
            "  missing  node             want 20.11.1    node is not installed (not on PATH nor in the usual places)\n"
            "           fix: mise use -g node@20.11.1\n"
            "  ok       mise             2024.5.0\n"
            "  missing  jq               want any        jq is not installed (not on PATH nor in the usual places)\n"
            "           fix: export DEBIAN_FRONTEND=noninteractive; apt-get update -qq && apt-get install -y -qq "
            "--no-install-recommends jq curl ca-certificates xz-utils\n"
            "install it: qvl env apply --role ci\n");
  EXPECT_EQ(Go({"check", "--role", "empty"}, Opts()), 1) << "nothing checked is not ready";
  EXPECT_EQ(out_.str(), "role empty on lab (linux): ready, 0 of 0 in place\n");
}

TEST_F(Env, DryRunPrintsThePlanOnly) {
  // A dry run returns 0 although two tools are missing, because it answers with the plan and not
  // with the state.
  EXPECT_EQ(Go({"apply", "--role", "ci", "-n"}, Opts()), 0);
  // curl is no gap of the role, but the apt step lists it beside jq because mise tools are to be
  // installed and curl is absent.
  EXPECT_TRUE(out_.str().starts_with("qvl env apply --role ci would:\n  apt      jq, curl                 export"))
      << out_.str();
  EXPECT_NE(out_.str().find("\n  mise     node                     mise use -g node@20.11.1\n"), std::string::npos);
  std::lock_guard lock(machine_->mu);
  EXPECT_TRUE(machine_->ran.empty());
}

TEST_F(Env, ApplyRunsTheStepsWritesReceiptsAndChecksAgain) {
  Options o = Opts();
  // Folder r does not exist yet, so the first receipt has to create it.
  o.Receipts = home_.sub("r/receipts.jsonl");
  // The apt step comes first and fails; the mise step must run all the same, which the lines below
  // prove by node being in place.
  EXPECT_EQ(Go({"apply", "--role", "ci"}, o), 1) << "jq is still missing";
  EXPECT_NE(err_.str().find("qvl env: failed: exit status 100\nline 1\nE: no such package\n"), std::string::npos)
      << err_.str();
  EXPECT_TRUE(out_.str().starts_with("role ci on lab (linux): 1 of 3 missing\n")) << out_.str();
  EXPECT_NE(out_.str().find("  ok       node             20.11.1\n"), std::string::npos) << out_.str();
  EXPECT_TRUE(out_.str().ends_with("receipts: " + o.Receipts + "\n")) << out_.str();
  auto lines = base::ReadFile(o.Receipts);
  ASSERT_TRUE(lines);
  const auto rows = base::Split(base::TrimSpace(*lines), "\n");
  ASSERT_EQ(rows.size(), 3u) << *lines;  // jq and curl from the apt step, node from mise
  EXPECT_NE(rows[0].find(R"("what":"jq")"), std::string::npos);
  EXPECT_NE(rows[0].find(R"("ok":false,"error":"exit status 100")"), std::string::npos) << rows[0];
  EXPECT_NE(rows[1].find(R"("what":"curl")"), std::string::npos);
  EXPECT_NE(rows[2].find(R"("what":"node","version":"20.11.1","via":"mise")"), std::string::npos) << rows[2];
  // tookMs directly follows ok, because an empty error leaves no key behind.
  EXPECT_NE(rows[2].find(R"("role":"ci","machine":"lab","ok":true,"tookMs":0})"), std::string::npos) << rows[2];
}

// The repository's manifest and an installer's output are text from
// outside: what the command prints of them shows their control bytes.
TEST_F(Env, TextFromTheRepositoryAndTheInstallersShowsItsControlBytes) {
  ASSERT_TRUE(base::WriteFileAtomic(repo_.sub(".quorvel/env.yaml"),
                                    "roles:\n"
                                    "    \"ci\\e]52;c;aGk=\\a\":\n        summary: \"\\e[2Jruns the tests\"\n"
                                    "        tools:\n            jq: any\n        jobs: [test]\n"));
  // `shown` must appear in the stream that `onErr` picks, with its control bytes spelled out.
  struct Case {
    std::vector<std::string> args;
    int code;
    bool onErr;
    std::string shown;
  };
  // The manifest above writes the control bytes as YAML escapes, while the arguments here carry
  // them raw. Both give the same role name, or the role would not be found.
  const std::vector<Case> cases = {
      {{"roles"}, 0, false, " \\e[2Jruns the tests\n"},
      {{"check", "--role", "desk"}, 2, true, "(roles: ci\\e]52;c;aGk=\\x07)\n"},
      {{"check", "--role", "ci\x1b]52;c;aGk=\a"}, 1, false,
       "role ci\\e]52;c;aGk=\\x07 on lab (linux): 1 of 1 missing\n"},
      {{"apply", "--role", "ci\x1b]52;c;aGk=\a"}, 1, true, "qvl env: failed: exit status 100\nE: \\e[2Jgone\n"},
  };
  for (const Case& c : cases) {
    Options o = Opts();
    // Held as a FakeExec first, because failOutput can no longer be set once Options holds it as a
    // const Executor.
    auto exec = std::make_shared<FakeExec>(machine_);
    exec->failOutput = "E: \x1b[2Jgone\n";
    o.Exec = exec;
    o.Receipts = home_.sub("receipts.jsonl");
    EXPECT_EQ(Go(c.args, std::move(o)), c.code) << c.args[0] << ": " << err_.str();
    const std::string said = c.onErr ? err_.str() : out_.str();
    EXPECT_NE(said.find(c.shown), std::string::npos) << said;
    // Searches both streams, not just the one the case names: no raw ESC or BEL may reach either.
    EXPECT_EQ((out_.str() + err_.str()).find_first_of("\x1b\a"), std::string::npos) << out_.str() << err_.str();
  }
}

}  // namespace
}  // namespace qvl::envcli
