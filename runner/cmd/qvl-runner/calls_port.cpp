#include "runner/cmd/qvl-runner/calls_port.hpp"

#include <utility>

#include <fmt/format.h>

#include "platform/base/text.hpp"
#include "platform/base/time.hpp"

#include "runner/internal/models/piper/piper.hpp"
#include "runner/internal/sharing/rtc/rtc.hpp"
#include "runner/internal/sharing/screenserve/screenserve.hpp"
#include "runner/internal/sharing/screenshare/input.hpp"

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
  std::expected<std::pair<int, base::Json>, runnerkit::DoorError> GrantsAsk(std::string_view body) override {
    return screenserve::GrantsAsk(body);
  }
  // This runner holds no desk manager: desks are answered as unsupported.
  base::Json Desks(const Context&) override {
    base::Json j = base::Json::object();
    j.as_object().emplace_back("supported", false);
    j.as_object().emplace_back("desks", base::Json::array());
    j.as_object().emplace_back("control", screenshare::InputEnabled());
    return j;
  }
  std::expected<base::Json, runnerkit::DoorError> DeskNew(std::optional<std::string>) override {
    return std::unexpected(runnerkit::DoorError{501, "desk_unsupported", "desks need Linux with docker"});
  }
  std::expected<base::Json, runnerkit::DoorError> DeskRemove(std::string_view) override {
    return std::unexpected(runnerkit::DoorError{501, "desk_unsupported", "desks need Linux with docker"});
  }
  base::Json VoiceStatus() override {
    const piper::Piper p = piper::Find();
    const auto voices = p.Bin.empty() ? std::vector<piper::Voice>{} : piper::Voices(p);
    base::Json list = base::Json::array();
    for (const auto& v : voices) list.push_back(piper::ToJSON(v));
    base::Json j = base::Json::object();
    auto& o = j.as_object();
    o.emplace_back("ready", !p.Bin.empty() && !voices.empty());
    o.emplace_back("installed", !p.Bin.empty());
    o.emplace_back("bin", p.Bin);
    o.emplace_back("voiceDir", p.VoiceDir);
    o.emplace_back("voices", std::move(list));
    return j;
  }
  std::expected<std::string, runnerkit::DoorError> VoiceSay(const Context& ctx, std::string_view text,
                                                            std::string_view voice, std::string_view lang) override {
    const piper::Piper p = piper::Find();
    if (p.Bin.empty() || piper::Voices(p).empty()) {
      return std::unexpected(runnerkit::DoorError{
          503, "voice_absent", "neural voice is not installed on this machine: run scripts/dev/piper-install.sh"});
    }
    auto wav = piper::Say(ctx, p, text, voice, lang);
    if (!wav) return std::unexpected(runnerkit::DoorError{502, "voice_failed", wav.error().Message()});
    return std::move(*wav);
  }
  void WriteErr(net::ResponseWriter& w, const runnerkit::DoorError& e) override {
    (void)runnerkit::WriteDoorError(w, e);
  }

 private:
  CallsDeps deps_;
  screenserve::Deps stream_deps_;
  rtc::Screens screens_;
};

class ScreenAgentsPort : public features::calls::Port {
 public:
  ScreenAgentsPort(std::shared_ptr<screenagents::List> list, std::function<std::pair<bool, bool>()> halt)
      : list_(std::move(list)), halt_(std::move(halt)) {}
  features::calls::AgentsView Agents() override {
    const auto v = list_->view();
    base::Json agents = base::Json::array();
    for (const auto& a : v.agents) agents.push_back(stopswitch::ToJSON(a));
    return {.agents = std::move(agents), .paused = v.paused, .until = v.until};
  }
  std::string Halt() override {
    if (!halt_) return "";
    const auto [stopped, dead] = halt_();
    return screenagents::Halt(stopped, dead);
  }
  std::pair<bool, base::Time> Pause(bool on) override { return list_->pause(on); }
  base::Duration PauseFor() override { return screenagents::kPauseFor; }
  std::pair<bool, base::Time> Touch(std::string session, std::string agent, std::string project, std::string tool,
                                    std::string doing) override {
    return list_->touch(std::move(session), std::move(agent), std::move(project), std::move(tool), std::move(doing));
  }

 private:
  std::shared_ptr<screenagents::List> list_;
  std::function<std::pair<bool, bool>()> halt_;
};

}  // namespace

std::shared_ptr<features::calls::Port> NewScreenAgentsPort(std::shared_ptr<screenagents::List> list,
                                                           std::function<std::pair<bool, bool>()> halt) {
  return std::make_shared<ScreenAgentsPort>(std::move(list), std::move(halt));
}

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
