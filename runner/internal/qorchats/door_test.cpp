/*
 * Checks the request side of the chat store: how JSON bodies are decoded and how store results
 * turn into answers with a status and a code. The body tests call the decoders on plain strings.
 * The Door tests point the chats folder and the profile path into a temporary folder, then call
 * the answer functions with in-memory bodies. Both overrides are process-wide, so the fixture sets
 * them before a test and undoes them after it.
 */
#include "runner/internal/qorchats/door.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/base/files.hpp"
#include "platform/net/http.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/foundation/profile/profile.hpp"

namespace qvl::qorchats {
namespace {

// A request body held in memory.
class Body : public net::BodyReader {
 public:
  explicit Body(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // Hands out at most the bytes left, so a read after the last byte returns 0, which marks the
    // end. The position only moves forward: a Body serves one request and cannot be read twice.
    const size_t k = std::min(n, data_.size() - at_);
    std::copy_n(data_.data() + at_, k, buf);
    at_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t at_ = 0;
};

TEST(ChatBodies, AreStrictOneValueAndBounded) {
  struct Case {
    std::string name, body, err;  // err empty: accepted
  };
  // As long as the whole body limit by itself, so the JSON wrapped around it pushes the case over.
  const std::string big_text(kChatBodyLimit, 'x');
  const Case cases[] = {
      {"plain", R"({"title":"t","messages":[{"role":"user","text":"a"}]})", ""},
      {"closing bracket after", R"({"title":"t"}])", ""},
      {"extra key", R"({"title":"t","sync":"shared"})", R"(json: unknown field "sync")"},
      {"extra key in a message", R"({"messages":[{"role":"user","text":"a","x":1}]})", R"(json: unknown field "x")"},
      {"two objects", R"({"title":"a"} {"title":"b"})", "one chat per request"},
      {"messages not a list", R"({"messages":{"role":"user"}})",
       "json: cannot unmarshal object into chatBody.messages of type list"},
      {"title not text", R"({"title":7})", "json: cannot unmarshal number into chatBody.title of type string"},
      {"not ended within 9 MiB", R"({"title":")" + big_text + R"("})", "json: input too large"},
      {"empty", "", "EOF"},
  };
  for (const auto& c : cases) {
    auto got = DecodeChatBody(c.body);
    if (c.err.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Message();
    } else {
      // ASSERT rather than EXPECT: the next line takes the error, which is there only when
      // decoding failed.
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.err) << c.name;
    }
  }
  auto branch = DecodeBranchBody(R"({"id":"x"})");
  ASSERT_FALSE(branch);
  EXPECT_EQ(branch.error().Message(), "atTurn is required: the door does not guess where to branch");
  // A null counts as no turn, and 8e80 is far beyond any 64-bit integer. Turn 0 is a real choice,
  // the first message, so it must not be mistaken for a missing one.
  EXPECT_FALSE(DecodeBranchBody(R"({"atTurn":null})"));
  EXPECT_FALSE(DecodeBranchBody(R"({"atTurn":8e80})"));
  EXPECT_EQ(DecodeBranchBody(R"({"atTurn":0} {"atTurn":1})").error().Message(), "one branch per request");
  EXPECT_EQ(DecodeBranchBody(R"({"atTurn":3})")->AtTurn, 3);
}

struct Door : ::testing::Test {
  testutil::TempDir tmp{"qorchats-door-"};
  profile::PathFunc old_profile;
  void SetUp() override {
    SetDirFunc([this]() -> Result<std::string> { return tmp.sub("chats"); });
    // SetPathFunc returns the function it replaces; it is kept so that TearDown can put it back.
    old_profile = profile::SetPathFunc([this]() -> Result<std::string> { return tmp.sub("profile.json"); });
  }
  void TearDown() override {
    // Both lambdas capture the fixture, which is destroyed after the test, so neither may stay
    // installed.
    SetDirFunc(nullptr);
    (void)profile::SetPathFunc(old_profile);
  }
};

TEST_F(Door, AWorkMachineIsRefusedBeforeTheFolderIsTouched) {
  ASSERT_TRUE(base::WriteFileAtomic(tmp.sub("profile.json"), "{\"privacy\":\"work\"}\n", 0600));
  Body put(R"({"messages":[]})");
  Body branch(R"({"atTurn":0})");
  const Answer answers[] = {ListAnswer(), GetAnswer("a"), PutAnswer("a", put), DeleteAnswer("a"),
                            BranchAnswer("a", branch)};
  for (const auto& a : answers) {
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().status, 403);
    EXPECT_EQ(a.error().code, "machine_is_work");
    EXPECT_EQ(a.error().message, kWorkMachine);
  }
  // PutAnswer would create the folder on its way to writing, so its absence shows that the refusal
  // came first.
  EXPECT_FALSE(base::Exists(tmp.sub("chats")));
}

TEST_F(Door, StoreErrorsBecomeTheirAnswers) {
  Body put(R"({"title":"t","messages":[{"role":"user","text":"a"},{"role":"assistant","text":"b"}]})");
  ASSERT_TRUE(PutAnswer("src", put));
  struct Case {
    std::string name;
    Answer got;
    int status;
    std::string code;
  };
  Body role(R"({"messages":[{"role":"system","text":"a"}]})");
  Body out_of_range(R"({"atTurn":2})");
  Body taken(R"({"atTurn":0,"id":"src"})");
  Body bad_new(R"({"atTurn":0,"id":"a.b"})");
  // The answers are computed here, in the order listed, before the loop looks at them. "src" holds
  // two messages, so turn 2 is one past the last index, 1.
  Case cases[] = {
      {"missing", GetAnswer("nope"), 404, "not_found"},
      {"bad id", GetAnswer("a.b"), 400, "bad_request"},
      {"bad role", PutAnswer("x", role), 400, "bad_request"},
      {"turn out of range", BranchAnswer("src", out_of_range), 400, "bad_request"},
      {"taken id", BranchAnswer("src", taken), 409, "chat_exists"},
      {"bad new id", BranchAnswer("src", bad_new), 400, "bad_request"},
      {"delete missing", DeleteAnswer("nope"), 404, "not_found"},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_EQ(c.got.error().status, c.status) << c.name;
    EXPECT_EQ(c.got.error().code, c.code) << c.name;
  }
  Body fresh(R"({"atTurn":0})");
  auto summary = BranchAnswer("src", fresh);
  ASSERT_TRUE(summary) << summary.error().message;
  const std::string id = (*summary)["id"].as_string();
  // Without an id in the body one is made up: "chat-" is 5 characters and 16 more follow, 21 in
  // all.
  EXPECT_EQ(id.size(), 21u);
  EXPECT_TRUE(id.starts_with("chat-"));
  EXPECT_EQ((*summary)["count"], 1);
  EXPECT_EQ(ChatErr(Error(ErrBadHeader)).code, "chats_io");
  EXPECT_EQ(ChatErr(Error(ErrTooLarge)).status, 413);
}

}  // namespace
}  // namespace qvl::qorchats
