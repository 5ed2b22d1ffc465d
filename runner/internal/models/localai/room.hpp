// Whether a local model has room in the machine's memory: the one rule
// (`Room`) that decides to keep, load or unload a model, the reading of a
// model's state from an Ollama server, the request that unloads it, and
// the count of heavy agent commands at work, from their slot files.
//
//   auto st = localai::ReadModelState(ctx, base, "qwen2.5-coder:7b");
//   auto room = localai::Room(stats::MachineInfo(ctx), st.loaded, st.sizeKb, localai::HeavyHeld(home));
//   if (room.unload) (void)localai::Unload(ctx, base, model);
//
// Every figure is signed 64-bit and every product saturates, so no memory
// reading can wrap a comparison into its opposite.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/time.hpp"

namespace qvl::stats {
struct Machine;
}  // namespace qvl::stats

namespace qvl::localai {

struct RoomVerdict {
  bool ok = true;
  std::string reason{};  // empty when ok
  bool unload = false;
};

// The rule: a loaded model is unloaded under 10 % free, or under 20 % while
// heavy commands run; a model not loaded (size_kb below 1: 6 GiB) is not
// loaded when less than 20 % (40 % with heavy commands) would stay free.
// Unknown memory figures are ok.
[[nodiscard]] RoomVerdict Room(const stats::Machine& m, bool loaded, int64_t size_kb, int64_t heavy);

struct ModelState {
  bool loaded = false;
  int64_t sizeKb = 0;
  int64_t contextLength = 0;
};

// The model's state at an Ollama server, within 3 s; what cannot be read
// is not loaded, size 0.
[[nodiscard]] ModelState ReadModelState(const Context& ctx, std::string_view base, std::string_view model);

// Drops the model from the server's memory, within 5 s.
[[nodiscard]] Result<> Unload(const Context& ctx, std::string_view base, std::string_view model);

// Whether two model names are the same, a name without a tag meaning
// ":latest"; an empty `a` is never the same.
[[nodiscard]] bool sameModel(std::string_view a, std::string_view b);

// Heavy agent commands running now: .quorvel/turbo.lock and
// .quorvel/heavy/slot-* below `folder` whose process lives and whose slot
// is at most 3 hours old.
[[nodiscard]] int64_t HeavyHeld(const std::string& folder);
[[nodiscard]] int64_t heavyHeld(const std::string& folder, base::Time now, const std::function<bool(int64_t)>& alive);

// A slot file's holder and time: pid (0 when absent or not a number above
// 0) and `at` in Unix milliseconds (-1 when absent). False when the text is
// not such an object.
struct Slot {
  int64_t pid = 0;
  int64_t atMs = -1;
};
[[nodiscard]] bool ParseSlot(std::string_view text, Slot& out);

// Signal 0: alive when it succeeds or is refused for permission.
[[nodiscard]] bool pidAlive(int64_t pid);

// The room check that the runner hands to the callers that load a model
// for background work (the assistant's pulse, the search index's
// embedder): the machine's figures from `machine`, the model's state at
// `base`, the heavy commands under `home`, then Room; when Room says so,
// the model is unloaded, and a failed unload goes to `unload_failed`
// (which may be empty). The answer is Room's.
using MachineFunc = std::function<stats::Machine(const Context&)>;
using RoomCheck = std::function<RoomVerdict(const Context&, std::string_view base, std::string_view model)>;
[[nodiscard]] RoomCheck NewRoomCheck(std::string home, MachineFunc machine,
                                     std::function<void(std::string_view model, const Error&)> unload_failed);

}  // namespace qvl::localai
