/*
 * Drives the feature's routes in process through a real router and a response recorder. Fixture
 * registers what Feature returns and turns a method, target, body and headers into one request.
 * FakeBrains stands in for the brains manager beneath the real server port, so the port's decoding
 * and error codes are tested along with the routes, and BrainServer is a live loopback server at
 * the far end of the MCP forward. The cases go from no port, through a port without services, to a
 * port with brains. The upload limit test calls the port directly, without the router.
 */
#include "features/memory/runner/memory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "platform/base/json.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/server.hpp"
#include "platform/net/test_support.hpp"
#include "platform/runnerkit/reply.hpp"
#include "platform/runnerkit/test_host.hpp"

namespace qvl::features::memory {
namespace {

using base::Json;

using TestHost = runnerkit::testing::Host;

// A string read as a body stream in small pieces.
struct StringBody : net::BodyReader {
  std::string data;
  // Position of the next byte to hand out. It never passes data.size(), so the subtraction in Read
  // cannot wrap.
  size_t at = 0;
  Result<size_t> Read(char* buf, size_t n) override {
    // The cap of 7000 makes every read short of a 64 KiB buffer, so a caller must loop until it
    // gets 0. The default snapshot of 204800 bytes takes 29 reads of 7000 and one of 1800.
    n = std::min({n, data.size() - at, size_t{7000}});
    std::copy_n(data.data() + at, n, buf);
    at += n;
    return n;
  }
};

// A brains manager with two brains: b1 serving on `port`, b2 without one.
struct FakeBrains : Brains {
  // Read again at every List call, so a test can move b1 to another port while the fixture is in
  // use.
  int port = 0;
  // Set by the close function of a snapshot, to show that the route released it.
  bool closed = false;
  // 204800 bytes, more than the snapshot route's 64 KiB buffer, so the archive cannot pass in one
  // round.
  std::string snapshot_bytes = std::string(200 << 10, 'g');
  Result<std::vector<Brain>> List(const Context&) override {
    return std::vector<Brain>{{.id = "b1", .state = "running", .message = "", .container = "c1", .port = port,
                               .image = "", .createdAt = ""},
                              {.id = "b2", .state = "stopped"}};
  }
  std::pair<Brain, Result<>> Provision(const Context&, std::string_view id) override {
    // Returns a record and a failure together. The failure decides the status, while the record's
    // message is the text the client should see.
    if (id == "bad") return {Brain{.id = "bad", .state = "failed", .message = "the port is taken"}, Fail(Error(ErrDockerUnavailable))};
    return {Brain{.id = std::string(id), .state = "running"}, Ok()};
  }
  Result<> Destroy(const Context&, std::string_view id) override {
    // Only this one id is refused; the fake does not apply the id rule to others.
    if (id == "Bad!") return Fail(Error(ErrInvalidBrainID));
    return Ok();
  }
  Result<std::string> IssueToken(const Context&, std::string_view, std::string_view name) override {
    // Echoes the name, so a test can see what the port passed on after decoding the body.
    return "tok-for-" + std::string(name);
  }
  Result<ImportResult> Import(const Context&, std::string_view, std::string_view path) override {
    // The page count is the length of the path, which shows whether the path arrived trimmed.
    return ImportResult{.pages = static_cast<int64_t>(path.size()), .links = 1};
  }
  Result<ImportResult> ImportArchive(const Context&, std::string_view, net::BodyReader& body, const std::string&) override {
    char buf[4096];
    int64_t n = 0;
    for (;;) {
      auto got = body.Read(buf, sizeof buf);
      // A read error ends the count just as the end of the body does. The upload limit test
      // therefore brings its own manager, which tells the two apart.
      if (!got || *got == 0) break;
      n += static_cast<int64_t>(*got);
    }
    return ImportResult{.pages = n, .links = 0};
  }
  // A plain error and not one of the sentinels, so it takes the general 502 "brain_error" path.
  Result<ImportResult> RebuildGraph(const Context&, std::string_view) override { return Fail(Errorf("graph broke")); }
  Result<Snapshot> TakeSnapshot(const Context&, std::string_view, const std::string&) override {
    auto s = std::make_shared<StringBody>();
    s->data = snapshot_bytes;
    // The digest is a fixed text, as the route only copies it into a header. The close function
    // captures this, so the fake must outlive the snapshot.
    return Snapshot{.sha256 = "abc123", .size = static_cast<int64_t>(s->data.size()), .stream = s,
                    .close = [this] { closed = true; }};
  }
};

// A brain's own server on loopback: it keeps what reached /mcp.
struct BrainServer {
  net::Mux mux;
  int port = 0;
  // Guards the strings below, which the handler writes on a server thread.
  std::mutex mu;
  std::string auth, session, query, body, method;
  BrainServer() {
    (void)mux.Handle("/mcp", [this](net::ResponseWriter& w, net::Request& r) {
      {
        std::lock_guard lock(mu);
        auth = r.Header().Get("Authorization");
        session = r.Header().Get("Mcp-Session-Id");
        query = r.RawQuery();
        method = r.Method();
        body = r.ReadBody(1 << 20).value_or("");
      }
      w.Header().Set("Mcp-Session-Id", "s2");
      w.Header().Set("Content-Type", "text/event-stream");
      // Not among the headers the forward copies back, so it must be absent from the client's
      // answer.
      w.Header().Set("X-Secret-Of-The-Brain", "kept");
      // A 202 shows that the status was forwarded, where a 200 could be taken for a default. The
      // 20000 bytes that follow need more than one 8 KiB block.
      w.WriteHeader(202);
      (void)w.Write(std::string(20000, 'm'));
    });
    // Started after the route is registered, and the port is known only once it runs.
    server = std::make_unique<net::testing::TestServer>(mux.AsHandler());
    port = server->Port();
  }
  // Declared last so that it is destroyed first: the server is gone before the mutex, strings and
  // router its handler uses.
  std::unique_ptr<net::testing::TestServer> server;
};

struct Fixture {
  TestHost host;
  net::Mux mux;
  explicit Fixture(std::shared_ptr<Port> port) {
    auto r = Feature(std::move(port)).Routes(mux, host);
    // EXPECT and not ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  }
  net::ResponseRecorder Do(const std::string& method, const std::string& target, std::string body = "",
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
    net::Request r(method, target);
    if (!body.empty()) r.SetBody(std::move(body));
    for (auto& [k, v] : headers) r.Header().Set(k, v);
    net::ResponseRecorder w;
    mux.ServeHTTP(w, r);
    return w;
  }
  static Json json(const net::ResponseRecorder& w) {
    // A body that is not JSON gives a null value, so an empty result is never dereferenced.
    auto j = base::Unmarshal(w.Body());
    return j ? *j : Json();
  }
};

TEST(MemoryFeature, WithoutAPortEveryRouteSaysSo) {
  Fixture f(nullptr);
  for (const auto& route : RouteTable()) {
    // Tries only the first method listed for each route, with "x" in place of the id.
    const std::string method(base::Fields(route.methods).front());
    auto w = f.Do(method, base::ReplaceAll(route.pattern, "{id}", "x"));
    EXPECT_EQ(w.Code(), 503) << route.pattern;
    // Compares the whole text, so the order of the fields and the final newline count too.
    EXPECT_EQ(w.Body(), "{\"error\":\"memory_unavailable\",\"message\":\"memory and recall are not wired on this runner\"}\n");
  }
}

TEST(MemoryFeature, TheOffTableIsWhatThePortServes) {
  // A port with no services is enough, since only the sets of routes are compared.
  for (auto port : {std::shared_ptr<Port>(), NewServerPort({})}) {
    EXPECT_EQ(runnerkit::testing::ServedBy(Feature(port)), runnerkit::testing::Listed(RouteTable())) << (port ? "on" : "off");
  }
}

TEST(MemoryFeature, WithoutABrainsManagerBrainsAreUnavailable) {
  Fixture f(NewServerPort({}));
  // These calls cover each way the port reports a refusal: as an Answer, as an optional error for
  // the delete, and as an expected port or snapshot for the two streaming routes.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/brains"}, {"POST", "/brains"}, {"DELETE", "/brains/b1"}, {"POST", "/brains/b1/mcp"},
           {"POST", "/brains/b1/snapshot"}, {"POST", "/brains/b1/upload"}}) {
    auto w = f.Do(method, path);
    EXPECT_EQ(w.Code(), 503) << path;
    EXPECT_EQ(Fixture::json(w)["error"], "brains_unavailable") << path;
  }
  // The other services are missing as well, and each one is refused with its own code.
  EXPECT_EQ(Fixture::json(f.Do("GET", "/knowledge/status"))["error"], "knowledge_disabled");
  EXPECT_EQ(Fixture::json(f.Do("POST", "/recall", "{}"))["error"], "recall_disabled");
  EXPECT_EQ(Fixture::json(f.Do("GET", "/memory"))["error"], "memory_disabled");
}

TEST(MemoryFeature, TheMcpRouteForwardsToTheBrainWithoutTheRunnersToken) {
  BrainServer brain;
  auto brains = std::make_shared<FakeBrains>();
  brains->port = brain.port;
  Fixture f(NewServerPort({.brains = brains, .token = "runner-token"}));

  // The runner's token is put both in the query and in the header, since either could carry it to
  // the brain.
  auto w = f.Do("POST", "/brains/b1/mcp?token=runner-token&x=1", R"({"jsonrpc":"2.0"})",
                {{"Authorization", "Bearer runner-token"}, {"Mcp-Session-Id", "s1"}, {"Content-Type", "application/json"}});
  EXPECT_EQ(w.Code(), 202);
  EXPECT_EQ(w.Body(), std::string(20000, 'm'));
  EXPECT_EQ(w.SentHeader().Get("Mcp-Session-Id"), "s2");
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(w.SentHeader().Get("X-Secret-Of-The-Brain"), "");
  {
    std::lock_guard lock(brain.mu);
    EXPECT_EQ(brain.auth, "") << "the runner's token reached a brain";
    EXPECT_EQ(brain.query, "") << "the query string reached a brain";
    EXPECT_EQ(brain.session, "s1");
    EXPECT_EQ(brain.body, R"({"jsonrpc":"2.0"})");
    EXPECT_EQ(brain.method, "POST");
  }
  // The bare token is kept back too; the brain's own token goes through.
  (void)f.Do("GET", "/brains/b1/mcp", "", {{"Authorization", "runner-token"}});
  EXPECT_EQ(brain.auth, "");
  (void)f.Do("DELETE", "/brains/b1/mcp", "", {{"Authorization", "Bearer brain-token"}});
  // Also shows that the server does record this header, so the empty values above are not just a
  // blind spot.
  EXPECT_EQ(brain.auth, "Bearer brain-token");
  EXPECT_EQ(brain.method, "DELETE");

  // b2 is listed but has no port, and zz is not listed at all; both get the same 404.
  for (const std::string id : {"b2", "zz"}) {
    auto none = f.Do("POST", "/brains/" + id + "/mcp");
    EXPECT_EQ(none.Code(), 404) << id;
    EXPECT_EQ(Fixture::json(none)["message"], "no running brain with that id on this node");
  }
  brains->port = 1;  // nothing listens there
  // The connection fails before any status is sent, so the forward can still write its own 502.
  auto gone = f.Do("POST", "/brains/b1/mcp");
  EXPECT_EQ(gone.Code(), 502);
  EXPECT_EQ(Fixture::json(gone)["error"], "brain_unreachable");
}

TEST(MemoryFeature, SnapshotStreamsTheArchiveAndTheOtherBrainRoutesAnswer) {
  auto brains = std::make_shared<FakeBrains>();
  Fixture f(NewServerPort({.brains = brains, .token = "runner-token"}));
  auto snap = f.Do("POST", "/brains/b1/snapshot");
  EXPECT_EQ(snap.Code(), 200);
  EXPECT_EQ(snap.Body(), brains->snapshot_bytes);
  EXPECT_EQ(snap.SentHeader().Get("X-Brain-Snapshot-Sha256"), "abc123");
  EXPECT_EQ(snap.SentHeader().Get("X-Brain-Snapshot-Size"), std::to_string(200 << 10));
  EXPECT_EQ(snap.SentHeader().Get("Content-Type"), "application/gzip");
  EXPECT_TRUE(brains->closed);

  Json list = Fixture::json(f.Do("GET", "/brains"));
  ASSERT_EQ(list["brains"].size(), 2u);
  // Exact equality shows that the empty fields, and a port of 0, are left out of the record.
  EXPECT_EQ(list["brains"][1], Json::object({{"id", "b2"}, {"state", "stopped"}}));
  // The fake fails only for exactly "bad", so the 503 also proves that the port trims the id.
  auto bad = f.Do("POST", "/brains", R"({"id":" bad "})");
  EXPECT_EQ(bad.Code(), 503);
  // This refusal carries a whole body: the usual error and message, plus the record of the brain
  // that failed.
  EXPECT_EQ(Fixture::json(bad),
            Json::object({{"error", "provision_failed"},
                          {"message", "the port is taken"},
                          {"brain", Json::object({{"id", "bad"}, {"state", "failed"}, {"message", "the port is taken"}})}}));
  EXPECT_EQ(Fixture::json(f.Do("POST", "/brains", R"({"id":"b3"})"))["brain"]["id"], "b3");
  auto notjson = f.Do("POST", "/brains", "nope");
  EXPECT_EQ(notjson.Code(), 400);
  EXPECT_TRUE(Fixture::json(notjson)["message"].as_string().starts_with("expected a JSON object: "));
  // A blank name is replaced by the port's default, which the fake echoes.
  EXPECT_EQ(Fixture::json(f.Do("POST", "/brains/b1/token", R"({"name":"  "})"))["token"], "tok-for-quorvel");
  EXPECT_EQ(Fixture::json(f.Do("POST", "/brains/b1/import", R"({"path":"  "})"))["message"], "path is required");
  // Four pages means the path kept its spaces, since "/d" alone would give 2. Spaces matter only
  // to the blank check above.
  EXPECT_EQ(Fixture::json(f.Do("POST", "/brains/b1/import", R"({"path":" /d "})"))["imported"]["pages"], 4);
  // Larger than the fake's 4096-byte buffer, so the body has to come through over several reads.
  EXPECT_EQ(Fixture::json(f.Do("POST", "/brains/b1/upload", std::string(30000, 'z')))["imported"]["pages"], 30000);
  auto graph = f.Do("POST", "/brains/b1/graph");
  EXPECT_EQ(graph.Code(), 502);
  EXPECT_EQ(Fixture::json(graph), Json::object({{"error", "brain_error"}, {"message", "graph broke"}}));
  auto invalid = f.Do("DELETE", "/brains/Bad!");
  EXPECT_EQ(invalid.Code(), 400);
  EXPECT_EQ(Fixture::json(invalid)["error"], "invalid_brain_id");
  EXPECT_EQ(Fixture::json(f.Do("DELETE", "/brains/b1")), Json::object({{"deleted", true}}));
}


// The table names exactly the 24 JSON answers, with or without a port, and
// each brain answer's empty record has the keys the route answers with.
TEST(MemoryFeature, TheAnswersTableHoldsTheShapeOfEachAnswer) {
  const std::set<std::string> want = {
      "GET /knowledge/status 200",    "GET /knowledge/sources 200",   "POST /knowledge/scrape 200",
      "POST /knowledge/crawl 200",    "POST /knowledge/search 200",   "POST /knowledge/map 200",
      "POST /knowledge/extract 200",  "POST /knowledge/github/search 200", "POST /recall 200",
      "GET /recall/status 200",       "POST /recall/reindex 202",     "GET /recall/graph 200",
      "GET /memory 200",              "POST /memory/remember 200",    "GET /memory/journal 200",
      "POST /memory/forget 200",      "POST /memory/consolidate 200", "GET /brains 200",
      "POST /brains 200",             "DELETE /brains/{id} 200",      "POST /brains/{id}/token 200",
      "POST /brains/{id}/import 200", "POST /brains/{id}/graph 200",  "POST /brains/{id}/upload 200",
  };
  auto brains = std::make_shared<FakeBrains>();
  const auto port = NewServerPort({.brains = brains, .token = "runner-token"});
  for (const auto& p : {std::shared_ptr<Port>(), port}) {
    EXPECT_EQ(runnerkit::testing::AnswerKeys(Feature(p)), want) << (p ? "on" : "off");
    ASSERT_EQ(runnerkit::testing::NotOneObject(Feature(p)), std::vector<std::string>{}) << (p ? "on" : "off");
  }

  const runnerkit::Answers answers = Feature(port).Answers;
  Fixture f(port);
  struct Case {
    std::string key, method, target, body;
  };
  // The graph route has no case here because the fake's RebuildGraph always fails, so there is no
  // 200 to compare.
  for (const Case& c : std::vector<Case>{
           {"GET /brains 200", "GET", "/brains", ""},
           {"POST /brains 200", "POST", "/brains", R"({"id":"b3"})"},
           {"POST /brains/{id}/token 200", "POST", "/brains/b1/token", R"({"name":"x"})"},
           {"POST /brains/{id}/import 200", "POST", "/brains/b1/import", R"({"path":"/d"})"},
           {"POST /brains/{id}/upload 200", "POST", "/brains/b1/upload", "zz"},
           {"DELETE /brains/{id} 200", "DELETE", "/brains/b1", ""},
       }) {
    auto w = f.Do(c.method, c.target, c.body);
    ASSERT_EQ(w.Code(), 200) << c.key << ": " << w.Body();
    // Only the keys are compared, since the table holds empty values: "deleted" is false there and
    // true in the real answer.
    EXPECT_EQ(runnerkit::testing::KeysOf(Fixture::json(w)), runnerkit::testing::KeysOf(answers.at(c.key).shapes[0])) << c.key;
  }
}

// An upload past its limit fails inside the manager's read, rather than
// reaching it cut short as if the archive ended there; one of exactly the
// limit passes whole.
TEST(MemoryFeature, AnUploadPastTheLimitFailsInsteadOfBeingCut) {
  // A body of `size` bytes made as it is read.
  struct Zeros : net::BodyReader {
    // Bytes still to be made. Each read takes at most this many, so it ends at exactly 0 and later
    // reads return 0. No 200 MiB body is ever held in memory.
    int64_t left;
    explicit Zeros(int64_t size) : left(size) {}
    Result<size_t> Read(char* buf, size_t n) override {
      n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left));
      std::fill_n(buf, n, '\0');
      left -= static_cast<int64_t>(n);
      return n;
    }
  };
  // A manager that takes the whole body, as the real one copies it to disk.
  struct Reader : FakeBrains {
    Result<ImportResult> ImportArchive(const Context&, std::string_view, net::BodyReader& body,
                                       const std::string&) override {
      std::vector<char> buf(size_t{1} << 20);
      int64_t n = 0;
      for (;;) {
        auto got = body.Read(buf.data(), buf.size());
        // Passes the read error on, so a body over the limit cannot be mistaken for one that
        // ended.
        if (!got) return Fail(Wrap(got.error(), "upload interrupted"));
        if (*got == 0) return ImportResult{.pages = n, .links = 0};
        n += static_cast<int64_t>(*got);
      }
    }
  };
  // 200 << 20 is 209715200 bytes, the "200 MiB" that the message is checked for below.
  constexpr int64_t kLimit = int64_t{200} << 20;
  auto port = NewServerPort({.brains = std::make_shared<Reader>()});
  // The two sizes on either side of the edge: the limit itself must pass, and one byte more must
  // fail.
  for (int64_t size : {kLimit, kLimit + 1}) {
    net::Request r("POST", "/brains/b1/upload");
    r.SetBodyReader(std::make_shared<Zeros>(size), size);
    auto got = port->BrainUpload(Context::Background(), "b1", r);
    if (size == kLimit) {
      ASSERT_TRUE(got) << got.error().message;
      // Reader counts bytes as pages, so this proves that not a single byte was dropped at the
      // limit.
      EXPECT_EQ((*got)["imported"]["pages"], kLimit);
    } else {
      ASSERT_FALSE(got) << "an upload of " << size << " bytes was taken as " << base::Marshal(*got);
      EXPECT_EQ(got.error().status, 502);
      // The message must still name the limit after the manager and the port have passed the error
      // on.
      EXPECT_NE(got.error().message.find("200 MiB"), std::string::npos) << got.error().message;
    }
  }
}

}  // namespace
}  // namespace qvl::features::memory
