// The tune feature's store and its routes behind the runner's guard, on a
// temporary data folder with a fixed clock.
#include "features/tune/runner/tune.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "features/tune/runner/learn.hpp"
#include "platform/net/server.hpp"

#include "features/tune/runner/store.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/base/json.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/test_host.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/recording_server.hpp"
#include "runner/internal/features/featurehost/test_support.hpp"

// C linkage matches the entry point libFuzzer calls. LinesCorpusReplays hands this function to the
// corpus replay, so the saved inputs also run as an ordinary test.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::features::tune {
namespace {

using base::Json;
using namespace featurehost::test_support;

// Has the form of an answer hash, 32 lower-case hex digits, without being the hash of a text used
// here.
const std::string kHash(32, 'a');

// Makes an item with a fixed time and no correction or note; tests that need those set them
// afterwards. An empty verdict or answer stands for an absent one.
Feedback item(std::string chat, int64_t turn, std::string verdict, std::string answer = "") {
  return Feedback{.chatId = std::move(chat), .turn = turn, .answer = std::move(answer), .verdict = std::move(verdict),
                  .correction = "", .note = "", .at = base::Time::FromUnix(1700000000)};
}

TEST(TuneRoutes, TheRouteTableIsWhatIsServed) {
  // Uses a null port, so this also shows that the routes register without chats. The listed and
  // the served routes must be equal.
  EXPECT_EQ(runnerkit::testing::ServedBy(New(nullptr)), runnerkit::testing::Listed(RouteTable()));
}

// Tries each limit on both sides: a correction of 16,000 characters passes and 16,001 does not, a
// note of 2,000 passes and 2,001 does not.
TEST(TuneStore, FeedbackRules) {
  struct Case {
    Feedback f;
    std::string msg;  // empty: accepted
  };
  Feedback over = item("c1", 0, "up");
  over.correction = std::string(16001, 'x');
  Feedback exact = item("c1", 0, "up");
  exact.correction = std::string(16000, 'x');
  Feedback long_note = item("c1", 0, "up");
  long_note.note = std::string(2001, 'n');
  Feedback note_ok = item("c1", 0, "up");
  note_ok.note = std::string(2000, 'n');
  // A correction of spaces only counts as none, so with no verdict the item says nothing and is
  // refused.
  Feedback spaces = item("c1", 0, "");
  spaces.correction = "   ";
  Feedback correction_only = item("c1", 0, "");
  correction_only.correction = "better";
  // Breaks two rules at once, the dot in the id and the long note; the expected message shows that
  // the id is checked first.
  Feedback both_bad = item("c.1", 0, "up");
  both_bad.note = std::string(2001, 'n');
  // The ids fail for length (97 against 96), for a slash and for a letter outside ASCII. "Up" and
  // the upper-case hash show that case matters.
  const Case cases[] = {
      {item(std::string(97, 'c'), 0, "up"), "chatId must be 1 to 96 letters, digits, dash or underscore"},
      {item("a/b", 0, "up"), "chatId must be 1 to 96 letters, digits, dash or underscore"},
      {item("caf\xC3\xA9", 0, "up"), "chatId must be 1 to 96 letters, digits, dash or underscore"},
      {item("c1", -1, "up"), "turn must be 0 or more"},
      {item("c1", 0, "up", std::string(32, 'A')), "answer must be 32 hex digits"},
      {item("c1", 0, "Up"), "verdict must be up or down"},
      {item("c1", 3, ""), "give a verdict or a correction"},
      {spaces, "give a verdict or a correction"},
      {over, "correction is too long"},
      {long_note, "note is too long"},
      {both_bad, "chatId must be 1 to 96 letters, digits, dash or underscore"},
      {item("c1", 0, "down"), ""},
      {exact, ""},
      {note_ok, ""},
      {correction_only, ""},
      {item("c1", 0, "up", kHash), ""},
  };
  for (const Case& c : cases) {
    auto r = c.f.check();
    if (c.msg.empty()) {
      EXPECT_TRUE(r) << c.f.chatId << ": " << (r ? "" : r.error().Message());
    } else {
      ASSERT_FALSE(r) << c.msg;
      EXPECT_TRUE(Is(r.error(), errBadFeedback));
      // The first line of the message marks the kind of error. feedbackPost cuts off exactly this
      // prefix before it answers, so the two must stay in step.
      EXPECT_EQ(r.error().Message(), "bad feedback\n" + c.msg);
    }
  }
}

TEST(TuneStore, FeedbackIsKeptOncePerAnswer) {
  TempDir t;
  const std::string d = t.path();
  // The unreadable line comes first, so the later items show that loading skips it and goes on
  // rather than stopping there.
  ASSERT_TRUE(writeWhole(d, "feedback.jsonl", "{broken\n" + jsonLines({ToJSON(item("c0", 1, "up"))})));
  ASSERT_TRUE(putFeedback(d, item("c1", 2, "up", kHash)));
  ASSERT_TRUE(putFeedback(d, item("c1", 2, "up")));           // by turn: another key
  ASSERT_TRUE(putFeedback(d, item("c1", 5, "down", kHash)));  // same answer: replaces
  auto got = loadFeedback(d);
  // Three puts and the stored c0 leave three items, because the third put replaced the first: same
  // chat and hash, though turn 5 instead of 2. The replacement stands last, after the item kept by
  // its turn.
  ASSERT_FALSE(got.error);
  ASSERT_EQ(got.items.size(), 3u);
  EXPECT_EQ(got.items[0].chatId, "c0");
  EXPECT_EQ(got.items[1].answer, "");
  EXPECT_EQ(got.items[2].verdict, "down");
  // putFeedback writes the whole file anew from what it could read, so the broken line is gone
  // after the first put.
  EXPECT_FALSE(base::Contains(*base::ReadFile(d + "/feedback.jsonl"), "broken"));
  // Feedback can quote chats, so only the owner of the file may read or write it.
  EXPECT_EQ(base::Stat(d + "/feedback.jsonl")->mode & 0777, 0600u);
  // Spaces around an answer do not change its hash, which is the first 32 of the 64 hex digits of
  // SHA-256.
  EXPECT_EQ(AnswerHash("  hello \n"), base::Sha256Hex("hello").substr(0, 32));
  // A line over the limit ends the read with what came before it.
  ASSERT_TRUE(writeWhole(d, "feedback.jsonl",
                         jsonLines({ToJSON(item("c0", 1, "up"))}) + std::string(kMaxLine + 1, 'x') + "\n"));
  auto cut = loadFeedback(d);
  EXPECT_TRUE(cut.error);
  EXPECT_EQ(cut.items.size(), 1u);
}

TEST(TuneStore, ConsentAndJobs) {
  TempDir t;
  const std::string d = t.path();
  // No file has been written yet, and a missing consent record means that nothing is allowed.
  EXPECT_FALSE(loadConsent(d).Any());
  // A null in place of the project map is read as an empty map, not as a broken record.
  ASSERT_TRUE(writeWhole(d, "consent.json", R"({"projects":null,"noProject":false})"));
  Consent c = loadConsent(d);
  EXPECT_TRUE(c.projects.empty());
  EXPECT_FALSE(c.Any());
  ASSERT_TRUE(writeWhole(d, "consent.json", R"({"projects":{"a":true},"noProject":"yes"})"));
  EXPECT_FALSE(loadConsent(d).Any());  // a record in part unreadable is no consent

  // The error text holds the three characters that the stored JSON escapes, so the checks below
  // can see both the escaped file and the text read back.
  Job j{.id = "job-000000000001", .state = "running", .base = "granite4-3b", .teacher = "stub", .trainer = "stub",
        .created = base::Time::FromUnix(100), .updated = base::Time::FromUnix(100), .summary = {}, .labeled = 0,
        .trained = 0, .skipped = 0, .artifact = std::nullopt, .error = "<&>"};
  ASSERT_TRUE(saveJob(d, j));
  j.id = "job-000000000002";
  // A later creation time than the first job's; listJobs must put this one first, which shows that
  // the newest job leads.
  j.created = base::Time::FromUnix(200);
  ASSERT_TRUE(saveJob(d, j));
  EXPECT_TRUE(base::Contains(*base::ReadFile(d + "/jobs/job-000000000002/job.json"), R"("error": "\u003c\u0026\u003e")"));
  ASSERT_TRUE(base::MkdirAll(d + "/jobs/broken"));
  ASSERT_TRUE(writeWhole(d, "jobs/broken/job.json", "{"));
  // The folder with the broken record is left out and does not fail the list, so two jobs remain
  // of three folders.
  auto jobs = listJobs(d);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].id, "job-000000000002");
  EXPECT_EQ(jobs[0].error, "<&>");
  // The last id would reach a job that does exist if it were joined to the jobs folder as a path,
  // so it must be refused for its form.
  for (const char* bad : {"", "..", "job.1", "../jobs/job-000000000001"}) EXPECT_FALSE(loadJob(d, bad)) << bad;
  // A link in place of a job's folder does not lead out of the data folder.
  TempDir out;
  // The record behind the link is a valid one, so the refusal below can only come from the link
  // and not from the content.
  ASSERT_TRUE(writeWhole(out.path(), "job.json", base::MarshalIndent(ToJSON(j))));
  ASSERT_EQ(::symlink(out.path().c_str(), (d + "/jobs/job-elsewhere").c_str()), 0);
  EXPECT_FALSE(loadJob(d, "job-elsewhere"));

  ASSERT_TRUE(writeWhole(d, "empty.jsonl", jsonLines({})));
  // No items give an empty file without even a newline, and reading it back gives no examples and
  // no error.
  EXPECT_EQ(*base::ReadFile(d + "/empty.jsonl"), "");
  EXPECT_TRUE(readExamples(d, "empty.jsonl").items.empty());
}

// Lines that cross the pieces a file is read in are whole; a line over the
// limit ends the read with what came before it kept.
TEST(TuneStore, ReadLinesAcrossPiecesAndStopsAtAnOverlongLine) {
  TempDir tmp;
  const std::string d = tmp.path();
  std::vector<Json> items;
  for (int i = 0; i < 40; ++i) {
    // Neighbouring rows use different letters, so bytes mixed up between two pieces would show.
    // The label of row 39 is made of 'n', since 39 % 26 is 13.
    items.push_back(Json::object({{"id", "e" + std::to_string(i)}, {"label", std::string(5000, 'a' + i % 26)}}));
  }
  const std::string lines = jsonLines(items);
  // Guards the test itself: 40 labels of 5,000 characters are over 200,000 bytes, more than the
  // 131,072 asked for here, so the file cannot be read as one small piece.
  ASSERT_GT(lines.size(), size_t{128} << 10);
  ASSERT_TRUE(writeWhole(d, "ok.jsonl", lines));
  auto ok = readExamples(d, "ok.jsonl");
  EXPECT_FALSE(ok.error);
  ASSERT_EQ(ok.items.size(), 40u);
  EXPECT_EQ(ok.items[39].id, "e39");
  EXPECT_EQ(ok.items[39].label, std::string(5000, 'a' + 39 % 26));

  // A good row follows the overlong line. The count stays at 40 and not 41, which shows that
  // reading ends there instead of skipping ahead.
  ASSERT_TRUE(writeWhole(d, "long.jsonl", lines + std::string(kMaxLine + 1, 'x') + "\n" + jsonLines({items[0]})));
  auto cut = readExamples(d, "long.jsonl");
  ASSERT_TRUE(cut.error);
  // The wording is that of the error Go's bufio.Scanner gives for an overlong line.
  EXPECT_EQ(cut.error->Message(), "bufio.Scanner: token too long");
  EXPECT_EQ(cut.items.size(), 40u);
}

TEST(TuneStore, LinesCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/lines", LLVMFuzzerTestOneInput); }

// The stored chats, with a masker that hides "sk-secret".
class FakePort final : public Port {
 public:
  // Tests change this list between requests. The server holds the same port object, so the next
  // build sees the new chats.
  std::vector<featurehost::TuneChat> chats;
  // Makes Chats fail, for the path on which a build answers 500.
  bool refuse = false;
  Result<std::vector<featurehost::TuneChat>> Chats() override {
    if (refuse) return Fail(Error("this is a work machine: personal QOR chats are not kept here"));
    return chats;
  }
  // The second value tells whether something was replaced, which is where an example's masked flag
  // gets its truth from.
  std::pair<std::string, bool> Mask(std::string_view text) override {
    std::string t(text);
    bool changed = false;
    // Searches from the start after each replacement, 9 being the length of the secret. The loop
    // ends because the replacement does not contain the secret itself.
    for (size_t at; (at = t.find("sk-secret")) != std::string::npos;) {
      t.replace(at, 9, "«hidden»");
      changed = true;
    }
    return {t, changed};
  }
};

// Without a model name an answer counts as coming from a closed model, since OpenModel refuses the
// empty name; such an answer does not become a label by itself.
Message msg(std::string role, std::string text, std::string model = "", bool service = false) {
  return Message{.Role = std::move(role), .Text = std::move(text), .Service = service, .Model = std::move(model)};
}

// A chat id that `holdout` puts in the split asked for.
std::string chatIn(bool held, std::string prefix) {
  // Tries prefix0, prefix1 and so on. There is no upper bound: the loop relies on holdout giving
  // both results over many ids.
  for (int i = 0;; ++i) {
    std::string id = prefix + std::to_string(i);
    if (holdout(id) == held) return id;
  }
}

TEST(TuneLearn, OpenModelsHoldoutAndClip) {
  // The check ignores case, outer spaces and the local/ prefix, and it accepts a name with a tag
  // after the colon. A prefix with no name behind it is not open.
  for (const char* open : {"local/qwen3.5:4b", "Granite4:tiny-h", "phi4-mini", " gemma4 "}) EXPECT_TRUE(OpenModel(open)) << open;
  for (const char* closed : {"local/llama3.1", "gpt-4o", "", "local/"}) EXPECT_FALSE(OpenModel(closed)) << closed;
  // Outer spaces go first and the cut to 6,000 comes after, so the 7,000 characters end at exactly
  // the limit.
  EXPECT_EQ(clip("  " + std::string(7000, 'x') + " ").size(), 6000u);
  // A zero byte parts the chat id from the turn. The literal is split in two because \01 would be
  // read as one octal escape, and the length 3 is given because a plain C string would end at the
  // zero.
  EXPECT_EQ(exampleID("c", 1), base::Sha256Hex(std::string("c\0" "1", 3)).substr(0, 16));
  // The base is found whatever its case, and the record carries the name Ollama uses, with a colon
  // where the base has a dash.
  EXPECT_EQ(BaseOf("Granite4-3B")->Ollama, "granite4:3b");
  EXPECT_FALSE(BaseOf("qwen9"));
}

// Covers the choices Build makes for an answer: skipped, label from an open model, label from a
// correction, or left for a teacher. The notes beside the messages give the index that turn refers
// to.
TEST(TuneLearn, BuildMakesOneExamplePerAnswer) {
  const std::string train = chatIn(false, "t");
  const std::string held = chatIn(true, "h");
  std::vector<Chat> chats = {
      {.ID = train, .Project = "p", .Messages = {
           msg("assistant", "welcome"),                         // 0: no user turn before it
           msg("user", "q1 sk-secret"),                         // 1
           msg("assistant", "a1", "local/qwen3.5:4b"),          // 2: open model, no feedback: label
           msg("user", "q2"),                                   // 3
           msg("system", "notice", "", true),                   // 4: service
           msg("assistant", "a2"),                              // 5: closed model, verdict up: no label
           msg("user", "q3"),                                   // 6
           msg("assistant", "a3"),                              // 7: down without correction: rejected
           msg("user", "q4"),                                   // 8
           msg("assistant", "a4"),                              // 9: down with correction
           msg("assistant", "a5"),                              // 10: newest turn is an answer: none
       }},
      {.ID = "off", .Project = "other", .Messages = {msg("user", "x"), msg("assistant", "y")}},
      {.ID = held, .Project = "p", .Messages = {msg("user", "hq"), msg("assistant", "ha", "local/granite4:3b")}},
  };
  // Turn 9 gets two verdicts on purpose, one by turn and one by hash. The hash is made from the
  // answer with spaces around it, which must still match.
  std::vector<Feedback> fb = {
      item(train, 5, "up"),
      item(train, 7, "down"),
      item(train, 9, "up"),
      item(train, 9, "down", AnswerHash(" a4 ")),  // the answer's hash wins over its turn
  };
  // The correction is 7,007 characters long, so it must come out cut to 6,000 as a label.
  fb.back().correction = "better " + std::string(7000, 'z');
  Consent c;
  c.projects["p"] = true;
  FakePort port;
  auto [examples, sum] = Build(chats, fb, c, [&](std::string_view t) { return port.Mask(t); },
                               [](std::string_view m) { return OpenModel(m); });
  // Four answers of the first chat, at turns 2, 5, 7 and 9, and one of the held-out chat. Turns 0
  // and 10 give nothing, nor does the chat of the project without consent.
  ASSERT_EQ(examples.size(), 5u);
  EXPECT_EQ(examples[0].turn, 2);
  EXPECT_EQ(examples[0].label, "a1");
  EXPECT_EQ(examples[0].labelFrom, "open-model");
  EXPECT_TRUE(examples[0].masked);
  EXPECT_EQ(examples[0].context[0].text, "q1 «hidden»");
  EXPECT_EQ(examples[1].turn, 5);
  EXPECT_EQ(examples[1].status, "needs_teacher");
  EXPECT_EQ(examples[1].verdict, "up");
  EXPECT_EQ(examples[1].context.size(), 3u);  // q1, a1, q2: the service message takes no place
  EXPECT_EQ(examples[2].rejected, "a3");
  // A rejected answer is kept in its own field and never as the label, so this example still waits
  // for a teacher.
  EXPECT_TRUE(examples[2].label.empty());
  EXPECT_EQ(examples[3].labelFrom, "correction");
  // The limit counts characters and not bytes, hence RuneCount.
  EXPECT_EQ(base::RuneCount(examples[3].label), 6000u);
  EXPECT_EQ(examples[3].rejected, "a4");
  EXPECT_EQ(examples[4].split, "holdout");
  // The id depends only on the chat and the turn, so building again gives the same answer the same
  // id.
  EXPECT_EQ(examples[4].id, exampleID(held, 1));
  // Ready are turns 2 and 9 and the held-out answer; turns 5 and 7 need a teacher; a3 and a4 are
  // the rejected ones. Masked is 4 because all examples of the first chat carry the masked first
  // question in their context.
  EXPECT_EQ(base::Marshal(ToJSON(sum)),
            R"({"chats":2,"noConsent":1,"examples":5,"ready":3,"needsTeacher":2,"rejected":2,"holdout":1,"masked":4})");
}

TEST(TuneLearn, TextIsMaskedBeforeItIsClipped) {
  // A secret that runs past the 6,000 characters kept: clipped first, what
  // was left of it was too short for the mask to know.
  const std::string train = chatIn(false, "t");
  // The 5,995 letters and a space put the secret at characters 5,997 to 6,005, across the cut at
  // 6,000.
  std::vector<Chat> chats = {{.ID = train, .Project = "p", .Messages = {
      msg("user", std::string(5995, 'q') + " sk-secret and more"),
      msg("assistant", "a1", "local/qwen3.5:4b"),
      msg("user", "next"),
  }}};
  Consent c;
  c.projects["p"] = true;
  FakePort port;
  auto [examples, sum] = Build(chats, {}, c, [&](std::string_view t) { return port.Mask(t); },
                               [](std::string_view m) { return OpenModel(m); });
  ASSERT_EQ(examples.size(), 1u);
  const std::string& said = examples[0].context.at(0).text;
  // Not even the start of the secret may be left, so the search is for its first three characters
  // and not the whole word.
  EXPECT_EQ(said.find("sk-"), std::string::npos) << said.substr(5990);
  EXPECT_TRUE(said.starts_with(std::string(5995, 'q') + " ")) << said.substr(5990);
  // The replacement holds characters of two bytes in UTF-8, so the length is counted in
  // characters.
  EXPECT_LE(base::RuneCount(said), 6000u);
  EXPECT_TRUE(examples[0].masked);
}

// Each bad case breaks one rule, so its message names the rule that refused it: the host, the
// scheme, the form of the address or the model. The last case ends in a slash and is accepted.
TEST(TuneLearn, TeachersStayOnThisMachine) {
  struct Case {
    std::string url, model, err;
  };
  const Case cases[] = {
      {"http://192.168.1.5:11434/v1", "qwen3.5:4b",
       "teacher url must be on this machine (127.0.0.1 or localhost): chats do not leave it"},
      {"ftp://127.0.0.1/v1", "qwen3.5:4b", "teacher url must be an http address"},
      {"not a url", "qwen3.5:4b", "teacher url must be an http address"},
      {"http://localhost:11434/v1/", "llama3.1",
       "teacher model \"llama3.1\" is not on the open list: its answers may not be training labels"},
      {"http://localhost:11434/v1/", "qwen3.5:4b", ""},
  };
  for (const Case& c : cases) {
    auto t = NewHTTPTeacher(c.url, c.model);
    if (c.err.empty()) {
      ASSERT_TRUE(t) << t.error().Message();
      // This name is what a job records as its teacher, so it tells which local model wrote the
      // labels.
      EXPECT_EQ((*t)->Name(), "local:qwen3.5:4b");
    } else {
      ASSERT_FALSE(t) << c.url;
      EXPECT_EQ(t.error().Message(), c.err);
    }
  }
  Example e{.id = "", .chatId = "c", .turn = 1, .project = "", .context = {{.role = "user", .text = "hello"}},
            .label = "", .labelFrom = "", .rejected = "bad", .verdict = "", .split = "train", .status = "", .masked = false};
  // The stub needs no model and no network: a fixed prefix and the user's text, which lets the job
  // test predict the label.
  EXPECT_EQ(*StubTeacher().Label(Context::Background(), e), "[stub teacher] hello");
  auto msgs = teacherMessages(e);
  // The rejected answer goes at the very end of the system message, after the request not to
  // repeat it. Two messages in all: that one and the user's.
  EXPECT_TRUE(base::HasSuffix(msgs[0]["content"].as_string(), "Do not repeat it and do not mention it:\nbad"));
  EXPECT_EQ(msgs.size(), 2u);
}

TEST(TuneLearn, TheHTTPTeacherAsksTheLocalModel) {
  // A local chat endpoint that answers what the test sets.
  testutil::RecordingServer site;
  // The address ends in a slash and the expected path has no double slash, so the teacher must
  // join the two cleanly.
  auto t = NewHTTPTeacher("http://127.0.0.1:" + std::to_string(site.Port()) + "/v1/", "qwen3.5:4b");
  ASSERT_TRUE(t);
  Example e{.id = "", .chatId = "c", .turn = 1, .project = "", .context = {{.role = "user", .text = "hi"}},
            .label = "", .labelFrom = "", .rejected = "", .verdict = "", .split = "train", .status = "", .masked = false};
  site.Answer(200, R"({"choices":[{"message":{"role":"assistant","content":"  hello there "}}]})");
  // Spaces around the model's answer are cut before it becomes a label.
  EXPECT_EQ(*(*t)->Label(Context::Background(), e), "hello there");
  EXPECT_EQ(site.Last().path, "/v1/chat/completions");
  // Only both ends of the body are compared, so the wording of the prompt can change without
  // breaking this test. The keys are in alphabetical order, with max_tokens first and temperature
  // last.
  EXPECT_TRUE(base::HasPrefix(site.Last().body, R"({"max_tokens":700,"messages":[{"role":"system",)"));
  EXPECT_TRUE(base::HasSuffix(site.Last().body, R"("model":"qwen3.5:4b","temperature":0.3})"));
  struct Case {
    int status;
    std::string reply, err;
  };
  // Each case must end as an error and not as an empty label. An answer of one space is empty once
  // trimmed, so it fails like a missing one.
  const Case cases[] = {{500, "{}", "teacher answered 500"},
                        {200, R"({"choices":[]})", "teacher answer is not a chat completion"},
                        {200, "not json", "teacher answer is not a chat completion"},
                        {200, R"({"choices":[{"message":{"role":"assistant","content":" "}}]})", "teacher answered nothing"}};
  for (const Case& c : cases) {
    site.Answer(c.status, c.reply);
    auto got = (*t)->Label(Context::Background(), e);
    ASSERT_FALSE(got) << c.reply;
    EXPECT_EQ(got.error().Message(), c.err);
  }
}

TEST(TuneLearn, TrainersAndTheAdapterCheck) {
  TempDir t;
  ASSERT_TRUE(writeWhole(t.path(), "train.jsonl", "{}\n"));
  auto art = StubTrainer().Train(Context::Background(), TrainRequest{.JobID = "job-1", .Base = "granite4-3b",
                                                                      .TrainFile = t.path() + "/train.jsonl",
                                                                      .HoldoutFile = "", .Rows = 1, .OutDir = t.path()});
  ASSERT_TRUE(art);
  const std::string receipt = *base::ReadFile(t.path() + "/adapter.stub.json");
  // The artifact's hash is that of the receipt file, and the receipt in turn holds the hash of the
  // training file, so a stub artifact can be traced to its rows.
  EXPECT_EQ(art->sha256, base::Sha256Hex(receipt));
  EXPECT_TRUE(art->stub);
  EXPECT_EQ((*base::Unmarshal(receipt))["trainSha256"].as_string(), base::Sha256Hex("{}\n"));

  // The trainer's hooks capture these two by reference, so changing them below changes what the
  // same trainer finds on its next call.
  std::map<std::string, std::string> env;
  std::set<std::string> tools;
  LoraTrainer lora;
  lora.LookPath = [&](std::string_view n) { return tools.contains(std::string(n)) ? "/bin/" + std::string(n) : ""; };
  lora.Getenv = [&](std::string_view n) { return env[std::string(n)]; };
  // Set by hand so that the result does not depend on the machine running the test. From here on
  // each step mends one need and the next message shows the following check: system, GPU tool, uv,
  // then the converter script.
  lora.GOOS = "darwin";
  EXPECT_TRUE(base::HasPrefix(lora.Ready()->error().Message(), "training on a Mac (MLX) is not built yet"));
  lora.GOOS = "windows";
  EXPECT_EQ(lora.Ready()->error().Message(), "training is not supported on windows: it needs Linux with an NVIDIA GPU");
  lora.GOOS = "linux";
  EXPECT_EQ(lora.Ready()->error().Message(), "no NVIDIA GPU found (nvidia-smi is missing): training needs one");
  tools = {"nvidia-smi"};
  // A variable holding only spaces counts as unset.
  env["QVL_UV"] = "   ";
  EXPECT_TRUE(base::HasPrefix(lora.Ready()->error().Message(), "uv is not installed"));
  env["QVL_UV"] = "/opt/uv";
  EXPECT_TRUE(base::HasPrefix(lora.Ready()->error().Message(), "QVL_LLAMA_CPP is not set"));
  env["QVL_LLAMA_CPP"] = t.path();
  EXPECT_EQ(lora.Ready()->error().Message(), "QVL_LLAMA_CPP has no convert_lora_to_gguf.py");
  // An empty file is enough, because Ready looks only for its presence.
  ASSERT_TRUE(writeWhole(t.path(), "convert_lora_to_gguf.py", ""));
  TrainRequest req{.JobID = "j", .Base = "qwen3.5-4b", .TrainFile = "/j/train.jsonl", .HoldoutFile = "/j/holdout.jsonl",
                   .Rows = 1, .OutDir = "/j"};
  // One base name gives two names on the command line, that of the weights to train on and that of
  // the Ollama model the adapter belongs to.
  auto cmd = lora.Command("/j/train_adapter.py", req);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(base::Join(*cmd, " "), "/opt/uv run --python 3.12 /j/train_adapter.py --train /j/train.jsonl --holdout "
                                   "/j/holdout.jsonl --base-hf Qwen/Qwen3.5-4B --ollama-base qwen3.5:4b --out /j/lora "
                                   "--llama-cpp " + t.path());
  tools.insert("nice");
  // When nice is found it comes first and the training runs under it; without it, as above, the
  // command starts with uv.
  EXPECT_EQ((*lora.Command("s", req))[0], "/bin/nice");
  req.Base = "qwen9";
  // Ready does not see the base, so Command has to refuse one without known weights itself.
  EXPECT_EQ(lora.Command("s", req).error().Message(), "no weights known for base \"qwen9\"");

  const std::string lora_dir = t.path() + "/lora";
  EXPECT_EQ(readAdapter(lora_dir).error().Message(), "the trainer left no adapter.json");
  // The receipt calls itself a stub, which is refused before the adapter file is looked for.
  ASSERT_TRUE(writeWhole(lora_dir, "adapter.json", R"({"stub":true,"gguf":"adapter.gguf"})"));
  EXPECT_EQ(readAdapter(lora_dir).error().Message(), "the trainer's adapter.json is not a real adapter");
  // The path points out of the folder. At this moment the folder has no adapter, so the read must
  // fail.
  ASSERT_TRUE(writeWhole(lora_dir, "adapter.json", R"({"stub":false,"gguf":"../../adapter.gguf"})"));
  EXPECT_EQ(readAdapter(lora_dir).error().Message(), "the trainer left no adapter GGUF");
  ASSERT_TRUE(writeWhole(lora_dir, "adapter.gguf", "GGUF"));
  auto ok = readAdapter(lora_dir);
  ASSERT_TRUE(ok) << ok.error().Message();
  // The receipt still says ../../adapter.gguf, yet the file in the folder itself is taken: the
  // folders in the receipt are dropped and only the file name counts.
  EXPECT_EQ(ok->path, lora_dir + "/adapter.gguf");
  EXPECT_EQ(ok->sha256, base::Sha256Hex("GGUF"));
  // Now the receipt gives a hash and it must match. The receipts above gave none and were not held
  // to one.
  ASSERT_TRUE(writeWhole(lora_dir, "adapter.json", R"({"gguf":"adapter.gguf","ggufSha256":"00"})"));
  EXPECT_EQ(readAdapter(lora_dir).error().Message(), "the adapter GGUF does not match its receipt");
}

// Runs the trainer from start to end with a shell script in place of uv, so neither a GPU nor a
// download is needed.
TEST(TuneLearn, LoraTrainingRunsTheScriptAndChecksItsAdapter) {
  TempDir t;
  const std::string job = t.path() + "/job";
  ASSERT_TRUE(writeWhole(job, "train.jsonl", "{}\n"));
  ASSERT_TRUE(writeWhole(t.path(), "llama/convert_lora_to_gguf.py", ""));
  // A stand-in uv: writes what the script would into --out, or fails.
  const std::string uv = t.path() + "/uv";
  // The loop walks the arguments and keeps the one after --out, the folder where the trainer looks
  // for the result. The first echo puts the whole command line into the log, which is read below.
  ASSERT_TRUE(base::WriteFileAtomic(uv,
                                    "#!/bin/sh\n"
                                    "echo \"uv $*\"\n"
                                    "[ -n \"$FAIL\" ] && { echo broke >&2; exit 3; }\n"
                                    "while [ $# -gt 0 ]; do [ \"$1\" = --out ] && out=$2; shift; done\n"
                                    "mkdir -p \"$out\" && printf GGUF > \"$out/adapter.gguf\"\n"
                                    "printf '{\"stub\":false,\"gguf\":\"adapter.gguf\"}' > \"$out/adapter.json\"\n",
                                    0755));
  ASSERT_TRUE(base::Chmod(uv, 0755));
  std::map<std::string, std::string> env{{"QVL_UV", uv}, {"QVL_LLAMA_CPP", t.path() + "/llama"}};
  LoraTrainer lora;
  lora.GOOS = "linux";
  // Only the GPU tool is found, so nice is left out and uv has to come from QVL_UV.
  lora.LookPath = [](std::string_view n) { return n == "nvidia-smi" ? std::string("/bin/true") : std::string(); };
  lora.Getenv = [&](std::string_view n) { return env[std::string(n)]; };
  TrainRequest req{.JobID = "j", .Base = "granite4-3b", .TrainFile = job + "/train.jsonl",
                   .HoldoutFile = job + "/holdout.jsonl", .Rows = 1, .OutDir = job};
  auto art = lora.Train(Context::Background(), req);
  ASSERT_TRUE(art) << art.error().Message();
  EXPECT_FALSE(art->stub);
  EXPECT_EQ(art->sha256, base::Sha256Hex("GGUF"));
  // The trainer writes its own script into the job folder. The first line opens the inline
  // metadata block from which uv run learns the script's dependencies.
  EXPECT_TRUE(base::HasPrefix(*base::ReadFile(job + "/train_adapter.py"), "# /// script"));
  EXPECT_TRUE(base::Contains(*base::ReadFile(job + "/train.log"), "--base-hf ibm-granite/granite-4.0-micro"));

  ::setenv("FAIL", "1", 1);
  // FAIL reaches the script through the real process environment, not through the env map, and is
  // removed right after so that later tests do not see it. The first run wrote a good adapter to
  // this same job folder, so the error shows that the exit code counts.
  auto failed = lora.Train(Context::Background(), req);
  ::unsetenv("FAIL");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "training failed, see train.log in the job folder");
  // The word was written to standard error, so the log has to take in both output streams.
  EXPECT_TRUE(base::Contains(*base::ReadFile(job + "/train.log"), "broke"));
}

// A runner with the tune routes mounted on a temporary folder. The folder is declared first
// because data is built from its path, and it is also destroyed last, after the server and the
// routes that use it.
struct Lab {
  TempDir t;
  std::string data = t.path() + "/tune";
  std::unique_ptr<server::Server> srv;
  std::shared_ptr<featurehost::Server> adapter;
  std::shared_ptr<runnerkit::Host> host;
  net::Mux mux;

  // Stays null unless asked for. It is shared with the feature, so a test can change the chats
  // after the routes are mounted.
  std::shared_ptr<FakePort> port;

  explicit Lab(bool with_port = false) {
    if (with_port) port = std::make_shared<FakePort>();
    srv = server::NewServer(workspace::Manager{.Root = t.path() + "/ws"}, std::string(kToken), {}, nullptr, {});
    adapter = featurehost::ServerOf(*srv);
    host = featurehost::NewHost(*adapter);
    // The fixed clock reads 2027-01-15T08:00:00Z, the time found in the replies below. The folder
    // is passed in, so the host's own data folder is not used.
    auto f = New(port, [] { return base::Time::FromUnix(1800000000); }, data);
    // EXPECT and not ASSERT, because a fatal assertion returns from its function and cannot be
    // used in a constructor.
    EXPECT_TRUE(f.Routes(mux, *host));
  }
  // Adds the bearer token, so requests pass the runner's guard and the tests see the feature's own
  // answers.
  net::ResponseRecorder Do(const std::string& method, const std::string& target, const std::string& body = "") {
    return runnerkit::testing::Serve(mux, method, target, body, {{"Authorization", Bearer()}});
  }
};

TEST(TuneRoutes, ConsentFeedbackAndTheDataset) {
  Lab lab;
  auto st = lab.Do("GET", "/tune");
  ASSERT_EQ(st.Status(), 200);
  // Compares the whole text, so the order of the keys is fixed too. With nothing stored the
  // dataset is null, not an empty summary.
  EXPECT_EQ(st.Body(), R"({"available":false,"base":"granite4-3b","consent":{"projects":{},"noProject":false},)"
                       R"("consented":false,"dataset":null,"feedback":{"up":0,"down":0,"corrections":0},"jobs":0,)"
                       R"("teachers":["stub","local"],"trainers":["stub","lora"]})"
                       "\n");
  // Feedback is taken without consent; `at` is the runner's.
  auto fb = lab.Do("POST", "/tune/feedback", R"({"chatId":"c1","turn":1,"verdict":"up","at":"2001-01-01T00:00:00Z"})");
  ASSERT_EQ(fb.Status(), 200) << fb.Body();
  EXPECT_EQ(fb.Body(), R"({"chatId":"c1","turn":1,"verdict":"up","at":"2027-01-15T08:00:00Z"})"
                       "\n");
  auto bad = lab.Do("POST", "/tune/feedback", R"({"chatId":"c1","turn":3})");
  EXPECT_EQ(bad.Status(), 400);
  EXPECT_EQ(bad.Body(), R"({"error":"bad_feedback","message":"give a verdict or a correction"})"
                        "\n");
  // A number for the chat id fails while the item is decoded, before the feedback rules run, so
  // the code is bad_request and not bad_feedback.
  EXPECT_EQ(Body(lab.Do("POST", "/tune/feedback", R"({"chatId":1})"))["error"].as_string(), "bad_request");
  ASSERT_EQ(lab.Do("POST", "/tune/feedback", R"({"chatId":"c2","turn":0,"correction":"this"})").Status(), 200);
  EXPECT_EQ(Body(lab.Do("GET", "/tune/feedback?chatId=c2"))["items"].size(), 1u);
  EXPECT_EQ(Body(lab.Do("GET", "/tune/feedback"))["items"].size(), 2u);
  EXPECT_EQ(base::Marshal(Body(lab.Do("GET", "/tune"))["feedback"]), R"({"up":1,"down":0,"corrections":1})");

  // A refused id stores nothing, even beside valid ones.
  for (const std::string& id : {std::string(201, 'p'), std::string("   ")}) {
    // An id of 201 characters is one over the limit, and one of spaces counts as empty. Each
    // stands after a valid id, which must not be stored either.
    auto w = lab.Do("PUT", "/tune/consent", R"({"projects":{"ok":true,")" + id + R"(":true}})");
    EXPECT_EQ(w.Status(), 400);
    EXPECT_EQ(Body(w)["message"].as_string(), "a project id is empty or too long");
  }
  EXPECT_FALSE(base::Exists(lab.data + "/consent.json"));
  // The body is valid JSON but no object, and it gets the same answer as one that does not parse.
  EXPECT_EQ(Body(lab.Do("PUT", "/tune/consent", "[1]"))["message"].as_string(), "the body is not JSON");
  auto on = lab.Do("PUT", "/tune/consent", R"({"projects":{"a":true}})");
  ASSERT_EQ(on.Status(), 200);
  EXPECT_EQ(on.Body(), R"({"projects":{"a":true},"noProject":false,"updated":"2027-01-15T08:00:00Z"})"
                       "\n");
  EXPECT_TRUE(Body(lab.Do("GET", "/tune"))["consented"].as_bool());

  // The dataset: listed with a limit; withdrawn consent takes it away.
  std::vector<Json> rows;
  // Sixty rows are more than the default of 50 and fewer than the limit of 500, so both the cut
  // and the full list can be seen.
  for (int i = 0; i < 60; ++i) {
    rows.push_back(ToJSON(Example{.id = "e" + std::to_string(i), .chatId = "c", .turn = i, .project = "a",
                                  .context = {}, .label = "", .labelFrom = "", .rejected = "", .verdict = "",
                                  .split = "train", .status = "needs_teacher", .masked = false}));
  }
  ASSERT_TRUE(writeWhole(lab.data, "dataset.jsonl", jsonLines(rows)));
  // Written by hand with two of the fields; a summary may lack the others and is still shown.
  ASSERT_TRUE(writeWhole(lab.data, "dataset.summary.json", R"({"chats":1,"examples":60})"));
  for (auto [q, n] : std::vector<std::pair<std::string, size_t>>{
           {"", 50}, {"?limit=0", 50}, {"?limit=501", 50}, {"?limit=abc", 50}, {"?limit=7", 7}, {"?limit=500", 60}}) {
    auto ds = Body(lab.Do("GET", "/tune/dataset" + q));
    EXPECT_EQ(ds["examples"].size(), n) << q;
    EXPECT_EQ(ds["total"].as_int(), 60) << q;
  }
  EXPECT_EQ(Body(lab.Do("GET", "/tune"))["dataset"]["examples"].as_int(), 60);
  // An empty body names no project, so project a keeps its consent and the dataset stays.
  ASSERT_EQ(lab.Do("PUT", "/tune/consent", "{}").Status(), 200);  // nothing withdrawn
  EXPECT_TRUE(base::Exists(lab.data + "/dataset.jsonl"));
  ASSERT_EQ(lab.Do("PUT", "/tune/consent", R"({"projects":{"a":false}})").Status(), 200);
  EXPECT_FALSE(base::Exists(lab.data + "/dataset.jsonl"));
  EXPECT_FALSE(base::Exists(lab.data + "/dataset.summary.json"));
  // After the removal the missing file reads as an empty dataset, not as an error.
  EXPECT_EQ(lab.Do("GET", "/tune/dataset").Body(), R"({"examples":[],"total":0})"
                                                   "\n");
  // A withdrawn project stays in the record as false; it is not taken out.
  EXPECT_EQ(Body(lab.Do("GET", "/tune/consent"))["projects"]["a"], Json(false));
}

TEST(TuneRoutes, JobsAreReadFromTheirFolders) {
  Lab lab;
  EXPECT_EQ(lab.Do("GET", "/tune/jobs").Body(), R"({"jobs":[]})"
                                                "\n");
  // The record is saved straight into the folder without running a job, so the reading routes are
  // tested apart from jobsPost.
  Job j{.id = "job-abcdefabcdef", .state = "ready", .base = "granite4-3b", .teacher = "stub", .trainer = "stub",
        .created = base::Time::FromUnix(100), .updated = base::Time::FromUnix(101), .summary = {}, .labeled = 1,
        .trained = 1, .skipped = 0,
        .artifact = Artifact{.path = "/x/adapter.stub.json", .sha256 = std::string(64, '0'), .bytes = 9, .stub = true},
        .error = ""};
  ASSERT_TRUE(saveJob(lab.data, j));
  auto one = lab.Do("GET", "/tune/jobs/job-abcdefabcdef");
  ASSERT_EQ(one.Status(), 200);
  EXPECT_TRUE(Body(one)["artifact"]["stub"].as_bool());
  EXPECT_EQ(Body(lab.Do("GET", "/tune/jobs"))["jobs"].size(), 1u);
  EXPECT_EQ(Body(lab.Do("GET", "/tune"))["jobs"].as_int(), 1);
  // One id is merely unknown and the other has a dot, which ids may not have; the client cannot
  // tell the two apart.
  for (const char* id : {"job-zz", "job.1"}) {
    auto w = lab.Do("GET", std::string("/tune/jobs/") + id);
    EXPECT_EQ(w.Status(), 404) << id;
    EXPECT_EQ(Body(w)["message"].as_string(), "no such job");
  }
  // Without the chats nothing is built.
  EXPECT_EQ(Body(lab.Do("POST", "/tune/jobs", "{}"))["error"].as_string(), "tune_unavailable");
  EXPECT_EQ(Body(lab.Do("POST", "/tune/dataset/build"))["error"].as_string(), "tune_unavailable");
  EXPECT_EQ(lab.Do("DELETE", "/tune/jobs").Status(), 405);
}

// The keys of a record, nested records' keys after their own (a map such
// as `projects` is a value, not a record).
std::vector<std::string> shapeKeys(const Json& j, const std::string& at = "") {
  // Depth first and in stored order: {"a":{"b":1}} gives a and then a.b. Lists are not entered, so
  // a list adds only its own key.
  std::vector<std::string> out;
  if (!j.is_object()) return out;
  for (const auto& [k, v] : j.as_object()) {
    out.push_back(at + k);
    // The keys in this map are project ids, that is data, and would differ between a reply and its
    // contract.
    if (k == "projects") continue;
    for (auto& sub : shapeKeys(v, at + k + ".")) out.push_back(sub);
  }
  return out;
}

TEST(TuneRoutes, RepliesHaveTheContractsShapes) {
  Lab lab(true);
  // Consent, a dataset and a feedback item are stored first, because without them status would
  // show a null dataset and some keys would be left out of the replies. The port has no chats, so
  // the build makes an empty dataset with a full summary.
  ASSERT_EQ(lab.Do("PUT", "/tune/consent", R"({"projects":{"p":true}})").Status(), 200);
  ASSERT_EQ(lab.Do("POST", "/tune/dataset/build").Status(), 200);
  ASSERT_EQ(lab.Do("POST", "/tune/feedback", R"({"chatId":"c","turn":1,"answer":")" + kHash +
                                                 R"(","verdict":"up","correction":"x","note":"n"})")
                .Status(),
            200);
  const runnerkit::Answers answers = New(nullptr).Answers;
  // Keeps the loop below from passing with answers missing; it has to change when the contract
  // gains or loses one.
  ASSERT_EQ(answers.size(), 6u);
  for (const auto& [key, any] : answers) {
    // A key has the method before the first space and the path between the first and the last.
    const auto sp = key.find(' ');
    const auto sp2 = key.rfind(' ');
    const std::string method = key.substr(0, sp);
    const std::string path = key.substr(sp + 1, sp2 - sp - 1);
    std::string body;
    // An empty change withdraws nothing, so the dataset stays for the other routes whatever order
    // the loop takes.
    if (method == "PUT") body = "{}";
    if (method == "POST" && path == "/tune/feedback") {
      // Each optional field is filled, because empty ones are left out of the reply and the keys
      // would not match.
      body = R"({"chatId":"c","turn":2,"answer":")" + kHash + R"(","verdict":"down","correction":"y","note":"m"})";
    }
    auto w = lab.Do(method, path, body);
    ASSERT_EQ(w.Status(), 200) << key << " " << w.Body();
    Json got = Body(w);
    if (path == "/tune/feedback" && method == "GET") got = Json::object({{"items", Json::array({got["items"][0]})}});
    // The vectors are compared in order, so a reply with the right keys in another order fails as
    // well.
    EXPECT_EQ(shapeKeys(got), shapeKeys(any.shapes[0])) << key;
  }
}

Json waitJob(Lab& lab, const std::string& id) {
  Json j;
  // Asks up to 100 times with 50 ms between, about 5 seconds. A job still running after that is
  // returned as it is, so the caller's check of the state fails and the test does not hang.
  for (int i = 0; i < 100; ++i) {
    j = Body(lab.Do("GET", "/tune/jobs/" + id));
    if (j["state"].as_string() != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return j;
}

TEST(TuneRoutes, ABuildAndAStubJob) {
  Lab lab(true);
  // The chat must fall in the training part, since a job with held-out chats alone has nothing to
  // learn from, as the end of this test shows.
  const std::string c1 = chatIn(false, "c");
  lab.port->chats = {{.ID = c1, .Project = "p", .Messages = {msg("user", "q"), msg("assistant", "a")}}};
  auto no = lab.Do("POST", "/tune/dataset/build");
  EXPECT_EQ(no.Status(), 403);
  EXPECT_EQ(Body(no)["error"].as_string(), "no_consent");
  ASSERT_EQ(lab.Do("PUT", "/tune/consent", R"({"projects":{"p":true}})").Status(), 200);
  auto built = lab.Do("POST", "/tune/dataset/build");
  ASSERT_EQ(built.Status(), 200) << built.Body();
  // The answer names no model and has no feedback, so it cannot be a label and waits for a
  // teacher.
  EXPECT_EQ(Body(built)["summary"]["needsTeacher"].as_int(), 1);
  EXPECT_EQ(Body(lab.Do("GET", "/tune/dataset"))["total"].as_int(), 1);

  struct Refusal {
    std::string body;
    int status;
    std::string code, message;
  };
  // The first body has both a wrong teacher and a wrong trainer, and the expected code shows that
  // the teacher is checked first.
  const Refusal refusals[] = {
      {R"({"teacher":"cloud","trainer":"nope"})", 400, "bad_teacher", "teacher must be stub or local"},
      {R"({"teacher":"local","teacherUrl":"http://10.0.0.1/v1","teacherModel":"qwen3"})", 400, "bad_teacher",
       "teacher url must be on this machine (127.0.0.1 or localhost): chats do not leave it"},
      {R"({"trainer":"big"})", 400, "bad_trainer", "trainer must be stub or lora"},
      {R"({"base":"gpt-4o"})", 400, "bad_base", "base must be a model of the open list"},
      {R"({"trainer":3})", 400, "bad_request", "the body is not JSON"},
  };
  for (const Refusal& c : refusals) {
    auto w = lab.Do("POST", "/tune/jobs", c.body);
    EXPECT_EQ(w.Status(), c.status) << c.body;
    EXPECT_EQ(Body(w)["error"].as_string(), c.code) << c.body;
    EXPECT_EQ(Body(w)["message"].as_string(), c.message) << c.body;
  }
  EXPECT_EQ(Body(lab.Do("POST", "/tune/jobs", R"({"trainer":"lora"})"))["error"].as_string(), "trainer_unavailable");

  // The stub teacher labels the answer, the stub trainer leaves its receipt.
  auto started = lab.Do("POST", "/tune/jobs", R"({"base":"qwen9"})");  // an open base without weights: the stub takes it
  // 202 means accepted, not done: the reply shows the job as stored before the task ran, so its
  // state is running even if the task ends quickly.
  ASSERT_EQ(started.Status(), 202) << started.Body();
  const Json job = Body(started);
  EXPECT_EQ(job["state"].as_string(), "running");
  EXPECT_EQ(job["teacher"].as_string(), "stub");
  EXPECT_TRUE(base::HasPrefix(job["id"].as_string(), "job-"));
  // Four characters of prefix and 12 hex digits.
  EXPECT_EQ(job["id"].as_string().size(), 16u);
  const Json done = waitJob(lab, job["id"].as_string());
  EXPECT_EQ(done["state"].as_string(), "ready") << base::Marshal(done);
  EXPECT_EQ(done["labeled"].as_int(), 1);
  EXPECT_EQ(done["trained"].as_int(), 1);
  EXPECT_TRUE(done["artifact"]["stub"].as_bool());
  auto rows = *base::ReadFile(lab.data + "/jobs/" + job["id"].as_string() + "/train.jsonl");
  // The row given to the trainer holds the stub teacher's label for the question q, which shows
  // that labeling took place between the build and the training.
  EXPECT_TRUE(base::Contains(rows, R"({"role":"assistant","content":"[stub teacher] q"})")) << rows;

  // Only held-out chats: nothing to learn from.
  lab.port->chats = {{.ID = chatIn(true, "h"), .Project = "p", .Messages = {msg("user", "q"), msg("assistant", "a")}}};
  // The request itself is accepted; that nothing could be learned is found only in the task and
  // shows in the stored job.
  auto failed = waitJob(lab, Body(lab.Do("POST", "/tune/jobs", "{}"))["id"].as_string());
  EXPECT_EQ(failed["state"].as_string(), "failed");
  EXPECT_EQ(failed["error"].as_string(), "nothing to learn from yet: no example has a label");
  // The port now fails to give chats although consent stands, so the build gets past ready and
  // ends as a 500 with its own code.
  lab.port->refuse = true;
  auto refused = lab.Do("POST", "/tune/dataset/build");
  EXPECT_EQ(refused.Status(), 500);
  EXPECT_EQ(Body(refused)["error"].as_string(), "tune_build");
}

}  // namespace
}  // namespace qvl::features::tune
