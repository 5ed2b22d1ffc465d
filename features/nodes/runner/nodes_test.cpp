#include "features/nodes/runner/nodes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "platform/base/files.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/test_host.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/foundation/journal/store.hpp"
#include "runner/internal/service/docker/client.hpp"
#include "runner/internal/service/docker/fake_engine_test.hpp"

namespace qvl::features::nodes {
namespace {

using namespace std::chrono_literals;
using base::Json;

class Text : public net::BodyReader {
 public:
  explicit Text(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    n = std::min(n, s_.size() - at_);
    std::copy_n(s_.data() + at_, n, buf);
    at_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t at_ = 0;
};

// `a` is a refusal with `status`, `code` and `message`.
void ExpectRefused(const Answer& a, int status, std::string_view code, std::string_view message) {
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().status, status);
  EXPECT_EQ(a.error().code, code);
  EXPECT_EQ(a.error().message, message);
}

TEST(TailValue, DecimalOrZeroAndSaturated) {
  struct Case {
    const char* in;
    int64_t want;
  };
  const Case cases[] = {
      {"", 0}, {"x", 0}, {"50", 50}, {"-5", -5}, {"+7", 7}, {"1e3", 0}, {" 5", 0}, {"-", 0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"-99999999999999999999", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) EXPECT_EQ(TailValue(c.in), c.want) << c.in;
}

class PortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine_.Ok());
    auto store = journal::Open(dir_.sub("journal.jsonl"));
    ASSERT_TRUE(store) << store.error().Message();
    journal_ = std::make_shared<journal::Store>(std::move(*store));
    port_ = NewServerPort({.engine = std::make_shared<docker::Client>(engine_.Socket(), 10s),
                           .journal = journal_,
                           .socket = [this] { return engine_.Socket(); },
                           .cli = [] { return false; }});
  }
  testutil::TempDir dir_;
  docker::testing::FakeEngine engine_{dir_.path()};
  std::shared_ptr<journal::Store> journal_;
  std::shared_ptr<DockerPort> port_;
  Context ctx_ = Context::Background();
};

TEST_F(PortTest, ConfirmationBodies) {
  engine_.Answer("POST /containers/web/stop", 204, "");
  struct Case {
    const char* body;
    int status;  // 0: done
    const char* code;
  };
  const Case cases[] = {
      {"", 409, "needs_confirmation"},
      {" \n\t", 409, "needs_confirmation"},
      {R"({"confirm":false})", 409, "needs_confirmation"},
      {R"({})", 409, "needs_confirmation"},
      {"yes", 400, "bad_request"},
      {R"({"confirm":"true"})", 400, "bad_request"},
      {R"([true])", 400, "bad_request"},
      {R"({"confirm":true})", 0, ""},
  };
  for (const auto& c : cases) {
    Text body(c.body);
    auto a = port_->Act(ctx_, "web", "stop", body);
    if (c.status == 0) {
      ASSERT_TRUE(a) << c.body << " " << a.error().code;
      EXPECT_EQ(base::Marshal(*a), R"({"ok":true,"action":"stop","container":"web","journaled":true})");
      continue;
    }
    ASSERT_FALSE(a) << c.body;
    EXPECT_EQ(a.error().status, c.status) << c.body;
    if (c.status == 409) {
      ASSERT_TRUE(a.error().body);
      EXPECT_EQ(base::Marshal(*a.error().body),
                R"({"error":"needs_confirmation","action":"stop","container":"web",)"
                R"("effect":"stops the container — anything it holds outside a volume is gone",)"
                R"("message":"repeat with {\"confirm\":true} to stop web"})");
    } else {
      EXPECT_EQ(a.error().code, c.code);
      EXPECT_EQ(a.error().message, "body must be JSON");
    }
  }
  // Only the confirmed request reached the engine, and it was journaled once.
  EXPECT_EQ(engine_.Seen(), std::vector<std::string>{"POST /containers/web/stop"});
  auto events = journal_->List({});
  ASSERT_TRUE(events) << events.error().Message();
  ASSERT_EQ(events->size(), 1u);
  const auto& ev = (*events)[0];
  EXPECT_TRUE(ev.ID.starts_with("docker-stop-web-")) << ev.ID;
  EXPECT_EQ(ev.Source, "docker");
  EXPECT_EQ(ev.Kind, "action");
  EXPECT_EQ(ev.Title, "stop web");
  EXPECT_EQ(ev.Body, "stops the container \u2014 anything it holds outside a volume is gone");
}

// Container logs go out to the panel on the person's other devices: a
// credential a container printed is hidden, its other lines stay as written.
TEST_F(PortTest, LogsHideTheCredentialsAContainerPrinted) {
  const auto frame = [](char stream, std::string_view text) {
    std::string f = {stream, 0, 0, 0, 0, 0, 0, static_cast<char>(text.size())};
    return f + std::string(text);
  };
  engine_.Answer("GET /containers/web/logs", 200,
                 frame(1, "listening on :8080\n") + frame(2, "token ghp_0123456789abcdefghijklmnopqrstuvwxyzAB\n") +
                     frame(1, "DB_PASSWORD=hunter2hunter2\n"));
  auto a = port_->Logs(ctx_, "web", 0);
  ASSERT_TRUE(a) << a.error().code;
  const std::string logs = (*a)["logs"].as_string();
  EXPECT_TRUE(logs.starts_with("listening on :8080\n")) << logs;
  EXPECT_EQ(logs.find("ghp_0123456789"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("hunter2"), std::string::npos) << logs;
  EXPECT_NE(logs.find("DB_PASSWORD="), std::string::npos) << logs;
}

TEST_F(PortTest, UnknownActionIsRefusedBeforeTheBody) {
  Text body(R"({"confirm":true})");
  auto a = port_->Act(ctx_, "web", "pause", body);
  ASSERT_NO_FATAL_FAILURE(ExpectRefused(a, 400, "unknown_action", "action must be one of start, stop, restart"));
  EXPECT_TRUE(engine_.Seen().empty());
}

TEST_F(PortTest, RemovalsNameTheirKind) {
  engine_.Answer("DELETE /volumes/data", 204, "");
  engine_.Answer("DELETE /images/app", 409, R"({"message":"conflict: image is being used by running container 1f"})");
  Text none("");
  auto ask = port_->Remove(ctx_, "volume", "data", none);
  ASSERT_FALSE(ask);
  ASSERT_TRUE(ask.error().body);
  EXPECT_EQ(base::Marshal(*ask.error().body),
            R"({"error":"needs_confirmation","action":"rm","kind":"volume","container":"data",)"
            R"("effect":"deletes the volume AND its data — this cannot be undone",)"
            R"("message":"repeat with {\"confirm\":true} to remove volume data"})");
  Text yes(R"({"confirm":true})");
  auto done = port_->Remove(ctx_, "volume", "data", yes);
  ASSERT_TRUE(done);
  EXPECT_EQ(base::Marshal(*done), R"({"ok":true,"action":"rm","kind":"volume","container":"data","journaled":true})");
  Text yes2(R"({"confirm":true})");
  auto used = port_->Remove(ctx_, "image", "app", yes2);
  ASSERT_NO_FATAL_FAILURE(
      ExpectRefused(used, 502, "docker_error", "docker: conflict: image is being used by running container 1f"));
  auto events = journal_->List({});
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);  // the refused removal left nothing
  EXPECT_TRUE((*events)[0].ID.starts_with("docker-rm-volume-data-"));
  EXPECT_EQ((*events)[0].Title, "rm volume data");
}

TEST_F(PortTest, AFailingJournalStillAnswersDone) {
  engine_.Answer("POST /containers/web/start", 204, "");
  // The journal's file is a folder now: appends fail.
  ASSERT_TRUE(base::MkdirAll(dir_.sub("broken.jsonl"), 0700));
  auto broken = journal::Open(dir_.sub("broken.jsonl"));
  ASSERT_TRUE(broken);
  auto port = NewServerPort({.engine = std::make_shared<docker::Client>(engine_.Socket(), 10s),
                             .journal = std::make_shared<journal::Store>(std::move(*broken)),
                             .socket = {}, .cli = {}});
  Text yes(R"({"confirm":true})");
  auto a = port->Act(ctx_, "web", "start", yes);
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ((*a)["journaled"], Json(false));
  // Without a journal at all, a change counts as journaled.
  auto bare = NewServerPort({.engine = std::make_shared<docker::Client>(engine_.Socket(), 10s),
                             .journal = nullptr, .socket = {}, .cli = {}});
  Text again(R"({"confirm":true})");
  auto b = bare->Act(ctx_, "web", "start", again);
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ((*b)["journaled"], Json(true));
}

TEST(Port, WithoutAnEngine) {
  auto port = NewServerPort({.engine = nullptr, .journal = nullptr, .socket = {}, .cli = [] { return true; }});
  EXPECT_EQ(base::Marshal(port->Status(Context::Background())),
            R"({"available":false,"cli":true,"reason":"this runner was started without the containers panel"})");
  Text body("");
  for (const Answer& a : {port->Containers(Context::Background()), port->Usage(Context::Background()),
                          port->Act(Context::Background(), "web", "pause", body)}) {
    ASSERT_NO_FATAL_FAILURE(ExpectRefused(a, 503, "docker_unavailable", "docker is not reachable from this runner"));
  }
}

TEST(Routes, TheTableIsWhatIsServedWithOrWithoutAPort) {
  auto engineless = NewServerPort({.engine = nullptr, .journal = nullptr, .socket = {}, .cli = [] { return true; }});
  for (auto port : {std::shared_ptr<DockerPort>(), engineless}) {
    EXPECT_EQ(runnerkit::testing::ServedBy(Feature(port)), runnerkit::testing::Listed(RouteTable()))
        << (port ? "on" : "off");
  }
  // Without a port the status still answers, and every other route is off.
  runnerkit::testing::Host host;
  net::Mux mux;
  ASSERT_TRUE(Feature(nullptr).Routes(mux, host));
  EXPECT_EQ(runnerkit::testing::ServeJSON(mux, "GET", "/docker/status").first, 200);
  auto [status, body] = runnerkit::testing::ServeJSON(mux, "POST", "/docker/volumes/v1/rm");
  EXPECT_EQ(status, 503);
  EXPECT_EQ(body, Json::object({{"error", "docker_unavailable"}, {"message", "docker is not reachable from this runner"}}));
}

}  // namespace
}  // namespace qvl::features::nodes
