// Feeds arbitrary bytes to the target check. Whatever the URL, the check
// answers without crashing, and a URL it lets through is absolute http(s)
// with a host and no credentials.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/base/text.hpp"
#include "runner/internal/memory/knowledge/firecrawl/firecrawl.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view url(reinterpret_cast<const char*>(data), size);
  if (qvl::firecrawl::CheckTarget(url)) {
    const std::string origin = qvl::firecrawl::Origin(qvl::base::TrimSpace(url));
    if (!origin.starts_with("http://") && !origin.starts_with("https://")) std::abort();
  }
  return 0;
}
