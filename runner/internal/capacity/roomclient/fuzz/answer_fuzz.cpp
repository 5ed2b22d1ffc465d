// Feeds arbitrary bytes to the readers of the room's answers: a proposals
// list and an error body must never end the process, and an accepted list
// written out again reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/base/json.hpp"
#include "runner/internal/capacity/roomclient/roomclient.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto list = qvl::roomclient::parseProposals(body)) {
    qvl::base::Json out = qvl::base::Json::array();
    for (const auto& p : *list) {
      out.push_back(qvl::base::Json{{"id", p.ID}, {"branch", p.Branch}, {"status", p.Status}, {"green", p.Green}});
    }
    auto again = qvl::roomclient::parseProposals(qvl::base::Marshal(qvl::base::Json{{"proposals", out}}));
    if (!again || again->size() != list->size()) std::abort();
    for (size_t i = 0; i < list->size(); ++i) {
      if ((*again)[i].ID != (*list)[i].ID || (*again)[i].Branch != (*list)[i].Branch ||
          (*again)[i].Green != (*list)[i].Green) {
        std::abort();
      }
    }
  }
  for (int status : {409, 500}) {
    if (qvl::roomclient::answerError(status, body).Message().empty()) std::abort();
  }
  return 0;
}
