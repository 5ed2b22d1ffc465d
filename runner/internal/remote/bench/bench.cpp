// The measuring loop, its statistics, the probe address, the summary and
// the report file.
#include "runner/internal/remote/bench/bench.hpp"

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/net/loopback.hpp"

namespace qvl::remotebench {
namespace {

using namespace std::chrono_literals;
using base::Json;

// Half away from zero, to one decimal.
double Round1(double v) { return std::round(v * 10) / 10; }

// Milliseconds with the whole microseconds as fraction.
double Ms(base::Duration d) {
  // The cast drops what is below a microsecond, so 1,234,567 ns becomes 1234 µs and then 1.234 ms.
  return double(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) / 1000.0;
}

// A missing value becomes JSON null, not 0, so a reader can tell "no sample" from "instant".
Json Num(const std::optional<double>& v) { return v ? Json(*v) : Json(); }

Json SpreadJson(const Spread& s) {
  Json::Object o;
  o.emplace_back("count", s.count);
  o.emplace_back("p50Ms", Num(s.p50Ms));
  o.emplace_back("p95Ms", Num(s.p95Ms));
  // The list is left out altogether when empty, while the percentiles stay as null, so a spread
  // without samples has three keys.
  if (!s.samplesMs.empty()) {
    Json::Array a;
    for (double v : s.samplesMs) a.push_back(Json(v));
    o.emplace_back("samplesMs", Json(std::move(a)));
  }
  return Json(std::move(o));
}

Spread SpreadOf(const std::vector<double>& samples) {
  Spread s;
  s.count = int64_t(samples.size());
  // The percentiles are taken from the raw samples and rounded afterwards. Rounding the samples
  // first would round twice and could shift the result.
  s.p50Ms = Percentile(samples, 50);
  s.p95Ms = Percentile(samples, 95);
  for (double v : samples) s.samplesMs.push_back(Round1(v));
  return s;
}

// The probe's own outcome.
struct Probed {
  // Stays false when the send failed and also when the wait ended for another reason than the
  // right ack. `got` means something only when this is true.
  bool answered = false;
  ack got{};
};

// Waits on `c` for the ack of `seq` until `until`; acks of other probes are
// discarded. The wake that ended the wait (kAck only for the right one).
Wake Await(const Context& ctx, Conn& c, int64_t seq, base::Time until, ack* out) {
  // `until` is a fixed moment, so discarded acks do not extend the wait however many arrive.
  for (;;) {
    ack a;
    const Wake w = c.Next(ctx, until, &a);
    if (w != Wake::kAck) return w;
    // A late ack of an earlier probe can still sit in the socket. Taking it for this probe would
    // give an echo far too short.
    if (a.Seq == seq) {
      *out = a;
      return Wake::kAck;
    }
  }
}

Probed Probe(const Context& ctx, Conn& c, int64_t seq, base::Time sent, base::Duration within) {
  Probed p;
  // A failed send looks the same to the caller as silence. Bench then waits on the same socket,
  // and an ended one reports kDone there.
  if (!c.Send(ctx, seq, sent)) return p;
  // `within` runs from the end of the send, not from `sent`, so a slow send does not eat into the
  // time for the answer.
  p.answered = Await(ctx, c, seq, base::Time::Now().Add(within), &p.got) == Wake::kAck;
  return p;
}

// Waits until `at` or the end of the context.
void PauseUntil(const Context& ctx, base::Time at) {
  const base::Duration left = at.Sub(base::Time::Now());
  // The result is dropped because the loops that pause here check the context themselves before
  // their next round.
  if (left > base::Duration::zero()) (void)ctx.WaitFor(left);
}

struct Live {
  // `at` is when the first answer on `conn` was read, which is the moment the road counts as live
  // again.
  std::unique_ptr<Conn> conn{};
  base::Time at{};
};

// Reaches the machine again: a fresh socket that answers one probe.
Result<Live> ComeBack(const Context& ctx, const Dialer& dial, const Options& o, int64_t& seq) {
  // The deadline is tested only between attempts. An attempt begun just before it runs to its own
  // end, so the call can last longer than ComeBackWithin.
  const base::Time deadline = base::Time::Now().Add(o.ComeBackWithin);
  std::optional<Error> last;
  while (base::Time::Now().Before(deadline) && !ctx.Done()) {
    auto c = dial(ctx);
    if (!c) {
      last = c.error();
    } else {
      // `seq` is the caller's counter, taken by reference, so numbers go on rising across sockets
      // and none is used twice in one bench.
      ++seq;
      Probed p = Probe(ctx, **c, seq, base::Time::Now(), o.AnswerWithin);
      // An open socket alone is not enough; only an answered probe shows that the path to the
      // machine works. These probes do not enter the echo samples.
      if (p.answered) return Live{.conn = std::move(*c), .at = p.got.at};
      (*c)->Close();
      last = Error("the fresh socket did not answer");
    }
    PauseUntil(ctx, base::Time::Now().Add(250ms));
  }
  // The latest failure explains best why the machine stayed away. Without one the loop body never
  // ran, and the reason is the context's error or the plain deadline.
  const Error why = last ? *last : ctx.Err().value_or(Error(ErrDeadlineExceeded));
  return Fail(Errorf("the machine did not come back within {}: {}", base::FormatDuration(o.ComeBackWithin),
                     why.Message()));
}

Options Defaults(Options o) {
  if (o.Every <= base::Duration::zero()) o.Every = 250ms;
  if (o.For <= base::Duration::zero()) o.For = 60s;
  // Zero is a real choice here, meaning no cuts, so only negative values are replaced. For the
  // durations zero also takes the default.
  if (o.Cuts < 0) o.Cuts = 0;
  if (o.AnswerWithin <= base::Duration::zero()) o.AnswerWithin = 5s;
  if (o.SilenceLimit <= base::Duration::zero()) o.SilenceLimit = 120s;
  if (o.ComeBackWithin <= base::Duration::zero()) o.ComeBackWithin = 120s;
  return o;
}

// The samples of a bench as they are taken.
struct Samples {
  // Raw milliseconds, rounded only in Finish. `dropToLive` takes natural drops and cuts alike;
  // `dropToConnecting` takes natural drops only.
  std::vector<double> echo, clientToHub, hubToRunner, dropToConnecting, dropToLive;
};

// Turns the samples into the report's figures. The early error returns of Bench call it too, so a
// partial report still carries what was measured. It leaves Drops.perHour alone.
void Finish(Report& r, const Samples& s, base::Time watch_start) {
  r.WatchedS = double(base::Time::Now().Sub(watch_start).count()) / 1e9;
  r.Echo.count = int64_t(s.echo.size());
  r.Echo.p50Ms = Percentile(s.echo, 50);
  r.Echo.p95Ms = Percentile(s.echo, 95);
  r.Echo.clientToHubP50Ms = Percentile(s.clientToHub, 50);
  r.Echo.clientToHubP95Ms = Percentile(s.clientToHub, 95);
  r.Echo.hubToRunnerP50Ms = Percentile(s.hubToRunner, 50);
  r.Echo.hubToRunnerP95Ms = Percentile(s.hubToRunner, 95);
  r.DropToConnecting = SpreadOf(s.dropToConnecting);
  r.DropToLive = SpreadOf(s.dropToLive);
}

std::string MsText(const std::optional<double>& v) { return v ? fmt::format("{:.0f} ms", *v) : "n/a"; }

std::string Slug(const Report& r) {
  const std::string name = r.Machine.name.empty() ? r.Machine.id : r.Machine.name;
  std::string slug;
  bool dash = false;
  for (char ch : base::ToLower(name)) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) {
      // A run of other characters is only remembered and written once the next letter or digit
      // comes. So "Lab Mini 2" gives "lab-mini-2", and no dash stands at either end or twice in a
      // row.
      if (dash && !slug.empty()) slug += '-';
      dash = false;
      slug += ch;
    } else {
      dash = true;
    }
  }
  // A name with no ASCII letter or digit leaves nothing, and the file still needs a name.
  return slug.empty() ? "machine" : slug;
}

}  // namespace

// Takes the samples by value because it sorts them; the caller's order, which the report lists,
// stays as it was.
std::optional<double> Percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return std::nullopt;
  std::sort(samples.begin(), samples.end());
  const double n = double(samples.size());
  // Nearest rank picks a real sample and does not interpolate: 20 samples at p 95 give rank 19,
  // and 4 samples at p 50 give rank 2.
  auto rank = int64_t(std::ceil(n * p / 100));
  // Keeps the index inside the vector, for instance when p is 0 and the rank would be 0.
  rank = std::clamp<int64_t>(rank, 1, int64_t(samples.size()));
  return Round1(samples[size_t(rank - 1)]);
}

std::pair<Report, std::optional<Error>> Bench(const Context& ctx, const Dialer& dial, Options opts) {
  const Options o = Defaults(opts);
  Report r;
  r.StartedAt = base::Time::Now().UTC();
  r.EveryMs = Ms(o.Every);

  auto first = dial(ctx);
  // With no first socket nothing was watched: the report holds only its start, its pace and the
  // defaults.
  if (!first) return {r, first.error()};
  std::unique_ptr<Conn> conn = std::move(*first);
  // Whatever the way out, the current socket is closed.
  struct Closer {
    // A reference, so it closes whichever socket `conn` holds at the end. It is null after a
    // failed ComeBack. Being declared after `conn`, it is destroyed first, while the socket still
    // exists.
    std::unique_ptr<Conn>& c;
    ~Closer() {
      if (c) c->Close();
    }
  } closer{conn};

  Samples s;
  int64_t seq = 0;
  const base::Time watch_start = base::Time::Now();
  base::Time last_answer = watch_start;
  while (base::Time::Now().Sub(watch_start) < o.For && !ctx.Done()) {
    ++seq;
    const base::Time sent = base::Time::Now();
    Probed p = Probe(ctx, *conn, seq, sent, o.AnswerWithin);
    if (p.answered) {
      const double echo = Ms(p.got.at.Sub(sent));
      s.echo.push_back(echo);
      // Without a usable pair of hub stamps the echo counts but is not split, so the split can
      // rest on fewer samples than the echo.
      if (p.got.HubIn > 0 && p.got.HubOut >= p.got.HubIn) {
        const double hub = double(p.got.HubOut - p.got.HubIn);
        s.hubToRunner.push_back(hub);
        // The difference of the stamps is the hub's share, and the rest belongs to the client's
        // side. An echo of 48 ms with stamps 100 and 103 gives 3 and 45.
        s.clientToHub.push_back(echo - hub);
      }
      last_answer = p.got.at;
      // The pace runs from the sending, not from the answer: at 250 ms, an echo of 40 ms leaves a
      // pause of 210 ms. A slower echo leaves none.
      PauseUntil(ctx, sent.Add(o.Every));
      continue;
    }
    // Late wait: the same socket, until the silence limit.
    ack late;
    // The limit counts from the last answer, not from this probe, so the time already spent in
    // Probe is part of the silence.
    const Wake w = Await(ctx, *conn, seq, last_answer.Add(o.SilenceLimit), &late);
    if (w == Wake::kAck) {
      ++r.Late;
      s.echo.push_back(Ms(late.at.Sub(sent)));
      last_answer = late.at;
      PauseUntil(ctx, sent.Add(o.Every));
      continue;
    }
    // A stopped bench is no drop. Leaving before the counters keeps the unanswered probe out of
    // Lost and the socket in place for the closer.
    if (w == Wake::kCanceled || ctx.Done()) break;
    const base::Time dropped = base::Time::Now();
    ++r.Lost;
    ++r.Drops.natural;
    // Runs from the last sign of life to the moment the drop was noticed, so it includes the wait
    // for an answer that did not come.
    s.dropToConnecting.push_back(Ms(dropped.Sub(last_answer)));
    conn->Close();
    // Null from here until ComeBack succeeds, so the closer has nothing to close if it fails.
    conn.reset();
    auto live = ComeBack(ctx, dial, o, seq);
    if (!live) {
      Finish(r, s, watch_start);
      return {r, live.error()};
    }
    conn = std::move(live->conn);
    // Restarts the silence limit; otherwise the time spent away would count against the fresh
    // socket.
    last_answer = live->at;
    s.dropToLive.push_back(Ms(live->at.Sub(dropped)));
  }
  // Taken before the cuts, whose time must not dilute the rate of natural drops.
  const base::Duration watched = base::Time::Now().Sub(watch_start);

  for (int64_t i = 0; i < o.Cuts && !ctx.Done(); ++i) {
    // `conn` is set here: the watch loop reaches this point either with its old socket or with the
    // one ComeBack returned.
    conn->Close();
    conn.reset();
    const base::Time cut = base::Time::Now();
    auto live = ComeBack(ctx, dial, o, seq);
    if (!live) {
      Finish(r, s, watch_start);
      return {r, live.error()};
    }
    conn = std::move(live->conn);
    // Counted only once the machine is back, so the number of cuts matches their samples in
    // DropToLive.
    ++r.Drops.cuts;
    s.dropToLive.push_back(Ms(live->at.Sub(cut)));
  }

  Finish(r, s, watch_start);
  // Replaces the value from Finish, which also covers the cuts.
  r.WatchedS = double(watched.count()) / 1e9;
  const double hours = r.WatchedS / 3600;
  // Scaled to an hour: 2 drops in 90 s are 2 / 0.025 = 80.0. The guard avoids a division by zero.
  if (hours > 0) r.Drops.perHour = std::round(double(r.Drops.natural) / hours * 10) / 10;
  return {r, std::nullopt};
}

Json ToJson(const Report& r) {
  Json::Object o;
  o.emplace_back("kind", r.Kind);
  o.emplace_back("machine", Json(Json::Object{{"id", r.Machine.id}, {"name", r.Machine.name}}));
  // `from` and `control` are optional keys, left out when empty; Bench itself fills neither.
  if (!r.From.empty()) o.emplace_back("from", r.From);
  if (!r.Control.empty()) o.emplace_back("control", r.Control);
  o.emplace_back("startedAt", base::FormatRFC3339Nano(r.StartedAt.UTC()));
  o.emplace_back("watchedS", r.WatchedS);
  o.emplace_back("everyMs", r.EveryMs);
  Json::Object e;
  e.emplace_back("count", r.Echo.count);
  e.emplace_back("p50Ms", Num(r.Echo.p50Ms));
  e.emplace_back("p95Ms", Num(r.Echo.p95Ms));
  e.emplace_back("clientToHubP50Ms", Num(r.Echo.clientToHubP50Ms));
  e.emplace_back("clientToHubP95Ms", Num(r.Echo.clientToHubP95Ms));
  e.emplace_back("hubToRunnerP50Ms", Num(r.Echo.hubToRunnerP50Ms));
  e.emplace_back("hubToRunnerP95Ms", Num(r.Echo.hubToRunnerP95Ms));
  o.emplace_back("echo", Json(std::move(e)));
  o.emplace_back("dropToConnecting", SpreadJson(r.DropToConnecting));
  o.emplace_back("dropToLive", SpreadJson(r.DropToLive));
  o.emplace_back("drops", Json(Json::Object{
                              {"natural", r.Drops.natural}, {"cuts", r.Drops.cuts}, {"perHour", r.Drops.perHour}}));
  o.emplace_back("lost", r.Lost);
  o.emplace_back("late", r.Late);
  return Json(std::move(o));
}

Result<std::string> ProbeURL(std::string_view control, std::string_view machine_id) {
  while (control.ends_with('/')) control.remove_suffix(1);
  // The scheme is checked by hand because it decides between wss and ws, and a base without one is
  // refused.
  const size_t sep = control.find("://");
  if (sep == std::string_view::npos) return Fail(Errorf("unsupported control URL scheme {}", base::Quote("")));
  const std::string scheme = base::ToLower(control.substr(0, sep));
  std::string_view rest = control.substr(sep + 3);
  // Query and fragment go before the path is split off, so a "/" inside them is not taken for the
  // start of the path.
  rest = rest.substr(0, rest.find_first_of("?#"));
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // A base written with a query keeps its path's trailing "/" past the
  // first trim; one "/" stands between the path and the door.
  while (path.ends_with('/')) path.remove_suffix(1);
  // Credentials before "@" are dropped: they must neither reach the built URL nor be read as the
  // host in the loopback check.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host = authority;
  if (host.starts_with('[')) {
    // An IPv6 host stands in brackets and has colons of its own, so it cannot be cut at the last
    // colon: "[::1]:9" gives "::1".
    host = host.substr(1, host.find(']') == std::string_view::npos ? host.size() - 1 : host.find(']') - 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  std::string ws;
  if (scheme == "https") {
    ws = "wss";
  } else if (scheme == "http") {
    if (!net::IsLoopbackHost(host)) return Fail(Errorf("refusing plaintext to {}: use https", host));
    ws = "ws";
  } else {
    return Fail(Errorf("unsupported control URL scheme {}", base::Quote(scheme)));
  }
  // The authority keeps its port and brackets; only the host for the check was stripped. The id is
  // escaped so that a "/" in it cannot add a path segment.
  return fmt::format("{}://{}{}/api/nodes/{}/probe", ws, authority, path, net::PathEscape(machine_id));
}

void Print(std::ostream& out, const Report& r) {
  const std::string name = r.Machine.name.empty() ? r.Machine.id : r.Machine.name;
  out << fmt::format("{}, watched {:.0f} s, a probe every {:.0f} ms\n", name, r.WatchedS, r.EveryMs);
  out << fmt::format(
      "  key echo            p50 {}  p95 {}  ({} probes; client to hub p50 {}, hub to runner p50 {})\n",
      MsText(r.Echo.p50Ms), MsText(r.Echo.p95Ms), r.Echo.count, MsText(r.Echo.clientToHubP50Ms),
      MsText(r.Echo.hubToRunnerP50Ms));
  if (r.Drops.natural > 0) {
    out << fmt::format("  drop to Connecting  p50 {}  p95 {}  ({} drops)\n", MsText(r.DropToConnecting.p50Ms),
                       MsText(r.DropToConnecting.p95Ms), r.Drops.natural);
  } else {
    out << "  drop to Connecting  no drop happened by itself while watched\n";
  }
  // Tests the samples rather than the natural drops, since cuts alone also fill this line.
  if (r.DropToLive.count > 0) {
    out << fmt::format("  drop to live        p50 {}  p95 {}  ({} natural, {} cut)\n", MsText(r.DropToLive.p50Ms),
                       MsText(r.DropToLive.p95Ms), r.Drops.natural, r.Drops.cuts);
  } else {
    out << "  drop to live        no sample (no drop, no cut)\n";
  }
  out << fmt::format("  drops per hour      {:.1f}  ({} in {:.0f} s)\n", r.Drops.perHour, r.Drops.natural, r.WatchedS);
  if (r.Lost > 0) out << fmt::format("  {} probes went unanswered\n", r.Lost);
  if (r.Late > 0) {
    out << fmt::format("  {} probes answered late, on a socket that stayed open (counted in key echo, not as drops)\n",
                       r.Late);
  }
}

Result<std::string> Write(const std::string& folder, const Report& r) {
  // The text is made before the folder, so a report that cannot be encoded leaves nothing on disk.
  auto text = base::MarshalChecked(ToJson(r), base::MarshalOptions{.escape_html = true, .indent = 2});
  if (!text) return Fail(text.error());
  if (auto made = base::MkdirAll(folder, 0755); !made) return Fail(made.error());
  // The stamp is the start of the bench in UTC, to the second, so names of one machine sort by
  // time.
  const std::string path = base::Join(folder, fmt::format("{}-{}.json", Slug(r), base::Format(r.StartedAt.UTC(), "20060102T150405Z")));
  if (auto w = base::WriteFileAtomic(path, *text + "\n", 0644); !w) return Fail(w.error());
  return path;
}

}  // namespace qvl::remotebench
