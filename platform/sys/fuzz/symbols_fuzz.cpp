// The ELF symbol reader under libFuzzer; the corpus replays in symbols_test.cpp.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/sys/symbols.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view image(reinterpret_cast<const char*>(data), size);
  const auto table = qvl::sys::symbols::Parse(image);
  for (const auto& lib : qvl::sys::symbols::NeededLibraries(image)) {
    if (lib.size() > size) __builtin_trap();
  }
  for (size_t i = 1; i < table.funcs.size(); ++i) {
    if (table.funcs[i - 1].addr > table.funcs[i].addr) __builtin_trap();
  }
  return 0;
}
