// The spare road: when the chosen road cannot answer because nobody pays
// for it (the facade has no key for the model and the person added none) or
// the Claude subscription cannot take the turn, a model on this machine
// answers instead, and the conversation is told once.
//
//   auto road = std::make_unique<qvl::spare::Spared>(
//       std::move(chosen), qvl::spare::LocalSpare(base_url, registry),
//       [&](const std::string& id, qvl::message::Model* now, const qvl::Error& cause) {
//         note(qvl::spare::MovedLine(current_id, id, &cause));
//       });
//
// Only errors of kind message::ErrNobodyPays move the wrapper, and it moves
// at most once; after that it is its new road.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "runner/internal/models/localai/hardware.hpp"
#include "runner/internal/models/message/message.hpp"

namespace qvl::spare {

// A road that answers when the chosen one cannot, with its model id.
struct SpareRoad {
  std::unique_ptr<message::Model> road;
  std::string id;
};

// Finds the spare road; called at most once.
using SpareFunc = std::function<Result<SpareRoad>(const Context& ctx)>;

// Told when the wrapper moved: the new model id, the new road (owned by
// the wrapper) and the error that moved it.
using MovedFunc = std::function<void(const std::string& id, message::Model* road, const Error& cause)>;

// A road with a spare behind it.
class Spared final : public message::Model, public message::Forwarder {
 public:
  Spared(std::unique_ptr<message::Model> now, SpareFunc spare, MovedFunc moved = nullptr);

  [[nodiscard]] message::StreamResult Stream(const Context& ctx, const std::vector<message::Message>& messages,
                                             const std::vector<message::ToolDef>& tools,
                                             const message::DeltaFunc& on_delta) override;
  [[nodiscard]] message::Model* Current() override { return now_.get(); }

 private:
  std::unique_ptr<message::Model> now_;
  SpareFunc spare_;
  MovedFunc moved_;
};

// A model of the model registry, as the local choice reads it.
struct RegistryModel {
  std::string id;
  std::string provider;
  double weightsGb = 0;
};

// The local spare for a server base URL (empty: LOCAL_LLM_URL, else
// "http://127.0.0.1:11434/v1"): the best model the server holds that can
// use tools. `registry` is the model registry's list.
[[nodiscard]] SpareFunc LocalSpare(std::string base_url, std::vector<RegistryModel> registry);

// The local model to use: the machine's suggestion when held (heavy pick
// first), else the class picks from the smallest class up (light first),
// else the lightest local registry model the server holds.
[[nodiscard]] std::optional<std::string> PickLocal(const std::vector<std::string>& tags, const localai::Hardware& hw,
                                                   const std::vector<RegistryModel>& registry);

// The lightest registry model of provider "local" that the server holds.
[[nodiscard]] std::optional<std::string> RegistryLocal(const std::vector<std::string>& tags,
                                                       const std::vector<RegistryModel>& registry);

// Whether `wanted` is held, a trailing ":latest" on either side ignored.
[[nodiscard]] bool HasTag(const std::vector<std::string>& tags, std::string_view wanted);

// The road a conversation opens when the person named no model, with the
// id it answers under: "claude/default" when Claude Code is installed, with
// the default model and then a local model behind it; else the default
// model with a local model behind it; and when the default model has no
// credentials at all, a local model at once (`local` is then true, and the
// caller words that case). `moved` is told of every move.
struct Unnamed {
  std::unique_ptr<message::Model> road;
  std::string id;
  bool local = false;
};
[[nodiscard]] Result<Unnamed> OpenUnnamed(const Context& ctx, const std::string& base_url,
                                          const std::vector<RegistryModel>& registry, MovedFunc moved);

// The dim line shown when the wrapper moved from `old_id` to `new_id`.
[[nodiscard]] std::string MovedLine(std::string_view old_id, std::string_view new_id, const Error* cause);

}  // namespace qvl::spare
