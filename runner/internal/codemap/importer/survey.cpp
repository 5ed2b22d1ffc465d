/*
 * Writes a repository's nodes and edges as JSON beneath its root and reads them back. Saving asks
 * the profile first, makes the directory, sorts its own copies and writes the file, ending quietly
 * at the first step that fails. Loading passes the same file to ParseStoredSurvey, which refuses
 * members of the wrong type, and then filters the result against the disk. The small readers
 * return an error that names the member, and nodeOf, edgeOf and ParseStoredSurvey hand the first
 * one up. Saving names the directory and the file separately while loading uses kMapPath, so the
 * two must be changed together.
 */
#include "runner/internal/codemap/importer/survey.hpp"

#include <fcntl.h>

#include <map>
#include <set>
#include <tuple>

#include "platform/base/beneath.hpp"
#include "platform/base/json.hpp"
#include "runner/internal/codemap/importer/map.hpp"
#include "runner/internal/codemap/importer/resolve.hpp"
#include "runner/internal/foundation/profile/profile.hpp"

namespace qvl::importer {
namespace {

// A survey of a large repository after many expansions; far past that is
// not a file this service wrote.
constexpr size_t kMaxMapBytes = 256 << 20;

// Clamps in two stages: 8e80 first saturates to the largest int64_t and then becomes INT32_MAX. A
// bare cast would keep the low 32 bits, turning 4294967297 into 1.
int toInt(const base::Json& v) {
  const int64_t n = v.as_int();  // saturates
  if (n > INT32_MAX) return INT32_MAX;
  if (n < INT32_MIN) return INT32_MIN;
  return static_cast<int>(n);
}

// Reads the member `key` of `obj` through `as` into `out` when it is present
// and not null; a member that `fits` refuses is the error "<key> <refusal>".
template <class T, class As>
Result<> member(const base::Json& obj, std::string_view key, T& out, bool (base::Json::*fits)() const noexcept,
                std::string_view refusal, As as) {
  const base::Json* v = obj.find(key);
  // `out` is left as the caller had it, so the struct's default stands: a survey without a version
  // reads as version 1.
  if (v == nullptr || v->is_null()) return {};
  if (!(v->*fits)()) return Failf("{} {}", key, refusal);
  out = as(*v);
  return {};
}

Result<> text(const base::Json& obj, std::string_view key, std::string& out) {
  return member(obj, key, out, &base::Json::is_string, "is not text",
                [](const base::Json& v) { return v.as_string(); });
}

Result<> flag(const base::Json& obj, std::string_view key, bool& out) {
  return member(obj, key, out, &base::Json::is_bool, "is not true or false",
                [](const base::Json& v) { return v.as_bool(); });
}

Result<> number(const base::Json& obj, std::string_view key, int& out) {
  return member(obj, key, out, &base::Json::is_number, "is not a number", toInt);
}

Result<> texts(const base::Json& obj, std::string_view key, std::vector<std::string>& out) {
  const base::Json* v = obj.find(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return Failf("{} is not a list", key);
  for (const auto& item : v->as_array()) {
    // Entries before the bad one are already in `out` by now; that does no harm because nodeOf
    // drops its whole node on an error.
    if (!item.is_string()) return Failf("{} holds something other than text", key);
    out.push_back(item.as_string());
  }
  return {};
}

Result<Node> nodeOf(const base::Json& j) {
  if (!j.is_object()) return Failf("a node is not an object");
  Node n;
  // The braces run every reader, left to right, before the loop looks at the first result. With
  // several bad members the error is therefore the one listed earliest.
  for (auto r : {text(j, "id", n.ID), text(j, "level", n.Level), text(j, "path", n.Path), text(j, "name", n.Name),
                 text(j, "lang", n.Lang), text(j, "status", n.Status), text(j, "why", n.Why),
                 texts(j, "doors", n.Doors), flag(j, "nonDet", n.NonDet), flag(j, "dynamic", n.Dynamic),
                 flag(j, "expanded", n.Expanded), texts(j, "unknowns", n.Unknowns), number(j, "line", n.Line),
                 number(j, "char", n.Char), number(j, "endLine", n.EndLine), number(j, "endChar", n.EndChar)}) {
    if (!r) return Fail(r.error());
  }
  // An absent, null or empty id ends up here. The id is the key loadSurvey files nodes under and
  // the name edges refer to, so a node cannot do without it.
  if (n.ID.empty()) return Failf("a node has no id");
  return n;
}

Result<Edge> edgeOf(const base::Json& j) {
  if (!j.is_object()) return Failf("an edge is not an object");
  Edge e;
  // Both ends may be absent here and stay empty. loadSurvey then drops such an edge, since no node
  // has an empty id.
  for (auto r : {text(j, "from", e.From), text(j, "to", e.To), text(j, "kind", e.Kind)}) {
    if (!r) return Fail(r.error());
  }
  return e;
}

// Reads each entry of the list `key` of `j` with `read` onto `out`; an
// absent or null list adds nothing.
template <class T, class Read>
Result<> records(const base::Json& j, std::string_view key, Read read, std::vector<T>& out) {
  const base::Json* list = j.find(key);
  if (list == nullptr || list->is_null()) return {};
  if (!list->is_array()) return Failf("{} is not a list", key);
  for (const auto& item : list->as_array()) {
    auto v = read(item);
    if (!v) return Fail(v.error());
    out.push_back(std::move(*v));
  }
  return {};
}

}  // namespace

Result<StoredSurvey> ParseStoredSurvey(std::string_view data) {
  auto j = base::Unmarshal(data);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Failf("the saved survey is not an object");
  StoredSurvey s;
  for (auto r : {number(*j, "version", s.version), text(*j, "root", s.root), number(*j, "truncated", s.truncated)}) {
    if (!r) return Fail(r.error());
  }
  // A count below zero is taken as none, so -3 reads the same as an absent member.
  if (s.truncated < 0) s.truncated = 0;
  // Nodes are read before edges, so a file with both wrong reports the node. Whether an edge's
  // ends exist is not checked here but in loadSurvey.
  if (auto r = records(*j, "nodes", nodeOf, s.nodes); !r) return Fail(r.error());
  if (auto r = records(*j, "edges", edgeOf, s.edges); !r) return Fail(r.error());
  return s;
}

void saveSurvey(const Context& ctx, const std::string& root, std::vector<Node> nodes, std::vector<Edge> edges,
                int truncated) {
  if (!profile::RepoWriteAllowed(ctx, root, {std::string(kMapPath)})) return;
  // Made and written beneath the root only: a .quorvel planted as a link
  // out of the repository is never written through. Checked before the
  // map is encoded, so a tree that cannot be written costs nothing.
  auto dir = base::MkdirAllBeneath(root, ".quorvel", 0755);
  if (!dir) return;
  // The lists came in by value, so sorting them leaves the caller's order alone.
  sortNodes(nodes);
  sortEdges(edges);
  base::Json j = base::Json::object();
  j["version"] = 1;
  j["root"] = root;
  base::Json ns = base::Json::array();
  for (const Node& n : nodes) ns.push_back(ToJSON(n));
  j["nodes"] = std::move(ns);
  base::Json es = base::Json::array();
  for (const Edge& e : edges) es.push_back(ToJSON(e));
  j["edges"] = std::move(es);
  // Zero is left out, and reading an absent member gives zero again, so nothing is lost on the way
  // back.
  if (truncated != 0) j["truncated"] = truncated;
  (void)base::WriteFileAt(dir->get(), "map.json", base::MarshalIndent(j), 0644);
}

std::optional<StoredSurvey> loadSurvey(const std::string& root) {
  auto data = base::ReadFileBeneath(root, kMapPath, kMaxMapBytes);
  if (!data) return std::nullopt;
  auto s = ParseStoredSurvey(*data);
  if (!s || s->nodes.empty()) return std::nullopt;
  // Remembers the answer for each distinct path, so nodes that share a path cost one look at the
  // disk.
  std::map<std::string, bool> exists;
  std::map<std::string, Node> kept;
  for (Node& n : s->nodes) {
    auto [it, fresh] = exists.try_emplace(n.Path, true);
    // O_PATH only locates the entry, so a directory or a file without read permission still counts
    // as present. The root's own "." keeps the true it was inserted with.
    if (fresh && n.Path != ".") it->second = static_cast<bool>(base::OpenBeneath(root, n.Path, O_PATH));
    if (!it->second) continue;
    // The key is looked up before the node's strings are moved out. A later copy whose path is
    // gone was skipped above and replaces nothing.
    kept[n.ID] = std::move(n);  // a later copy of an id wins
  }
  if (kept.empty()) return std::nullopt;
  std::map<std::tuple<std::string, std::string, std::string>, Edge> edges;
  for (Edge& e : s->edges) {
    // Needs the full set of kept nodes, hence a second pass after the first has finished.
    if (!kept.contains(e.From) || !kept.contains(e.To)) continue;
    edges[{e.From, e.Kind, e.To}] = std::move(e);
  }
  StoredSurvey out;
  out.version = s->version;
  out.root = s->root;
  out.truncated = s->truncated;
  // The maps hand their entries out in key order: nodes by id, edges by from, kind and to,
  // whatever order the file had.
  for (auto& [id, n] : kept) out.nodes.push_back(std::move(n));
  for (auto& [k, e] : edges) out.edges.push_back(std::move(e));
  return out;
}

}  // namespace qvl::importer
