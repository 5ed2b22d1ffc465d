// The machine-wide recall index as the served runner builds it: its sources
// in their fixed order, its folder and store, and the kicker that keeps it
// fresh (a rebuild on demand after a quiet spell, one every fifteen
// minutes, never two starting closer than a minute apart).
//
//   auto idx = qvl::searchwire::BuildRecall({.workspaces = root, .home = home, .memory = store});
//   if (idx) {
//     auto kicker = std::make_shared<qvl::searchwire::Kicker>(*idx ... );
//     qvl::safego::Go(root_ctx, "recall/kicker", [kicker](const qvl::Context& c) { kicker->Run(c); return qvl::Ok(); });
//     kicker->Kick();   // never blocks
//   }
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "runner/internal/memory/memory/memory.hpp"
#include "runner/internal/memory/recall/index.hpp"

namespace qvl::searchwire {

// The folders directly under the workspaces root, in name order, links
// resolved (a link that does not resolve is left out): never "home", a name
// beginning with ".", anything that is not a folder, nor the person's home
// folder itself.
[[nodiscard]] std::vector<std::string> WorkspaceRoots(const std::string& root, const std::string& home);

// What the index is built from. `env` reads a setting ("" when unset).
struct RecallConfig {
  std::string workspaces{};
  std::string home{};                       // "" when unknown
  std::string media{};                      // the media folder
  std::shared_ptr<memory::Store> memory{};  // absent without a memory service
  std::shared_ptr<recall::Source> web{};    // the web knowledge archive; absent without one
  std::function<std::string(std::string_view)> env{};
  // The embedder the start-up assembled; absent leaves the index lexical.
  std::shared_ptr<recall::Embedder> embedder{};
};

// The index folder: RECALL_DIR, else "recall" in the home's product root;
// nothing without either.
[[nodiscard]] std::optional<std::string> RecallDir(const RecallConfig& c);

// The index over its sources (files, media, memory, agent memory, web,
// docs, cloud, as each is present), lexical only, kept in its folder; absent
// without a folder. The agent memory notes need a home folder and are left
// out when RECALL_AGENT_MEMORY is exactly "0".
// Nothing is loaded yet.
[[nodiscard]] std::shared_ptr<recall::Service> BuildRecall(const RecallConfig& c);

// The ids of the sources BuildRecall would assemble, in order.
[[nodiscard]] std::vector<std::string> RecallSourceIDs(const RecallConfig& c);

// Where the speech model may be, in order: WHISPER_MODEL (kept even when
// empty), then, with a home folder, the desktop app's models, the product
// root's models and the product home's models.
[[nodiscard]] std::vector<std::string> WhisperModelHints(const RecallConfig& c);

// The memory block the answering loop puts into its prompts: Prompt of the
// memory service's Recall with no limit, read anew at each call; "" without
// a memory service or when the ledger cannot be read.
[[nodiscard]] std::function<std::string()> MemoryBlock(std::shared_ptr<memory::Service> mem);

// When the kicker refreshes. A clock reads monotonic time; a test gives one
// of its own and calls Poke after moving it.
struct KickerOptions {
  std::chrono::nanoseconds refresh = std::chrono::minutes(15);
  std::chrono::nanoseconds debounce = std::chrono::seconds(20);
  std::chrono::nanoseconds gap = std::chrono::seconds(60);
  std::function<std::chrono::nanoseconds()> now{};  // steady clock when absent
};

// One task that rebuilds the index: every `refresh`, and `debounce` after
// the last of a burst of kicks; a refresh that would start less than `gap`
// after the previous one waits for the rest of it first.
class Kicker {
 public:
  Kicker(std::function<Result<>(const Context&)> reindex, std::function<void(std::string_view)> log,
         KickerOptions opts = {});
  // Asks for a rebuild; one pending kick is kept, more are dropped. Never
  // blocks on a rebuild.
  void Kick();
  // Wakes the task to read its clock again (for a clock that is moved by hand).
  void Poke();
  // Runs until `ctx` ends.
  void Run(const Context& ctx);
  // Whether the task has taken every kick given so far (it is waiting).
  [[nodiscard]] bool Settled() const;

 private:
  [[nodiscard]] std::chrono::nanoseconds now() const;
  // Waits until `until`, `ctx` ends or (when `kicks`) a kick arrives.
  void waitUntil(std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds until, const Context& ctx, bool kicks);
  void refresh(std::unique_lock<std::mutex>& lock, const Context& ctx);

  std::function<Result<>(const Context&)> reindex_;
  std::function<void(std::string_view)> log_;
  KickerOptions opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool waiting_ = false;
  std::optional<std::chrono::nanoseconds> last_;
};

}  // namespace qvl::searchwire
