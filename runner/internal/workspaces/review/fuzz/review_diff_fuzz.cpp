// The diff and status readers of the reviews take any bytes without failing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runner/internal/workspaces/review/plan.hpp"
#include "runner/internal/workspaces/review/rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto added = qvl::review::addedLines(in);
  (void)qvl::review::checkArchitecture(added);
  (void)qvl::review::filesOf(added);
  (void)qvl::review::dirtyPathsOf(in);
  (void)qvl::review::looksLikeReview(in);
  (void)qvl::review::checkOf(in, in);
  (void)qvl::review::watches(in);
  return 0;
}
