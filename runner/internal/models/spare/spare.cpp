/*
 * Puts a fallback chain behind a model road, so that a turn nobody pays for is answered by another
 * road instead of failing. Spared::Stream runs the turn on its present road and, on that one kind
 * of error, asks its SpareFunc for a replacement and replays the same turn there. LocalSpare
 * builds the last link: it asks the local server for its tags, lets PickLocal choose one and opens
 * it. OpenUnnamed nests these wrappers for a conversation without a named model, and MovedLine
 * words the notice a caller can show from the moved callback.
 */
#include "runner/internal/models/spare/spare.hpp"

#include <utility>

#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/qvlauth/qvlauth.hpp"
#include "runner/internal/models/claude/claude.hpp"
#include "runner/internal/models/lanes/lanes.hpp"
#include "runner/internal/models/localai/classes.hpp"
#include "runner/internal/models/localai/report.hpp"
#include "runner/internal/models/roads/roads.hpp"

namespace qvl::spare {

Spared::Spared(std::unique_ptr<message::Model> now, SpareFunc spare, MovedFunc moved)
    : now_(std::move(now)), spare_(std::move(spare)), moved_(std::move(moved)) {}

// Deltas the first road sent before it failed have already reached on_delta, and the replay adds
// its own after them. An error of another kind, or a context that is done, returns the first
// result untouched and keeps the spare for a later turn.
message::StreamResult Spared::Stream(const Context& ctx, const std::vector<message::Message>& messages,
                                     const std::vector<message::ToolDef>& tools, const message::DeltaFunc& on_delta) {
  message::StreamResult first = now_->Stream(ctx, messages, tools, on_delta);
  if (first.ok() || !spare_ || ctx.Done()) return first;
  if (!Is(*first.error, message::ErrNobodyPays)) return first;
  SpareFunc spare = std::move(spare_);
  // Cleared before the call, so a search that fails uses the spare up too. The explicit null is
  // needed because a moved-from std::function need not be empty, and the test above relies on
  // emptiness.
  spare_ = nullptr;  // never tried twice
  auto found = spare(ctx);
  if (!found) {
    // Both reasons go into one error, still of the nobody-pays kind, so a wrapper around this one
    // can react to it with its own spare.
    first.error = message::NoSource(fmt::format("{}. Nothing on this machine could take over either: {}",
                                                first.error->Message(), found.error().Message()));
    return first;
  }
  const Error cause = *first.error;
  now_ = std::move(found->road);
  // Told before the new road streams, so a notice comes ahead of its first delta. The pointer is
  // borrowed; now_ keeps ownership.
  if (moved_) moved_(found->id, now_.get(), cause);
  // If the new road is itself a Spared, it can move again within this same turn.
  return now_->Stream(ctx, messages, tools, on_delta);
}

bool HasTag(const std::vector<std::string>& tags, std::string_view wanted) {
  auto bare = [](std::string_view t) { return base::TrimSuffix(t, ":latest"); };
  for (const auto& t : tags) {
    if (t == wanted || bare(t) == bare(wanted)) return true;
  }
  return false;
}

std::optional<std::string> RegistryLocal(const std::vector<std::string>& tags,
                                         const std::vector<RegistryModel>& registry) {
  std::optional<std::string> best;
  double weight = 0;
  for (const auto& m : registry) {
    if (m.provider != "local") continue;
    size_t slash = m.id.find('/');
    // Registry ids carry a provider prefix while server tags do not: "local/light:1" is looked up
    // as "light:1". An id without a slash is used whole.
    std::string tag = slash == std::string::npos ? m.id : m.id.substr(slash + 1);
    if (!HasTag(tags, tag)) continue;
    // The !best test lets the first match in whatever its weight, as weight starts at 0. The
    // strict comparison keeps the earlier entry on a tie.
    if (!best || m.weightsGb < weight) {
      best = tag;
      weight = m.weightsGb;
    }
  }
  return best;
}

std::optional<std::string> PickLocal(const std::vector<std::string>& tags, const localai::Hardware& hw,
                                     const std::vector<RegistryModel>& registry) {
  localai::Suggestion s = localai::Suggest(hw, tags);
  // A suggestion may name a model that is not installed, so it counts only when the server holds
  // it.
  if (!s.Heavy.Tag.empty() && HasTag(tags, s.Heavy.Tag)) return s.Heavy.Tag;
  if (!s.Light.Tag.empty() && HasTag(tags, s.Light.Tag)) return s.Light.Tag;
  auto classes = localai::Classes();
  // Classes are listed from biggest to smallest, hence the reverse walk.
  for (auto it = classes.rbegin(); it != classes.rend(); ++it) {
    if (HasTag(tags, it->Light.Tag)) return it->Light.Tag;
    if (HasTag(tags, it->Heavy.Tag)) return it->Heavy.Tag;
  }
  return RegistryLocal(tags, registry);
}

SpareFunc LocalSpare(std::string base_url, std::vector<RegistryModel> registry) {
  // Captures are copies because the search may run long after LocalSpare returned. The environment
  // and the server are read at that moment, not when the spare is built.
  return [base_url = std::move(base_url), registry = std::move(registry)](const Context&) -> Result<SpareRoad> {
    std::string base = base::TrimSpace(base_url);
    if (base.empty()) base = base::TrimSpace(proc::Getenv("LOCAL_LLM_URL"));
    if (base.empty()) base = "http://127.0.0.1:11434/v1";
    localai::Hardware hw = localai::MachineHardware();
    auto tags = localai::LocalTags(base);
    if (!tags) {
      return Failf("no local model server answers at {} (`{}` after installing Ollama brings one)", base,
                   localai::InstallCommand(localai::Suggest(hw, {}).Light));
    }
    if (auto tag = PickLocal(*tags, hw, registry)) {
      std::string id = "local/" + *tag;
      auto road = roads::Open(id, base);
      if (!road) return Fail(road.error());
      return SpareRoad{std::move(*road), id};
    }
    return Failf("the local server at {} holds no model that can use tools (`{}` brings one)", base,
                 localai::InstallCommand(localai::Suggest(hw, *tags).Light));
  };
}

Result<Unnamed> OpenUnnamed(const Context& ctx, const std::string& base_url,
                            const std::vector<RegistryModel>& registry, MovedFunc moved) {
  const std::string fallback = qvlauth::ModelName();
  if (claude::ClaudeBin()) {
    auto road = roads::Open("claude/default", base_url);
    if (road) {
      // Claude Code first, then the default model, then a local model.
      SpareFunc next = [fallback, base_url, registry, moved](const Context& c) -> Result<SpareRoad> {
        // When the default model cannot be opened, for whatever reason, this step goes straight to
        // the local search, and the move then reports the local id.
        auto road = roads::Open(fallback, base_url);
        if (!road) return LocalSpare(base_url, registry)(c);
        return SpareRoad{std::make_unique<Spared>(std::move(*road), LocalSpare(base_url, registry), moved), fallback};
      };
      return Unnamed{std::make_unique<Spared>(std::move(*road), std::move(next), moved), "claude/default", false};
    }
  }
  auto road = roads::Open(fallback, base_url);
  if (road) return Unnamed{std::make_unique<Spared>(std::move(*road), LocalSpare(base_url, registry), moved), fallback, false};
  // Only missing credentials lead on to a local model; another failure to open is returned as it
  // is.
  if (!Is(road.error(), message::ErrNoCredentials)) return Fail(road.error());
  auto local = LocalSpare(base_url, registry)(ctx);
  if (!local) {
    return Fail(message::NoSource(fmt::format("{}. Nothing on this machine could take over either: {}",
                                              road.error().Message(), local.error().Message())));
  }
  // Returned bare, without a wrapper, and moved is not called: nothing moved, and the local flag
  // tells the caller instead.
  return Unnamed{std::move(local->road), local->id, true};
}

std::string MovedLine(std::string_view old_id, std::string_view new_id, const Error* cause) {
  auto routed = roads::RouteFor(old_id);
  // The wording follows the road that was left, not the one that took over. A null cause, or one
  // without a first sentence, gets the general reason below.
  if (routed && routed->route->provider == "claude") {
    std::string why = cause != nullptr ? lanes::FirstSentence(cause->Message()) : std::string();
    if (why.empty()) why = "it cannot take this turn";
    return fmt::format("· the Claude subscription did not answer ({}), so {} answers instead", why, new_id);
  }
  std::string var = "QUORVEL_LLM_KEY";
  if (routed && !routed->route->keyEnv.empty()) var = routed->route->keyEnv.front();
  return fmt::format(
      "· nobody pays for {} behind the door, so {} on this machine answers instead: free and slower. Your own key in "
      "{} brings the cloud back",
      old_id, new_id, var);
}

}  // namespace qvl::spare
