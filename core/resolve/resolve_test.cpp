/*
 * Checks seam resolution at three levels: whole demo graphs, single consumers against hand-made
 * producers, and an index that grows one producer at a time. Small helpers build ports and a
 * consumer with the fixed id "c", so a case states just the producers, the inputs and the expected
 * matches and gaps. Gap reasons are mostly compared as full text, which makes their wording and
 * the order of the listed candidates part of what is tested. The index test takes the one-shot
 * Resolve as its reference and compares both after every step.
 */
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

// Arguments follow the order name, type, required, fields. Ports are optional unless a test says
// otherwise, which matters because a missing type gives a gap only for a required input.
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

// Finds a wiring by consumer id, so that a test need not know block positions. ADD_FAILURE marks
// the test failed but lets it run on, so something must still be returned; the static empty wiring
// keeps that reference valid.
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
  // ASSERT rather than EXPECT, because the next line indexes ws[0] and must not run on an empty
  // list.
  ASSERT_EQ(ws.size(), 8u);
  EXPECT_EQ(ws[0].consumer, "cart.load");
  EXPECT_THAT(Of(ws, "cart.load").matches, IsEmpty());
  EXPECT_THAT(Of(ws, "subtotal.sum").matches, ElementsAre(Match{"items", "cart.load", Path{"items"}, "LineItem[]"}));
  // Both kinds of path occur here: subtotal is an output itself, while tier is a field one level
  // inside the customer record, so its path has two elements.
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
  // The gap also shows that the input is required: an optional one would have vanished without a
  // trace, since no candidate has its type.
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
  // The two gaps take different branches. No candidate of type Money is named amount, so the type
  // alone is tried and the reason advises a rename; email has two candidates with the right name
  // and type, so the reason gives the name and no such advice.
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
  // Both wirings of this graph link ports of type string, but here the names agree as well, so the
  // match is already settled by name and type.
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
  // Shared by several cases as a record that offers three candidates: the ticket itself, of type
  // Ticket, and its fields id and subject, both of type string.
  const model::Port ticket = P("ticket", "Ticket", false, {P("id", "string"), P("subject", "string")});
  struct Case {
    std::string name;
    std::vector<Producer> producers;
    std::vector<model::Port> inputs;
    std::vector<Match> matches;
    std::vector<Gap> gaps;
  };
  // Each entry lists its name, producers, inputs, expected matches and expected gaps, in that
  // order. In "exact beats several typed" the type string alone would be ambiguous between
  // ticket.id and ticket.subject, and the name id decides; the id of the producer "other" does not
  // compete because its type is number.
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
  // The case name is streamed into every check, since a failure inside the loop would otherwise
  // not say which entry it came from.
  for (const auto& c : cases) {
    Wiring w = Resolve(c.producers, Consumer(c.inputs));
    EXPECT_EQ(w.consumer, "c") << c.name;
    EXPECT_EQ(w.matches, c.matches) << c.name;
    EXPECT_EQ(w.gaps, c.gaps) << c.name;
  }
}

// A type many producers offer: the reason counts them all and names the
// first few in candidate order, then how many more there are.
TEST(Resolve, AnAmbiguityNamesABoundedNumberOfCandidates) {
  std::vector<Producer> producers;
  // Twelve producers, p0 to p11, go past the bound of ten by two, which is where "and 2 more" in
  // the expected text comes from.
  for (int i = 0; i < 12; ++i) producers.push_back({"p" + std::to_string(i), {P("text", "string")}});
  Wiring named = Resolve(producers, Consumer({P("text", "string", true)}));
  ASSERT_EQ(named.gaps.size(), 1u);
  EXPECT_EQ(named.gaps[0].reason,
            "ambiguous seam: 12 outputs named text of type string (p0.text, p1.text, p2.text, p3.text, p4.text, "
            "p5.text, p6.text, p7.text, p8.text, p9.text, … and 2 more)");
  // No producer has an output named brief, so this input falls through to the match by type and
  // gets the other wording with the same shortened list.
  Wiring typed = Resolve(producers, Consumer({P("brief", "string")}));
  ASSERT_EQ(typed.gaps.size(), 1u);
  EXPECT_TRUE(typed.gaps[0].reason.starts_with("ambiguous seam: 12 outputs of type string (p0.text, p1.text, "))
      << typed.gaps[0].reason;
  EXPECT_TRUE(typed.gaps[0].reason.ends_with(
      "p9.text, … and 2 more) — rename one for an exact name+type match"))
      << typed.gaps[0].reason;
  // Exactly the bound lists every one, with no tail.
  producers.resize(kListedCandidates);
  // With p0 to p9 left, the count equals the bound, so the closing bracket must follow the last
  // name directly.
  Wiring ten = Resolve(producers, Consumer({P("text", "string")}));
  ASSERT_EQ(ten.gaps.size(), 1u);
  EXPECT_TRUE(ten.gaps[0].reason.ends_with("p9.text)")) << ten.gaps[0].reason;
}

// Producers added one by one wire each consumer as the whole list of them
// would: exact names before types, fields depth first, earlier first.
TEST(Index, AddingProducersOneByOneWiresAsTheWholeList) {
  // Chosen so that the answers change as producers arrive: amount of type Money has one source
  // after "price" and two after "other", and Date has none until "solo" is added last.
  const std::vector<Producer> producers = {
      {"load", {P("ticket", "Ticket", false, {P("subject", "string"), P("id", "string")})}},
      {"price", {P("amount", "Money"), P("note", "string")}},
      {"other", {P("amount", "Money")}},
      {"solo", {P("when", "Date")}},
  };
  // Between them the inputs reach each outcome: a match by name, a match by type, both kinds of
  // ambiguity, a required input of an unknown type and an optional one.
  const std::vector<model::BlockDef> consumers = {
      Consumer({P("subject", "string", true), P("ticket", "Ticket"), P("when", "Date", true)}),
      Consumer({P("amount", "Money", true), P("total", "Money"), P("note", "string")}),
      Consumer({P("missing", "Blob", true), P("optional", "Blob"), P("day", "Date")}),
  };
  Index index;
  // Runs from 0 up to and including the size, so the empty index and the full one are both
  // compared. At the start of round n the index holds the first n producers, the same ones as
  // `first`.
  for (size_t n = 0; n <= producers.size(); ++n) {
    const std::vector<Producer> first(producers.begin(), producers.begin() + static_cast<std::ptrdiff_t>(n));
    for (const auto& c : consumers) {
      Wiring batch = Resolve(first, c);
      Wiring grown = index.Resolve(c);
      EXPECT_EQ(grown.matches, batch.matches) << n;
      EXPECT_EQ(grown.gaps, batch.gaps) << n;
    }
    // Added after the comparison, and skipped in the last round, where producers[n] would be past
    // the end.
    if (n < producers.size()) index.Add(producers[n]);
  }
  // With all of them: a field matched by name, a record by type, an
  // ambiguity between two producers, a missing type.
  Wiring all = index.Resolve(consumers[0]);
  EXPECT_THAT(all.matches, ElementsAre(Match{"subject", "load", Path{"ticket", "subject"}, "string"},
                                       Match{"ticket", "load", Path{"ticket"}, "Ticket"},
                                       Match{"when", "solo", Path{"when"}, "Date"}));
  // Total is ambiguous by type alone, which makes the second gap. Note is matched although three
  // candidates have type string, because only one of them has that name.
  Wiring money = index.Resolve(consumers[1]);
  ASSERT_EQ(money.gaps.size(), 2u);
  EXPECT_EQ(money.gaps[0].reason, "ambiguous seam: 2 outputs named amount of type Money (price.amount, other.amount)");
  EXPECT_THAT(money.matches, ElementsAre(Match{"note", "price", Path{"note"}, "string"}));
  // Only the required Blob input shows up as a gap; the optional one is dropped. Day takes the
  // lone Date candidate, although that is named when.
  Wiring none = index.Resolve(consumers[2]);
  EXPECT_EQ(none.gaps, (std::vector<Gap>{{"missing", "Blob", "no producer output exposes type Blob"}}));
  EXPECT_THAT(none.matches, ElementsAre(Match{"day", "solo", Path{"when"}, "Date"}));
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
  // A single match proves all three rules at once: counting "a" twice, or letting the contained
  // "b" feed the block, would offer two outputs named text and turn this into an ambiguous gap.
  EXPECT_THAT(ws[2].matches, ElementsAre(Match{"text", "a", Path{"text"}, "string"}));
  EXPECT_THAT(ws[2].gaps, IsEmpty());
  EXPECT_EQ(base::Marshal(ToJSON(ws[2].matches[0])), R"({"input":"text","from":"a","path":["text"],"type":"string"})");
}

}  // namespace
}  // namespace qvl::resolve
