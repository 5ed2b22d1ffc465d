// Feeds arbitrary bytes to the readers of the room's answers: a proposals
// list and an error body must never end the process, and an accepted list
// keeps only what it read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runner/internal/capacity/roomclient/roomclient.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto list = qvl::roomclient::parseProposals(body)) {
    for (const auto& p : *list) {
      if (p.ID.size() > size || p.Branch.size() > size) std::abort();
    }
  }
  for (int status : {409, 500}) {
    if (qvl::roomclient::answerError(status, body).Message().empty()) std::abort();
  }
  return 0;
}
