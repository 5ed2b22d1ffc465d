#include "runner/internal/features/featurehost/homeports.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/features/featurehost/featurehost.hpp"
#include "runner/internal/foundation/journal/store.hpp"
#include "runner/internal/qorchats/qorchats.hpp"

namespace qvl::featurehost {
namespace {

TEST(ImagegenPort, TheAcceleratorIsProbedOnceAndRounded) {
  struct Case {
    AccelReading reading;
    GPUInfo want;
  } cases[] = {
      {{.Kind = "none", .Name = "CPU only", .MemoryGb = 16}, {.Kind = "", .Name = "CPU only", .MemoryMiB = 0}},
      {{.Kind = "nvidia", .Name = "card", .MemoryGb = 0.5}, {.Kind = "nvidia", .Name = "card", .MemoryMiB = 512}},
      {{.Kind = "amd", .Name = "r", .MemoryGb = 0.00048828125}, {.Kind = "amd", .Name = "r", .MemoryMiB = 1}},
  };
  for (const auto& c : cases) {
    std::atomic<int> probes{0};
    auto port = newImagegenPort(std::nullopt, [&] {
      ++probes;
      return c.reading;
    });
    std::vector<std::jthread> callers;
    for (int i = 0; i < 4; ++i) callers.emplace_back([&] { (void)port->GPU(); });
    callers.clear();
    const GPUInfo got = port->GPU();
    EXPECT_EQ(got.Kind, c.want.Kind);
    EXPECT_EQ(got.Name, c.want.Name);
    EXPECT_EQ(got.MemoryMiB, c.want.MemoryMiB) << c.reading.MemoryGb;
    EXPECT_EQ(probes.load(), 1);
    EXPECT_FALSE(port->Lifetime());
  }
}

TEST(ImagegenPort, JournalNotesAreTasksWithTheirOwnIds) {
  testutil::TempDir dir;
  const std::string path = dir.path() + "/q/journal.jsonl";
  auto port = newImagegenPort(Context::Background(), [] { return AccelReading{}; },
                              [path] { return Result<std::string>(path); });
  port->Journal("made a cat", "512x512");
  port->Journal("made a dog", "");
  auto store = journal::Open(path);
  ASSERT_TRUE(store);
  auto events = store->List({});
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  EXPECT_NE((*events)[0].ID, (*events)[1].ID);
  for (const auto& ev : *events) {
    EXPECT_TRUE(ev.ID.starts_with("image-gen-") && ev.ID.size() == 22) << ev.ID;
    EXPECT_EQ(ev.Source, "image-gen");
    EXPECT_EQ(ev.Kind, "task");
  }
  EXPECT_EQ((*events)[0].Title, "made a cat");
  EXPECT_EQ((*events)[0].Body, "512x512");
  EXPECT_TRUE(port->Lifetime());
  // No journal path: the note is dropped without a word.
  auto lost = newImagegenPort(std::nullopt, nullptr, [] { return Result<std::string>(Fail(Error("no home"))); });
  lost->Journal("t", "b");
}

struct Shelf : ChatShelf {
  std::map<std::string, Result<TuneChat>> chats;
  std::vector<std::string> order;
  Result<std::string> DefaultDir() override { return std::string("/chats"); }
  Result<std::vector<std::string>> List(const std::string& dir) override {
    EXPECT_EQ(dir, "/chats");
    return order;
  }
  Result<TuneChat> Get(const std::string&, const std::string& id) override { return chats.at(id); }
};

TEST(TunePort, ChatsKeepOnlyLocalModelsAndSkipTheUnreadable) {
  auto shelf = std::make_shared<Shelf>();
  shelf->order = {"c2", "bad", "c1"};
  shelf->chats.emplace("c1", TuneChat{.ID = "c1", .Project = "p", .Messages = {{"user", "hi", false, ""}}});
  shelf->chats.emplace("c2", TuneChat{.ID = "c2",
                                      .Project = "",
                                      .Messages = {{"assistant", "a", false, "local/qwen3"},
                                                   {"assistant", "b", true, "claude-opus"},
                                                   {"assistant", "c", false, "local"}}});
  shelf->chats.emplace("bad", Result<TuneChat>(Fail(Error("torn file"))));
  std::string profile = "personal";
  auto port = newTunePort(shelf, [&] { return profile; });
  auto chats = port->Chats();
  ASSERT_TRUE(chats) << chats.error().Message();
  ASSERT_EQ(chats->size(), 2u);
  EXPECT_EQ((*chats)[0].ID, "c2");
  EXPECT_EQ((*chats)[0].Messages[0].Model, "local/qwen3");
  EXPECT_EQ((*chats)[0].Messages[1].Model, "");
  EXPECT_TRUE((*chats)[0].Messages[1].Service);
  EXPECT_EQ((*chats)[0].Messages[2].Model, "");
  EXPECT_EQ((*chats)[1].ID, "c1");
  profile = "work";
  auto refused = port->Chats();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), kWorkMachineChats);
  auto none = newTunePort(nullptr, [] { return std::string("personal"); })->Chats();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), kNoChatShelf);
}

TEST(TunePort, TheStoredShelfReadsTheAssistantsChats) {
  testutil::TempDir dir("chat-shelf");
  const qorchats::Store store{.Dir = dir.path(), .Clock = nullptr};
  qorchats::Chat chat;
  chat.ID = "c1";
  chat.Project = "shop";
  chat.Messages = {{.Role = "user", .Text = "hello"},
                   {.Role = "assistant", .Text = "hi", .Service = false, .Model = "local/qwen3"},
                   {.Role = "assistant", .Text = "note", .Service = true, .Model = "claude-opus"}};
  ASSERT_TRUE(store.Put(chat));
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub("torn.jsonl"), "not a chat\n", 0600));
  auto shelf = newStoredChatShelf();
  auto ids = shelf->List(dir.path());
  ASSERT_TRUE(ids) << ids.error().Message();
  EXPECT_EQ(*ids, std::vector<std::string>{"c1"});
  auto got = shelf->Get(dir.path(), "c1");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Project, "shop");
  ASSERT_EQ(got->Messages.size(), 3u);
  EXPECT_EQ(got->Messages[1].Model, "local/qwen3");
  EXPECT_TRUE(got->Messages[2].Service);
  EXPECT_FALSE(shelf->Get(dir.path(), "missing"));
}

TEST(TunePort, MaskIsTheSecretMasker) {
  auto port = newTunePort(nullptr, [] { return std::string(); });
  auto [text, changed] = port->Mask("export GITHUB_TOKEN=ghp_0123456789abcdefXYZ0123456789abcdef");
  EXPECT_TRUE(changed);
  EXPECT_EQ(text.find("ghp_0123456789abcdef"), std::string::npos) << text;
  auto [plain, none] = port->Mask("nothing here");
  EXPECT_FALSE(none);
  EXPECT_EQ(plain, "nothing here");
}

inline constexpr Sentinel kStoreShares{"invalid shares"};

struct Slices : SlicesStore {
  Result<> save_result = Ok();
  base::Json saved;
  double reserve = -1;
  Result<base::Json> Load(const std::string&) override { return base::Json::object({{"reservePct", 10}}); }
  Result<base::Json> Refresh(const std::string&, const base::Json&, base::Time) override {
    return base::Json::object({{"on", true}});
  }
  Result<> Save(const std::string&, const base::Json& slices, double reserve_pct) override {
    saved = slices;
    reserve = reserve_pct;
    return save_result;
  }
  const Sentinel& ErrShares() override { return kStoreShares; }
  void Keep(const Context&, const std::string&, std::chrono::seconds, const std::function<void(std::string_view)>&) override {}
};

TEST(SlicesPort, SharesAreRefusedWithTheUsageFeaturesError) {
  testutil::TempHome home;
  auto store = std::make_shared<Slices>();
  auto port = newSlicesPort(std::nullopt, store, nullptr);
  struct Case {
    std::string body;
    Result<> store_says;
    std::string want;  // "" when saved
    bool invalid;
  };
  std::vector<Case> cases;
  cases.push_back({"not json", Ok(), "invalid shares: the shares must be JSON with reservePct and slices", true});
  cases.push_back({R"({"slices":"x"})", Ok(), "invalid shares: the shares must be JSON with reservePct and slices", true});
  cases.push_back({R"({"reservePct":5,"slices":[{"a":1}]})", Ok(), "", false});
  cases.push_back({R"({"slices":[]})", Fail(Error("invalid shares: over 100%", kStoreShares)),
                   "invalid shares: over 100%", true});
  cases.push_back({R"({"slices":[]})", Fail(Error("disk full")), "disk full", false});
  for (auto& c : cases) {
    store->save_result = c.store_says;
    auto got = port->Save(c.body);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.body;
      continue;
    }
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_EQ(Is(got.error(), ErrInvalidShares), c.invalid) << c.body;
  }
  EXPECT_EQ(store->reserve, 0);
  auto report = port->Report();
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["report"]["on"], true);
  EXPECT_EQ((*report)["shares"]["reservePct"].as_int(), 10);
}

struct Ops : ExperimentsOps {
  std::vector<std::string> texts;
  Result<std::vector<std::string>> Create(const Context&, std::string_view, std::string_view,
                                          const std::map<std::string, std::string>&) override {
    return std::vector<std::string>{"id", "/p", "main", "abc"};
  }
  Result<std::pair<std::vector<std::string>, int64_t>> Gate(std::string_view, std::string_view, std::string_view,
                                                            std::string_view, std::string_view) override {
    return std::pair{texts, int64_t{99}};
  }
  Result<base::Json> RunStart(const std::string&, std::string_view, std::string_view,
                              const std::map<std::string, std::string>&, bool) override {
    return base::Json();
  }
  Result<> RunCancel(std::string_view) override { return Ok(); }
  void WriteErr(net::ResponseWriter&, const Error&) override {}
  std::pair<std::string, bool> RunFollow(const Context&, std::string_view, const Lines&) override { return {"", false}; }
};

TEST(ExperimentsPort, TheVerdictCarriesAnAskOnlyWithItsId) {
  auto ops = std::make_shared<Ops>();
  auto port = newExperimentsPort(ops);
  auto made = port->Create(Context::Background(), "/home", "x", {});
  ASSERT_TRUE(made);
  EXPECT_EQ(made->Commit, "abc");
  ops->texts = {"allow", "r1", "because", "", "", ""};
  auto plain = port->Gate({.Action = "run"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Outcome, "allow");
  EXPECT_FALSE(plain->Ask);
  ops->texts = {"ask", "r2", "why", "a1", "may I?"};
  auto asked = port->Gate({.Action = "run"});
  ASSERT_TRUE(asked && asked->Ask);
  EXPECT_EQ(asked->Ask->ID, "a1");
  EXPECT_EQ(asked->Ask->Question, "may I?");
  EXPECT_EQ(asked->Ask->ExpiresAt, 99);
  EXPECT_EQ(newExperimentsPort(nullptr), nullptr);
}

TEST(HomePorts, FilledWhereTheWiringGaveNone) {
  testutil::TempHome home;
  auto machine = NewMachine();
  Options opts;
  auto mine = newTunePort(nullptr, [] { return std::string(); });
  opts.Ports.Set(kTunePort, mine);
  FillHomePorts(opts, *machine);
  EXPECT_TRUE(opts.Ports.Get(kImageGenPort));
  EXPECT_TRUE(opts.Ports.Get(kSlicesPort));
  EXPECT_EQ(opts.Ports.Get(kTunePort), mine);
}

}  // namespace
}  // namespace qvl::featurehost
