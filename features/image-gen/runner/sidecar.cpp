/*
 * Runs a child process and turns its standard output into decoded events on a channel. Start gives
 * a reader task to the starter; that task launches the child, splits its output into lines, sends
 * each decoded event, then closes the event channel, reaps the child and closes the exit channel,
 * which WaitExit and Stop watch. A second task copies standard error into the tail. The child
 * handle and the stdin flag are shared between callers and the reader under one mutex.
 */
#include "features/image-gen/runner/sidecar.hpp"

#include <csignal>
#include <future>
#include <utility>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"

namespace qvl::features::image_gen {

namespace {

// Gives 0 for a missing key, a value that is not a number and a number outside the range. An
// unsigned 9223372036854775808, one above INT64_MAX, gives 0 instead of wrapping to a negative.
int64_t whole(const base::Json& j, std::string_view key) {
  const base::Json* m = j.find(key);
  if (m == nullptr || !m->is_number()) return 0;
  if (m->is_integer()) return m->is_unsigned() && m->as_uint() > uint64_t(INT64_MAX) ? 0 : m->as_int();
  const double d = m->as_double();
  // Casting a double outside the int64 range is undefined, so the bounds stay just inside it. NaN
  // fails both comparisons and gives 0; 12.9 is cut to 12.
  return d >= -9.2e18 && d <= 9.2e18 ? static_cast<int64_t>(d) : 0;
}

}  // namespace

std::optional<SidecarEvent> DecodeSidecarEvent(std::string_view line) {
  auto j = base::Unmarshal(line);
  if (!j || !j->is_object()) return std::nullopt;
  SidecarEvent ev;
  ev.Event = j->value("event", "");
  if (ev.Event.empty()) return std::nullopt;
  static constexpr std::pair<std::string_view, std::string SidecarEvent::*> kTexts[] = {
      {"kind", &SidecarEvent::Kind},
      {"message", &SidecarEvent::Message},
      {"model", &SidecarEvent::Model},
      {"gpu", &SidecarEvent::Gpu}};
  static constexpr std::pair<std::string_view, int64_t SidecarEvent::*> kNumbers[] = {
      {"scale", &SidecarEvent::Scale},         {"scales", &SidecarEvent::Scales},
      {"seed", &SidecarEvent::Seed},           {"width", &SidecarEvent::Width},
      {"height", &SidecarEvent::Height},       {"ms", &SidecarEvent::Ms},
      {"peakMb", &SidecarEvent::PeakMb},       {"verifyMs", &SidecarEvent::VerifyMs},
      {"loadMs", &SidecarEvent::LoadMs},       {"vramMb", &SidecarEvent::VramMb},
      {"doneBytes", &SidecarEvent::DoneBytes}, {"totalBytes", &SidecarEvent::TotalBytes}};
  for (const auto& [key, field] : kTexts) ev.*field = j->value(key, "");
  for (const auto& [key, field] : kNumbers) ev.*field = whole(*j, key);
  if (const base::Json* m = j->find("netIsolated")) ev.NetIsolated = m->as_bool();
  return ev;
}

void TailWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  // Input that fills the tail by itself replaces the old text. With a keep of 4, "abc" then "de"
  // leaves "bcde", while "abc" then "defghi" leaves "fghi".
  if (data.size() >= keep_) {
    buf_.assign(data.substr(data.size() - keep_));
    return;
  }
  buf_.append(data);
  if (buf_.size() > keep_) buf_.erase(0, buf_.size() - keep_);
}

std::string TailWriter::Text() const {
  std::lock_guard lock(mu_);
  return buf_;
}

Sidecar::Sidecar()
    : events_(std::make_shared<Chan<SidecarEvent>>(kSidecarEventRoom)),
      exited_(std::make_shared<Chan<int>>(1)),
      tail_(std::make_shared<TailWriter>(kStderrTail)) {}

Sidecar::~Sidecar() = default;

Result<std::shared_ptr<Sidecar>> Sidecar::Start(const Starter& go, proc::Command cmd) {
  std::shared_ptr<Sidecar> sc(new Sidecar());
  auto started = std::make_shared<std::promise<Result<>>>();
  std::future<Result<>> ready = started->get_future();
  go(Context::Background(), "image-gen sidecar", [sc, started, go, cmd = std::move(cmd)](const Context& ctx) -> Result<> {
    // The reader waits for the child, so the child may die with it.
    auto child = proc::Start(ctx, cmd, proc::TalkedTo());
    if (!child) {
      sc->events_->Close();
      sc->exited_->Close();
      started->set_value(Fail(child.error()));
      return Ok();
    }
    auto owned = std::make_shared<proc::Child>(std::move(*child));
    {
      // The child is stored before the promise is set, so a caller can use Send as soon as Start
      // returns.
      std::lock_guard lock(sc->mu_);
      sc->child_ = owned;
    }
    started->set_value(Ok());
    // Standard error needs its own task: a child blocked on a full error pipe would stop writing
    // output, and the loop below would wait on it forever.
    go(ctx, "image-gen sidecar stderr", [owned, tail = sc->tail_](const Context&) -> Result<> {
      while (true) {
        auto chunk = owned->ReadStderr();
        if (!chunk) return Ok();
        tail->Write(*chunk);
      }
    });
    LineSplitter lines(kMaxSidecarLine);
    while (true) {
      auto chunk = owned->ReadStdout();
      if (!chunk) break;
      lines.Feed(*chunk, [&](std::string_view line) {
        if (auto ev = DecodeSidecarEvent(line)) (void)sc->events_->Send(ctx, std::move(*ev));
      });
    }
    // Receivers see the end of events first; the exit channel closes only after Wait, so a closed
    // exit channel means the child was reaped.
    sc->events_->Close();
    (void)owned->Wait();
    sc->exited_->Close();
    return Ok();
  });
  // A starter that never runs the task ends here after 30 s instead of blocking the caller for
  // good.
  if (ready.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    return Failf("the sidecar's reader did not start");
  }
  try {
    if (auto r = ready.get(); !r) return Fail(r.error());
  } catch (const std::future_error&) {
    return Failf("the sidecar's reader did not start");
  }
  return sc;
}

bool Sidecar::WaitExit(std::chrono::steady_clock::time_point until) {
  auto [end, v] = exited_->Recv(Context::Background(), until);
  // No value is ever sent on this channel, so its closing is the sign of exit.
  return end == RecvEnd::kClosed;
}

Result<> Sidecar::Send(std::string_view line) {
  // Held across the write, so lines from two callers cannot mix and Stop cannot close the input
  // halfway.
  std::lock_guard lock(mu_);
  if (!child_ || !stdin_open_) return Failf("write |1: file already closed");
  std::string out(line);
  out.push_back('\n');
  return child_->WriteStdin(out);
}

std::string Sidecar::Tail() const {
  // Trimming first removes the final newline, so the search finds the break before the last line
  // with text: "a\nb\n" gives "b".
  const std::string all = base::TrimSpace(tail_->Text());
  const size_t nl = all.rfind('\n');
  return base::TrimSpace(nl == std::string::npos ? all : all.substr(nl + 1));
}

void Sidecar::Stop(const Starter& go) {
  // Later calls return at once, even while the first is still waiting for the exit.
  if (stopped_.exchange(true)) return;
  std::shared_ptr<proc::Child> child;
  {
    std::lock_guard lock(mu_);
    child = child_;
    if (child && stdin_open_) {
      (void)child->WriteStdin("{\"op\":\"quit\"}\n");
      child->CloseStdin();
    }
    stdin_open_ = false;
  }
  go(Context::Background(), "image-gen sidecar drain", [events = events_](const Context&) -> Result<> {
    while (events->Recv(Context::Background()).first == RecvEnd::kValue) {
    }
    return Ok();
  });
  if (!child) return;
  if (WaitExit(std::chrono::steady_clock::now() + std::chrono::seconds(3))) return;
  if (!child->Kill()) (void)child->Signal(SIGKILL);
  // The 60 s is the length of one wait, not a limit: Stop returns only once the reader has reaped
  // the child.
  while (!WaitExit(std::chrono::steady_clock::now() + std::chrono::seconds(60))) {
  }
}

}  // namespace qvl::features::image_gen
