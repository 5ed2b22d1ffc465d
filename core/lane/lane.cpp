/*
 * Decides which lane carries out each need of a block and whether the work thereby leaves the
 * machine. `Map` walks a graph and calls `Place` for a block; `Place` derives the needs with
 * `Needs` and hands them one by one to `Select`, which asks `Offer::Covers`. Reading a table and
 * checking its laws are separate steps: `ParseRegistry` does not call `ValidateRegistry`, so the
 * caller has to, and the placement functions take the offers as they come. The JSON forms are
 * driven by one field table per record.
 */
#include "core/lane/lane.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/model/list_json.hpp"
#include "core/model/strict.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"

namespace qvl::lane {
namespace {

// Shared by `Need::String`, `ValidateRegistry` and `Needs`, so the spelling that is written,
// refused in lane tables and read from scopes stays the same.
constexpr std::string_view kClassPrefix = "class:";

bool Contains(const std::vector<std::string>& xs, std::string_view x) {
  return std::find(xs.begin(), xs.end(), x) != xs.end();
}

}  // namespace

std::string Need::String() const {
  if (class_.empty()) return effect;
  return effect + " " + std::string(kClassPrefix) + class_;
}

bool Offer::Covers(const Need& need) const {
  if (!Contains(effects, need.effect)) return false;
  // A need without a class is covered by any lane with the right effect, even one that lists
  // classes.
  return need.class_.empty() || Contains(classes, need.class_);
}

::qvl::lane::Preference Registry::Preference() const {
  // Only an empty `prefer` is replaced. An unknown word passes through unchanged, and `Select`
  // then treats it like "local".
  return {.prefer = prefer.empty() ? std::string("local") : prefer, .denyEgress = denyEgress};
}

// Each record's members, for writing it and for its strict reading.

constexpr auto kNeedFields = base::JsonFields(base::Key("effect", &Need::effect), base::OmitEmpty("class", &Need::class_));
Json ToJSON(const Need& x) { return base::EncodeFields(x, kNeedFields); }

constexpr auto kOfferFields = base::JsonFields(base::Key("id", &Offer::id), base::Key("effects", &Offer::effects),
                                               base::OmitEmpty("classes", &Offer::classes),
                                               base::OmitEmpty("egress", &Offer::egress),
                                               base::OmitEmpty("where", &Offer::where));
Json ToJSON(const Offer& x) { return base::EncodeFields(x, kOfferFields); }
Result<> FromJSON(const Json& v, Offer& x) {
  return base::DecodeFields(v, x, "Offer", kOfferFields, model::strict::kRules);
}

constexpr auto kPreferenceFields = base::JsonFields(base::OmitEmpty("prefer", &Preference::prefer),
                                                    base::OmitEmpty("denyEgress", &Preference::denyEgress));
Json ToJSON(const Preference& x) { return base::EncodeFields(x, kPreferenceFields); }

constexpr auto kRegistryFields =
    base::JsonFields(base::OmitEmpty("name", &Registry::name), base::OmitEmpty("prefer", &Registry::prefer),
                     base::OmitEmpty("denyEgress", &Registry::denyEgress), base::Key("lanes", &Registry::lanes));
Json ToJSON(const Registry& x) { return base::EncodeFields(x, kRegistryFields); }
Result<> FromJSON(const Json& v, Registry& x) {
  // A table read from a document that never names its lanes has none set.
  x.lanes.unset = true;
  return base::DecodeFields(v, x, "Registry", kRegistryFields, model::strict::kRules);
}

// `egress` and `placed` are plain keys, so false is written out too, unlike an offer's `egress`,
// which is dropped when false.
constexpr auto kPlacementFields = base::JsonFields(
    base::Key("need", &Placement::need), base::OmitEmpty("lane", &Placement::lane),
    base::Key("egress", &Placement::egress), base::OmitEmpty("where", &Placement::where),
    base::Key("placed", &Placement::placed), base::Key("reason", &Placement::reason));
Json ToJSON(const Placement& x) { return base::EncodeFields(x, kPlacementFields); }
Json ToJSON(const std::vector<Placement>& xs) { return model::EncodeList(xs); }

constexpr auto kExposureFields = base::JsonFields(
    base::Key("block", &Exposure::block), base::Key("blade", &Exposure::blade), base::Key("status", &Exposure::status),
    base::Key("where", &Exposure::where), base::Key("placements", &Exposure::placements));
Json ToJSON(const Exposure& x) { return base::EncodeFields(x, kExposureFields); }
Json ToJSON(const std::vector<Exposure>& xs) { return model::EncodeList(xs); }

Result<Registry> ParseRegistry(std::string_view data) {
  return model::strict::ParseDocument<Registry>(data, "lane table");
}

std::vector<std::string> ValidateRegistry(const Registry& r) {
  std::vector<std::string> problems;
  if (!r.prefer.empty() && r.prefer != "local" && r.prefer != "order") {
    problems.push_back(fmt::format("unknown prefer {} ({}, {})", base::Quote(r.prefer), "local", "order"));
  }
  std::set<std::string> seen;
  for (size_t i = 0; i < r.lanes.size(); ++i) {
    const Offer& o = r.lanes[i];
    const std::string at = fmt::format("lanes[{}]", i);
    // A blank id is reported as missing and never as a duplicate, however many lanes have one.
    if (base::TrimSpace(o.id).empty()) {
      problems.push_back(fmt::format("{}: lane id is required", at));
    } else if (seen.contains(o.id)) {
      // Ids are compared untrimmed, so "a" and "a " count as different. Three lanes called "a"
      // give two sentences, one for each repeat.
      problems.push_back(fmt::format("{}: duplicate lane id {}", at, base::Quote(o.id)));
    }
    seen.insert(o.id);
    if (o.effects.empty()) problems.push_back(fmt::format("{}: a lane must cover at least one abstract effect", at));
    for (const auto& e : o.effects) {
      if (base::TrimSpace(e).empty()) problems.push_back(fmt::format("{}: effect must be a non-empty abstract id", at));
    }
    for (const auto& c : o.classes) {
      if (base::TrimSpace(c).empty()) {
        // `Needs` cuts the prefix off a block's scope, so a lane listing "class:vision" would
        // never match the need "vision". A colon anywhere in the name is refused; the prefix is
        // removed only for the suggestion in the message.
        problems.push_back(fmt::format("{}: class must be a non-empty neutral name", at));
      } else if (c.find(':') != std::string::npos) {
        std::string_view bare = c;
        if (bare.starts_with(kClassPrefix)) bare.remove_prefix(kClassPrefix.size());
        problems.push_back(fmt::format("{}: class {} names the bare class ({}), not the contract scope spelling", at,
                                       base::Quote(c), base::Quote(bare)));
      }
    }
  }
  return problems;
}

std::vector<Need> Needs(const model::BlockDef& def) {
  std::vector<Need> needs;
  for (const auto& cap : def.capabilities) {
    Need n{.effect = cap.effect, .class_ = ""};
    std::string_view scope = cap.scope;
    // "class:reasoning" gives "reasoning". The size check makes a bare "class:" count as no class.
    if (scope.starts_with(kClassPrefix) && scope.size() > kClassPrefix.size()) {
      n.class_ = std::string(scope.substr(kClassPrefix.size()));
    }
    // Scopes other than classes are lost by now, so capabilities "sql.read" on two different
    // tables fold into one need. The first appearance fixes the order.
    if (std::find(needs.begin(), needs.end(), n) == needs.end()) needs.push_back(std::move(n));
  }
  return needs;
}

// Take two covering offers, `cloud` (egress) then `desk` (on this machine). Under "local", `cloud`
// is chosen first and then replaced by `desk`; under "order", `cloud` stays; with `denyEgress`,
// `cloud` is skipped and `desk` wins either way.
Placement Select(std::string_view effect, std::string_view class_, const std::vector<Offer>& offers,
                 std::string_view prefer, bool denyEgress) {
  Placement p;
  p.need = Need{.effect = std::string(effect), .class_ = std::string(class_)};
  const bool by_order = prefer == "order";
  const Offer* choice = nullptr;
  bool covered = false;
  for (const Offer& o : offers) {
    if (!o.Covers(p.need)) continue;
    // Must be set before the egress test: it lets the failure reason tell "covered, but egress is
    // denied" from "no lane covers this".
    covered = true;
    if (denyEgress && o.egress) continue;
    if (choice == nullptr) {
      choice = &o;
    } else if (!by_order && choice->egress && !o.egress) {
      choice = &o;
    }
  }
  if (choice != nullptr) {
    p.lane = choice->id;
    p.egress = choice->egress;
    p.where = choice->where;
    p.placed = true;
    p.reason = std::string(choice->egress ? kReasonLeaves : kReasonLocal);
  } else {
    p.reason = std::string(covered ? kReasonEgressDenied : kReasonNoLane);
  }
  return p;
}

std::vector<Placement> Place(const std::vector<Offer>& offers, std::string_view prefer, bool denyEgress,
                             const model::BlockDef& def) {
  std::vector<Placement> out;
  for (const Need& n : Needs(def)) out.push_back(Select(n.effect, n.class_, offers, prefer, denyEgress));
  return out;
}

std::vector<Exposure> Map(const model::BlockGraph& graph, const std::vector<Offer>& offers, std::string_view prefer,
                          bool denyEgress) {
  std::vector<Exposure> out;
  out.reserve(graph.blocks.size());
  for (const model::BlockDef& def : graph.blocks) {
    Exposure e;
    e.block = def.id;
    e.blade = def.side;
    e.placements = Place(offers, prefer, denyEgress, def);
    bool leaves = false;
    bool open = false;
    // A set, so that destinations shared by several needs appear once and come out sorted.
    std::set<std::string> where;
    for (const Placement& p : e.placements) {
      if (!p.placed) {
        open = true;
      } else if (p.egress) {
        leaves = true;
        where.insert(p.where);
      }
    }
    // Leaving outranks undecided: a block with one leaving need and one unplaced need is "leaves".
    // A block without capabilities has no placements, so it ends as "local".
    e.status = std::string(leaves ? kStatusLeaves : open ? kStatusUndecided : kStatusLocal);
    e.where.assign(where.begin(), where.end());
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace qvl::lane
