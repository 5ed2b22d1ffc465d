/*
 * Turns health snapshots into Russian text or JSON, for this machine and for a whole fleet.
 * Locally, a snapshot is read and either marshalled or passed through Lines, which builds on
 * Duration, PowerLine and DeclaredLine and makes control characters visible as its last step. For
 * a fleet, the device list is fetched first, then the online machines are asked in turn, and each
 * entry ends up with a snapshot or a reason. FleetLines and MachinesJSON only render that result
 * and make no requests.
 */
#include "runner/internal/service/health/lines.hpp"

#include <algorithm>
#include <ostream>

#include <fmt/format.h>

#include "platform/base/json_map.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/net/keep_answer.hpp"
#include "platform/controlplane/machines.hpp"
#include "platform/term/term.hpp"

namespace qvl::health {
namespace {

using base::Json;

constexpr size_t kSnapshotLimit = size_t{1} << 20;
// Applies to each machine's request separately. Since Fleet asks one machine after another,
// several silent ones add up unless the context ends first.
constexpr auto kRequestLimit = std::chrono::seconds(20);

// Go's "%-Ns": padded to N characters, never cut.
std::string Pad(std::string_view s, size_t width) { return base::PadRight(s, width); }

// Returns a suffix with its own separator, so callers append it directly. A zero on either side
// means there is nothing to compare, and also keeps the division valid. 8 measured of 16 promised
// gives 0.5 and "намерено 50% обещанного"; anything above 0.9 gives an empty string.
std::string Compare(double promised, double measured) {
  if (promised <= 0 || measured <= 0 || measured / promised > 0.9) return "";
  return fmt::format(" · намерено {:.0f}% обещанного", measured / promised * 100);
}

// An HTTP error status is still a Got, not a failed Result: Get fails only when no response was
// obtained, and AskMachine judges the status.
struct Got {
  int status = 0;
  std::string body;
};

// One GET whose body is read up to `limit` bytes; what lies past it is cut,
// so an oversized answer fails to decode rather than filling memory.
Result<Got> Get(const Context& ctx, const net::Client& client, const std::string& url, std::string_view token,
                size_t limit) {
  net::ClientRequest req;
  req.url = url;
  req.header.Set("Authorization", fmt::format("Bearer {}", token));
  req.timeout = kRequestLimit;
  auto resp = net::DoKeeping(ctx, client, std::move(req), limit);
  if (!resp) return Fail(resp.error());
  return Got{resp->status, std::move(resp->body)};
}

// Asks one machine for its snapshot through the control plane.
Result<Snapshot> AskMachine(const Context& ctx, const net::Client& client, std::string_view address,
                            std::string_view token, std::string_view id) {
  // The id must stay one path segment, so "d/x" travels as "d%2Fx". The address is expected
  // without a trailing slash, which Fleet takes care of.
  const std::string url = fmt::format("{}/api/nodes/{}/proxy/machine/health", address, net::PathEscape(id));
  auto got = Get(ctx, client, url, token, kSnapshotLimit);
  if (!got) return Fail(Wrap(got.error(), "машина не ответила"));
  // Has to come before the range check below, which would otherwise swallow 404 and lose the
  // advice to update the runner.
  if (got->status == 404) return Fail(Error("раннер на этой машине старее прибора: обнови Quorvel там"));
  if (got->status < 200 || got->status > 299) {
    return Fail(Error(fmt::format("машина ответила HTTP {}", got->status)));
  }
  // A decoding error goes up as it is and becomes the machine's reason in Fleet.
  return ParseSnapshot(got->body);
}

}  // namespace

int RunLocal(std::ostream& out, bool json) {
  const Snapshot s = Read();
  if (json) {
    out << MarshalSnapshot(s) << "\n";
    return 0;
  }
  for (const std::string& line : Lines(s)) out << line << "\n";
  return 0;
}

// Shows at most the two largest units and rounds down, so 59 seconds are "0 мин". Zero and
// negative values both count as unknown.
std::string Duration(int64_t seconds) {
  if (seconds <= 0) return "неизвестно";
  const int64_t days = seconds / 86400;
  // Remainder and division run left to right: 90061 % 86400 is 3661, and 3661 / 3600 is 1 hour.
  // Together with one day that reads "1 д 1 ч"; the leftover minute is not shown.
  const int64_t hours = seconds % 86400 / 3600;
  const int64_t minutes = seconds % 3600 / 60;
  if (days > 0) return fmt::format("{} д {} ч", days, hours);
  if (hours > 0) return fmt::format("{} ч {} мин", hours, minutes);
  return fmt::format("{} мин", minutes);
}

// The parts keep a fixed order: source, battery, heat, sleep. An absent optional adds nothing, and
// the source is always there, so the joined line is never empty.
std::string PowerLine(const Power& p) {
  std::vector<std::string> parts;
  parts.emplace_back(p.OnAC ? "от сети" : "от батареи");
  if (p.Battery) {
    std::string b = fmt::format("батарея {}%", p.Battery->Percent);
    if (p.Battery->Charging) b += ", заряжается";
    // Zero cycles or zero health means the figure is not known or not given, so it is left out
    // rather than printed.
    if (p.Battery->CycleCount > 0) b += fmt::format(", циклов {}", p.Battery->CycleCount);
    if (p.Battery->HealthPct > 0) b += fmt::format(", ёмкость {}% от заводской", p.Battery->HealthPct);
    parts.push_back(std::move(b));
  }
  if (p.Thermal) {
    // At most one heat remark is made. Throttling outranks a temperature, and a temperature
    // outranks "nominal"; any other state without a temperature prints nothing.
    if (p.Thermal->State == "throttled") {
      parts.push_back(fmt::format("перегрев: процессор придержан до {}%", p.Thermal->SpeedLimitPct));
    } else if (p.Thermal->HottestC > 0) {
      parts.push_back(fmt::format("самое горячее {:.0f}°C", p.Thermal->HottestC));
    } else if (p.Thermal->State == "nominal") {
      parts.emplace_back("тепло в норме");
    }
  }
  if (p.Sleep) {
    // The order decides which fact is told: a ban on sleep hides the process holding the machine
    // awake, and a holder hides the timer. With a 10 minute timer and PreventedBy "powerd", only
    // the holder is named.
    if (p.Sleep->Disabled) {
      parts.emplace_back("сон запрещён");
    } else if (!p.Sleep->PreventedBy.empty()) {
      parts.push_back("не спит: держит " + p.Sleep->PreventedBy);
    } else if (p.Sleep->SystemMinutes > 0) {
      parts.push_back(fmt::format("засыпает через {} мин", p.Sleep->SystemMinutes));
    } else {
      parts.emplace_back("сама не засыпает");
    }
    // Stands outside the chain above, so it can follow any of the sleep remarks.
    if (p.Sleep->LowPowerMode) parts.emplace_back("энергосбережение включено");
  }
  return "  питание: " + base::Join(parts, " · ");
}

// Each promise of zero is skipped, so a declaration naming only cores gives only cores. The
// measured side comes from the same snapshot.
std::string DeclaredLine(const Snapshot& s) {
  if (!s.Declared) return "";
  const Declared& d = *s.Declared;
  std::vector<std::string> parts;
  if (d.Cores > 0) {
    parts.push_back(fmt::format("{} ядер{}", d.Cores, Compare(d.Cores, s.Load.Cores)));
  }
  if (d.MemoryBytes > 0) {
    parts.push_back(fmt::format("{} памяти{}", Human(d.MemoryBytes),
                                Compare(static_cast<double>(d.MemoryBytes), static_cast<double>(s.Memory.TotalBytes))));
  }
  if (d.DiskBytes > 0) {
    // The disk promise is held against the largest single mount, not the sum. With 200 GB promised
    // and mounts of 100 and 60, the result is 50%. Without mounts this stays 0 and Compare adds
    // nothing.
    uint64_t largest = 0;
    for (const Mount& m : s.Mounts) largest = std::max(largest, m.TotalBytes);
    parts.push_back(fmt::format("{} диска{}", Human(d.DiskBytes),
                                Compare(static_cast<double>(d.DiskBytes), static_cast<double>(largest))));
  }
  std::string line = base::Join(parts, ", ");
  if (!d.Source.empty()) line += " (по " + d.Source + ")";
  return line;
}

// The host, load and memory lines always come first, in that order, followed by one line per mount
// and then the optional promise and power lines. The tests pick lines by index, so a new line in
// between shifts them.
std::vector<std::string> Lines(const Snapshot& s) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("{} ({}) · вверх {}", s.Host, s.OS, Duration(s.UptimeSeconds)));
  std::string note;
  // Requiring at least one core keeps the division below from dividing by zero. The higher
  // threshold is tested first: load 16 on 8 cores is 2 and gets the stronger note, 8 on 8 gets the
  // milder one.
  if (s.Load.Cores >= 1 && s.Load.One > 0) {
    const double ratio = s.Load.One / s.Load.Cores;
    if (ratio >= 2) {
      note = " · очередь вдвое длиннее ядер, машина не успевает";
    } else if (ratio >= 1) {
      note = " · ядра заняты целиком";
    }
  }
  lines.push_back(fmt::format("  нагрузка {:.2f} / {:.2f} / {:.2f} на {} ядрах{}", s.Load.One, s.Load.Five,
                              s.Load.Fifteen, s.Load.Cores, note));
  lines.push_back(fmt::format("  память {} из {}, свободно {}", Human(s.Memory.UsedBytes), Human(s.Memory.TotalBytes),
                              Human(s.Memory.AvailableBytes)));
  for (const Mount& m : s.Mounts) {
    // The sizes are unsigned: if free exceeded total, the subtraction would wrap to a huge number,
    // so used becomes 0 instead.
    const uint64_t used = m.TotalBytes > m.FreeBytes ? m.TotalBytes - m.FreeBytes : 0;
    std::string line = fmt::format("  {} {} из {} ({:.0f}%)", Pad(m.Path, 10), Human(used), Human(m.TotalBytes),
                                   m.UsedPct);
    if (m.Role == "data") line += " · здесь данные";
    if (m.Role == "image") line += " · " + m.Note;
    lines.push_back(std::move(line));
  }
  if (s.Declared) lines.push_back("  обещано: " + DeclaredLine(s));
  if (s.Power) lines.push_back(PowerLine(*s.Power));
  // Mount points carry the labels of the drives plugged in, and the host
  // name and the promise are what the system and a settings file say: the
  // lines reach the terminal with their controls made visible.
  for (std::string& line : lines) line = term::Visible(line);
  return lines;
}

Result<std::vector<Machine>> Fleet(const Context& ctx, std::string_view address, std::string_view token,
                                   const net::Client* client) {
  // Declared at function level because c may refer to it until the last machine has been asked.
  net::Client own;
  const net::Client& c = client != nullptr ? *client : own;
  std::string base_url(address);
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();

  auto devices = controlplane::Machines(ctx, base_url, token, &c);
  if (!devices) {
    // Three kinds of failure get three wordings: a refusal shows what the cloud answered, an
    // unreadable list keeps its own message, and everything else is told as no answer.
    if (Is(devices.error(), controlplane::ErrRefused)) {
      return Fail(Error(fmt::format("облако ответило {}", devices.error().Message())));
    }
    if (Is(devices.error(), controlplane::ErrUnreadable)) return Fail(devices.error());
    return Fail(Wrap(devices.error(), "облако не ответило"));
  }

  std::vector<Machine> machines;
  for (const controlplane::Device& d : *devices) {
    Machine m{.ID = d.ID, .Name = d.Name, .Online = d.Online, .Snapshot = std::nullopt, .Reason = ""};
    // Offline is checked before the context, so such a machine keeps its own reason even after the
    // view was cut short. The context is looked at again before every online machine; one already
    // being asked when it ends gets whatever AskMachine returns.
    if (!d.Online) {
      m.Reason = "машина не на связи";
    } else if (auto done = ctx.Err()) {
      // The view was cut short: every machine is still listed, and the
      // ones it never asked say why they have nothing to show.
      m.Reason = Is(*done, ErrDeadlineExceeded) ? std::string(kNotAskedTimeUp) : std::string(kNotAskedInterrupted);
    } else if (auto snap = AskMachine(ctx, c, base_url, token, d.ID)) {
      m.Snapshot = std::move(*snap);
    } else {
      m.Reason = snap.error().Message();
    }
    machines.push_back(std::move(m));
  }
  // Plain string comparison puts unnamed machines first, and equal names keep the order of the
  // device list.
  std::stable_sort(machines.begin(), machines.end(), [](const Machine& a, const Machine& b) { return a.Name < b.Name; });
  return machines;
}

std::vector<std::string> FleetLines(const std::vector<Machine>& machines) {
  if (machines.empty()) return {"машин не найдено: облако не знает ни одной"};
  std::vector<std::string> lines;
  for (const Machine& m : machines) {
    const std::string label = Pad(m.Name.empty() ? m.ID : m.Name, 22);
    if (!m.Snapshot) {
      lines.push_back(fmt::format("{} молчит · {}", label, m.Reason));
      continue;
    }
    const Snapshot& s = *m.Snapshot;
    // There is room for one mount: the first with the role "data", else the first in the list.
    // With no mounts the placeholder stays and prints as "? 0%".
    Mount shown;
    shown.Path = "?";
    if (auto it = std::find_if(s.Mounts.begin(), s.Mounts.end(), [](const Mount& x) { return x.Role == "data"; });
        it != s.Mounts.end()) {
      shown = *it;
    } else if (!s.Mounts.empty()) {
      shown = s.Mounts.front();
    }
    lines.push_back(fmt::format("{} нагрузка {:.2f}/{} · память {} из {} · {} {:.0f}% · вверх {}", label, s.Load.One,
                                s.Load.Cores, Human(s.Memory.UsedBytes), Human(s.Memory.TotalBytes), shown.Path,
                                shown.UsedPct, Duration(s.UptimeSeconds)));
  }
  return lines;
}

Json MachinesJSON(const std::vector<Machine>& machines) {
  Json arr = Json::array();
  for (const Machine& m : machines) {
    Json j{{"id", m.ID}, {"name", m.Name}, {"online", m.Online}};
    // The optional keys are added only when there is something to say, so readers must test for
    // their presence. They follow id, name and online.
    if (m.Snapshot) j.as_object().emplace_back("snapshot", ToJSON(*m.Snapshot));
    if (!m.Reason.empty()) j.as_object().emplace_back("reason", m.Reason);
    arr.as_array().push_back(std::move(j));
  }
  return arr;
}

}  // namespace qvl::health
