/*
 * Checks the texts of the health views literally and the fleet collection over real HTTP on
 * loopback. Box supplies a fixed snapshot that tests alter in one or two places, so a changed line
 * points at the altered field. The fleet tests let Plane act as the control plane: they fill its
 * device list and health answers, call Fleet, then compare the order, the reasons and the paths
 * that were asked. Because whole lines are compared, any change of wording or spacing in the code
 * must be repeated here.
 */
#include "runner/internal/service/health/lines.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>

#include "platform/base/json.hpp"
#include "platform/net/test_support.hpp"

namespace qvl::health {
namespace {

// Sizes are built from 2^30 bytes, and that is the unit behind the printed "GB": 16 of these read
// "16.0 GB".
constexpr uint64_t kTestGiB = uint64_t{1} << 30;

Snapshot Box() {
  Snapshot s;
  s.Host = "box";
  s.OS = "linux";
  // 86400 + 3600 + 61 seconds, so every unit is present while only the day and the hour are shown.
  s.UptimeSeconds = 90061;
  // These fractions are exact in binary. 0.125 lies halfway between two printed values and comes
  // out as 0.12, which the expected lines rely on.
  s.Load = {.One = 0.5, .Five = 0.25, .Fifteen = 0.125, .Cores = 8};
  s.Memory = {.TotalBytes = 16 * kTestGiB, .AvailableBytes = 4 * kTestGiB, .UsedBytes = 12 * kTestGiB};
  // The data mount is deliberately second: FleetLines must find it by its role, not take the first
  // entry. Declared and Power stay unset, so Lines gives five lines.
  s.Mounts = {{"/", 100 * kTestGiB, 25 * kTestGiB, 75, "image",
               "место занято образом тома /var/lib/quorvel-crypt.img (60.0 GB); данные внутри него"},
              {"/srv/enc", 60 * kTestGiB, 30 * kTestGiB, 50, "data", ""}};
  return s;
}

TEST(Lines, OneMachine) {
  // Paths are padded to 10 characters, which is why "/" and "/srv/enc" are followed by different
  // numbers of spaces and the sizes line up.
  const std::vector<std::string> want = {
      "box (linux) · вверх 1 д 1 ч",
      "  нагрузка 0.50 / 0.25 / 0.12 на 8 ядрах",
      "  память 12.0 GB из 16.0 GB, свободно 4.0 GB",
      "  /          75.0 GB из 100.0 GB (75%) · место занято образом тома /var/lib/quorvel-crypt.img (60.0 GB); "
      "данные внутри него",
      "  /srv/enc   30.0 GB из 60.0 GB (50%) · здесь данные",
  };
  EXPECT_EQ(Lines(Box()), want);
}

TEST(Lines, NamesFromTheSystemAreShownNotObeyed) {
  // A mount point is named after the label of the drive plugged in: its
  // escape sequences reach the terminal as text, never as commands.
  Snapshot s = Box();
  s.Host = "box\x1b]0;owned\x07";
  s.Mounts = {{"/media/usb\x1b[2J", 60 * kTestGiB, 30 * kTestGiB, 50, "", ""}};
  // The literal is split because a hex escape takes every hex digit that follows: unsplit, "1A"
  // would become part of \x9b. The two bytes c2 9b are one control character in UTF-8, expected
  // below as \x9b.
  s.Declared = Declared{8, 0, 0, "host\r\xc2\x9b" "1A"};
  const std::vector<std::string> lines = Lines(s);
  // Host, load, memory, the single mount and the promise.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "box\\e]0;owned\\x07 (linux) · вверх 1 д 1 ч");
  EXPECT_EQ(lines[3], "  /media/usb\\e[2J 30.0 GB из 60.0 GB (50%)");
  EXPECT_NE(lines[4].find("(по host\\r\\x9b1A)"), std::string::npos) << lines[4];
}

TEST(Lines, LoadNotes) {
  struct Case {
    double one;
    int cores;
    std::string note;
  };
  // Both thresholds are inclusive: 16/8 is exactly 2 and 8/8 exactly 1, while 7.99/8 stays just
  // below. Zero cores must not cause a division, and zero load has no note.
  const Case cases[] = {
      {16.0, 8, " · очередь вдвое длиннее ядер, машина не успевает"},
      {8.0, 8, " · ядра заняты целиком"},
      {7.99, 8, ""},
      {16.0, 0, ""},
      {0, 8, ""},
  };
  for (const Case& c : cases) {
    Snapshot s = Box();
    s.Load.One = c.one;
    s.Load.Cores = c.cores;
    const std::string line = Lines(s)[1];
    EXPECT_EQ(line, fmt::format("  нагрузка {:.2f} / 0.25 / 0.12 на {} ядрах{}", c.one, c.cores, c.note));
  }
}

TEST(Lines, PromiseComparedWithWhatIsMeasured) {
  Snapshot s = Box();
  // Half the cores are there and the largest mount is 100 of 200, so both get a remark; memory
  // matches its promise and gets none.
  s.Declared = Declared{16, 16 * kTestGiB, 200 * kTestGiB, "Hetzner"};
  EXPECT_EQ(DeclaredLine(s),
            "16 ядер · намерено 50% обещанного, 16.0 GB памяти, 200.0 GB диска · намерено 50% обещанного (по Hetzner)");
  // Above 90 percent of the promise is delivered; 8 of 9 (89 percent) is not.
  s.Declared = Declared{8, 0, 0, ""};
  // Index 5 follows the three fixed lines and Box's two mounts.
  EXPECT_EQ(Lines(s)[5], "  обещано: 8 ядер");
  s.Declared = Declared{9, 0, 0, ""};
  EXPECT_EQ(DeclaredLine(s), "9 ядер · намерено 89% обещанного");
  s.Mounts.clear();
  s.Declared = Declared{0, 0, kTestGiB, ""};
  EXPECT_EQ(DeclaredLine(s), "1.0 GB диска") << "no mounts: nothing measured to compare";
}

TEST(Lines, Durations) {
  // The leftover minute is dropped once days are shown; 59 seconds round down to no minutes at
  // all.
  EXPECT_EQ(Duration(90061), "1 д 1 ч");
  EXPECT_EQ(Duration(3660), "1 ч 1 мин");
  EXPECT_EQ(Duration(59), "0 мин");
  EXPECT_EQ(Duration(0), "неизвестно");
  EXPECT_EQ(Duration(-5), "неизвестно");
}

TEST(Lines, PowerLines) {
  // The 10 minute timer is set but must not appear, because a process holds the machine awake.
  Power battery{false, Battery{40, false, 300, 88}, Thermal{"nominal", 0, 0},
                Sleep{10, 5, false, false, "coreaudiod, powerd"}};
  EXPECT_EQ(PowerLine(battery),
            "  питание: от батареи · батарея 40%, циклов 300, ёмкость 88% от заводской · тепло в норме · не спит: "
            "держит coreaudiod, powerd");
  // Zero cycles and zero health vanish from the battery part. The throttling remark uses the limit
  // of 70, and low power mode is added after the sleep remark rather than replacing it.
  Power hot{true, Battery{90, true, 0, 0}, Thermal{"throttled", 70, 0}, Sleep{0, 0, false, true, ""}};
  EXPECT_EQ(PowerLine(hot),
            "  питание: от сети · батарея 90%, заряжается · перегрев: процессор придержан до 70% · сама не засыпает · "
            "энергосбережение включено");
  // With an empty state the temperature alone is enough for a remark, 61.5 rounding to 62.
  // Disabled sleep hides the 15 minutes that the next case prints.
  Power warm{true, std::nullopt, Thermal{"", 0, 61.5}, Sleep{15, 0, true, false, ""}};
  EXPECT_EQ(PowerLine(warm), "  питание: от сети · самое горячее 62°C · сон запрещён");
  Power plain{true, std::nullopt, std::nullopt, Sleep{15, 0, false, false, ""}};
  EXPECT_EQ(PowerLine(plain), "  питание: от сети · засыпает через 15 мин");
}

// Reads the machine the test runs on, so only the shape is checked: keys, a non-zero memory size
// and the start of a line.
TEST(Local, JSONAndText) {
  std::ostringstream json, text;
  EXPECT_EQ(RunLocal(json, true), 0);
  auto doc = base::Unmarshal(json.str());
  ASSERT_TRUE(doc) << doc.error().Message();
  // The newline is added by RunLocal itself after the JSON text.
  EXPECT_TRUE(json.str().ends_with("}\n"));
  for (const char* key : {"at", "host", "os", "uptimeSeconds", "load", "memory", "mounts"}) {
    EXPECT_TRUE(doc->contains(key)) << key;
  }
  EXPECT_GT((*doc)["memory"]["totalBytes"].as_uint(), 0u);
  EXPECT_EQ(RunLocal(text, false), 0);
  EXPECT_NE(text.str().find("  нагрузка "), std::string::npos);
}

// The control plane played on loopback: the device list and each machine's
// proxied health route, with the bearer token checked on every request.
struct Plane {
  // Guards asked, which the handler fills while the test may be reading it.
  std::mutex mu;
  std::vector<std::string> asked;
  int list_status = 200;
  std::string devices;
  std::map<std::string, std::pair<int, std::string>> health;  // raw path -> status, body
  std::function<void(std::string_view path)> before;           // runs first, when set
  // Declared last, so it is built after the members its handler uses and destroyed before them.
  net::testing::TestServer server{[this](net::ResponseWriter& w, net::Request& r) {
    // Runs before the lock is taken, so a hook that sleeps does not keep the test from reading
    // asked.
    if (before) before(r.Path());
    std::lock_guard lock(mu);
    // Recorded before the token check, so refused requests are listed too.
    asked.push_back(r.RawPath());
    if (r.Header().Get("Authorization") != "Bearer tok") {
      w.WriteHeader(401);
      return;
    }
    if (r.Path() == "/api/nodes") {
      w.WriteHeader(list_status);
      (void)w.Write(devices);
      return;
    }
    // Looked up by the raw path, which keeps "%2F" apart from a real slash. A path without an
    // entry answers 404, and that is how a test plays a runner too old for this route.
    auto it = health.find(r.RawPath());
    if (it == health.end()) {
      w.WriteHeader(404);
      return;
    }
    w.WriteHeader(it->second.first);
    (void)w.Write(it->second.second);
  }};
};

TEST(Fleet, OrdersMachinesAndGivesReasons) {
  Plane plane;
  // Listed out of order and with one device per outcome. "d-old" gets no health entry below and
  // therefore answers 404.
  plane.devices = R"({"devices":[
    {"id":"d-b","name":"b","online":true},
    {"id":"d-a","name":"a","online":true},
    {"id":"d/x","name":"","online":true},
    {"id":"d-off","name":"off","online":false},
    {"id":"d-old","name":"old","online":true},
    {"id":"d-bad","name":"bad","online":true},
    {"id":"d-broken","name":"broken","online":true}]})";
  Snapshot a = Box();
  a.Mounts[1].Role = "data";
  plane.health["/api/nodes/d-a/proxy/machine/health"] = {200, MarshalSnapshot(a)};
  Snapshot b = Box();
  // Without mounts the fleet line has to fall back to "? 0%".
  b.Mounts = {};
  plane.health["/api/nodes/d-b/proxy/machine/health"] = {200, MarshalSnapshot(b)};
  plane.health["/api/nodes/d%2Fx/proxy/machine/health"] = {200, MarshalSnapshot(Box())};
  plane.health["/api/nodes/d-bad/proxy/machine/health"] = {502, "gateway"};
  // Status 200 with JSON that breaks off: the failure comes from decoding, not from the status.
  plane.health["/api/nodes/d-broken/proxy/machine/health"] = {200, "{\"load\":"};

  // The address ends in a slash here. Plane knows only exact paths, so Fleet has to strip it
  // before adding its own.
  auto machines = Fleet(Context::Background(), plane.server.URL("/"), "tok");
  ASSERT_TRUE(machines) << machines.error().Message();
  std::vector<std::string> names;
  for (const auto& m : *machines) names.push_back(m.Name.empty() ? "<" + m.ID + ">" : m.Name);
  // The unnamed machine sorts first because its name is empty, though its id is shown in the
  // lines; "b" comes before "bad" as its prefix.
  EXPECT_EQ(names, (std::vector<std::string>{"<d/x>", "a", "b", "bad", "broken", "off", "old"}));

  const std::vector<std::string> lines = FleetLines(*machines);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "d/x                    нагрузка 0.50/8 · память 12.0 GB из 16.0 GB · /srv/enc 50% · вверх 1 д 1 ч");
  EXPECT_EQ(lines[2], "b                      нагрузка 0.50/8 · память 12.0 GB из 16.0 GB · ? 0% · вверх 1 д 1 ч");
  EXPECT_EQ(lines[3], "bad                    молчит · машина ответила HTTP 502");
  // Only the start is compared, since the rest is the decoder's own message.
  EXPECT_TRUE(lines[4].starts_with("broken                 молчит · ")) << lines[4];
  EXPECT_EQ(lines[5], "off                    молчит · машина не на связи");
  EXPECT_EQ(lines[6], "old                    молчит · раннер на этой машине старее прибора: обнови Quorvel там");

  for (const std::string& p : plane.asked) EXPECT_EQ(p.find("d-off"), std::string::npos) << "offline machine asked";

  const base::Json json = MachinesJSON(*machines);
  ASSERT_EQ(json.size(), 7u);
  // The id is given as the control plane sent it; the escaped form is used only in the request
  // path.
  EXPECT_EQ(json[0]["id"].as_string(), "d/x");
  EXPECT_TRUE(json[0].contains("snapshot"));
  EXPECT_FALSE(json[0].contains("reason"));
  EXPECT_EQ(json[5]["reason"].as_string(), "машина не на связи");
  EXPECT_FALSE(json[5].contains("snapshot"));
}

TEST(Fleet, AViewCutShortStillListsEveryMachineWithItsReason) {
  struct Case {
    const char* name;
    bool deadline;
    std::string_view reason;
  };
  // The same fleet is run through both endings, which must differ only in the reason given.
  for (const Case& c : {Case{"interrupted", false, kNotAskedInterrupted}, Case{"time up", true, kNotAskedTimeUp}}) {
    Plane plane;
    plane.devices = R"({"devices":[
      {"id":"d-1","name":"first","online":true},
      {"id":"d-2","name":"second","online":true},
      {"id":"d-3","name":"third","online":false},
      {"id":"d-4","name":"fourth","online":true}]})";
    plane.health["/api/nodes/d-1/proxy/machine/health"] = {200, MarshalSnapshot(Box())};
    auto [parent, cancel] = WithCancel(Context::Background());
    // The context ends while the first machine answers: by a cancel, or by
    // a deadline that passes during the answer.
    std::pair<Context, std::function<void()>> limited =
        c.deadline ? WithTimeout(parent, std::chrono::milliseconds(800)) : std::make_pair(parent, std::function<void()>());
    // Waits for the first machine's request, so the device list has already arrived and d-1 is in
    // flight when the context ends. Ending it earlier would make the whole call fail instead.
    plane.before = [&](std::string_view path) {
      if (path != "/api/nodes/d-1/proxy/machine/health") return;
      if (c.deadline) {
        // Sleeps well past the 800 ms timeout, so the deadline has passed before d-1 can answer.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      } else {
        cancel();
      }
    };
    auto machines = Fleet(limited.first, plane.server.URL(""), "tok");
    // Empty in the interrupted case, where calling it would throw.
    if (limited.second) limited.second();
    ASSERT_TRUE(machines) << c.name << ": " << machines.error().Message();
    ASSERT_EQ(machines->size(), 4u) << c.name;
    std::map<std::string, std::string> reasons;
    // The first machine's reason is collected but not compared, because its request was under way
    // when the context ended.
    for (const auto& m : *machines) reasons[m.Name] = m.Reason;
    EXPECT_EQ(reasons["second"], c.reason) << c.name;
    EXPECT_EQ(reasons["fourth"], c.reason) << c.name;
    // An offline machine keeps its own reason even though it comes after the end.
    EXPECT_EQ(reasons["third"], "машина не на связи") << c.name;
    // In the deadline case the client gives up while the handler may still be asleep, so asked can
    // grow during this loop.
    std::lock_guard lock(plane.mu);
    for (const std::string& p : plane.asked) {
      EXPECT_EQ(p.find("d-2"), std::string::npos) << c.name << ": asked after the end";
      EXPECT_EQ(p.find("d-4"), std::string::npos) << c.name << ": asked after the end";
    }
  }
}

TEST(Fleet, DeviceListFailures) {
  Plane plane;
  // An object without a device list is an empty fleet, not an error, and is told in one line.
  plane.devices = "{}";
  auto none = Fleet(Context::Background(), plane.server.URL(""), "tok");
  ASSERT_TRUE(none);
  EXPECT_EQ(FleetLines(*none), std::vector<std::string>{"машин не найдено: облако не знает ни одной"});

  // Plane answers 401 to a wrong token, which must read as a refusal by the cloud and not as
  // silence.
  auto refused = Fleet(Context::Background(), plane.server.URL(""), "wrong");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "облако ответило HTTP 401");

  // Valid JSON of the wrong shape has to fail, unlike the empty object above.
  plane.devices = "[1,2]";
  EXPECT_FALSE(Fleet(Context::Background(), plane.server.URL(""), "tok"));

  // Expects nothing to listen on this port, so the connection itself fails and the error is
  // wrapped as no answer.
  auto gone = Fleet(Context::Background(), "http://127.0.0.1:9", "tok");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Message().starts_with("облако не ответило: ")) << gone.error().Message();
}

}  // namespace
}  // namespace qvl::health
