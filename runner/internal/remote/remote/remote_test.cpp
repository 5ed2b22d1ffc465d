#include "runner/internal/remote/remote/remote.hpp"

#include <gtest/gtest.h>


#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "platform/net/test_support.hpp"
#include "platform/net/websocket.hpp"
#include "platform/testutil/corpus.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::remote {
namespace {

Device dev(std::string id, std::string name) {
  Device d;
  d.ID = std::move(id);
  d.Name = std::move(name);
  d.Status = "approved";
  d.Online = true;
  return d;
}

std::string pickText(const std::vector<Device>& ds, std::string_view name) {
  auto got = Pick(ds, name);
  return got ? "=" + got->ID : got.error().Message();
}

TEST(Pick, IdsWinThenOneNameThatHoldsTheWord) {
  const std::vector<Device> ds = {dev("m1", "mac"), dev("mac", "macbook"), dev("s1", "Studio")};
  struct Case {
    std::string name, want;
  } cases[] = {
      {"mac", "=mac"},  // the id breaks the tie
      {"s1", "=s1"},
      {"STUDIO", "=s1"},
      {" stud ", "=s1"},
      {"M1", "no machine called \"M1\"; yours are: mac, macbook, Studio"},  // ids compare exactly
      {"book", "=mac"},
      {"ma", "\"ma\" matches mac, macbook — say which one"},
      {"   ", "\"   \" matches mac, macbook, Studio — say which one"},
      {"pi", "no machine called \"pi\"; yours are: mac, macbook, Studio"},
  };
  for (const Case& c : cases) EXPECT_EQ(pickText(ds, c.name), c.want) << c.name;
  EXPECT_EQ(pickText({dev("a", "alone")}, " "), "=a");
  EXPECT_EQ(pickText({}, "x"), "no machine called \"x\", and you have none paired yet");
  // An exact name that is part of another's is ambiguous.
  EXPECT_EQ(pickText({dev("1", "mac"), dev("2", "macbook")}, "mac"), "\"mac\" matches mac, macbook — say which one");
}

TEST(PickFrom, AListingThatFailedIsItsError) {
  const Result<std::vector<Device>> listed = std::vector<Device>{dev("m1", "mac"), dev("s1", "Studio")};
  auto got = PickFrom(listed, "stud");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->ID, "s1");
  EXPECT_EQ(PickFrom(listed, "pi").error().Message(), "no machine called \"pi\"; yours are: mac, Studio");
  const Result<std::vector<Device>> failed = Fail(Error("the control plane answered HTTP 500: down"));
  EXPECT_EQ(PickFrom(failed, "mac").error().Message(), "the control plane answered HTTP 500: down");
}

TEST(PickFolder, MatchesIdsOnly) {
  const std::vector<Folder> fs = {{.ID = "my-src", .Branch = "main", .Path = "/x/other"},
                                  {.ID = "web", .Branch = "", .Path = "/home/me/src"}};
  EXPECT_EQ(*PickFolder(fs, "src"), "my-src");
  EXPECT_EQ(*PickFolder(fs, "WEB"), "web");
  EXPECT_EQ(PickFolder(fs, "main").error().Message(), "no folder called \"main\" there; open ones are: my-src, web");
  EXPECT_EQ(PickFolder({{.ID = "a1"}, {.ID = "a2"}}, "a").error().Message(),
            "\"a\" matches a1, a2 there — say which one");
  EXPECT_EQ(PickFolder({}, "x").error().Message(), "that machine has no folder called \"x\", and none open at all");
}

TEST(Reachability, ReasonAndWord) {
  struct Case {
    std::string status;
    bool online;
    std::string state, reason, word;
  } cases[] = {
      {"approved", true, "", "", "yes"},
      {"pending", false, "asleep", "is waiting for approval: approve it in Settings → Devices first", "asleep"},
      {"pending", true, "", "is waiting for approval: approve it in Settings → Devices first", "pending"},
      {"revoked", true, "", "is revoked: it takes no work until you pair it again", "revoked"},
      {"approved", false, "asleep", "is asleep: wake it from Devices (or `qvl` on your phone) and try again", "asleep"},
      {"approved", false, "", "is not answering right now", "no"},
      {"", false, "", "is not answering right now", "no"},
  };
  for (const Case& c : cases) {
    Device d = dev("i", "n");
    d.Status = c.status;
    d.Online = c.online;
    d.State = c.state;
    EXPECT_EQ(Unreachable(d), c.reason) << c.status << c.state;
    EXPECT_EQ(Reachable(d), c.word) << c.status << c.state;
  }
}

TEST(Refusal, BodyAndStatusOrTheError) {
  const Error e("dial failed");
  EXPECT_EQ(Refusal(nullptr, e), "dial failed");
  net::DialRefusal blank{.status = 502, .body = " \n "};
  EXPECT_EQ(Refusal(&blank, e), "dial failed");
  net::DialRefusal said{.status = 409, .body = " machine is busy\n"};
  EXPECT_EQ(Refusal(&said, e), "machine is busy (HTTP 409)");
  net::DialRefusal echoed{.status = 401, .body = "rejected Authorization: Bearer tok-9f8e7d6c5b4a"};
  EXPECT_EQ(Refusal(&echoed, e), "rejected Authorization: Bearer \xC2\xABhidden\xC2\xBB (HTTP 401)");
  // The socket layer keeps at most kRefusalBodyLimit bytes of the body: a
  // body that fills them was cut, and the word at the cut is not shown.
  const std::string filler(net::kRefusalBodyLimit - 14, 'x');
  const std::string sent = filler + " Bearer tok-9f8e7d6c5b4a3210fedcba";
  net::DialRefusal cut{.status = 403, .body = sent.substr(0, net::kRefusalBodyLimit)};
  EXPECT_EQ(Refusal(&cut, e), filler + " Bearer \u2026 (HTTP 403)");
}

TEST(Columns, PadsEveryCellButTheLast) {
  EXPECT_EQ(Columns("A\tBB\tC\nlonger\tx\ty\n"), "A       BB  C\nlonger  x   y\n");
  EXPECT_EQ(Columns("łódź\tz\nab\tq\n"), "łódź  z\nab    q\n");
}

// The cells are what the control plane and the other machines said: their
// escape sequences are shown, never acted on, and the columns line up on
// what is shown.
TEST(Columns, CellsFromOutsideAreMadeVisible) {
  EXPECT_EQ(Columns("\x1b[2Jlab\tx\nab\t\x1b]0;owned\x07y\n"), "\\e[2Jlab  x\nab        \\e]0;owned\\x07y\n");
}

TEST(TermURL, SchemeFollowsTheBase) {
  EXPECT_EQ(Client("https://cp.example/", "t").TermURL("d 1", "my/f", "claude code"),
            "wss://cp.example/api/nodes/d%201/proxy/workspaces/my%2Ff/term?cmd=claude+code");
  EXPECT_EQ(Client("http://127.0.0.1:9", "t").TermURL("d", "", "shell"), "ws://127.0.0.1:9/api/nodes/d/proxy/ws");
  EXPECT_EQ(Client("cp.example", "t").TermURL("d", "", "shell"), "wss://cp.example/api/nodes/d/proxy/ws");
}

// The control plane played on loopback: records the last request and
// answers with the status and body set for its path.
struct Plane {
  std::mutex mu;
  std::string method, path, auth, body, type;
  std::map<std::string, std::pair<int, std::string>> answers;
  net::testing::TestServer server{[this](net::ResponseWriter& w, net::Request& r) {
    std::lock_guard lock(mu);
    method = r.Method();
    path = r.Path();
    auth = r.Header().Get("Authorization");
    type = r.Header().Get("Content-Type");
    auto b = r.ReadBody(1 << 20);
    body = b ? *b : "";
    auto it = answers.find(path);
    if (it == answers.end()) {
      w.WriteHeader(404);
      (void)w.Write(R"({"error":"missing"})");
      return;
    }
    w.WriteHeader(it->second.first);
    (void)w.Write(it->second.second);
  }};
};

TEST(Client, DirectoryDefaultAndFolders) {
  Plane p;
  p.answers["/api/nodes"] = {200, R"({"devices":[{"id":"d1","name":"studio","online":true,"status":"approved"}]})"};
  p.answers["/api/nodes/settings"] = {200, R"({"preferredNodeId":"d1"})"};
  p.answers["/api/nodes/d 1/proxy/workspaces"] = {
      200, R"([{"id":"w","branch":"main","dirty":true,"path":"/p","upstream":"o/main"}])"};
  Client cp(p.server.URL("/"), "tok");
  auto ds = cp.Devices(Context::Background());
  ASSERT_TRUE(ds) << ds.error().Message();
  ASSERT_EQ(ds->size(), 1u);
  EXPECT_EQ((*ds)[0].Name, "studio");
  EXPECT_EQ(p.auth, "Bearer tok");
  EXPECT_EQ(cp.Preferred(Context::Background()), "d1");
  auto fs = cp.Folders(Context::Background(), "d 1");
  ASSERT_TRUE(fs) << fs.error().Message();
  ASSERT_EQ(fs->size(), 1u);
  EXPECT_TRUE((*fs)[0].Dirty);
  EXPECT_EQ((*fs)[0].Branch, "main");

  p.answers["/api/nodes"] = {401, "  login refused \n"};
  EXPECT_EQ(cp.Devices(Context::Background()).error().Message(), "the control plane answered HTTP 401: login refused");
  p.answers["/api/nodes/settings"] = {500, "x"};
  EXPECT_EQ(cp.Preferred(Context::Background()), "");
  EXPECT_EQ(cp.Folders(Context::Background(), "gone").error().Message(),
            "cannot ask that machine for its folders: the control plane answered HTTP 404: {\"error\":\"missing\"}");
}

TEST(Client, RemembersAndForgetsTheDefault) {
  Plane p;
  p.answers["/api/nodes/settings"] = {204, ""};
  Client cp(p.server.URL(""), "tok");
  ASSERT_TRUE(cp.SetPreferred(Context::Background(), "d1"));
  EXPECT_EQ(p.method, "PUT");
  EXPECT_EQ(p.type, "application/json");
  EXPECT_EQ(p.body, R"({"preferredNodeId":"d1"})");
  ASSERT_TRUE(cp.SetPreferred(Context::Background(), ""));
  EXPECT_EQ(p.body, R"({"preferredNodeId":""})");
  p.answers["/api/nodes/settings"] = {403, "no\n"};
  EXPECT_EQ(cp.SetPreferred(Context::Background(), "d1").error().Message(),
            "the control plane would not remember that choice (HTTP 403): no");
}

TEST(Client, ExecPostsTheCommandAndReadsTheWholeAnswer) {
  Plane p;
  p.answers["/api/nodes/d1/proxy/workspaces/w x/exec"] = {200, "hi\n[exit 0]\n"};
  Client cp(p.server.URL(""), "tok");
  auto got = cp.Exec(Context::Background(), "d1", "w x", "echo \"hi\"");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "hi\n[exit 0]\n");
  EXPECT_EQ(p.body, R"({"cmd":"echo \"hi\""})");
  p.answers["/api/nodes/d1/proxy/workspaces/w x/exec"] = {400, R"({"error":"bad_request"})"};
  EXPECT_EQ(cp.Exec(Context::Background(), "d1", "w x", " ").error().Message(),
            R"(that machine refused the command (HTTP 400): {"error":"bad_request"})");
  // The far side may echo the command back; a token in it is not shown.
  p.answers["/api/nodes/d1/proxy/workspaces/w x/exec"] = {500, "failed: curl -H 'Authorization: Bearer sk-live-0123456789'"};
  EXPECT_EQ(cp.Exec(Context::Background(), "d1", "w x", "x").error().Message(),
            "that machine refused the command (HTTP 500): failed: curl -H 'Authorization: Bearer \xC2\xABhidden\xC2\xBB'");
}

// A refusal is read only up to a limit, and a secret that runs past it
// would leave a head too short for the mask to know it: the word the
// limit cut is not shown, and the text says that it was cut.
TEST(Client, ARefusalCutByItsLimitShowsNoHeadOfASecret) {
  Plane p;
  const std::string filler(kSmallAnswer - 10, 'x');
  p.answers["/api/nodes/settings"] = {500, filler + " ghp_abcdefghijklmnopqrstuvwxyz0123 and more"};
  Client cp(p.server.URL(""), "tok");
  EXPECT_EQ(cp.SetPreferred(Context::Background(), "d1").error().Message(),
            "the control plane would not remember that choice (HTTP 500): " + filler + " …");
  // An answer that ends just inside the limit is whole, and shown whole.
  const std::string whole(kSmallAnswer - 6, 'y');
  p.answers["/api/nodes/settings"] = {500, whole + " done\n"};
  EXPECT_EQ(cp.SetPreferred(Context::Background(), "d1").error().Message(),
            "the control plane would not remember that choice (HTTP 500): " + whole + " done");
}

TEST(ChooseFolder, OneNoneOrSeveral) {
  Plane p;
  Client cp(p.server.URL(""), "tok");
  const Device d = dev("d1", "studio");
  const std::string path = "/api/nodes/d1/proxy/workspaces";
  {
    p.answers[path] = {200, R"([{"id":"only"}])"};
    std::ostringstream out, err;
    Chosen c = ChooseFolder(Context::Background(), cp, "", out, err, d);
    EXPECT_EQ(c.folder, "only");
    EXPECT_EQ(c.code, 0);
    EXPECT_FALSE(c.error);
  }
  {
    p.answers[path] = {200, "[]"};
    std::ostringstream out, err;
    Chosen c = ChooseFolder(Context::Background(), cp, "", out, err, d);
    EXPECT_EQ(c.folder, "");
    EXPECT_FALSE(c.error);
    EXPECT_EQ(out.str(),
              "studio has no folder open; taking its own terminal instead (the program there is the machine's own "
              "setting, not our choice)\n");
  }
  {
    p.answers[path] = {200, R"([{"id":"api","branch":"main","dirty":true},{"id":"web","branch":" "}])"};
    std::ostringstream out, err;
    Chosen c = ChooseFolder(Context::Background(), cp, "", out, err, d);
    EXPECT_EQ(c.code, 2);
    ASSERT_TRUE(c.error);
    EXPECT_EQ(c.error->Message(), "pick a folder with --in <folder>");
    EXPECT_EQ(err.str(),
              "on: studio has 2 folders open, name one with --in:\n"
              "FOLDER  BRANCH  STATE\n"
              "api     main    uncommitted changes\n"
              "web     –       clean\n");
    std::ostringstream o2, e2;
    Chosen named = ChooseFolder(Context::Background(), cp, "we", o2, e2, d);
    EXPECT_EQ(named.folder, "web");
    Chosen bad = ChooseFolder(Context::Background(), cp, "zz", o2, e2, d);
    EXPECT_EQ(bad.code, 1);
  }
  {
    p.answers[path] = {502, "machine away"};
    std::ostringstream out, err;
    Chosen c = ChooseFolder(Context::Background(), cp, "", out, err, d);
    EXPECT_EQ(c.code, 1);
    ASSERT_TRUE(c.error);
    EXPECT_EQ(c.error->Message(),
              "cannot ask that machine for its folders: the control plane answered HTTP 502: machine away");
  }
}

// The machine's name is the control plane's: the notices that name it show
// its control bytes, never act on them.
TEST(ChooseFolder, TheMachinesNameIsShownNotActedOn) {
  Plane p;
  Client cp(p.server.URL(""), "tok");
  const Device d = dev("d1", "stu\x1b[2Jdio");
  const std::string path = "/api/nodes/d1/proxy/workspaces";
  p.answers[path] = {200, "[]"};
  std::ostringstream out, err;
  (void)ChooseFolder(Context::Background(), cp, "", out, err, d);
  EXPECT_EQ(out.str(),
            "stu\\e[2Jdio has no folder open; taking its own terminal instead (the program there is the machine's "
            "own setting, not our choice)\n");
  p.answers[path] = {200, R"([{"id":"api"},{"id":"web"}])"};
  std::ostringstream o2, e2;
  (void)ChooseFolder(Context::Background(), cp, "", o2, e2, d);
  EXPECT_TRUE(e2.str().starts_with("on: stu\\e[2Jdio has 2 folders open, name one with --in:\n")) << e2.str();
}

// What another machine sent back reaches the terminal with its control
// bytes shown, never acted on.
TEST(SayError, ShowsControlBytes) {
  std::ostringstream err;
  EXPECT_EQ(SayError(err, "on", Error("HTTP 502: \x1b[2Jgone")), 1);
  EXPECT_EQ(err.str(), "on: HTTP 502: \\e[2Jgone\n");
}

TEST(Settled, UnreadableWordsAndHelpAnswerBeforeTheCommandRuns) {
  struct Words {
    bool help = false;
  };
  const std::string usage = "qvl thing <machine>\n";
  struct Case {
    Result<Words> parsed;
    std::optional<int> code;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {Fail(Error("unknown flag \"-x\"")), 2, "", "thing: unknown flag \"-x\"\n\nqvl thing <machine>\n"},
      {Words{.help = true}, 0, usage, ""},
      {Words{}, std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(Settled("thing", c.parsed, usage, out, err), c.code) << c.err;
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }
}

TEST(Fuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/remote", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::remote
