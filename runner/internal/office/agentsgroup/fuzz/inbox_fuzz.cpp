// Feeds arbitrary bytes to the reader of the agents group's inbox answer
// and checks that whatever it accepts is a list of replies in valid text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/base/text.hpp"
#include "runner/internal/office/agentsgroup/agentsgroup.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto replies = qvl::agentsgroup::ParseInbox(in);
  if (!replies) return 0;
  for (const auto& r : *replies) {
    for (const std::string* s : {&r.ID, &r.Text, &r.To, &r.Type, &r.Session}) {
      if (!qvl::base::ValidUTF8(*s) || s->size() > 3 * size) std::abort();
    }
  }
  return 0;
}
