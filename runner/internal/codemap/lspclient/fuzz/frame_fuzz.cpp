// Feeds arbitrary bytes, in two pieces, to the language-server frame reader:
// it must never crash, and the bodies it gives must be what a second reader
// fed the same bytes at once gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "runner/internal/codemap/lspclient/lspclient.hpp"

namespace {
std::vector<std::string> Drain(qvl::lspclient::FrameReader& r, bool& failed) {
  std::vector<std::string> out;
  while (true) {
    auto next = r.Next();
    if (!next) {
      failed = true;
      return out;
    }
    if (!*next) return out;
    out.push_back(**next);
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  qvl::lspclient::FrameReader whole(1 << 16), split(1 << 16);
  whole.Feed(in);
  bool whole_failed = false, split_failed = false;
  auto a = Drain(whole, whole_failed);
  size_t cut = size / 2;
  split.Feed(in.substr(0, cut));
  auto b = Drain(split, split_failed);
  if (!split_failed) {
    split.Feed(in.substr(cut));
    auto rest = Drain(split, split_failed);
    b.insert(b.end(), rest.begin(), rest.end());
  }
  if (!whole_failed && !split_failed && a != b) std::abort();
  return 0;
}
