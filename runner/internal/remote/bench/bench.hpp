// The remote bench: how the road a remote terminal takes through the
// control plane to another machine of the owner feels. It opens the control
// plane's probe door for that machine as a WebSocket, sends small numbered
// probes, and learns from the hub's acknowledgements how long a key takes
// to come back, how that splits between here and the hub and between the
// hub and the remote runner, how often the road drops by itself, and how
// long it takes to be live again after a drop or a cut of its own.
//
//   auto url = qvl::remotebench::ProbeURL("https://cloud.example", machine.ID);
//   auto dial = qvl::remotebench::WebSocketDialer(token, *url);
//   auto [report, err] = qvl::remotebench::Bench(ctx, dial, {.For = 60s, .Cuts = 3});
//   qvl::remotebench::Print(std::cout, report);
//   auto path = qvl::remotebench::Write(".quorvel/qa/remote-bench", report);
//
// `qvl remote bench` (Run) picks the machine from the account's list,
// refuses one that cannot answer, runs the bench and writes the report.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"

namespace qvl::remotebench {

// One acknowledgement of the hub.
struct ack {
  std::string Type{};
  int64_t Seq = 0;
  int64_t SentAt = 0;
  // When the hub received the probe and sent the answer, in milliseconds of
  // one clock (only their difference is used).
  int64_t HubIn = 0;
  int64_t RunnerAt = 0;
  int64_t HubOut = 0;
  // Local time at which the message was read.
  base::Time at{};
};

// The acknowledgement in one socket message: nullopt for anything that is
// not a JSON "probe_ack".
[[nodiscard]] std::optional<ack> decodeAck(std::string_view message);

// What woke a wait on the socket.
enum class Wake { kAck, kDone, kCanceled, kTimeout };

// The probe socket as the bench sees it.
class Conn {
 public:
  virtual ~Conn() = default;
  // Sends probe `seq`, sent at `sent`.
  [[nodiscard]] virtual Result<> Send(const Context& ctx, int64_t seq, base::Time sent) = 0;
  // Waits for the first of: an acknowledgement (put in *out), the end of the
  // socket, the end of `ctx`, or the moment `until`. Acknowledgements that
  // arrived first are handed out first, also after the socket ended.
  [[nodiscard]] virtual Wake Next(const Context& ctx, base::Time until, ack* out) = 0;
  // Ends the socket; later calls do nothing.
  virtual void Close() = 0;
};

// A fresh socket, or the refusal.
using Dialer = std::function<Result<std::unique_ptr<Conn>>(const Context& ctx)>;

// The settings of one bench; zero or below takes the default.
struct Options {
  base::Duration Every{0};           // 250 ms: the pace between probes
  base::Duration For{0};             // 60 s of watching
  int64_t Cuts = 0;                  // cuts of our own after the watch
  base::Duration AnswerWithin{0};    // 5 s before a probe counts as unanswered
  base::Duration SilenceLimit{0};    // 120 s of silence an open socket may keep
  base::Duration ComeBackWithin{0};  // 120 s to reach the machine again
};

struct EchoStats {
  int64_t count = 0;
  std::optional<double> p50Ms{}, p95Ms{};
  std::optional<double> clientToHubP50Ms{}, clientToHubP95Ms{};
  std::optional<double> hubToRunnerP50Ms{}, hubToRunnerP95Ms{};
};

struct Spread {
  int64_t count = 0;
  std::optional<double> p50Ms{}, p95Ms{};
  std::vector<double> samplesMs{};
};

struct DropCounts {
  int64_t natural = 0;
  int64_t cuts = 0;
  double perHour = 0;
};

struct MachineRef {
  std::string id{};
  std::string name{};
};

// The result of one bench.
struct Report {
  std::string Kind{"qvl.remote-bench"};
  MachineRef Machine{};
  std::string From{};
  std::string Control{};
  base::Time StartedAt{};
  double WatchedS = 0;
  double EveryMs = 0;
  EchoStats Echo{};
  Spread DropToConnecting{};
  Spread DropToLive{};
  DropCounts Drops{};
  int64_t Lost = 0;
  int64_t Late = 0;
};

// The report as JSON, keys in their order.
[[nodiscard]] base::Json ToJson(const Report& r);

// Measures the road; the report is partial when the error is set.
[[nodiscard]] std::pair<Report, std::optional<Error>> Bench(const Context& ctx, const Dialer& dial, Options opts);

// The nearest-rank percentile `p` of `samples`, rounded to one decimal;
// nullopt for no samples.
[[nodiscard]] std::optional<double> Percentile(std::vector<double> samples, double p);

// wss://<host>/<path>/api/nodes/<id>/probe for the control-plane base;
// plaintext only to this machine.
[[nodiscard]] Result<std::string> ProbeURL(std::string_view control, std::string_view machine_id);

// Opens `url` with the bearer token, within 30 s; a refused handshake reads
// "HTTP <status>: <why>".
[[nodiscard]] Dialer WebSocketDialer(std::string token, std::string url);

// The refusal text of a handshake answered with `status` and `body`.
[[nodiscard]] std::string refusalText(int status, std::string_view body, const Error& cause);

// The summary for people.
void Print(std::ostream& out, const Report& r);

// Writes the report into `folder` as <slug>-<stamp>.json; the file's path.
[[nodiscard]] Result<std::string> Write(const std::string& folder, const Report& r);

// `qvl remote` with the words after "remote".
[[nodiscard]] int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
// The same with the control-plane base and the service token settled.
[[nodiscard]] int run(const std::vector<std::string>& args, const std::string& control, const std::string& token,
                      std::ostream& out, std::ostream& err);

}  // namespace qvl::remotebench
