#include "core/lane/lane.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/model/strict.hpp"
#include "platform/base/text.hpp"

namespace qvl::lane {
namespace {

constexpr std::string_view kClassPrefix = "class:";

Json StringArray(const std::vector<std::string>& xs) {
  Json a = Json::array();
  for (const auto& x : xs) a.push_back(x);
  return a;
}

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
  return need.class_.empty() || Contains(classes, need.class_);
}

::qvl::lane::Preference Registry::Preference() const {
  return {.prefer = prefer.empty() ? std::string("local") : prefer, .denyEgress = denyEgress};
}

Json ToJSON(const Need& n) {
  Json j = Json::object();
  j["effect"] = n.effect;
  if (!n.class_.empty()) j["class"] = n.class_;
  return j;
}

Json ToJSON(const Offer& o) {
  Json j = Json::object();
  j["id"] = o.id;
  j["effects"] = o.effects.IsNull() ? Json(nullptr) : StringArray(o.effects);
  if (!o.classes.empty()) j["classes"] = StringArray(o.classes);
  if (o.egress) j["egress"] = true;
  if (!o.where.empty()) j["where"] = o.where;
  return j;
}

Json ToJSON(const Preference& p) {
  Json j = Json::object();
  if (!p.prefer.empty()) j["prefer"] = p.prefer;
  if (p.denyEgress) j["denyEgress"] = true;
  return j;
}

Json ToJSON(const Registry& r) {
  Json j = Json::object();
  if (!r.name.empty()) j["name"] = r.name;
  if (!r.prefer.empty()) j["prefer"] = r.prefer;
  if (r.denyEgress) j["denyEgress"] = true;
  if (r.lanes.IsNull()) {
    j["lanes"] = nullptr;
  } else {
    Json a = Json::array();
    for (const auto& o : r.lanes) a.push_back(ToJSON(o));
    j["lanes"] = std::move(a);
  }
  return j;
}

Json ToJSON(const Placement& p) {
  Json j = Json::object();
  j["need"] = ToJSON(p.need);
  if (!p.lane.empty()) j["lane"] = p.lane;
  j["egress"] = p.egress;
  if (!p.where.empty()) j["where"] = p.where;
  j["placed"] = p.placed;
  j["reason"] = p.reason;
  return j;
}

Json ToJSON(const std::vector<Placement>& ps) {
  Json a = Json::array();
  for (const auto& p : ps) a.push_back(ToJSON(p));
  return a;
}

Json ToJSON(const Exposure& e) {
  Json j = Json::object();
  j["block"] = e.block;
  j["blade"] = e.blade;
  j["status"] = e.status;
  j["where"] = StringArray(e.where);
  j["placements"] = ToJSON(e.placements);
  return j;
}

Json ToJSON(const std::vector<Exposure>& es) {
  Json a = Json::array();
  for (const auto& e : es) a.push_back(ToJSON(e));
  return a;
}

Result<> FromJSON(const Json& v, Offer& o) {
  base::ObjectMapper m(v, "Offer", model::strict::kRules);
  m.Map("id", o.id).Map("effects", o.effects).Map("classes", o.classes).Map("egress", o.egress);
  m.Map("where", o.where);
  return m.Done();
}

Result<> FromJSON(const Json& v, Registry& reg) {
  // A table read from a document that never names its lanes has none set.
  reg.lanes.unset = true;
  base::ObjectMapper m(v, "Registry", model::strict::kRules);
  m.Map("name", reg.name).Map("prefer", reg.prefer).Map("denyEgress", reg.denyEgress).Map("lanes", reg.lanes);
  return m.Done();
}

Result<Registry> ParseRegistry(std::string_view data) {
  auto doc = model::strict::ReadDocument(data);
  if (!doc) return Fail(Wrap(doc.error(), "lane table does not parse"));
  Registry reg;
  if (auto r = FromJSON(doc->value, reg); !r) return Fail(Wrap(r.error(), "lane table does not parse"));
  if (doc->trailing) return Failf("lane table does not parse: trailing content after the document");
  return reg;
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
    if (base::TrimSpace(o.id).empty()) {
      problems.push_back(fmt::format("{}: lane id is required", at));
    } else if (seen.contains(o.id)) {
      problems.push_back(fmt::format("{}: duplicate lane id {}", at, base::Quote(o.id)));
    }
    seen.insert(o.id);
    if (o.effects.empty()) problems.push_back(fmt::format("{}: a lane must cover at least one abstract effect", at));
    for (const auto& e : o.effects) {
      if (base::TrimSpace(e).empty()) problems.push_back(fmt::format("{}: effect must be a non-empty abstract id", at));
    }
    for (const auto& c : o.classes) {
      if (base::TrimSpace(c).empty()) {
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
    if (scope.starts_with(kClassPrefix) && scope.size() > kClassPrefix.size()) {
      n.class_ = std::string(scope.substr(kClassPrefix.size()));
    }
    if (std::find(needs.begin(), needs.end(), n) == needs.end()) needs.push_back(std::move(n));
  }
  return needs;
}

Placement Select(std::string_view effect, std::string_view class_, const std::vector<Offer>& offers,
                 std::string_view prefer, bool denyEgress) {
  Placement p;
  p.need = Need{.effect = std::string(effect), .class_ = std::string(class_)};
  const bool by_order = prefer == "order";
  const Offer* choice = nullptr;
  bool covered = false;
  for (const Offer& o : offers) {
    if (!o.Covers(p.need)) continue;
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
    std::set<std::string> where;
    for (const Placement& p : e.placements) {
      if (!p.placed) {
        open = true;
      } else if (p.egress) {
        leaves = true;
        where.insert(p.where);
      }
    }
    e.status = std::string(leaves ? kStatusLeaves : open ? kStatusUndecided : kStatusLocal);
    e.where.assign(where.begin(), where.end());
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace qvl::lane
