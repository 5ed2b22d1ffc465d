// The answer of a shelf route: the definitions kept in one folder of a
// workspace, each one read on its own, with those that do not read listed
// apart so that one broken file never hides the others.
//
//   auto names = agentdef::List(dir);
//   if (runnerkit::WriteFailed(w, names, 500, "agents_unreadable")) return;
//   runnerkit::WriteShelf(w, "agents", *names, [&](const std::string& n) -> Result<Json> {
//     auto def = agentdef::Load(dir, n);
//     if (!def) return Fail(def.error());
//     return ToJSON(*def);
//   });
//   // 200 {"agents":[{...}],"broken":[{"name":"x","reason":"..."}]}\n
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/runnerkit/reply.hpp"

namespace qvl::runnerkit {

// Answers 200 {key: [...], "broken": [...]}: the JSON of each of `names`
// that `load` (a Result<Json> of the name) reads goes into the list, in the
// order of `names`; each it cannot read goes into "broken" as
// {"name": name, "reason": the message of its error}.
template <class Load>
void WriteShelf(net::ResponseWriter& w, std::string_view key, const std::vector<std::string>& names, Load&& load) {
  Json items = Json::array();
  Json broken = Json::array();
  for (const auto& name : names) {
    Result<Json> item = load(name);
    if (item) {
      items.push_back(std::move(*item));
    } else {
      broken.push_back(Json::object({{"name", name}, {"reason", item.error().Message()}}));
    }
  }
  Json out = Json::object();
  out[key] = std::move(items);
  out["broken"] = std::move(broken);
  (void)WriteJSONValue(w, 200, out);
}

}  // namespace qvl::runnerkit
