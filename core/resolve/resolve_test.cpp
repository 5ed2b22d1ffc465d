#include "core/resolve/resolve.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/demo/demo.hpp"
#include "platform/base/json.hpp"

namespace qvl::resolve {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Path = std::vector<std::string>;

model::Port P(std::string name, std::string type, bool required = false, std::vector<model::Port> fields = {}) {
  return model::Port{.name = std::move(name),
                     .type = std::move(type),
                     .required = required,
                     .description = "",
                     .fields = std::move(fields)};
}

model::BlockDef Consumer(std::vector<model::Port> inputs) {
  model::BlockDef d;
  d.id = "c";
  d.inputs = std::move(inputs);
  return d;
}

const Wiring& Of(const std::vector<Wiring>& ws, std::string_view id) {
  for (const auto& w : ws) {
    if (w.consumer == id) return w;
  }
  ADD_FAILURE() << "no wiring for " << id;
  static const Wiring kNone;
  return kNone;
}

TEST(ResolveGraph, QuotePipelineWiresFieldsOfTheCustomerRecord) {
  auto ws = ResolveGraph(demo::QuotePipeline());
  ASSERT_EQ(ws.size(), 8u);
  EXPECT_EQ(ws[0].consumer, "cart.load");
  EXPECT_THAT(Of(ws, "cart.load").matches, IsEmpty());
  EXPECT_THAT(Of(ws, "subtotal.sum").matches, ElementsAre(Match{"items", "cart.load", Path{"items"}, "LineItem[]"}));
  EXPECT_THAT(Of(ws, "discount.apply").matches,
              ElementsAre(Match{"subtotal", "subtotal.sum", Path{"subtotal"}, "Money"},
                          Match{"tier", "customer.lookup", Path{"customer", "tier"}, "string"}));
  EXPECT_THAT(Of(ws, "tax.for").matches,
              ElementsAre(Match{"discounted", "discount.apply", Path{"discounted"}, "Money"},
                          Match{"region", "customer.lookup", Path{"customer", "region"}, "string"}));
  EXPECT_THAT(Of(ws, "total.assemble").matches,
              ElementsAre(Match{"subtotal", "subtotal.sum", Path{"subtotal"}, "Money"},
                          Match{"discount", "discount.apply", Path{"discount"}, "Money"},
                          Match{"tax", "tax.for", Path{"tax"}, "Money"}));
  const Wiring& send = Of(ws, "quote.send");
  EXPECT_THAT(send.matches, ElementsAre(Match{"quote", "total.assemble", Path{"quote"}, "Quote"},
                                        Match{"email", "customer.lookup", Path{"customer", "email"}, "string"}));
  EXPECT_THAT(send.gaps, IsEmpty());
  const Wiring& summary = Of(ws, "quote.summarize");
  EXPECT_THAT(summary.matches, IsEmpty());
  EXPECT_THAT(summary.gaps, ElementsAre(Gap{"quote", "Quote", "no producer output exposes type Quote"}));
  for (const auto& w : ws) {
    if (w.consumer != "quote.summarize") {
      EXPECT_THAT(w.gaps, IsEmpty()) << w.consumer;
    }
  }
}

TEST(ResolveGraph, AmbiguousSeamsAreGapsListingEveryCandidate) {
  auto ws = ResolveGraph(demo::AmbiguousSeams());
  const Wiring& charge = Of(ws, "charge.send");
  EXPECT_THAT(charge.matches, IsEmpty());
  EXPECT_THAT(charge.gaps,
              ElementsAre(Gap{"amount", "Money",
                              "ambiguous seam: 2 outputs of type Money (price.a.discounted, price.a.discount) — rename "
                              "one for an exact name+type match"},
                          Gap{"email", "string",
                              "ambiguous seam: 2 outputs named email of type string (contact.a.email, "
                              "contact.b.email)"}));
  EXPECT_EQ(base::Marshal(ToJSON(Of(ws, "price.a"))), R"({"consumer":"price.a","matches":[],"gaps":[]})");
}

TEST(ResolveGraph, ApprovalAndDraftGraphs) {
  auto gate = ResolveGraph(demo::ApprovalGate());
  // By type alone: the draft is the only string the approval's producer has.
  EXPECT_THAT(Of(gate, "system/approval").matches,
              ElementsAre(Match{"subject", "release.draft", Path{"draft"}, "string"}));
  EXPECT_THAT(Of(gate, "release.publish").matches,
              ElementsAre(Match{"approved", "system/approval", Path{"approved"}, "string"}));
  auto draft = ResolveGraph(demo::LLMDraft());
  EXPECT_THAT(Of(draft, "ticket.normalize").matches,
              ElementsAre(Match{"ticket", "ticket.load", Path{"ticket"}, "Ticket"}));
  EXPECT_THAT(Of(draft, "reply.send").matches,
              ElementsAre(Match{"message", "reply.format", Path{"message"}, "Message"}));
  for (const auto& w : draft) EXPECT_THAT(w.gaps, IsEmpty()) << w.consumer;
}

TEST(Resolve, Cases) {
  const model::Port ticket = P("ticket", "Ticket", false, {P("id", "string"), P("subject", "string")});
  struct Case {
    std::string name;
    std::vector<Producer> producers;
    std::vector<model::Port> inputs;
    std::vector<Match> matches;
    std::vector<Gap> gaps;
  };
  const Case cases[] = {
      {"no producers: required gap, optional dropped",
       {},
       {P("a", "string", true), P("b", "string")},
       {},
       {{"a", "string", "no producer output exposes type string"}}},
      {"type alone",
       {{"p", {P("text", "string"), P("n", "number")}}},
       {P("summary", "string", true)},
       {{"summary", "p", {"text"}, "string"}},
       {}},
      {"ambiguous even when optional",
       {{"x", {P("summary", "string")}}, {"y", {P("summary", "string")}}},
       {P("summary", "string")},
       {},
       {{"summary", "string", "ambiguous seam: 2 outputs named summary of type string (x.summary, y.summary)"}}},
      {"record and its field are candidates",
       {{"load", {ticket}}},
       {P("subject", "string", true), P("ticket", "Ticket", true)},
       {{"subject", "load", {"ticket", "subject"}, "string"}, {"ticket", "load", {"ticket"}, "Ticket"}},
       {}},
      {"exact beats several typed",
       {{"load", {ticket}}, {"other", {P("id", "number")}}},
       {P("id", "string")},
       {{"id", "load", {"ticket", "id"}, "string"}},
       {}},
      {"field and output with the same name and type",
       {{"load", {ticket, P("subject", "string")}}},
       {P("subject", "string")},
       {},
       {{"subject", "string",
         "ambiguous seam: 2 outputs named subject of type string (load.ticket.subject, "
         "load.subject)"}}},
      {"optional input with several typed candidates is an ambiguous gap",
       {{"load", {ticket}}},
       {P("note", "string")},
       {},
       {{"note", "string",
         "ambiguous seam: 2 outputs of type string (load.ticket.id, load.ticket.subject) — rename one for an exact "
         "name+type match"}}},
  };
  for (const auto& c : cases) {
    Wiring w = Resolve(c.producers, Consumer(c.inputs));
    EXPECT_EQ(w.consumer, "c") << c.name;
    EXPECT_EQ(w.matches, c.matches) << c.name;
    EXPECT_EQ(w.gaps, c.gaps) << c.name;
  }
}

TEST(ResolveGraph, ProducersAreUsesTargetsEachOnce) {
  model::BlockGraph g;
  g.blocks.resize(3);
  g.blocks[0].id = "a";
  g.blocks[0].outputs = {P("text", "string")};
  g.blocks[1].id = "b";
  g.blocks[1].outputs = {P("text", "string")};
  g.blocks[2].id = "c";
  g.blocks[2].inputs = {P("text", "string", true)};
  // The same target twice is one producer; a missing one adds none; a part is no producer.
  g.blocks[2].refs = {{"uses", "a", ""}, {"uses", "a", "again"}, {"uses", "ghost", ""}, {"contains", "b", ""}};
  auto ws = ResolveGraph(g);
  ASSERT_EQ(ws.size(), 3u);
  EXPECT_THAT(ws[2].matches, ElementsAre(Match{"text", "a", Path{"text"}, "string"}));
  EXPECT_THAT(ws[2].gaps, IsEmpty());
  EXPECT_EQ(base::Marshal(ToJSON(ws[2].matches[0])), R"({"input":"text","from":"a","path":["text"],"type":"string"})");
}

}  // namespace
}  // namespace qvl::resolve
