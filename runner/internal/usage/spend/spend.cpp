#include "runner/internal/usage/spend/spend.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <ostream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/lines.hpp"
#include "platform/base/text.hpp"
#include "platform/term/term.hpp"
#include "runner/internal/foundation/journal/lines.hpp"

namespace qvl::spend {

namespace {

constexpr std::string_view kUsageText = R"(usage:
  qvl spend                       what the work cost today and over 30 days:
                                  electricity (estimate), tokens per provider
                                  (measured, list price), subscriptions and
                                  servers (your tariff file)
  qvl spend --json                the same report as a document
  qvl spend tariff                what the tariff file holds, or how to start
                                  one
  qvl spend tariff --init         write an example tariff file (never
                                  overwrites)
  qvl spend tariff --kwh 0.30 --currency EUR
                                  set the electricity price; the only write

Reads ~/.quorvel/usage.jsonl, ~/.quorvel/spend/tariffs.json and the
optional ~/.quorvel/prices.json. Calls no network. Electricity is a
class estimate (laptop 15/60 W, desktop 40/150 W) scaled by load average
over the current uptime; no root, no powermetrics.
)";

// Says why the command stops, and gives its exit code.
int refuse(std::ostream& err, const Error& e, int code = 1) {
  err << "qvl spend: " << e.Message() << "\n";
  return code;
}

constexpr std::string_view kTariffHint =
    "tariff not set: `qvl spend tariff --kwh 0.30 --currency EUR` (the kWh are shown, the money waits)";

int64_t count(const base::Json& v) {
  if (!v.is_number()) return 0;
  if (v.is_integer()) return std::max<int64_t>(v.as_int(), 0);
  const double d = v.as_double();
  if (!(d > 0)) return 0;
  return d >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(d);
}

std::string callsText(int64_t n) { return n == 1 ? "1 call" : fmt::format("{} calls", n); }

std::string compactInt(int64_t n) {
  if (n > 999999) return fmt::format("{:.1f}M", static_cast<double>(n) / 1e6);
  if (n < 1000) return fmt::format("{}", n);
  return fmt::format("{:.1f}k", static_cast<double>(n) / 1e3);
}

std::string quantity(const Line& l) {
  if (l.Unit == "days") return fmt::format("{:.0f} d", l.Quantity);
  if (l.Unit == "tokens") return compactInt(static_cast<int64_t>(l.Quantity)) + " tok";
  if (l.Unit == "kWh") return fmt::format("{:.2f} kWh", l.Quantity);
  return fmt::format("{:.2f} {}", l.Quantity, l.Unit);
}

std::string totals(const WindowReport& w) {
  if (w.Totals.empty()) return "nothing priced";
  std::vector<std::string> parts;
  for (const auto& [cur, sum] : w.Totals) parts.push_back(fmt::format("{} {:.2f}", cur, sum));
  std::string out = base::Join(parts, " + ");
  if (w.Incomplete) out += " (+ lines without money)";
  return out;
}

std::string minutes(base::Duration d) { return fmt::format("{:.1f} min", std::chrono::duration<double>(d).count() / 60); }

struct Acc {
  int64_t calls = 0;
  int64_t unpriced = 0;
  int64_t tokens = 0;
  double usd = 0;
  base::Duration machine{0};
  std::set<std::string> missing{};
};

std::vector<Line> tokenLines(const Window& w, const Inputs& in) {
  std::map<std::string, Acc> by;
  for (const auto& c : in.Calls) {
    if (c.StartedAt < w.From || !(c.StartedAt < w.To)) continue;
    Acc& a = by[c.Provider];
    ++a.calls;
    a.tokens = tokens::SatAdd(a.tokens, tokens::SatAdd(tokens::SatAdd(c.Input, c.Output), c.CachedInput));
    // Each run's time is held below the bound, their sum at it.
    a.machine = base::Duration(tokens::SatAdd(a.machine.count(), c.Duration.count()));
    if (c.Provider == "local") continue;
    if (c.Input == 0 && c.Output == 0 && c.CachedInput == 0) continue;
    tokens::Event e;
    e.Model = c.Model;
    e.Input = c.Input;
    e.CacheRead = c.CachedInput;
    e.Output = c.Output;
    auto [usd, priced] = in.Prices.Cost(e);
    if (priced) {
      a.usd += usd;
    } else {
      ++a.unpriced;
      a.missing.insert(c.Model.empty() ? "(no model named)" : c.Model);
    }
  }
  std::vector<Line> out;
  for (const auto& [provider, a] : by) {
    std::vector<std::string> note;
    if (provider == "local") {
      note.push_back(fmt::format("{}, {} of machine time, no provider bill", callsText(a.calls), minutes(a.machine)));
    } else {
      note.push_back(callsText(a.calls));
    }
    if (a.unpriced >= 1) {
      note.push_back(fmt::format("{} on models without a price row ({}): tokens counted, money not", callsText(a.unpriced),
                                 base::Join(std::vector<std::string>(a.missing.begin(), a.missing.end()), ", ")));
    }
    out.push_back(Line{.Kind = "tokens", .Label = provider, .Quantity = static_cast<double>(a.tokens), .Unit = "tokens",
                       .Amount = a.usd, .Currency = "USD", .Basis = "measured", .Note = base::Join(note, "; "),
                       .Calls = a.calls, .Unpriced = a.unpriced});
  }
  return out;
}

WindowReport buildWindow(const Window& w, const Inputs& in) {
  WindowReport r;
  r.Win = w;
  if (in.MachineFacts) {
    Energy e = EstimateEnergy(*in.MachineFacts, w.From, w.To);
    Line l{.Kind = "electricity", .Label = "electricity", .Quantity = e.KWh, .Unit = "kWh", .Amount = std::nullopt,
           .Currency = "", .Basis = "estimate", .Note = fmt::format("{:.0f} W average over {:.1f} h", e.Watts, e.Hours),
           .Calls = 0, .Unpriced = 0};
    if (in.TariffsRead.HasKwhPrice()) {
      l.Amount = e.KWh * in.TariffsRead.KwhPrice;
      l.Currency = in.TariffsRead.Currency;
    }
    r.Energy = std::move(e);
    r.add(std::move(l));
  }
  for (auto& l : tokenLines(w, in)) r.add(std::move(l));
  const double days = w.Label == "today" ? 1 : std::chrono::duration<double>(w.To.Sub(w.From)).count() / 3600 / 24;
  auto bills = [&](const std::optional<std::vector<Recurring>>& list, std::string_view kind) {
    if (!list) return;
    for (const auto& b : *list) {
      r.add(Line{.Kind = std::string(kind), .Label = b.Name, .Quantity = days, .Unit = "days", .Amount = b.PerDay() * days,
                 .Currency = in.TariffsRead.Currency, .Basis = "tariff",
                 .Note = fmt::format("{} {:.2f} {}", b.Period, b.Amount, in.TariffsRead.Currency), .Calls = 0, .Unpriced = 0});
    }
  };
  bills(in.TariffsRead.Subscriptions, "subscription");
  bills(in.TariffsRead.Servers, "server");
  return r;
}

base::Json lineJSON(const Line& l) {
  base::Json o = base::Json::object({{"kind", l.Kind}, {"label", l.Label}, {"quantity", l.Quantity}, {"unit", l.Unit}});
  auto& m = o.as_object();
  m.emplace_back("amount", l.Amount ? base::Json(*l.Amount) : base::Json(nullptr));
  if (!l.Currency.empty()) m.emplace_back("currency", l.Currency);
  m.emplace_back("basis", l.Basis);
  if (!l.Note.empty()) m.emplace_back("note", l.Note);
  if (l.Calls != 0) m.emplace_back("calls", l.Calls);
  if (l.Unpriced != 0) m.emplace_back("unpriced", l.Unpriced);
  return o;
}

void printTariffs(std::ostream& out, const Tariffs& t) {
  if (t.KwhPrice > 0) {
    out << fmt::format("  electricity   {} {:.3f} per kWh\n", t.Currency, t.KwhPrice);
  } else {
    out << "  electricity   not set\n";
  }
  auto rows = [&](const std::optional<std::vector<Recurring>>& l, std::string_view word) {
    if (!l) return;
    for (const auto& r : *l) {
      out << fmt::format("  {}{} {} {:8.2f} / month  ({} {:.2f} {})\n", word, base::PadRight(r.Name, 20), t.Currency,
                         r.PerMonth(), r.Period, r.Amount, t.Currency);
    }
  };
  rows(t.Subscriptions, "subscription  ");
  rows(t.Servers, "server        ");
  const bool none = (!t.Subscriptions || t.Subscriptions->empty()) && (!t.Servers || t.Servers->empty());
  if (none) out << "  no subscriptions or servers listed\n";
}

int runTariff(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::string kwh, currency;
  bool have_kwh = false, have_currency = false, init = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (base::HasPrefix(a, "--")) a.erase(0, 1);
    std::string value;
    bool inline_value = false;
    if (size_t eq = a.find('='); eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      inline_value = true;
    }
    if (a == "-init") {
      if (inline_value) {
        if (value == "true" || value == "1") {
          init = true;
        } else if (value != "false" && value != "0") {
          err << kUsageText;
          return 2;
        }
      } else {
        init = true;
      }
      continue;
    }
    if (a == "-kwh" || a == "-currency") {
      if (!inline_value) {
        if (i + 1 >= args.size()) {
          err << kUsageText;
          return 2;
        }
        value = args[++i];
      }
      if (a == "-kwh") {
        kwh = value;
        have_kwh = true;
      } else {
        currency = value;
        have_currency = true;
      }
      continue;
    }
    err << kUsageText;
    return 2;
  }
  auto paths = DefaultPaths();
  if (!paths) return refuse(err, paths.error());
  auto loaded = LoadTariffs(paths->Tariffs);
  if (loaded.err) return refuse(err, *loaded.err);
  if (init) {
    if (loaded.exists) {
      err << "qvl spend: " << paths->Tariffs << " already exists; edit it, or set a value with --kwh / --currency\n";
      return 1;
    }
    const Tariffs ex = ExampleTariffs();
    if (auto s = SaveTariffs(paths->Tariffs, ex); !s) return refuse(err, s.error());
    out << "wrote an example to " << paths->Tariffs << ". The amounts are placeholders: open the file and put your own in.\n";
    printTariffs(out, ex);
    return 0;
  }
  if (!have_kwh && !have_currency) {
    if (loaded.exists) {
      out << paths->Tariffs << "\n";
      printTariffs(out, loaded.tariffs);
      return 0;
    }
    out << "no tariff file at " << paths->Tariffs << "\n\n"
        << "start one with placeholders:   qvl spend tariff --init\n"
        << "or set just the electricity:   qvl spend tariff --kwh 0.30 --currency EUR\n\n"
        << "the file holds:\n";
    printTariffs(out, ExampleTariffs());
    return 0;
  }
  Tariffs t = loaded.tariffs;
  if (have_kwh) {
    // Read as a leading decimal number, as a scanf of a float reads it.
    double v = 0;
    int used = 0;
    const std::string text = base::TrimSpace(kwh);
    if (std::sscanf(text.c_str(), "%lf%n", &v, &used) != 1 || !(v > 0) || !std::isfinite(v)) {
      err << "qvl spend: --kwh must be a positive price per kWh, not " << base::Quote(kwh) << "\n";
      return 2;
    }
    t.KwhPrice = v;
  }
  if (have_currency) t.Currency = base::ToUpper(base::TrimSpace(currency));
  if (t.Currency.empty()) t.Currency = "EUR";
  if (auto v = t.Validate(); !v) return refuse(err, v.error(), 2);
  if (auto s = SaveTariffs(paths->Tariffs, t); !s) return refuse(err, s.error());
  out << paths->Tariffs << "\n";
  printTariffs(out, t);
  return 0;
}

}  // namespace

void WindowReport::add(Line l) {
  if (l.Unpriced > 0) Incomplete = true;
  if (l.Amount) {
    Totals[l.Currency] += *l.Amount;
  } else {
    Incomplete = true;
  }
  Lines.push_back(std::move(l));
}

namespace {

// One ledger line into `u`: a call, a skipped line, or nothing when blank.
void parseLine(std::string_view raw, Usage& u) {
  std::string_view line = base::TrimSpaceView(raw);
  if (line.empty()) return;
  auto doc = base::Unmarshal(line);
  if (!doc || !doc->is_object() || !(*doc)["startedAt"].is_string()) {
    ++u.Skipped;
    return;
  }
  auto at = base::ParseRFC3339((*doc)["startedAt"].as_string());
  if (!at) {
    ++u.Skipped;
    return;
  }
  Call c;
  c.Provider = base::ToLower(base::TrimSpace((*doc)["provider"].as_string()));
  if (c.Provider.empty()) c.Provider = "unknown";
  c.Model = base::TrimSpace((*doc)["model"].as_string());
  c.Input = count((*doc)["inputTokens"]);
  c.Output = count((*doc)["outputTokens"]);
  c.CachedInput = count((*doc)["cachedInputTokens"]);
  c.StartedAt = *at;
  // Held far below the bound of a duration in nanoseconds.
  c.Duration = std::chrono::milliseconds(std::min<int64_t>(count((*doc)["durationMs"]), int64_t{1} << 40));
  u.Calls.push_back(std::move(c));
}

Error tooLong() { return Error(fmt::format("a usage line longer than {} bytes", kUsageLineMax)); }

}  // namespace

Usage ParseUsage(std::string_view text) {
  Usage u;
  for (std::string_view line : base::SplitLines(text)) {
    if (line.size() > kUsageLineMax) {
      u.Err = tooLong();
      return u;
    }
    parseLine(line, u);
  }
  return u;
}

Usage ReadUsage(const std::string& path) {
  Usage u;
  if (!base::Exists(path)) return u;
  auto fd = journal::lines::openConversation(path);
  if (!fd) {
    u.Err = fd.error();
    return u;
  }
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) {
    u.Err = ErrnoError("stat", path, errno);
    return u;
  }
  // The walk passes over a line past the bound without a word; a gap
  // between the lines it hands on is such a line, and ends the read.
  int64_t expect = 0;
  bool gap = false;
  auto done = journal::lines::eachLineFrom(fd->get(), path, 0, kUsageLineMax, [&](std::string_view line, int64_t end) {
    const int64_t size = static_cast<int64_t>(line.size());
    const int64_t start = end < 0 ? static_cast<int64_t>(st.st_size) - size : end - 1 - size;
    if (start != expect) {
      gap = true;
      return false;
    }
    expect = end < 0 ? static_cast<int64_t>(st.st_size) : end;
    parseLine(line, u);
    return true;
  });
  if (!done) {
    u.Err = done.error();
  } else if (gap || expect < static_cast<int64_t>(st.st_size)) {
    u.Err = tooLong();
  }
  return u;
}

std::vector<Window> Windows(base::Time now) {
  // Local midnight through the C library, so a day that changes its
  // offset (daylight saving) still starts at its own midnight.
  const time_t secs = static_cast<time_t>(now.Unix());
  struct tm parts{};
  base::Time from = now;
  if (::localtime_r(&secs, &parts) != nullptr) {
    parts.tm_hour = 0;
    parts.tm_min = 0;
    parts.tm_sec = 0;
    parts.tm_isdst = -1;
    const time_t midnight = ::mktime(&parts);
    if (midnight != static_cast<time_t>(-1)) from = base::Time::FromUnix(static_cast<int64_t>(midnight), 0).Local();
  }
  return {Window{.Label = "today", .From = from, .To = now},
          Window{.Label = "30 days", .From = now.Add(-std::chrono::hours(720)), .To = now}};
}

Report Build(const Inputs& in) {
  Report r;
  r.GeneratedAt = in.Now;
  if (in.MachineFacts) {
    r.Machine = in.MachineFacts->Model;
    r.Cores = in.MachineFacts->Cores;
    r.HasFacts = true;
  }
  r.PriceTable = in.Prices.Version;
  if (in.HasTariffs) r.TariffsRead = in.TariffsRead;
  if (!in.TariffsRead.HasKwhPrice()) r.TariffHint = std::string(kTariffHint);
  if (!in.MachineFacts) {
    r.Notes.push_back("electricity not estimated: " + (in.FactsError.empty() ? std::string("machine facts unavailable") : in.FactsError));
  } else if (in.MachineFacts->OnACKnown && !in.MachineFacts->OnAC) {
    r.Notes.push_back("on battery at the moment of reading; the grid pays when it charges, so the hours still count");
  }
  if (in.Skipped > 0) r.Notes.push_back(fmt::format("{} journal lines could not be read and were skipped", in.Skipped));
  for (const auto& w : Windows(in.Now)) r.Windows.push_back(buildWindow(w, in));
  return r;
}

base::Json ToJSON(const Report& r) {
  base::Json o = base::Json::object({{"generatedAt", base::FormatRFC3339Nano(r.GeneratedAt)}});
  auto& m = o.as_object();
  if (!r.Machine.empty()) m.emplace_back("machine", r.Machine);
  m.emplace_back("priceTable", r.PriceTable);
  if (r.TariffsRead) m.emplace_back("tariffs", ToJSON(*r.TariffsRead));
  if (!r.TariffHint.empty()) m.emplace_back("tariffHint", r.TariffHint);
  base::Json windows = base::Json::array();
  for (const auto& w : r.Windows) {
    base::Json lines = nullptr;
    if (!w.Lines.empty()) {
      lines = base::Json::array();
      for (const auto& l : w.Lines) lines.as_array().push_back(lineJSON(l));
    }
    base::Json totals = base::Json::object();
    for (const auto& [cur, sum] : w.Totals) totals.as_object().emplace_back(cur, sum);
    base::Json wj = base::Json::object({{"label", w.Win.Label},
                                        {"from", base::FormatRFC3339Nano(w.Win.From)},
                                        {"to", base::FormatRFC3339Nano(w.Win.To)},
                                        {"lines", std::move(lines)},
                                        {"totals", std::move(totals)},
                                        {"incomplete", w.Incomplete}});
    if (w.Energy) wj.as_object().emplace_back("energy", ToJSON(*w.Energy));
    windows.as_array().push_back(std::move(wj));
  }
  m.emplace_back("windows", std::move(windows));
  if (!r.Notes.empty()) m.emplace_back("notes", base::Json(r.Notes));
  return o;
}

namespace {

void printReport(std::ostream& out, const Report& r) {
  out << "qvl spend: what the work of Quorvel cost on this machine (" << base::FormatLocal(r.GeneratedAt, "2006-01-02 15:04")
      << ")\n";
  auto row = [&](std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
    out << fmt::format("  {:<28} {:>16}  {:>18}  {:<9}\n", a, b, c, d);
  };
  for (const auto& w : r.Windows) {
    out << "\n" << w.Win.Label << "\n";
    row("source", "quantity", "amount", "basis");
    for (const auto& l : w.Lines) {
      std::string source = l.Kind == l.Label ? l.Kind : l.Kind + " " + l.Label;
      if (source.size() > 28) source = std::string(base::TruncateBytes(source, 27)) + "~";
      const std::string amount = l.Amount ? fmt::format("{} {:.2f}", l.Currency, *l.Amount) : "(no tariff)";
      row(source, quantity(l), amount, l.Basis);
      if (!l.Note.empty()) out << fmt::format("  {:<28} {}\n", "", l.Note);
    }
    out << fmt::format("  {:<28} {:>16}  {:>18}\n", "total", "", totals(w));
  }
  out << "\n";
  if (!r.TariffHint.empty()) out << r.TariffHint << "\n";
  out << "token prices: table " << r.PriceTable << " (list price, not the provider's invoice; `qvl tokens` has the detail)\n";
  if (r.HasFacts && !r.Windows.empty() && r.Windows.back().Energy) {
    const Energy& e = *r.Windows.back().Energy;
    out << fmt::format(
        "electricity: {} as a {}, {:.0f} W idle / {:.0f} W under load, load {:.0f}% of {} cores right now; an estimate, not a meter\n",
        r.Machine, e.Prof.Class, e.Prof.IdleWatts, e.Prof.LoadWatts, e.Utilisation * 100, r.Cores);
    for (const auto& n : e.Notes) out << "  " << n << "\n";
  }
  for (const auto& n : r.Notes) out << n << "\n";
}

}  // namespace

void PrintReport(std::ostream& out, const Report& r) {
  // Providers and models are what the usage ledger recorded from the runs,
  // and the machine's name is what the system says: the report reaches the
  // terminal through the visible filter, so a control byte among them is
  // shown, never obeyed.
  std::ostringstream text;
  printReport(text, r);
  out << term::Visible(text.str());
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (!args.empty() && (args[0] == "help" || args[0] == "-h" || args[0] == "--help")) {
    out << kUsageText;
    return 0;
  }
  if (!args.empty() && args[0] == "tariff") return runTariff(std::vector<std::string>(args.begin() + 1, args.end()), out, err);
  bool json = false;
  for (const auto& a : args) {
    if (a == "--json" || a == "-json" || a == "--json=true" || a == "-json=true") {
      json = true;
    } else if (a == "--json=false" || a == "-json=false") {
      json = false;
    } else {
      err << kUsageText;
      return 2;
    }
  }
  auto paths = DefaultPaths();
  if (!paths) return refuse(err, paths.error());
  Inputs in;
  in.Now = base::Time::Now();
  Usage usage = ReadUsage(paths->Usage);
  if (usage.Err) {
    err << "qvl spend: " << paths->Usage << ": " << usage.Err->Message() << "\n";
    return 1;
  }
  in.Calls = std::move(usage.Calls);
  in.Skipped = usage.Skipped;
  auto [table, loaded] = tokens::LoadTable(paths->Prices);
  if (!loaded) {
    err << "qvl spend: " << paths->Prices << " does not parse: " << loaded.error().Message() << "\n";
    return 1;
  }
  in.Prices = std::move(table);
  auto tariffs = LoadTariffs(paths->Tariffs);
  if (tariffs.err) return refuse(err, *tariffs.err);
  in.TariffsRead = std::move(tariffs.tariffs);
  in.HasTariffs = tariffs.exists;
  if (auto facts = Probe()) {
    in.MachineFacts = std::move(*facts);
  } else {
    in.FactsError = facts.error().Message();
  }
  Report r = Build(in);
  if (json) {
    out << base::MarshalIndent(ToJSON(r)) << "\n";
  } else {
    PrintReport(out, r);
  }
  return 0;
}

}  // namespace qvl::spend
