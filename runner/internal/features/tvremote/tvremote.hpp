// The TV remote's records and rules, apart from the connection to the
// television: the `TV` record of a paired television and its store
// (`tvs.json`), the plan of one action (its service address and
// arguments, or why it is refused before anything is sent), the ids given
// to new televisions, the check of the address a pairing may dial, and the
// Wake-on-LAN packets that turn a television on.
//
//   tvremote::Store store(base::Join(host.DataDir("tv"), "tvs.json"));
//   auto tv = store.Put(paired);                    // keeps the id of a known address
//   auto step = tvremote::Plan({.Kind = "volume_set", .Level = 12});
//   // step->uri == "ssap://audio/setVolume", step->payload == {"volume":12}
//   auto sent = tvremote::Wake(tv->MACs, tvremote::Broadcasts(tvremote::SystemInterfaces()), udpSender);
//
// The store file holds the client keys the televisions granted, so it is
// written with mode 0600 and never served.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::tvremote {

// The failures callers tell apart.
inline constexpr Sentinel ErrAsleep{"tv is asleep or unreachable"};
inline constexpr Sentinel ErrKeyRefused{"tv does not accept the saved key: pair it again"};
inline constexpr Sentinel ErrCertChanged{"tv certificate changed since pairing: pair it again"};
inline constexpr Sentinel ErrBadAction{"bad tv action"};
inline constexpr Sentinel ErrNoMAC{"tv has no known mac address: pair it again while it is on"};
inline constexpr Sentinel ErrNoInterface{"wake packet could not be sent from any interface"};

// One paired television.
struct TV {
  std::string ID{};
  std::string Name{};
  std::string Host{};   // an address, or a whole "ws://" / "wss://" URL
  std::string Model{};
  std::vector<std::string> MACs{};  // wireless first, then wired
  std::string Key{};    // the client key; a secret, never served
  std::string Pin{};    // SHA-256 of the certificate's DER bytes, lower-case hex
};

// The stored form: keys in order, "model", "macs" and "pin" left out when
// empty.
[[nodiscard]] base::Json ToJSON(const TV& tv);
[[nodiscard]] Result<TV> TVFromJSON(const base::Json& j);

// One command, as the act route takes it.
struct Action {
  std::string Kind{};
  std::optional<int64_t> Level{};
  std::optional<bool> Mute{};
  std::string App{};
  std::string Input{};
  std::string Text{};
  std::string URL{};
};
// Reads an action; a key of the wrong type fails.
[[nodiscard]] Result<Action> ActionFromJSON(const base::Json& j);

// What one action sends: the service address and its arguments (null for
// none).
struct Step {
  std::string uri;
  base::Json payload;
};

// The plan of `a`: a refusal is of kind ErrBadAction, "bad tv action: ...".
// "power_on" is no SSAP command and is refused here too; the caller wakes
// the television before it plans.
[[nodiscard]] Result<Step> Plan(const Action& a);

// The text with letters a to z and digits kept (lower-cased) and every
// other run of characters one hyphen, none at either end.
[[nodiscard]] std::string Slug(std::string_view text);
// The slug of `base` ("tv" when empty), else it with "-2", "-3", ... : the
// first that no television of `tvs` has.
[[nodiscard]] std::string FreeID(std::string_view base, const std::vector<TV>& tvs);

// Whether `host` (trimmed by the caller) is an IPv4 address, or one in the
// IPv4-mapped IPv6 form, in a private range: a pairing dials only those.
[[nodiscard]] bool IsPrivateIPv4(std::string_view host);

// ---- Wake-on-LAN ----

// The magic packet of one MAC address ("aa:bb:..", "aa-bb-..",
// "aabb.ccdd.eeff"): six 0xFF bytes, then the address sixteen times.
[[nodiscard]] Result<std::string> WakePacket(std::string_view mac);

// One network interface's IPv4 view.
struct Interface {
  std::string name;
  bool up = false;
  bool broadcast = false;
  bool loopback = false;
  struct Net {
    std::vector<uint8_t> ip;    // 4 bytes, or 16 (IPv4-mapped counts)
    std::vector<uint8_t> mask;  // as long as the address family's
  };
  std::vector<Net> nets;
};

// The machine's interfaces; empty when they cannot be listed.
[[nodiscard]] std::vector<Interface> SystemInterfaces();

// The IPv4 broadcast addresses ("a.b.c.d") of the interfaces that are up,
// can broadcast and are not loopback, in order, duplicates kept.
[[nodiscard]] std::vector<std::string> Broadcasts(const std::vector<Interface>& ifaces);

// Sends the packets to UDP port 9 of one broadcast address; the number of
// packets that left, or a failure when no socket could be opened.
using Sender = std::function<Result<int>(const std::string& address, const std::vector<std::string>& packets)>;

// A sender over IPv4 UDP sockets allowed to broadcast, to port `port`.
[[nodiscard]] Sender UDPSender(int port = 9);

// Sends the packet of every address in `macs` to every address of
// `broadcasts`; ErrNoMAC for no address, "bad mac %q" for a bad one
// (nothing sent), ErrNoInterface when no packet left.
[[nodiscard]] Result<> Wake(const std::vector<std::string>& macs, const std::vector<std::string>& broadcasts,
                            const Sender& send);

// ---- the store ----

// The televisions stored in one `tvs.json`. Writes of the process are
// ordered by one lock, so two pairings never drop each other's television.
class Store {
 public:
  explicit Store(std::string path) : path_(std::move(path)) {}

  // Every stored television, in pairing order; a missing file is none.
  [[nodiscard]] Result<std::vector<TV>> Load() const;
  // The television `id`, or none.
  [[nodiscard]] Result<std::optional<TV>> Get(std::string_view id) const;
  // Stores `tv`: a known host keeps its id (and its name when `tv` has
  // none); a new one gets a free id from its model and goes last.
  [[nodiscard]] Result<TV> Put(const TV& tv) const;
  // Keeps `pin` for television `id` when it has none yet; a pin already
  // held is never replaced here (only pairing replaces it).
  [[nodiscard]] Result<> LearnPin(std::string_view id, const std::string& pin) const;

  [[nodiscard]] const std::string& Path() const { return path_; }

 private:
  Result<> save(const std::vector<TV>& tvs) const;
  std::string path_;
};

}  // namespace qvl::tvremote
