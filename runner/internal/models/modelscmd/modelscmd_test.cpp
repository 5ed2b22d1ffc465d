/*
 * Runs the command against a loopback server and checks exit codes, both output streams and the
 * request bodies. A test sets answers_ for fixed replies and views_ for a sequence of GET /models
 * replies, calls run, then looks at what came back and what the server recorded. The pause is
 * replaced by a counter, so polling costs no time. Table is also tested directly on a view written
 * as JSON.
 */
#include "runner/internal/models/modelscmd/modelscmd.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sstream>

#include "platform/base/answer.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/net/test_support.hpp"
#include "platform/testutil/endless.hpp"
#include "platform/testutil/lines.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/models/modelstore/modelstore.hpp"

namespace qvl::modelscmd {
namespace {

using base::Json;

using testutil::Ran;

// A runner played on loopback: each route answers what the test set.
class ModelsTest : public ::testing::Test {
 protected:
  // A route that no test has set answers 200 with an empty object. The lock covers the replies and
  // records the handler shares across requests.
  void SetUp() override {
    server_ = std::make_unique<net::testing::TestServer>([this](net::ResponseWriter& w, net::Request& r) {
      std::lock_guard lock(mu_);
      std::string key = r.Method() + " " + r.Path();
      // Keeps the last body for each route, so an absent key shows that the route was never posted
      // to. Reading stops at 1 << 20 bytes, that is 1 MiB.
      if (r.Method() == "POST") bodies_[key] = r.ReadBody(1 << 20).value_or("");
      // The query is kept unparsed, so a test sees the parameters exactly as the command wrote
      // them.
      if (r.Method() == "GET" && r.Path() == "/models/plan") queries_.push_back(r.RawQuery());
      int status = 200;
      std::string body = "{}";
      // Views take precedence over answers_ for this route, so a test that wants GET /models to
      // fail must leave views_ empty.
      if (key == "GET /models" && !views_.empty()) {
        body = views_.front();
        // Each request uses up one view, but the last stays and is repeated. A poll that goes on
        // longer than the list therefore keeps seeing the final state.
        if (views_.size() > 1) views_.erase(views_.begin());
      } else if (auto it = answers_.find(key); it != answers_.end()) {
        status = it->second.first;
        body = it->second.second;
      }
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(status);
      (void)w.Write(body);
    });
  }

  Ran run(const std::vector<std::string>& args, const std::string& input = "", bool silent = false) {
    std::istringstream in(input);
    return runOn(args, in, silent);
  }
  // Takes the input as a stream, for input that cannot be written as a string, such as one without
  // an end.
  Ran runOn(const std::vector<std::string>& args, std::istream& in, bool silent = false) {
    Deps d;
    d.door = [this, silent] {
      // The silent case points at loopback port 1 in place of the test server, to play a runner
      // that does not answer.
      return runnerdoor::Door{.Base = silent ? "http://127.0.0.1:1" : server_->URL(""), .Token = "t", .HTTP = {}};
    };
    d.home = [this] { return home_.path(); };
    // Returns at once and only counts, so the one-second and two-second pauses are not waited for.
    d.sleep = [this](base::Duration) { ++sleeps_; };
    return testutil::Capture([&](std::ostream& out, std::ostream& err) {
      return RunWith(args, in, out, err, std::move(d));
    });
  }

  testutil::TempDir home_{"modelscmd"};
  std::unique_ptr<net::testing::TestServer> server_;
  std::mutex mu_;
  std::vector<std::string> views_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::map<std::string, std::string> bodies_;
  std::vector<std::string> queries_;
  int sleeps_ = 0;
};

TEST_F(ModelsTest, UsageErrors) {
  Ran r = run({"install"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "which one? `qvl models` lists the catalog; `qvl models install whisper-tiny`\n");
  // The flag is not a positional word, so the form still lacks its id.
  EXPECT_EQ(run({"run", "--json"}).err, "which one? `qvl models run qwen2.5-0.5b`\n");
  EXPECT_EQ(run({"rm"}).err, "which one? `qvl models remove whisper-tiny`\n");
  r = run({"frobnicate"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "unknown form \"frobnicate\"\n" + Usage());
  // The usage after an unknown form goes to standard error, which leaves standard output empty for
  // scripts.
  EXPECT_EQ(r.out, "");
  // A help flag after a valid form still wins, and the runner is not asked for the list.
  r = run({"list", "--help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, Usage());
}

TEST_F(ModelsTest, DiskViewWhenTheRunnerIsSilent) {
  // The folder the command must work out by itself from the home folder it is given.
  const std::string dir = home_.path() + "/.qvl/models";
  modelstore::Store store(dir);
  for (const char* id : {"whisper-tiny", "qwen2.5-0.5b"}) {
    modelstore::Manifest m;
    m.ID = id;
    m.Kind = std::string(id) == "whisper-tiny" ? "speech" : "llm";
    // The file written below holds a single byte, so the "2 KB" expected in the table can only
    // come from the manifest.
    m.Size = 2048;
    m.File = "model.bin";
    m.Path = store.Folder(m.Kind, m.ID) + "/model.bin";
    ASSERT_TRUE(base::MkdirAll(store.Folder(m.Kind, m.ID), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(m.Path, "x"));
    ASSERT_TRUE(store.Write(m));
  }
  Ran r = run({}, "", /*silent=*/true);
  EXPECT_EQ(r.code, 0) << r.err;
  // The reason and the folder come first, then the usual table.
  EXPECT_TRUE(base::HasPrefix(r.out, "the Quorvel runner is not answering at http://127.0.0.1:1; this is the disk view of " +
                                         dir + "\nmodels in " + dir + "\n"))
      << r.out;
  EXPECT_NE(r.out.find("llm     qwen2.5-0.5b                 installed    2 KB at " + dir), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("speech  whisper-tiny                 installed    2 KB at "), std::string::npos) << r.out;
  // The blank line is followed directly by compute, which shows that no engine, ollama or recall
  // line is printed for a disk view. Its compute numbers are zero and the hub state is empty.
  EXPECT_TRUE(base::HasSuffix(r.out, "\n\ncompute 0 of 0 slots busy, 0 queued\nhub     \n")) << r.out;
  Ran j = run({"--json"}, "", true);
  auto doc = base::Unmarshal(j.out);
  ASSERT_TRUE(doc) << j.out;
  EXPECT_EQ((*doc)["models"].size(), 2u);
  // The JSON form does not make up a relay section that the disk cannot know about.
  EXPECT_FALSE(doc->contains("relay"));
  // Every other form needs the runner.
  Ran stop = run({"stop"}, "", true);
  EXPECT_EQ(stop.code, 1);
  // Without a disk view to offer, the message stands alone and the exit code is 1.
  EXPECT_EQ(stop.err, "the Quorvel runner is not answering at http://127.0.0.1:1\n");
}

TEST_F(ModelsTest, TableWordsEveryState) {
  // The sizes count in steps of 1024: 2147483648 is 2 * 1024^3 and reads 2.0 GB, 536870912 is a
  // quarter of it and reads 512 MB, and 1048575 is one byte short of 1 MB and is rounded down to
  // 1023 KB. The engines are given in another order than the table prints them, and qvl-embed has
  // no entry, so it gets no row.
  const Json view = *base::Unmarshal(R"({
    "dir": "/m",
    "models": [
      {"kind":"llm","id":"a","state":"absent","size":2147483648,"repo":"o/r","note":"not yet"},
      {"kind":"llm","id":"b","state":"downloading","job":{"status":"downloading model","percent":25,
        "completed":536870912,"total":2147483648,"what":"b.gguf"}},
      {"kind":"llm","id":"c","state":"failed","run":{"error":"bad\nsecond\nthird"}},
      {"kind":"llm","id":"d","state":"running","run":{"engine":"llama-server","pid":4242,"since":0}},
      {"kind":"embed","id":"e","state":"installed","size":1048575,"path":"/m/e/e.gguf","legacy":true,
        "engine":{"name":"qvl-embed","present":false}}
    ],
    "engines": {"qvl-voice":{"present":false,"install":"qvl models install whisper-tiny"},
                "llama-server":{"present":true,"source":"engines","bin":"/e/llama-server"}},
    "ollama": {"situation":"running","endpointKind":"local","endpoint":"http://127.0.0.1:11434","models":["x","y"]},
    "recall": {"vectorReady":true,"model":"mini","indexing":true},
    "compute": {"limit":2,"active":1,"queued":3},
    "relay": {"state":"up","attempts":3,"detail":"ok"}
  })");
  const std::string t = Table(view);
  const auto lines = base::Split(t, "\n");
  ASSERT_GE(lines.size(), 14u) << t;
  EXPECT_TRUE(testutil::LinesAre(
      lines,
      {{0, "models in /m"},
       {1, "KIND    MODEL                        STATE        DETAIL"},
       {2, "llm     a                            absent       2.0 GB from huggingface.co/o/r; not yet"},
       {3, "llm     b                            downloading  downloading model 25% 512 MB/2.0 GB · b.gguf"},
       {4, "llm     c                            failed       did not start: bad"},
       {6, "embed   e                            installed    1023 KB at /m/e/e.gguf (older install); engine qvl-embed absent"},
       {7, ""},
       {8, "engine  llama-server   present (engines) /e/llama-server"},
       {9, "engine  qvl-voice      absent: qvl models install whisper-tiny"},
       {10, "ollama  running at http://127.0.0.1:11434 (local), 2 models"},
       {11, "recall  vectors on (mini), indexing"},
       {12, "compute 1 of 2 slots busy, 3 queued"},
       {13, "hub     up (3 attempts): ok"}}))
      << t;
  // The row ends with a local clock time that depends on the time zone of the machine, so only the
  // part before it is compared. There is no endpoint in the view, hence the process id.
  EXPECT_TRUE(base::HasPrefix(lines[5], "llm     d                            running      llama-server at pid 4242 since "))
      << lines[5];
}

TEST_F(ModelsTest, InstallAsksAndFollowsTheJob) {
  answers_["GET /models/plan"] = {200, R"({"id":"whisper-tiny","bytes":77000000,"effect":"downloads 77 MB"})"};
  answers_["POST /models/install"] = {202, R"({"id":"whisper-tiny","status":"starting"})"};
  // The runs that decline come first, while no install has been posted, so the absent body proves
  // that nothing was started.
  Ran no = run({"install", "whisper-tiny", "--kind", "speech"}, "n\n");
  EXPECT_EQ(no.code, 0);
  EXPECT_EQ(no.out, "downloads 77 MB\ncontinue? [y/N] nothing downloaded\n");
  EXPECT_EQ(queries_.back(), "id=whisper-tiny&kind=speech");
  EXPECT_FALSE(bodies_.contains("POST /models/install"));
  // Input that ends at once counts as a no.
  EXPECT_EQ(run({"install", "whisper-tiny"}, "").out, "downloads 77 MB\ncontinue? [y/N] nothing downloaded\n");
  // An input that never sends a line break (/dev/zero) is no answer, and
  // is read only as far as the longest answer.
  testutil::Endless zeros;
  std::istream endless(&zeros);
  Ran none = runOn({"install", "whisper-tiny"}, endless);
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "downloads 77 MB\ncontinue? [y/N] nothing downloaded\n");
  // One byte past the longest answer is enough to tell that the line is too long.
  EXPECT_LE(zeros.taken(), base::kMaxAnswer + 1);
  EXPECT_FALSE(bodies_.contains("POST /models/install"));

  // Three polls in order: the job is not listed yet, it is half done, and it is done with the
  // model in place. The first two each lead to one pause.
  views_ = {R"({"jobs":[]})",
            R"({"jobs":[{"id":"whisper-tiny","status":"downloading model","total":100,"completed":50,"percent":50}]})",
            R"({"jobs":[{"id":"whisper-tiny","status":"done","done":true,"total":100,"completed":100,"percent":100}],
               "models":[{"id":"whisper-tiny","path":"/m/speech/whisper-tiny/ggml-tiny.bin","size":100,
                          "sha256":"abc","verified":"catalog"}]})"};
  // A capital letter and trailing blanks are still accepted as a yes.
  Ran yes = run({"install", "whisper-tiny", "--base", "b0"}, "Y   \n");
  EXPECT_EQ(yes.code, 0) << yes.err;
  // The totals are 100 bytes, which round down to 0 KB; the percentage comes from the runner and
  // is not computed from them.
  EXPECT_NE(yes.out.find("\r\x1b[Kwhisper-tiny: downloading model 50% (0 KB of 0 KB)"), std::string::npos) << yes.out;
  EXPECT_TRUE(base::HasSuffix(yes.out, "\ninstalled ggml-tiny.bin (0 KB, sha256 abc, verified against the catalog)\n"
                                       "next: qvl models run whisper-tiny\n"))
      << yes.out;
  // The kind was not given and is sent empty, the base is passed through, and confirm is set after
  // the yes.
  EXPECT_EQ(bodies_["POST /models/install"], R"({"id":"whisper-tiny","kind":"","base":"b0","confirm":true})");
  // The declined runs never reach the polling loop, so these pauses belong to the accepted one.
  EXPECT_GE(sleeps_, 2);

  // A plan that downloads nothing asks nothing; a failed job is exit 1.
  answers_["GET /models/plan"] = {200, R"({"id":"x","bytes":0,"effect":"already here"})"};
  answers_["POST /models/install"] = {202, R"({"id":"x"})"};
  views_ = {R"({"jobs":[{"id":"x","done":true,"error":"disk full"}]})"};
  // Neither --yes nor any input is given: a question here would be read as a no and end with code
  // 0 instead of 1.
  Ran failed = run({"install", "x"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.out.find("continue?"), std::string::npos);
  EXPECT_EQ(failed.err, "disk full\n");

  answers_["GET /models/plan"] = {400, R"({"error":"bad_model","message":"no such model"})"};
  // The refusal comes from the plan, so --yes does not carry the command past it.
  Ran bad = run({"install", "nope", "-y"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("no such model"), std::string::npos) << bad.err;
}

TEST_F(ModelsTest, RunStopRemove) {
  // An empty endpoint is treated like an absent one, so the process id is shown and the proxy line
  // does not appear.
  answers_["POST /models/run"] = {200, R"({"id":"q","engine":"llama-server","pid":4242,"endpoint":""})"};
  Ran r = run({"run", "q"});
  EXPECT_EQ(r.out, "q running: llama-server at pid 4242\n");
  answers_["POST /models/run"] = {200, R"({"engine":"llama-server","endpoint":"http://127.0.0.1:9000"})"};
  // The alias start takes the same route as run. With an endpoint the proxy line follows, built on
  // the address of the runner and not on that of the engine.
  r = run({"start", "q"});
  EXPECT_EQ(r.out, "q running: llama-server at http://127.0.0.1:9000\nthe runner proxies it at " + server_->URL("") +
                       "/models/llm/v1 (OpenAI Chat Completions)\n");
  answers_["POST /models/run"] = {424, R"({"error":"engine_missing","message":"llama-server is not installed"})"};
  r = run({"run", "q"});
  EXPECT_EQ(r.code, 1);
  // The door puts the runner's address and the route in front of the message the runner sent.
  EXPECT_EQ(r.err, "the runner at " + server_->URL("") + " refused /models/run: llama-server is not installed\n");

  answers_["POST /models/stop"] = {200, R"({"stopped":false})"};
  r = run({"stop"});
  EXPECT_EQ(r.out, "nothing was running\n");
  // Stop without an id still sends the field, empty, and does not end in a usage error.
  EXPECT_EQ(bodies_["POST /models/stop"], R"({"id":""})");
  answers_["POST /models/stop"] = {200, R"({"stopped":true})"};
  EXPECT_EQ(run({"stop", "q"}).out, "stopped\n");
  answers_["POST /models/remove"] = {200, R"({"removed":"q"})"};
  EXPECT_EQ(run({"remove", "q"}).out, "removed q\n");
  r = run({"delete", "q", "--json"});
  // With --json the answer is printed indented in place of the wording "removed q".
  EXPECT_EQ(r.out, "{\n  \"removed\": \"q\"\n}\n");
}

// The runner's refusals carry what engines and model hubs said, and an
// installed file is named by its hub: escape sequences in either are printed
// as visible text, never sent to the terminal.
TEST_F(ModelsTest, RefusalsAndFileNamesAreMadeVisible) {
  const std::string refusal = R"({"error":"engine_failed","message":"llama-server said \u001b]0;owned\u0007\u001b[2J"})";
  answers_["POST /models/run"] = {500, refusal};
  answers_["GET /models/plan"] = {500, refusal};
  answers_["GET /models"] = {500, refusal};
  // One run for each way a refusal is printed: simple, install and the listing. The last also
  // shows that a 500 is an error and does not lead to the disk view.
  for (const Ran& r : {run({"run", "q"}), run({"install", "q", "-y"}), run({})}) {
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x07'), std::string::npos) << r.err;
    EXPECT_TRUE(base::HasSuffix(r.err, "llama-server said \\e]0;owned\\x07\\e[2J\n")) << r.err;
  }

  answers_["GET /models/plan"] = {200, R"({"id":"x","bytes":0,"effect":"already here"})"};
  answers_["POST /models/install"] = {202, R"({"id":"x"})"};
  // The escape character stands right after the last slash, so it survives when the path is cut to
  // its file name and has to be made visible in the "installed" line.
  views_ = {R"({"jobs":[{"id":"x","status":"done","done":true}],
               "models":[{"id":"x","path":"/m/x/\u001b[31mggml.bin","size":1,"sha256":"abc","verified":"hub"}]})"};
  Ran done = run({"install", "x"});
  EXPECT_EQ(done.code, 0) << done.err;
  EXPECT_NE(done.out.find("\ninstalled \\e[31mggml.bin (0 KB, sha256 abc, verified against the hub)\n"),
            std::string::npos)
      << done.out;
}

}  // namespace
}  // namespace qvl::modelscmd
