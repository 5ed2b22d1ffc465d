#include "runner/internal/capacity/pulseroute/pulseroute.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "platform/base/fuzz_corpus.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/base/text.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::pulseroute {
namespace {

using base::Json;

constexpr int64_t kGiB = int64_t{1} << 30;

// One machine as the control plane lists it and as its runner answers
// through the node proxy.
struct Machine {
  Json device{};
  int64_t totalKb = 16 << 20;
  int64_t availKb = 12 << 20;
  std::string accel = "apple";
  bool runtimeFails = false;
  std::vector<std::pair<std::string, int64_t>> loaded{}, present{};  // name, bytes
};

Json device(std::string id, std::string extra = "") {
  Json d{{"id", id}, {"name", "name-" + id}, {"os", "darwin"}, {"arch", "arm64"}, {"status", "approved"},
         {"online", true}, {"state", "awake"}, {"privacy", "personal"}};
  if (extra == "asleep") d["state"] = "asleep";
  if (extra == "work") d["privacy"] = "work";
  if (extra == "offline") d["online"] = false;
  if (extra == "pending") d["status"] = "pending";
  if (extra == "unmarked") d["privacy"] = "";
  return d;
}

// The control plane on loopback: the machine list and the node proxy.
class Plane {
 public:
  explicit Plane(std::vector<Machine> machines) : machines_(std::move(machines)) {
    (void)mux_.Handle("GET /api/nodes", [this](net::ResponseWriter& w, net::Request& r) {
      note(r);
      Json list = Json::array();
      for (const auto& m : machines_) list.push_back(m.device);
      (void)w.Write(base::Marshal(Json{{"devices", list}}));
    });
    (void)mux_.Handle("GET /api/nodes/{id}/proxy/{rest...}", [this](net::ResponseWriter& w, net::Request& r) {
      note(r);
      const Machine* m = nullptr;
      for (const auto& x : machines_) {
        if (x.device["id"].as_string() == r.PathValue("id")) m = &x;
      }
      const std::string rest = r.PathValue("rest");
      if (m == nullptr) {
        w.WriteHeader(404);
        return;
      }
      auto models = [](const std::vector<std::pair<std::string, int64_t>>& list) {
        Json out = Json::array();
        for (const auto& [n, s] : list) out.push_back(Json{{"name", n}, {"size", s}});
        return base::Marshal(Json{{"models", out}});
      };
      if (rest == "computes") {
        (void)w.Write(base::Marshal(Json{{"machine", Json{{"cpus", 8}, {"memTotalKb", m->totalKb}, {"load1", 0.1},
                                                          {"memAvailKb", m->availKb}}}}));
      } else if (rest == "local-ai/runtime") {
        if (m->runtimeFails) {
          w.WriteHeader(502);
          return;
        }
        (void)w.Write(base::Marshal(Json{{"hardware", Json{{"accel", Json{{"kind", m->accel}}}}}}));
      } else if (rest == "local-llm/api/ps") {
        (void)w.Write(models(m->loaded));
      } else if (rest == "local-llm/api/tags") {
        (void)w.Write(models(m->present));
      } else {
        w.WriteHeader(404);
      }
    });
    auto ln = net::Listen("127.0.0.1:0");
    EXPECT_TRUE(ln);
    port_ = ln->Port();
    server_ = std::make_unique<net::Server>(mux_.AsHandler());
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    thread_ = std::jthread([this, ctx = ctx, ln = std::move(*ln)]() mutable { (void)server_->Serve(ctx, std::move(ln)); });
  }
  ~Plane() {
    cancel_();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::vector<std::string> paths() {
    std::lock_guard l(mu_);
    return paths_;
  }
  std::vector<std::string> auths() {
    std::lock_guard l(mu_);
    return auths_;
  }

 private:
  void note(net::Request& r) {
    std::lock_guard l(mu_);
    paths_.push_back(r.Path());
    auths_.push_back(r.Header().Get("Authorization"));
  }
  std::vector<Machine> machines_;
  net::Mux mux_;
  std::unique_ptr<net::Server> server_;
  std::jthread thread_;
  std::function<void()> cancel_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> paths_, auths_;
};

Finder finder(const Plane& p) {
  return Finder{.PlaneBase = p.url(), .ServiceToken = "svc", .SelfID = "self", .FolderZone = "personal",
                .ZonesMode = "strict"};
}

TEST(FleetFinder, RefusalsComeBeforeAnyRequestAndSayWhy) {
  Plane plane({});
  Finder f = finder(plane);
  for (const auto& [zone, mode] : std::vector<std::pair<std::string, std::string>>{
           {"work", "strict"}, {"work", "linked"}, {"client:acme", "linked"}, {"", "strict"}}) {
    Finder z = f;
    z.FolderZone = zone;
    z.ZonesMode = mode;
    EXPECT_EQ(z.Find(Context::Background(), "").Reason, kZoneKeeps) << zone;
  }
  Finder no_token = f;
  no_token.ServiceToken = "";
  EXPECT_EQ(no_token.Find(Context::Background(), "").Reason, kNoToken);
  Finder no_base = f;
  no_base.PlaneBase = "";
  EXPECT_EQ(no_base.Find(Context::Background(), "").Reason, kNoToken);
  EXPECT_TRUE(plane.paths().empty());

  Finder broken = f;
  broken.Lister = [](const Context&, std::string_view, std::string_view) -> Result<std::vector<controlplane::Device>> {
    return Fail(Error("HTTP 503"));
  };
  EXPECT_EQ(broken.Find(Context::Background(), "").Reason, "fleet unreachable: HTTP 503");
  EXPECT_EQ(f.Find(Context::Background(), "").Reason, kNoneOnline);
  EXPECT_EQ(plane.paths(), std::vector<std::string>{"/api/nodes"});
  EXPECT_EQ(plane.auths(), std::vector<std::string>{"Bearer svc"});
}

TEST(FleetFinder, OnlyTheFirstFourOtherPersonalAwakeMachinesAreAsked) {
  std::vector<Machine> ms;
  for (auto [id, extra] : std::vector<std::pair<std::string, std::string>>{
           {"self", ""}, {"z1", "asleep"}, {"z2", "work"}, {"z3", "offline"}, {"z4", "pending"},
           {"a", ""}, {"b", "unmarked"}, {"c", ""}, {"d", ""}, {"e", ""}}) {
    Machine m{.device = device(id, extra)};
    m.present = {{"qwen3:8b", 5 * kGiB}};
    ms.push_back(m);
  }
  ms.push_back(Machine{.device = Json{{"id", ""}, {"status", "approved"}, {"online", true}}});
  Plane plane(ms);
  auto got = finder(plane).Find(Context::Background(), "");
  EXPECT_EQ(got.Reason, "");
  EXPECT_EQ(got.DeviceID, "a");
  EXPECT_EQ(got.DeviceName, "name-a");
  EXPECT_EQ(got.Model, "qwen3:8b");
  std::map<std::string, int> asked;
  for (const auto& p : plane.paths()) {
    if (base::HasPrefix(p, "/api/nodes/")) ++asked[base::Split(p, "/")[3]];
  }
  EXPECT_EQ(asked, (std::map<std::string, int>{{"a", 4}, {"b", 4}, {"c", 4}, {"d", 4}}));
  for (const auto& a : plane.auths()) EXPECT_EQ(a, "Bearer svc");
}

TEST(FleetFinder, TheOrderOfPreferences) {
  struct Case {
    const char* name;
    std::vector<Machine> machines;
    std::string wanted;
    std::string id, model;  // empty id: nothing fits
  };
  auto m = [](std::string id) { return Machine{.device = device(std::move(id))}; };
  Machine embed_only = m("A");
  embed_only.loaded = {{"nomic-embed-text", kGiB / 4}};
  embed_only.present = {{"nomic-embed-text", kGiB / 4}};
  Machine llama_b = m("B");
  llama_b.present = {{"llama3.1", 5 * kGiB}};
  Machine wanted_installed = m("A");
  wanted_installed.present = {{"gemma4:e4b", 3 * kGiB}};
  Machine other_loaded = m("B");
  other_loaded.loaded = {{"qwen3:8b", 5 * kGiB}};
  Machine tight = m("A");  // 8% available
  tight.availKb = tight.totalKb * 8 / 100;
  tight.loaded = {{"llama3.1:latest", 5 * kGiB}};
  Machine roomy = m("B");  // 50% available
  roomy.present = {{"llama3.1", 2 * kGiB}};
  Machine no_accel = m("A");
  no_accel.accel = "none";
  no_accel.loaded = {{"llama3.1", kGiB}};
  Machine blind = m("B");  // its runtime could not be asked
  blind.runtimeFails = true;
  blind.present = {{"phi4", kGiB}};
  Machine first_too_big = m("A");
  first_too_big.present = {{"gemma4", 20 * kGiB}, {"gemma4:latest", kGiB}};
  Machine small_gemma = m("B");
  small_gemma.present = {{"gemma4", kGiB}};
  Machine unknown_memory = m("A");
  unknown_memory.totalKb = 0;
  unknown_memory.availKb = 0;
  unknown_memory.present = {{"huge", 500 * kGiB}};
  const std::vector<Case> cases = {
      {"an embedding model never serves", {embed_only, llama_b}, "", "B", "llama3.1"},
      {"a loaded model before the wanted one installed", {wanted_installed, other_loaded}, "gemma4:e4b", "B",
       "qwen3:8b"},
      {"a loaded model without room does not count", {tight, roomy}, "llama3.1", "B", "llama3.1"},
      {"no accelerator, never chosen", {no_accel}, "llama3.1", "", ""},
      {"a failed runtime ask leaves a candidate", {no_accel, blind}, "", "B", "phi4"},
      {"the wanted model: only the first match of a machine", {first_too_big, small_gemma}, "gemma4", "B", "gemma4"},
      {"any model: the first one with room", {first_too_big}, "", "A", "gemma4:latest"},
      {"memory figures missing count as room", {unknown_memory}, "", "A", "huge"},
  };
  for (const auto& c : cases) {
    Plane plane(c.machines);
    auto got = finder(plane).Find(Context::Background(), c.wanted);
    if (c.id.empty()) {
      EXPECT_EQ(got.Reason, kNoneFits) << c.name;
      continue;
    }
    EXPECT_EQ(got.Reason, "") << c.name;
    EXPECT_EQ(got.DeviceID, c.id) << c.name;
    EXPECT_EQ(got.Model, c.model) << c.name;
  }
}

TEST(FleetFinder, SameModel) {
  struct Case {
    std::string found, wanted;
    bool same;
  };
  for (const auto& c : std::vector<Case>{{"llama3.1", "llama3.1:latest", true},
                                         {"llama3.1:latest", "llama3.1", true},
                                         {"gemma4:e4b", "gemma4", false},
                                         {"", "", false},
                                         {"x", "", false},
                                         {"qwen3:8b", "qwen3:8b", true}}) {
    EXPECT_EQ(sameModel(c.found, c.wanted), c.same) << c.found << " / " << c.wanted;
  }
}

TEST(FleetFinder, AnswersAreReadWholeOrNotAtAll) {
  auto m = ParseModels(R"({"models":[{"name":"a","size":2048},{"name":"b"}]})");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ((*m)[0].SizeKb, 2);
  EXPECT_EQ((*m)[1].SizeKb, 0);
  EXPECT_FALSE(ParseModels(R"({"models":[{"name":1}]})"));
  EXPECT_FALSE(ParseModels(R"({"models":{}})"));
  EXPECT_FALSE(ParseComputes(R"({"machine":{"memTotalKb":"lots"}})"));
  auto c = ParseComputes(R"({"machine":{"memTotalKb":100,"memAvailKb":40}})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->MemAvailKb, 40);
  auto a = ParseAccel(R"({"hardware":{"accel":{"kind":"none"}}})");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, "none");
  EXPECT_FALSE(ParseAccel("[]"));
}

TEST(FleetFinder, FuzzCorpusReplays) {
  auto n = base::ReplayCorpus(base::BuiltPath("QVL_SOURCE_DIR") + "/fuzz/corpus", LLVMFuzzerTestOneInput);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_GT(*n, 0);
}

}  // namespace
}  // namespace qvl::pulseroute
