// Feeds arbitrary bytes to the readers of another machine's answers: the
// machine report, the runtime's accelerator and the model lists must
// never end the process, and a model list read is read again the same
// from its own encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/base/json.hpp"
#include "runner/internal/capacity/pulseroute/pulseroute.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)qvl::pulseroute::ParseComputes(body);
  (void)qvl::pulseroute::ParseAccel(body);
  if (auto models = qvl::pulseroute::ParseModels(body)) {
    qvl::base::Json list = qvl::base::Json::array();
    for (const auto& m : *models) list.push_back(qvl::base::Json{{"name", m.Name}, {"size", m.SizeKb * 1024}});
    auto again = qvl::pulseroute::ParseModels(qvl::base::Marshal(qvl::base::Json{{"models", list}}));
    if (!again || again->size() != models->size()) std::abort();
    for (size_t i = 0; i < models->size(); ++i) {
      if ((*again)[i].Name != (*models)[i].Name) std::abort();
    }
  }
  return 0;
}
