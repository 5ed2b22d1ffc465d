/*
 * Picks an executor for a block, by the block's language or by placing its needs on registered
 * lanes, and runs it between two checks of port names. Both routers copy the executor's shared
 * pointer out of the map under a shared lock and call it after the lock is released, so the copy
 * keeps it alive for the run. Registration takes the lock exclusively and looks for a duplicate
 * before it stores anything.
 */
#include "core/lane/router.hpp"

#include <fmt/format.h>

#include <mutex>
#include <set>

#include "platform/base/text.hpp"

namespace qvl::lane {
namespace {

// Carries the sentinel as the error's kind, so Is still matches while the message also names the
// culprit, as in: execution lane not found: "python".
Error KindWith(const Sentinel& kind, std::string_view what) {
  return Error(fmt::format("{}: {}", kind.message, base::Quote(what)), kind);
}

}  // namespace

// Undeclared inputs are looked for first, so a call with both faults reports the undeclared one.
// Only the key is looked up: a null value counts as present, and an optional input may be absent.
Result<> CheckInputs(const model::BlockDef& def, const port::Values& inputs) {
  // The views borrow the names held by def, which outlives this set.
  std::set<std::string_view> declared;
  for (const model::Port& p : def.inputs) declared.insert(p.name);
  for (const auto& [key, value] : inputs) {
    if (!declared.contains(key)) return Failf("block {} received undeclared input {}", def.id, base::Quote(key));
  }
  for (const model::Port& p : def.inputs) {
    if (p.required && !inputs.contains(p.name)) {
      return Failf("block {} missing required input {}", def.id, base::Quote(p.name));
    }
  }
  return Ok();
}

Result<> CheckOutputs(const model::BlockDef& def, const port::Values& outputs) {
  std::set<std::string_view> declared;
  for (const model::Port& p : def.outputs) {
    declared.insert(p.name);
    // Every declared output must be present, whatever its required flag says. Missing outputs are
    // reported before undeclared ones, the reverse of the input check.
    if (!outputs.contains(p.name)) return Failf("block {} produced no declared output {}", def.id, base::Quote(p.name));
  }
  for (const auto& [key, value] : outputs) {
    if (!declared.contains(key)) return Failf("block {} produced undeclared output {}", def.id, base::Quote(key));
  }
  return Ok();
}

Result<std::unique_ptr<Router>> Router::New(std::vector<std::shared_ptr<port::Lane>> lanes) {
  auto router = std::make_unique<Router>();
  for (auto& l : lanes) {
    // A failure here destroys the partly filled router on return, so two lanes of one language
    // yield no router at all.
    if (auto r = router->Register(std::move(l)); !r) return Fail(r.error());
  }
  return router;
}

Result<> Router::Register(std::shared_ptr<port::Lane> lane) {
  if (!lane) return Failf("execution lane adapter is nil");
  // Asked before the lock is taken, so the adapter's own code does not run under it.
  std::string language = lane->Language();
  std::unique_lock lock(mu_);
  // emplace alone would keep the first lane and drop the new one without a word.
  if (lanes_.contains(language)) return Fail(KindWith(ErrLaneAlreadyRegistered, language));
  lanes_.emplace(std::move(language), std::move(lane));
  return Ok();
}

Result<port::Values> Router::Run(const Context& ctx, const port::Values& inputs, const model::BlockDef& def) const {
  std::shared_ptr<port::Lane> lane;
  {
    std::shared_lock lock(mu_);
    auto it = lanes_.find(def.language);
    if (it == lanes_.end()) return Fail(KindWith(ErrLaneNotFound, def.language));
    lane = it->second;
  }
  // The lookup comes first, so a block with both an unknown language and bad inputs reports the
  // missing lane.
  if (auto r = CheckInputs(def, inputs); !r) return Fail(r.error());
  auto out = lane->Run(ctx, def, inputs);
  if (!out) return Fail(out.error());
  if (auto r = CheckOutputs(def, *out); !r) return Fail(r.error());
  return out;
}

Result<> ClassRouter::Register(const Offer& offer, std::shared_ptr<port::ClassExecutor> executor) {
  if (!executor) return Failf("lane {}: executor adapter is nil", base::Quote(offer.id));
  if (const std::string got = executor->Lane(); got != offer.id) {
    return Failf("lane offer {} does not match its adapter {}", base::Quote(offer.id), base::Quote(got));
  }
  std::unique_lock lock(mu_);
  if (by_lane_.contains(offer.id)) return Fail(KindWith(ErrLaneAlreadyRegistered, offer.id));
  // The two containers change under one lock: the map finds executors by id, while the vector
  // keeps registration order, which Select's choice depends on.
  by_lane_.emplace(offer.id, std::move(executor));
  offers_.push_back(offer);
  return Ok();
}

std::vector<Offer> ClassRouter::Offers() const {
  std::shared_lock lock(mu_);
  return offers_;
}

std::vector<Placement> ClassRouter::Place(const model::BlockDef& def) const {
  // The leading qualifier reaches the free function; a bare Place would name this member.
  return ::qvl::lane::Place(Offers(), pref_.prefer, pref_.denyEgress, def);
}

ClassRun ClassRouter::Run(const Context& ctx, const port::Values& inputs, const model::BlockDef& def) const {
  const std::vector<Need> needs = Needs(def);
  if (needs.empty()) {
    return {Failf("block {} declares no capability to place (a class lane runs effects)", def.id), Placement{}};
  }
  // One snapshot serves all needs, so a registration during the loop cannot make two needs see
  // different tables.
  const std::vector<Offer> offers = Offers();
  Placement first;
  for (size_t i = 0; i < needs.size(); ++i) {
    Placement p = Select(needs[i].effect, needs[i].class_, offers, pref_.prefer, pref_.denyEgress);
    // Returns the placement of the need that failed, not the first need's.
    if (!p.placed) return {Failf("block {}: {}: {}", def.id, needs[i].String(), p.reason), p};
    if (i == 0) {
      first = std::move(p);
    } else if (p.lane != first.lane) {
      return {Failf("block {}: no single lane covers every declared capability ({} → {}, {} → {})", def.id,
                    first.need.String(), first.lane, p.need.String(), p.lane),
              first};
    }
  }
  std::shared_ptr<port::ClassExecutor> executor;
  {
    std::shared_lock lock(mu_);
    // Offers and executors are stored together and never removed, so a lane chosen from the
    // snapshot is found here.
    if (auto it = by_lane_.find(first.lane); it != by_lane_.end()) executor = it->second;
  }
  if (!executor) return {Fail(KindWith(ErrLaneNotFound, first.lane)), first};
  // Checked after placement, so the caller learns the chosen lane even when the inputs are
  // refused.
  if (auto r = CheckInputs(def, inputs); !r) return {Fail(r.error()), first};
  auto out = executor->Run(ctx, def, inputs);
  if (!out) return {Fail(out.error()), first};
  if (auto r = CheckOutputs(def, *out); !r) return {Fail(r.error()), first};
  return {std::move(out), first};
}

}  // namespace qvl::lane
