// The listening-ports readers under libFuzzer; the corpus replays in ports_test.cpp.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runner/internal/service/ports/ports.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  int last_port = 0;
  int last_pid = 0;
  for (const auto& p : qvl::ports::ParseLsof(text)) {
    // Every entry is a real port of a real pid, one per pair, in order.
    if (p.port < 1 || p.port > 65535 || p.pid < 1 || p.addr.empty()) __builtin_trap();
    if (p.port < last_port || (p.port == last_port && p.pid <= last_pid)) __builtin_trap();
    last_port = p.port;
    last_pid = p.pid;
  }
  for (const auto& [pid, args] : qvl::ports::ParsePsArgs(text)) {
    if (pid < 1 || args.find('\n') != std::string::npos) __builtin_trap();
  }
  if (auto port = qvl::ports::TunnelPort(text); port && (std::to_string(*port) != text)) __builtin_trap();
  return 0;
}
