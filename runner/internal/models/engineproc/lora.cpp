/*
 * Turns the name of a skill into one scale per loaded adapter and writes such a list into a chat
 * request body under `lora`, with the body's keys sorted.
 */
#include <fmt/format.h>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/models/engineproc/engineproc.hpp"

namespace qvl::engineproc {

Result<std::optional<std::vector<LoraScale>>> LoraScales(const std::vector<std::string>& loaded,
                                                         std::string_view skill) {
  if (loaded.empty()) {
    // An empty optional is a success that carries no list, unlike the all-zero list that an empty
    // skill gives when adapters are loaded.
    if (skill.empty()) return std::optional<std::vector<LoraScale>>{};
    return Failf("skill {} is not loaded: the running base has no adapters", skill);
  }
  std::vector<LoraScale> out;
  bool found = skill.empty();
  for (size_t i = 0; i < loaded.size(); ++i) {
    // With a and b loaded, skill b gives id 0 scale 0 and id 1 scale 1; the id is the index in
    // `loaded`.
    bool on = !skill.empty() && loaded[i] == skill;
    found = found || on;
    out.push_back({static_cast<int>(i), on ? 1.0 : 0.0});
  }
  if (!found) return Failf("skill {} is not loaded on this base; loaded: {}", skill, base::Join(loaded, ", "));
  return std::optional<std::vector<LoraScale>>(std::move(out));
}

Result<std::string> WithLora(std::string_view body, const std::vector<LoraScale>& scales) {
  auto v = base::Unmarshal(body);
  if (!v || !v->is_object()) return Failf("the request body is not a JSON object");
  base::Json list = base::Json::array();
  for (const auto& s : scales) {
    base::Json e = base::Json::object();
    e["id"] = s.id;
    e["scale"] = s.scale;
    list.as_array().push_back(std::move(e));
  }
  base::Json obj = std::move(*v);
  obj["lora"] = std::move(list);
  base::MarshalOptions opts;
  opts.escape_html = false;
  return base::Marshal(base::SortKeys(std::move(obj)), opts);
}

}  // namespace qvl::engineproc
