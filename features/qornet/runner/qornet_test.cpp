/*
 * Drives the feature's routes through a real mux against a fake control plane, and checks both the
 * answer the client gets and the calls that went out. A `Fixture` registers the routes on its own
 * host and mux; `Do` serves one request, and the handler's call lands in `RecordingCloud::calls`.
 * Tests set `reply` or `linked` before a request to choose how the control plane answers.
 */
#include "features/qornet/runner/qornet.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/base/log.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/test_host.hpp"

namespace qvl::features::qornet {
namespace {

// A control plane that records each call and answers with a fixed reply,
// or refuses as an unlinked machine.
struct RecordingCloud : runnerkit::Cloud {
  struct Call {
    std::string method, path, body;
    runnerkit::CloudBody::Kind kind;
  };
  std::vector<Call> calls;
  // Read by both `Do` and `Linked`, so a machine set as unlinked is refused whichever of the two
  // is asked.
  bool linked = true;
  runnerkit::CloudReply reply{.status = 200, .body = R"({"ok":true})"};

  Result<runnerkit::CloudReply> Do(const Context&, std::string_view method, std::string_view path,
                                   const runnerkit::CloudBody& body, const net::Header*) override {
    // The refusal comes before the recording, so `calls` holds only requests that a linked machine
    // sent.
    if (!linked) return Fail(Error(runnerkit::ErrNotLinked));
    // The method and path are views into the caller's strings, so they are copied to stay valid
    // after the call.
    calls.push_back({std::string(method), std::string(path), body.bytes, body.kind});
    return reply;
  }
  Result<> Linked() override { return linked ? Ok() : Fail(Error(runnerkit::ErrNotLinked)); }
};

// A host whose guard lets every request through to its method table.
struct TestHost : runnerkit::testing::Host {
  RecordingCloud cloud;
  runnerkit::Cloud& Cloud() override { return cloud; }
};

struct Fixture {
  // Declared before the mux, and so destroyed after it, because the registered handlers refer to
  // this host.
  TestHost host;
  net::Mux mux;
  Fixture() {
    auto f = Feature();
    EXPECT_EQ(f.Name, "qornet");
    auto r = f.Routes(mux, host);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  }
  net::ResponseRecorder Do(const std::string& method, const std::string& target, std::string body = "") {
    return runnerkit::testing::Serve(mux, method, target, std::move(body));
  }
};

TEST(Qornet, EventsLimit) {
  struct Case {
    std::string raw;
    int want;
  };
  // Covers both ends of the range, the values just outside it (0 and 201), a negative number, an
  // empty string and a word.
  for (const auto& c : std::vector<Case>{{"", 50}, {"0", 50}, {"201", 50}, {"-5", 50}, {"ten", 50}, {"1", 1},
                                         {"200", 200}, {"7", 7}}) {
    EXPECT_EQ(EventsLimit(c.raw), c.want) << c.raw;
  }
  Fixture fx;
  // The same fallback seen through a route: limit=201 goes out as limit=50, and the escaped slash
  // stays inside the project's segment.
  auto w = fx.Do("GET", "/connect/events/shop%2Fx?limit=201");
  EXPECT_EQ(w.Code(), 200);
  ASSERT_EQ(fx.host.cloud.calls.size(), 1u);
  EXPECT_EQ(fx.host.cloud.calls[0].path, "/api/admin/notes/projects/shop%2Fx/events?limit=50");
}

TEST(Qornet, NoteIdEscapedAsOneSegment) {
  Fixture fx;
  // A 404 from the control plane must reach the client with its status and body unchanged, not as
  // an error of the runner's own.
  fx.host.cloud.reply = {.status = 404, .body = R"({"error":"no note"})"};
  auto w = fx.Do("GET", "/feedback/notes/a%2Fb%3Fc");
  EXPECT_EQ(w.Code(), 404);
  EXPECT_EQ(w.Body(), R"({"error":"no note"})");
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json");
  ASSERT_EQ(fx.host.cloud.calls.size(), 1u);
  EXPECT_EQ(fx.host.cloud.calls[0].method, "GET");
  // The id is decoded to a/b?c and escaped again. Unescaped, the slash would add a path segment
  // and the question mark would start a query.
  EXPECT_EQ(fx.host.cloud.calls[0].path, "/api/admin/notes/a%2Fb%3Fc");
  EXPECT_EQ(fx.host.cloud.calls[0].kind, runnerkit::CloudBody::Kind::kNone);
}

// A dot segment is no note or project: the control plane's client would
// resolve it and send the machine's credential to another of its doors.
TEST(Qornet, DotSegmentsNeverReachTheControlPlane) {
  struct Case {
    std::string method, target;
  };
  // The dots are percent-encoded, in upper and lower case, so that they arrive as a path value.
  const Case cases[] = {
      {"GET", "/feedback/notes/%2E%2E"},           {"PATCH", "/feedback/notes/%2e%2e"},
      {"GET", "/feedback/notes/%2E"},              {"GET", "/connect/events/%2E%2E?limit=5"},
  };
  for (const Case& c : cases) {
    // A new fixture for each case keeps its recorded calls apart from those of the others.
    Fixture fx;
    auto w = fx.Do(c.method, c.target, c.method == "PATCH" ? R"({"reply":"x"})" : "");
    EXPECT_EQ(w.Code(), 400) << c.target;
    for (const auto& call : fx.host.cloud.calls) ADD_FAILURE() << c.target << " reached " << call.path;
  }
  Fixture fx;
  // Dots at the start of a longer id are ordinary characters and must still pass.
  EXPECT_EQ(fx.Do("GET", "/feedback/notes/..x").Code(), 200);
  ASSERT_EQ(fx.host.cloud.calls.size(), 1u);
  EXPECT_EQ(fx.host.cloud.calls[0].path, "/api/admin/notes/..x");
}

TEST(Qornet, PatchBodyCutAt256KiB) {
  Fixture fx;
  // 300 KiB is 307200 bytes against a limit of 262144, so the last 45056 must not be sent.
  std::string body(300 * 1024, 'n');
  auto w = fx.Do("PATCH", "/feedback/notes/7", body);
  EXPECT_EQ(w.Code(), 200);
  ASSERT_EQ(fx.host.cloud.calls.size(), 1u);
  EXPECT_EQ(fx.host.cloud.calls[0].method, "PATCH");
  EXPECT_EQ(fx.host.cloud.calls[0].kind, runnerkit::CloudBody::Kind::kBytes);
  EXPECT_EQ(fx.host.cloud.calls[0].body, body.substr(0, kMaxNoteBody));
}

TEST(Qornet, ProjectsAndNotLinked) {
  Fixture fx;
  EXPECT_EQ(fx.Do("GET", "/connect/projects").Code(), 200);
  ASSERT_EQ(fx.host.cloud.calls.size(), 1u);
  EXPECT_EQ(fx.host.cloud.calls[0].path, "/api/admin/notes/projects");

  // The flag is read on each request, so the routes already registered see the change.
  fx.host.cloud.linked = false;
  auto w = fx.Do("GET", "/connect/projects");
  EXPECT_EQ(w.Code(), 409);
  auto j = base::Unmarshal(w.Body());
  ASSERT_TRUE(j);
  EXPECT_EQ(j->value("error", ""), "device_not_linked");
}

}  // namespace
}  // namespace qvl::features::qornet
