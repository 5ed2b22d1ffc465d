/*
 * Turns client JSON into a block graph or an invoke request by cutting away undeclared keys and
 * passing what is left to the model's own reader. Static tables give the keys of each record and
 * the record each key holds, and prune() walks the value recursively along them. Both entry points
 * read the document, prune in place and then convert, and they pass on errors from either end
 * unchanged.
 */
#include "runner/internal/flows/graphbody/graphbody.hpp"

#include <algorithm>
#include <initializer_list>

#include "core/model/strict.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"

namespace qvl::graphbody {

namespace {

using base::Json;

// The records of a block graph, as the keys each declares and, for the
// keys that hold records, which record.
enum class Rec { kNone, kGraph, kDef, kPort, kRef, kCost, kFixed, kMetered, kCapability, kTest };

// With kNone in holds, prune() leaves the value whole. That is how metadata, or the in and expect
// of a test, keep whatever keys the client put inside them.
struct Key {
  std::string_view name;
  Rec holds;  // the record a value (or each element of a list) is
};

// The lists are static because the caller gets a reference that must outlive the call. They have
// to keep pace with the model's records: a key the model gains but its list lacks is dropped
// without an error.
const std::initializer_list<Key>& keysOf(Rec r) {
  static const std::initializer_list<Key> kGraphKeys = {{"id", Rec::kNone}, {"root", Rec::kNone},
                                                        {"blocks", Rec::kDef}};
  static const std::initializer_list<Key> kDefKeys = {
      {"id", Rec::kNone},         {"name", Rec::kNone},       {"version", Rec::kNone},
      {"category", Rec::kNone},   {"kind", Rec::kNone},       {"side", Rec::kNone},
      {"inputs", Rec::kPort},     {"outputs", Rec::kPort},    {"refs", Rec::kRef},
      {"cost", Rec::kCost},       {"metadata", Rec::kNone},   {"tests", Rec::kTest},
      {"language", Rec::kNone},   {"entrypoint", Rec::kNone}, {"capabilities", Rec::kCapability},
      {"hash", Rec::kNone}};
  // A port's fields are ports again, so this table describes nesting of any depth.
  static const std::initializer_list<Key> kPortKeys = {{"name", Rec::kNone},
                                                       {"type", Rec::kNone},
                                                       {"required", Rec::kNone},
                                                       {"description", Rec::kNone},
                                                       {"fields", Rec::kPort}};
  static const std::initializer_list<Key> kRefKeys = {{"kind", Rec::kNone}, {"to", Rec::kNone}, {"as", Rec::kNone}};
  static const std::initializer_list<Key> kCostKeys = {{"model", Rec::kNone},
                                                       {"currency", Rec::kNone},
                                                       {"fixed", Rec::kFixed},
                                                       {"metered", Rec::kMetered},
                                                       {"notes", Rec::kNone}};
  static const std::initializer_list<Key> kFixedKeys = {{"amount", Rec::kNone}};
  static const std::initializer_list<Key> kMeteredKeys = {
      {"unit", Rec::kNone}, {"unitPrice", Rec::kNone}, {"includedUnits", Rec::kNone}};
  static const std::initializer_list<Key> kCapabilityKeys = {
      {"effect", Rec::kNone}, {"scope", Rec::kNone}, {"notes", Rec::kNone}};
  static const std::initializer_list<Key> kTestKeys = {{"name", Rec::kNone}, {"in", Rec::kNone}, {"expect", Rec::kNone}};
  static const std::initializer_list<Key> kNoKeys = {};
  switch (r) {
    case Rec::kGraph: return kGraphKeys;
    case Rec::kDef: return kDefKeys;
    case Rec::kPort: return kPortKeys;
    case Rec::kRef: return kRefKeys;
    case Rec::kCost: return kCostKeys;
    case Rec::kFixed: return kFixedKeys;
    case Rec::kMetered: return kMeteredKeys;
    case Rec::kCapability: return kCapabilityKeys;
    case Rec::kTest: return kTestKeys;
    case Rec::kNone: break;
  }
  return kNoKeys;
}

// Drops the members of `v` (a record `r`, or a list of them) that `r` does
// not declare, at every depth. Values of the wrong shape are left for the
// engine's reader to refuse. The nesting is bounded by the JSON reader's.
void prune(Json& v, Rec r) {
  // Stops at free-form values before the array branch, so lists inside them are not walked either.
  if (r == Rec::kNone) return;
  // A list passes its own record on to its elements, so blocks and a single block share one path.
  if (v.is_array()) {
    for (Json& e : v.as_array()) prune(e, r);
    return;
  }
  if (!v.is_object()) return;
  auto& members = v.as_object();
  const auto& keys = keysOf(r);
  // Removing first spares a descent into values that are going anyway. With
  // {"ID":"a","colour":"red"} as a block, ID stays because it folds to id, and colour goes.
  std::erase_if(members, [&](const Json::Member& m) {
    return std::none_of(keys.begin(), keys.end(), [&](const Key& k) { return base::EqualFoldASCII(k.name, m.first); });
  });
  // Each member left matches a key of the table, and the first match decides which record to
  // descend with.
  for (auto& [name, value] : members) {
    for (const Key& k : keys) {
      if (base::EqualFoldASCII(k.name, name)) {
        prune(value, k.holds);
        break;
      }
    }
  }
}

}  // namespace

Result<model::BlockGraph> DecodeGraphLoose(std::string_view body) {
  auto doc = model::strict::ReadDocument(body);
  if (!doc) return Fail(doc.error());
  // A wrong type passes through here untouched: {"id":1} keeps its number and fails in the
  // conversion below.
  prune(doc->value, Rec::kGraph);
  return model::FromJSON<model::BlockGraph>(doc->value);
}

// Only the block is pruned. The surrounding object is read by looking up three names, so other
// keys beside them are ignored.
Result<InvokeRequest> DecodeInvoke(std::string_view body) {
  auto doc = model::strict::ReadDocument(body);
  if (!doc) return Fail(doc.error());
  Json& v = doc->value;
  if (!v.is_object()) return Failf("the body is not an object");
  Json* block = v.find("block");
  if (block == nullptr || !block->is_object()) return Failf("the body has no block object");
  InvokeRequest req;
  prune(*block, Rec::kDef);
  auto def = model::FromJSON<model::BlockDef>(*block);
  if (!def) return Fail(def.error());
  req.block = std::move(*def);
  // A missing or null inputs leaves the map empty; any other value that is not an object is an
  // error. The secrets below follow the same rule.
  if (const Json* inputs = v.find("inputs"); inputs != nullptr && !inputs->is_null()) {
    if (!inputs->is_object()) return Failf("inputs is not an object");
    for (const auto& [name, value] : inputs->as_object()) req.inputs[name] = value;
  }
  if (const Json* secrets = v.find("secrets"); secrets != nullptr && !secrets->is_null()) {
    if (!secrets->is_object()) return Failf("secrets is not an object");
    for (const auto& [name, value] : secrets->as_object()) {
      // The message quotes the secret's name and leaves its value out.
      if (!value.is_string()) return Failf("secret {} is not a text", base::Quote(name));
      req.secrets[name] = value.as_string();
    }
  }
  // Checked last, so a fault in inputs or secrets is reported ahead of a missing name:
  // {"block":{},"inputs":3} complains about inputs. The text must stay exactly kNoBlockName, since
  // callers can compare against it.
  if (base::TrimSpace(req.block.name).empty()) return Failf("{}", kNoBlockName);
  return req;
}

}  // namespace qvl::graphbody
