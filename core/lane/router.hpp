// The two lane routers: `Router` runs a coded block on the executor of its
// language, `ClassRouter` places a block on one lane of a lane table and
// runs it on that lane's executor.
//
//   auto router = qvl::lane::Router::New({shell_lane, node_lane});
//   if (!router) return qvl::Fail(router.error());
//   auto out = (*router)->Run(ctx, inputs, def);        // by def.language
//
//   qvl::lane::ClassRouter classes({.prefer = "local"});
//   if (auto r = classes.Register(offer, executor); !r) ...
//   auto [outputs, placement] = classes.Run(ctx, inputs, def);  // by placement
//
// Both check the inputs against the block's declared inputs before the run
// and the outputs against its declared outputs after it: an executor never
// sees an undeclared input, a caller never gets an undeclared output. Only
// names are checked, not types. Registration and runs may happen from any
// number of threads; no lock is held while an executor runs.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/lane/lane.hpp"
#include "core/port/port.hpp"

namespace qvl::lane {

// The kinds callers test for with `Is`.
inline constexpr Sentinel ErrLaneAlreadyRegistered{"execution lane already registered"};
inline constexpr Sentinel ErrLaneNotFound{"execution lane not found"};

// "block %s received undeclared input %q" or "block %s missing required
// input %q" for the first fault of `inputs` against the block's inputs.
[[nodiscard]] Result<> CheckInputs(const model::BlockDef& def, const port::Values& inputs);
// "block %s produced no declared output %q" or "block %s produced
// undeclared output %q" for the first fault of `outputs`.
[[nodiscard]] Result<> CheckOutputs(const model::BlockDef& def, const port::Values& outputs);

// Executors by language.
class Router {
 public:
  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // A router holding each lane, registered in order; the first failing
  // registration's error and no router.
  [[nodiscard]] static Result<std::unique_ptr<Router>> New(std::vector<std::shared_ptr<port::Lane>> lanes);

  // Adds `lane` under its language. "execution lane adapter is nil" for a
  // null lane; ErrLaneAlreadyRegistered ("...: \"shell\"") for a language
  // already held.
  [[nodiscard]] Result<> Register(std::shared_ptr<port::Lane> lane);

  // Runs `def` on the executor of its language (ErrLaneNotFound when none),
  // with the input and output checks around it.
  [[nodiscard]] Result<port::Values> Run(const Context& ctx, const port::Values& inputs,
                                         const model::BlockDef& def) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<port::Lane>, std::less<>> lanes_;
};

// What `ClassRouter::Run` gives: the outputs, or the error, with the
// placement the block got (empty when it had no need at all).
struct ClassRun {
  Result<port::Values> outputs;
  Placement placement;
};

// Executors by placement over a lane table.
class ClassRouter {
 public:
  // A router with this choice rule and no lanes; an empty prefer is kept
  // as given (the lane configuration stores "local" in its place).
  explicit ClassRouter(::qvl::lane::Preference pref) : pref_(std::move(pref)) {}
  ClassRouter(const ClassRouter&) = delete;
  ClassRouter& operator=(const ClassRouter&) = delete;

  // Adds `offer` and its executor. Fails with "lane %q: executor adapter is
  // nil", "lane offer %q does not match its adapter %q" (the executor's
  // Lane() differs from the offer id), or ErrLaneAlreadyRegistered; nothing
  // is stored on failure.
  [[nodiscard]] Result<> Register(const Offer& offer, std::shared_ptr<port::ClassExecutor> executor);

  // A copy of the offers in registration order.
  [[nodiscard]] std::vector<Offer> Offers() const;
  // The choice rule as made.
  [[nodiscard]] ::qvl::lane::Preference Preference() const { return pref_; }
  // One placement per need of `def` over the offers and the preference.
  [[nodiscard]] std::vector<Placement> Place(const model::BlockDef& def) const;

  // Places every need of `def`, insists that one lane covers them all, and
  // runs the block on that lane's executor with the checks around it.
  [[nodiscard]] ClassRun Run(const Context& ctx, const port::Values& inputs, const model::BlockDef& def) const;

 private:
  const ::qvl::lane::Preference pref_;
  mutable std::shared_mutex mu_;
  std::vector<Offer> offers_;
  std::map<std::string, std::shared_ptr<port::ClassExecutor>, std::less<>> by_lane_;
};

}  // namespace qvl::lane
