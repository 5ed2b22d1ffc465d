// Feeds arbitrary bytes to the readers of the index's JSON Lines records and
// of the refs answers kept beside them: a line that decodes must encode to a
// line that decodes to the same line, the quick reader of file records must
// agree with the general one, and the name filters decode to filters that
// encode back to what decodes the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runner/internal/context/ctxpack/index.hpp"
#include "runner/internal/context/ctxpack/refmemo.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvl::ctxpack;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  FileRec f;
  FileRec slow;
  const bool slow_ok = internal::DecodeFileSlow(in, slow);
  if (internal::DecodeFile(in, f) != slow_ok) std::abort();
  if (slow_ok && internal::EncodeFile(f) != internal::EncodeFile(slow)) std::abort();
  if (slow_ok) {
    std::string line = internal::EncodeFile(f);
    FileRec again;
    if (!internal::DecodeFile(line, again) || internal::EncodeFile(again) != line) std::abort();
  }
  SymbolRec s;
  if (internal::DecodeSymbol(in, s)) {
    std::string line = internal::EncodeSymbol(s);
    SymbolRec again;
    if (!internal::DecodeSymbol(line, again) || internal::EncodeSymbol(again) != line) std::abort();
  }
  EdgeRec e;
  if (internal::DecodeEdge(in, e)) {
    std::string line = internal::EncodeEdge(e);
    EdgeRec again;
    if (!internal::DecodeEdge(line, again) || internal::EncodeEdge(again) != line) std::abort();
  }
  std::string key;
  RefAnswer a;
  if (internal::DecodeRefAnswer(in, &key, &a)) {
    std::string line = internal::EncodeRefAnswer(key, a);
    std::string key2;
    RefAnswer again;
    if (!internal::DecodeRefAnswer(line, &key2, &again) || key2 != key || internal::EncodeRefAnswer(key2, again) != line)
      std::abort();
  }
  (void)internal::CleanRelative(in);
  const NameFilterMap filters = DecodeNameFilters(in);
  if (DecodeNameFilters(EncodeNameFilters(filters)) != filters) std::abort();
  for (const auto& [_, filter] : filters) (void)FilterMayHold(filter, in.substr(0, 64));
  return 0;
}
