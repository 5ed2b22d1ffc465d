#include "runner/internal/foundation/journal/mirror.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/server.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::journal {
namespace {

using base::Json;

Event EvOfKind(std::string id, std::string kind = "note", std::string source = "qvl", std::string title = "fix the cart") {
  Event ev;
  ev.ID = std::move(id);
  ev.At = "2026-03-01T10:00:00Z";
  ev.Source = std::move(source);
  ev.Kind = std::move(kind);
  ev.Title = std::move(title);
  return ev;
}

TEST(NoteLine, HeadAndTitle) {
  struct Case {
    Event ev;
    std::string want;
  };
  Event shop = EvOfKind("1");
  shop.Project = "shop";
  Event padded = EvOfKind("2", "session", "runner", "  started \n");
  Event blank = EvOfKind("3", "fix", "", " ");
  blank.Project = "p";
  std::string long_title;
  for (int i = 0; i < 300; ++i) long_title += "д";
  Event longer = EvOfKind("4", "run", "runs", long_title);
  std::string exact(280, 'x');
  std::vector<Case> cases = {
      {shop, "заметка · qvl · shop: fix the cart"},
      {EvOfKind("5", "decision", "decision", "keep it"), "decision: keep it"},
      {padded, "сессия · runner: started"},
      {blank, "починка · p"},
      {longer, "run · runs: " + long_title.substr(0, 279 * 2) + "…"},
      {EvOfKind("6", "step", "runs", exact), "step · runs: " + exact},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NoteLine(c.ev), c.want);
  }
  EXPECT_EQ(base::RuneCount(NoteLine(longer)), std::string("run · runs: ").size() - 1 + 280);
}

TEST(NoteLine, ATokenRunningPastTheCutShowsNoneOfItsHead) {
  // The token begins at code point 270 of the title, so the cut at 279
  // keeps "ghp_" and five of its characters, too few for the mask alone.
  Event ev = EvOfKind("7", "note", "note", std::string(269, 'x') + " ghp_abcdefghijklmnopqrstuvwxyz0123");
  const std::string line = NoteLine(ev);
  EXPECT_EQ(line.find("ghp_"), std::string::npos) << line;
  EXPECT_TRUE(line.starts_with("заметка: " + std::string(269, 'x') + " ")) << line;
}

TEST(NewMirror, NoneWithoutTokenOrAddress) {
  EXPECT_EQ(NewMirror("http://127.0.0.1:1", "   ", "box", {.logger = [](std::string_view) {}}), nullptr);
  EXPECT_EQ(NewMirror(" \t", "tok", "box", {.logger = [](std::string_view) {}}), nullptr);
}

// The control plane's shared-context API, played on loopback.
class FakePlane {
 public:
  struct Req {
    std::string method;
    std::string path;
    std::string auth;
    std::string content_type;
    Json body;
  };

  FakePlane() : server_([this](net::ResponseWriter& w, net::Request& r) { Serve(w, r); }) {
    auto ln = net::Listen("127.0.0.1:0");
    EXPECT_TRUE(ln.has_value());
    port_ = ln->Port();
    server_.AddListener(std::move(*ln));
    thread_ = std::jthread([this] { (void)server_.Serve(Context::Background()); });
  }
  ~FakePlane() {
    Release();
    server_.Close();
    thread_.join();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void SetTree(Json tree) {
    std::lock_guard lock(mu_);
    tree_ = std::move(tree);
  }
  // Answers the n-th request (counting from 0) whose path ends in `suffix`
  // with `status`.
  void FailNth(std::string suffix, int n, int status) {
    std::lock_guard lock(mu_);
    fail_suffix_ = std::move(suffix);
    fail_n_ = n;
    fail_status_ = status;
  }
  // Holds every request until Release, and tells when the first arrived.
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void WaitFirstRequest() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !reqs_.empty(); });
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  std::vector<Req> Requests() {
    std::lock_guard lock(mu_);
    return reqs_;
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const auto& r : Requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
  std::vector<std::string> Notes() {
    std::vector<std::string> out;
    for (const auto& r : Requests()) {
      if (base::HasSuffix(r.path, "/note")) out.push_back(r.body.value("text", ""));
    }
    return out;
  }

 private:
  void Serve(net::ResponseWriter& w, net::Request& r) {
    Req req{r.Method(), r.Path(), r.Header().Get("Authorization"), r.Header().Get("Content-Type"), Json()};
    auto body = r.ReadBody(1 << 20);
    if (body && !body->empty()) req.body = base::Unmarshal(*body).value();
    int status = 200;
    Json answer = Json::object();
    {
      std::unique_lock lock(mu_);
      reqs_.push_back(req);
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_; });
      if (!fail_suffix_.empty() && base::HasSuffix(req.path, fail_suffix_) && seen_[fail_suffix_]++ == fail_n_) {
        status = fail_status_;
      }
      if (req.path == "/api/ctx/tree") {
        answer = tree_;
      } else if (req.path == "/api/ctx/contexts") {
        answer["context"] = {{"id", "ctx-new"}};
      } else if (req.path == "/api/ctx/groups") {
        answer["group"] = {{"id", "grp-new"}};
      } else if (req.path == "/api/ctx/topics") {
        answer["topic"] = {{"id", "top-new"}};
      } else if (base::HasSuffix(req.path, "/sessions")) {
        answer["session"] = {{"id", "s" + std::to_string(++sessions_)}};
      }
    }
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    (void)w.Write(base::Marshal(answer));
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Req> reqs_;
  Json tree_ = Json::object();
  std::string fail_suffix_;
  int fail_n_ = 0;
  int fail_status_ = 0;
  std::map<std::string, int> seen_;
  bool held_ = false;
  int sessions_ = 0;
  net::Server server_;
  int port_ = 0;
  std::jthread thread_;
};

class Logs {
 public:
  LineLogger Logger() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(Mirror, EmptyTreeMakesContextGroupTopicSessionThenNotes) {
  FakePlane plane;
  Logs logs;
  auto mirror = NewMirror(plane.URL() + "//", "tok-1", "  box \n", {.logger = logs.Logger()});
  ASSERT_NE(mirror, nullptr);
  EXPECT_EQ(mirror->AuthorID(), "runner/box");
  Event a = EvOfKind("a");
  a.Project = "shop";
  mirror->Send(a);
  mirror->Send(EvOfKind("b", "decision", "decision", "keep"));
  // A credential in a title never reaches the control plane.
  mirror->Send(EvOfKind("c", "note", "qvl", "rotated GITHUB_TOKEN=ghp_0123456789abcdefghijklmnopqrstuvwxyz"));
  mirror.reset();  // closes and waits for the sender

  EXPECT_EQ(plane.Lines(), (std::vector<std::string>{
                               "GET /api/ctx/tree",
                               "POST /api/ctx/contexts",
                               "POST /api/ctx/groups",
                               "POST /api/ctx/topics",
                               "POST /api/ctx/topics/top-new/sessions",
                               "POST /api/ctx/sessions/s1/note",
                               "POST /api/ctx/sessions/s1/note",
                               "POST /api/ctx/sessions/s1/note",
                           }));
  auto reqs = plane.Requests();
  for (const auto& r : reqs) {
    EXPECT_EQ(r.auth, "Bearer tok-1");
    EXPECT_EQ(r.content_type, r.method == "POST" ? "application/json" : "");
  }
  EXPECT_EQ(base::Marshal(reqs[1].body), R"({"name":"Quorvel"})");
  EXPECT_EQ(base::Marshal(reqs[2].body), R"({"contextId":"ctx-new","name":"Машина"})");
  EXPECT_EQ(base::Marshal(reqs[3].body), R"({"groupId":"grp-new","title":"box"})");
  EXPECT_EQ(base::Marshal(reqs[4].body), R"({"provider":"local","origin":"desktop","title":"box"})");
  EXPECT_EQ(base::Marshal(reqs[5].body),
            R"({"role":"assistant","text":"заметка · qvl · shop: fix the cart","provider":"local",)"
            R"("authorId":"runner/box"})");
  EXPECT_EQ(reqs[6].body.value("text", ""), "decision: keep");
  EXPECT_EQ(reqs[7].body.value("text", ""), "заметка · qvl: rotated GITHUB_TOKEN=«hidden»");
  EXPECT_TRUE(logs.Lines().empty());
}

TEST(Mirror, FindsOrFillsTheTree) {
  struct Case {
    std::string name;
    Json tree;
    std::vector<std::string> want;
  };
  Json full = base::Unmarshal(R"({"contexts":[
      {"id":"c0","name":"Other","groups":[{"id":"gx","name":"Машина","topics":[{"id":"tx","title":"box"}]}]},
      {"id":"c1","name":"Quorvel","groups":[
         {"id":"g0","name":"Люди","topics":[{"id":"t0","title":"box"}]},
         {"id":"g1","name":"Машина","topics":[{"id":"t1","title":"other"},{"id":"t2","title":"box"}]}]}]})").value();
  Json no_topic = base::Unmarshal(R"({"contexts":[
      {"id":"c1","name":"Quorvel","groups":[{"id":"g1","name":"Машина","topics":[{"id":"t1","title":"Box"}]}]}]})").value();
  Json no_group = base::Unmarshal(R"({"contexts":[
      {"id":"c1","name":"Quorvel","groups":[]},
      {"id":"c2","name":"Quorvel","groups":[{"id":"g0","name":"машина"}]}]})").value();
  Json empty_id = base::Unmarshal(R"({"contexts":[{"id":"","name":"Quorvel"}]})").value();
  std::vector<Case> cases = {
      {"all there", full, {"GET /api/ctx/tree", "POST /api/ctx/topics/t2/sessions", "POST /api/ctx/sessions/s1/note"}},
      {"no topic",
       no_topic,
       {"GET /api/ctx/tree", "POST /api/ctx/topics", "POST /api/ctx/topics/top-new/sessions",
        "POST /api/ctx/sessions/s1/note"}},
      {"no group",
       no_group,
       {"GET /api/ctx/tree", "POST /api/ctx/groups", "POST /api/ctx/topics", "POST /api/ctx/topics/top-new/sessions",
        "POST /api/ctx/sessions/s1/note"}},
      {"context without id",
       empty_id,
       {"GET /api/ctx/tree", "POST /api/ctx/contexts", "POST /api/ctx/groups", "POST /api/ctx/topics",
        "POST /api/ctx/topics/top-new/sessions", "POST /api/ctx/sessions/s1/note"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlane plane;
    plane.SetTree(c.tree);
    Logs logs;
    auto mirror = NewMirror(plane.URL(), "tok", "box", {.logger = logs.Logger()});
    ASSERT_NE(mirror, nullptr);
    mirror->Send(EvOfKind("a"));
    mirror.reset();
    EXPECT_EQ(plane.Lines(), c.want);
    EXPECT_TRUE(logs.Lines().empty());
    auto reqs = plane.Requests();
    for (const auto& r : reqs) {
      if (r.path == "/api/ctx/topics") {
        EXPECT_EQ(r.body.value("groupId", ""), c.name == "no topic" ? "g1" : "grp-new");
      }
      if (r.path == "/api/ctx/groups") {
        // The last context named "Quorvel" without the group takes it.
        EXPECT_EQ(r.body.value("contextId", ""), c.name == "no group" ? "c2" : "ctx-new");
      }
    }
  }
}

TEST(Mirror, FailuresDropTheEventAndTryAgain) {
  FakePlane plane;
  plane.SetTree(base::Unmarshal(R"({"contexts":[{"id":"c","name":"Quorvel","groups":[
      {"id":"g","name":"Машина","topics":[{"id":"t","title":"box"}]}]}]})").value());
  plane.FailNth("/note", 0, 500);
  Logs logs;
  auto mirror = NewMirror(plane.URL(), "tok", "box", {.logger = logs.Logger()});
  ASSERT_NE(mirror, nullptr);
  mirror->Send(EvOfKind("a", "note", "qvl", "first"));
  mirror->Send(EvOfKind("b", "note", "qvl", "second"));
  mirror.reset();
  EXPECT_EQ(plane.Lines(), (std::vector<std::string>{
                               "GET /api/ctx/tree", "POST /api/ctx/topics/t/sessions", "POST /api/ctx/sessions/s1/note",
                               // The session is forgotten after a failed note: a new one comes first.
                               "GET /api/ctx/tree", "POST /api/ctx/topics/t/sessions", "POST /api/ctx/sessions/s2/note"}));
  EXPECT_EQ(logs.Lines(),
            (std::vector<std::string>{"note failed: POST /api/ctx/sessions/s1/note: 500 Internal Server Error"}));

  FakePlane down;
  down.FailNth("/tree", 0, 503);
  Logs logs2;
  mirror = NewMirror(down.URL(), "tok", "box", {.logger = logs2.Logger()});
  mirror->Send(EvOfKind("a"));
  mirror->Send(EvOfKind("b"));
  mirror.reset();
  EXPECT_EQ(down.Notes(), (std::vector<std::string>{"заметка · qvl: fix the cart"}));
  EXPECT_EQ(logs2.Lines(), (std::vector<std::string>{"no session: GET /api/ctx/tree: 503 Service Unavailable"}));

  // A control plane that is not there at all.
  Logs logs3;
  mirror = NewMirror("http://127.0.0.1:1", "tok", "box", {.logger = logs3.Logger()});
  mirror->Send(EvOfKind("a"));
  mirror.reset();
  ASSERT_EQ(logs3.Lines().size(), 1u);
  EXPECT_TRUE(base::HasPrefix(logs3.Lines()[0], "no session: ")) << logs3.Lines()[0];
}

TEST(Mirror, FullQueueDropsWithALogLine) {
  FakePlane plane;
  plane.Hold();
  Logs logs;
  auto mirror = NewMirror(plane.URL(), "tok", "box", {.logger = logs.Logger()});
  ASSERT_NE(mirror, nullptr);
  mirror->Send(EvOfKind("first"));
  plane.WaitFirstRequest();  // the sender has taken it and is stuck on the tree
  for (int i = 0; i < static_cast<int>(kMirrorQueue); ++i) {
    mirror->Send(EvOfKind("q" + std::to_string(i), "note", "qvl", "queued " + std::to_string(i)));
  }
  EXPECT_TRUE(logs.Lines().empty());
  mirror->Send(EvOfKind("dropped", "fix", "runs", "never sent"));  // returns at once
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{"queue full, dropping runs/fix"}));
  plane.Release();
  mirror.reset();

  auto notes = plane.Notes();
  ASSERT_EQ(notes.size(), kMirrorQueue + 1);
  EXPECT_EQ(notes.front(), "заметка · qvl: fix the cart");
  EXPECT_EQ(notes[1], "заметка · qvl: queued 0");
  EXPECT_EQ(notes.back(), "заметка · qvl: queued 63");
  for (const auto& n : notes) EXPECT_EQ(n.find("never sent"), std::string::npos);
}

TEST(Mirror, SendAfterCloseDropsAndCloseIsOnce) {
  FakePlane plane;
  Logs logs;
  std::jthread sender;
  std::string started;
  auto mirror = NewMirror(plane.URL(), "tok", "box",
                          {.logger = logs.Logger(),
                           .start = [&](std::string name, std::function<void(const Context&)> task) {
                             started = name;
                             sender = std::jthread([task = std::move(task)] { task(Context::Background()); });
                           }});
  ASSERT_NE(mirror, nullptr);
  EXPECT_EQ(started, kSenderName);
  mirror->Send(EvOfKind("kept"));
  mirror->Close();
  mirror->Close();
  mirror->Send(EvOfKind("late", "note", "qvl", "too late"));
  mirror.reset();  // a caller-started sender outlives the mirror
  sender.join();   // ...and ends once the queue is drained
  EXPECT_EQ(plane.Notes(), (std::vector<std::string>{"заметка · qvl: fix the cart"}));
  EXPECT_TRUE(logs.Lines().empty());
}

TEST(Mirrored, AppendsThenMirrorsOnlyWhatWasWritten) {
  testutil::TempDir dir("journal-mirrored-");
  auto store = Open(base::Join(dir.path(), "journal.jsonl"));
  ASSERT_TRUE(store.has_value());
  FakePlane plane;
  Logs logs;
  {
    Mirrored journal(*store, NewMirror(plane.URL(), "tok", "box", {.logger = logs.Logger()}));
    ASSERT_TRUE(journal.Append(EvOfKind("a")).has_value());
    auto refused = journal.Append(EvOfKind("b", "note", "qvl", " "));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(Is(refused.error(), ErrInvalid));
    auto list = journal.List({});
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->size(), 1u);
    EXPECT_EQ(journal.Path(), store->Path());

    Mirrored local(*store);  // no mirror: the journal works locally
    ASSERT_TRUE(local.Append(EvOfKind("c")).has_value());
  }  // the last copy of the mirror goes: closed, queue drained
  EXPECT_EQ(plane.Notes(), (std::vector<std::string>{"заметка · qvl: fix the cart"}));
  auto all = store->List({});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 2u);
}

}  // namespace
}  // namespace qvl::journal
