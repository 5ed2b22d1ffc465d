// Feeds arbitrary bytes to the readers of the container engine's answers:
// the lists, the usage report, an error answer, the framed log stream, the
// create and wait answers, the pull progress stream and the build stream (fed whole and in
// pieces). None may crash, and the log reader never gives more than it was
// given, its tail keeps an end of that text in any pieces, and the live
// exec stream gives the same bytes in any pieces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runner/internal/service/docker/client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)qvl::docker::ParseContainers(in);
  (void)qvl::docker::ParseImages(in);
  (void)qvl::docker::ParseVolumes(in);
  (void)qvl::docker::ParseUsage(in);
  (void)qvl::docker::ParseEngineInfo(in, in);
  (void)qvl::docker::ParseLabeled(in);
  if (auto st = qvl::docker::ParseStats(in); st && st->MemoryBytes < 0) std::abort();
  (void)qvl::docker::DaemonError(in);
  const std::string text = qvl::docker::Demux(in);
  if (text.size() > size) std::abort();
  {
    // A small tail keeps the same end of that text, whole or in pieces.
    constexpr size_t kLimit = 64;
    qvl::docker::LogTail whole(kLimit), parts(kLimit);
    const size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    whole.Feed(in);
    parts.Feed(in.substr(0, cut));
    parts.Feed(in.substr(cut));
    const std::string a = whole.Finish();
    if (a != parts.Finish() || a.size() > kLimit || !text.ends_with(a)) std::abort();
  }
  (void)qvl::docker::ParseCreated(in);
  (void)qvl::docker::ParseWait(in);
  {
    qvl::docker::PullStream whole([](const qvl::docker::PullProgress&) {});
    if (whole.Feed(in)) (void)whole.Finish();
  }
  {
    // Split where the first byte says, so a line may cross chunks.
    qvl::docker::PullStream parts({});
    const size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    if (parts.Feed(in.substr(0, cut)) && parts.Feed(in.substr(cut))) (void)parts.Finish();
  }
  {
    // The build stream keeps at most its last five lines, whole or in pieces.
    qvl::docker::BuildStream whole([](std::string_view line) {
      if (line.empty()) std::abort();
    });
    if (whole.Feed(in)) (void)whole.Finish();
    if (whole.Kept().size() > qvl::docker::kBuildKeptLines) std::abort();
    qvl::docker::BuildStream parts({});
    const size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    if (parts.Feed(in.substr(0, cut)) && parts.Feed(in.substr(cut))) (void)parts.Finish();
  }
  {
    std::string whole, parts;
    qvl::docker::DemuxStream a([&](std::string_view c) -> qvl::Result<> {
      whole.append(c);
      return qvl::Ok();
    });
    qvl::docker::DemuxStream b([&](std::string_view c) -> qvl::Result<> {
      parts.append(c);
      return qvl::Ok();
    });
    const size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    if (!a.Feed(in) || !b.Feed(in.substr(0, cut)) || !b.Feed(in.substr(cut))) std::abort();
    if (whole != parts || whole.size() > size || a.Finish().has_value() != b.Finish().has_value()) std::abort();
  }
  return 0;
}
