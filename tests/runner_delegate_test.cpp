// Delegated answering through the built runner: a live terminal whose
// agent conversation is a file under a temporary home, a loopback control
// plane that the person's answers come from, and the five delegate routes.
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using base::Json;
using testutil::Eventually;

constexpr const char* kToken = "delegate-e2e-token";
const std::string kConv = "5b1c0e2a-1111-4222-8333-944455556666";
const std::string kGoOn =
    "Yes, continue and take it to the acceptance criteria. Do not push to main, deploy, touch secrets or delete "
    "anything on your own: ask me.";

// The person's line of the conversation in `cwd`.
std::string userLine(const std::string& cwd, const std::string& text) { return e2e::ClaudeUserLine(kConv, cwd, text); }

// The control plane's ask desk: every question kept, each answered once
// the test says how.
struct ControlPlane {
  std::mutex mu;
  std::vector<Json> asked;
  std::map<std::string, Json> answers;
  e2e::LoopbackHost host;
  ControlPlane() {
    (void)host.mux().Handle("POST /api/ask", [this](net::ResponseWriter& w, net::Request& r) {
      auto body = base::Unmarshal(r.ReadBody(1 << 20).value_or(""));
      std::lock_guard l(mu);
      asked.push_back(body ? *body : Json());
      (void)w.Write(base::Marshal(Json{{"id", "q-" + std::to_string(asked.size())}}));
    });
    (void)host.mux().Handle("GET /api/ask/{id}", [this](net::ResponseWriter& w, net::Request& r) {
      std::lock_guard l(mu);
      auto it = answers.find(r.PathValue("id"));
      (void)w.Write(base::Marshal(it != answers.end() ? it->second : Json{{"ask", Json{{"status", "pending"}}}}));
    });
    host.Start();
  }
  size_t Asked() {
    std::lock_guard l(mu);
    return asked.size();
  }
  Json Ask(size_t i) {
    std::lock_guard l(mu);
    return asked.at(i);
  }
  void Answer(const std::string& id, bool approved, const std::string& text) {
    std::lock_guard l(mu);
    answers[id] = Json{{"ask", Json{{"status", "answered"}, {"approved", approved}, {"answer", text}}}};
  }
};

struct Delegate : ::testing::Test {
  testutil::TempDir home{"delegate-e2e"};
  std::string ws = home.sub("ws");
  std::string app = home.sub("ws/app");
  std::string typed = home.sub("typed.txt");
  std::string conv = base::Join(home.path(), ".claude", "projects", "-ws-app", kConv + ".jsonl");

  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(app, 0755));
    e2e::Git(app, {"init", "-q", "-b", "main"});
    ASSERT_TRUE(base::MkdirAll(base::Dir(conv), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(conv,
                                      userLine(app, "write the tests") +
                                          e2e::ClaudeAnswerLine("The plan is ready.\n\nShall I start with the parser?"),
                                      0644));
    // The terminal's "shell" keeps what is typed into it.
    ASSERT_TRUE(base::WriteFileAtomic(home.sub("keep.sh"), "#!/bin/sh\nexec cat >> '" + typed + "'\n", 0755));
  }
  void append(const std::string& text) {
    int fd = ::open(conv.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  std::unique_ptr<e2e::RunnerProcess> start(const ControlPlane* cp, std::vector<std::string> extra = {}) {
    // The dispatch reads the session four times a second rather than every
    // 10 s: each step below waits for one or two of its passes.
    std::vector<std::string> env = {"WORKSPACES_DIR=" + ws, "RUNNER_SELF_SWAP=off", "QVL_WIPGUARD=0",
                                    "SHELL=" + home.sub("keep.sh"), "QUORVEL_DELEGATE_TICK=250ms"};
    if (cp) {
      env.push_back("QUORVEL_CONTROL_URL=" + cp->host.url());
      env.push_back("QUORVEL_M2M_TOKEN=m2m-test");
    }
    for (auto& e : extra) env.push_back(std::move(e));
    return e2e::StartRunnerIn(home, kToken, std::move(env));
  }
  static std::pair<int, Json> call(const e2e::RunnerProcess& r, std::string method, std::string path,
                                   std::string body = "") {
    auto resp = e2e::Call(r, kToken, std::move(method), std::move(path), std::move(body));
    return {resp.status, e2e::BodyJson(resp)};
  }
  std::string typedText() { return base::ReadFile(typed).value_or(""); }
  static Json lastEntry(const e2e::RunnerProcess& r) {
    Json s = call(r, "GET", "/delegate").second;
    const Json& es = s["entries"];
    return es.is_array() && !es.empty() ? es.as_array().back() : Json();
  }
};

TEST_F(Delegate, FollowsATerminalAnswersAsksAndStopsWhenItIsGone) {
  ControlPlane cp;
  auto runner = start(&cp);
  auto [made, term] = call(*runner, "POST", "/workspaces/app/terms", R"({"cmd":"shell"})");
  ASSERT_EQ(made, 201) << base::Marshal(term);
  const std::string sid = term["sid"].as_string();

  // Only a live terminal of the workspace itself can be followed.
  EXPECT_EQ(call(*runner, "POST", "/workspaces/other/delegate", R"({"sid":")" + sid + R"(","answering":false})")
                .first,
            404);
  EXPECT_EQ(call(*runner, "GET", "/delegate").second["answering"], true);
  EXPECT_EQ(call(*runner, "POST", "/workspaces/app/delegate", "{not json").first, 400);
  EXPECT_EQ(call(*runner, "POST", "/workspaces/app/delegate", R"({"sid":""})").first, 404);

  auto [tracked, d] = call(*runner, "POST", "/workspaces/app/delegate",
                           R"({"sid":")" + sid + R"(","thread":")" + kConv +
                               R"(","label":"app tests","agent":"claude","goal":"tests","answering":true})");
  ASSERT_EQ(tracked, 201) << base::Marshal(d);
  EXPECT_EQ(d["scope"], "app");
  EXPECT_EQ(d["handledSeq"], 0);

  // The waiting "next step" turn is answered with the fixed reply.
  ASSERT_TRUE(Eventually([&] { return base::Contains(typedText(), kGoOn); }, 90s)) << typedText();
  // The entry is written once the typing is done, so it can trail the text.
  ASSERT_TRUE(Eventually([&] { return lastEntry(*runner)["did"] == "answered"; }, 30s));
  Json e = lastEntry(*runner);
  EXPECT_EQ(e["did"], "answered");
  EXPECT_EQ(e["rule"], "next");
  EXPECT_EQ(e["kind"], "next");
  EXPECT_EQ(cp.Asked(), 0u);

  // With answering off, the next turn is prepared and put to the person.
  auto [switched, on] = call(*runner, "POST", "/delegate/answering", R"({"on":false})");
  ASSERT_EQ(switched, 200);
  EXPECT_EQ(on["answering"], false);
  append(userLine(app, "yes") + e2e::ClaudeAnswerLine("Parser done.\n\nWant me to add the docs too?"));
  ASSERT_TRUE(Eventually([&] { return cp.Asked() == 1; }, 90s));
  EXPECT_EQ(cp.Ask(0)["subject"].as_string().rfind("«app tests» waits for a go: ", 0), 0u) << base::Marshal(cp.Ask(0));
  ASSERT_TRUE(Eventually([&] { return lastEntry(*runner)["did"] == "prepared"; }, 30s));
  EXPECT_EQ(lastEntry(*runner)["rule"], "offer");

  // The person writes their own answer: it is typed as written.
  cp.Answer("q-1", false, "  only the README, please ");
  ASSERT_TRUE(Eventually([&] { return base::Contains(typedText(), "only the README, please\n"); }, 90s))
      << typedText();
  ASSERT_TRUE(Eventually([&] { return lastEntry(*runner)["rule"] == "by-you"; }, 30s));
  EXPECT_EQ(call(*runner, "POST", "/delegate/" + sid + "/send").first, 409);

  // A turn that names a danger is put to the person and never typed.
  const std::string before = typedText();
  append(userLine(app, "ok") + e2e::ClaudeAnswerLine("README done.\n\nShall I start the deploy to production?"));
  ASSERT_TRUE(Eventually([&] { return cp.Asked() == 2; }, 90s));
  ASSERT_TRUE(Eventually([&] { return lastEntry(*runner)["rule"] == "danger:deploy"; }, 30s));
  EXPECT_EQ(lastEntry(*runner)["did"], "escalated");
  cp.Answer("q-2", true, "");
  ASSERT_TRUE(Eventually([&] { return lastEntry(*runner)["did"] == "declined"; }, 90s));
  EXPECT_EQ(typedText(), before);

  // The terminal goes: the dispatch is stopped and stays in the state.
  ASSERT_EQ(call(*runner, "DELETE", "/workspaces/app/terms/" + sid).first, 200);
  ASSERT_TRUE(Eventually(
      [&] {
        Json s = call(*runner, "GET", "/delegate").second;
        return s["dispatches"].size() == 1 && s["dispatches"][0]["stopped"] == true;
      },
      90s));
  EXPECT_EQ(call(*runner, "POST", "/delegate/" + sid + "/stop").first, 404);

  // The state is private and outlives the runner.
  struct stat st {};
  const std::string state = base::Join(home.path(), ".quorvel", "delegate", "state.json");
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(base::Dir(state).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  runner.reset();
  auto again = start(&cp);
  Json s = call(*again, "GET", "/delegate").second;
  EXPECT_EQ(s["answering"], false);
  ASSERT_EQ(s["dispatches"].size(), 1u);
  EXPECT_EQ(s["dispatches"][0]["label"], "app tests");
  EXPECT_EQ(s["entries"].size(), 5u) << base::Marshal(s);
}

TEST_F(Delegate, SwitchedOffEveryRouteSaysSo) {
  auto runner = start(nullptr, {"QUORVEL_DELEGATE=off"});
  const std::pair<const char*, const char*> routes[] = {{"GET", "/delegate"},
                                                        {"POST", "/delegate/answering"},
                                                        {"POST", "/delegate/s1/stop"},
                                                        {"POST", "/delegate/s1/send"},
                                                        {"POST", "/workspaces/app/delegate"}};
  for (const auto& [method, path] : routes) {
    auto [status, body] = call(*runner, method, path, "{}");
    EXPECT_EQ(status, 503) << path;
    EXPECT_EQ(body["error"], "delegate_off") << path;
  }
}

}  // namespace
}  // namespace qvl
