#include "runner/cmd/qvl-runner/calls_port.hpp"

#include <utility>

#include <fmt/format.h>

#include "platform/base/text.hpp"
#include "platform/base/time.hpp"

#include "runner/internal/sharing/rtc/rtc.hpp"
#include "runner/internal/sharing/screenserve/screenserve.hpp"

namespace qvl::runner {

namespace {

class CallsPort : public features::calls::Machine {
 public:
  explicit CallsPort(CallsDeps deps) : deps_(std::move(deps)), screens_(rtc::Deps{.note = deps_.note, .log = deps_.log, .held = deps_.stopped}) {
    stream_deps_.held = deps_.stopped;
    stream_deps_.log = deps_.log;
  }
  base::Json ScreenAsk() override { return screenserve::ScreenAsk(); }
  std::expected<std::string, runnerkit::DoorError> ScreenFrame(const Context& ctx) override {
    return screenserve::ScreenFrame(ctx);
  }
  void ScreenStream(net::ResponseWriter& w, net::Request& r) override {
    screenserve::HandleScreenStream(w, r, stream_deps_);
  }
  void ScreenRTC(net::ResponseWriter& w, net::Request& r) override { rtc::HandleScreenRTC(w, r, screens_); }
  void ScreenRTCHost(net::ResponseWriter& w, net::Request& r) override {
    rtc::ServeRTCHost(w, r, screens_.Main(), /*desk=*/false);
  }
  void WriteErr(net::ResponseWriter& w, const runnerkit::DoorError& e) override {
    (void)runnerkit::WriteDoorError(w, e);
  }

 private:
  CallsDeps deps_;
  screenserve::Deps stream_deps_;
  rtc::Screens screens_;
};

}  // namespace

std::function<void(std::string_view, std::string_view)> ScreenNote(std::shared_ptr<journal::Mirrored> journal,
                                                                  std::function<void(std::string_view)> log) {
  return [journal = std::move(journal), log = std::move(log)](std::string_view title, std::string_view body) {
    if (!journal) return;
    const base::Time now = base::Time::Now();
    journal::Event ev;
    ev.ID = "screen-control-" + base::FormatInt(now.UnixNano(), 36);
    ev.At = base::FormatRFC3339(now.UTC());
    ev.Source = "screen";
    ev.Kind = "action";
    ev.Title = std::string(title);
    ev.Body = std::string(body);
    if (auto r = journal->Append(ev); !r && log) log(fmt::format("screen control: journal: {}", r.error().Message()));
  };
}

std::shared_ptr<features::calls::Machine> NewCallsPort(CallsDeps deps) {
  return std::make_shared<CallsPort>(std::move(deps));
}

}  // namespace qvl::runner
