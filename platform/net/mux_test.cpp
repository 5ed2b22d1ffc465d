#include "platform/net/mux.hpp"

#include <gtest/gtest.h>

#include "platform/net/fuzz/target_entry.hpp"
#include "platform/testutil/corpus.hpp"

namespace qvl::net {
namespace {

Handler Tag(std::string tag) {
  return [tag](ResponseWriter& w, Request& r) {
    std::string out = tag;
    for (const char* name : {"id", "path", "name"}) {
      if (!r.PathValue(name).empty()) out += fmt::format(" {}={}", name, r.PathValue(name));
    }
    (void)w.Write(out);
  };
}

class MuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto [pattern, tag] : std::vector<std::pair<const char*, const char*>>{
             {"/healthz", "health"},
             {"GET /items/{id}", "item"},
             {"POST /items/{id}", "item-post"},
             {"GET /items/new", "items-new"},
             {"/files/{path...}", "files"},
             {"/static/", "static"},
             {"/static/logo.png", "logo"},
             {"/dir/{$}", "dir-exact"},
             {"/dir/{name}", "dir-name"},
             {"GET /only-get", "only-get"},
             {"HEAD /only-get", "only-head"},
             {"/a%20b/{name}", "space"},
         }) {
      auto ok = mux.Handle(pattern, Tag(tag));
      ASSERT_TRUE(ok) << pattern << ": " << ok.error().Message();
    }
  }
  Mux mux;
};

struct Case {
  std::string method;
  std::string target;
  int status;
  std::string body;      // exact body, or "" to skip
  std::string location;  // expected Location for redirects
  std::string allow;     // expected Allow for 405
  std::string pattern;   // expected Request::Pattern, or "" to skip
};

TEST_F(MuxTest, RoutesTable) {
  const std::vector<Case> cases = {
      {"GET", "/healthz", 200, "health", "", "", "/healthz"},
      {"POST", "/healthz", 200, "health", "", "", ""},
      {"GET", "/items/42", 200, "item id=42", "", "", "GET /items/{id}"},
      {"HEAD", "/items/42", 200, "item id=42", "", "", "GET /items/{id}"},
      {"POST", "/items/42", 200, "item-post id=42", "", "", "POST /items/{id}"},
      {"DELETE", "/items/42", 405, "Method Not Allowed\n", "", "GET, HEAD, POST", ""},
      // A literal segment beats a wildcard, whatever the method.
      {"GET", "/items/new", 200, "items-new", "", "", "GET /items/new"},
      {"POST", "/items/new", 200, "item-post id=new", "", "", "POST /items/{id}"},
      {"PUT", "/items/new", 405, "Method Not Allowed\n", "", "GET, HEAD, POST", ""},
      // %2F stays inside a single segment's value; the rest-of-path value is decoded whole.
      {"GET", "/items/a%2Fb", 200, "item id=a/b", "", "", ""},
      {"GET", "/files/a/b%20c/d", 200, "files path=a/b c/d", "", "", "/files/{path...}"},
      {"GET", "/files/", 200, "files", "", "", ""},
      {"GET", "/a%20b/x", 200, "space name=x", "", "", ""},
      // Exact beats subtree; the subtree takes the rest.
      {"GET", "/static/logo.png", 200, "logo", "", "", ""},
      {"GET", "/static/css/x.css", 200, "static", "", "", "/static/"},
      {"GET", "/static", 301, "<a href=\"/static/\">Moved Permanently</a>.\n\n", "/static/", "", ""},
      {"GET", "/static?v=1", 301, "", "/static/?v=1", "", ""},
      {"GET", "/dir/", 200, "dir-exact", "", "", "/dir/{$}"},
      {"GET", "/dir/x", 200, "dir-name name=x", "", "", ""},
      {"GET", "/dir/x/y", 404, "404 page not found\n", "", "", ""},
      {"GET", "/nope", 404, "404 page not found\n", "", "", ""},
      // A more specific method pattern wins over GET's HEAD.
      {"HEAD", "/only-get", 200, "only-head", "", "", "HEAD /only-get"},
      {"POST", "/only-get", 405, "", "", "GET, HEAD", ""},
      // Unclean paths are redirected to their clean form, query kept.
      {"GET", "//healthz", 301, "", "/healthz", "", ""},
      {"GET", "/items/./42", 301, "", "/items/42", "", ""},
      {"GET", "/items/../healthz?x=1", 301, "", "/healthz?x=1", "", ""},
      {"POST", "/x/../healthz", 301, "", "/healthz", "", ""},
      {"GET", "/healthz/.", 301, "", "/healthz", "", ""},
      {"GET", "/items/42/..", 301, "", "/items", "", ""},
      {"GET", "/items/42//", 301, "", "/items/42/", "", ""},
      {"GET", "/files//a", 301, "", "/files/a", "", ""},
      {"GET", "/files/.a/..b", 200, "files path=.a/..b", "", "", "/files/{path...}"},
      // A browser reads '\\' in a path as '/': the cleaned path must not
      // turn into an address of another host.
      {"GET", "/./\\evil.example", 301, "", "/%5Cevil.example", "", ""},
      {"GET", "/x/../\\evil.example/?q=\\1", 301, "", "/%5Cevil.example/?q=\\1", "", ""},
      {"GET", "/static/./a\"b<c>", 301, "<a href=\"/static/a%22b%3Cc%3E\">Moved Permanently</a>.\n\n",
       "/static/a%22b%3Cc%3E", "", ""},
      {"GET", "/items/./a%2Fb", 301, "", "/items/a%2Fb", "", ""},
      // "*" is no path: never redirected to "/*", nor routed there.
      {"OPTIONS", "*", 400, "", "", "", ""},
      {"GET", "*", 400, "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    ResponseRecorder w;
    Request r(c.method, c.target);
    mux.ServeHTTP(w, r);
    EXPECT_EQ(w.Code(), c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(w.Body(), c.body);
    }
    if (!c.location.empty()) {
      EXPECT_EQ(w.SentHeader().Get("Location"), c.location);
    }
    if (!c.allow.empty()) {
      EXPECT_EQ(w.SentHeader().Get("Allow"), c.allow);
    }
    if (!c.pattern.empty()) {
      EXPECT_EQ(r.Pattern(), c.pattern);
    }
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.SentHeader().Get("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(r.Pattern(), "");
    }
  }
}

// A thread keeps the routes it found: the same request a second time is
// answered from what it kept, a pattern added since takes the requests it
// is more specific for, and another Mux (even one made where a freed one
// stood) answers from its own patterns.
TEST(MuxRemembered, AddedPatternsAndOtherMuxesAreSeen) {
  auto serve = [](const Mux& mux, const std::string& method, const std::string& target) {
    ResponseRecorder w;
    Request r(method, target);
    mux.ServeHTTP(w, r);
    return std::to_string(w.Code()) + " " + w.Body();
  };
  Mux mux;
  ASSERT_TRUE(mux.Handle("/w/{id}/{rest...}", Tag("rest")));
  EXPECT_EQ(serve(mux, "GET", "/w/a/git/log"), "200 rest id=a");
  EXPECT_EQ(serve(mux, "GET", "/w/a/git/log"), "200 rest id=a");  // from what the thread kept
  ASSERT_TRUE(mux.Handle("GET /w/{id}/git/log", Tag("log")));
  EXPECT_EQ(serve(mux, "GET", "/w/a/git/log"), "200 log id=a");
  EXPECT_EQ(serve(mux, "POST", "/w/a/git/log"), "200 rest id=a");
  EXPECT_EQ(serve(mux, "GET", "/w/b/git/log"), "200 log id=b");
  // A path asked of a Mux that does not have it is not found there.
  for (int round = 0; round < 3; ++round) {
    auto other = std::make_unique<Mux>();
    EXPECT_EQ(serve(*other, "GET", "/w/a/git/log"), "404 404 page not found\n");
    ASSERT_TRUE(other->Handle("/w/{id}/git/{what}", Tag("other")));
    EXPECT_EQ(serve(*other, "GET", "/w/a/git/log"), "200 other id=a");
  }
  EXPECT_EQ(serve(mux, "GET", "/w/a/git/log"), "200 log id=a");
  // More paths than a thread keeps, then the first again.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(serve(mux, "GET", fmt::format("/w/p{}/git/log", i)), fmt::format("200 log id=p{}", i));
  EXPECT_EQ(serve(mux, "GET", "/w/p0/git/log"), "200 log id=p0");
  // A long path is found without being kept.
  const std::string id(400, 'x');
  EXPECT_EQ(serve(mux, "GET", "/w/" + id + "/git/log"), "200 log id=" + id);
}

TEST(MuxConflicts, RefusedWithBothPatternsNamed) {
  struct Conflict {
    std::string first, second;
  };
  const std::vector<Conflict> conflicts = {
      {"/healthz", "/healthz"},
      {"GET /x", "GET /x"},
      {"GET /a/{x}", "/a/b"},          // method more specific, path more general
      {"/p/{x}/c", "/p/b/{y}"},        // each more specific in one segment
      {"/files/", "/files/{rest...}"},  // the same requests
      {"/w/{id}", "/w/{name}"},
      {"/items/new", "GET /items/{id}"},  // literal vs method: neither wins
  };
  for (const auto& c : conflicts) {
    Mux mux;
    ASSERT_TRUE(mux.Handle(c.first, Tag("a")));
    auto r = mux.Handle(c.second, Tag("b"));
    ASSERT_FALSE(r) << c.first << " / " << c.second;
    EXPECT_NE(r.error().Message().find("\"" + c.first + "\""), std::string::npos) << r.error().Message();
    EXPECT_NE(r.error().Message().find("\"" + c.second + "\""), std::string::npos) << r.error().Message();
    EXPECT_TRUE(Is(r.error(), ErrInvalid));
  }
}

TEST(MuxConflicts, ComparablePatternsAccepted) {
  Mux mux;
  for (const char* p : {"/a/{x}", "/a/b", "GET /a/b", "/a/", "/{x...}", "GET /g/{id}", "/g/{id}", "/g/{id}/{z}"}) {
    EXPECT_TRUE(mux.Handle(p, Tag(p))) << p;
  }
  ResponseRecorder w;
  Request r("DELETE", "/g/1");
  mux.ServeHTTP(w, r);
  EXPECT_EQ(w.Body(), "/g/{id} id=1");
  ResponseRecorder w2;
  Request r2("GET", "/zzz/y");
  mux.ServeHTTP(w2, r2);
  EXPECT_EQ(w2.Body(), "/{x...}");
}

TEST(MuxPatterns, MalformedRefused) {
  for (const char* p : {"", "/{a}/{a}", "/x/{y...}/z", "/x/{$}/z", "/x/a{b}", "/x/{b", "/x/{1b}", "GET",
                        "G@T /x", "example.com/x"}) {
    Mux mux;
    auto r = mux.Handle(p, Tag("x"));
    EXPECT_FALSE(r) << p;
  }
  Mux mux;
  EXPECT_FALSE(mux.Handle("/ok", nullptr));
}

TEST(CleanPathTest, Cases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"}, {"/", "/"}, {"a", "/a"}, {"/a//b", "/a/b"}, {"/a/./b/", "/a/b/"},
      {"/a/../../b", "/b"}, {"/a/b/..", "/a"}, {"//", "/"}, {"/a/b/../", "/a/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(ErrorTest, LikeGo) {
  ResponseRecorder w;
  w.Header().Set("Content-Length", "99");
  Error(w, "bad thing", 418);
  EXPECT_EQ(w.Code(), 418);
  EXPECT_EQ(w.Body(), "bad thing\n");
  EXPECT_FALSE(w.SentHeader().Has("Content-Length"));
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(HeaderTest, CanonicalAndMultiValued) {
  Header h;
  h.Add("content-type", "a");
  h.Add("CONTENT-TYPE", "b");
  h.Set("x-forwarded-for", "1");
  EXPECT_EQ(h.Get("Content-Type"), "a");
  EXPECT_EQ(h.Values("content-type"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Header::CanonicalKey("x-qx-confirm"), "X-Qx-Confirm");
  EXPECT_EQ(Header::CanonicalKey("bad key"), "bad key");
  h.Del("Content-Type");
  EXPECT_FALSE(h.Has("content-type"));
  EXPECT_EQ(h.begin()->first, "X-Forwarded-For");
}

// A cleared header keeps its fields' memory for reuse; none of the old
// fields may show through, and copies and moves carry only the live ones.
TEST(HeaderTest, ClearedHeaderIsReusedWithoutOldFieldsShowingThrough) {
  auto fields = [](const Header& h) {
    std::vector<std::pair<std::string, std::vector<std::string>>> out(h.begin(), h.end());
    return out;
  };
  Header h;
  h.Set("Content-Type", std::string(300, 'x'));  // too long to be kept
  h.Set("Access-Control-Allow-Origin", "*");
  h.Add("Vary", "Origin");
  h.Add("vary", "Accept");
  h.Clear();
  EXPECT_TRUE(h.empty());
  EXPECT_EQ(h.begin(), h.end());
  EXPECT_FALSE(h.Has("Vary"));
  EXPECT_EQ(h.Find("Content-Type"), nullptr);

  h.Set("x-b", "2");
  h.Set("X-A", "1");
  h.Add("x-c", "3");
  h.Add("X-C", "4");
  using F = std::vector<std::pair<std::string, std::vector<std::string>>>;
  EXPECT_EQ(fields(h), (F{{"X-A", {"1"}}, {"X-B", {"2"}}, {"X-C", {"3", "4"}}}));

  h.Del("x-b");
  EXPECT_EQ(fields(h), (F{{"X-A", {"1"}}, {"X-C", {"3", "4"}}}));
  h.Set("X-B", "again");  // takes the removed entry's place, not its values
  EXPECT_EQ(fields(h), (F{{"X-A", {"1"}}, {"X-B", {"again"}}, {"X-C", {"3", "4"}}}));

  Header copy = h;
  copy.Set("X-D", "only in the copy");
  EXPECT_EQ(h.size(), 3u);
  EXPECT_EQ(copy.size(), 4u);
  Header moved = std::move(copy);
  EXPECT_EQ(moved.Get("X-D"), "only in the copy");
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from header is empty
  copy.Set("X-E", "5");
  EXPECT_EQ(fields(copy), (F{{"X-E", {"5"}}}));
}

TEST(RequestTest, TargetAndQuery) {
  Request r("GET", "/a%20b/c?token=x%2By&token=2&flag&q=a+b&bad=%zz");
  EXPECT_EQ(r.Path(), "/a b/c");
  EXPECT_EQ(r.RawPath(), "/a%20b/c");
  EXPECT_EQ(r.Query("token"), "x+y");
  EXPECT_EQ(r.QueryValues("token"), (std::vector<std::string>{"x+y", "2"}));
  EXPECT_TRUE(r.HasQuery("flag"));
  EXPECT_EQ(r.Query("q"), "a b");
  EXPECT_FALSE(r.HasQuery("bad"));
  Request abs("GET", "http://example.com:8080/p?x=1");
  EXPECT_EQ(abs.Host(), "example.com:8080");
  EXPECT_EQ(abs.Path(), "/p");
  Request body("POST", "/");
  body.SetBody(std::string(20, 'x'));
  auto big = body.ReadBody(10);
  ASSERT_FALSE(big);
  EXPECT_TRUE(Is(big.error(), ErrTooLarge));
}

TEST(StatusTextTest, GoTable) {
  EXPECT_EQ(StatusText(200), "OK");
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(423), "Locked");
  EXPECT_EQ(StatusText(413), "Request Entity Too Large");
  EXPECT_EQ(StatusText(431), "Request Header Fields Too Large");
  EXPECT_EQ(StatusText(599), "");
}

// Every input of the request-target fuzz corpus goes through the target's
// own entry point.
TEST(RequestTargetFuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/target_corpus", fuzz::FeedTarget); }

}  // namespace
}  // namespace qvl::net
