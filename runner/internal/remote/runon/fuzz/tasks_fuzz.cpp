// Feeds arbitrary bytes to the reader of the hub's queue: it may refuse
// them, never crash, and what it reads prints.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string_view>

#include "runner/internal/remote/runon/runon.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = qvl::base::Unmarshal(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc) return 0;
  if (auto tasks = qvl::runon::TasksFromJSON(*doc)) {
    std::ostringstream out;
    qvl::runon::PrintQueue(out, *tasks, "m");
  }
  return 0;
}
