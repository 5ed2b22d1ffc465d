// Feeds arbitrary bytes to the readers of what a guest and the caged agent
// send: the ask's body, its pass id, Claude's JSON output, the
// revocation's body and bubblewrap's report of its sandbox. None may crash, and what they give back must keep
// the shapes that the turn relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runner/internal/sharing/guests/guests.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvl;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto ask = guests::decodeGuestAsk(in)) {
    // A plan is only ever made for a valid pass id, and a plan's folder is
    // one component below the guests home.
    auto plan = guests::planGuestTurn(ask->grant, ask->cli, ask->prompt,
                                      {.OS = "linux", .Home = "/h", .Tmp = "/t", .Program = "/p/claude",
                                       .GuestsHome = "/h/.quorvel/guests", .Bwrap = "/usr/bin/bwrap",
                                       .ClaudeDoor = guests::guestDoor{.URL = "http://127.0.0.1:1", .Key = "k"},
                                       .CodexDoor = guests::guestDoor{.URL = "http://127.0.0.1:1", .Key = "k"}});
    if (plan && (!guests::validGrant(ask->grant) || plan->Dir != "/h/.quorvel/guests/" + ask->grant)) std::abort();
  }
  const auto grant = guests::peekGrant(in);
  if (guests::validGrant(grant) && grant.size() > 64) std::abort();
  const auto reply = guests::parseGuestJSON(in);
  if (reply.usage && reply.usage->input_tokens !=
                         int64_t(uint64_t(reply.usage->fresh) + uint64_t(reply.usage->cacheWrite) +
                                 uint64_t(reply.usage->cacheRead))) {
    std::abort();
  }
  // A reply is never larger than what it was read from, but for bytes that
  // are not UTF-8: each becomes U+FFFD, three bytes.
  if (reply.text.size() > 3 * in.size()) std::abort();
  if (auto pid = guests::cageChildPid(in); pid && *pid <= 0) std::abort();
  return 0;
}
