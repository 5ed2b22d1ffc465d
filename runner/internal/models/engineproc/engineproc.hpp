// The runner's side of the three engine programs it starts as children:
// `llama-server` (spoken to over HTTP on a loopback port), and the two line
// engines `qvl-voice` and `qvl-embed` (one JSON line in, one JSON line out).
// It keeps no table of processes: the local model service files the `Proc`
// records these functions return.
//
//   auto p = engineproc::StartSidecar(bin, {model_path}, {}, "whisper-tiny",
//                                     engineproc::Kind::kSpeech, "qvl-voice");
//   if (!p) return qvl::Fail(p.error().err);
//   auto reply = (*p.proc)->Ask(ctx, R"({"channels":1,"pcm":"...","rate":16000})",
//                               std::chrono::seconds(120));
//   p.proc->Stop();
//
// Engines start from the runner's environment without its secrets, at a
// lowered priority, and are stopped by closing their input, SIGINT, and
// SIGKILL three seconds later.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/time.hpp"
#include "platform/proc/proc.hpp"

namespace qvl::engineproc {

enum class Kind { kLLM, kEmbed, kSpeech };

struct Shared;

// "llm", "embed", "speech".
[[nodiscard]] std::string_view KindName(Kind k);

// The reasons of a failed start; each is also the kind of the error that
// carries it, so a caller finds it through any number of wraps with Is.
inline constexpr Sentinel ErrEngineStartFailed{"engine_start_failed"};
inline constexpr Sentinel ErrEngineExited{"engine_exited"};
inline constexpr Sentinel ErrEngineLoadTimeout{"engine_load_timeout"};
inline constexpr Sentinel ErrEngineMissing{"engine_missing"};
inline constexpr Sentinel ErrEngineNoBuild{"engine_no_build"};

// An error whose text is `text` and whose kind is the reason `reason`.
[[nodiscard]] Error EngineError(const Sentinel& reason, std::string text);
// The reason code of the first engine error in `err`'s chain, or "" when
// there is none.
[[nodiscard]] std::string ReasonOf(const Error& err);

// A bounded byte buffer that keeps the last `max` bytes written to it.
class Ring {
 public:
  explicit Ring(size_t max = 8192) : max_(max) {}
  void Write(std::string_view data);
  // The whole buffer trimmed, its last six lines, trimmed again.
  [[nodiscard]] std::string Tail() const;
  [[nodiscard]] size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
  size_t max_;
};

// The longest reply line kept from a line engine; a longer one ends the
// request and the engine.
inline constexpr size_t kMaxReplyLine = size_t{64} << 20;

// One started engine process.
class Proc {
 public:
  ~Proc();
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  [[nodiscard]] const std::string& Id() const { return id_; }
  [[nodiscard]] Kind GetKind() const { return kind_; }
  [[nodiscard]] const std::string& Engine() const { return engine_; }
  [[nodiscard]] const std::string& Endpoint() const { return endpoint_; }
  [[nodiscard]] pid_t Pid() const { return pid_; }
  [[nodiscard]] base::Time Since() const { return since_; }
  [[nodiscard]] Ring& Stderr() { return *stderr_; }
  // The adapters loaded into a llama-server, in load order (set by the
  // service after a good start).
  std::vector<std::string> adapters;

  // True once the process has ended and been reaped.
  [[nodiscard]] bool Exited() const;
  // Waits for the end at most `limit`; true when it has ended.
  [[nodiscard]] bool WaitExit(base::Duration limit) const;
  // Waits at most `limit` for the end of its standard error (every word
  // it wrote is in `Stderr()` then); true when it came. The end of the
  // process waits for it only briefly, since a program that left the
  // group may hold the pipe.
  [[nodiscard]] bool WaitStderrEnd(base::Duration limit) const;
  // "" while running; then the stderr tail, else how it ended, else
  // "the engine exited".
  [[nodiscard]] std::string Failure() const;
  // Ends the engine: closes its input, SIGINT, SIGKILL after 3 s. Returns
  // when it has ended; at once when it already had.
  void Stop();
  // One exchange with a line engine: writes `line` and a line feed, and
  // returns the next reply line, trimmed. A reply owed to a request whose
  // caller gave up is dropped, never given to a later request.
  [[nodiscard]] Result<std::string> Ask(const Context& ctx, std::string_view line, base::Duration timeout);

  struct Private;

 private:
  friend struct Private;
  Proc() = default;

  std::string id_;
  Kind kind_ = Kind::kLLM;
  std::string engine_;
  std::string endpoint_;
  pid_t pid_ = 0;
  base::Time since_{};
  std::shared_ptr<Ring> stderr_ = std::make_shared<Ring>();
  std::optional<proc::Child> child_;
  std::shared_ptr<Shared> shared_;
  std::jthread waiter_;
  std::jthread err_reader_;
  std::jthread out_reader_;
  std::mutex ask_mu_;
  std::mutex in_mu_;   // around writes to and the closing of stdin
  uint64_t sent_ = 0;  // requests written, under ask_mu_
};

// What a start gives back: the process when one was started (also when
// the start failed later, so its failure text stays readable) and the error.
struct Started {
  std::shared_ptr<Proc> proc;
  std::optional<Error> err;
};

// The child's environment: Strip of the runner's, then `extra`, then
// LD_LIBRARY_PATH set to the binary's folder, followed by ":" and the
// runner's own value only when it has a non-empty one.
[[nodiscard]] std::vector<std::string> EngineEnv(std::string_view bin, const std::vector<std::string>& extra);
// The same from a given environment instead of the process's own.
[[nodiscard]] std::vector<std::string> EngineEnvFrom(const std::vector<std::string>& base_env, std::string_view bin,
                                                     const std::vector<std::string>& extra);

// llama-server's argument list after the program.
[[nodiscard]] std::vector<std::string> LlamaArgs(std::string_view model, int port, bool gpu,
                                                 const std::vector<std::string>& adapters);

// engine_start_failed when the failure text shows the program could not run
// here, else engine_exited.
[[nodiscard]] const Sentinel& ExitReason(std::string_view bin, std::string_view text);

// True when GET endpoint + "/health" answers 200.
[[nodiscard]] bool LlamaHealthy(const Context& ctx, std::string_view endpoint, base::Duration timeout);

// How long startLlama waits for the first good health answer, and how
// often it asks; the defaults are three minutes and half a second.
struct LlamaTiming {
  base::Duration load_limit = std::chrono::minutes(3);
  base::Duration poll = std::chrono::milliseconds(500);
};

// Starts llama-server on 127.0.0.1:port and waits until it is healthy. A
// port that answers a health check before the start is another server's:
// nothing is started, and the error (engine_start_failed) says so.
// `extra_env` is added to its environment as EngineEnv adds it.
[[nodiscard]] Started StartLlama(const Context& ctx, std::string_view bin, std::string_view model, int port, bool gpu,
                                 std::string_view id, const std::vector<std::string>& adapters,
                                 const LlamaTiming& timing = {}, const std::vector<std::string>& extra_env = {});

// Starts a line engine; it counts as started when it still runs after
// 1.5 s.
[[nodiscard]] Started StartSidecar(std::string_view bin, const std::vector<std::string>& args,
                                   const std::vector<std::string>& extra_env, std::string_view id, Kind kind,
                                   std::string_view engine);

// One adapter scale of a llama-server chat request.
struct LoraScale {
  int id = 0;
  double scale = 0;
};

// One scale per loaded adapter, 1 for `skill`, 0 for the others; none when
// nothing is loaded and no skill is asked.
[[nodiscard]] Result<std::optional<std::vector<LoraScale>>> LoraScales(const std::vector<std::string>& loaded,
                                                                       std::string_view skill);
// `body` (a JSON object) with its `lora` member set to `scales`, written
// compactly with its keys in ascending order.
[[nodiscard]] Result<std::string> WithLora(std::string_view body, const std::vector<LoraScale>& scales);

}  // namespace qvl::engineproc
