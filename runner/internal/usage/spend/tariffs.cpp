/*
 * Reads, checks and saves the person's tariffs, and estimates the electricity the machine has
 * used. Tariffs text is first decoded, which checks JSON types, and then validated, which checks
 * values; loading and parsing return tariffs only after both steps, and saving validates before it
 * writes. For electricity, Probe gathers machine facts from system commands, the small parsers
 * turn their output into numbers, and EstimateEnergy combines the facts with a watt profile and a
 * time window. The replaceable probe function is the one piece of shared mutable state, and a
 * mutex guards it.
 */
#include "runner/internal/usage/spend/tariffs.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "platform/base/context.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"

namespace qvl::spend {

namespace {

// The largest tariffs file read: a person's list of bills.
constexpr size_t kTariffsMax = size_t{1} << 20;

// The "{}" format gives the shortest text that reads back as the same number, so an error says
// -0.3 and not -0.300000.
std::string num(double v) { return fmt::format("{}", v); }

// The length test comes first because it makes reading positions 4 and 7 valid. Formatting the
// parsed time back and comparing refuses a day that does not exist, such as 2026-02-30, even if
// the parser were to roll it over into March.
bool isDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  auto t = base::ParseRFC3339(std::string(s) + "T00:00:00Z");
  return t.has_value() && base::Format(*t, "2006-01-02") == s;
}

base::Json recurringJSON(const Recurring& r) {
  base::Json o = base::Json::object({{"name", r.Name}, {"amount", r.Amount}, {"period", r.Period}});
  // Left out when empty; field() then leaves the empty default in place on reading, so the value
  // survives a round trip.
  if (!r.NextChargeAt.empty()) o.as_object().emplace_back("nextChargeAt", r.NextChargeAt);
  return o;
}

// A missing key and an explicit null both succeed and leave out untouched, so the caller's default
// stands. A wrong type is an error that names the key.
Result<> field(const base::Json& obj, std::string_view key, std::string& out) {
  const base::Json* v = obj.find(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return Fail(Error(fmt::format("{}: expected a string, got {}", key, v->type_name())));
  out = v->as_string();
  return {};
}
Result<> field(const base::Json& obj, std::string_view key, double& out) {
  const base::Json* v = obj.find(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_number()) return Fail(Error(fmt::format("{}: expected a number, got {}", key, v->type_name())));
  out = v->as_double();
  return {};
}

// The Result tells success from failure; the optional inside tells an absent or null list from an
// empty one. So "servers": [] gives an empty vector, while "servers": null gives no vector. One
// bad item fails the whole list.
Result<std::optional<std::vector<Recurring>>> list(const base::Json& obj, std::string_view key) {
  const base::Json* v = obj.find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::vector<Recurring>>{};
  if (!v->is_array()) return Fail(Error(fmt::format("{}: expected a list, got {}", key, v->type_name())));
  std::vector<Recurring> out;
  for (const auto& item : v->as_array()) {
    if (!item.is_object()) return Fail(Error(fmt::format("{}: expected an object, got {}", key, item.type_name())));
    Recurring r;
    if (auto e = field(item, "name", r.Name); !e) return Fail(e.error());
    if (auto e = field(item, "amount", r.Amount); !e) return Fail(e.error());
    if (auto e = field(item, "period", r.Period); !e) return Fail(e.error());
    if (auto e = field(item, "nextChargeAt", r.NextChargeAt); !e) return Fail(e.error());
    out.push_back(std::move(r));
  }
  return std::optional<std::vector<Recurring>>(std::move(out));
}

// Looks up four keys and ignores others without an error. Ranges, period names and dates are not
// checked here, so callers must run Validate on the result before using it.
Result<Tariffs> decodeTariffs(std::string_view text) {
  auto doc = base::Unmarshal(text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(Error(fmt::format("expected an object, got {}", doc->type_name())));
  Tariffs t;
  if (auto e = field(*doc, "currency", t.Currency); !e) return Fail(e.error());
  if (auto e = field(*doc, "kwhPrice", t.KwhPrice); !e) return Fail(e.error());
  auto subs = list(*doc, "subscriptions");
  if (!subs) return Fail(subs.error());
  auto servers = list(*doc, "servers");
  if (!servers) return Fail(servers.error());
  t.Subscriptions = std::move(*subs);
  t.Servers = std::move(*servers);
  return t;
}

// A command's standard output within five seconds.
Result<std::string> readCommand(std::vector<std::string> argv) {
  proc::Command cmd;
  cmd.argv = std::move(argv);
  cmd.timeout = std::chrono::seconds(5);
  cmd.max_output = 64 << 10;
  // The parsers below match literal words and decimal points, so the output must not vary with the
  // user's language settings.
  cmd.fixed_locale = true;
  auto out = proc::Run(Context::Background(), cmd);
  if (!out) return Fail(out.error());
  // Tested before the exit status, so a command that ran out of time is reported as such and not
  // by whatever status it ended with.
  if (out->timed_out) return Fail(Error(fmt::format("{}: timed out", cmd.argv[0])));
  if (out->exit_code != 0) return Fail(Error(fmt::format("{}: exit status {}", cmd.argv[0], out->exit_code)));
  return out->out;
}

// Without a model the probe fails, since the watt profile is chosen by it. Each later reading is
// optional: if its command or parser fails, the field keeps its initial value and the probe still
// succeeds.
Result<Facts> machineProbe() {
  Facts f;
  f.Now = base::Time::Now();
  auto model = readCommand({"sysctl", "-n", "hw.model"});
  if (!model) return Fail(Error(fmt::format("sysctl hw.model: {}", model.error().Message())));
  f.Model = base::TrimSpace(*model);
  if (auto cores = readCommand({"sysctl", "-n", "hw.ncpu"})) {
    if (auto n = base::ParseInt(base::TrimSpace(*cores), 10, 32)) f.Cores = static_cast<int>(*n);
  }
  if (auto boot = readCommand({"sysctl", "-n", "kern.boottime"})) {
    if (auto t = ParseBootTime(*boot)) f.BootedAt = *t;
  }
  if (auto load = readCommand({"sysctl", "-n", "vm.loadavg"})) {
    if (auto l = ParseLoadAvg(*load)) std::tie(f.Load1, f.Load5, f.Load15) = *l;
  }
  if (auto batt = readCommand({"pmset", "-g", "batt"})) std::tie(f.OnAC, f.OnACKnown) = ParsePmset(*batt);
  return f;
}

std::mutex g_probe_mu;
// A function-local static is built on first use, so it is ready whatever order global objects are
// initialised in. It is returned by reference, so callers must hold g_probe_mu while they touch
// it.
std::function<Result<Facts>()>& probeFn() {
  static std::function<Result<Facts>()> fn;
  return fn;
}

}  // namespace

Result<Paths> DefaultPaths() {
  auto home = base::UserHomeDir();
  if (!home) return Fail(home.error());
  return Paths{.Usage = *home + "/.quorvel/usage.jsonl",
               .Tariffs = *home + "/.quorvel/spend/tariffs.json",
               .Prices = *home + "/.quorvel/prices.json"};
}

// Counts a year as 365 days: 36.5 monthly is 438 a year, or 1.2 a day. Any period other than
// "yearly" is treated as monthly, which relies on Validate having refused other words.
double Recurring::PerDay() const { return Period == "yearly" ? Amount / 365 : Amount * 12 / 365; }
double Recurring::PerMonth() const { return Period == "yearly" ? Amount / 12 : Amount; }

// Stops at the first problem. Tariffs with nothing set are valid.
Result<> Tariffs::Validate() const {
  if (KwhPrice < 0) return Fail(Error(fmt::format("kwhPrice {} is negative", num(KwhPrice))));
  if (!Currency.empty()) {
    const bool code = Currency.size() == 3 && std::all_of(Currency.begin(), Currency.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    if (!code) return Fail(Error(fmt::format("currency {} is not a three letter code like EUR or USD", base::Quote(Currency))));
  }
  const bool billed = (Subscriptions && !Subscriptions->empty()) || (Servers && !Servers->empty());
  // An amount could not be labelled or totalled without its currency. A zero price and empty lists
  // need none.
  if (Currency.empty() && (KwhPrice > 0 || billed)) return Fail(Error("currency is required once a price or a bill is set"));
  auto check = [](const std::optional<std::vector<Recurring>>& l, std::string_view kind) -> Result<> {
    if (!l) return {};
    int n = 0;
    for (const auto& r : *l) {
      // Counts from one, so that an entry without a name can still be pointed out, as in "server 2
      // has no name"; the other messages quote the name.
      ++n;
      if (base::TrimSpace(r.Name).empty()) return Fail(Error(fmt::format("{} {} has no name", kind, n)));
      if (r.Amount < 0) return Fail(Error(fmt::format("{} {}: amount {} is negative", kind, base::Quote(r.Name), num(r.Amount))));
      if (r.Period != "monthly" && r.Period != "yearly") {
        return Fail(Error(fmt::format("{} {}: period must be monthly or yearly, not {}", kind, base::Quote(r.Name), base::Quote(r.Period))));
      }
      if (!r.NextChargeAt.empty() && !isDate(r.NextChargeAt)) {
        return Fail(Error(fmt::format("{} {}: nextChargeAt must be YYYY-MM-DD, not {}", kind, base::Quote(r.Name), base::Quote(r.NextChargeAt))));
      }
    }
    return {};
  };
  if (auto e = check(Subscriptions, "subscription"); !e) return e;
  return check(Servers, "server");
}

base::Json ToJSON(const Tariffs& t) {
  auto listJSON = [](const std::optional<std::vector<Recurring>>& l) -> base::Json {
    // An absent list is written as null and an empty one as [], the same distinction list() makes
    // when reading.
    if (!l) return nullptr;
    base::Json a = base::Json::array();
    for (const auto& r : *l) a.as_array().push_back(recurringJSON(r));
    return a;
  };
  return base::Json::object({
      {"currency", t.Currency},
      {"kwhPrice", t.KwhPrice},
      {"subscriptions", listJSON(t.Subscriptions)},
      {"servers", listJSON(t.Servers)},
  });
}

// The values pass Validate, so the example can be saved as it is; keep that true when changing
// them.
Tariffs ExampleTariffs() {
  return Tariffs{.Currency = "EUR",
                 .KwhPrice = 0.30,
                 .Subscriptions = std::vector<Recurring>{{.Name = "Claude Max", .Amount = 100, .Period = "monthly", .NextChargeAt = ""}},
                 .Servers = std::vector<Recurring>{{.Name = "Hetzner node", .Amount = 40, .Period = "monthly", .NextChargeAt = ""}}};
}

Loaded LoadTariffs(const std::string& path) {
  Loaded out;
  auto data = base::ReadFileLimit(path, kTariffsMax);
  if (!data) {
    // Existence is asked only after the read has failed. A missing file is a normal result, with
    // neither exists nor err set; a file that is there but unreadable or over the size limit is an
    // error.
    if (!base::Exists(path)) return out;
    out.err = data.error();
    return out;
  }
  // Set before decoding, so a file with bad content reports both exists and err. The tariffs are
  // filled in only once every check has passed.
  out.exists = true;
  auto t = decodeTariffs(*data);
  if (!t) {
    out.err = Error(fmt::format("{} does not parse: {}", path, t.error().Message()));
    return out;
  }
  if (auto v = t->Validate(); !v) {
    out.err = Error(fmt::format("{}: {}", path, v.error().Message()));
    return out;
  }
  out.tariffs = std::move(*t);
  return out;
}

Result<Tariffs> ParseTariffs(std::string_view text) {
  auto t = decodeTariffs(text);
  if (!t) return t;
  if (auto v = t->Validate(); !v) return Fail(v.error());
  return t;
}

Result<> SaveTariffs(const std::string& path, const Tariffs& t) {
  // Checked before the disk is touched, so refused tariffs leave the earlier file as it was. The
  // modes keep the folder and the bills readable by their owner alone.
  if (auto v = t.Validate(); !v) return v;
  if (auto r = base::MkdirAll(base::Dir(path), 0700); !r) return r;
  return base::WriteFileAtomic(path, base::MarshalIndent(ToJSON(t)) + "\n", 0600);
}

base::Json ToJSON(const Energy& e) {
  base::Json o = base::Json::object({
      {"hours", e.Hours},
      {"utilisation", e.Utilisation},
      {"watts", e.Watts},
      {"kWh", e.KWh},
      {"profile", base::Json::object({{"class", e.Prof.Class},
                                      {"idleWatts", e.Prof.IdleWatts},
                                      {"loadWatts", e.Prof.LoadWatts},
                                      {"known", e.Prof.Known}})},
  });
  if (!e.Notes.empty()) o.as_object().emplace_back("notes", base::Json(e.Notes));
  return o;
}

// The longer prefix must be tested first, because "macbookair10,1" also starts with "mac" and
// would get desktop watts. Unrecognised models get the desktop numbers with Known false, which
// makes EstimateEnergy add a note.
Profile ProfileFor(std::string_view model) {
  const std::string m = base::ToLower(base::TrimSpace(model));
  if (base::HasPrefix(m, "macbook")) return {.Class = "laptop", .IdleWatts = 15, .LoadWatts = 60, .Known = true};
  if (base::HasPrefix(m, "mac")) return {.Class = "desktop", .IdleWatts = 40, .LoadWatts = 150, .Known = true};
  return {.Class = "unknown", .IdleWatts = 40, .LoadWatts = 150, .Known = false};
}

// Applies one load reading to the whole window. A laptop with 8 cores and a Load15 of 4 is half
// used: 15 + 0.5 * 45 = 37.5 W, which over 24 hours makes 0.9 kWh.
Energy EstimateEnergy(const Facts& f, base::Time from, base::Time to) {
  Energy e;
  e.Prof = ProfileFor(f.Model);
  if (!e.Prof.Known) e.Notes.push_back(fmt::format("machine model {} not recognised, desktop watts used as the safer guess", base::Quote(f.Model)));
  if (f.Cores < 1) {
    e.Notes.push_back("core count unknown, load taken as idle");
  } else {
    // Load counts waiting work too and can exceed the core count; the clamp keeps the watts
    // between idle and full load.
    e.Utilisation = std::clamp(f.Load15 / f.Cores, 0.0, 1.0);
  }
  e.Watts = e.Prof.IdleWatts + e.Utilisation * (e.Prof.LoadWatts - e.Prof.IdleWatts);
  if (f.BootedAt.IsZero()) {
    e.Notes.push_back("boot time unknown, no hours counted");
    // Watts are already worked out, so the caller can still show them although no hours are
    // counted.
    return e;
  }
  base::Time start = from;
  if (f.BootedAt > from) {
    start = f.BootedAt;
    e.Notes.push_back(fmt::format("counted since boot ({}); earlier boots are unknown", base::FormatLocal(f.BootedAt, "2006-01-02 15:04")));
  }
  base::Time end = to;
  // A window that ends after the facts were taken is cut there, so hours that have not happened
  // are not charged.
  if (!f.Now.IsZero() && f.Now < to) end = f.Now;
  // A boot after the window's end puts start past end; the hours then stay at their initial value
  // instead of going negative.
  if (end > start) e.Hours = std::chrono::duration<double>(end.Sub(start)).count() / 3600;
  e.KWh = e.Watts * e.Hours / 1000;
  return e;
}

Result<Facts> Probe() {
  std::function<Result<Facts>()> fn;
  {
    // The function is copied under the lock and called after its release. The commands can take
    // seconds, and a probe that itself called SetProbe would otherwise deadlock.
    std::lock_guard lock(g_probe_mu);
    fn = probeFn();
  }
  return fn ? fn() : machineProbe();
}

// An empty function brings back the real machine probe.
void SetProbe(std::function<Result<Facts>()> probe) {
  std::lock_guard lock(g_probe_mu);
  probeFn() = std::move(probe);
}

// Expects text like "{ sec = 1700000000, usec = 5 } ..." and takes the first "sec =", which comes
// before the one inside "usec =". The digits end at the comma, space or brace.
Result<base::Time> ParseBootTime(std::string_view out) {
  size_t at = out.find("sec =");
  if (at == std::string_view::npos) return Fail(Error("no `sec =` in boottime"));
  std::string_view rest = base::TrimSpaceView(out.substr(at + 5));
  rest = rest.substr(0, rest.find_first_of(", }"));
  auto secs = base::ParseInt(rest, 10, 64);
  if (!secs) return Fail(secs.error());
  return base::Time::FromUnix(*secs, 0).Local();
}

// Strips the braces and spaces around text like "{ 1.52 1.60 1.71 }", then reads the first three
// fields and ignores any further ones.
Result<std::tuple<double, double, double>> ParseLoadAvg(std::string_view out) {
  std::string_view s = base::TrimSpaceView(out);
  while (!s.empty() && (s.front() == '{' || s.front() == '}' || base::IsSpace(static_cast<unsigned char>(s.front())))) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '{' || s.back() == '}' || base::IsSpace(static_cast<unsigned char>(s.back())))) s.remove_suffix(1);
  auto f = base::Fields(s);
  if (f.size() < 3) return Fail(Error(fmt::format("loadavg {} has fewer than three numbers", base::Quote(s))));
  double v[3];
  for (int i = 0; i < 3; ++i) {
    auto d = base::ParseFloat(f[static_cast<size_t>(i)]);
    if (!d) return Fail(d.error());
    v[i] = *d;
  }
  return std::make_tuple(v[0], v[1], v[2]);
}

// The second value says whether the power source was recognised; when it is false the first means
// nothing. The quotes are part of the match, so the words "AC" or "Battery" elsewhere in the
// output do not count.
std::pair<bool, bool> ParsePmset(std::string_view out) {
  if (base::Contains(out, "'AC Power'")) return {true, true};
  if (base::Contains(out, "'Battery Power'")) return {false, true};
  return {false, false};
}

}  // namespace qvl::spend
