/*
 * Adapts the runner's experiments operations to the interface the feature host expects. Each call
 * goes to the wrapped port, and its structured result or door error is turned into the plain
 * strings, JSON or Error the interface returns. The adapter also shares ownership of the run
 * registry, which the wrapped port knows only by plain pointer.
 */
#include "runner/cmd/qvl-runner/experiments_port.hpp"

#include <utility>
#include <variant>

namespace qvl::runner {

namespace {

// The server's operations in the shape the feature host's adapter calls.
class Ops final : public featurehost::ExperimentsOps {
 public:
  Ops(experimentsport::ExperimentsPort port, std::shared_ptr<scriptruns::Registry> runs)
      : port_(std::move(port)), runs_(std::move(runs)) {}

  Result<std::vector<std::string>> Create(const Context& ctx, std::string_view parent, std::string_view name,
                                          const std::map<std::string, std::string>& files) override {
    auto made = port_.Create(ctx, parent, name, files);
    if (!made) return Fail(made.error());
    // The strings have no names, so their order is the contract: id, path, branch, commit. A swap
    // would still compile.
    return std::vector<std::string>{made->id, made->path, made->branch, made->commit};
  }

  Result<std::pair<std::vector<std::string>, int64_t>> Gate(std::string_view action, std::string_view target,
                                                             std::string_view project, std::string_view risk,
                                                             std::string_view session) override {
    auto v = port_.Gate(action, target, project, risk, session);
    if (!v) return Fail(v.error());
    // Here too position carries the meaning: outcome, rule, reason, ask_id, question, with the
    // expiry beside the list as a number.
    return std::pair{std::vector<std::string>{v->outcome, v->rule, v->reason, v->ask_id, v->question}, v->expires_at};
  }

  Result<base::Json> RunStart(const std::string& folder, std::string_view name, std::string_view cmd,
                              const std::map<std::string, std::string>& env, bool unbounded) override {
    auto started = port_.RunStart(folder, name, cmd, env, unbounded);
    // The result holds either an error or a run, so the error is tested first; std::get would
    // throw if the run were not there.
    if (auto* d = std::get_if<runnerkit::DoorError>(&started)) return Fail(experimentsport::doorErrorFrom(*d));
    return scriptruns::ToJSON(std::get<scriptruns::ScriptRun>(started));
  }

  Result<> RunCancel(std::string_view id) override {
    // A value here means failure; an empty result is success.
    if (auto d = port_.RunCancel(id)) return Fail(experimentsport::doorErrorFrom(*d));
    return Ok();
  }

  void WriteErr(net::ResponseWriter& w, const Error& err) override { port_.WriteErr(w, err); }

  std::pair<std::string, bool> RunFollow(const Context& ctx, std::string_view id,
                                         const featurehost::Lines& on_lines) override {
    return port_.RunFollow(ctx, id, on_lines);
  }

 private:
  experimentsport::ExperimentsPort port_;
  // Not read by any method: it keeps the registry alive for port_.
  std::shared_ptr<scriptruns::Registry> runs_;
};

}  // namespace

std::shared_ptr<featurehost::ExperimentsPort> NewExperimentsPort(experimentsport::ExperimentsPort port,
                                                                 std::shared_ptr<scriptruns::Registry> runs) {
  // Must come before the moves below, which leave `runs` empty. It replaces whatever registry the
  // caller had set in `port`.
  port.runs = runs.get();
  return featurehost::newExperimentsPort(std::make_shared<Ops>(std::move(port), std::move(runs)));
}

}  // namespace qvl::runner
