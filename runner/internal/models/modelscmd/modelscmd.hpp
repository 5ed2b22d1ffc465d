// The command `qvl models`: the runner's local models from a shell. It
// lists which models are here and in which state, which engines are
// present, and what the runner's Ollama, recall index, compute slots and
// hub link are doing; and it installs, starts, stops and removes a model.
// All work is the runner's models routes; the command words the answers,
// and shows the manifests on disk when the runner does not answer.
//
//   int code = modelscmd::Run({"install", "whisper-tiny", "--yes"}, std::cin, std::cout, std::cerr);
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/foundation/runnerdoor/runnerdoor.hpp"

namespace qvl::modelscmd {

// What the command reaches besides its arguments; Run fills in the real ones.
struct Deps {
  // The runner (runnerdoor::Discover).
  std::function<runnerdoor::Door()> door{};
  // The home folder, for the disk view; empty when unknown.
  std::function<std::string()> home{};
  // The pause between polls.
  std::function<void(base::Duration)> sleep{};
};

// The exit code of `qvl models` with the words after "models": 0 on
// success, 1 on a failure, 2 on a usage error.
[[nodiscard]] int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);
[[nodiscard]] int RunWith(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                          std::ostream& err, Deps deps);

// The usage lines.
[[nodiscard]] std::string Usage();

// The table of a model status as the runner answers GET /models.
[[nodiscard]] std::string Table(const base::Json& view);

}  // namespace qvl::modelscmd
