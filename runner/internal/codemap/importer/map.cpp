/*
 * Counts how much of a map is proven and turns the map's types into JSON. Each type has one
 * constant table pairing JSON keys with members, and the ToJSON overloads only hand the value and
 * its table to the shared encoder. A new member therefore stays out of the output until its table
 * lists it.
 */
#include "runner/internal/codemap/importer/map.hpp"

#include <algorithm>
#include <set>

#include "platform/base/json_fields.hpp"

namespace qvl::importer {

// Any status other than "pure" or "effect" counts as unmapped, so Mapped and Unmapped add up to
// Total. Statuses pure, effect and unmapped give 3, 2 and 1; an empty list gives zeros.
struct Progress ProgressOf(const std::vector<Node>& nodes) {
  struct Progress p;
  p.Total = static_cast<int>(nodes.size());
  for (const Node& n : nodes) {
    if (n.Status == "pure" || n.Status == "effect") ++p.Mapped;
  }
  p.Unmapped = p.Total - p.Mapped;
  return p;
}

namespace {

// The quoted keys are what readers of the JSON see, so a member can be renamed freely but a key
// cannot.
constexpr auto kNodeFields = base::JsonFields(
    base::Key("id", &Node::ID), base::Key("level", &Node::Level), base::Key("path", &Node::Path),
    base::Key("name", &Node::Name), base::Key("lang", &Node::Lang), base::Key("status", &Node::Status),
    base::Key("why", &Node::Why), base::Key("doors", &Node::Doors), base::Key("nonDet", &Node::NonDet),
    base::Key("dynamic", &Node::Dynamic), base::Key("expanded", &Node::Expanded),
    base::Key("unknowns", &Node::Unknowns), base::Key("line", &Node::Line), base::Key("char", &Node::Char),
    base::Key("endLine", &Node::EndLine), base::Key("endChar", &Node::EndChar));
constexpr auto kEdgeFields =
    base::JsonFields(base::Key("from", &Edge::From), base::Key("to", &Edge::To), base::Key("kind", &Edge::Kind));
constexpr auto kProgressFields =
    base::JsonFields(base::Key("total", &Progress::Total), base::Key("mapped", &Progress::Mapped),
                     base::Key("unmapped", &Progress::Unmapped));
constexpr auto kMapFields = base::JsonFields(
    base::Key("root", &Map::Root), base::Key("nodes", &Map::Nodes), base::Key("edges", &Map::Edges),
    base::Key("progress", &Map::Progress), base::Key("orphans", &Map::Orphans),
    base::Key("truncated", &Map::Truncated));
// A group without outward entries has no such key, so readers must take its absence as an empty
// list.
constexpr auto kGroupFields =
    base::JsonFields(base::Key("name", &Group::Name), base::Key("does", &Group::Does),
                     base::Key("packages", &Group::Packages), base::OmitEmpty("outward", &Group::Outward));

}  // namespace

base::Json ToJSON(const Node& n) { return base::EncodeFields(n, kNodeFields); }

base::Json ToJSON(const Edge& e) { return base::EncodeFields(e, kEdgeFields); }

base::Json ToJSON(const Progress& p) { return base::EncodeFields(p, kProgressFields); }

base::Json ToJSON(const Map& m) { return base::EncodeFields(m, kMapFields); }

base::Json ToJSON(const Group& g) { return base::EncodeFields(g, kGroupFields); }

}  // namespace qvl::importer
