// Whatever path and access the hub sends with a socket, the relay's readers
// answer with a path, an address or an error; what they hand on stays a
// path of the runner's own listener.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runner/internal/service/relay/relayed.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first byte picks the access; the rest is the path.
  const std::string_view access = !text.empty() && (text[0] & 1) != 0 ? "drive" : "watch";
  const std::string_view path = text.empty() ? text : text.substr(1);
  if (auto g = qvl::relay::guestSocketPath(path, access)) {
    if (!g->starts_with("/workspaces/") || g->find("?access=") == std::string::npos) __builtin_trap();
    // The socket opened carries the granted access and the token, nothing
    // the guest put in its path.
    auto opened = qvl::relay::localSocketURL("http://127.0.0.1:7681/", *g, "tok");
    if (opened && !opened->ends_with("?access=" + std::string(access) + "&token=tok")) __builtin_trap();
  }
  if (auto u = qvl::relay::localSocketURL("http://127.0.0.1:7681/", path, "tok")) {
    if (!u->starts_with("ws://127.0.0.1:7681/")) __builtin_trap();
  }
  (void)qvl::relay::eventStreamPath(path);
  if (auto s = qvl::relay::localStreamURL("http://127.0.0.1:7681", path)) {
    if (!s->starts_with("http://127.0.0.1:7681/")) __builtin_trap();
  }
  return 0;
}
