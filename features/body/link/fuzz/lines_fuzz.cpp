// Feeds arbitrary bytes from a spine through the line splitter, in two
// pieces, into the service's reading side. Nothing may crash, and the lines
// come out the same however the bytes are cut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "features/body/link/link.hpp"

using namespace qvl::features::body::link;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  static auto svc = Service::Start(qvl::Context::Background(), {.Find = {}, .Open = {}, .Retry = std::chrono::hours(1),
                                                                 .Reply = {}, .Now = {}});
  std::vector<std::string> whole, parts;
  LineSplitter a, b;
  const bool ok_a = a.Feed(in, [&](std::string_view l) {
    whole.emplace_back(l);
    svc->onLine(l);
  }).has_value();
  const size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  const bool ok_b = b.Feed(in.substr(0, cut), [&](std::string_view l) { parts.emplace_back(l); }).has_value() &&
                    b.Feed(in.substr(cut), [&](std::string_view l) { parts.emplace_back(l); }).has_value();
  if (ok_a && ok_b && whole != parts) std::abort();
  for (const auto& l : whole) {
    if (l.empty() || l.size() > kMaxLine || l.find('\n') != std::string::npos) std::abort();
  }
  (void)svc->Status();
  return 0;
}
