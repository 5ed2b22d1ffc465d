// The experiments feature behind the runner's guard and workspace lookup,
// over a port whose runs are real script runs of a stand-in Bun (a shell
// script that hands `bun run` to node) and whose approvals the test sets.
#include "features/experiments/runner/experiments.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "features/experiments/runner/test_support.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/server.hpp"
#include "platform/net/test_support.hpp"
#include "platform/proc/proc.hpp"
#include "platform/runnerkit/test_host.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/features/featurehost/test_support.hpp"
#include "runner/internal/workspaces/scriptruns/scriptruns.hpp"

// Exercises the pure helpers directly (folder names, templates, listing, run plans, Bun lookup and
// unpacking), then drives the HTTP routes and the Bun install end to end. Route tests build a Lab,
// which mounts the feature on a mux over temporary folders and a FakePort. A test sets the port's
// verdict, sends a request with Do, then reads back what the port recorded: effects asked for, the
// environment of the last run and the cancelled ids. Runs and installs finish after their request
// has been answered, so tests poll the output or install route until the state settles. The fuzz
// entry point declared here is replayed over its stored corpus by one test.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::features::experiments {
namespace {

using base::Json;
using namespace featurehost::test_support;
using namespace std::chrono_literals;

// Has to return void because it uses ASSERT_TRUE, which on failure leaves this helper but not the
// test that called it. The closing chmod makes the bits exact whatever the process umask is, and
// the tests that tell executable files from plain ones depend on that.
void writeFile(const std::string& path, std::string_view data, mode_t mode = 0644) {
  ASSERT_TRUE(base::MkdirAll(base::Dir(path), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(path, data, mode));
  ASSERT_TRUE(base::Chmod(path, mode));
}

// ---- the pure parts ----

TEST(FolderName, NamesAndTheirRefusals) {
  const std::string pattern = "use letters, digits, dashes and dots, up to 64, starting with a letter or digit";
  struct Case {
    // An empty `err` means the name is accepted and must come out as `want`; otherwise `err` is
    // the whole refusal sentence.
    std::string typed, want, err;
  };
  // The pairs mark the edges: 64 letters pass and 65 do not, and the two spaces of "My  Demo"
  // become one dash. "a..b" is refused although each of its characters is allowed by itself. A
  // blank name gets its own sentence, while the accented letter, two bytes in UTF-8, gets the
  // general one.
  const Case cases[] = {
      {"   ", "", "give the experiment a name"},
      {"My  Demo", "my-demo", ""},
      {"snake_case.v2", "snake_case.v2", ""},
      {"-dash", "", pattern},
      {".dot", "", pattern},
      {"a..b", "", pattern},
      {std::string(65, 'a'), "", pattern},
      {std::string(64, 'a'), std::string(64, 'a'), ""},
      {"caf\xC3\xA9", "", pattern},
      {"a/b", "", pattern},
  };
  for (const Case& c : cases) {
    auto got = FolderName(c.typed);
    if (c.err.empty()) {
      // ASSERT rather than EXPECT, so that a refused name ends the test before `*got` is read from
      // an error.
      ASSERT_TRUE(got) << c.typed;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.typed;
      EXPECT_EQ(got.error().Message(), c.err) << c.typed;
    }
  }
}

TEST(Templates, LookupAndFiles) {
  EXPECT_EQ(TemplateByID("")->ID, "ts-script");
  EXPECT_EQ(TemplateByID("  ")->ID, "ts-script");
  EXPECT_EQ(TemplateByID("web-app")->ID, "web-app");
  EXPECT_EQ(TemplateByID("WEB-APP"), nullptr);
  // Blank ids fall back to the default, but an id with text is not trimmed first: one leading
  // space is enough to make it unknown.
  EXPECT_EQ(TemplateByID(" web-app"), nullptr);
  ASSERT_EQ(Templates().size(), 3u);
  EXPECT_EQ(Templates()[0].ID, "empty");

  // Files is an ordered map, so the keys come out in byte order whatever order a template adds
  // them in. That puts ".gitignore" first and "README.md" before "package.json", as capitals sort
  // below small letters.
  auto keys = [](const Files& f) {
    std::vector<std::string> out;
    for (const auto& [k, _] : f) out.push_back(k);
    return out;
  };
  const Files web = TemplateByID("web-app")->Make("demo");
  EXPECT_EQ(keys(web), (std::vector<std::string>{".gitignore", "README.md", "package.json", "public/app.js",
                                                 "public/index.html", "public/style.css", "src/server.ts",
                                                 "tsconfig.json"}));
  EXPECT_EQ(web.at(".gitignore"), "node_modules/\ndist/\n.DS_Store\n");
  auto pkg = base::Unmarshal(web.at("package.json"));
  ASSERT_TRUE(pkg);
  std::vector<std::string> order;
  // Json objects keep their members in the order of the text rather than sorting them, as the id,
  // name, cmd order of a run's answer shows. This loop therefore checks the order in which
  // package.json was really written.
  for (const auto& [k, _] : pkg->as_object()) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"module", "name", "private", "quorvel", "scripts", "type"}));
  EXPECT_TRUE((*pkg)["quorvel"]["preview"].as_bool());
  EXPECT_EQ((*pkg)["scripts"]["start"].as_string(), "bun run src/server.ts");
  EXPECT_TRUE(base::HasSuffix(web.at("package.json"), "}\n"));
  EXPECT_TRUE(base::HasPrefix(web.at("README.md"), "# demo\n\nA small web app"));

  const Files empty = TemplateByID("empty")->Make("x");
  EXPECT_EQ(keys(empty), (std::vector<std::string>{".gitignore", "README.md"}));
  EXPECT_EQ(empty.at("README.md"), "# x\n\nA repository made on the Quorvel canvas.\n");
  auto script_pkg = base::Unmarshal(TemplateByID("ts-script")->Make("x").at("package.json"));
  ASSERT_TRUE(script_pkg);
  // The "quorvel" member is what marks a project as a web app, so a script's package.json must not
  // carry it at all.
  EXPECT_EQ(script_pkg->find("quorvel"), nullptr);
}

TEST(ListFiles, SkipsBuildFoldersAndCutsAtTheMaximum) {
  TempDir t;
  writeFile(t.path() + "/.gitignore", "x");
  writeFile(t.path() + "/node_modules/a/b.js", "x");
  writeFile(t.path() + "/dist/out.js", "x");
  writeFile(t.path() + "/.turbo/c", "x");
  writeFile(t.path() + "/.git/HEAD", "x");
  // Skipping goes by a folder's whole name: this file begins with "dist" and is still listed,
  // while the node_modules two levels down in the next line is left out.
  writeFile(t.path() + "/src/dist.ts", "x");
  writeFile(t.path() + "/src/lib/node_modules/y.js", "x");
  // The link is listed as an entry of its own. If it were followed, paths from /etc would show up
  // in the result.
  ASSERT_EQ(::symlink("/etc", (t.path() + "/link").c_str()), 0);
  auto got = listFiles(t.path(), 300);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->files, (std::vector<std::string>{".gitignore", "link", "src/dist.ts"}));
  EXPECT_FALSE(got->more);

  TempDir many;
  // The names f000 to f299 make exactly 300 files, so the list is full and `more` must still be
  // false.
  for (int i = 0; i < 300; ++i) writeFile(fmt::format("{}/f{:03}", many.path(), i), "x");
  auto exact = listFiles(many.path(), 300);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->files.size(), 300u);
  EXPECT_FALSE(exact->more);
  // "g" sorts after "f299" and becomes the 301st path: it is not returned, but it turns `more` on.
  writeFile(many.path() + "/g", "x");
  auto over = listFiles(many.path(), 300);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->files.size(), 300u);
  EXPECT_TRUE(over->more);
}

TEST(PlanRun, EntriesInstallsAndCommands) {
  TempDir t;
  const std::string d = t.path();
  // With no package.json the plan falls back to a conventional entry file and leaves the hash
  // empty.
  writeFile(d + "/index.ts", "x");
  auto only = PlanRun(d);
  ASSERT_TRUE(only);
  EXPECT_EQ(only->Entry, "index.ts");
  EXPECT_EQ(only->Command("/b/bun"), (std::pair<std::string, std::string>{"/b/bun run index.ts", "bun run index.ts"}));
  EXPECT_TRUE(only->Hash.empty());

  writeFile(d + "/src/index.ts", "x");
  writeFile(d + "/x.ts", "x");
  // Both named entries point outside the folder, one by an absolute path and one through "..".
  // They are passed over without an error, and src/index.ts is taken ahead of the index.ts that
  // also exists.
  writeFile(d + "/package.json", R"({"module":"/abs.ts","main":"../x.ts"})");
  auto passed = PlanRun(d);
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->Entry, "src/index.ts");
  EXPECT_FALSE(passed->Install);

  // Dependencies without a marker: install first.
  const std::string pkg = R"({"main":"x.ts","dependencies":{"left-pad":"1"}})";
  writeFile(d + "/package.json", pkg);
  auto install = PlanRun(d);
  ASSERT_TRUE(install);
  EXPECT_TRUE(install->Install);
  // The hash covers the exact bytes of package.json, so a change of white space alone would count
  // as a new set of dependencies.
  EXPECT_EQ(install->Hash, base::Sha256Hex(pkg));
  const auto [cmd, shown] = install->Command("/my tools/bun");
  // The parts are joined with &&, so the marker line is printed after a successful install and the
  // program starts only then. The path to Bun is quoted because of its space. The form shown to
  // the person leaves out both the path and the echo.
  EXPECT_EQ(cmd, "\"/my tools/bun\" install && echo quorvel: dependencies ready && \"/my tools/bun\" run x.ts");
  EXPECT_EQ(shown, "bun install && bun run x.ts");
  // A file name never adds to the command.
  Plan odd{.Entry = "src/$(touch x); 'a'.ts", .Web = false, .Install = false, .Hash = ""};
  // Single quotes keep the shell from expanding `$(...)` or ending the command at `;`. An
  // apostrophe cannot stand inside them, so it is written as `'\''`: close the quote, add an
  // escaped apostrophe, open it again. The shown form stays unquoted because it is text for the
  // person and not what the shell gets.
  EXPECT_EQ(odd.Command("/b/it's/bun"),
            (std::pair<std::string, std::string>{R"('/b/it'\''s/bun' run 'src/$(touch x); '\''a'\''.ts')",
                                                 "bun run src/$(touch x); 'a'.ts"}));
  // Through a real shell the name arrives as one word and runs nothing.
  auto echoed = proc::Run(Context::Background(),
                          proc::Command{.argv = {"/bin/sh", "-c", odd.Command("/bin/echo").first}, .dir = d});
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->out, "run src/$(touch x); 'a'.ts\n");
  // Had the shell run the `touch x` inside the name, the file would be here, since the command ran
  // in this folder.
  EXPECT_FALSE(base::Exists(d + "/x"));
  // With the marker holding the hash: no install.
  writeFile(d + "/node_modules/.quorvel-installed", install->Hash + "\n");
  auto ready = PlanRun(d);
  ASSERT_TRUE(ready);
  EXPECT_FALSE(ready->Install);
  // Without dependencies never.
  writeFile(d + "/package.json", R"({"main":"x.ts","devDependencies":{}})");
  EXPECT_FALSE(PlanRun(d)->Install);

  writeFile(d + "/package.json", "{not json");
  // src/index.ts still exists at this point, so a broken package.json is an error of its own and
  // does not lead to the fallback entries.
  EXPECT_EQ(PlanRun(d).error().Message(), "package.json is not valid JSON");

  TempDir none;
  ASSERT_TRUE(base::MkdirAll(none.path() + "/src/index.ts"));  // a folder is no entry
  EXPECT_EQ(PlanRun(none.path()).error().Message(), "there is no file to run: add src/index.ts");
}

// Folder names are compared as bytes and not as version numbers, so a change to numeric ordering
// would alter which Bun gets picked here.
TEST(ManagedBun, PicksByDescendingNameAndSkipsStagingAndPlainFiles) {
  TempDir t;
  const std::string h = t.path();
  EXPECT_EQ(managedBun(h + "/missing"), "");
  writeFile(h + "/1.10.0/bun", "#!/bin/sh\n", 0755);
  writeFile(h + "/1.4.4/bun", "#!/bin/sh\n", 0755);
  writeFile(h + "/1.9.9.staging/bun", "#!/bin/sh\n", 0755);
  writeFile(h + "/1.5.0/bun", "not executable", 0644);
  // From the top in descending order: 1.9.9.staging is passed over as a staging folder, 1.5.0
  // because its file has no execute bit, and 1.4.4 wins. 1.10.0 comes last because '1' sorts below
  // '4' in the second part.
  EXPECT_EQ(managedBun(h), h + "/1.4.4/bun");
  ASSERT_TRUE(base::Remove(h + "/1.4.4/bun"));
  // The folder 1.4.4 is still there but holds no program now, so the search moves on to the next
  // name.
  EXPECT_EQ(managedBun(h), h + "/1.10.0/bun");
}

// A zip of `files` (relative path to content; a path ending in "/" is a
// folder) made with the zip program.
std::string makeZip(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& files) {
  const std::string src = dir + "/src";
  // The zip program has to be on the PATH. It runs inside `src`, which makes the entry names
  // relative, and the archive is written next to that folder so that it does not take itself in.
  std::vector<std::string> argv = {"zip", "-q", "-r", dir + "/a.zip"};
  for (const auto& [path, data] : files) {
    if (path.ends_with("/")) {
      // EXPECT is used here because ASSERT cannot be used in a function that returns a value.
      EXPECT_TRUE(base::MkdirAll(src + "/" + path));
    } else {
      writeFile(src + "/" + path, data, 0755);
    }
    argv.push_back(path);
  }
  auto run = proc::Run(Context::Background(), proc::Command{.argv = argv, .dir = src});
  // If zip could not be started, `run` is an error; testing it first avoids reading an exit code
  // that is not there.
  EXPECT_TRUE(run && run->exit_code == 0);
  (void)base::RemoveAll(src);
  return dir + "/a.zip";
}

TEST(UnpackBun, TakesTheProgramAtTheTopOrOneFolderDown) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::string err;  // empty: "BUN" is unpacked
  };
  // The program counts at the top or one folder down. Two folders down is too deep, and a folder
  // that is itself called "bun" must not be taken for the program.
  const Case cases[] = {
      {{{"bun", "BUN"}}, ""},
      {{{"bun-linux-x64/", ""}, {"bun-linux-x64/bun", "BUN"}}, ""},
      {{{"a/b/bun", "BUN"}}, "the Bun archive holds no bun program"},
      {{{"bun/", ""}, {"bun/readme", "x"}}, "the Bun archive holds no bun program"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh folder, so an "out" left by an earlier case cannot make a later one
    // pass.
    TempDir t;
    const std::string zip = makeZip(t.path(), c.files);
    auto un = unpackBun(zip, t.path() + "/out");
    if (c.err.empty()) {
      ASSERT_TRUE(un) << un.error().Message();
      EXPECT_EQ(*base::ReadFile(t.path() + "/out"), "BUN");
      // The mask drops the file type bits and leaves the permissions to compare.
      EXPECT_EQ(base::Stat(t.path() + "/out")->mode & 0777, 0755u);
    } else {
      ASSERT_FALSE(un);
      EXPECT_EQ(un.error().Message(), c.err);
    }
  }
  TempDir t;
  writeFile(t.path() + "/junk.zip", "not a zip at all");
  EXPECT_FALSE(unpackBun(t.path() + "/junk.zip", t.path() + "/out"));
}

// Runs the stored fuzz inputs as an ordinary test, so the corpus is checked without a fuzzing
// build.
TEST(FilesFuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/files", LLVMFuzzerTestOneInput); }

// ---- the routes ----

// The port: a real registry of script runs, projects made as folders under
// the root with a link from the workspaces root, and the verdict the test
// sets.
class FakePort final : public Port {
 public:
  explicit FakePort(std::string workspaces) : workspaces_(std::move(workspaces)) {}

  // Guards the records below that are written while a port method is being called. The feature's
  // keep-alive task can call RunCancel from another thread while the test is reading them.
  std::mutex mu;
  // What Gate answers until a test sets another verdict; the default lets everything through.
  featurehost::Verdict verdict{.Outcome = "allow", .Rule = "", .Reason = "", .Ask = std::nullopt};
  // Makes Gate return an error in place of a verdict, to play an approvals book that does not
  // answer.
  bool gate_fails = false;
  std::vector<featurehost::Effect> effects;
  std::vector<std::string> cancelled;
  std::condition_variable cancelled_cv;  // told of each cancel
  // The environment of the latest RunStart: empty for a script, with PORT for a web app.
  std::map<std::string, std::string> last_env;
  scriptruns::Registry runs;

  Result<featurehost::Created> Create(const Context&, std::string_view parent, std::string_view name,
                                      const Files& files) override {
    const std::string dir = std::string(parent) + "/" + std::string(name);
    // The word "taken" is the signal WriteErr looks for to answer 409, so the two have to change
    // together.
    if (base::Exists(dir)) return Fail(Error("taken"));
    for (const auto& [rel, data] : files) writeFile(dir + "/" + rel, data);
    // The real folder lies under the experiments root and the workspaces root gets a link of the
    // same name. That is how the workspace lookup finds the experiment by its id while its
    // resolved path stays inside the experiments root.
    if (::symlink(dir.c_str(), (workspaces_ + "/" + std::string(name)).c_str()) != 0) return Fail(Error("link"));
    return featurehost::Created{.ID = std::string(name), .Path = dir, .Branch = "main", .Commit = "abc1234"};
  }
  Result<featurehost::Verdict> Gate(const featurehost::Effect& e) override {
    std::lock_guard lock(mu);
    // Recorded ahead of the failure check, so `effects` also holds requests that got no verdict.
    effects.push_back(e);
    if (gate_fails) return Fail(Error("book closed"));
    return verdict;
  }
  Result<Json> RunStart(const std::string& folder, std::string_view name, std::string_view cmd,
                        const std::map<std::string, std::string>& env, bool unbounded) override {
    {
      // The lock covers the copy alone and is released before the registry starts a process, so a
      // slow start does not hold up Gate or RunCancel.
      std::lock_guard lock(mu);
      last_env = env;
    }
    Json vars = Json::object();
    for (const auto& [k, v] : env) vars[k] = v;
    // The port's `unbounded` flag turns into -1 for the registry's last argument and a bounded run
    // passes 0. The result holds either the run or a DoorError, whose message becomes the port's
    // own error.
    auto got = runs.Start(folder, name, cmd, "", vars, unbounded ? -1 : 0);
    if (auto* e = std::get_if<runnerkit::DoorError>(&got)) return Fail(Error(e->message));
    return scriptruns::ToJSON(std::get<scriptruns::ScriptRun>(got));
  }
  // The id is recorded even if the registry no longer knows the run, because its answer is ignored
  // and the cancel reports success. A test can therefore check what the feature asked for apart
  // from how the process ended.
  Result<> RunCancel(std::string_view id) override {
    {
      std::lock_guard lock(mu);
      cancelled.emplace_back(id);
    }
    // Sent after the lock is released, so a woken test can take the mutex at once.
    cancelled_cv.notify_all();
    (void)runs.Cancel(id);
    return Ok();
  }
  void WriteErr(net::ResponseWriter& w, const Error& err) override {
    // Create's "taken" is the one error with an answer of its own; the rest become a 500 that
    // carries the message.
    if (err.Message() == "taken") {
      (void)runnerkit::WriteErr(w, 409, "folder_exists", "an experiment with this name already exists");
      return;
    }
    (void)runnerkit::WriteErr(w, 500, "internal", err.Message());
  }
  std::pair<std::string, bool> RunFollow(const Context& ctx, std::string_view id,
                                         const featurehost::Lines& on_lines) override {
    return runs.Follow(ctx, id, on_lines);
  }

 private:
  std::string workspaces_;
};

using experiments::testing::kStandInBun;

// One mounted feature with its own folders: `ws` for the workspace links, `root` for the
// experiments and `tools` for the managed Bun. The three paths are built from `t`, so `t` has to
// stay declared first.
struct Lab {
  TempDir t;
  std::string ws = t.path() + "/ws";
  std::string root = t.path() + "/exp";
  std::string tools = t.path() + "/tools";
  std::shared_ptr<FakePort> port;
  std::unique_ptr<server::Server> srv;
  std::shared_ptr<featurehost::Server> adapter;
  std::shared_ptr<runnerkit::Host> host;
  net::Mux mux;

  // By default a Bun is installed, no release is given and the keep-alive times are long enough
  // not to disturb a test. Passing false with a package gives a machine that can download Bun;
  // false alone gives one that cannot.
  explicit Lab(bool with_bun = true, std::optional<BunPackage> pkg = std::nullopt,
               std::chrono::milliseconds keep_every = 30s, std::chrono::milliseconds keep_for = 180s) {
    EXPECT_TRUE(base::MkdirAll(ws));
    // This is the layout managedBun searches: a folder named for the version with an executable
    // `bun` in it.
    if (with_bun) writeFile(tools + "/bun/1.4.4/bun", kStandInBun, 0755);
    port = std::make_shared<FakePort>(ws);
    srv = server::NewServer(workspace::Manager{.Root = ws}, std::string(kToken), {}, nullptr, {});
    adapter = featurehost::ServerOf(*srv);
    host = featurehost::NewHost(*adapter);
    auto f = New(Config{.port = port, .root = root, .tools = tools, .bun_package = std::move(pkg),
                        .keep_every = keep_every, .keep_for = keep_for});
    auto r = f.Routes(mux, *host);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  }
  ~Lab() {
    host.reset();  // ends the feature's tasks before the port goes
  }

  // Hands the request straight to the mux with the bearer token set, so it passes the guard
  // without a socket.
  net::ResponseRecorder Do(const std::string& method, const std::string& target, const std::string& body = "") {
    return runnerkit::testing::Serve(mux, method, target, body, {{"Authorization", Bearer()}});
  }
  std::string Code(const net::ResponseRecorder& w) { return Body(w)["error"].as_string(); }
  // Makes an experiment from `tmpl` and returns its id.
  std::string Make(const std::string& name, const std::string& tmpl) {
    // The name and template are pasted into the JSON without escaping, so they must not contain
    // quotes or backslashes.
    auto w = Do("POST", "/experiments", R"({"name":")" + name + R"(","template":")" + tmpl + R"("})");
    EXPECT_EQ(w.Status(), 201) << w.Body();
    return Body(w)["id"].as_string();
  }
};

TEST(ExperimentsRoutes, StatusCreateAndFiles) {
  Lab lab;
  auto st = Body(lab.Do("GET", "/experiments"));
  EXPECT_EQ(st["root"].as_string(), lab.root);
  EXPECT_EQ(st["templates"].size(), 3u);
  // Five members against the six fields of Template: `Make` is a function and has no JSON form.
  EXPECT_EQ(st["templates"][1].as_object().size(), 5u);
  EXPECT_TRUE(st["bun"].as_bool());
  // No digest is pinned in this build, so nothing installs from here.
  EXPECT_FALSE(st["bunInstallable"].as_bool());

  struct Refusal {
    std::string body;
    int status;
    std::string code, message;
  };
  // The first three bodies fail on their shape, and a number as the name counts as that rather
  // than as a bad name. The last two are well formed and fail on their values. An empty body is
  // refused here, while the run route accepts one.
  const Refusal refusals[] = {
      {"", 400, "bad_request", "send a name and a template"},
      {"[1]", 400, "bad_request", "send a name and a template"},
      {R"({"name":3})", 400, "bad_request", "send a name and a template"},
      {R"({"name":"  "})", 400, "bad_name", "give the experiment a name"},
      {R"({"name":"ok","template":"WEB-APP"})", 400, "bad_template",
       "pick one of the templates: empty repo, TypeScript script or small web app"},
  };
  for (const Refusal& c : refusals) {
    auto w = lab.Do("POST", "/experiments", c.body);
    EXPECT_EQ(w.Status(), c.status) << c.body;
    EXPECT_EQ(lab.Code(w), c.code) << c.body;
    EXPECT_EQ(Body(w)["message"].as_string(), c.message);
  }

  auto made = lab.Do("POST", "/experiments", R"({"name":"My Demo","template":"empty"})");
  ASSERT_EQ(made.Status(), 201) << made.Body();
  // Comparing the whole body pins the order of the members and the final newline. `entry` is
  // present but empty because the "empty" template has nothing to run.
  EXPECT_EQ(made.Body(), R"({"id":"my-demo","name":"my-demo","path":")" + lab.root +
                             R"(/my-demo","template":"empty","branch":"main","commit":"abc1234",)"
                             R"("files":[".gitignore","README.md"],"entry":""})"
                             "\n");
  // The different spelling folds to the same folder, "my-demo", so the clash is found on the
  // folder name and not on the typed text.
  auto again = lab.Do("POST", "/experiments", R"({"name":"my demo","template":"empty"})");
  EXPECT_EQ(again.Status(), 409);
  EXPECT_EQ(lab.Code(again), "folder_exists");

  auto files = lab.Do("GET", "/experiments/my-demo/files");
  ASSERT_EQ(files.Status(), 200) << files.Body();
  EXPECT_EQ(files.Body(), R"({"files":[".gitignore","README.md"],"more":false})"
                          "\n");
  // A workspace outside the root, the root itself, and a link out.
  ASSERT_TRUE(base::MkdirAll(lab.t.path() + "/elsewhere"));
  ASSERT_EQ(::symlink((lab.t.path() + "/elsewhere").c_str(), (lab.ws + "/out").c_str()), 0);
  // "top" resolves to the root itself, which is not an experiment either. my-demo is a link in the
  // same place and was accepted, so what decides is where the link leads.
  ASSERT_EQ(::symlink(lab.root.c_str(), (lab.ws + "/top").c_str()), 0);
  for (const char* id : {"out", "top"}) {
    auto w = lab.Do("GET", std::string("/experiments/") + id + "/files");
    EXPECT_EQ(w.Status(), 403) << id;
    EXPECT_EQ(lab.Code(w), "not_an_experiment");
    EXPECT_EQ(Body(w)["message"].as_string(), "only experiments run from here");
  }
  // An id that names no workspace is a 404 from the lookup, unlike the two above, which exist but
  // lie in the wrong place.
  auto missing = lab.Do("GET", "/experiments/nope/files");
  EXPECT_EQ(missing.Status(), 404);
  EXPECT_EQ(Body(missing)["message"].as_string(), "workspace not found");
  EXPECT_EQ(lab.Do("DELETE", "/experiments").Status(), 405);
  EXPECT_EQ(lab.Do("PUT", "/experiments/my-demo/run").Status(), 405);
}

TEST(ExperimentsRoutes, WithoutAPortEveryRouteIsOff) {
  TempDir ws;
  auto srv = server::NewServer(workspace::Manager{.Root = ws.path()}, std::string(kToken), {}, nullptr, {});
  auto adapter = featurehost::ServerOf(*srv);
  auto host = featurehost::NewHost(*adapter);
  net::Mux mux;
  ASSERT_TRUE(New(Config{}).Routes(mux, *host));
  // An off feature still knows its methods: DELETE on the list is a 405, while PUT on the preview
  // is a method that route takes and so gets the 503.
  for (auto [method, path, status] : std::vector<std::tuple<std::string, std::string, int>>{
           {"GET", "/experiments", 503}, {"DELETE", "/experiments", 405}, {"PUT", "/experiments/x/preview", 503}}) {
    net::Request r(method, path);
    r.Header().Set("Authorization", Bearer());
    net::ResponseRecorder w;
    mux.ServeHTTP(w, r);
    EXPECT_EQ(w.Status(), status) << method << " " << path;
    if (status == 503) {
      EXPECT_EQ(w.Body(), R"({"error":"experiments_off","message":"this runner cannot make experiments"})"
                          "\n");
    }
  }
}

TEST(ExperimentsRoutes, TheOffTableIsWhatTheDoorsServe) {
  TempDir t;
  // Goes over a null port and a working one, because the routes are mounted in two ways and both
  // have to match the same table.
  for (auto port : {std::shared_ptr<FakePort>(), std::make_shared<FakePort>(t.path())}) {
    EXPECT_EQ(runnerkit::testing::ServedBy(New(Config{.port = port, .root = t.path() + "/exp"})),
              runnerkit::testing::Listed(RouteTable()))
        << (port ? "on" : "off");
  }
}

// Polls the output route until the run ended.
Json waitOutput(Lab& lab, const std::string& id, const std::string& query = "") {
  Json out;
  // Waits up to about ten seconds (100 tries, 100 ms apart). A run that takes longer comes back
  // still "running", and the caller's check of the status then fails.
  for (int i = 0; i < 100; ++i) {
    out = Body(lab.Do("GET", "/experiments/" + id + "/output" + query));
    if (out["status"].as_string() != "running") break;
    std::this_thread::sleep_for(100ms);
  }
  return out;
}

TEST(ExperimentsRoutes, ScriptRunsAskFirstAndShowTheirOutput) {
  Lab lab;
  const std::string id = lab.Make("hello", "ts-script");
  // Prints nine lines, the last one showing PORT. A script run is given no port, so that line must
  // end right after the equals sign.
  writeFile(lab.root + "/hello/src/index.ts",
            "for (let i = 1; i <= 8; i++) console.log('line ' + i);\nconsole.log('port=' + (process.env.PORT ?? ''));\n");
  auto not_yet = lab.Do("GET", "/experiments/" + id + "/output");
  EXPECT_EQ(not_yet.Status(), 404);
  EXPECT_EQ(Body(not_yet)["message"].as_string(), "This experiment has not run yet. Press Run first.");

  lab.port->verdict = {.Outcome = "ask", .Rule = "", .Reason = "",
                       .Ask = featurehost::Ask{.ID = "e1", .Question = "Run it?", .ExpiresAt = 99}};
  // The padded session id has to reach the approval trimmed, as "s1".
  auto asked = lab.Do("POST", "/experiments/" + id + "/run", R"({"session":" s1 "})");
  EXPECT_EQ(asked.Status(), 202);
  EXPECT_EQ(asked.Body(), R"({"state":"ask","ask":{"id":"e1","question":"Run it?","expiresAt":99}})"
                          "\n");
  ASSERT_EQ(lab.port->effects.size(), 1u);
  EXPECT_EQ(lab.port->effects[0].Action, "command");
  // The approval shows the short command, without the path to Bun, and names the real folder
  // rather than the link in the workspaces root. The risk is "write" because nothing is to be
  // installed.
  EXPECT_EQ(lab.port->effects[0].Target, "bun run src/index.ts");
  EXPECT_EQ(lab.port->effects[0].Risk, "write");
  EXPECT_EQ(lab.port->effects[0].Session, "s1");
  EXPECT_EQ(lab.port->effects[0].Project, lab.root + "/hello");

  lab.port->verdict = {.Outcome = "deny", .Rule = "", .Reason = "not now", .Ask = std::nullopt};
  auto denied = lab.Do("POST", "/experiments/" + id + "/run");
  EXPECT_EQ(denied.Status(), 403);
  // A refusal by the person has a body of its own, with a state and a reason, and not the error
  // and message pair of the other failures.
  EXPECT_EQ(denied.Body(), R"({"state":"denied","reason":"not now"})"
                           "\n");
  // With no verdict to be had, the run is refused with a 503 rather than started without approval.
  lab.port->gate_fails = true;
  auto down = lab.Do("POST", "/experiments/" + id + "/run");
  EXPECT_EQ(lab.Code(down), "gate_unavailable");
  EXPECT_EQ(down.Status(), 503);
  EXPECT_EQ(Body(down)["message"].as_string(),
            "Running needs your approval, and the approvals book is not answering. Try again in a moment.");
  lab.port->gate_fails = false;
  EXPECT_EQ(lab.Code(lab.Do("POST", "/experiments/" + id + "/run", "{nope")), "bad_request");

  lab.port->verdict = {.Outcome = "allow", .Rule = "", .Reason = "", .Ask = std::nullopt};
  auto started = lab.Do("POST", "/experiments/" + id + "/run");
  ASSERT_EQ(started.Status(), 201) << started.Body();
  auto s = Body(started);
  EXPECT_EQ(s["state"].as_string(), "started");
  std::vector<std::string> keys;
  for (const auto& [k, _] : s["run"].as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "cmd", "status", "exitCode", "startedAt", "lines"}));
  EXPECT_EQ(s["run"]["name"].as_string(), "experiment: hello");
  // For a script the start answer leaves `web` out, while the output route further down sends it
  // as false.
  EXPECT_EQ(s.find("web"), nullptr);
  EXPECT_TRUE(lab.port->last_env.empty());

  auto out = waitOutput(lab, id, "?tail=3");
  EXPECT_EQ(out["status"].as_string(), "succeeded") << base::Marshal(out);
  EXPECT_FALSE(out["web"].as_bool());
  // The last three of nine lines, in the order they were printed.
  EXPECT_EQ(base::Marshal(out["lines"]), R"(["line 7","line 8","port="])");
  // A tail that is not a number is ignored, and all nine lines come back.
  EXPECT_EQ(waitOutput(lab, id, "?tail=zero")["lines"].size(), 9u);
  // A script run is no app: keep and preview answer 404.
  EXPECT_EQ(lab.Code(lab.Do("POST", "/experiments/" + id + "/keep")), "not_running");
  EXPECT_EQ(lab.Code(lab.Do("GET", "/experiments/" + id + "/preview")), "not_running");
}

// A run's output goes to the card on the person's other devices and to
// agents: a credential the program printed is hidden there.
TEST(ExperimentsRoutes, TheOutputHidesTheCredentialsARunPrinted) {
  Lab lab;
  const std::string id = lab.Make("leaky", "ts-script");
  writeFile(lab.root + "/leaky/src/index.ts",
            "console.log('ready');\nconsole.log('OPENAI_API_KEY=sk-proj0123456789abcdefghijklmnop');\n");
  lab.port->verdict = {.Outcome = "allow", .Rule = "", .Reason = "", .Ask = std::nullopt};
  ASSERT_EQ(lab.Do("POST", "/experiments/" + id + "/run").Status(), 201);
  auto out = waitOutput(lab, id);
  EXPECT_EQ(out["status"].as_string(), "succeeded") << base::Marshal(out);
  const std::string lines = base::Marshal(out["lines"]);
  // Finding "ready" first shows that output did arrive, so the missing value below is due to
  // hiding and not to an empty list. The variable's name stays and only its value goes.
  EXPECT_NE(lines.find("ready"), std::string::npos) << lines;
  EXPECT_NE(lines.find("OPENAI_API_KEY="), std::string::npos) << lines;
  EXPECT_EQ(lines.find("sk-proj0123456789"), std::string::npos) << lines;
}

TEST(ExperimentsRoutes, WithoutBunTheRunIsRefused) {
  Lab lab(false);
  const std::string id = lab.Make("nobun", "ts-script");
  auto w = lab.Do("POST", "/experiments/" + id + "/run");
  // With no Bun and no release to offer, running answers 424 and installing 501, both under the
  // same code.
  EXPECT_EQ(w.Status(), 424);
  EXPECT_EQ(lab.Code(w), "bun_unsupported");
  auto install = lab.Do("POST", "/experiments/bun");
  EXPECT_EQ(install.Status(), 501);
  EXPECT_EQ(lab.Code(install), "bun_unsupported");
  EXPECT_EQ(Body(lab.Do("GET", "/experiments/bun"))["state"].as_string(), "idle");

  Lab offered(false, BunPackage{.Version = "1.4.4", .URL = "http://127.0.0.1:1/x", .SHA256 = "", .Bytes = 1});
  const std::string id2 = offered.Make("nobun", "ts-script");
  // With a release on offer the code becomes "bun_missing", which tells the card that an install
  // can help. Nothing is downloaded here, since the install route is not called.
  EXPECT_EQ(offered.Code(offered.Do("POST", "/experiments/" + id2 + "/run")), "bun_missing");
  EXPECT_EQ(offered.Code(offered.Do("POST", "/experiments/nobun/run", R"({"session":1})")), "bun_missing");
  // A Bun is there: installing answers ready without a question.
  Lab ready;
  auto r = ready.Do("POST", "/experiments/bun");
  EXPECT_EQ(r.Status(), 200);
  EXPECT_EQ(r.Body(), R"({"state":"ready","install":{"state":"ready"}})"
                      "\n");
  // An install that has nothing to do must not ask the person for approval.
  EXPECT_TRUE(ready.port->effects.empty());
}

TEST(ExperimentsRoutes, InstallsMarkTheDependencies) {
  Lab lab;
  const std::string id = lab.Make("deps", "ts-script");
  const std::string pkg = R"({"module":"src/index.ts","dependencies":{"x":"1"}})";
  writeFile(lab.root + "/deps/package.json", pkg);
  writeFile(lab.root + "/deps/src/index.ts", "console.log('ran');\n");
  ASSERT_TRUE(base::MkdirAll(lab.root + "/deps/node_modules"));
  auto w = lab.Do("POST", "/experiments/" + id + "/run");
  ASSERT_EQ(w.Status(), 201) << w.Body();
  EXPECT_TRUE(Body(w)["install"].as_bool());
  // An install raises the risk from "write" to "send", and the command shown names both steps.
  EXPECT_EQ(lab.port->effects.back().Risk, "send");
  EXPECT_EQ(lab.port->effects.back().Target, "bun install && bun run src/index.ts");
  EXPECT_EQ(waitOutput(lab, id)["status"].as_string(), "succeeded");
  const std::string marker = lab.root + "/deps/node_modules/.quorvel-installed";
  // Polled because the marker may be written slightly after the output route reports the run as
  // ended.
  ASSERT_TRUE(testutil::Eventually([&] { return base::Exists(marker); }));
  EXPECT_EQ(*base::ReadFile(marker), base::Sha256Hex(pkg) + "\n");
  // The marker now holds the hash of the unchanged package.json, so the second run skips the
  // install and goes back to the lower risk.
  ASSERT_TRUE(lab.Do("POST", "/experiments/" + id + "/run").Status() == 201);
  EXPECT_EQ(lab.port->effects.back().Target, "bun run src/index.ts");
  EXPECT_EQ(lab.port->effects.back().Risk, "write");
}

// A small server that makes the proxy's work visible. It echoes the method, URL, body length,
// content type and authorization, with "-" for a header that did not arrive. /go redirects within
// the app, /away to another host and /loop to itself, and X-Secret is a header that must not get
// through.
constexpr std::string_view kApp = R"(const http = require('http');
http.createServer((req, res) => {
  if (req.url === '/go') { res.writeHead(302, {Location: '/next?a=1'}); return res.end(); }
  if (req.url === '/away') { res.writeHead(302, {Location: 'http://example.com/x'}); return res.end(); }
  if (req.url === '/loop') { res.writeHead(302, {Location: '/loop'}); return res.end(); }
  let body = '';
  req.on('data', (c) => { body += c; });
  req.on('end', () => {
    res.writeHead(200, {'Content-Type': 'text/plain', 'X-Secret': 'no'});
    res.end(req.method + ' ' + req.url + ' ' + body.length + ' ' + (req.headers['content-type'] || '-') + ' ' + (req.headers['authorization'] || '-'));
  });
}).listen(Number(process.env.PORT), '127.0.0.1', () => console.log('listening'));
)";

TEST(ExperimentsRoutes, WebRunsArePreviewedAndReplaced) {
  Lab lab;
  const std::string id = lab.Make("site", "web-app");
  writeFile(lab.root + "/site/src/server.ts", kApp);
  auto first = lab.Do("POST", "/experiments/" + id + "/run");
  ASSERT_EQ(first.Status(), 201) << first.Body();
  EXPECT_TRUE(Body(first)["web"].as_bool());
  const std::string first_port = lab.port->last_env.at("PORT");
  // The app may still be starting.
  net::ResponseRecorder page;
  for (int i = 0; i < 100; ++i) {
    // The `path` value is decoded once: %3F and %3D become "?" and "=", so the app sees
    // /api/visits?x=1 with a query of its own.
    page = lab.Do("GET", "/experiments/" + id + "/preview?path=/api/visits%3Fx%3D1");
    if (page.Status() != 503) break;
    EXPECT_EQ(lab.Code(page), "starting");
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(page.Status(), 200) << page.Body();
  EXPECT_EQ(page.Body(), "GET /api/visits?x=1 0 - -");
  EXPECT_EQ(page.Header().Get("Content-Security-Policy"), "sandbox");
  EXPECT_EQ(page.Header().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(page.Header().Get("Cache-Control"), "no-store");
  EXPECT_EQ(page.Header().Get("Content-Type"), "text/plain");
  // Response headers are not copied wholesale: the content type passes, while the app's own
  // X-Secret is dropped.
  EXPECT_EQ(page.Header().Get("X-Secret"), "");

  // The body and content type go through; the token does not.
  net::Request put("PUT", "/experiments/" + id + "/preview?path=/save");
  put.Header().Set("Authorization", Bearer());
  put.Header().Set("Content-Type", "application/json");
  put.SetBody("{\"a\":1}");
  net::ResponseRecorder saved;
  lab.mux.ServeHTTP(saved, put);
  // The body {"a":1} is 7 bytes long, and the closing dash shows that the runner's bearer token
  // was not handed to the app.
  EXPECT_EQ(saved.Body(), "PUT /save 7 application/json -");
  net::Request big("POST", "/experiments/" + id + "/preview?path=/save");
  big.Header().Set("Authorization", Bearer());
  // 8 << 20 is 8388608, so this body is one byte over 8 MiB and must be refused with 413.
  big.SetBody(std::string((size_t{8} << 20) + 1, 'x'));
  net::ResponseRecorder too;
  lab.mux.ServeHTTP(too, big);
  EXPECT_EQ(too.Status(), 413);
  EXPECT_EQ(lab.Code(too), "too_large");

  // Redirects on the app are followed; others are handed back.
  auto followed = lab.Do("GET", "/experiments/" + id + "/preview?path=/go");
  EXPECT_EQ(followed.Body(), "GET /next?a=1 0 - -");
  auto away = lab.Do("GET", "/experiments/" + id + "/preview?path=/away");
  EXPECT_EQ(away.Status(), 302);
  // The redirect's status is passed on, but its outside address appears in neither header, so the
  // card is not led off the app.
  EXPECT_EQ(away.Header().Get("X-Preview-Location"), "");
  EXPECT_EQ(away.Header().Get("Location"), "");
  auto loop = lab.Do("GET", "/experiments/" + id + "/preview?path=/loop");
  // Following stops after a limited number of hops. The last redirect is then handed back, with
  // its path in X-Preview-Location because it is still on the app.
  EXPECT_EQ(loop.Status(), 302);
  EXPECT_EQ(loop.Header().Get("X-Preview-Location"), "/loop");

  // A path has to begin with a single slash. "//evil.com/x" would be read as another host, and the
  // encoded backslash and line breaks are refused after decoding.
  for (const char* bad : {"path=//evil.com/x", "path=/a%5Cb", "path=/a%0Ab", "path=/a%0Db", "path=x"}) {
    auto w = lab.Do("GET", "/experiments/" + id + "/preview?" + bad);
    EXPECT_EQ(w.Status(), 400) << bad;
    EXPECT_EQ(lab.Code(w), "bad_path") << bad;
  }
  EXPECT_EQ(lab.Do("POST", "/experiments/" + id + "/keep").Status(), 204);

  // Running again stops the first run and gives the second a new port.
  const std::string first_id = Body(first)["run"]["id"].as_string();
  auto second = lab.Do("POST", "/experiments/" + id + "/run");
  ASSERT_EQ(second.Status(), 201);
  // Exactly one cancel, for the first run: starting again replaces the old run instead of leaving
  // two side by side.
  EXPECT_EQ(lab.port->cancelled, std::vector<std::string>{first_id});
  EXPECT_NE(lab.port->last_env.at("PORT"), first_port);
  auto out = Body(lab.Do("GET", "/experiments/" + id + "/output"));
  EXPECT_EQ(out["run"].as_string(), Body(second)["run"]["id"].as_string());
  EXPECT_TRUE(out["web"].as_bool());
  EXPECT_EQ(out["status"].as_string(), "running");
}

TEST(ExperimentsRoutes, AWebRunNoCardShowsIsStopped) {
  // Checks every 50 ms and stops a run that has gone 300 ms without a visit, in place of the 30
  // and 180 seconds other tests use.
  Lab lab(true, std::nullopt, 50ms, 300ms);
  const std::string id = lab.Make("idle", "web-app");
  writeFile(lab.root + "/idle/src/server.ts", kApp);
  auto run = lab.Do("POST", "/experiments/" + id + "/run");
  ASSERT_EQ(run.Status(), 201);
  const std::string run_id = Body(run)["run"]["id"].as_string();
  // Kept while a card shows it.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(lab.Do("POST", "/experiments/" + id + "/keep").Status(), 204) << i;
    // Ten rounds of 60 ms come to about 600 ms, twice the allowed idle time, so the run lives on
    // only because each keep counts as a visit.
    std::this_thread::sleep_for(60ms);
  }
  // Then stopped (the output route looks without stamping a visit).
  for (int i = 0; i < 40 && lab.Do("GET", "/experiments/" + id + "/output").Status() != 404; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  auto gone = lab.Do("GET", "/experiments/" + id + "/preview");
  EXPECT_EQ(gone.Status(), 404);
  EXPECT_EQ(lab.Code(gone), "not_running");
  // The keep-alive task forgets the run before it cancels it: the preview
  // can be gone while the cancel is still on its way.
  std::unique_lock lock(lab.port->mu);
  // The predicate is tested before waiting, so a cancel that has already happened is not missed. A
  // timeout needs no check here because the comparison below then fails.
  lab.port->cancelled_cv.wait_for(lock, 30s, [&] { return !lab.port->cancelled.empty(); });
  EXPECT_EQ(lab.port->cancelled, std::vector<std::string>{run_id});
}

// ---- the managed Bun's install ----

// Serves `body` at /bun.zip; counts the requests.
struct Downloads {
  std::string body;
  // Atomic because the handler counts on the server's threads while the test reads from its own.
  std::atomic<int> hits{0};
  net::Mux mux;
  // Declared after the mux, the body and the counter, so it is destroyed before them and no
  // request can reach members that are gone.
  std::unique_ptr<net::testing::TestServer> server;
  int port = 0;

  // The handler captures `this`, so the object has to stay where it was built. The route is added
  // before the server starts to accept requests.
  explicit Downloads(std::string b) : body(std::move(b)) {
    EXPECT_TRUE(mux.Handle("/bun.zip", [this](net::ResponseWriter& w, net::Request&) {
      ++hits;
      w.WriteHeader(200);
      (void)w.Write(body);
    }));
    server = std::make_unique<net::testing::TestServer>(mux.AsHandler());
    port = server->Port();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port) + "/bun.zip"; }
};

Json waitInstalled(Lab& lab) {
  Json st;
  // Waits about five seconds for one of the two final states; after that the last state seen is
  // returned and the caller's comparison fails.
  for (int i = 0; i < 100; ++i) {
    st = Body(lab.Do("GET", "/experiments/bun"));
    const std::string s = st["state"].as_string();
    if (s == "ready" || s == "failed") break;
    std::this_thread::sleep_for(50ms);
  }
  return st;
}

TEST(BunInstall, ChecksTheDigestBeforeUnpacking) {
  TempDir z;
  const std::string zip = *base::ReadFile(makeZip(z.path(), {{"bun-x/", ""}, {"bun-x/bun", "#!/bin/sh\necho 1\n"}}));
  const std::string sum = base::Sha256Hex(zip);
  Downloads site(zip);
  const int64_t size = static_cast<int64_t>(zip.size());
  struct Case {
    std::string name;
    std::string sha;
    int64_t bytes;
    std::string state;
  };
  const std::string upper = base::ToUpper(sum);
  // The digest is compared without regard to case, and a size of 0 turns the size check off. In
  // the last two cases the digest is right and the stated size is one off: size + 1 makes the
  // download a byte short, size - 1 a byte long. Each must fail on the size alone.
  const Case cases[] = {
      {"matches", sum, size, "ready"},
      {"case differs", upper, size, "ready"},
      {"no size given", sum, 0, "ready"},
      {"digest differs", std::string(64, '0'), size, "failed"},
      {"one byte short", sum, size + 1, "failed"},
      {"one byte long", sum, size - 1, "failed"},
  };
  for (const Case& c : cases) {
    // A new Lab for each case means an empty tools folder, so a Bun installed by one case cannot
    // make the next one "ready".
    Lab lab(false, BunPackage{.Version = "1.4.4", .URL = site.URL(), .SHA256 = c.sha, .Bytes = c.bytes});
    lab.port->verdict = {.Outcome = "ask", .Rule = "", .Reason = "",
                         .Ask = featurehost::Ask{.ID = "e9", .Question = "Download?", .ExpiresAt = 5}};
    auto asked = lab.Do("POST", "/experiments/bun");
    EXPECT_EQ(asked.Status(), 202) << c.name;
    EXPECT_EQ(Body(asked)["state"].as_string(), "ask");
    // While the question is open the install itself stays idle; the same request has to be sent
    // again once the verdict is "allow".
    EXPECT_EQ(Body(asked)["install"]["state"].as_string(), "idle");
    EXPECT_EQ(lab.port->effects.back().Action, "network");
    // A download belongs to no experiment, so the tools folder stands as the project in the
    // approval.
    EXPECT_EQ(lab.port->effects.back().Project, lab.tools);
    EXPECT_TRUE(base::HasPrefix(lab.port->effects.back().Target, "download Bun 1.4.4 (")) << c.name;
    lab.port->verdict = {.Outcome = "allow", .Rule = "", .Reason = "", .Ask = std::nullopt};
    auto go = lab.Do("POST", "/experiments/bun", "");
    EXPECT_EQ(go.Status(), 202) << c.name;
    EXPECT_EQ(Body(go)["state"].as_string(), "installing");
    auto st = waitInstalled(lab);
    EXPECT_EQ(st["state"].as_string(), c.state) << c.name << ": " << base::Marshal(st);
    const std::string program = lab.tools + "/bun/1.4.4/bun";
    if (c.state == "ready") {
      EXPECT_TRUE(base::IsExecutable(program)) << c.name;
    } else {
      // A download that fails the check must not leave a program behind, since managedBun would
      // pick it up on the next run.
      EXPECT_FALSE(base::Exists(program)) << c.name;
      EXPECT_EQ(st["message"].as_string(),
                "The Bun download did not match what Quorvel expects, so nothing was installed. Try again later.")
          << c.name;
    }
    // Both the partial archive and the staging folder have to be gone after a success as well as
    // after a failure.
    EXPECT_FALSE(base::Exists(lab.tools + "/bun/1.4.4.zip.part")) << c.name;
    EXPECT_FALSE(base::Exists(lab.tools + "/bun/1.4.4.staging")) << c.name;
  }
}

TEST(BunInstall, AnArchiveWithoutTheProgramFailsAndADeniedOneStartsNothing) {
  TempDir z;
  const std::string zip = *base::ReadFile(makeZip(z.path(), {{"a/b/bun", "x"}}));
  Downloads site(zip);
  // Digest and size both match here, so the download passes its check and the failure comes from
  // unpacking. That is why the message differs from the one for a wrong checksum.
  Lab lab(false, BunPackage{.Version = "1.4.4", .URL = site.URL(), .SHA256 = base::Sha256Hex(zip),
                            .Bytes = static_cast<int64_t>(zip.size())});
  lab.port->verdict = {.Outcome = "deny", .Rule = "", .Reason = "no downloads", .Ask = std::nullopt};
  auto denied = lab.Do("POST", "/experiments/bun");
  EXPECT_EQ(denied.Status(), 403);
  EXPECT_EQ(Body(denied)["reason"].as_string(), "no downloads");
  // The verdict comes before any traffic: a denied install has not contacted the server at all.
  EXPECT_EQ(site.hits.load(), 0);
  EXPECT_EQ(lab.Code(lab.Do("POST", "/experiments/bun", "{x")), "bad_request");
  lab.port->verdict = {.Outcome = "allow", .Rule = "", .Reason = "", .Ask = std::nullopt};
  ASSERT_EQ(lab.Do("POST", "/experiments/bun").Status(), 202);
  auto st = waitInstalled(lab);
  EXPECT_EQ(st["state"].as_string(), "failed");
  EXPECT_EQ(st["message"].as_string(), "Bun could not be installed. Check the connection and press Install Bun again.");
  EXPECT_FALSE(base::Exists(lab.tools + "/bun/1.4.4"));
  // One approved install makes one request; a failure is not retried until the person presses the
  // button again.
  EXPECT_EQ(site.hits.load(), 1);
}

}  // namespace
}  // namespace qvl::features::experiments
