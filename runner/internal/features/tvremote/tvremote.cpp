/*
 * Turns JSON requests and stored records into typed values, plans the command an action sends, and
 * keeps paired televisions in a JSON file. An action goes through ActionFromJSON and then Plan,
 * which checks its arguments and builds a Step without sending it. Waking is a separate path:
 * SystemInterfaces feeds Broadcasts, and Wake hands finished packets to a Sender such as the one
 * from UDPSender. The store holds no list in memory: each read loads the file again, and each
 * change loads, edits and saves the whole list under one process-wide mutex.
 */
#include "runner/internal/features/tvremote/tvremote.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <mutex>

#include "platform/base/files.hpp"
#include "platform/base/hwaddr.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"

namespace qvl::tvremote {

using base::Json;

// ---- records ----

Json ToJSON(const TV& tv) {
  // Ties each JSON key to a member pointer. TVFromJSON spells the same keys by hand, so a renamed
  // or added key must change in both places or stored values are lost on the next load and save.
  static constexpr auto kFields = base::JsonFields(
      base::Key("id", &TV::ID), base::Key("name", &TV::Name), base::Key("host", &TV::Host),
      base::OmitEmpty("model", &TV::Model), base::OmitEmpty("macs", &TV::MACs), base::Key("key", &TV::Key),
      base::OmitEmpty("pin", &TV::Pin));
  return base::EncodeFields(tv, kFields);
}

namespace {

// Leaves `out` as it was when the key is absent or null, so callers see the field's default. Only
// a value of another type is an error.
Result<> str(const Json& j, std::string_view key, std::string& out) {
  const Json* v = j.find(key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return Failf("{} is {}, not a string", key, v->type_name());
  out = v->as_string();
  return Ok();
}

}  // namespace

// Required fields are not enforced: an object with no keys gives a TV with every field empty. Keys
// it does not know are ignored, and so vanish from the file at the next save.
Result<TV> TVFromJSON(const Json& j) {
  if (!j.is_object()) return Failf("a tv is {}, not an object", j.type_name());
  TV tv;
  for (auto [key, out] : {std::pair{"id", &tv.ID}, {"name", &tv.Name}, {"host", &tv.Host}, {"model", &tv.Model},
                          {"key", &tv.Key}, {"pin", &tv.Pin}}) {
    if (auto ok = str(j, key, *out); !ok) return Fail(ok.error());
  }
  if (const Json* m = j.find("macs"); m != nullptr && !m->is_null()) {
    if (!m->is_array()) return Failf("macs is {}, not a list", m->type_name());
    for (const Json& mac : m->as_array()) {
      // One bad entry fails the whole record; the strings are not checked as MAC addresses until
      // WakePacket parses them.
      if (!mac.is_string()) return Failf("macs holds {}, not a string", mac.type_name());
      tv.MACs.push_back(mac.as_string());
    }
  }
  return tv;
}

// Checks types only. Whether the kind exists and has the arguments it needs is left to Plan, so a
// "mute" without its flag is read here and refused there.
Result<Action> ActionFromJSON(const Json& j) {
  if (!j.is_object()) return Failf("an action is {}, not an object", j.type_name());
  Action a;
  for (auto [key, out] : {std::pair{"kind", &a.Kind}, {"app", &a.App}, {"input", &a.Input}, {"text", &a.Text},
                          {"url", &a.URL}}) {
    if (auto ok = str(j, key, *out); !ok) return Fail(ok.error());
  }
  if (const Json* l = j.find("level"); l != nullptr && !l->is_null()) {
    // An unsigned value above INT64_MAX would not fit the int64_t of Level, so it is refused
    // before as_int reads it. The range 0 to 100 is Plan's concern.
    if (!l->is_integer() || (l->is_unsigned() && l->as_uint() > uint64_t{INT64_MAX})) {
      return Failf("level is {}, not an integer", l->type_name());
    }
    a.Level = l->as_int();
  }
  if (const Json* m = j.find("mute"); m != nullptr && !m->is_null()) {
    if (!m->is_bool()) return Failf("mute is {}, not a boolean", m->type_name());
    a.Mute = m->as_bool();
  }
  return a;
}

// ---- the plan ----

namespace {

// Passes the sentinel as the error's kind as well as its text, so callers can test with Is(error,
// ErrBadAction) instead of comparing messages.
Error badAction(std::string_view reason) {
  return Error(std::string(ErrBadAction.message) + ": " + std::string(reason), ErrBadAction);
}

// An absolute http or https address with a host, the scheme in any case.
bool webAddress(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  std::string scheme(url.substr(0, sep));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host = rest;
  if (!host.starts_with('[')) host = host.substr(0, host.find(':'));
  if (host.empty()) return false;
  // Covers the whole address, not just the host: spaces, control characters and DEL are refused
  // anywhere. Bytes from 0x80 up pass, because the cast to unsigned keeps them from comparing as
  // negative.
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

// Kinds match exactly, case included. Arguments that the chosen kind does not use are ignored, not
// refused.
Result<Step> Plan(const Action& a) {
  const std::string& k = a.Kind;
  if (k == "volume_up") return Step{"ssap://audio/volumeUp", Json()};
  if (k == "volume_down") return Step{"ssap://audio/volumeDown", Json()};
  if (k == "volume_set") {
    // The test for a missing level must come first, since the later tests dereference the
    // optional. Both 0 and 100 are accepted.
    if (!a.Level || *a.Level < 0 || *a.Level > 100) return Fail(badAction("volume_set needs level 0..100"));
    return Step{"ssap://audio/setVolume", Json::object({{"volume", *a.Level}})};
  }
  if (k == "mute") {
    if (!a.Mute) return Fail(badAction("mute needs mute true or false"));
    return Step{"ssap://audio/setMute", Json::object({{"mute", *a.Mute}})};
  }
  if (k == "play") return Step{"ssap://media.controls/play", Json()};
  if (k == "pause") return Step{"ssap://media.controls/pause", Json()};
  if (k == "input") {
    if (a.Input.empty()) return Fail(badAction("input needs input"));
    return Step{"ssap://tv/switchInput", Json::object({{"inputId", a.Input}})};
  }
  if (k == "launch") {
    if (a.App.empty()) return Fail(badAction("launch needs app"));
    return Step{"ssap://system.launcher/launch", Json::object({{"id", a.App}})};
  }
  if (k == "show") {
    if (!webAddress(a.URL)) return Fail(badAction("show needs an http or https url"));
    return Step{"ssap://system.launcher/open", Json::object({{"target", a.URL}})};
  }
  if (k == "toast") {
    // Trimming only decides whether there is text to show; the message is sent with its spaces
    // kept.
    if (base::TrimSpace(a.Text).empty()) return Fail(badAction("toast needs text"));
    return Step{"ssap://system.notifications/createToast", Json::object({{"message", a.Text}})};
  }
  if (k == "power_off") return Step{"ssap://system/turnOff", Json()};
  return Fail(badAction("unknown kind " + k));
}

// ---- ids ----

std::string Slug(std::string_view text) {
  std::string out;
  for (char raw : text) {
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, which bytes of UTF-8 text can be where char is signed.
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(raw)));
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    } else if (!out.empty() && out.back() != '-') {
      out.push_back('-');
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

std::string FreeID(std::string_view base, const std::vector<TV>& tvs) {
  std::string stem = Slug(base);
  if (stem.empty()) stem = "tv";
  const auto taken = [&](const std::string& id) {
    for (const TV& tv : tvs) {
      if (tv.ID == id) return true;
    }
    return false;
  };
  if (!taken(stem)) return stem;
  // Ends after at most tvs.size() + 1 candidates, since each television can take only one of them.
  // Gaps are filled: with "tv" and "tv-3" taken, the result is "tv-2".
  for (size_t n = 2;; ++n) {
    std::string id = stem + "-" + std::to_string(n);
    if (!taken(id)) return id;
  }
}

bool IsPrivateIPv4(std::string_view host) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string h(host);
  uint8_t b[16];
  uint8_t v4[4];
  if (::inet_pton(AF_INET, h.c_str(), v4) == 1) {
    // inet_pton takes only the dotted quad; nothing else reads as IPv4.
  } else if (::inet_pton(AF_INET6, h.c_str(), b) == 1) {
    // The first 12 bytes of an IPv4-mapped address, ::ffff:a.b.c.d. With this prefix the last four
    // bytes are judged like a plain IPv4 address; any other IPv6 address is refused.
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, kMapped, 12) != 0) return false;
    std::memcpy(v4, b + 12, 4);
  } else {
    return false;
  }
  // The mask keeps the high four bits of the second byte, so 172.16 to 172.31 match: 20 & 0xf0 is
  // 16, while 32 & 0xf0 is 32. Loopback and link-local addresses are not in these ranges.
  return v4[0] == 10 || (v4[0] == 172 && (v4[1] & 0xf0) == 16) || (v4[0] == 192 && v4[1] == 168);
}

// ---- Wake-on-LAN ----

Result<std::string> WakePacket(std::string_view mac) {
  auto hw = base::ParseHardwareAddr(mac, {.OneSeparator = true, .Dotted = true});
  if (!hw) return Failf("bad mac {}", base::Quote(mac));
  std::string packet(6, '\xff');
  // For a six-byte address the packet is 6 + 16 * 6 = 102 bytes.
  for (int i = 0; i < 16; ++i) packet.append(hw->begin(), hw->end());
  return packet;
}

std::vector<Interface> SystemInterfaces() {
  std::vector<Interface> out;
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  // getifaddrs lists an interface once per address, so entries are merged by name and the flags
  // come from the first one seen.
  for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // Looked up afresh for each entry, because push_back may move the elements of `out` and leave
    // an older pointer dangling.
    Interface* iface = nullptr;
    for (auto& have : out) {
      if (have.name == a->ifa_name) iface = &have;
    }
    if (iface == nullptr) {
      out.push_back(Interface{.name = a->ifa_name,
                              .up = (a->ifa_flags & IFF_UP) != 0,
                              .broadcast = (a->ifa_flags & IFF_BROADCAST) != 0,
                              .loopback = (a->ifa_flags & IFF_LOOPBACK) != 0,
                              .nets = {}});
      iface = &out.back();
    }
    // An entry without an address or mask adds no network, but its interface has already been
    // recorded above.
    if (a->ifa_addr == nullptr || a->ifa_netmask == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* ip = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      const auto* mask = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask);
      // The address is held in network byte order, so its bytes are copied in the order they are
      // written, a.b.c.d.
      const auto* ipb = reinterpret_cast<const uint8_t*>(&ip->sin_addr);
      const auto* mb = reinterpret_cast<const uint8_t*>(&mask->sin_addr);
      iface->nets.push_back({std::vector<uint8_t>(ipb, ipb + 4), std::vector<uint8_t>(mb, mb + 4)});
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* ip = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      const auto* mask = reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask);
      const auto* ipb = reinterpret_cast<const uint8_t*>(&ip->sin6_addr);
      const auto* mb = reinterpret_cast<const uint8_t*>(&mask->sin6_addr);
      iface->nets.push_back({std::vector<uint8_t>(ipb, ipb + 16), std::vector<uint8_t>(mb, mb + 16)});
    }
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<std::string> Broadcasts(const std::vector<Interface>& ifaces) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  std::vector<std::string> out;
  for (const Interface& iface : ifaces) {
    if (!iface.up || !iface.broadcast || iface.loopback) continue;
    for (const auto& net : iface.nets) {
      const uint8_t* ip = nullptr;
      if (net.ip.size() == 4) {
        ip = net.ip.data();
      } else if (net.ip.size() == 16 && std::memcmp(net.ip.data(), kMapped, 12) == 0) {
        ip = net.ip.data() + 12;
      }
      // Only an IPv4 network, with its 4-byte mask, has a broadcast address.
      if (ip == nullptr || net.mask.size() != 4) continue;
      std::string addr;
      for (int i = 0; i < 4; ++i) {
        if (i > 0) addr.push_back('.');
        addr += std::to_string(static_cast<uint8_t>(ip[i] | static_cast<uint8_t>(~net.mask[i])));
      }
      out.push_back(std::move(addr));
    }
  }
  return out;
}

Sender UDPSender(int port) {
  // Opens and closes a socket on each call, so the sender keeps nothing but the port and can be
  // copied freely.
  return [port](const std::string& address, const std::vector<std::string>& packets) -> Result<int> {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) return Failf("bad address {}", address);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Failf("socket: {}", std::strerror(errno));
    const int on = 1;
    // Broadcast permission is set before connect, which can refuse a broadcast address without it.
    // Connecting fixes the destination, so the sends below need no address.
    if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      // Saved before close, which may overwrite errno.
      const int e = errno;
      ::close(fd);
      return Failf("udp {}: {}", address, std::strerror(e));
    }
    int sent = 0;
    for (const std::string& p : packets) {
      // A packet that fails to leave is just not counted; the result may be 0 and still be a
      // success, which Wake then judges by its total.
      if (::send(fd, p.data(), p.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(p.size())) ++sent;
    }
    ::close(fd);
    return sent;
  };
}

Result<> Wake(const std::vector<std::string>& macs, const std::vector<std::string>& broadcasts, const Sender& send) {
  if (macs.empty()) return Fail(Error(ErrNoMAC));
  std::vector<std::string> packets;
  // Every packet is built before the first send, so one bad address in the list means nothing goes
  // out.
  for (const std::string& mac : macs) {
    auto p = WakePacket(mac);
    if (!p) return Fail(p.error());
    packets.push_back(std::move(*p));
  }
  int sent = 0;
  for (const std::string& addr : broadcasts) {
    auto n = send(addr, packets);
    // A failing address is passed over so the others still get the packets. The total decides: an
    // empty `broadcasts` ends in ErrNoInterface just as failed sends do.
    if (n) sent += *n;
  }
  if (sent == 0) return Fail(Error(ErrNoInterface));
  return Ok();
}

// ---- the store ----

namespace {
// Every write of a store file in this process, so two pairings that end
// together never each write a list without the other's television.
std::mutex g_write_mu;
// 8 MiB, the limit Load gives for reading the store file.
constexpr size_t kMaxFileBytes = size_t{8} << 20;
}  // namespace

// Takes no lock, because Put and LearnPin call it while holding g_write_mu, which is not
// recursive.
Result<std::vector<TV>> Store::Load() const {
  auto data = base::ReadFileLimit(path_, kMaxFileBytes);
  if (!data) {
    // Only a missing file counts as an empty store. Any other failure is returned, so that Put
    // stops instead of saving a new list over one it could not read.
    if (Is(data.error(), ErrNotExist)) return std::vector<TV>{};
    return Fail(data.error());
  }
  auto parsed = base::Unmarshal(*data);
  if (!parsed) return Fail(Wrap(parsed.error(), "tvs.json"));
  std::vector<TV> out;
  if (!parsed->is_object()) return Failf("tvs.json: the document is {}, not an object", parsed->type_name());
  const Json* list = parsed->find("tvs");
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) return Failf("tvs.json: tvs is {}, not a list", list->type_name());
  for (const Json& item : list->as_array()) {
    auto tv = TVFromJSON(item);
    if (!tv) return Fail(Wrap(tv.error(), "tvs.json"));
    out.push_back(std::move(*tv));
  }
  return out;
}

Result<std::optional<TV>> Store::Get(std::string_view id) const {
  auto tvs = Load();
  if (!tvs) return Fail(tvs.error());
  for (TV& tv : *tvs) {
    if (tv.ID == id) return std::optional<TV>(std::move(tv));
  }
  return std::optional<TV>();
}

Result<TV> Store::Put(const TV& tv) const {
  // Held from the load to the save. If it covered only the save, two calls could start from the
  // same list and the later write would drop the earlier change.
  std::lock_guard lock(g_write_mu);
  auto tvs = Load();
  if (!tvs) return Fail(tvs.error());
  TV stored = tv;
  bool found = false;
  for (TV& have : *tvs) {
    // Hosts are compared as plain text, so two spellings of one address are two televisions.
    if (have.Host != tv.Host) continue;
    stored.ID = have.ID;
    if (stored.Name.empty()) stored.Name = have.Name;
    // The new record replaces the old one whole: key, pin, model and MAC addresses come from `tv`
    // even when empty. Only the id, and a missing name, carry over.
    have = stored;
    found = true;
    break;
  }
  if (!found) {
    // Any id the caller set is overwritten. The id must be chosen under the lock, from the list
    // just loaded, to stay unique.
    stored.ID = FreeID(tv.Model, *tvs);
    tvs->push_back(stored);
  }
  if (auto w = save(*tvs); !w) return Fail(w.error());
  return stored;
}

Result<> Store::LearnPin(std::string_view id, const std::string& pin) const {
  // Returns before locking or reading, so an empty pin costs no file access.
  if (pin.empty()) return Ok();
  std::lock_guard lock(g_write_mu);
  auto tvs = Load();
  if (!tvs) return Fail(tvs.error());
  for (TV& tv : *tvs) {
    if (tv.ID != id) continue;
    if (!tv.Pin.empty()) return Ok();
    tv.Pin = pin;
    return save(*tvs);
  }
  // An unknown id is no error: nothing is written and the caller gets success.
  return Ok();
}

// Rewrites the complete file from `tvs`; callers must hold g_write_mu and pass the full list.
Result<> Store::save(const std::vector<TV>& tvs) const {
  Json list = Json::array();
  for (const TV& t : tvs) list.as_array().push_back(ToJSON(t));
  const std::string data = base::MarshalIndent(Json::object({{"tvs", std::move(list)}}));
  if (auto made = base::MkdirAll(base::Dir(path_), 0700); !made) return Fail(made.error());
  return base::WriteFileAtomic(path_, data, 0600);
}

}  // namespace qvl::tvremote
