/*
 * Hashes blocks by writing a canonical JSON text and taking its SHA-256. Two routes yield that
 * text: CanonicalForm builds a Json value that Write serializes with sorted keys, and WriteBlock
 * writes it directly from the record with the key order spelled out in its literals. A field added
 * to one route must be added to the other, at its sorted place, or their bytes part. HashGraph
 * walks references depth first, so a target's hash is ready before the blocks that name it are
 * written, and passes the finished hashes to WriteBlock as the remap table.
 */
#include "core/cas/cas.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/base/crypto.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"

namespace qvl::cas {

using base::Json;

namespace {

// ---- canonical writer ----

// Strings as the encoder writes them, without the HTML escapes.
void WriteString(std::string_view s, std::string& out) { base::AppendJSONString(out, s, false); }

// `lead` (the text between the previous value and this one) then `s`.
void WriteAfter(std::string_view lead, std::string_view s, std::string& out) {
  // `lead` is raw JSON punctuation and key text and goes out unescaped; only `s` is quoted and
  // escaped.
  out += lead;
  WriteString(s, out);
}

// Every number is a double in the canonical form, written in its shortest
// round-trip text, whatever the decoder kept it as: an integer beyond 2^53
// is the double nearest it, as another implementation reading the same
// document as doubles writes it, so both give the same hash. NaN and
// infinities have no canonical form.
Result<> WriteNumber(const Json& v, std::string& out) {
  // Unsigned values are read through as_uint so that those above the int64 range keep their value:
  // 2^64-1 becomes the double 2^64 and is written 18446744073709552000.
  const double d = v.is_unsigned() ? static_cast<double>(v.as_uint())
                   : v.is_integer() ? static_cast<double>(v.as_int())
                                    : v.as_double();
  // Both checks come before anything is appended, so a refused number adds no text of its own.
  if (std::isnan(d)) return Failf("json: unsupported value: NaN");
  if (std::isinf(d)) return Failf("json: unsupported value: {}", d > 0 ? "+Inf" : "-Inf");
  out += base::FormatJSONFloat(d);
  return Ok();
}

// Recurses once per nesting level. On failure `out` keeps the text written so far, so callers must
// drop the buffer, as WriteCanonical and HashWith do.
Result<> Write(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::Type::kNull: out += "null"; return Ok();
    case Json::Type::kBool: out += v.as_bool() ? "true" : "false"; return Ok();
    // All number types share one writer, so the integer 2 and the double 2.0 give the same byte,
    // "2".
    case Json::Type::kInt:
    case Json::Type::kUint:
    case Json::Type::kDouble: return WriteNumber(v, out);
    case Json::Type::kString: WriteString(v.as_string(), out); return Ok();
    case Json::Type::kArray: {
      out += '[';
      bool first = true;
      for (const Json& e : v.as_array()) {
        if (!first) out += ',';
        first = false;
        if (auto r = Write(e, out); !r) return r;
      }
      out += ']';
      return Ok();
    }
    case Json::Type::kObject: {
      // Holds views and pointers into `v` so that members are sorted without being copied; `v`
      // must stay unchanged until the loop below is done.
      std::vector<std::pair<std::string_view, const Json*>> members;
      members.reserve(v.size());
      for (const auto& [name, member] : v.items()) members.emplace_back(name, &member);
      // Byte order: std::string_view compares through char_traits<char>,
      // which orders bytes as unsigned values.
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      out += '{';
      bool first = true;
      for (const auto& [k, e] : members) {
        if (!first) out += ',';
        first = false;
        WriteString(k, out);
        out += ':';
        if (auto r = Write(*e, out); !r) return r;
      }
      out += '}';
      return Ok();
    }
    default: return Failf("json: unsupported type");
  }
}

// ---- canonical form ----

using Remap = std::unordered_map<std::string_view, std::string>;

// Keeps the ports in their given order, because that order is part of the hash. Descriptions are
// not copied, so editing one leaves the hash alone. A port without fields gets an empty array.
Json PortsForm(const std::vector<model::Port>& ports) {
  Json out = Json::array();
  for (const model::Port& p : ports) {
    Json o = Json::object();
    o["fields"] = PortsForm(p.fields);
    o["name"] = p.name;
    o["required"] = p.required;
    o["type"] = p.type;
    out.push_back(std::move(o));
  }
  return out;
}

// An absent optional and an empty one both become {}, so they hash alike.
Json ValuesForm(const std::optional<model::Values>& v) {
  Json o = Json::object();
  if (v) {
    o.as_object().reserve(v->size());
    for (const auto& [k, e] : *v) o.as_object().emplace_back(k, e);
  }
  return o;
}

// The block's capabilities in canonical order: by effect, then scope.
std::vector<const model::Capability*> SortedCapabilities(const model::BlockDef& d) {
  // Pointers into `d`, which must outlive the result. Notes take no part in the order, and entries
  // equal in effect and scope write the same bytes, so ties cannot alter the hash.
  std::vector<const model::Capability*> caps;
  caps.reserve(d.capabilities.size());
  for (const auto& c : d.capabilities) caps.push_back(&c);
  std::stable_sort(caps.begin(), caps.end(), [](const model::Capability* a, const model::Capability* b) {
    if (a->effect != b->effect) return a->effect < b->effect;
    return a->scope < b->scope;
  });
  return caps;
}

// One reference as the canonical form writes it.
struct Dep {
  // Views into the block's own strings or into the remap table, so both must outlive the Dep.
  std::string_view as, kind, to;
};

// The block's references in canonical order (by kind, target, then name),
// each target replaced by the one `remap` gives it, when it gives one.
std::vector<Dep> SortedDeps(const model::BlockDef& d, const Remap* remap) {
  std::vector<Dep> deps;
  deps.reserve(d.refs.size());
  for (const auto& r : d.refs) {
    std::string_view to = r.to;
    if (remap) {
      // A target without an entry in the table keeps its id.
      if (auto it = remap->find(r.to); it != remap->end()) to = it->second;
    }
    // The target is replaced before the sort, so within one kind a graph's references are ordered
    // by target hash and not by id. Renaming a target therefore cannot reorder them.
    deps.push_back({r.as, r.kind, to});
  }
  std::stable_sort(deps.begin(), deps.end(), [](const Dep& a, const Dep& b) {
    if (a.kind != b.kind) return a.kind < b.kind;
    if (a.to != b.to) return a.to < b.to;
    return a.as < b.as;
  });
  return deps;
}

Json CanonicalForm(const model::BlockDef& d) {
  Json out = Json::object();

  const std::vector<const model::Capability*> caps = SortedCapabilities(d);
  Json capabilities = Json::array();
  for (const auto* c : caps) capabilities.push_back(Json{{"effect", c->effect}, {"scope", c->scope}});
  out["capabilities"] = std::move(capabilities);

  out["category"] = d.category;

  Json cost = Json::object();
  cost["currency"] = d.cost.currency;
  // A price record is written only when the model names it and it is set. A leftover fixed price
  // under the model "free" is left out and does not touch the hash.
  if (d.cost.model == "fixed" && d.cost.fixed) cost["fixed"] = Json{{"amount", d.cost.fixed->amount}};
  if (d.cost.model == "metered" && d.cost.metered) {
    cost["metered"] = Json{{"includedUnits", d.cost.metered->includedUnits},
                           {"unit", d.cost.metered->unit},
                           {"unitPrice", d.cost.metered->unitPrice}};
  }
  cost["model"] = d.cost.model;
  out["cost"] = std::move(cost);

  // Without a remap table, targets appear under their ids here.
  const std::vector<Dep> deps = SortedDeps(d, nullptr);
  Json dep_list = Json::array();
  for (const Dep& dep : deps) {
    dep_list.push_back(Json{{"as", std::string(dep.as)}, {"kind", std::string(dep.kind)}, {"to", std::string(dep.to)}});
  }
  out["deps"] = std::move(dep_list);

  out["entrypoint"] = d.entrypoint;
  out["inputs"] = PortsForm(d.inputs);
  out["kind"] = d.kind;
  out["language"] = d.language;
  out["outputs"] = PortsForm(d.outputs);
  out["side"] = d.side;

  Json tests = Json::array();
  for (const auto& t : d.tests) {
    tests.push_back(Json{{"expect", ValuesForm(t.expect)}, {"in", ValuesForm(t.in)}, {"name", t.name}});
  }
  out["tests"] = std::move(tests);
  return out;
}

// Must give the same bytes as PortsForm passed through Write. It cannot fail, since ports hold
// only strings, flags and further ports.
void WritePorts(const std::vector<model::Port>& ports, std::string& out) {
  out += '[';
  bool first = true;
  for (const model::Port& p : ports) {
    if (!first) out += ',';
    first = false;
    out += "{\"fields\":";
    WritePorts(p.fields, out);
    WriteAfter(",\"name\":", p.name, out);
    out += p.required ? ",\"required\":true,\"type\":" : ",\"required\":false,\"type\":";
    WriteString(p.type, out);
    out += '}';
  }
  out += ']';
}

// Writes the top-level keys in the order Values iterates them, without the sort that Write does.
// Matching the other route therefore depends on Values yielding keys in ascending byte order;
// objects nested inside a value are sorted by Write.
Result<> WriteValues(const std::optional<model::Values>& v, std::string& out) {
  out += '{';
  if (v) {
    bool first = true;
    for (const auto& [k, e] : *v) {
      if (!first) out += ',';
      first = false;
      WriteString(k, out);
      out += ':';
      if (auto r = Write(e, out); !r) return r;
    }
  }
  out += '}';
  return Ok();
}

// The canonical bytes of a block written straight from the record, keys in
// their fixed ascending order: the same bytes as WriteCanonical(Canonical(d)),
// without building the intermediate value (hashing runs on every block).
Result<> WriteBlock(const model::BlockDef& d, const Remap* remap, std::string& out) {
  const std::vector<const model::Capability*> caps = SortedCapabilities(d);
  out += "{\"capabilities\":[";
  for (size_t i = 0; i < caps.size(); ++i) {
    if (i) out += ',';
    WriteAfter("{\"effect\":", caps[i]->effect, out);
    WriteAfter(",\"scope\":", caps[i]->scope, out);
    out += '}';
  }
  WriteAfter("],\"category\":", d.category, out);

  WriteAfter(",\"cost\":{\"currency\":", d.cost.currency, out);
  if (d.cost.model == "fixed" && d.cost.fixed) {
    out += ",\"fixed\":{\"amount\":";
    // A NaN or infinite price fails the whole hash, just as such a test value does.
    if (auto r = WriteNumber(d.cost.fixed->amount, out); !r) return r;
    out += '}';
  }
  if (d.cost.model == "metered" && d.cost.metered) {
    out += ",\"metered\":{\"includedUnits\":";
    if (auto r = WriteNumber(d.cost.metered->includedUnits, out); !r) return r;
    WriteAfter(",\"unit\":", d.cost.metered->unit, out);
    out += ",\"unitPrice\":";
    if (auto r = WriteNumber(d.cost.metered->unitPrice, out); !r) return r;
    out += '}';
  }
  // "model" sorts after "currency", "fixed" and "metered", so it follows the optional price
  // records and closes the object.
  WriteAfter(",\"model\":", d.cost.model, out);
  out += '}';

  // The one place where `remap` affects the bytes.
  const std::vector<Dep> deps = SortedDeps(d, remap);
  out += ",\"deps\":[";
  for (size_t i = 0; i < deps.size(); ++i) {
    if (i) out += ',';
    WriteAfter("{\"as\":", deps[i].as, out);
    WriteAfter(",\"kind\":", deps[i].kind, out);
    WriteAfter(",\"to\":", deps[i].to, out);
    out += '}';
  }
  WriteAfter("],\"entrypoint\":", d.entrypoint, out);
  out += ",\"inputs\":";
  WritePorts(d.inputs, out);
  WriteAfter(",\"kind\":", d.kind, out);
  WriteAfter(",\"language\":", d.language, out);
  out += ",\"outputs\":";
  WritePorts(d.outputs, out);
  WriteAfter(",\"side\":", d.side, out);
  out += ",\"tests\":[";
  for (size_t i = 0; i < d.tests.size(); ++i) {
    if (i) out += ',';
    out += "{\"expect\":";
    // Tests keep their given order, and within each test the keys run expect, in, name.
    if (auto r = WriteValues(d.tests[i].expect, out); !r) return r;
    out += ",\"in\":";
    if (auto r = WriteValues(d.tests[i].in, out); !r) return r;
    WriteAfter(",\"name\":", d.tests[i].name, out);
    out += '}';
  }
  out += "]}";
  return Ok();
}

// The "sha256:" prefix belongs to the hash string, so it is also part of the text hashed for a
// block that refers to this one. The 512 bytes are just a starting capacity.
Result<std::string> HashWith(const model::BlockDef& d, const Remap* remap) {
  std::string bytes;
  bytes.reserve(512);
  if (auto r = WriteBlock(d, remap, bytes); !r) return Fail(r.error());
  return "sha256:" + base::Sha256Hex(bytes);
}

}  // namespace

Result<std::string> WriteCanonical(const Json& v) {
  std::string out;
  if (auto r = Write(v, out); !r) return Fail(r.error());
  return out;
}

Json Canonical(const model::BlockDef& def) { return CanonicalForm(def); }

Result<std::string> Hash(const model::BlockDef& def) { return HashWith(def, nullptr); }

// Walks with its own stack instead of recursion, so a long chain of references uses heap and not
// call stack. For a -> b -> c it pushes a, b and c, hashes c, then b over c's hash, then a over
// b's.
Result<GraphHashes> HashGraph(const model::BlockGraph& graph) {
  const auto& blocks = graph.blocks;
  // The maps in this function are keyed by views of the ids inside `graph`, which must not change
  // during the walk.
  std::unordered_map<std::string_view, size_t> index;
  index.reserve(blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) index[blocks[i].id] = i;  // a later block wins

  // An id missing from `state` has not been reached yet, so that case needs no value.
  enum class State : uint8_t { kInProgress, kDone };
  std::unordered_map<std::string_view, State> state;
  state.reserve(blocks.size());
  Remap hashes;
  hashes.reserve(blocks.size());

  struct Frame {
    // `next_ref` is the next reference to follow, which lets a block resume where it left off once
    // a target is done.
    size_t block;
    size_t next_ref;
  };
  std::vector<Frame> stack;

  for (const auto& start : blocks) {
    // State is kept per id, so this skips blocks already hashed through an earlier start as well
    // as a repeated id.
    if (auto st = state.find(start.id); st != state.end()) {
      if (st->second == State::kDone) continue;
      return Failf("cas: dependency cycle through {}", base::Quote(start.id));
    }
    state[start.id] = State::kInProgress;
    // Goes through the index and not the loop position, so for a repeated id the later block is
    // the one walked.
    stack.push_back({index.at(start.id), 0});
    while (!stack.empty()) {
      // `f` points into the stack and may dangle after a push_back, so each push below is followed
      // at once by `continue` and the frame is fetched again. `d` points into the graph and is not
      // affected.
      Frame& f = stack.back();
      const model::BlockDef& d = blocks[f.block];
      if (f.next_ref < d.refs.size()) {
        // The counter moves on before the target is pushed, so the parent does not follow the same
        // reference again.
        const std::string& to = d.refs[f.next_ref++].to;
        if (auto st = state.find(to); st != state.end()) {
          if (st->second == State::kDone) continue;
          // A target still in progress is on the current path, so this reference closes a cycle. A
          // block that names itself ends here too.
          return Failf("cas: dependency cycle through {}", base::Quote(to));
        }
        auto target = index.find(to);
        if (target == index.end()) return Failf("cas: block references unknown block {}", base::Quote(to));
        state[to] = State::kInProgress;
        stack.push_back({target->second, 0});
        continue;
      }
      // By now each target of `d` is done and has an entry in `hashes`, so no reference is written
      // under its plain id.
      auto h = HashWith(d, &hashes);
      if (!h) return Fail(h.error());
      hashes[d.id] = std::move(*h);
      state[d.id] = State::kDone;
      stack.pop_back();
    }
  }

  GraphHashes out;
  // The ids are copied into owned strings, so the result does not depend on `graph` staying alive.
  for (const auto& [id, h] : hashes) out.hashes.emplace(std::string(id), h);
  out.graph.id = graph.id;
  out.graph.root = graph.root;
  out.graph.blocks = graph.blocks;
  // The copy keeps every block, a shadowed one too; the walk went through
  // the later block of each id only, so a shadowed block's targets were
  // never checked.
  for (model::BlockDef& d : out.graph.blocks) {
    for (model::BlockRef& r : d.refs) {
      auto target = hashes.find(r.to);
      if (target == hashes.end()) return Failf("cas: block references unknown block {}", base::Quote(r.to));
      r.to = target->second;
    }
    // Cannot miss, since the walk above started from or skipped as done each id in the graph.
    // Hashes are kept per id, so a shadowed block carries the hash of the later block with its id.
    d.hash = hashes.at(d.id);
  }
  return out;
}

}  // namespace qvl::cas
