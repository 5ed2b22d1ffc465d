// Turning the local model on in one step through the built runner: a
// loopback server plays the download host (serving a .tgz the test builds,
// honouring Range) and another plays Ollama on OLLAMA_HOST; the archive's
// `ollama` is a stand-in script whose "serve" makes the played Ollama
// answer. The setup installs, starts, downloads the model, warms it and is
// ready, with three receipts; a checksum that does not match and archives
// with entries that would leave the install folder install nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/test_support.hpp"
#include "runner/internal/models/engines/tar_test.hpp"
#include "tests/e2e_support.hpp"
#include "tests/local_ai_support.hpp"

namespace qvl {
namespace {

using base::Json;

constexpr std::string_view kToken = "local-ai-up-token";

using e2e::MachineHasOllama;

using engines::tartest::Member;
using engines::tartest::TarGz;

// The played download host: GET /ollama.tgz, with Range.
struct DownloadHost {
  e2e::LoopbackHost host;
  std::mutex mu;
  std::string archive;
  std::vector<std::string> ranges;  // the Range header of each request
  int gets = 0;

  DownloadHost() {
    EXPECT_TRUE(host.mux().Handle("GET /ollama.tgz", [this](net::ResponseWriter& w, net::Request& r) {
      std::string body;
      std::string range = r.Header().Get("Range");
      {
        std::lock_guard lock(mu);
        ++gets;
        ranges.push_back(range);
        body = archive;
      }
      int64_t from = 0;
      if (base::HasPrefix(range, "bytes=") && base::HasSuffix(range, "-")) {
        if (auto n = base::ParseInt(range.substr(6, range.size() - 7), 10); n && *n >= 0 &&
                                                                            *n < static_cast<int64_t>(body.size())) {
          from = *n;
        }
      }
      if (from > 0) {
        w.Header().Set("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) +
                                            "/" + std::to_string(body.size()));
        w.Header().Set("Content-Length", std::to_string(body.size() - static_cast<size_t>(from)));
        w.WriteHeader(206);
        (void)w.Write(std::string_view(body).substr(static_cast<size_t>(from)));
        return;
      }
      w.Header().Set("Content-Length", std::to_string(body.size()));
      (void)w.Write(body);
    }));
    host.Start();
  }
  std::string url() { return host.url() + "/ollama.tgz"; }
};

// The played Ollama: it answers only once the stand-in program's "serve"
// left its mark; it lists the model once pulled; a pull waits for the test.
struct PlayedOllama {
  e2e::LoopbackHost host;
  std::string mark;
  std::mutex mu;
  net::testing::Latch release;
  bool pulled = false;
  std::vector<std::string> pulls, warms;

  explicit PlayedOllama(std::string mark_path) : mark(std::move(mark_path)) {
    EXPECT_TRUE(host.mux().Handle("GET /api/version", [this](net::ResponseWriter& w, net::Request&) {
      if (!base::Exists(mark)) {
        w.WriteHeader(503);
        return;
      }
      (void)w.Write(R"({"version":"0.40.1"})");
    }));
    EXPECT_TRUE(host.mux().Handle("GET /api/tags", [this](net::ResponseWriter& w, net::Request&) {
      std::lock_guard lock(mu);
      if (!pulled || pulls.empty()) {
        (void)w.Write(R"({"models":[]})");
        return;
      }
      (void)w.Write(base::Marshal(Json{{"models", Json::array({Json{{"name", base::Unmarshal(pulls.back())->value(
                                                                                     "model", "")},
                                                                     {"size", 1073741824}}})}}));
    }));
    EXPECT_TRUE(host.mux().Handle("GET /api/ps", [](net::ResponseWriter& w, net::Request&) {
      (void)w.Write(R"({"models":[]})");
    }));
    EXPECT_TRUE(host.mux().Handle("POST /api/pull", [this](net::ResponseWriter& w, net::Request& r) {
      auto b = r.ReadBody(4096);
      {
        std::lock_guard lock(mu);
        pulls.push_back(b ? *b : "");
      }
      (void)w.Write("{\"status\":\"pulling manifest\"}\n{\"status\":\"pulling a1\",\"completed\":5,\"total\":50}\n");
      (void)w.Flush();
      (void)release.Wait(std::chrono::seconds(60));
      {
        std::lock_guard lock(mu);
        pulled = true;
      }
      (void)w.Write("{\"status\":\"success\"}\n");
    }));
    EXPECT_TRUE(host.mux().Handle("POST /api/generate", [this](net::ResponseWriter& w, net::Request& r) {
      auto b = r.ReadBody(4096);
      {
        std::lock_guard lock(mu);
        warms.push_back(b ? *b : "");
      }
      (void)w.Write(R"({"done":true})");
    }));
    host.Start();
  }
  ~PlayedOllama() { Release(); }
  void Release() { release.Set(); }
};

struct LocalAIUpE2E : e2e::LocalAIRunner {
  std::string mark = home.sub("ollama-served");
  std::string managed = home.sub(".quorvel/local-ai/ollama");
  DownloadHost downloads;
  PlayedOllama ollama{mark};

  LocalAIUpE2E() : LocalAIRunner("local-ai-up-e2e", kToken) {}
  void SetUp() override {
    if (MachineHasOllama()) GTEST_SKIP() << "this machine has an Ollama program of its own";
  }

  // The stand-in program: "serve" leaves the mark the played Ollama waits
  // for.
  std::string Program() const { return "#!/bin/sh\n[ \"$1\" = serve ] && echo up > '" + mark + "'\nexit 0\n"; }

  // Starts the runner with the archive served and `sha` pinned for it.
  void Start(const std::string& archive, const std::string& sha) {
    runner.reset();
    {
      std::lock_guard lock(downloads.mu);
      downloads.archive = archive;
    }
    StartRunner({"DOCKER_HOST=tcp://127.0.0.1:1", "OLLAMA_HOST=" + ollama.host.url(),
                 "LOCAL_AI_OLLAMA_URL=" + downloads.url(), "LOCAL_AI_OLLAMA_SHA256=" + sha,
                 "LOCAL_AI_OLLAMA_VERSION=9.9.9", "LOCAL_AI_OLLAMA_BYTES=" + std::to_string(archive.size()),
                 "LOCAL_AI_OLLAMA_UNPACKED_BYTES=4096"});
  }
  // The setup weighs the model this machine's memory suggests against the
  // real disk. On a disk too full for it, what the runner must do is refuse
  // before anything starts, and that is what is checked instead of the
  // setup (the refusal's words and order are tested where the free space
  // can be set).
  bool RefusedForSpace() {
    const Json plan = status()["plan"];
    if (plan.value("enough", true)) return false;
    std::fprintf(stderr, "this disk has %lld GiB free, too little for the %lld GiB the setup plans: its refusal is checked\n",
                 static_cast<long long>(plan["freeBytes"].as_int() >> 30), static_cast<long long>(plan["needBytes"].as_int() >> 30));
    auto up = Call("POST", "/local-ai/up", R"({"confirm":true})");
    EXPECT_EQ(up.status, 507) << up.body;
    EXPECT_EQ(e2e::BodyJson(up).value("error", ""), "no_space") << up.body;
    EXPECT_FALSE(status().contains("setup")) << "a setup began";
    EXPECT_FALSE(base::Exists(managed + "/9.9.9"));
    EXPECT_FALSE(base::Exists(managed + "/9.9.9.tgz"));
    EXPECT_FALSE(base::Exists(mark)) << "the program ran";
    return true;
  }
  Json status() {
    auto r = Call("GET", "/local-ai/runtime");
    EXPECT_EQ(r.status, 200) << r.body;
    return e2e::BodyJson(r);
  }
  // Waits for the setup to read `step` with `state` as its status.
  Json WaitSetup(std::string_view step, std::string_view state) {
    Json last;
    const bool got = testutil::Eventually(
        [&] {
          last = status();
          return last.contains("setup") && last["setup"]["step"].as_string() == step &&
                 last["setup"]["status"].as_string() == state;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(got) << "waiting for " << step << "/" << state << ": " << base::Marshal(last["setup"]);
    return last["setup"];
  }
  // The setup's failure at the install step, and that nothing is installed.
  void ExpectNothingInstalled(std::string_view error) {
    const Json s = WaitSetup("install", "failed");
    EXPECT_EQ(s["error"].as_string(), error);
    EXPECT_FALSE(base::Exists(managed + "/9.9.9"));
    EXPECT_FALSE(base::Exists(managed + "/9.9.9.staging"));
    EXPECT_FALSE(base::Exists(managed + "/9.9.9.tgz.part"));
    EXPECT_FALSE(base::Exists(managed + "/9.9.9.tgz"));
    EXPECT_FALSE(base::Exists(mark)) << "the program ran";
    EXPECT_FALSE(base::Exists(home.sub(".quorvel/local-ai/local-receipts.jsonl")));
  }
};

TEST_F(LocalAIUpE2E, InstallsStartsDownloadsWarmsAndIsReady) {
  const std::string archive = TarGz({{"ollama", '0', Program(), 0755, ""},
                                     {"lib", '5', "", 0755, ""},
                                     {"lib/libggml.so", '0', "library bytes", 0644, ""},
                                     {"lib/current", '2', "", 0777, "libggml.so"}});
  // Half the archive is already on disk from an attempt that was cut off.
  ASSERT_TRUE(base::MkdirAll(managed, 0700));
  const size_t half = archive.size() / 2;
  ASSERT_TRUE(base::WriteFileAtomic(managed + "/9.9.9.tgz.part", archive.substr(0, half), 0600));
  Start(archive, base::ToUpper(base::Sha256Hex(archive)));
  if (RefusedForSpace()) return;

  // Asked first, with the plan.
  const Json before = status();
  ASSERT_TRUE(before.contains("plan")) << base::Marshal(before);
  EXPECT_FALSE(before.contains("setup"));
  const std::string model = before["plan"]["model"].as_string();
  ASSERT_FALSE(model.empty());
  auto ask = Call("POST", "/local-ai/up", R"({"by":"tester"})");
  ASSERT_EQ(ask.status, 409) << ask.body;
  auto asked = *base::Unmarshal(ask.body);
  EXPECT_EQ(asked["error"].as_string(), "needs_confirmation");
  EXPECT_EQ(asked["plan"]["install"]["version"].as_string(), "9.9.9");
  EXPECT_EQ(asked["plan"]["install"]["bytes"].as_int(), static_cast<int64_t>(archive.size()));
  EXPECT_FALSE(asked["plan"]["install"].contains("sha256"));
  EXPECT_FALSE(asked["plan"]["install"].contains("url"));
  EXPECT_TRUE(asked["plan"]["start"].as_bool());
  EXPECT_EQ(asked["plan"]["model"].as_string(), model);
  EXPECT_EQ(asked["message"].as_string(), "repeat with {\"confirm\":true} to turn on the local model on this machine");
  EXPECT_FALSE(base::Exists(mark));

  auto up = Call("POST", "/local-ai/up", R"({"confirm":true,"by":" tester "})");
  ASSERT_EQ(up.status, 202) << up.body;

  // The model step shows Ollama's own statuses while the pull runs, and a
  // second setup is refused meanwhile.
  const Json during = WaitSetup("model", "pulling a1");
  EXPECT_EQ(during["model"].as_string(), model);
  EXPECT_EQ(during["completed"].as_int(), 5);
  EXPECT_EQ(during["total"].as_int(), 50);
  EXPECT_FALSE(during["done"].as_bool());
  auto again = Call("POST", "/local-ai/up", R"({"confirm":true})");
  EXPECT_EQ(again.status, 202) << again.body;
  {
    std::lock_guard lock(ollama.mu);
    EXPECT_EQ(ollama.pulls.size(), 1u);
  }
  ollama.Release();

  const Json ready = WaitSetup("ready", "ready");
  EXPECT_TRUE(ready["done"].as_bool());
  EXPECT_EQ(ready["model"].as_string(), model);
  EXPECT_FALSE(ready.contains("error"));

  // The rest of the archive was asked for with Range and appended; the
  // install is one version folder, private, with nothing left over.
  {
    std::lock_guard lock(downloads.mu);
    ASSERT_EQ(downloads.ranges.size(), 1u);
    EXPECT_EQ(downloads.ranges[0], "bytes=" + std::to_string(half) + "-");
  }
  const std::string bin = managed + "/9.9.9/ollama";
  auto prog = base::ReadFile(bin);
  ASSERT_TRUE(prog);
  EXPECT_EQ(*prog, Program());
  struct stat st {};
  ASSERT_EQ(::stat(bin.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((managed + "/9.9.9/lib/libggml.so").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*base::ReadFile(managed + "/9.9.9/lib/current"), "library bytes");
  auto left = base::ReadDir(managed);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].name, "9.9.9");
  EXPECT_TRUE(base::Exists(mark)) << "the installed program was started with serve";

  // The pull asked for the light pick; the warm-up loaded it.
  {
    std::lock_guard lock(ollama.mu);
    ASSERT_EQ(ollama.pulls.size(), 1u);
    auto pull = base::Unmarshal(ollama.pulls[0]);
    ASSERT_TRUE(pull);
    EXPECT_EQ(base::Marshal(*pull), base::Marshal(Json{{"model", model}, {"stream", true}}));
    ASSERT_EQ(ollama.warms.size(), 1u);
    auto warm = base::Unmarshal(ollama.warms[0]);
    ASSERT_TRUE(warm);
    EXPECT_EQ(base::Marshal(*warm), base::Marshal(Json{{"model", model},
                                                       {"prompt", ""},
                                                       {"keep_alive", "1m"},
                                                       {"stream", false},
                                                       {"options", Json{{"num_ctx", 8192}}}}));
  }

  // Three receipts, in the order of the effects.
  const std::string receipts_path = home.sub(".quorvel/local-ai/local-receipts.jsonl");
  auto receipts = base::ReadFile(receipts_path);
  ASSERT_TRUE(receipts);
  const auto lines = base::Split(base::TrimSuffix(*receipts, "\n"), "\n");
  ASSERT_EQ(lines.size(), 3u) << *receipts;
  struct Want {
    std::string action, what, version, path;
    bool bytes;
  };
  const std::vector<Want> want = {{"install", "ollama", "9.9.9", bin, true},
                                  {"start", "ollama", "", bin, false},
                                  {"pull", model, "", "", true}};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    auto r = base::Unmarshal(lines[i]);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["action"].as_string(), want[i].action);
    EXPECT_EQ((*r)["what"].as_string(), want[i].what);
    EXPECT_EQ(r->value("version", ""), want[i].version);
    EXPECT_EQ(r->value("path", ""), want[i].path);
    EXPECT_EQ(r->contains("bytes"), want[i].bytes);
    EXPECT_EQ((*r)["by"].as_string(), "tester");
    EXPECT_TRUE(base::ParseRFC3339((*r)["at"].as_string()).has_value());
  }
  EXPECT_EQ((*base::Unmarshal(lines[0]))["bytes"].as_int(), 4096);
  ASSERT_EQ(::stat(receipts_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // After: the model is on, chosen and saved; the setup stays ready.
  const Json after = status();
  EXPECT_EQ(after["endpointKind"].as_string(), "host");
  EXPECT_EQ(after["model"].as_string(), model);
  EXPECT_EQ(after["host"]["binary"].as_string(), bin);
  EXPECT_FALSE(after.contains("plan"));
  EXPECT_TRUE(after["setup"]["done"].as_bool());
  EXPECT_EQ(base::Unmarshal(*base::ReadFile(home.sub(".quorvel/local-ai/runtime.json")))->value("model", ""), model);
  auto on = Call("POST", "/local-ai/up", R"({"confirm":true})");
  EXPECT_EQ(on.status, 200) << on.body;
  auto journal = base::ReadFile(home.sub(".quorvel/journal.jsonl"));
  ASSERT_TRUE(journal);
  EXPECT_NE(journal->find(R"("title":"Turning on the local model on this machine","body":"by tester")"),
            std::string::npos)
      << *journal;
}

TEST_F(LocalAIUpE2E, ADownloadThatDoesNotMatchItsChecksumIsNeverUnpacked) {
  const std::string archive = TarGz({{"ollama", '0', Program(), 0755, ""}});
  Start(archive, std::string(64, '0'));
  if (RefusedForSpace()) return;
  auto up = Call("POST", "/local-ai/up", R"({"confirm":true})");
  ASSERT_EQ(up.status, 202) << up.body;
  ExpectNothingInstalled(
      "the downloaded Ollama build does not match the checksum Quorvel expects; nothing was installed");
  // A failed setup may be tried again; the archive is fetched anew.
  ASSERT_EQ(Call("POST", "/local-ai/up", R"({"confirm":true})").status, 202);
  ExpectNothingInstalled(
      "the downloaded Ollama build does not match the checksum Quorvel expects; nothing was installed");
  std::lock_guard lock(downloads.mu);
  EXPECT_EQ(downloads.gets, 2);
}

// The archive's digest matches, so only the unpack can refuse it.
TEST_F(LocalAIUpE2E, AnArchiveThatWouldLeaveTheInstallFolderInstallsNothing) {
  struct Case {
    std::string what;
    std::vector<Member> members;
  };
  const std::vector<Case> cases = {
      {"a name that climbs out", {{"ollama", '0', Program(), 0755, ""}, {"../escaped", '0', "x", 0644, ""}}},
      {"a link that points out", {{"etc", '2', "", 0777, "/etc"}, {"ollama", '0', Program(), 0755, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string archive = TarGz(c.members);
    Start(archive, base::Sha256Hex(archive));
    if (RefusedForSpace()) return;
    auto up = Call("POST", "/local-ai/up", R"({"confirm":true})");
    ASSERT_EQ(up.status, 202) << up.body;
    ExpectNothingInstalled("the Ollama archive holds a path that leaves the install folder; nothing was installed");
    EXPECT_FALSE(base::Exists(managed + "/escaped"));
    EXPECT_FALSE(base::Exists(home.sub(".quorvel/local-ai/escaped")));
  }
}

}  // namespace
}  // namespace qvl
