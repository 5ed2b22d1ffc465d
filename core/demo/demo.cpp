/*
 * Builds four fixed block graphs in memory, wholly from literals. Small helpers turn strings into
 * ports, costs, capabilities and references; `Def` lays down a block's skeleton, and `Reader`,
 * `Script` and `Approval` build on it for the shapes that recur. A graph function makes its blocks
 * as locals, fills in what the helper left at its default, and moves them into `g.blocks` just
 * before returning, so a local must not be read after that step. Blocks refer to one another by id
 * string alone: a changed id has to be changed in the `Uses` lists and the graph's `root` as well.
 */
#include "core/demo/demo.hpp"

#include <string>
#include <utility>
#include <vector>

namespace qvl::demo {

namespace {

using model::BlockDef;
using model::BlockGraph;
using model::BlockRef;
using model::Capability;
using model::CostSurface;
using model::Json;
using model::Port;

// The flag comes before the description, so a port that is described but not required spells out
// `false`, and one with fields but no description passes `{}` in the fourth place, as `Receipt`
// does.
Port P(std::string name, std::string type, bool required = false, std::string description = {},
       std::vector<Port> fields = {}) {
  // C++ wants designated initializers in the order in which `Port` declares its members, so these
  // lines cannot be reordered freely.
  return Port{.name = std::move(name),
              .type = std::move(type),
              .required = required,
              .description = std::move(description),
              .fields = std::move(fields)};
}

// A record port's field: no flags, no description.
Port F(std::string name, std::string type) { return P(std::move(name), std::move(type)); }

CostSurface Free() {
  CostSurface c;
  c.model = "free";
  return c;
}

// `unit` is the quantity the price stands for: "1K tokens" at 0.003 means 0.003 USD per thousand
// tokens, not per token. With no included units, the price applies from the first one.
CostSurface Metered(std::string unit, double unit_price) {
  CostSurface c;
  c.model = "metered";
  c.currency = "USD";
  c.metered = model::MeteredCost{.unit = std::move(unit), .unitPrice = unit_price, .includedUnits = 0};
  return c;
}

// The model tag and the filled part go in pairs: "fixed" with `fixed` here, "metered" with
// `metered` above. Change one and the other has to follow.
CostSurface Fixed(double amount) {
  CostSurface c;
  c.model = "fixed";
  c.currency = "USD";
  c.fixed = model::FixedCost{.amount = amount};
  return c;
}

Capability Cap(std::string effect, std::string scope = {}, std::string notes = {}) {
  return Capability{.effect = std::move(effect), .scope = std::move(scope), .notes = std::move(notes)};
}

// Keeps the order of the ids and any repeats, and does not check that a block with such an id
// exists. The vector is taken by value so that its strings can be moved out.
model::List<BlockRef> Uses(std::vector<std::string> ids) {
  model::List<BlockRef> refs;
  for (auto& id : ids) refs.push_back(BlockRef{.kind = "uses", .to = std::move(id), .as = {}});
  return refs;
}

// The text is the sole entry, so assigning the result to a block's `metadata` replaces whatever
// was there. Further keys have to be added afterwards.
model::Values Describe(std::string text) { return {{"description", Json(std::move(text))}}; }

// The host must come bare, since scheme and path are added here. It is made a `std::string` first
// because a literal and a `string_view` cannot be joined with `+`.
std::string URLScope(std::string_view host) { return "https://" + std::string(host) + "/*"; }

// The skeleton of a block: identity, kind, side and a free cost.
BlockDef Def(std::string id, std::string name, std::string version, std::string category, std::string kind,
             std::string side) {
  BlockDef d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.version = std::move(version);
  d.category = std::move(category);
  d.kind = std::move(kind);
  d.side = std::move(side);
  // A starting value. Blocks that charge overwrite it after `Def` returns; `Script` and `Approval`
  // leave it in place.
  d.cost = Free();
  return d;
}

// A metered read of one stored record: a data effect that names its one output.
BlockDef Reader(std::string id, std::string name, std::string version, Port out, Capability cap,
                std::string description) {
  // Inputs and references are left alone, so a reader depends on no other block and can stand at
  // the start of a chain.
  BlockDef d = Def(std::move(id), std::move(name), std::move(version), "resource", "data", "effect");
  d.outputs = {std::move(out)};
  d.cost = Metered("read", 0.0002);
  d.capabilities = {std::move(cap)};
  d.metadata = Describe(std::move(description));
  return d;
}

// A pure step written in the demo's TypeScript sources, over the outputs of
// the blocks it uses.
BlockDef Script(std::string id, std::string name, std::string version, std::string entrypoint, std::vector<Port> inputs,
                std::vector<Port> outputs, std::vector<std::string> uses, std::string description) {
  BlockDef d = Def(std::move(id), std::move(name), std::move(version), "logic", "deterministic", "pure");
  d.language = "typescript";
  // Written as a source path, "#" and a function name, as in "./src/quote.ts#subtotalOf".
  d.entrypoint = std::move(entrypoint);
  d.inputs = std::move(inputs);
  d.outputs = std::move(outputs);
  d.refs = Uses(std::move(uses));
  d.metadata = Describe(std::move(description));
  return d;
}

// `used` is the id of the block whose output awaits approval. The approval's own id is a constant:
// blocks downstream refer to "system/approval" whatever the graph, and a second approval in one
// graph would repeat that id.
BlockDef Approval(std::string used) {
  BlockDef d = Def("system/approval", "Approval", "1.0.0", "logic", "non-deterministic", "effect");
  d.language = "system";
  d.inputs = {P("subject", "string", true, "What the human is asked to approve.")};
  d.outputs = {P("approved", "string", false, "The subject, released by the human."),
               P("changes", "string", false, "Requested rework when the human does not release it.")};
  d.refs = Uses({std::move(used)});
  d.capabilities = {Cap("human.approval")};
  d.metadata = Describe("A human gate as a block: the run parks here until a person decides.");
  return d;
}

// Shared by `quote.send` and `reply.send`, so a change here alters two graphs.
Port Receipt() { return P("receipt", "Receipt", false, {}, {F("id", "string"), F("at", "string")}); }

}  // namespace

// Data runs cart.load → subtotal.sum → discount.apply → tax.for → total.assemble → quote.send. On
// the side, customer.lookup supplies the tier for the discount, the region for the tax and the
// email for the sending.
BlockGraph QuotePipeline() {
  BlockGraph g{.id = "quote-pipeline", .root = "quote.send", .blocks = {}};

  BlockDef cart = Reader("cart.load", "Load Cart", "1.0.0", P("items", "LineItem[]", false, "Open cart line items."),
                         Cap("kv.read", "kv:carts/*"), "Loads the open cart for the current session.");

  // The fields matter as much as the port. `tier`, `region` and `email` are required inputs
  // further down, yet no block puts out a port of those names; they exist only inside this record.
  // Renaming a field here leaves the matching input without its source.
  BlockDef customer =
      Reader("customer.lookup", "Lookup Customer", "1.2.0",
             P("customer", "Customer", false, "The customer record behind the session.",
               {F("id", "string"), F("email", "string"), F("tier", "string"), F("region", "string")}),
             Cap("sql.read", "sql:customers"), "Customer record by session identity — tier, region, email.");

  BlockDef subtotal =
      Script("subtotal.sum", "Sum Subtotal", "1.0.0", "./src/quote.ts#subtotalOf", {P("items", "LineItem[]", true)},
             {P("subtotal", "Money")}, {"cart.load"}, "Reduces line items into a subtotal.");
  // One cart line of 2 seats at 50 USD each: 2 × 50 = 100, the subtotal expected below. The
  // amounts are doubles, but the written JSON shows them as 2, 50 and 100.
  const Json item =
      Json::object({{"qty", 2.0}, {"sku", "seat"}, {"unit", Json::object({{"amount", 50.0}, {"currency", "USD"}})}});
  // The keys of `in` and `expect` are the block's port names, `items` and `subtotal`, so renaming
  // a port means renaming it here too.
  subtotal.tests = {{.name = "sums two seats",
                     .in = model::Values{{"items", Json::array({item})}},
                     .expect = model::Values{{"subtotal", Json{{"amount", 100.0}, {"currency", "USD"}}}}}};

  // Both outputs are Money, so only their names tell them apart: tax.for takes `discounted`, the
  // amount still to pay, while total.assemble takes `discount`, the amount taken off.
  BlockDef discount = Script("discount.apply", "Apply Discount", "2.1.0", "./src/discounts.ts#applyDiscount",
                             {P("subtotal", "Money", true), P("tier", "string", true)},
                             {P("discounted", "Money", false, "Subtotal after the discount."),
                              P("discount", "Money", false, "Amount taken off.")},
                             {"subtotal.sum", "customer.lookup"}, "Discounts a subtotal by the customer tier rate.");

  BlockDef tax = Script("tax.for", "Tax For Region", "1.0.1", "./src/tax.ts#taxFor",
                        {P("discounted", "Money", true), P("region", "string", true)}, {P("tax", "Money")},
                        {"discount.apply", "customer.lookup"}, "Tax owed on the discounted amount, by region.");

  // subtotal.sum is listed as a direct reference although discount.apply already stands on it,
  // because this step takes the undiscounted `subtotal` as an input of its own. The three inputs
  // reappear as fields of the Quote beside `total`.
  BlockDef total =
      Script("total.assemble", "Assemble Quote", "1.3.0", "./src/quote.ts#computeQuote",
             {P("subtotal", "Money", true), P("discount", "Money", true), P("tax", "Money", true)},
             {P("quote", "Quote", false, {},
                {F("subtotal", "Money"), F("discount", "Money"), F("tax", "Money"), F("total", "Money")})},
             {"subtotal.sum", "discount.apply", "tax.for"}, "Folds subtotal → discount → tax into the final Quote.");

  BlockDef send = Def("quote.send", "Send Quote", "1.0.0", "resource", "integration", "effect");
  send.inputs = {P("quote", "Quote", true), P("email", "string", true)};
  send.outputs = {Receipt()};
  send.refs = Uses({"total.assemble", "customer.lookup"});
  send.cost = Fixed(0.001);
  send.capabilities = {Cap("net.http", URLScope(kMailHost))};
  send.metadata = Describe("Emails the quote — note `email` is wired from inside Customer, structurally.");

  BlockDef summary = Def("quote.summarize", "Summarize Quote", "0.2.0", "logic", "non-deterministic", "effect");
  summary.inputs = {P("quote", "Quote", true)};
  summary.outputs = {P("summary", "string")};
  summary.cost = Metered("1K tokens", 0.003);
  // `lane::Needs` splits this into effect "llm.infer" and class "reasoning", so a lane that covers
  // the effect but does not list that class is not eligible.
  summary.capabilities = {Cap("llm.infer", "class:reasoning")};
  summary.metadata = Describe("One-paragraph plain-language summary of the quote.");

  // Positions are relied on: the tests read cart.load at 0, subtotal.sum at 2 and quote.send at 6.
  // Add a new block at the end, or adjust those indexes.
  g.blocks = {std::move(cart),  std::move(customer), std::move(subtotal), std::move(discount),
              std::move(tax),   std::move(total),    std::move(send),     std::move(summary)};
  return g;
}

// `charge.send` has two required inputs, and each fails to settle on one source for its own
// reason, shown at the blocks below.
BlockGraph AmbiguousSeams() {
  BlockGraph g{.id = "ambiguous-seams", .root = "charge.send", .blocks = {}};

  // Two Money outputs and neither is called `amount`, so neither type nor name singles out one for
  // the charge.
  BlockDef price = Def("price.a", "Price A", "1.0.0", "logic", "deterministic", "pure");
  price.outputs = {P("discounted", "Money"), P("discount", "Money")};

  // This block and the next offer the same port, `email` of type string. Here the name does match,
  // but twice; dropping either contact would leave a single candidate.
  BlockDef contact_a = Def("contact.a", "Contact A", "1.0.0", "logic", "deterministic", "pure");
  contact_a.outputs = {P("email", "string")};

  BlockDef contact_b = Def("contact.b", "Contact B", "1.0.0", "logic", "deterministic", "pure");
  contact_b.outputs = {P("email", "string")};

  BlockDef charge = Def("charge.send", "Charge & Send", "1.0.0", "resource", "integration", "effect");
  charge.inputs = {P("amount", "Money", true), P("email", "string", true)};
  charge.refs = Uses({"price.a", "contact.a", "contact.b"});
  charge.cost = Fixed(0.001);
  charge.capabilities = {Cap("net.http")};

  g.blocks = {std::move(price), std::move(contact_a), std::move(contact_b), std::move(charge)};
  return g;
}

// A chain of three: release.draft → system/approval → release.publish.
BlockGraph ApprovalGate() {
  BlockGraph g{.id = "approval-gate", .root = "release.publish", .blocks = {}};

  BlockDef draft = Def("release.draft", "Draft Release Note", "1.0.0", "logic", "deterministic", "pure");
  draft.outputs = {P("draft", "string")};
  draft.metadata = Describe("Composes the note a human must sign off.");

  BlockDef publish = Def("release.publish", "Publish Release Note", "1.0.0", "resource", "integration", "effect");
  publish.inputs = {P("approved", "string", true)};
  publish.outputs = {P("url", "string")};
  // Refers to the approval alone, not to release.draft. Adding the draft here would put the
  // unreleased text within reach of the publishing step.
  publish.refs = Uses({"system/approval"});
  publish.cost = Fixed(0.001);
  publish.capabilities = {Cap("net.http", URLScope(kBlogHost))};
  publish.metadata = Describe("Publishes only what the human released.");

  g.blocks = {std::move(draft), Approval("release.draft"), std::move(publish)};
  return g;
}

// The chain is ticket.load → ticket.normalize → reply.draft → system/approval → reply.format →
// reply.send. The model call sits between two deterministic steps, with the human gate right after
// it.
BlockGraph LLMDraft() {
  BlockGraph g{.id = "llm-draft", .root = "reply.send", .blocks = {}};

  BlockDef load = Reader("ticket.load", "Load Ticket", "1.0.0",
                         P("ticket", "Ticket", false, {},
                           {F("id", "string"), F("subject", "string"), F("body", "string"), F("locale", "string")}),
                         Cap("sql.read", "sql:tickets"), "The support ticket awaiting a reply.");

  BlockDef normalize =
      Script("ticket.normalize", "Normalize Ticket", "1.1.0", "./src/ticket.ts#brief", {P("ticket", "Ticket", true)},
             {P("brief", "string")}, {"ticket.load"}, "Folds the ticket into one deterministic brief.");
  const Json ticket =
      Json::object({{"body", "Order 42 arrived broken."}, {"id", "t-1"}, {"locale", "en"}, {"subject", "Refund"}});
  // The brief is subject, " — " and body: "Refund" and "Order 42 arrived broken." give the text
  // expected here. The ticket's `id` and `locale` do not show up in it.
  normalize.tests = {{.name = "folds subject and body into one brief",
                      .in = model::Values{{"ticket", ticket}},
                      .expect = model::Values{{"brief", Json("Refund — Order 42 arrived broken.")}}}};

  BlockDef draft = Def("reply.draft", "Draft Reply", "0.3.0", "logic", "non-deterministic", "effect");
  draft.inputs = {P("brief", "string", true)};
  draft.outputs = {P("draft", "string")};
  draft.refs = Uses({"ticket.normalize"});
  draft.cost = Metered("1K tokens", 0.003);
  draft.capabilities = {Cap("llm.infer", "class:reasoning",
                            "A capability class, not a model id — the adapter picks the provider.")};
  draft.metadata = Describe("Drafts a reply from the brief. Same brief, possibly a different draft.");

  // `Script` marks this block deterministic and pure. That label speaks for the step itself, not
  // for the model draft further up the chain.
  BlockDef format =
      Script("reply.format", "Format Message", "1.0.0", "./src/reply.ts#format", {P("approved", "string", true)},
             {P("message", "Message", false, {}, {F("subject", "string"), F("body", "string")})}, {"system/approval"},
             "Pure formatting — reproducible, yet never proven: it stands on a draft.");

  BlockDef send = Def("reply.send", "Send Reply", "1.0.0", "resource", "integration", "effect");
  send.inputs = {P("message", "Message", true)};
  send.outputs = {Receipt()};
  send.refs = Uses({"reply.format"});
  send.cost = Fixed(0.001);
  send.capabilities = {Cap("net.http", URLScope(kMailHost))};
  send.metadata = Describe("Sends what the human released.");

  // The tests read reply.draft at position 2 and the approval at position 3.
  g.blocks = {std::move(load), std::move(normalize), std::move(draft), Approval("reply.draft"), std::move(format),
              std::move(send)};
  return g;
}

}  // namespace qvl::demo
