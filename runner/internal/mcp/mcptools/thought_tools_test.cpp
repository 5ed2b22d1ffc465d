#include "runner/internal/mcp/mcptools/thought_tools.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/foundation/savers/test_support.hpp"
#include "runner/internal/mcp/mcplocal/test_support.hpp"

namespace qvl::mcptools {
namespace {

using base::Json;

using savers::testing::MemoryLedger;

struct ThoughtTools : ::testing::Test {
  testutil::TempDir tmp{"thought-tools"};
  std::string root = tmp.sub("repo");
  std::shared_ptr<MemoryLedger> ledger = std::make_shared<MemoryLedger>();
  std::vector<mcplocal::Tool> tools;

  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(root));
    ASSERT_TRUE(base::WriteFileAtomic(base::Join(root, "a.go"), "package a\n"));
    tools = thoughtTools(root, ledger);
  }
  mcplocal::Answer call(std::string_view name, std::string_view args) {
    return mcplocal::testing::CallNamed(tools, name, args);
  }
  Json ok(std::string_view name, std::string_view args) {
    auto a = call(name, args);
    EXPECT_FALSE(a.IsError) << a.Text;
    return base::Unmarshal(a.Text).value_or(Json());
  }
};

TEST_F(ThoughtTools, NamesSchemasAndHints) {
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"think_recall", "think_note", "think_stale", "plan_note", "plan_recall"}));
  for (const auto& t : tools) {
    const bool reads = t.Name == "think_recall" || t.Name == "think_stale" || t.Name == "plan_recall";
    EXPECT_EQ(t.Annotations.ReadOnly, reads) << t.Name;
    EXPECT_EQ(t.Annotations.Destructive, std::optional<bool>(false)) << t.Name;
    EXPECT_EQ(t.Annotations.OpenWorld, std::optional<bool>(false)) << t.Name;
    EXPECT_EQ(t.Annotations.Idempotent, reads ? std::nullopt : std::optional<bool>(true)) << t.Name;
    EXPECT_EQ(t.InputSchema["additionalProperties"], false) << t.Name;
  }
  const Json& evidence = tools[0].InputSchema["properties"]["evidence"];
  EXPECT_EQ(evidence["minItems"], 1);
  EXPECT_EQ(evidence["maxItems"], 64);
  EXPECT_EQ(evidence["items"]["required"], Json::array({"kind"}));
  EXPECT_EQ(tools[2].InputSchema.find("required"), nullptr);
  EXPECT_EQ(tools[3].InputSchema["properties"]["steps"]["items"]["required"], Json::array({"title", "evidence"}));
}

TEST_F(ThoughtTools, NoteThenRecallBooksTheFreshReuse) {
  Json card = ok("think_note",
                 R"({"question":"what is a?","answer":"a package","evidence":[{"kind":"file","path":"a.go"}],)"
                 R"("by":"codex","cost":{"in":1200.9,"out":300}})");
  EXPECT_EQ(card["cost"]["in"], 1200);
  Json v = ok("think_recall", R"({"question":" what  is a?","evidence":[{"kind":"file","path":"a.go"}]})");
  EXPECT_EQ(v["state"], "fresh");
  EXPECT_EQ(v["card"]["id"], card["id"]);
  ASSERT_EQ(ledger->events.size(), 1u);
  EXPECT_EQ(ledger->events[0].Saved, 1500);
  EXPECT_EQ(ledger->events[0].Project, "repo");
  EXPECT_EQ(ledger->events[0].Key, card["id"].as_string());

  // A conclusion that recorded no tokens is never booked.
  ok("think_note", R"({"question":"free?","answer":"yes","evidence":[{"kind":"decision","id":"d"}]})");
  EXPECT_EQ(ok("think_recall", R"({"question":"free?","evidence":[{"kind":"decision","id":"d"}]})")["state"], "fresh");
  EXPECT_EQ(ledger->events.size(), 1u);
  // A blank question with evidence is simply unknown.
  EXPECT_EQ(ok("think_recall", R"({"question":"  ","evidence":[{"kind":"decision","id":"d"}]})")["state"], "unknown");
}

TEST_F(ThoughtTools, WhatTheShelfHoldsReachesTheAgentMasked) {
  const std::string secret = "ghp_0123456789abcdefghijABCDEFGHIJ012345";
  ok("think_note", R"({"question":"which token?","answer":"export GITHUB_TOKEN=)" + secret +
                       R"(","evidence":[{"kind":"decision","id":"d"}]})");
  auto a = call("think_recall", R"({"question":"which token?","evidence":[{"kind":"decision","id":"d"}]})");
  EXPECT_FALSE(a.IsError) << a.Text;
  EXPECT_EQ(a.Text.find(secret), std::string::npos) << a.Text;
  EXPECT_NE(a.Text.find(secretmask::kMarker), std::string::npos) << a.Text;
}

TEST_F(ThoughtTools, RefusalsAreTextsWithTheErrorFlag) {
  struct Case {
    std::string tool;
    std::string args;
    std::string text;
  };
  const Case cases[] = {
      {"think_recall", R"({"question":"q","evidence":[]})",
       "thoughts: улик нет — вывод без них не сохраняется и не ищется"},
      {"think_note", R"({"question":"q","answer":"a","evidence":["a.go"]})", "thoughts: улика должна быть объектом"},
      {"think_note", R"({"question":"q","answer":"a","evidence":[{"kind":"url"}]})",
       "thoughts: неизвестный вид улики \"url\""},
      {"plan_note", R"({"task":"t","steps":[]})",
       "thoughts: план без шагов не план: план это то, что называет шаги и их контекст"},
      {"plan_note", R"({"task":"t","steps":[3]})", "thoughts: шаг 1 должен быть объектом"},
      {"plan_note", R"({"task":"t","steps":[{"title":"read it"}]})",
       "шаг 1 (\"read it\") не назвал свой контекст: thoughts: улик нет — вывод без них не сохраняется и не ищется"},
  };
  for (const auto& c : cases) {
    auto a = call(c.tool, c.args);
    EXPECT_TRUE(a.IsError) << c.tool << " " << c.args;
    EXPECT_EQ(a.Text, c.text) << c.tool << " " << c.args;
  }
  auto lost = thoughtTools("  ", ledger)[2].Handle(Context::Background(), Json::object());
  EXPECT_TRUE(lost.IsError);
  EXPECT_EQ(lost.Text, "thoughts: дверь не знает рабочей копии — открывать полку нечем");
}

TEST_F(ThoughtTools, StaleReportsDriftAndWhatCannotBeJudged) {
  EXPECT_EQ(call("think_stale", "{}").Text, R"({"fresh":0,"stale":[],"total":0,"unchecked":[]})");
  ok("think_note", R"({"question":"q1","answer":"a","evidence":[{"kind":"file","path":"a.go"}]})");
  ok("think_note", R"({"question":"q2","answer":"a","evidence":[{"kind":"command","cmd":"make"}]})");
  ok("think_note", R"({"question":"q3","answer":"a","evidence":[{"kind":"decision","id":"d"}]})");
  ok("plan_note",
     R"({"task":"ship","steps":[{"title":"build","rung":"local","evidence":[{"kind":"file","path":"a.go"}]}]})");
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(root, "a.go"), "package a // moved\n"));
  Json report = ok("think_stale", "{}");
  EXPECT_EQ(report["total"], 4);
  EXPECT_EQ(report["fresh"], 1);
  ASSERT_EQ(report["stale"].size(), 2u);
  ASSERT_EQ(report["unchecked"].size(), 1u);
  EXPECT_EQ(report["unchecked"][0]["question"], "q2");
  EXPECT_EQ(report["unchecked"][0]["kind"], "conclusion");
  EXPECT_EQ(report["unchecked"][0]["unchecked"][0]["cmd"], "make");
  bool plan_seen = false;
  for (const auto& row : report["stale"].as_array()) {
    EXPECT_EQ(row["drifted"][0]["path"], "a.go");
    if (row["kind"] == "plan") {
      plan_seen = true;
      EXPECT_EQ(row["question"], "ship");
    }
  }
  EXPECT_TRUE(plan_seen);
}

TEST_F(ThoughtTools, PlanNoteAndRecall) {
  EXPECT_EQ(call("plan_recall", R"({"task":"never planned"})").Text, R"({"state":"unknown"})");
  Json plan = ok("plan_note", R"({"task":"ship it","steps":[{"title":"decide","evidence":[{"kind":"decision","id":"d"}]}],)"
                              R"("by":"codex","cost":{"in":100,"out":20}})");
  EXPECT_EQ(plan["answer"], "1. decide");
  EXPECT_EQ(plan["steps"][0]["title"], "decide");
  Json v = ok("plan_recall", R"({"task":"ship  it"})");
  EXPECT_EQ(v["state"], "fresh");
  EXPECT_EQ(v["steps"][0]["state"], "fresh");
  ASSERT_EQ(ledger->events.size(), 1u);
  EXPECT_EQ(ledger->events[0].Saved, 120);
  EXPECT_EQ(ledger->events[0].Key, plan["id"].as_string());
}

}  // namespace
}  // namespace qvl::mcptools
