/*
 * Gathers the state of a machine into a Snapshot and converts it to and from JSON. Read drives the
 * work: it gets raw text from system commands on macOS or from /proc and /sys on Linux, and hands
 * it to parsers that fill in load, memory, uptime and power. A source that can't be read leaves
 * zeros or an empty optional, so the rest of the snapshot still comes through. Commands and file
 * system queries are passed in as functions to the Darwin readers and ReadMounts, which lets them
 * run on canned answers. ReadMounts must run before Describe, which completes the roles it left
 * empty.
 */
#include "runner/internal/service/health/snapshot.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/base/cpus.hpp"
#include "platform/base/files.hpp"
#include "platform/base/hostname.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "platform/base/unmarshal_as.hpp"
#include "platform/homedir/homedir.hpp"
#include "platform/proc/proc.hpp"

namespace qvl::health {
namespace {

using base::Json;

// Files other programs write are read with a bound: /proc and /sys files
// are small, and a declared.json of more than this is not a person's note.
constexpr size_t kMaxSmallFile = size_t{1} << 20;

constexpr uint64_t kImageThreshold = uint64_t{50} << 30;  // 50 GiB
constexpr std::string_view kImagePath = "/var/lib/quorvel-crypt.img";

std::optional<uint64_t> ParseDecimalUint(std::string_view s) {
  auto v = base::ParseUint(s, 10, 64);
  if (!v) return std::nullopt;
  return *v;
}

std::optional<int64_t> ParseDecimalInt(std::string_view s) {
  auto v = base::ParseInt(s, 10, 64);
  if (!v) return std::nullopt;
  return *v;
}

// Asking for 32 bits makes larger numbers fail to parse, so the cast to int loses nothing.
std::optional<int> ParseSmallInt(std::string_view s) {
  auto v = base::ParseInt(s, 10, 32);
  if (!v) return std::nullopt;
  return static_cast<int>(*v);
}

// One unreadable figure becomes 0 without costing ParseLoadavg the other two.
double FloatOrZero(std::string_view s) {
  auto v = base::ParseFloat(s);
  return v ? *v : 0.0;
}

// Treats cut as a set of characters, not as a word. The result is a view into s, so the text
// behind s must outlive it.
std::string_view TrimChars(std::string_view s, std::string_view cut) {
  while (!s.empty() && cut.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && cut.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::string_view TrimRightChars(std::string_view s, std::string_view cut) {
  while (!s.empty() && cut.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// A file that can't be read gives the same empty text as an empty one; the parsers answer that
// with zeros, and the number helpers with nullopt.
std::string ReadSmall(const std::string& path) {
  auto data = base::ReadFileLimit(path, kMaxSmallFile);
  return data ? *data : std::string();
}

// A mount's path without a trailing "/" followed by "/": the prefix of
// every path inside it ("/" for the root).
std::string InsidePrefix(std::string_view mount_path) {
  // Taking off the slash first keeps "/" from becoming "//". The slash added back keeps "/data"
  // from matching "/database".
  return std::string(base::TrimSuffix(mount_path, "/")) + "/";
}

}  // namespace

// ---- JSON: one list of members per record, for writing it and for reading
// it back (the fleet view decodes other machines) ----

constexpr auto kLoadFields = base::JsonFields(base::Key("one", &Load::One), base::Key("five", &Load::Five),
                                              base::Key("fifteen", &Load::Fifteen), base::Key("cores", &Load::Cores));
Json ToJSON(const Load& x) { return base::EncodeFields(x, kLoadFields); }
Result<> FromJSON(const Json& v, Load& x) { return base::DecodeFields(v, x, "Load", kLoadFields); }

// A machine without swap has no swap keys in its JSON, while the three memory figures are written
// even when they are 0.
constexpr auto kMemoryFields = base::JsonFields(
    base::Key("totalBytes", &Memory::TotalBytes), base::Key("availableBytes", &Memory::AvailableBytes),
    base::Key("usedBytes", &Memory::UsedBytes), base::OmitEmpty("swapTotalBytes", &Memory::SwapTotalBytes),
    base::OmitEmpty("swapUsedBytes", &Memory::SwapUsedBytes));
Json ToJSON(const Memory& x) { return base::EncodeFields(x, kMemoryFields); }
Result<> FromJSON(const Json& v, Memory& x) { return base::DecodeFields(v, x, "Memory", kMemoryFields); }

constexpr auto kMountFields =
    base::JsonFields(base::Key("path", &Mount::Path), base::Key("totalBytes", &Mount::TotalBytes),
                     base::Key("freeBytes", &Mount::FreeBytes), base::Key("usedPct", &Mount::UsedPct),
                     base::Key("role", &Mount::Role), base::OmitEmpty("note", &Mount::Note));
Json ToJSON(const Mount& x) { return base::EncodeFields(x, kMountFields); }
Result<> FromJSON(const Json& v, Mount& x) { return base::DecodeFields(v, x, "Mount", kMountFields); }

constexpr auto kDeclaredFields =
    base::JsonFields(base::OmitEmpty("cores", &Declared::Cores), base::OmitEmpty("memoryBytes", &Declared::MemoryBytes),
                     base::OmitEmpty("diskBytes", &Declared::DiskBytes), base::OmitEmpty("source", &Declared::Source));
Json ToJSON(const Declared& x) { return base::EncodeFields(x, kDeclaredFields); }
Result<> FromJSON(const Json& v, Declared& x) { return base::DecodeFields(v, x, "Declared", kDeclaredFields); }

constexpr auto kBatteryFields = base::JsonFields(
    base::Key("percent", &Battery::Percent), base::Key("charging", &Battery::Charging),
    base::OmitEmpty("cycleCount", &Battery::CycleCount), base::OmitEmpty("healthPct", &Battery::HealthPct));
Json ToJSON(const Battery& x) { return base::EncodeFields(x, kBatteryFields); }
Result<> FromJSON(const Json& v, Battery& x) { return base::DecodeFields(v, x, "Battery", kBatteryFields); }

constexpr auto kThermalFields = base::JsonFields(base::OmitEmpty("state", &Thermal::State),
                                                 base::OmitEmpty("speedLimitPct", &Thermal::SpeedLimitPct),
                                                 base::OmitEmpty("hottestC", &Thermal::HottestC));
Json ToJSON(const Thermal& x) { return base::EncodeFields(x, kThermalFields); }
Result<> FromJSON(const Json& v, Thermal& x) { return base::DecodeFields(v, x, "Thermal", kThermalFields); }

constexpr auto kSleepFields = base::JsonFields(
    base::Key("systemMinutes", &Sleep::SystemMinutes), base::Key("displayMinutes", &Sleep::DisplayMinutes),
    base::OmitEmpty("disabled", &Sleep::Disabled), base::OmitEmpty("lowPowerMode", &Sleep::LowPowerMode),
    base::OmitEmpty("preventedBy", &Sleep::PreventedBy));
Json ToJSON(const Sleep& x) { return base::EncodeFields(x, kSleepFields); }
Result<> FromJSON(const Json& v, Sleep& x) { return base::DecodeFields(v, x, "Sleep", kSleepFields); }

constexpr auto kPowerFields =
    base::JsonFields(base::Key("onAC", &Power::OnAC), base::OmitEmpty("battery", &Power::Battery),
                     base::OmitEmpty("thermal", &Power::Thermal), base::OmitEmpty("sleep", &Power::Sleep));
Json ToJSON(const Power& x) { return base::EncodeFields(x, kPowerFields); }
Result<> FromJSON(const Json& v, Power& x) { return base::DecodeFields(v, x, "Power", kPowerFields); }

// Snapshot nests the records above, so a change to one of their key names also changes the JSON of
// the whole snapshot.
constexpr auto kSnapshotFields =
    base::JsonFields(base::Key("at", &Snapshot::At), base::Key("host", &Snapshot::Host), base::Key("os", &Snapshot::OS),
                     base::Key("uptimeSeconds", &Snapshot::UptimeSeconds), base::Key("load", &Snapshot::Load),
                     base::Key("memory", &Snapshot::Memory), base::Key("mounts", &Snapshot::Mounts),
                     base::OmitEmpty("declared", &Snapshot::Declared), base::OmitEmpty("power", &Snapshot::Power));
Json ToJSON(const Snapshot& x) { return base::EncodeFields(x, kSnapshotFields); }
Result<> FromJSON(const Json& v, Snapshot& x) { return base::DecodeFields(v, x, "Snapshot", kSnapshotFields); }

Result<Snapshot> ParseSnapshot(std::string_view json) {
  return base::UnmarshalAs<Snapshot>(json);
}

std::string MarshalSnapshot(const Snapshot& s) {
  return base::Marshal(ToJSON(s), base::MarshalOptions{.escape_html = true, .indent = 2});
}

// ---- parsers ----

Load ParseLoadavg(std::string_view text) {
  Load l;
  const std::vector<std::string> f = base::Fields(text);
  if (f.size() < 3) return l;
  l.One = FloatOrZero(f[0]);
  l.Five = FloatOrZero(f[1]);
  l.Fifteen = FloatOrZero(f[2]);
  return l;
}

// The macOS text wraps the figures in braces, as in "{ 1.52 1.40 1.33 }". Blanking the braces
// leaves three plain words that ParseLoadavg can read.
Load ParseDarwinLoad(std::string_view text) {
  std::string t(text);
  std::replace(t.begin(), t.end(), '{', ' ');
  std::replace(t.begin(), t.end(), '}', ' ');
  return ParseLoadavg(t);
}

Memory ParseVMStat(std::string_view text, uint64_t total) {
  // The fallback when the header names no usable page size. Machines differ here, and a wrong size
  // would scale the available memory by the same factor.
  uint64_t page = 4096;
  if (size_t at = text.find("page size of "); at != std::string_view::npos) {
    // 13 is the length of "page size of ", so the first word after it is the number.
    const std::vector<std::string> f = base::Fields(text.substr(at + 13));
    if (!f.empty()) {
      if (auto v = ParseDecimalUint(f[0]); v && *v != 0) page = *v;
    }
  }
  std::map<std::string, uint64_t, std::less<>> values;
  for (const std::string& line : base::Split(text, "\n")) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = base::TrimSpace(std::string_view(line).substr(0, colon));
    const std::string rest = base::TrimSpace(std::string_view(line).substr(colon + 1));
    // Counts end in a full stop, as in "Pages free: 12345.", which has to go before parsing. The
    // header line has a colon too, but its text is no number and drops out here.
    if (auto v = ParseDecimalUint(TrimChars(rest, "."))) values[key] = *v;
  }
  auto get = [&](std::string_view k) -> uint64_t {
    auto it = values.find(k);
    return it == values.end() ? 0 : it->second;
  };
  // These four kinds of page are counted as available; a kind missing from the text adds 0.
  const uint64_t pages = get("Pages free") + get("Pages inactive") + get("Pages purgeable") + get("Pages speculative");
  Memory m;
  m.TotalBytes = total;
  // 65536 pages of 16384 bytes are 1 GiB, which leaves 7 GiB used of a total of 8 GiB. The cap
  // keeps available memory within the total, and with a total of 0 both figures come out as 0.
  m.AvailableBytes = std::min(page * pages, total);
  m.UsedBytes = m.AvailableBytes < total ? total - m.AvailableBytes : 0;
  return m;
}

namespace {

// Finds "name = " and reads the word after it as a number with a binary unit: "used = 1024.50M"
// gives 1024.5 * 1048576 = 1074266112 bytes. A missing, negative or unreadable figure gives 0.
uint64_t SwapField(std::string_view text, std::string_view name) {
  const std::string marker = std::string(name) + " = ";
  const size_t at = text.find(marker);
  if (at == std::string_view::npos) return 0;
  const std::vector<std::string> f = base::Fields(text.substr(at + marker.size()));
  if (f.empty()) return 0;
  const std::string& word = f[0];
  double mult = 1;
  switch (word.back()) {
    case 'K': mult = 1024.0; break;
    case 'M': mult = 1048576.0; break;
    case 'G': mult = 1073741824.0; break;
    case 'T': mult = 1099511627776.0; break;
    default: break;
  }
  auto v = base::ParseFloat(TrimRightChars(word, "KMGTB"));
  if (!v || *v < 0 || !std::isfinite(*v)) return 0;
  const double bytes = *v * mult;
  // Converting a double too large for uint64_t is undefined behaviour. This bound lies just under
  // 2^64, about 1.845e19.
  if (bytes >= 1.8e19) return 0;
  return static_cast<uint64_t>(bytes);
}

}  // namespace

std::pair<uint64_t, uint64_t> ParseSwapUsage(std::string_view text) {
  return {SwapField(text, "total"), SwapField(text, "used")};
}

// Returns the seconds since boot, not the boot time: "sec = 1000" read at 4600 gives 3600. The
// first "sec = " is the one wanted, because "usec = " comes later in the text. A missing,
// unreadable or future boot time gives 0.
int64_t ParseBoottime(std::string_view text, base::Time now) {
  const size_t at = text.find("sec = ");
  if (at == std::string_view::npos) return 0;
  std::string_view rest = text.substr(at + 6);
  // Without a comma, find returns npos and the rest of the text is kept; the trimming of " }"
  // below then removes the closing brace.
  rest = rest.substr(0, rest.find(','));
  const std::string trimmed = base::TrimSpace(rest);
  auto boot = ParseDecimalInt(TrimRightChars(trimmed, " }"));
  if (!boot || *boot < 1) return 0;
  const int64_t now_s = now.Unix();
  if (*boot > now_s) return 0;
  return now_s - *boot;
}

// Returns whether mains power is named anywhere in the text, and the first internal battery with a
// readable percentage. A machine without a battery gets nullopt for the second part.
std::pair<bool, std::optional<Battery>> ParsePmsetBatt(std::string_view text) {
  const bool on_ac = base::Contains(text, "AC Power");
  for (const std::string& line : base::Split(text, "\n")) {
    if (!base::Contains(line, "InternalBattery")) continue;
    const size_t pct = line.find('%');
    if (pct == std::string::npos) continue;
    const std::vector<std::string> before = base::Fields(std::string_view(line).substr(0, pct));
    if (before.empty()) continue;
    // In "-InternalBattery-0 (id=1) 85%; charging; 1:05 remaining" the last word before the
    // percent sign is "85", and the state is the text between the next two semicolons.
    auto percent = ParseSmallInt(before.back());
    if (!percent) continue;
    std::string_view after = std::string_view(line).substr(pct + 1);
    if (!after.empty() && after.front() == ';') after.remove_prefix(1);
    after = after.substr(0, after.find(';'));
    const std::string state = base::TrimSpace(after);
    Battery b;
    b.Percent = *percent;
    // Compared as a whole word, since a search for "charging" would also match "discharging".
    b.Charging = state == "charging" || state == "finishing charge";
    return {on_ac, b};
  }
  return {on_ac, std::nullopt};
}

// Reads lines of the form "CycleCount" = 212, with the key in quotes, and returns the cycle count
// and the health in percent. A 0 in either place means that the figure was not found.
std::pair<int, int> ParseIORegBattery(std::string_view text) {
  std::map<std::string, int64_t, std::less<>> values;
  for (const std::string& raw : base::Split(text, "\n")) {
    const std::string line = base::TrimSpace(raw);
    const size_t eq = line.find(" = ");
    if (eq == std::string::npos || line.empty() || line.front() != '"') continue;
    const std::string key(TrimChars(std::string_view(line).substr(0, eq), "\""));
    auto v = ParseDecimalInt(base::TrimSpace(std::string_view(line).substr(eq + 3)));
    if (!v) continue;
    values.emplace(key, *v);  // the first occurrence wins
  }
  auto get = [&](std::string_view k) -> int64_t {
    auto it = values.find(k);
    return it == values.end() ? 0 : it->second;
  };
  const int64_t cycles = get("CycleCount");
  int64_t full = get("AppleRawMaxCapacity");
  // A MaxCapacity of 100 or less is a percentage, not a capacity.
  if (full == 0 && get("MaxCapacity") > 100) full = get("MaxCapacity");
  const int64_t design = get("DesignCapacity");
  int64_t health = 0;
  // Whole-number division rounds down: 4500 of 5000 is 90. A battery above its design capacity,
  // say 5200 of 5000, is held at 100. Testing design first also prevents a division by zero.
  if (design >= 1 && full >= 1) health = std::min<int64_t>(full * 100 / design, 100);
  // The clamp keeps a count outside the range of int from being mangled by the cast.
  return {static_cast<int>(std::clamp<int64_t>(cycles, INT32_MIN, INT32_MAX)), static_cast<int>(health)};
}

// A speed limit line takes precedence over the sentence checked at the end: "CPU_Speed_Limit = 75"
// gives "throttled" with 75. If neither is found the thermal state is unknown, and the result is
// nullopt and not "nominal".
std::optional<Thermal> ParsePmsetTherm(std::string_view text) {
  for (const std::string& line : base::Split(text, "\n")) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (base::TrimSpace(std::string_view(line).substr(0, eq)) != "CPU_Speed_Limit") continue;
    auto v = ParseSmallInt(base::TrimSpace(std::string_view(line).substr(eq + 1)));
    if (!v || *v <= 0) continue;
    Thermal t;
    t.State = *v >= 100 ? "nominal" : "throttled";
    t.SpeedLimitPct = *v;
    return t;
  }
  if (base::Contains(text, "No thermal warning level has been recorded")) return Thermal{"nominal", 0, 0};
  return std::nullopt;
}

std::optional<Sleep> ParsePmsetSettings(std::string_view text) {
  Sleep s;
  // Tracks whether a known setting was seen, because the values can't tell: "sleep 0" is a real
  // setting and must still return a Sleep.
  bool any = false;
  for (const std::string& line : base::Split(text, "\n")) {
    const std::vector<std::string> w = base::Fields(line);
    if (w.size() < 2) continue;
    // Headings and settings without a number in second place drop out here.
    auto n = ParseSmallInt(w[1]);
    if (!n) continue;
    if (w[0] == "sleep") {
      any = true;
      s.SystemMinutes = *n;
      constexpr std::string_view kBy = "sleep prevented by ";
      if (size_t at = line.find(kBy); at != std::string::npos) {
        // "sleep 1 (sleep prevented by powerd, caffeinate)" gives "powerd, caffeinate": the text
        // up to the end of the line, less the closing bracket.
        std::string by = base::TrimSpace(std::string_view(line).substr(at + kBy.size()));
        s.PreventedBy = base::TrimSpace(base::TrimSuffix(by, ")"));
      }
    } else if (w[0] == "displaysleep") {
      any = true;
      s.DisplayMinutes = *n;
    } else if (w[0] == "lowpowermode") {
      any = true;
      s.LowPowerMode = *n == 1;
    } else if (w[0] == "SleepDisabled") {
      any = true;
      s.Disabled = *n == 1;
    }
  }
  if (!any) return std::nullopt;
  return s;
}

// Combines the output of four commands, where empty text stands for one that gave nothing. When
// all four are blank the answer is nullopt, which keeps "power unknown" apart from a machine that
// runs on mains.
std::optional<Power> DarwinPower(std::string_view batt, std::string_view ioreg, std::string_view therm,
                                 std::string_view settings) {
  if (base::TrimSpace(std::string(batt) + std::string(ioreg) + std::string(therm) + std::string(settings)).empty()) {
    return std::nullopt;
  }
  Power p;
  // Mains is assumed unless the battery text is there to say otherwise.
  p.OnAC = true;
  if (!base::TrimSpace(batt).empty()) {
    auto [ac, b] = ParsePmsetBatt(batt);
    p.OnAC = ac;
    p.Battery = b;
  }
  // Cycle count and health have no place to go without a battery, so the ioreg text is parsed just
  // when the first command reported one.
  if (p.Battery) {
    auto [cycles, health] = ParseIORegBattery(ioreg);
    p.Battery->CycleCount = cycles;
    p.Battery->HealthPct = health;
  }
  p.Thermal = ParsePmsetTherm(therm);
  p.Sleep = ParsePmsetSettings(settings);
  return p;
}

Memory ParseMeminfo(std::string_view text) {
  std::map<std::string, uint64_t, std::less<>> kb;
  for (const std::string& line : base::Split(text, "\n")) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::vector<std::string> f = base::Fields(std::string_view(line).substr(colon + 1));
    if (f.empty()) continue;
    // The kernel gives kilobytes. Below 2^53 the later multiplication by 1024 stays under 2^63 and
    // can't overflow; larger values are dropped as if the line were missing. emplace keeps the
    // first of two equal keys.
    if (auto v = ParseDecimalUint(f[0]); v && *v < (uint64_t{1} << 53)) kb.emplace(line.substr(0, colon), *v);
  }
  auto bytes = [&](std::string_view k) -> uint64_t {
    auto it = kb.find(k);
    return it == kb.end() ? 0 : it->second * 1024;
  };
  Memory m;
  m.TotalBytes = bytes("MemTotal");
  // MemAvailable is the kernel's own estimate of what can be had without
  // swapping; kernels before 3.14 lack it, and free plus the page cache is
  // the nearest reading there.
  m.AvailableBytes = kb.contains("MemAvailable") ? bytes("MemAvailable")
                                                 : bytes("MemFree") + bytes("Buffers") + bytes("Cached");
  // Capping at the total keeps the unsigned subtraction below from wrapping round to a huge
  // number. Swap gets the same treatment further down.
  m.AvailableBytes = std::min(m.AvailableBytes, m.TotalBytes);
  m.UsedBytes = m.TotalBytes - m.AvailableBytes;
  m.SwapTotalBytes = bytes("SwapTotal");
  const uint64_t swap_free = std::min(bytes("SwapFree"), m.SwapTotalBytes);
  m.SwapUsedBytes = m.SwapTotalBytes - swap_free;
  return m;
}

// The first word is the uptime, with a fraction that the cast cuts off: "3600.75 7000.10" gives
// 3600.
int64_t ParseProcUptime(std::string_view text) {
  const std::vector<std::string> f = base::Fields(text);
  if (f.empty()) return 0;
  auto v = base::ParseFloat(f[0]);
  // 9e18 lies below the int64_t maximum of about 9.22e18, so the cast is well defined.
  if (!v || !std::isfinite(*v) || *v < 0 || *v > 9e18) return 0;
  return static_cast<int64_t>(*v);
}

std::optional<Power> LinuxPower(const std::string& supply_dir, const std::string& thermal_dir) {
  auto entries = base::ReadDir(supply_dir);
  // Without a power supply entry there is no Power at all, so the thermal zones are not read
  // either.
  if (!entries || entries->empty()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  // The loop keeps the first usable battery, so sorting makes the choice independent of directory
  // order: BAT0 comes before BAT1.
  std::sort(names.begin(), names.end());

  Power p;
  p.OnAC = true;
  bool saw_mains = false, mains_online = false;
  for (const std::string& name : names) {
    const std::string dir = supply_dir + "/" + name;
    const std::string type = base::TrimSpace(ReadSmall(dir + "/type"));
    if (type == "Mains" || type == "USB") {
      saw_mains = true;
      if (base::TrimSpace(ReadSmall(dir + "/online")) == "1") mains_online = true;
    } else if (type == "Battery" && !p.Battery) {
      // "0" marks an empty battery bay. A missing file reads as empty text and does not rule the
      // battery out.
      if (base::TrimSpace(ReadSmall(dir + "/present")) == "0") continue;
      auto percent = ParseSmallInt(base::TrimSpace(ReadSmall(dir + "/capacity")));
      if (!percent) continue;
      Battery b;
      b.Percent = *percent;
      const std::string status = base::TrimSpace(ReadSmall(dir + "/status"));
      b.Charging = status == "Charging";
      // A provisional answer for machines that list no mains supply. If one turns up later in the
      // order, the line after the loop overrides it.
      if (!saw_mains && status == "Discharging") p.OnAC = false;
      if (auto c = ParseSmallInt(base::TrimSpace(ReadSmall(dir + "/cycle_count"))); c && *c > 0) b.CycleCount = *c;
      // Batteries report energy (µWh) or charge (µAh); either pair gives
      // the full capacity as a share of the design capacity.
      for (std::string_view unit : {"energy", "charge"}) {
        auto full = ParseDecimalUint(base::TrimSpace(ReadSmall(fmt::format("{}/{}_full", dir, unit))));
        auto design = ParseDecimalUint(base::TrimSpace(ReadSmall(fmt::format("{}/{}_full_design", dir, unit))));
        // The limit of 2^50 leaves room for the multiplication by 100 in 64 bits. 45000000 of
        // 50000000 gives 90. The first unit with both figures wins, so charge is tried when energy
        // is missing or unusable.
        if (full && design && *full >= 1 && *design >= 1 && *full < (uint64_t{1} << 50)) {
          b.HealthPct = static_cast<int>(std::min<uint64_t>(*full * 100 / *design, 100));
          break;
        }
      }
      p.Battery = b;
    }
  }
  // Once a mains or USB supply has been seen, its online flag decides, whatever the battery status
  // said. One supply online is enough.
  if (saw_mains) p.OnAC = mains_online;

  // The hottest thermal zone, in degrees Celsius (the kernel writes
  // thousandths of a degree).
  double hottest = 0;
  if (auto zones = base::ReadDir(thermal_dir)) {
    for (const auto& z : *zones) {
      if (!base::HasPrefix(z.name, "thermal_zone")) continue;
      auto milli = ParseDecimalInt(base::TrimSpace(ReadSmall(thermal_dir + "/" + z.name + "/temp")));
      // Readings of zero or less, and of 200 degrees or more, are ignored as implausible; 45000
      // becomes 45.0.
      if (milli && *milli > 0 && *milli < 200000) hottest = std::max(hottest, static_cast<double>(*milli) / 1000.0);
    }
  }
  // These files give a temperature but no state or speed limit, so those two stay empty and drop
  // out of the JSON.
  if (hottest > 0) p.Thermal = Thermal{.State = "", .SpeedLimitPct = 0, .HottestC = hottest};
  return p;
}

// ---- commands ----

std::optional<std::string> RunCommand(const std::string& program, const std::vector<std::string>& args) {
  proc::Command cmd;
  cmd.argv.push_back(program);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.max_output = kMaxSmallFile;
  // The parsers search for English phrases and decimal points, so the output must not follow the
  // user's language settings.
  cmd.fixed_locale = true;
  auto out = proc::Run(Context::Background(), cmd);
  // A command that exits with an error counts as one that did not run, so its partial output never
  // reaches a parser.
  if (!out || out->exit_code != 0) return std::nullopt;
  return std::move(out->out);
}

void ReadDarwinSystem(Snapshot& s, const CommandRunner& run, base::Time now) {
  if (auto t = run("sysctl", {"-n", "vm.loadavg"})) {
    const Load l = ParseDarwinLoad(*t);
    // Copied one by one, because assigning the whole Load would wipe the Cores that Read set
    // before the call.
    s.Load.One = l.One;
    s.Load.Five = l.Five;
    s.Load.Fifteen = l.Fifteen;
  }
  uint64_t total = 0;
  if (auto t = run("sysctl", {"-n", "hw.memsize"})) total = ParseDecimalUint(base::TrimSpace(*t)).value_or(0);
  if (auto t = run("vm_stat", {})) {
    // This replaces the whole Memory, so it must come after the total is known and before the swap
    // figures are stored.
    s.Memory = ParseVMStat(*t, total);
  } else {
    // With vm_stat failing, the total is still reported, while available and used memory stay 0.
    s.Memory = Memory{total, 0, 0, 0, 0};
  }
  if (auto t = run("sysctl", {"-n", "vm.swapusage"})) {
    std::tie(s.Memory.SwapTotalBytes, s.Memory.SwapUsedBytes) = ParseSwapUsage(*t);
  }
  if (auto t = run("sysctl", {"-n", "kern.boottime"})) s.UptimeSeconds = ParseBoottime(*t, now);
}

std::optional<Power> ReadDarwinPower(const CommandRunner& run) {
  const std::string batt = run("pmset", {"-g", "batt"}).value_or("");
  const std::string ioreg = run("ioreg", {"-rn", "AppleSmartBattery"}).value_or("");
  const std::string therm = run("pmset", {"-g", "therm"}).value_or("");
  const std::string settings = run("pmset", {"-g"}).value_or("");
  return DarwinPower(batt, ioreg, therm, settings);
}

// ---- mounts ----

Result<FsStat> StatFS(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Error(fmt::format("stat {}: failed", path)));
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return Fail(Error(fmt::format("statfs {}: failed", path)));
  // statvfs counts its blocks in units of f_frsize, not f_bsize; the latter is a fallback for a
  // file system that reports 0.
  const uint64_t frsize = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  // f_bavail is what an ordinary user can still take, so blocks reserved for root count as used in
  // ReadMounts.
  return FsStat{.Device = st.st_dev, .BlockSize = frsize, .Blocks = vfs.f_blocks, .Available = vfs.f_bavail};
}

std::vector<Mount> ReadMounts(const std::string& data_folder, const StatFunc& stat) {
  std::vector<Mount> mounts;
  // Runs in step with mounts: devices[i] is the device of mounts[i]. Both are pushed together
  // below, so a position found in one is valid in the other.
  std::vector<dev_t> devices;
  std::vector<std::string> seen;
  for (const std::string& path : {std::string("/"), data_folder}) {
    // Skips an unset data folder, and one that is "/" itself.
    if (path.empty() || std::find(seen.begin(), seen.end(), path) != seen.end()) continue;
    seen.push_back(path);
    auto st = stat(path);
    if (!st) continue;
    // One file system is one device: two volumes of the same size are
    // still two volumes, and the data folder on the root's device is the
    // root itself.
    if (auto it = std::find(devices.begin(), devices.end(), st->Device); it != devices.end()) {
      // Describe fills in empty roles and nothing else, so this role survives unless an image
      // takes the mount over.
      mounts[static_cast<size_t>(it - devices.begin())].Role = "data";
      continue;
    }
    Mount m;
    m.Path = path;
    m.TotalBytes = st->BlockSize * st->Blocks;
    m.FreeBytes = st->BlockSize * st->Available;
    // The check keeps the unsigned difference from wrapping. 1000 blocks with 250 available make
    // 750 used, or 75 %.
    const uint64_t used_blocks = st->Blocks > st->Available ? st->Blocks - st->Available : 0;
    m.UsedPct = m.TotalBytes == 0 ? 0
                                  : static_cast<double>(st->BlockSize * used_blocks) /
                                        static_cast<double>(m.TotalBytes) * 100;
    mounts.push_back(std::move(m));
    devices.push_back(st->Device);
  }
  return mounts;
}

std::vector<Mount> Describe(std::vector<Mount> mounts, std::string_view data_folder,
                            const std::map<std::string, uint64_t>& images) {
  int data = -1;
  size_t best = 0;
  if (!data_folder.empty()) {
    for (size_t i = 0; i < mounts.size(); ++i) {
      const std::string& p = mounts[i].Path;
      if (p == data_folder || base::HasPrefix(data_folder, InsidePrefix(p))) {
        // The longest matching path wins: for a data folder "/srv/enc/x", both "/" and "/srv/enc"
        // contain it, and "/srv/enc" is the mount it lives on.
        if (data < 0 || p.size() > best) {
          data = static_cast<int>(i);
          best = p.size();
        }
      }
    }
  }
  for (size_t i = 0; i < mounts.size(); ++i) {
    // A role already set by ReadMounts is kept. Of the others, the mount found above becomes
    // "data" and the rest "root".
    if (mounts[i].Role.empty()) mounts[i].Role = static_cast<int>(i) == data ? "data" : "root";
  }
  for (const auto& [path, size] : images) {
    if (size < kImageThreshold) continue;
    for (Mount& m : mounts) {
      if (!base::HasPrefix(path, InsidePrefix(m.Path))) continue;
      // Overwrites the role given above, so this loop has to run after that one.
      m.Role = "image";
      // The Russian note tells the user that the space is taken by the volume image at this path,
      // with its size, and that the data is inside it.
      m.Note = fmt::format("место занято образом тома {} ({}); данные внутри него", path, Human(size));
    }
  }
  // Sorting comes last, because data is an index into the order before it.
  std::stable_sort(mounts.begin(), mounts.end(), [](const Mount& a, const Mount& b) { return a.Path < b.Path; });
  return mounts;
}

std::optional<Declared> ReadDeclared(const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto data = base::ReadFileLimit(base::Clean(path), kMaxSmallFile);
  if (!data) return std::nullopt;
  auto d = base::UnmarshalAs<Declared>(*data);
  // A file that declares no cores, memory or disk counts as no declaration, even if it names a
  // source.
  if (!d || (d->Cores == 0 && d->MemoryBytes == 0 && d->DiskBytes == 0)) return std::nullopt;
  return std::move(*d);
}

// Units are steps of 1024 in spite of their names: 1536 gives "1.5 KB". Rounding happens after the
// unit is chosen, so 1048575 prints as "1024.0 KB" and not "1.0 MB".
std::string Human(uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr std::string_view kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
  double f = static_cast<double>(n) / 1024;
  size_t i = 0;
  // Stopping at 4 keeps the index inside kUnits; larger values are printed as many PB.
  while (f >= 1024 && i < 4) {
    f /= 1024;
    ++i;
  }
  return fmt::format("{:.1f} {}", f, kUnits[i]);
}

// The first match wins: the environment variable unless blank, then /srv/enc if it is a directory,
// then the product folder under the user's home. An empty result means no data folder, and
// ReadMounts then looks at the root alone.
std::string DataFolder() {
  if (const char* v = std::getenv("QUORVEL_DATA")) {
    std::string t = base::TrimSpace(v);
    if (!t.empty()) return t;
  }
  if (auto st = base::Stat("/srv/enc"); st && st->is_dir) return "/srv/enc";
  if (auto home = base::UserHomeDir(); home && !home->empty()) return homedir::ProductHome(*home);
  return "";
}

namespace {

// At least 1, so a count of 0 never appears as a machine without processors.
int UsableCores() { return static_cast<int>(std::max<size_t>(base::UsableCPUs(), 1)); }

std::map<std::string, uint64_t> FindImages() {
  std::map<std::string, uint64_t> images;
  if (auto st = base::Stat(std::string(kImagePath)); st && !st->is_dir) {
    images.emplace(std::string(kImagePath), static_cast<uint64_t>(st->size));
  }
  return images;
}

}  // namespace

Snapshot Read() {
  Snapshot s;
  const base::Time now = base::Time::Now();
  s.At = now.UTC();
  s.Host = base::HostName();
  // Set before the load is read, which is why the load figures are copied field by field on both
  // platforms.
  s.Load.Cores = UsableCores();
#if defined(__APPLE__)
  s.OS = "darwin";
  ReadDarwinSystem(s, RunCommand, now);
#else
  s.OS = "linux";
  const Load l = ParseLoadavg(ReadSmall("/proc/loadavg"));
  s.Load.One = l.One;
  s.Load.Five = l.Five;
  s.Load.Fifteen = l.Fifteen;
  s.Memory = ParseMeminfo(ReadSmall("/proc/meminfo"));
  s.UptimeSeconds = ParseProcUptime(ReadSmall("/proc/uptime"));
#endif
  // Kept in a variable so that ReadMounts and Describe work from the same folder.
  const std::string data = DataFolder();
  s.Mounts = Describe(ReadMounts(data), data, FindImages());
  if (auto home = base::UserHomeDir(); home && !home->empty()) {
    s.Declared = ReadDeclared(homedir::ProductHome(*home) + "/declared.json");
  }
#if defined(__APPLE__)
  s.Power = ReadDarwinPower(RunCommand);
#else
  s.Power = LinuxPower("/sys/class/power_supply", "/sys/class/thermal");
#endif
  return s;
}

}  // namespace qvl::health
