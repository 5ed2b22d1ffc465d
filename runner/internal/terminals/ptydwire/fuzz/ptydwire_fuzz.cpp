// Feeds arbitrary bytes to the shell holder's frame and control-message
// readers: a message that decodes must encode to bytes that decode to the
// same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base/json.hpp"
#include "runner/internal/terminals/ptydwire/ptydwire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string rest;
  auto frames = qvl::ptydwire::DecodeFrames(bytes, &rest);
  std::vector<std::string_view> payloads{bytes};
  if (frames) {
    for (const auto& f : *frames) payloads.emplace_back(f.payload);
  }
  for (auto p : payloads) {
    auto m = qvl::ptydwire::DecodeMsg(p);
    if (!m) continue;
    const std::string once = qvl::base::Marshal(qvl::ptydwire::ToJSON(*m));
    auto again = qvl::ptydwire::DecodeMsg(once);
    if (!again || qvl::base::Marshal(qvl::ptydwire::ToJSON(*again)) != once) std::abort();
  }
  return 0;
}
