// The durable runs under /companion/runs: list, submit, read, approve and
// cancel runs on the runner's runs engine. Approving a gated step first
// asks the person on this computer's screen, so that no client alone lets
// a step through that spends money or acts in the outside world.
//
//   runsroutes::Host host{.guard = guard_of, .engine = engine, .confirm = nullptr};  // the screen's own dialog
//   if (auto r = runsroutes::Register(mux, host); !r) return r;
//
// Without an engine every route answers 503 "runs_off".
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/runnerkit/feature.hpp"

namespace qvl::runs {
class Engine;
}  // namespace qvl::runs

namespace qvl::runsroutes {

// The confirmation on the screen: (cancellation, title, message) to
// allowed, or an error when nobody could be asked.
using ConfirmFunc = std::function<Result<bool>(const Context&, std::string_view, std::string_view)>;

struct Host {
  // The route guard (token required) around a method table.
  runnerkit::Guard guard{};
  // The engine; null when long runs are off.
  std::shared_ptr<runs::Engine> engine{};
  // Null: the screen's own dialog (screenask::Confirm).
  ConfirmFunc confirm{};
};

// Registers the five routes behind the guard.
[[nodiscard]] Result<> Register(net::Mux& mux, const Host& host);

}  // namespace qvl::runsroutes
