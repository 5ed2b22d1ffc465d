// qvl scan, started as the built program on repositories the test makes.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace {

using qvl::base::Join;

void Put(const std::string& root, const std::string& rel, const std::string& text, mode_t mode = 0644) {
  ASSERT_TRUE(qvl::testutil::WriteFixture(Join(root, rel), text, mode)) << rel;
}

class ScanCli : public ::testing::Test {
 protected:
  // Runs the built qvl with a PATH of the system folders and `bin_` only,
  // so no `claude` of the machine's is found.
  qvl::proc::Output Qvl(std::vector<std::string> args, std::vector<std::string> env = {}) {
    qvl::proc::Command cmd;
    cmd.argv = {qvl::base::BuiltPath("QVL_BIN_DIR") + "/qvl", "scan"};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    std::vector<std::string> all = {"HOME=" + home_.path(), "PATH=" + bin_.path() + ":/usr/bin:/bin",
                                    "TMPDIR=" + tmp_.path()};
    // The caller's variables go after the fixed ones, so a test can add keys or a service address
    // without repeating the base set.
    all.insert(all.end(), env.begin(), env.end());
    cmd.env = std::move(all);
    // The scan starts inside the repository, which is why "." and names such as "README.md" in the
    // arguments refer to it.
    cmd.dir = repo_.path();
    // Longer than the 90 seconds the symbol test gives the scan, so the program's own limit is
    // reached first.
    cmd.timeout = std::chrono::seconds(120);
    return qvl::e2e::RunOrFail(cmd);
  }
  void SetUp() override {
    const std::string& r = repo_.path();
    // A heading and a badge stand before the first real sentence. The description in the report
    // must skip both and take the sentence.
    Put(r, "README.md", "# m\n\n![badge](x)\n\nA small module that stores values for the web page.\n");
    Put(r, "go.mod", "module example.com/m\n\ngo 1.19\n");
    Put(r, "main.go", "package main\n\nimport \"example.com/m/store\"\n\nfunc main() { store.Get() }\n");
    Put(r, "store/store.go", "package store\n\nimport \"net/http\"\n\nfunc Get() int { http.Get(\"x\"); return 1 }\n");
    Put(r, "web/package.json", R"({"name":"web","scripts":{"dev":"vite","build":"vite build"}})");
    Put(r, "web/app.ts", "const r = fetch('/x')\n");
    // Its "hidden" script must not turn up among the actions, which shows that installed
    // dependencies aren't surveyed.
    Put(r, "node_modules/dep/package.json", R"({"scripts":{"hidden":"x"}})");
  }
  qvl::testutil::TempDir home_{"scan-cli-home-"};
  qvl::testutil::TempDir repo_{"scan-cli-repo-"};
  qvl::testutil::TempDir tmp_{"scan-cli-tmp-"};
  qvl::testutil::TempDir bin_{"scan-cli-bin-"};
};

TEST_F(ScanCli, UsageAndChecks) {
  // An empty err_starts means the exact first words don't matter, but the usage text must then
  // appear somewhere in the errors.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err_starts;
  };
  const std::string usage = "qvl scan <path> — read somebody else's repository as a map of blocks\n";
  // Code 2 stands for wrong arguments and 1 for a path that isn't a folder. "--depth deep
  // /nowhere" has both faults and gives 2, so the arguments are checked before the path is looked
  // at.
  const std::vector<Case> cases = {
      {{}, 2, usage},
      {{".", "other"}, 2, usage},
      {{"--depth"}, 2, ""},
      {{"--bogus", "."}, 2, ""},
      {{"--budget", "x", "."}, 2, ""},
      {{"--depth", "deep", "/nowhere"}, 2, "scan: unknown depth \"deep\" — use pkg, file or sym\n"},
      {{".", "--format=yaml"}, 2, "scan: unknown format \"yaml\" — use md, json or text\n"},
      {{"README.md"}, 1, "scan: not a directory: " + Join(repo_.path(), "README.md") + "\n"},
      {{"missing"}, 1, "scan: not a directory: " + Join(repo_.path(), "missing") + "\n"},
  };
  for (const auto& c : cases) {
    auto out = Qvl(c.args);
    EXPECT_EQ(out.exit_code, c.code) << (c.args.empty() ? "" : c.args[0]) << out.err;
    // rfind with position 0 can match only at the start, which makes this a prefix test. An empty
    // prefix passes, hence the extra check below.
    EXPECT_EQ(out.err.rfind(c.err_starts, 0), 0u) << out.err;
    EXPECT_TRUE(out.out.empty()) << out.out;
    if (c.code == 2 && c.err_starts.empty()) EXPECT_NE(out.err.find(usage), std::string::npos) << out.err;
  }
}

// Flags are accepted after the path, with one dash or two, and with the value either joined by "="
// or given as the next argument.
TEST_F(ScanCli, PackageDepthAsJsonWithFlagsAfterThePath) {
  auto out = Qvl({".", "--depth", "pkg", "-format", "json", "--budget=0"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  auto doc = qvl::base::Unmarshal(out.out);
  ASSERT_TRUE(doc) << out.out;
  // The path was given as "." but the report names the folder in full.
  EXPECT_EQ((*doc)["root"].as_string(), repo_.path());
  EXPECT_EQ((*doc)["depth"].as_string(), "pkg");
  EXPECT_EQ((*doc)["about"]["says"].as_string(), "A small module that stores values for the web page.");
  EXPECT_EQ((*doc)["about"]["from"].as_string(), "README.md");
  std::vector<std::string> cmds;
  for (const auto& a : (*doc)["actions"].as_array()) cmds.push_back(a["cmd"].as_string() + "@" + a["dir"].as_string());
  // Each action is written as command@folder. The list is compared in the order given, where
  // "build" comes before "dev" although package.json has them the other way round.
  EXPECT_EQ(cmds, (std::vector<std::string>{"go build ./...@.", "go test ./...@.", "npm run build@web",
                                            "npm run dev@web"}));
  EXPECT_TRUE((*doc)["outwardRead"].as_bool());
  for (const auto& n : (*doc)["map"]["nodes"].as_array()) EXPECT_EQ(n["level"].as_string(), "pkg");
  // Without anything to say the key is left out, not sent as an empty list.
  EXPECT_FALSE((*doc).contains("notes")) << out.out;
  EXPECT_GT((*doc)["tokens"]["map"].as_int(), 0);
}

TEST_F(ScanCli, FileDepthMarkdownAndTextAfterDoubleDash) {
  Put(repo_.path(), "-odd-name/go.mod", "module odd\n");
  Put(repo_.path(), "-odd-name/odd.go", "package odd\n");
  // The folder's name begins with a dash, so only the "--" before it keeps it from being read as a
  // flag.
  auto md = Qvl({"--depth=file", "--", "-odd-name"});
  ASSERT_EQ(md.exit_code, 0) << md.err;
  EXPECT_EQ(md.out.rfind("# -odd-name — repository map\n\n1 packages · 1 files · 0 symbols · languages: go\n", 0), 0u)
      << md.out;
  // Paths are relative to the scanned folder, so its own package is labelled as the root and the
  // file is plain `odd.go`.
  EXPECT_NE(md.out.find("\n## Packages\n\n### (repository root) · go · 1 files · unmapped\n\n- `odd.go`\n"),
            std::string::npos)
      << md.out;
  // No depth is given here, and the files are still listed, so the default goes deeper than
  // packages.
  auto whole = Qvl({"."});
  ASSERT_EQ(whole.exit_code, 0) << whole.err;
  EXPECT_NE(whole.out.find("\n## Run it\n"), std::string::npos);
  EXPECT_NE(whole.out.find("- `main.go`"), std::string::npos) << whole.out;
  auto text = Qvl({".", "--format", "text", "--depth", "pkg"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_NE(text.out.find("unmapped  pkg        pkg:"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(" unmapped · 0 kernel blocks\n"), std::string::npos) << text.out;
}

TEST_F(ScanCli, DecisionsProveNodesAndCountAsKernelBlocks) {
  // Two decisions name packages the scan finds. The third names a symbol in a file that doesn't
  // exist and must be reported as an orphan, without failing the scan.
  Put(repo_.path(), ".quorvel/import.yaml",
      "version: 1\n"
      "decisions:\n"
      "  - {node: pkg:go:., side: pure, why: no I/O of its own}\n"
      "  - {node: pkg:ts:web, side: effect, by: ana}\n"
      "  - {node: sym:gone.go#Old, side: pure}\n");
  auto js = Qvl({".", "--depth", "pkg", "--format", "json"});
  ASSERT_EQ(js.exit_code, 0) << js.err;
  auto doc = qvl::base::Unmarshal(js.out);
  ASSERT_TRUE(doc) << js.out;
  const auto& map = (*doc)["map"];
  // The repository has two package nodes: the Go module, with the store folder inside it, and the
  // web package.
  EXPECT_EQ(map["progress"]["total"].as_int(), 2) << js.out;
  EXPECT_EQ(map["progress"]["mapped"].as_int(), 2) << js.out;
  EXPECT_EQ(map["progress"]["unmapped"].as_int(), 0);
  std::map<std::string, std::string> status;
  for (const auto& n : map["nodes"].as_array()) status[n["id"].as_string()] = n["status"].as_string();
  // Comparing the whole map also rules out further nodes, such as one for node_modules.
  EXPECT_EQ(status, (std::map<std::string, std::string>{{"pkg:go:.", "pure"}, {"pkg:ts:web", "effect"}}));
  ASSERT_EQ(map["orphans"].as_array().size(), 1u) << js.out;
  EXPECT_EQ(map["orphans"][0]["Node"].as_string(), "sym:gone.go#Old");
  const auto& blocks = (*doc)["blocks"];
  // The id is built from the last part of the repository's path, which differs from run to run.
  EXPECT_EQ(blocks["id"].as_string(), "import:" + qvl::base::Base(repo_.path()));
  EXPECT_EQ(blocks["root"].as_string(), "pkg:go:.");
  ASSERT_EQ(blocks["blocks"].as_array().size(), 2u) << js.out;
  EXPECT_EQ(blocks["blocks"][1]["side"].as_string(), "effect");
  // A decision that gives no cost still yields a block, with a note saying so.
  EXPECT_EQ(blocks["blocks"][1]["cost"]["notes"].as_string(), "imported: cost not declared");
  // The survey is saved beside the decisions, without their verdicts.
  auto saved = qvl::base::ReadFile(Join(repo_.path(), ".quorvel/map.json"));
  ASSERT_TRUE(saved);
  auto stored = qvl::base::Unmarshal(*saved);
  ASSERT_TRUE(stored) << *saved;
  ASSERT_EQ((*stored)["nodes"].as_array().size(), 2u) << *saved;
  // The same node is "pure" in the report above. Keeping verdicts out of the saved map leaves the
  // decisions file as the one place that holds them.
  EXPECT_EQ((*stored)["nodes"][0]["status"].as_string(), "unmapped");
  auto md = Qvl({".", "--depth", "pkg"});
  ASSERT_EQ(md.exit_code, 0) << md.err;
  // Markdown splits the count by side, 1 pure and 1 effect making 2 proven, while the text form
  // below gives only the total.
  EXPECT_NE(md.out.find("\ndepth `pkg` · 2 proven (1 pure, 1 effect) · 0 unproven\n"), std::string::npos) << md.out;
  auto text = Qvl({".", "--depth", "pkg", "--format", "text"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_NE(text.out.find("\n2 nodes: 2 mapped, 0 unmapped · 2 kernel blocks\n"), std::string::npos) << text.out;
  // A decisions file that says something other than pure or effect stops
  // the scan with the file's path, rather than mapping past it.
  Put(repo_.path(), ".quorvel/import.yaml", "decisions: [{node: pkg:go:., side: maybe}]\n");
  auto bad = Qvl({".", "--depth", "pkg"});
  EXPECT_EQ(bad.exit_code, 1);
  // Decisions are counted from 0, and the message names the node and the rejected value, so the
  // entry can be found in the file.
  EXPECT_NE(bad.err.find(Join(repo_.path(), ".quorvel/import.yaml") + ": decision 0 (pkg:go:.): side \"maybe\""),
            std::string::npos)
      << bad.err;
}

TEST_F(ScanCli, SymbolDepthThroughARealLanguageServer) {
  // A failed lookup and an empty result are treated alike, and the test is skipped on machines
  // without the server.
  if (qvl::proc::LookPath("gopls").value_or("").empty()) GTEST_SKIP() << "gopls is not installed";
  auto out = Qvl({".", "--depth", "sym", "--timeout", "90s"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_NE(out.out.find("symbols"), std::string::npos);
  // The space before the 0 matters: without it, a count such as "10 symbols" would match too.
  EXPECT_EQ(out.out.find(" 0 symbols "), std::string::npos) << out.out;
  EXPECT_EQ(out.out.find("rerun with `--depth sym`"), std::string::npos);
}

TEST_F(ScanCli, GroupWithNothingToAnswerEndsTheNotes) {
  auto out = Qvl({".", "--group", "--format", "json"}, {"QUORVEL_LLM_KEY=", "ANTHROPIC_API_KEY="});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  auto doc = qvl::base::Unmarshal(out.out);
  ASSERT_TRUE(doc);
  const auto& notes = (*doc)["notes"].as_array();
  ASSERT_FALSE(notes.empty()) << out.out;
  // Only the last note is compared, as others may come before it.
  EXPECT_EQ(notes.back().as_string(),
            "naming is off: nothing here can answer — install the `claude` agent and sign in, or put your own API key "
            "in QUORVEL_LLM_KEY");
  auto md = Qvl({".", "--group", "--depth", "pkg"});
  ASSERT_EQ(md.exit_code, 0);
  const size_t footer = md.out.rfind("\n---\n");
  ASSERT_NE(footer, std::string::npos);
  EXPECT_NE(md.out.find("- naming is off: nothing here can answer"), std::string::npos);
  // The estimate counts the note: the footer's figure is the map's length with it.
  auto js = Qvl({".", "--group", "--depth", "pkg", "--format", "json"});
  auto d2 = qvl::base::Unmarshal(js.out);
  ASSERT_TRUE(d2);
  // Taken from the JSON run and then looked for in the markdown footer, so both forms must report
  // the same figure.
  const int64_t tokens = (*d2)["tokens"]["map"].as_int();
  EXPECT_NE(md.out.find("map ≈ " + std::to_string(tokens) + " tokens"), std::string::npos) << md.out;
  // The size of the whole markdown output in bytes. Adding 3 before dividing by 4 rounds up: 401
  // bytes give 404 / 4 = 101, and an estimate from 99 to 103 would pass.
  const int64_t without = static_cast<int64_t>(md.out.size());
  EXPECT_LE(tokens, (without + 3) / 4 + 2);
  EXPECT_GE(tokens, (without + 3) / 4 - 2);
}

TEST_F(ScanCli, GroupThroughAStandInClaude) {
  Put(bin_.path(), "claude",
      "#!/bin/sh\ncat >/dev/null\necho '[{\"name\":\"Everything\",\"does\":\"all of it\",\"packages\":"
      "[\".\",\"web\"]}]'\n",
      0755);
  auto out = Qvl({".", "--group", "--depth", "pkg"}, {"QUORVEL_LLM_KEY=", "ANTHROPIC_API_KEY="});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_NE(out.err.find("scan: grouping through the claude subscription on this machine\n"), std::string::npos)
      << out.err;
  // The names from the model's answer become a heading, a sentence and a comma-separated list of
  // packages.
  EXPECT_NE(out.out.find("### Everything\nall of it\npackages: ., web\n"), std::string::npos) << out.out;
}

TEST_F(ScanCli, GroupWithAKeyAgainstTheMessagesAPI) {
  // The handler runs while the test waits for the child process and captures these by reference.
  // They are declared before the host, so they outlive it.
  std::mutex mu;
  std::string seen_key;
  qvl::e2e::LoopbackHost host;
  (void)host.mux().Handle("POST /v1/messages", [&](qvl::net::ResponseWriter& w, qvl::net::Request& r) {
    {
      // The lock covers just the assignment and is released before the answer is written.
      std::lock_guard lock(mu);
      seen_key = r.Header().Get("x-api-key");
    }
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(R"({"content":[{"type":"text","text":"[{\"name\":\"Front\",\"does\":\"the page\",)"
                  R"(\"packages\":[\"web\",\"nope\"]}]"}]})");
  });
  host.Start();
  auto out = Qvl({".", "--group", "--key", "sk-secret-123", "--depth", "pkg", "--format", "json"},
                 {"ANTHROPIC_BASE_URL=" + host.url()});
  // Checked first, since a failed scan would make the absence of the key in the output
  // meaningless.
  ASSERT_EQ(out.exit_code, 0) << out.err;
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen_key, "sk-secret-123");
  }
  // The key was given on the command line and must not be echoed in the report or in the errors.
  EXPECT_EQ(out.out.find("sk-secret-123"), std::string::npos);
  EXPECT_EQ(out.err.find("sk-secret-123"), std::string::npos);
  auto doc = qvl::base::Unmarshal(out.out);
  ASSERT_TRUE(doc);
  ASSERT_EQ((*doc)["groups"].as_array().size(), 1u) << out.out;
  // The answer named "web" and "nope". The repository has no package called "nope", so it is
  // dropped and one of the two remains.
  EXPECT_EQ((*doc)["groups"].as_array()[0]["packages"].as_array().size(), 1u);
}

TEST_F(ScanCli, OpenWritesTheReportWithoutATerminal) {
  // A planted link at the report's name is replaced, never written through.
  Put(tmp_.path(), "victim", "keep");
  // The link points at a file with known content. Writing through it would change "keep", which is
  // read back below.
  ASSERT_EQ(::symlink(Join(tmp_.path(), "victim").c_str(), Join(tmp_.path(), "qvl-scan.html").c_str()), 0);
  // Leaves a marker beside itself when started, as $0 is its own path. That makes a call visible
  // even though the scan wouldn't report it.
  Put(bin_.path(), "xdg-open", "#!/bin/sh\ntouch \"$0.ran\"\n", 0755);
  auto out = Qvl({".", "--open", "--depth", "pkg"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  const std::string report = Join(tmp_.path(), "qvl-scan.html");
  // The whole error output is compared, so any further message fails the test.
  EXPECT_EQ(out.err, "scan: wrote " + report + "\n");
  auto html = qvl::base::ReadFile(report);
  ASSERT_TRUE(html);
  EXPECT_NE(html->find(R"(<script type="application/json" id="scan-data">{"root":)"), std::string::npos);
  EXPECT_EQ(*qvl::base::ReadFile(Join(tmp_.path(), "victim")), "keep");
  // Lstat looks at the name itself and doesn't follow links, so the mode is that of the new
  // report: readable and writable by its owner only.
  auto st = qvl::base::Lstat(report);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->mode, 0600u);
  EXPECT_FALSE(qvl::base::Exists(Join(bin_.path(), "xdg-open.ran")));  // output is a pipe: nothing opened
}

}  // namespace
