/*
 * Checks the planning, id, address, wake and store rules, mostly with tables of inputs and
 * expected results. Wake runs against a fake sender and Broadcasts against made-up interfaces, so
 * no packet leaves the machine and the results do not depend on its network. The store tests use
 * real files in temporary directories, because file modes, damaged content and concurrent writes
 * are part of what they check.
 */
#include "runner/internal/features/tvremote/tvremote.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::tvremote {
namespace {

using base::Json;

TEST(Plan, EveryKindOfTheTable) {
  // An empty `uri` selects the refusal branch of the loop, where `payload` is compared with the
  // error message instead of the JSON.
  struct Case {
    Action a;
    std::string uri;      // "" when refused
    std::string payload;  // JSON, "null" for none; or the refusal's text
  } cases[] = {
      {{.Kind = "volume_up"}, "ssap://audio/volumeUp", "null"},
      {{.Kind = "volume_down"}, "ssap://audio/volumeDown", "null"},
      {{.Kind = "volume_set", .Level = 0}, "ssap://audio/setVolume", R"({"volume":0})"},
      {{.Kind = "volume_set", .Level = 100}, "ssap://audio/setVolume", R"({"volume":100})"},
      {{.Kind = "volume_set", .Level = -1}, "", "bad tv action: volume_set needs level 0..100"},
      {{.Kind = "volume_set", .Level = 101}, "", "bad tv action: volume_set needs level 0..100"},
      {{.Kind = "volume_set"}, "", "bad tv action: volume_set needs level 0..100"},
      {{.Kind = "mute", .Mute = false}, "ssap://audio/setMute", R"({"mute":false})"},
      {{.Kind = "mute"}, "", "bad tv action: mute needs mute true or false"},
      {{.Kind = "play"}, "ssap://media.controls/play", "null"},
      {{.Kind = "pause"}, "ssap://media.controls/pause", "null"},
      {{.Kind = "input", .Input = "HDMI_1"}, "ssap://tv/switchInput", R"({"inputId":"HDMI_1"})"},
      {{.Kind = "input"}, "", "bad tv action: input needs input"},
      {{.Kind = "launch", .App = "netflix"}, "ssap://system.launcher/launch", R"({"id":"netflix"})"},
      {{.Kind = "launch"}, "", "bad tv action: launch needs app"},
      {{.Kind = "show", .URL = "HTTPS://Example.org/a?b"}, "ssap://system.launcher/open",
       R"({"target":"HTTPS://Example.org/a?b"})"},
      {{.Kind = "show", .URL = "ftp://example.org/"}, "", "bad tv action: show needs an http or https url"},
      {{.Kind = "show", .URL = "/relative/page"}, "", "bad tv action: show needs an http or https url"},
      {{.Kind = "show", .URL = "http:///nohost"}, "", "bad tv action: show needs an http or https url"},
      {{.Kind = "toast", .Text = "  hi  "}, "ssap://system.notifications/createToast", R"({"message":"  hi  "})"},
      {{.Kind = "toast", .Text = " \t "}, "", "bad tv action: toast needs text"},
      {{.Kind = "power_off"}, "ssap://system/turnOff", "null"},
      {{.Kind = ""}, "", "bad tv action: unknown kind "},
      {{.Kind = "Play"}, "", "bad tv action: unknown kind Play"},
  };
  for (const auto& c : cases) {
    auto got = Plan(c.a);
    if (c.uri.empty()) {
      // ASSERT, not EXPECT: the lines below read the error, which exists only when the plan
      // failed.
      ASSERT_FALSE(got) << c.a.Kind;
      EXPECT_EQ(got.error().Message(), c.payload);
      EXPECT_TRUE(Is(got.error(), ErrBadAction));
      continue;
    }
    ASSERT_TRUE(got) << c.a.Kind << ": " << got.error().Message();
    EXPECT_EQ(got->uri, c.uri);
    // Compared as marshalled text, which also tells a call without arguments, "null", from one
    // with an empty object.
    EXPECT_EQ(base::Marshal(got->payload), c.payload) << c.a.Kind;
  }
}

TEST(Action, DecodedWithAbsentApartFromZero) {
  // The key "other" shows that unknown keys are ignored.
  auto a = ActionFromJSON(*base::Unmarshal(R"({"kind":"mute","mute":false,"other":1})"));
  ASSERT_TRUE(a);
  // A false that was sent must stay distinct from an absent flag, since Plan refuses "mute" only
  // when the flag is absent.
  EXPECT_EQ(a->Mute, false);
  EXPECT_FALSE(a->Level);
  // A number in quotes is refused, not converted.
  EXPECT_FALSE(ActionFromJSON(*base::Unmarshal(R"({"kind":"volume_set","level":"3"})")));
}

TEST(Ids, SlugsAndFreeIds) {
  // The Cyrillic row gives an empty slug because none of its UTF-8 bytes is a kept character, and
  // leading separators are dropped.
  struct Case {
    std::string text, slug;
  } cases[] = {
      {"Model X-55", "model-x-55"}, {"--OLED  55\"C1--", "oled-55-c1"}, {"Телевизор", ""}, {"", ""}, {"a__b", "a-b"},
  };
  for (const auto& c : cases) EXPECT_EQ(Slug(c.text), c.slug) << c.text;
  // The first two ids force the counter on to 3. The third makes the fallback stem "tv" taken as
  // well, so a name with an empty slug ends as "tv-2".
  std::vector<TV> tvs = {{.ID = "model-x-55"}, {.ID = "model-x-55-2"}, {.ID = "tv"}};
  EXPECT_EQ(FreeID("Model X-55", tvs), "model-x-55-3");
  EXPECT_EQ(FreeID("Телевизор", tvs), "tv-2");
  EXPECT_EQ(FreeID("other", tvs), "other");
}

TEST(Hosts, OnlyPrivateIPv4IsDialled) {
  const std::map<std::string, bool> cases = {
      {"10.1.2.3", true},        {"172.20.0.9", true},      {"192.168.1.83", true},
      {"::ffff:192.168.1.9", true}, {"172.32.0.1", false},  {"8.8.8.8", false},
      {"tv.local", false},       {"fd00::1", false},        {"192.168.1.83:3001", false},
      {"", false},               {"010.1.2.3", false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(IsPrivateIPv4(host), want) << host;
}

TEST(Wake, PacketsOfEveryMacForm) {
  // The refused rows cover eight bytes, five bytes, mixed separators, digits that are not
  // hexadecimal, and an empty string.
  struct Case {
    std::string mac;
    bool ok;
  } cases[] = {
      {"a8:23:fe:01:02:0F", true}, {"a8-23-fe-01-02-0f", true}, {"a823.fe01.020f", true},
      {"a8:23:fe:01:02:03:04:05", false}, {"a8:23:fe:01:02", false}, {"a8:23-fe:01:02:0f", false},
      {"zz:23:fe:01:02:0f", false}, {"", false},
  };
  for (const auto& c : cases) {
    auto p = WakePacket(c.mac);
    ASSERT_EQ(p.has_value(), c.ok) << c.mac;
    if (!c.ok) {
      EXPECT_EQ(p.error().Message(), "bad mac " + base::Quote(c.mac));
      continue;
    }
    ASSERT_EQ(p->size(), 102u);
    EXPECT_EQ(p->substr(0, 6), std::string(6, '\xff'));
    // Sixteen copies of the address from offset 6 to 101. The accepted spellings differ in
    // separators and letter case, yet must all give these same bytes.
    for (size_t i = 6; i < 102; i += 6) EXPECT_EQ(p->substr(i, 6), "\xa8\x23\xfe\x01\x02\x0f") << c.mac;
  }
}

// Despite its name it accepts any lengths; the tests also use it for 16-byte networks.
Interface::Net V4(std::vector<uint8_t> ip, std::vector<uint8_t> mask) { return {std::move(ip), std::move(mask)}; }

TEST(Wake, BroadcastsOfTheUsableInterfaces) {
  std::vector<uint8_t> mapped(16, 0);
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 10, mapped[13] = 0, mapped[14] = 5, mapped[15] = 1;
  // "lo", "down0" and "ptp0" each fail exactly one of the three flag tests. "v6only" passes them
  // all but has no IPv4 network, and "eth0" mixes usable networks with an IPv6 one that must be
  // skipped.
  const std::vector<Interface> ifaces = {
      {"lo", true, true, true, {V4({127, 0, 0, 1}, {255, 0, 0, 0})}},
      {"eth0", true, true, false,
       {V4({192, 168, 1, 20}, {255, 255, 255, 0}), V4(std::vector<uint8_t>(16, 0xfd), std::vector<uint8_t>(16, 0xff)),
        V4(mapped, {255, 255, 0, 0})}},
      {"down0", false, true, false, {V4({10, 9, 9, 9}, {255, 0, 0, 0})}},
      {"ptp0", true, false, false, {V4({10, 8, 8, 8}, {255, 0, 0, 0})}},
      {"v6only", true, true, false, {V4(std::vector<uint8_t>(16, 0xfe), std::vector<uint8_t>(16, 0xff))}},
  };
  EXPECT_EQ(Broadcasts(ifaces), (std::vector<std::string>{"192.168.1.255", "10.0.255.255"}));
  EXPECT_TRUE(Broadcasts({ifaces[0], ifaces[4]}).empty());
}

TEST(Wake, EveryPacketToEveryBroadcast) {
  std::vector<std::pair<std::string, size_t>> sent;
  // Stands in for the network: it records the address and packet count of each call that succeeds,
  // and fails for the address "bad".
  Sender send = [&](const std::string& addr, const std::vector<std::string>& packets) -> Result<int> {
    if (addr == "bad") return Fail(Error("no socket"));
    sent.emplace_back(addr, packets.size());
    return static_cast<int>(packets.size());
  };
  // The failing address sits in the middle, so the record for the last one shows that Wake carries
  // on after a failure. Two MAC addresses make two packets per call.
  ASSERT_TRUE(Wake({"a8:23:fe:01:02:0f", "a8-23-fe-01-02-10"}, {"192.168.1.255", "bad", "10.0.255.255"}, send));
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, size_t>>{{"192.168.1.255", 2}, {"10.0.255.255", 2}}));
  sent.clear();
  auto none = Wake({}, {"192.168.1.255"}, send);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNoMAC));
  // The bad address comes second, so the empty `sent` below proves that no packet goes out before
  // all of them are built.
  auto bad = Wake({"a8:23:fe:01:02:0f", "nope"}, {"192.168.1.255"}, send);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "bad mac \"nope\"");
  EXPECT_TRUE(sent.empty());
  auto nowhere = Wake({"a8:23:fe:01:02:0f"}, {"bad"}, send);
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(Is(nowhere.error(), ErrNoInterface));
  // With no broadcast address the sender is never called, yet the error is the same as when every
  // send fails.
  EXPECT_TRUE(Is(Wake({"a8:23:fe:01:02:0f"}, {}, send).error(), ErrNoInterface));
}

TEST(Store, PutKeepsIdsOfKnownHostsAndWritesTheSecretFilePrivately) {
  testutil::TempDir dir;
  // The "tv" directory does not exist yet, so the first Put has to create it; its mode is checked
  // further down.
  Store store(base::Join(dir.path(), "tv", "tvs.json"));
  auto none = store.Load();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto a = store.Put({.Name = "Living", .Host = "192.168.1.83", .Model = "Model X-55", .MACs = {"m1"}, .Key = "k1",
                      .Pin = "p1"});
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->ID, "model-x-55");
  // Same model on another host: a new television, so its id gets the suffix.
  auto b = store.Put({.Name = "Bedroom", .Host = "192.168.1.84", .Model = "Model X-55", .Key = "k2"});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->ID, "model-x-55-2");
  // A second pairing of the first host with a new model and no name. The id stays "model-x-55"
  // although the model would now give "model-x-56", and the name is inherited.
  auto again = store.Put({.Name = "", .Host = "192.168.1.83", .Model = "Model X-56", .Key = "k3"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, "model-x-55");
  EXPECT_EQ(again->Name, "Living");
  auto tvs = store.Load();
  ASSERT_TRUE(tvs);
  ASSERT_EQ(tvs->size(), 2u);
  EXPECT_EQ((*tvs)[0].Key, "k3");
  // The list "m1" from the first pairing is gone, because a new pairing replaces everything but
  // the id and an omitted name.
  EXPECT_TRUE((*tvs)[0].MACs.empty());
  EXPECT_EQ((*tvs)[1].ID, "model-x-55-2");
  auto got = store.Get("model-x-55-2");
  // Two layers to check: the outer result says whether the file could be read, the inner optional
  // whether the id was found.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Name, "Bedroom");
  EXPECT_FALSE(*store.Get("nope"));
  auto text = base::ReadFile(store.Path());
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("{\n  \"tvs\": [")) << *text;
  EXPECT_FALSE(text->ends_with("\n"));
  struct stat st{};
  ASSERT_EQ(::stat(store.Path().c_str(), &st), 0);
  // Group and others must have no access at all, as the file holds the client keys.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(base::Dir(store.Path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A pin is learnt only where none is held.
  ASSERT_TRUE(store.LearnPin("model-x-55-2", "p2"));
  // The second call also succeeds; it leaves the held pin alone instead of reporting an error.
  ASSERT_TRUE(store.LearnPin("model-x-55-2", "p3"));
  EXPECT_EQ((*store.Get("model-x-55-2"))->Pin, "p2");
  // A damaged file is reported, never replaced.
  ASSERT_TRUE(base::WriteFileAtomic(store.Path(), "{\"tvs\": 5}"));
  EXPECT_FALSE(store.Load());
  // Put loads before it writes, so the load error stops it and the file keeps its content, as the
  // last check confirms.
  EXPECT_FALSE(store.Put({.Host = "10.0.0.2"}));
  EXPECT_EQ(*base::ReadFile(store.Path()), "{\"tvs\": 5}");
}

// Guards the lock around load and save. Without it, two threads could start from the same list and
// one television would be missing at the end.
TEST(Store, ConcurrentPairingsKeepEveryTelevision) {
  testutil::TempDir dir;
  const std::string path = base::Join(dir.path(), "tvs.json");
  {
    // Each jthread joins when the vector is destroyed at the end of the block, so all eight writes
    // are finished before the list is loaded below.
    std::vector<std::jthread> pairings;
    for (int i = 0; i < 8; ++i) {
      // Each pairing holds a store of its own, as each request does.
      pairings.emplace_back([&path, i] { ASSERT_TRUE(Store(path).Put({.Host = "10.0.0." + std::to_string(i)})); });
    }
  }
  auto tvs = Store(path).Load();
  ASSERT_TRUE(tvs);
  EXPECT_EQ(tvs->size(), 8u);
}

}  // namespace
}  // namespace qvl::tvremote
