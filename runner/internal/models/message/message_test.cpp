/*
 * Pins the exact JSON that parts, messages and tool definitions are written as, then checks how a
 * reply becomes a message and how optional interfaces are found behind a forwarding model. The
 * JSON cases compare whole strings, so key order and the choice of which empty fields are dropped
 * are part of the contract.
 */
#include "runner/internal/models/message/message.hpp"

#include <gtest/gtest.h>

#include "platform/base/json.hpp"

namespace qvl::message {
namespace {

using base::Json;
using base::Marshal;

TEST(Part, EmptyFieldsAreLeftOut) {
  struct Case {
    const char* name;
    Part part;
    const char* want;
  };
  const Case cases[] = {
      {"empty text", Part::TextPart(""), R"({"type":"text"})"},
      {"text", Part::TextPart("hi <b>"), R"({"type":"text","text":"hi \u003cb\u003e"})"},
      {"call embeds args", Part::CallPart("c1", "read_file", R"({"path": "a.go"})"),
       R"({"type":"tool_call","id":"c1","name":"read_file","args":{"path":"a.go"}})"},
      {"call without args", Part::CallPart("c1", "ls", ""), R"({"type":"tool_call","id":"c1","name":"ls"})"},
      {"call with bad args stays valid", Part::CallPart("c1", "ls", "{oops"),
       R"({"type":"tool_call","id":"c1","name":"ls","args":"{oops"})"},
      {"result", Part::ResultPart("c1", "ls", "a\nb"), R"({"type":"tool_result","id":"c1","name":"ls","content":"a\nb"})"},
      {"failed result", Part::ResultPart("c1", "ls", "no", true),
       R"({"type":"tool_result","id":"c1","name":"ls","content":"no","isError":true})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Marshal(ToJSON(c.part)), c.want) << c.name;
  }
}

TEST(Message, RoundTripsThroughJSON) {
  std::vector<Message> convo = {
      Message::Text("system", "be brief"),
      Message::Text("user", "list files"),
      {"assistant", {Part::TextPart("ok"), Part::CallPart("c1", "ls", R"({"dir":"."})")}},
      {"user", {Part::ResultPart("c1", "ls", "a.go", false), Part::ResultPart("c2", "cat", "denied", true)}},
  };
  std::string wire = Marshal(ToJSON(convo));
  auto parsed = base::Unmarshal(wire);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  auto read = MessagesFromJSON(*parsed);
  ASSERT_TRUE(read) << read.error().Message();
  const std::vector<Message>& back = *read;
  // Equal values alone could hide a change in the written form, so the second writing is compared
  // with the first as well.
  EXPECT_EQ(back, convo);
  EXPECT_EQ(Marshal(ToJSON(back)), wire);
}

TEST(Message, RoleAndContentAlwaysWritten) {
  Message m;
  m.Role = "user";
  EXPECT_EQ(Marshal(ToJSON(m)), R"({"role":"user","content":[]})");
}

TEST(ToolDef, ParametersWrittenEvenWhenEmpty) {
  // A null Json stands for no parameters and is written as an empty object, while the empty
  // description is dropped.
  ToolDef t{"ls", "", Json()};
  EXPECT_EQ(Marshal(ToJSON(t)), R"({"name":"ls","parameters":{}})");
  ToolDef u{"cat", "reads a file", Json{{"type", "object"}}};
  EXPECT_EQ(Marshal(ToJSON(u)), R"({"name":"cat","description":"reads a file","parameters":{"type":"object"}})");
}

TEST(AnswerMessage, FollowsTheConversationShape) {
  Reply blank_calls;
  // Text of white space only gives no text part, so the message holds just the two calls, in their
  // order.
  blank_calls.Text = " \n\t";
  blank_calls.Calls = {{"a", "ls", "{}"}, {"b", "cat", R"({"p":1})"}};
  auto m = AnswerMessage(blank_calls);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Role, "assistant");
  ASSERT_EQ(m->Content.size(), 2u);
  EXPECT_EQ(m->Content[0], Part::CallPart("a", "ls", "{}"));
  EXPECT_EQ(m->Content[1], Part::CallPart("b", "cat", R"({"p":1})"));

  Reply text_only;
  text_only.Text = "done";
  auto t = AnswerMessage(text_only);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Content, std::vector<Part>{Part::TextPart("done")});

  Reply nothing;
  nothing.Text = "\u00a0 ";  // Unicode white space is blank too
  EXPECT_FALSE(AnswerMessage(nothing));
}

struct Plain : Model {
  StreamResult Stream(const Context&, const std::vector<Message>&, const std::vector<ToolDef>&,
                      const DeltaFunc&) override {
    return {};
  }
};
struct Binding : Plain, ToolBinder {
  void BindTools(std::string, std::vector<ToolDef>, CallFunc) override {}
};
// Forwards to whatever now points at, which each step of the test below sets before asking.
struct Spare : Plain, Forwarder {
  Model* now = nullptr;
  Model* Current() override { return now; }
};

TEST(Model, OptionalInterfacesLookThroughForwarders) {
  Plain plain;
  Binding binding;
  Spare spare;
  spare.now = &plain;
  // Plain has no ToolBinder, and the forwarder does not count as one itself.
  EXPECT_EQ(As<ToolBinder>(&spare), nullptr);
  spare.now = &binding;
  // ToolBinder is the second base of Binding, so the cast names the subobject the lookup must
  // return.
  EXPECT_EQ(As<ToolBinder>(&spare), static_cast<ToolBinder*>(&binding));
  EXPECT_EQ(InUse(&spare), &binding);
  spare.now = &spare;  // a wrong wiring does not hang
  EXPECT_EQ(InUse(&spare), &spare);
}

}  // namespace
}  // namespace qvl::message
