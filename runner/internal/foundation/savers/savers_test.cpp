#include "runner/internal/foundation/savers/savers.hpp"

#include <sys/stat.h>

#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::savers {
namespace {

class SaversTest : public ::testing::Test {
 protected:
  void SetUp() override {
    now_ = *base::ParseRFC3339("2026-03-10T12:00:00Z");
    reg_ = Registry{base::Join(dir_, "savers.jsonl"), base::Join(dir_, "usage.jsonl"),
                    base::Join(dir_, "ledger.jsonl"), [this] { return now_; }};
  }

  void Write(const std::string& path, const std::string& body) {
    ASSERT_TRUE(base::WriteFileAtomic(path, body, 0600).has_value());
  }
  const Saver& Row(const Report& r, std::string_view id) {
    for (const Saver& s : r.Savers) {
      if (s.ID == id) return s;
    }
    ADD_FAILURE() << "no row " << id;
    return r.Savers.front();
  }

  qvl::testutil::TempDir temp_{"savers-test-"};
  std::string dir_ = temp_.path();
  base::Time now_;
  Registry reg_;
};

TEST_F(SaversTest, NoLedgerMeansUnknownEverywhere) {
  auto r = reg_.Report("", "");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Window, "7d");
  ASSERT_EQ(r->Savers.size(), 9u);
  for (const Saver& s : r->Savers) {
    EXPECT_EQ(s.State, "unknown") << s.ID;
    EXPECT_EQ(s.Spent + s.Saved, 0);
  }
}

TEST_F(SaversTest, EmptyLedgerMeansOff) {
  Write(reg_.SaversPath, "");
  auto r = reg_.Report("", "24h");
  ASSERT_TRUE(r.has_value());
  for (const Saver& s : r->Savers) EXPECT_EQ(s.State, "off") << s.ID;
}

TEST_F(SaversTest, ThoughtShelfCountsACardOnce) {
  Write(reg_.SaversPath,
        "{\"at\":\"2026-03-10T10:00:00Z\",\"saver\":\"thought_shelf\",\"spent\":10,\"saved\":500,\"estimated\":false,"
        "\"key\":\"c1\"}\n"
        "{\"at\":\"2026-03-10T10:01:00Z\",\"saver\":\"thought_shelf\",\"spent\":10,\"saved\":500,\"estimated\":false,"
        "\"key\":\"c1\"}\n"
        "not json\n"
        "{\"at\":\"2026-03-10T10:02:00Z\",\"saver\":\"thought_shelf\",\"spent\":10,\"saved\":500,\"estimated\":false,"
        "\"key\":\"c1\"}\n"
        "{\"at\":\"2026-03-10T10:03:00Z\",\"saver\":\"thought_shelf\",\"spent\":1,\"saved\":7}\n"
        "{\"at\":\"2026-03-10T10:04:00Z\",\"saver\":\"thought_shelf\",\"spent\":1,\"saved\":7}\n"
        "{\"at\":\"2026-01-01T00:00:00Z\",\"saver\":\"thought_shelf\",\"spent\":1000,\"saved\":1000}\n"
        "{\"at\":\"2026-03-10T10:05:00Z\",\"saver\":\"nobody\",\"spent\":1000,\"saved\":1000}\n");
  auto r = reg_.Report("", "7d");
  ASSERT_TRUE(r.has_value());
  const Saver& s = Row(*r, "thought_shelf");
  EXPECT_EQ(s.State, "on");
  EXPECT_EQ(s.Spent, 32);
  EXPECT_EQ(s.Saved, 507);
  EXPECT_EQ(s.Reused, 3);
  EXPECT_EQ(s.Note, "5 replays of 2 cards: a card's saving counts once per window");
  EXPECT_EQ(r->Totals.SpentExact, 32);
  EXPECT_EQ(r->Totals.SavedExact, 507);
}

TEST_F(SaversTest, UsageLedgerCacheEvents) {
  Write(reg_.SaversPath, "");
  Write(reg_.UsagePath,
        "{\"provider\":\"anthropic\",\"repoId\":\"a\",\"finishedAt\":\"2026-03-10T11:00:00Z\",\"cachedInputTokens\":1000}\n"
        "{\"provider\":\"openai\",\"repoId\":\"b\",\"finishedAt\":\"2026-03-10T11:00:00Z\",\"cachedInputTokens\":1000}\n"
        "{\"provider\":\"anthropic\",\"repoId\":\"a\",\"finishedAt\":\"2026-03-10T11:00:00Z\",\"cachedInputTokens\":400,"
        "\"cacheWriteTokens\":400}\n"
        "{\"provider\":\"anthropic\",\"repoId\":\"a\",\"finishedAt\":\"2026-03-10T11:00:00Z\"}\n");
  auto r = reg_.Report("a", "24h");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Project, "a");
  const Saver& pc = Row(*r, "prompt_cache");
  EXPECT_EQ(pc.Spent, 100 + 500);
  EXPECT_EQ(pc.Saved, 900);
  EXPECT_FALSE(pc.Estimated);
  auto all = reg_.Report("", "24h");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->Totals.SpentEstimated, 500);
  EXPECT_EQ(all->Totals.SavedEstimated, 500);
  EXPECT_TRUE(Row(*all, "prompt_cache").Estimated);
}

TEST_F(SaversTest, HarnessOnlyWithoutProjectsAndRepoMapSpentOnly) {
  Write(reg_.HarnessPath,
        "{\"ts\":\"2026-03-10T11:00:00Z\",\"perimeter\":\"local\",\"inputTokens\":30,\"outputTokens\":12}\n"
        "{\"ts\":\"2026-03-10T11:00:00Z\",\"perimeter\":\"cloud\",\"inputTokens\":30,\"outputTokens\":12}\n");
  auto r = reg_.Report("", "7d");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Row(*r, "local_lane").State, "on");
  EXPECT_EQ(Row(*r, "local_lane").Saved, 42);
  EXPECT_EQ(Row(*r, "local_lane").Note, "stayed on this machine");
  EXPECT_EQ(Row(*r, "repo_map").State, "unknown");
  auto p = reg_.Report(" proj ", "7d");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(Row(*p, "local_lane").State, "unknown");

  Write(reg_.SaversPath,
        "{\"at\":\"2026-03-10T10:00:00Z\",\"saver\":\"repo_map\",\"spent\":50,\"saved\":5000,\"estimated\":true}\n");
  r = reg_.Report("", "7d");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Row(*r, "repo_map").Spent, 50);
  EXPECT_EQ(Row(*r, "repo_map").Saved, 0);
  EXPECT_EQ(r->Totals.SpentEstimated, 50);
  EXPECT_EQ(r->Totals.SavedEstimated, 0);
}

TEST_F(SaversTest, Windows) {
  EXPECT_EQ(WindowDuration(" 24h ")->first, "24h");
  auto bad = reg_.Report("", "1d");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(Is(bad.error(), ErrBadWindow));
  EXPECT_EQ(bad.error().Message(), "window must be 24h or 7d, not \"1d\"");
}

TEST_F(SaversTest, LongLineFailsTheReport) {
  std::string big((1 << 20) + 10, 'x');
  big.push_back('\n');
  Write(reg_.SaversPath, big);
  auto r = reg_.Report("", "7d");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message().rfind("reading savers ledger: ", 0), 0u) << r.error().Message();
}

TEST(EventJSON, Cases) {
  const base::Time at = *base::ParseRFC3339("2026-03-10T12:00:00.25+03:00");
  struct Case {
    const char* name;
    Event e;
    const char* want;
  } cases[] = {
      {"bare", Event{at, "compact", "", 120, 4000, false, ""},
       R"({"at":"2026-03-10T12:00:00.25+03:00","saver":"compact","spent":120,"saved":4000,"estimated":false})"},
      {"all keys", Event{at, "thought_shelf", "web", 3, 900, true, "card-1"},
       R"({"at":"2026-03-10T12:00:00.25+03:00","saver":"thought_shelf","project":"web","spent":3,"saved":900,)"
       R"("estimated":true,"key":"card-1"})"},
      {"html escaped", Event{at.UTC(), "repo_map", "a<b>&c", -1, 0, false, ""},
       R"({"at":"2026-03-10T09:00:00.25Z","saver":"repo_map","project":"a\u003cb\u003e\u0026c","spent":-1,)"
       R"("saved":0,"estimated":false})"},
  };
  for (const auto& c : cases) {
    const std::string line = EncodeEvent(c.e);
    EXPECT_EQ(line, c.want) << c.name;
    EXPECT_EQ(line.find('\n'), std::string::npos) << c.name;
  }
}

// Lines whose numbers are not integer literals do not parse as events and
// are skipped; the lines around them still count.
TEST_F(SaversTest, NonIntegerNumbersSkipTheLine) {
  Write(reg_.SaversPath,
        "{\"at\":\"2026-03-10T10:00:00Z\",\"saver\":\"compact\",\"spent\":1.0,\"saved\":10}\n"
        "{\"at\":\"2026-03-10T10:00:00Z\",\"saver\":\"compact\",\"spent\":1,\"saved\":1e3}\n"
        "{\"at\":\"2026-03-10T10:00:00Z\",\"saver\":\"compact\",\"spent\":9223372036854775808,\"saved\":1}\n"
        "{\"at\":\"2026-03-10T10:00:00Z\",\"saver\":\"compact\",\"spent\":\"5\",\"saved\":1}\n"
        "{\"at\":\"2026-03-10T10:00:00Z\",\"saver\":\"compact\",\"spent\":7,\"saved\":70}\n");
  auto events = ReadSince(reg_.SaversPath, base::Time());
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].Spent, 7);
  Write(reg_.UsagePath,
        "{\"provider\":\"anthropic\",\"repoId\":\"a\",\"finishedAt\":\"2026-03-10T11:00:00Z\","
        "\"cachedInputTokens\":1000.0}\n");
  auto r = reg_.Report("", "24h");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Row(*r, "prompt_cache").State, "off");
  EXPECT_EQ(Row(*r, "compact").Saved, 70);
}

TEST_F(SaversTest, AppendMakesPrivateFolderAndFile) {
  FileLedger ledger(base::Join(dir_, "home", "deep", "savers.jsonl"));
  const mode_t old = ::umask(0);
  auto first = ledger.Append(Event{base::Time(), "compact", "", 1, 2, false, ""});
  ::umask(old);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  auto d = base::Stat(base::Join(dir_, "home", "deep"));
  auto f = base::Stat(ledger.Path);
  ASSERT_TRUE(d.has_value() && f.has_value());
  EXPECT_EQ(d->mode & 0777, 0700u);
  EXPECT_EQ(f->mode & 0777, 0600u);
  ASSERT_TRUE(ledger.Append(Event{now_, "repo_map", "p", 3, 4, true, ""}).has_value());
  auto data = base::ReadFile(ledger.Path);
  ASSERT_TRUE(data.has_value());
  const size_t nl = data->find('\n');
  ASSERT_NE(nl, std::string::npos);
  // The zero time was stamped with now on the first line; the second is kept.
  auto events = ReadSince(ledger.Path, base::Time::Now().Add(-std::chrono::minutes(1)));
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].Saver, "compact");
  EXPECT_EQ(data->substr(nl + 1), EncodeEvent(Event{now_, "repo_map", "p", 3, 4, true, ""}) + "\n");
}

TEST_F(SaversTest, AppendErrors) {
  FileLedger none;
  auto r = none.Append(Event{now_, "compact", "", 1, 2, false, ""});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "savers ledger: no path");

  Write(base::Join(dir_, "file"), "x");
  FileLedger blocked(base::Join(dir_, "file", "savers.jsonl"));
  r = blocked.Append(Event{now_, "compact", "", 1, 2, false, ""});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message().rfind("savers ledger dir: mkdir ", 0), 0u) << r.error().Message();

  ASSERT_TRUE(base::MkdirAll(base::Join(dir_, "ledger-is-a-dir.jsonl"), 0700).has_value());
  FileLedger dir(base::Join(dir_, "ledger-is-a-dir.jsonl"));
  r = dir.Append(Event{now_, "compact", "", 1, 2, false, ""});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message().rfind("open ", 0), 0u) << r.error().Message();
}

// Many writers at once: every line arrives whole.
TEST_F(SaversTest, ConcurrentAppendsStayWholeLines) {
  FileLedger a(reg_.SaversPath), b(reg_.SaversPath);
  const std::string key(2000, 'k');
  auto writer = [&](FileLedger& l) {
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(l.Append(Event{now_, "thought_shelf", "", 1, 1, false, key}).has_value());
  };
  {
    std::jthread t1([&] { writer(a); }), t2([&] { writer(a); }), t3([&] { writer(b); });
  }
  auto events = ReadSince(reg_.SaversPath, base::Time());
  ASSERT_TRUE(events.has_value());
  EXPECT_EQ(events->size(), 60u);
}

TEST_F(SaversTest, AppendThenReport) {
  FileLedger ledger(reg_.SaversPath);
  const std::vector<Event> written = {
      {now_.Add(-std::chrono::hours(2)), "compact", "web", 120, 4000, false, ""},
      {now_.Add(-std::chrono::hours(1)), "model_policy", "api", 10, 300, true, ""},
      {now_.Add(-std::chrono::hours(48)), "compact", "web", 5, 50, false, ""},
  };
  for (const Event& e : written) ASSERT_TRUE(ledger.Append(e).has_value());
  for (int i = 0; i < 2; ++i) {
    auto replay = ReplayEvent("web", "card-7", 401, 600, 150);
    ASSERT_TRUE(replay.has_value());
    replay->At = now_.Add(-std::chrono::minutes(10 + i));
    ASSERT_TRUE(ledger.Append(*replay).has_value());
  }

  auto back = ReadSince(reg_.SaversPath, base::Time());
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 5u);
  EXPECT_EQ((*back)[0].At, written[0].At);
  EXPECT_EQ((*back)[1].Project, "api");
  EXPECT_TRUE((*back)[1].Estimated);
  EXPECT_EQ((*back)[3].Key, "card-7");

  auto day = reg_.Report("", "24h");
  ASSERT_TRUE(day.has_value());
  EXPECT_EQ(Row(*day, "compact").Saved, 4000);
  EXPECT_EQ(Row(*day, "model_policy").State, "on");
  EXPECT_TRUE(Row(*day, "model_policy").Estimated);
  const Saver& shelf = Row(*day, "thought_shelf");
  EXPECT_EQ(shelf.Spent, 200);
  EXPECT_EQ(shelf.Saved, 750);
  EXPECT_EQ(shelf.Reused, 1);
  EXPECT_EQ(day->Totals.SpentExact, 320);
  EXPECT_EQ(day->Totals.SavedExact, 4750);
  EXPECT_EQ(day->Totals.SavedEstimated, 300);
  auto week_web = reg_.Report("web", "7d");
  ASSERT_TRUE(week_web.has_value());
  EXPECT_EQ(Row(*week_web, "compact").Saved, 4050);
  EXPECT_EQ(Row(*week_web, "model_policy").State, "off");
}

TEST(ReplayEvent, Cases) {
  const base::Time before = base::Time::Now();
  auto e = ReplayEvent("p", "c1", 1003, 700, 0);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Saver, "thought_shelf");
  EXPECT_EQ(e->Project, "p");
  EXPECT_EQ(e->Key, "c1");
  EXPECT_EQ(e->Spent, 250);
  EXPECT_EQ(e->Saved, 700);
  EXPECT_FALSE(e->Estimated);
  EXPECT_FALSE(e->At < before);
  EXPECT_FALSE(ReplayEvent("p", "c1", 1000, 0, 0).has_value());
  EXPECT_FALSE(ReplayEvent("p", "c1", 1000, 50, -60).has_value());
}

TEST(Short, Cases) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {{0, "0"},         {999, "999"},      {1000, "1k"},    {1234, "1.2k"}, {9999, "10k"},
               {15999, "15k"},   {2000000, "2M"},   {1260000, "1.3M"}};
  for (const auto& c : cases) EXPECT_EQ(Short(c.n), c.want) << c.n;
}

TEST(Print, Layout) {
  Report r;
  r.Window = "24h";
  r.Savers.push_back(Saver{"prompt_cache", "prompt cache", "provider", "", "on", 1234, 9000, true, "", 0});
  r.Savers.push_back(Saver{"repo_map", "repository map", "quorvel", "", "off", 0, 0, false, "a note", 0});
  r.Totals = Totals{0, 0, 1234, 9000};
  std::ostringstream out;
  Print(out, r);
  EXPECT_EQ(out.str(),
            "context savers, last 24h, this machine\n"
            "  saver          state        spent     saved  note\n"
            "  prompt_cache   on           ~1.2k       ~9k\n"
            "  repo_map       off              0         0  a note\n"
            "  exact: spent 0, saved 0\n"
            "  estimated: spent ~1.2k, saved ~9k\n");
  r.Project = "p";
  auto doc = ToJSON(r);
  EXPECT_EQ(doc["project"], "p");
  EXPECT_FALSE(doc["savers"][0].contains("note"));
  EXPECT_FALSE(doc["savers"][0].contains("reused"));
  EXPECT_EQ(doc["totals"]["spentEstimated"], 1234);
}

}  // namespace
}  // namespace qvl::savers
