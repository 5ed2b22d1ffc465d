#include "runner/cmd/qvl-runner/calls_port.hpp"

#include <utility>

#include "runner/internal/sharing/screenserve/screenserve.hpp"

namespace qvl::runner {

namespace {

class CallsPort : public features::calls::Machine {
 public:
  explicit CallsPort(CallsDeps deps) : deps_(std::move(deps)) {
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
  void WriteErr(net::ResponseWriter& w, const runnerkit::DoorError& e) override {
    (void)runnerkit::WriteDoorError(w, e);
  }

 private:
  CallsDeps deps_;
  screenserve::Deps stream_deps_;
};

}  // namespace

std::shared_ptr<features::calls::Machine> NewCallsPort(CallsDeps deps) {
  return std::make_shared<CallsPort>(std::move(deps));
}

}  // namespace qvl::runner
