/*
 * Exercises the way a phone gets code run on this computer, with no real dialog, patch or runtime
 * behind it. A Screen plays the person who answers, and a Fixture fills the Service's function
 * members with lambdas that record their calls. In a Run, consent comes before the patch step;
 * that step gets the local folder found for the repository, and the copy it returns is executed
 * and then cleaned up. A failure surfaces either as a refusal with a code for the phone or as a
 * plain error, and RefusalOf tells the two apart.
 */
#include "runner/internal/workspaces/pocketrun/pocketrun.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::pocketrun {
namespace {

using base::Json;

// One character less is turned away by Ensure before any question, so tests that need an accepted
// id use at least this length.
constexpr std::string_view kPhone = "0123456789abcdef";  // 16 bytes

// The limit counts bytes, not characters: 39 letters plus a three-byte character make 42 bytes,
// and the "zzz" after them is dropped. A byte that is not valid UTF-8 vanishes without taking its
// neighbours along. The last input is split into two literals because the "b" of "byte" would
// otherwise be read as part of the \xFF escape.
TEST(PhoneName, KeepsLettersDigitsAndFewMarks) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Ana's Pixel 9", "Anas Pixel 9"},
      {"  \xF0\x9F\x93\xB1!!! ", "a phone"},  // emoji and punctuation only
      {"", "a phone"},
      {"\xE6\x89\x8B\xE6\x9C\xBA-2_b.c", "\xE6\x89\x8B\xE6\x9C\xBA-2_b.c"},  // any script
      {"<script>alert(1)</script>", "scriptalert1script"},
      {std::string(60, 'a'), std::string(40, 'a')},
      // The character that passes 40 bytes is kept whole.
      {std::string(39, 'a') + "\xE6\x89\x8B" + "zzz", std::string(39, 'a') + "\xE6\x89\x8B"},
      {"bad\xFF" "byte", "badbyte"},
  };
  for (const auto& c : cases) EXPECT_EQ(PhoneName(c.in), c.want) << c.in;
}

TEST(RepoKey, OneKeyForEveryFormOfAnAddress) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"git@github.com:Owner/Repo.git", "github.com/owner/repo"},
      {"ssh://git@GitHub.com:22/owner/repo.git", "github.com/owner/repo"},
      {"https://github.com/owner/repo/", "github.com/owner/repo"},
      {"https://user:pw@github.com/owner/repo.git", "github.com/owner/repo"},
      {"  github.com/owner/repo  ", "github.com/owner/repo"},
      {"https://[::1]:8080/a/b", "::1/a/b"},
      {"https://github.com/a.git", "github.com/a"},
      {"https://github.com/.git", ""},  // nothing left once ".git" goes
      {"", ""},
      {"   ", ""},
      {"https://github.com/", ""},
      {"https:///owner/repo", ""},
      {"https://github.com/a%zz", ""},  // a malformed escape does not parse
  };
  for (const auto& c : cases) EXPECT_EQ(RepoKey(c.in), c.want) << c.in;
}

// An asker that counts its questions and answers as told.
struct Screen {
  // Atomic because Ensure, and with it the asker, is called from several threads in some tests.
  std::atomic<int> asked{0};
  // True allows, false denies, and an error stands for a question that could not be shown or was
  // not answered.
  Result<bool> answer = true;
  // Keeps the question open for a while, so that other threads arrive while it is pending.
  std::chrono::milliseconds wait{0};
  // The lambda holds a pointer to this Screen, so the Screen must stay in place and outlive the
  // Devices that uses it. The answer is read at the time of the call, which lets a test change it
  // after the asker has been handed over.
  Asker asker() {
    return [this](const Context&, std::string_view) -> Result<bool> {
      ++asked;
      std::this_thread::sleep_for(wait);
      return answer;
    };
  }
};

// The list decides who may run code here, so both the file and the folder made for it must be open
// to their owner alone.
TEST(Devices, AskOnceThenRememberInAPrivateFile) {
  testutil::TempDir dir;
  const std::string path = dir.sub("pocket/devices.json");
  Screen screen;
  Devices devices(path, screen.asker());

  // Cutting off the first character leaves 15, and the id is rejected without bothering the
  // person: the count stays at zero.
  auto short_id = devices.Ensure(Context::Background(), kPhone.substr(1), "p");
  ASSERT_FALSE(short_id);
  EXPECT_EQ(short_id.error().Message(), "the phone did not say who it is");
  EXPECT_EQ(screen.asked, 0);

  ASSERT_TRUE(devices.Ensure(Context::Background(), kPhone, "Ana's \xF0\x9F\x93\xB1"));
  EXPECT_EQ(screen.asked, 1);
  EXPECT_EQ(testutil::ModeOf(path), 0600u);
  EXPECT_EQ(testutil::ModeOf(dir.sub("pocket")), 0700u);
  auto stored = devices.List();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].ID, kPhone);
  // The stored name is the cleaned one: the apostrophe and the emoji go, then the blank left at
  // the end.
  EXPECT_EQ(stored[0].Name, "Anas");

  // Remembered, also by a fresh list over the same file (a restart).
  Devices again(path, screen.asker());
  // A different name does not bring the question back, because the id alone identifies a phone.
  ASSERT_TRUE(again.Ensure(Context::Background(), kPhone, "other name"));
  EXPECT_EQ(screen.asked, 1);
  EXPECT_TRUE(again.Allowed(kPhone));
  // Ids are compared whole, so a longer one that starts with an allowed id is still a stranger.
  EXPECT_FALSE(again.Allowed(std::string(kPhone) + "0"));
  EXPECT_FALSE(again.Allowed(""));
}

TEST(Devices, ACorruptFileAllowsNobodyAndIsReplaced) {
  testutil::TempDir dir;
  const std::string path = dir.sub("devices.json");
  // In turn: text that does not parse, an object in place of the list, an entry whose id is a
  // number, and an entry that is no object. The last one, "[1]", is what the kept file must hold
  // further down.
  for (std::string_view text : {"{", R"({"id":"0123456789abcdef"})", R"([{"id":7}])", "[1]"}) {
    ASSERT_TRUE(base::WriteFileAtomic(path, text, 0600));
    Screen screen;
    screen.answer = false;
    Devices devices(path, screen.asker());
    EXPECT_FALSE(devices.Allowed(kPhone)) << text;
    auto denied = devices.Ensure(Context::Background(), kPhone, "p");
    ASSERT_FALSE(denied);
    EXPECT_TRUE(Is(denied.error(), ErrDenied));
    // One question was asked, so the unreadable list counted as empty and did not block the phone
    // outright.
    EXPECT_EQ(screen.asked, 1);
  }
  Screen yes;
  Devices devices(path, yes.asker());
  ASSERT_TRUE(devices.Ensure(Context::Background(), kPhone, "p"));
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text);
  auto v = base::Unmarshal(*text);
  ASSERT_TRUE(v && v->is_array());
  EXPECT_EQ(v->as_array().size(), 1u);
  // What did not read is kept, not written over.
  auto kept = base::ReadFile(path + ".broken");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "[1]");
  // A good list, empty or not, is never taken for a broken one.
  ASSERT_TRUE(base::Remove(path + ".broken"));
  // The old ".broken" file was removed just before, so one found after this second phone is added
  // could only come from mistaking the good list for a bad one.
  ASSERT_TRUE(devices.Ensure(Context::Background(), std::string(kPhone) + "2", "q"));
  EXPECT_FALSE(base::ReadFile(path + ".broken"));
  ASSERT_TRUE(base::WriteFileAtomic(path, "[]\n", 0600));
  ASSERT_TRUE(devices.Ensure(Context::Background(), kPhone, "p"));
  EXPECT_FALSE(base::ReadFile(path + ".broken"));
}

// A null asker must lead to an error, neither to an empty function being called nor to the phone
// being let in.
TEST(Devices, WithoutAnAskerNobodyNewGetsIn) {
  testutil::TempDir dir;
  Devices devices(dir.sub("devices.json"), nullptr);
  auto r = devices.Ensure(Context::Background(), kPhone, "p");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "this computer can not show a confirmation");
}

TEST(Devices, OneQuestionAtATimeAndTheSamePhoneIsNotAskedTwice) {
  testutil::TempDir dir;
  Screen screen;
  // Long enough for the other two threads to reach Ensure while the first question is open. They
  // have to wait and then find the phone already allowed.
  screen.wait = std::chrono::milliseconds(150);
  Devices devices(dir.sub("devices.json"), screen.asker());
  std::atomic<int> ok{0};
  {
    // A jthread joins when it is destroyed, so the end of this block waits for all three calls
    // before the counters are read.
    std::vector<std::jthread> phones;
    for (int i = 0; i < 3; ++i) {
      phones.emplace_back([&] {
        if (devices.Ensure(Context::Background(), kPhone, "p")) ++ok;
      });
    }
  }
  EXPECT_EQ(ok, 3);
  EXPECT_EQ(screen.asked, 1);

  // Two different phones: both asked, one after the other.
  std::atomic<int> inside{0}, most{0};
  // The number of questions open at this moment is ++inside, and most keeps the highest seen. Two
  // overlapping questions would make it 2; taking turns leaves it at 1.
  Asker counting = [&](const Context&, std::string_view) -> Result<bool> {
    most = std::max(most.load(), ++inside);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    --inside;
    return true;
  };
  Devices two(dir.sub("two.json"), counting);
  {
    std::jthread a([&] { EXPECT_TRUE(two.Ensure(Context::Background(), "aaaaaaaaaaaaaaaa", "a")); });
    std::jthread b([&] { EXPECT_TRUE(two.Ensure(Context::Background(), "bbbbbbbbbbbbbbbb", "b")); });
  }
  EXPECT_EQ(most, 1);
  EXPECT_EQ(two.List().size(), 2u);
}

// A Service with its outer steps replaced by recorders. The lambdas point back into the Fixture,
// so it must not be copied or moved. Being declared last, svc is destroyed before the screen and
// the folder it relies on.
struct Fixture {
  testutil::TempDir dir;
  Screen screen;
  std::vector<std::string> prepared;  // the local folders handed to the patch step
  // Counts the Cleanup calls, and so the copies given back.
  int closed = 0;
  int executed = 0;
  // Only its error matters: when it holds a value, the patch step ignores that value and builds a
  // Copy with a counting Cleanup.
  Result<Copy> copy_or = Copy{};
  Service svc;

  Fixture() {
    svc.devices = std::make_shared<Devices>(dir.sub("devices.json"), screen.asker());
    svc.scratch = dir.sub("scratch");
    svc.machine = "studio";
    // Maps origin addresses to local folders. The entry with an empty address is a trap: a job
    // that names no repository must not be matched with it.
    svc.copies = [](const Context&) -> Result<std::map<std::string, std::string>> {
      return std::map<std::string, std::string>{{"https://github.com/owner/repo", "/work/repo"},
                                                {"", "/work/none"}};
    };
    svc.prepare = [this](const Context&, const std::string& local, const std::string&, const std::string&,
                         const std::string&) -> Result<Copy> {
      // Recorded before the failure check, so a failed attempt shows up in the list too.
      prepared.push_back(local);
      if (!copy_or) return Fail(copy_or.error());
      return Copy{.Dir = "/scratch/run-1", .Cleanup = [this] { ++closed; }};
    };
    svc.execute = [this](const Context&, const std::string& dir, const std::string&,
                         const Job&) -> Result<JobResult> {
      ++executed;
      JobResult r;
      // The body repeats the folder, which lets a test see where the job would have run.
      r.Response = WireResponse{.Status = 200, .Headers = {}, .Body = dir};
      r.Build = pocketrun::Build{.Ms = 5};
      return r;
    };
  }
};

TEST(Service, ConsentFailuresBecomeRefusals) {
  struct Case {
    Result<bool> answer;
    std::string code, reason;
  } cases[] = {
      {false, "pocket_denied", "the person at studio did not allow this phone to run code there"},
      {Fail(Error(ErrNobody)), "pocket_not_confirmed",
       "nobody answered the question on studio's screen; run again and press Allow there"},
      {Fail(Error("the computer could not show the question: no display")), "pocket_not_confirmed",
       "the computer could not show the question: no display"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.screen.answer = c.answer;
    // A job on the empty tree needs no repository, so a failure here can only come from the
    // consent step.
    auto r = f.svc.Run(Context::Background(), kPhone, "p", Job{.BaseSHA = std::string(kEmptyTree)});
    ASSERT_FALSE(r);
    auto refusal = RefusalOf(r.error());
    ASSERT_TRUE(refusal) << r.error().Message();
    EXPECT_EQ(refusal->Code, c.code);
    EXPECT_EQ(refusal->Reason, c.reason);
    // Without consent the patch step is not reached.
    EXPECT_TRUE(f.prepared.empty());
  }
}

TEST(Service, FindsTheCopyOfTheNamedRepository) {
  Fixture f;
  // The job writes the address differently from the listing, yet both reduce to
  // "github.com/owner/repo".
  auto r = f.svc.Run(Context::Background(), kPhone, "p", Job{.BaseSHA = "abc1234", .Repo = "GIT@GitHub.com:Owner/REPO.git"});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(f.prepared.size(), 1u);
  EXPECT_EQ(f.prepared[0], "/work/repo");
  EXPECT_EQ(r->Machine, "studio");
  ASSERT_TRUE(r->Response);
  EXPECT_EQ(r->Response->Body, "/scratch/run-1");
  // A lower bound, so time that Run might add to the 5 reported by the execute step does not fail
  // the test.
  EXPECT_GE(r->Build->Ms, 5);
  EXPECT_EQ(f.closed, 1);

  auto none = f.svc.Run(Context::Background(), kPhone, "p", Job{.BaseSHA = "abc1234", .Repo = "github.com/o/other"});
  ASSERT_FALSE(none);
  EXPECT_EQ(RefusalOf(none.error())->Code, "pocket_no_copy");
  EXPECT_EQ(none.error().Message(),
            "github.com/o/other is not on studio: open it in Quorvel there, or run on this device");
  // A blank name gets its own code, distinct from that of a repository which is not on this
  // computer.
  auto blank = f.svc.Run(Context::Background(), kPhone, "p", Job{.BaseSHA = "abc1234", .Repo = " "});
  ASSERT_FALSE(blank);
  EXPECT_EQ(RefusalOf(blank.error())->Code, "pocket_no_repo");
  // Still one, from the first job: neither refused job got as far as the patch step.
  EXPECT_EQ(f.prepared.size(), 1u);
}

TEST(Service, EmptyTreeNeedsNoCopy) {
  Fixture f;
  f.svc.copies = [](const Context&) -> Result<std::map<std::string, std::string>> {
    return Fail(Error("listing failed"));
  };
  // The listing fails on purpose and must not matter here. Blanks and a line end around the commit
  // id do not hide the empty tree.
  auto r = f.svc.Run(Context::Background(), kPhone, "p", Job{.BaseSHA = " " + std::string(kEmptyTree) + "\n"});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(f.prepared.size(), 1u);
  EXPECT_EQ(f.prepared[0], "");
  // Without the empty tree the listing's failure is a plain error.
  auto plain = f.svc.Run(Context::Background(), kPhone, "p", Job{.BaseSHA = "abc1234", .Repo = "github.com/o/r"});
  ASSERT_FALSE(plain);
  EXPECT_FALSE(RefusalOf(plain.error()));
  EXPECT_EQ(plain.error().Message(), "listing failed");
}

// An error that carries ErrPatch concerns the phone's own patch and becomes a refusal with its
// message unchanged. Others, such as a full disk, stay plain errors.
TEST(Service, PatchRefusalsAndPlainFailures) {
  Fixture f;
  f.copy_or = Fail(Error("the patch does not fit commit abc123456, nothing was applied: x", ErrPatch));
  auto r = f.svc.Run(Context::Background(), kPhone, "p", Job{.BaseSHA = std::string(kEmptyTree)});
  ASSERT_FALSE(r);
  ASSERT_TRUE(RefusalOf(r.error()));
  EXPECT_EQ(RefusalOf(r.error())->Code, "pocket_patch");
  EXPECT_EQ(r.error().Message(), "the patch does not fit commit abc123456, nothing was applied: x");
  EXPECT_EQ(f.executed, 0);

  f.copy_or = Fail(Error("mkdir: no space"));
  auto plain = f.svc.Run(Context::Background(), kPhone, "p", Job{.BaseSHA = std::string(kEmptyTree)});
  ASSERT_FALSE(plain);
  EXPECT_FALSE(RefusalOf(plain.error()));

  // The copy is removed when the run fails too.
  f.copy_or = Copy{};
  f.svc.execute = [](const Context&, const std::string&, const std::string&, const Job&) -> Result<JobResult> {
    return Fail(Error("boom"));
  };
  EXPECT_FALSE(f.svc.Run(Context::Background(), kPhone, "p", Job{.BaseSHA = std::string(kEmptyTree)}));
  // Both earlier failures came before a Copy existed, so this single cleanup belongs to the run
  // that failed while executing.
  EXPECT_EQ(f.closed, 1);
}

TEST(Service, WithoutThePatchStepAJobIsAPlainError) {
  Fixture f;
  f.svc.prepare = nullptr;
  auto r = f.svc.Run(Context::Background(), kPhone, "p", Job{.BaseSHA = std::string(kEmptyTree)});
  ASSERT_FALSE(r);
  EXPECT_FALSE(RefusalOf(r.error()));
}

// The unknown member "extra" is ignored, so a phone may send more than this side knows.
TEST(Job, DecodesWhatAPhoneSends) {
  auto v = base::Unmarshal(
      R"({"baseSha":"abc","patch":"p","entry":"src/i.ts","request":{"method":"post","url":"/x","headers":{"A":"1"},"body":""},"vars":{"K":"V"},"secrets":["S"],"timeoutMs":250,"repo":"r","extra":1})");
  ASSERT_TRUE(v);
  auto job = JobFromJSON(*v);
  ASSERT_TRUE(job) << job.error().Message();
  EXPECT_EQ(job->Entry, "src/i.ts");
  ASSERT_TRUE(job->Request.Body.has_value());  // present and empty
  EXPECT_EQ(*job->Request.Body, "");
  EXPECT_EQ(job->Vars.at("K"), "V");
  EXPECT_EQ(job->TimeoutMs, 250);

  // Members left out are accepted, and a missing body stays distinct from an empty one.
  auto no_body = JobFromJSON(*base::Unmarshal(R"({"request":{"url":"/"}})"));
  ASSERT_TRUE(no_body);
  EXPECT_FALSE(no_body->Request.Body.has_value());
  // A value of the wrong type fails the whole job; it is not replaced by a default.
  EXPECT_FALSE(JobFromJSON(*base::Unmarshal(R"({"timeoutMs":"soon"})")));
  EXPECT_FALSE(JobFromJSON(*base::Unmarshal(R"([])")));
}

// Comparing the whole text also fixes the order of the members.
TEST(JobResult, ListsAreNeverNullAndAbsentPartsAreLeftOut) {
  EXPECT_EQ(base::Marshal(ToJSON(JobResult{})),
            R"({"placement":"computer","parity":"real-runtime","logs":[],"sql":[],"waitUntil":[],"ms":0})");
  JobResult r;
  r.Error = RunError{.Kind = "timeout", .Message = "m", .Stack = "", .At = SourceLocation{.File = "a.ts", .Line = 3, .Column = 4, .Text = ""}};
  // The empty list of errors is still written as [], while the empty Skipped text is left out, as
  // are Stack and Text above.
  r.Typecheck = pocketrun::Typecheck{.Ok = true, .Errors = {}, .Skipped = "", .Ms = 2};
  r.Machine = "studio";
  EXPECT_EQ(base::Marshal(ToJSON(r)),
            R"({"placement":"computer","parity":"real-runtime","logs":[],"sql":[],)"
            R"("error":{"kind":"timeout","message":"m","at":{"file":"a.ts","line":3,"column":4}},"waitUntil":[],"ms":0,)"
            R"("typecheck":{"ok":true,"errors":[],"ms":2},"machine":"studio"})");
}

TEST(Fuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/pocketrun", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::pocketrun
