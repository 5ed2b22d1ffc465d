// Trackers: the keys on the machine (the environment first, the file's
// mode, the refusals of a bad value), the landing rules and their checks,
// routing of open tickets, and Jira and Linear played on loopback.
#include "features/board/runner/internal/trackers/trackers.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "platform/base/base64.hpp"
#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/net/test_support.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"

// Has C linkage and stands outside the namespaces because libFuzzer looks its entry point up by
// this plain name. FuzzCorpusReplays below hands the same function to the corpus replay.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::trackers {
namespace {

TEST(Keys, TheEnvironmentWinsAndTheFileIsChecked) {
  testutil::TempDir home("trackers-keys-");
  const std::string dir = home.sub(".quorvel");
  // Three spaces count as no key: with the variable blank, ReadKey goes on to the file, which is
  // how the later reads get "file" as their source.
  testutil::ScopedEnv env("LINEAR_API_KEY", "   ");
  testutil::ScopedEnv jira("JIRA_API_KEY", std::nullopt);
  auto none = ReadKey("linear", dir);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::HasPrefix(none.error().Message(), "no linear key on this machine: connect linear in the Sources"));
  // The directory does not exist yet, and WriteKey makes it with mode 0700. The value is trimmed
  // and one newline is added, so the padded input is stored as "lin_123" and a line end.
  ASSERT_TRUE(WriteKey("linear", dir, "  lin_123 \n"));
  auto st = base::Stat(dir);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->mode & 0777, 0700u);
  auto k = ReadKey("linear", dir);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->key, "lin_123");
  EXPECT_EQ(k->source, "file");
  EXPECT_EQ(k->warning, "");
  EXPECT_EQ(*base::ReadFile(dir + "/linear.token"), "lin_123\n");
  // A file readable by others still gives its key, with a warning; a
  // rewrite keeps its mode.
  ASSERT_EQ(::chmod((dir + "/linear.token").c_str(), 0644), 0);
  ASSERT_TRUE(WriteKey("linear", dir, "lin_456"));
  k = ReadKey("linear", dir);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->key, "lin_456");
  EXPECT_EQ(k->warning, dir + "/linear.token is 0644: readable beyond you — chmod 600 it");
  // The environment wins without the file being read.
  env.Set("LINEAR_API_KEY", "from-env");
  k = ReadKey("linear", dir);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->key, "from-env");
  EXPECT_EQ(k->source, "env");
  EXPECT_EQ(k->warning, "");

  // A file holding nothing but white space gets its own message, apart from the one for a key that
  // was never written, and ReadKey does not hand out an empty key.
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/jira.token", "\n\n  \n", 0600));
  EXPECT_EQ(ReadKey("jira", dir).error().Message(),
            "the jira key file on this machine is empty: connect jira again from the Sources shelf");
  EXPECT_EQ(ReadKey("gitlab", dir).error().Message(),
            "unknown tracker provider \"gitlab\": no credential name is defined for it");
  ASSERT_TRUE(ForgetKey("jira", dir));
  ASSERT_TRUE(ForgetKey("jira", dir));  // never written: fine
  EXPECT_FALSE(base::Stat(dir + "/jira.token"));
  EXPECT_EQ(ForgetKey("x", dir).error().Message(), "unknown tracker provider \"x\"");
}

// A FIFO in the key file's place is refused untouched: the key is never
// handed to whoever holds its other end, and with nobody there the write
// would wait for good.
TEST(Keys, AFifoInTheKeysPlaceIsRefused) {
  testutil::TempDir home("trackers-fifo-");
  const std::string dir = home.sub(".quorvel");
  ASSERT_TRUE(base::MkdirAll(dir, 0700));
  const std::string path = dir + "/linear.token";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // The reader is opened before the write, without blocking because no writer is there yet. With
  // it in place a write to the FIFO would go through, so the final read can tell whether bytes
  // arrived.
  base::Fd reader(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  auto r = WriteKey("linear", dir, "lin_secret");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "write " + path + ": not a regular file");
  char buf[64];
  // Zero means an empty pipe with no writer, and -1 that nothing could be read; only a positive
  // count would be bytes of the key.
  EXPECT_LE(::read(reader.get(), buf, sizeof buf), 0) << "the key reached the FIFO";
}

// A new key that cannot be written whole (the file size limit stands in
// for a full disk) is an error and leaves the key that worked.
TEST(Keys, AKeyCutShortKeepsTheOldKey) {
  testutil::TempDir home("trackers-full-");
  const std::string dir = home.sub(".quorvel");
  testutil::ScopedEnv env("LINEAR_API_KEY", std::nullopt);
  // Takes 8 bytes with its newline, under the limit of 10 set next; the new key needs 36, so its
  // write is the one that fails.
  ASSERT_TRUE(WriteKey("linear", dir, "lin_old"));
  // Until the end of the test, which only reads from here on.
  testutil::ScopedFileSizeLimit limit(10);
  auto r = WriteKey("linear", dir, "lin_a_new_key_longer_than_ten_bytes");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "write " + dir + "/linear.token: file too large");
  auto k = ReadKey("linear", dir);
  ASSERT_TRUE(k) << k.error().Message();
  EXPECT_EQ(k->key, "lin_old");
}

TEST(Keys, BadValuesAreRefusedInOrder) {
  testutil::TempDir home("trackers-bad-");
  const std::string dir = home.sub("k");
  // Where a value breaks two rules, the expected message shows which is tested first. The third
  // case is 4097 + 2 = 4099 bytes and has a line break too, yet the length is reported. Its break
  // sits before a colon, so trimming does not remove it.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"x", "v", "unknown tracker provider \"x\""},
      {"linear", "  ", "an empty value is not a key: paste the one linear gave you"},
      {"jira", std::string(4097, 'a') + "\n:", "that is 4099 bytes and no tracker key is that long — did a whole file get pasted?"},
      {"linear", "a\nb", "a key is one line; this value has a line break in it"},
      {"jira", "token-only",
       "jira signs with `email:token`: paste the address you log in with, a colon, then the API token"},
  };
  for (const auto& [provider, value, want] : cases) {
    auto r = WriteKey(provider, dir, value);
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(r.error().Message(), want);
  }
  // All five refusals come before the directory is made, so a bad value leaves nothing on disk.
  EXPECT_FALSE(base::Stat(dir));
}

TEST(Rules, LoadAndValidate) {
  testutil::TempDir copy("trackers-rules-");
  // Having no rules file is a normal state, not an error. The empty path is how a caller tells it
  // from a file without rules, as the second load shows.
  auto none = LoadRules(copy.path());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->rules.empty());
  EXPECT_EQ(none->path, "");
  ASSERT_TRUE(base::MkdirAll(copy.sub(".quorvel"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(copy.sub(".quorvel/trackers.json"), R"({"jira":{"site":" https://j/ "}})", 0644));
  auto empty = LoadRules(copy.path());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->rules.empty());
  EXPECT_EQ(empty->jiraSite, " https://j/ ");
  EXPECT_EQ(empty->path, copy.sub(".quorvel/trackers.json"));

  // The number in a message is the rule's position counted from zero: the fifth document has a
  // good rule 0 and fails at rule 1. An empty expectation checks just the file name in front,
  // which leaves the JSON decoder's own wording free.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"rules":[{"when":{"provider":"jira"},"labels":["mine"]}]})", "rule 0: `board` is required"},
      {R"({"rules":[{"when":{"provider":"jira"},"board":"b"}]})",
       "rule 0: `labels` is required — an unlabelled foreign ticket is read as our own work"},
      {R"({"rules":[{"board":"b","labels":["mine"]}]})",
       "rule 0: `when` matches every ticket of every provider; name at least a provider"},
      {R"({"rules":[{"when":{"provider":"jira"},"board":"b","labels":["Mine"]}]})", "rule 0: unknown label \"Mine\""},
      {R"({"rules":[{"when":{"assignee":"me"},"board":"b","labels":["client:acme"]},{"when":{"team":"T"},"board":"b","labels":["client:"]}]})",
       "rule 1: unknown label \"client:\""},
      {R"({"rules":[{"when":{"provider":7},"board":"b","labels":["mine"]}]})", ""},
      {"{", ""},
  };
  for (const auto& [doc, want] : cases) {
    auto r = ParseRules(doc);
    ASSERT_FALSE(r) << doc;
    EXPECT_TRUE(base::HasPrefix(r.error().Message(), ".quorvel/trackers.json: " + want)) << r.error().Message();
  }
  // One filled field in the condition is enough, here the assignee, and a client label needs a
  // name after its colon. In the JSON the empty condition fields are left out.
  auto ok = ParseRules(R"({"rules":[{"when":{"assignee":"me"},"board":"b","labels":["money","client:acme"]}]})");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(base::Marshal(ToJSON(ok->rules[0])), R"({"when":{"assignee":"me"},"board":"b","labels":["money","client:acme"]})");
}

class Fixed final : public Source {
 public:
  std::vector<Issue> issues;
  Result<std::vector<Issue>> Mine(const Context&) const override { return issues; }
  std::string Provider() const override { return "jira"; }
};

// Provider and assignee are the same for every ticket built here, so the rules in the test below
// can tell tickets apart by team alone.
Issue issue(std::string key, std::string state, std::string team) {
  Issue i;
  i.Provider = "jira";
  i.Team = std::move(team);
  i.Assignee = "me";
  i.Key = std::move(key);
  i.State = std::move(state);
  i.Title = "Title " + i.Key;
  i.Body = "body";
  return i;
}

TEST(Pull, OpenTicketsLandByTheFirstRule) {
  Fixed src;
  // Five tickets give four landings: "Done " is closed despite its trailing space and drops out,
  // an empty state counts as open, and a blank key still passes the routing.
  src.issues = {issue("A-1", "Done ", "A"), issue("A-2", "In Progress", "A"), issue("B-1", "", "B"),
                issue("C-1", "Todo", "C"), issue(" ", "Todo", "A")};
  // Rule 1 takes anything assigned to "me", so C-1 matches it before the narrower rule 2 is
  // reached, and the board "never" must not show up.
  const std::vector<Rule> rules = {
      {.When = {.Provider = "jira", .Team = "A", .Project = "", .Assignee = ""}, .Board = "board:a", .Labels = {"mine", "secret"}},
      {.When = {.Provider = "", .Team = "", .Project = "", .Assignee = "me"}, .Board = "board:any", .Labels = {"mine"}},
      {.When = {.Provider = "jira", .Team = "C", .Project = "", .Assignee = ""}, .Board = "never", .Labels = {"mine"}},
  };
  auto p = Pull(Context::Background(), src, rules);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->landed.size(), 4u);
  // The secret label holds back the text: the title is replaced by the key and the body is gone,
  // while the link still names the ticket.
  EXPECT_EQ(base::Marshal(ToJSON(p->landed[0].Card_)),
            R"({"board":"board:a","labels":["mine","secret"],"title":"A-2","link":"jira:A-2","titleHeldBack":true,"ok":true})");
  EXPECT_EQ(p->landed[1].Board, "board:any");
  EXPECT_EQ(p->landed[1].Card_.Body, "body");
  EXPECT_EQ(p->landed[2].Board, "board:any");  // the first rule wins
  EXPECT_FALSE(p->landed[3].Card_.OK);
  EXPECT_EQ(base::Marshal(ToJSON(p->landed[3].Card_)), R"({"board":"board:a","labels":["mine","secret"],"title":"","link":"","titleHeldBack":false,"ok":false})");
  EXPECT_TRUE(p->unrouted.empty());
  // With rule 2 alone, C-1 lands and the other open tickets are listed by key as they came, the
  // blank one included. A-1 is absent because closed tickets are dropped before they could count
  // as unrouted.
  auto only = Pull(Context::Background(), src, {rules[2]});
  ASSERT_TRUE(only);
  EXPECT_EQ(only->unrouted, (std::vector<std::string>{"A-2", "B-1", " "}));
}

// One server plays both trackers. The handler reads status and answer by reference, so each step
// sets them before its call and can then look at the last entry in seen.
TEST(Trackers, JiraAndLinearOnLoopback) {
  std::mutex mu;
  std::vector<std::string> seen;
  int status = 200;
  std::string answer;
  net::testing::TestServer server([&](net::ResponseWriter& w, net::Request& r) {
    auto body = r.ReadBody(1 << 20);
    std::lock_guard lock(mu);
    seen.push_back(r.Method() + " " + r.Path() + "?" + r.RawQuery() + " " + r.Header().Get("Authorization") + " " +
                   (body ? *body : ""));
    w.WriteHeader(status);
    (void)w.Write(answer);
  });
  Jira jira;
  // Spaces around the site and slashes at its end must go, or the issue link expected below would
  // not match.
  jira.Site = " " + server.URL("//") + " ";
  jira.Key = "me@example.com:tok";
  answer = R"({"issues":[{"key":"ABC-1","fields":{"summary":"S","updated":"2026","status":{"name":"To Do"},"project":{"key":"ABC","name":"App"}}}]})";
  auto issues = jira.Mine(Context::Background());
  ASSERT_TRUE(issues) << issues.error().Message();
  ASSERT_EQ(issues->size(), 1u);
  EXPECT_EQ(base::Marshal(ToJSON((*issues)[0])),
            R"({"provider":"jira","team":"ABC","project":"App","assignee":"me","key":"ABC-1","state":"To Do","title":"S","body":"","url":")" +
                server.URL("/browse/ABC-1") + R"(","updatedAt":"2026"})");
  EXPECT_EQ(seen.back(), "GET /rest/api/3/search?fields=summary%2Cdescription%2Cstatus%2Cproject%2Cupdated&jql=assignee+%3D+"
                         "currentUser%28%29+AND+resolution+%3D+Unresolved+ORDER+BY+updated+DESC&maxResults=50 Basic " +
                             base::Base64Encode("me@example.com:tok") + " ");
  status = 401;
  EXPECT_EQ(jira.Mine(Context::Background()).error().Message(),
            "jira: the credential on this machine was refused — replace JIRA_API_KEY in Doppler and deliver it again");
  status = 500;
  EXPECT_EQ(jira.Mine(Context::Background()).error().Message(), "jira answered 500");
  // The site is the repository's word, the key the person's: it goes
  // nowhere but over TLS or to this machine, and never to a host hidden
  // behind a user part or a fragment.
  const size_t asked = seen.size();
  for (const std::string& site : {std::string("http://jira.example.com"), std::string("ftp://127.0.0.1"),
                                 "https://team.atlassian.net@" + server.URL("").substr(7),
                                 server.URL("") + "#", server.URL("") + "?x=1", std::string("team.atlassian.net"),
                                 std::string("https://")}) {
    SCOPED_TRACE(site);
    jira.Site = site;
    auto refused = jira.Mine(Context::Background());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().Message().find("is not an https address of a Jira site"), std::string::npos)
        << refused.error().Message();
  }
  // No new entry in seen: the refusal comes before any request carries the key.
  EXPECT_EQ(seen.size(), asked);
  jira.Site = server.URL("");
  jira.Key = "token-only";
  EXPECT_EQ(jira.Mine(Context::Background()).error().Message(),
            "jira: need JIRA_SITE and a key shaped `email:token` on this machine");

  Linear linear;
  linear.Key = "lin_key";
  linear.Endpoint = server.URL("/graphql");
  status = 200;
  answer = R"({"data":{"viewer":{"assignedIssues":{"nodes":[{"identifier":"LIN-4","title":"T","description":"D","url":"u","updatedAt":"x","state":{"name":"Todo"},"team":{"key":"LIN"},"project":{"name":"P"}}]}}}})";
  issues = linear.Mine(Context::Background());
  ASSERT_TRUE(issues) << issues.error().Message();
  EXPECT_EQ((*issues)[0].Key, "LIN-4");
  EXPECT_EQ((*issues)[0].Project, "P");
  EXPECT_EQ((*issues)[0].Team, "LIN");
  EXPECT_TRUE(base::HasPrefix(seen.back(), "POST /graphql? lin_key {\"query\":\"query Mine($n: Int!)")) << seen.back();
  EXPECT_TRUE(base::Contains(seen.back(), R"("variables":{"n":50})"));
  // The answer has status 200 and usable data beside the error; the error wins and the data is
  // dropped.
  answer = R"({"errors":[{"message":"rate limited"}],"data":{"viewer":{"assignedIssues":{"nodes":[{"identifier":"X-1"}]}}}})";
  EXPECT_EQ(linear.Mine(Context::Background()).error().Message(), "linear: rate limited");
  status = 403;
  EXPECT_EQ(linear.Mine(Context::Background()).error().Message(),
            "linear: the key on this machine was refused — replace LINEAR_API_KEY in Doppler and deliver it again");
  // The server is still set to answer 403, so the different message shows that a blank key is
  // refused without asking it.
  linear.Key = " ";
  EXPECT_EQ(linear.Mine(Context::Background()).error().Message(), "linear: no API key on this machine");
}

TEST(Trackers, FuzzCorpusReplays) {
  testutil::ExpectCorpusReplays("/fuzz/corpus/tracker_answers", LLVMFuzzerTestOneInput);
}

}  // namespace
}  // namespace qvl::trackers
