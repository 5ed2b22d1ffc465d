// Feeds arbitrary bytes to the readers of the container engine's answers:
// the lists, the usage report, an error answer and the framed log stream.
// None may crash, and the log reader never gives more than it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runner/internal/service/docker/client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)qvl::docker::ParseContainers(in);
  (void)qvl::docker::ParseImages(in);
  (void)qvl::docker::ParseVolumes(in);
  (void)qvl::docker::ParseUsage(in);
  (void)qvl::docker::DaemonError(in);
  if (qvl::docker::Demux(in).size() > size) std::abort();
  return 0;
}
