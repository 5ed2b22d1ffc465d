// The search index's embedders.
//
//   auto ollama = std::make_shared<embed::Ollama>("http://127.0.0.1:11434", "", 0, &pool);
//   auto cloud = std::make_shared<embed::OpenAI>(url, token, "", 0);
//   cloud->may_leave = [](std::string_view host) { return zones.Allows(host); };
//   embed::First first({ollama, cloud});
//   auto vectors = first.Embed(ctx, "query", {"where is the build script"});
//
// Ollama takes a slot of the local compute gate for each call: a query
// waits at most 250 ms and goes before background indexing. Both send
// texts off this machine only where `may_leave` allows the server's host,
// masked, and OpenAI never its token over plain http to another machine.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/memory/recall/index.hpp"
#include "runner/internal/models/engineproc/engineproc.hpp"
#include "runner/internal/models/localcompute/localcompute.hpp"

namespace qvl::embed {

using Vectors = std::vector<std::vector<float>>;

// A room refusal reads "no room for the embed model: recall: embedding
// deferred[: reason]" and is of the index's deferral kind, so that the
// index tries again later.
inline constexpr std::string_view kNoRoom = "no room for the embed model";
[[nodiscard]] Error NoRoom(std::string_view reason = "");
[[nodiscard]] bool IsNoRoom(const Error& err);

// Whether the machine has room to run `model` from `base` now.
using RoomFunc = std::function<Result<>(const Context&, std::string_view base, std::string_view model)>;

// The OpenAI form: POST `endpoint` with {input, model}, bearer `token` when
// given; the vectors of `data[].embedding` in order. The body read is
// bounded.
[[nodiscard]] Result<Vectors> PostOpenAIEmbeddings(const Context& ctx, std::string_view endpoint,
                                                   std::string_view token, std::string_view model,
                                                   const std::vector<std::string>& texts, base::Duration timeout);

// The vectors of a decoded reply list (an array of arrays of numbers), or
// an error for anything else, a number out of float range included.
[[nodiscard]] Result<Vectors> DecodeVectors(std::string_view what, const base::Json& list);

class Ollama : public recall::Embedder {
 public:
  // `pool` is the compute gate (the shared one when null).
  Ollama(std::string_view base, std::string_view model, int dim, localcompute::Pool* pool = nullptr);

  int Dim() const override { return dim_; }
  Result<Vectors> Embed(const Context& ctx, std::string_view kind, const std::vector<std::string>& texts) override;
  std::string Model() const override { return "ollama:" + model_; }
  bool Ready() const override;

  [[nodiscard]] const std::string& Base() const { return base_; }
  [[nodiscard]] const std::string& ModelName() const { return model_; }

  RoomFunc room;

  // Whether texts may go to this host when the base is not on this machine;
  // unset keeps them here (a server elsewhere is then never ready).
  std::function<bool(std::string_view host)> may_leave;

 private:
  [[nodiscard]] bool Probe() const;
  // Whether the base is a server on another machine.
  [[nodiscard]] bool leaves() const;
  [[nodiscard]] Result<> RoomCheck(const Context& ctx);

  std::string base_;
  std::string model_;
  int dim_;
  localcompute::Pool* pool_;
  mutable std::mutex mu_;
  mutable std::optional<std::chrono::steady_clock::time_point> ready_at_;
  mutable bool ready_ = false;
  std::mutex room_mu_;
  std::optional<std::chrono::steady_clock::time_point> room_at_;
  std::optional<Error> room_err_;
};

class OpenAI : public recall::Embedder {
 public:
  OpenAI(std::string_view url, std::string_view token, std::string_view model, int dim);

  int Dim() const override { return dim_; }
  Result<Vectors> Embed(const Context& ctx, std::string_view kind, const std::vector<std::string>& texts) override;
  std::string Model() const override { return "openai:" + model_; }
  bool Ready() const override { return !url_.empty(); }

  // The endpoint the texts go to.
  [[nodiscard]] std::string Endpoint() const;

  // Whether texts may leave for this (non-loopback) host; unset lets
  // nothing leave the machine.
  std::function<bool(std::string_view host)> may_leave;

 private:
  std::string url_;
  std::string token_;
  std::string model_;
  int dim_;
};

// The first ready member answers, asked anew on every call.
class First : public recall::Embedder {
 public:
  explicit First(std::vector<std::shared_ptr<recall::Embedder>> list) : list_(std::move(list)) {}

  int Dim() const override;
  Result<Vectors> Embed(const Context& ctx, std::string_view kind, const std::vector<std::string>& texts) override;
  std::string Model() const override;
  bool Ready() const override;

 private:
  [[nodiscard]] recall::Embedder* Pick() const;
  std::vector<std::shared_ptr<recall::Embedder>> list_;
};

// The qvl-embed engine as a child process of this embedder, started by the
// first Embed that needs it and kept across calls. A failed exchange stops
// it and the next call starts a new one, except for a wrong count or width,
// which leave it running; an error the engine reports itself breaks the
// sidecar for good. One exchange at a time.
class Sidecar : public recall::Embedder {
 public:
  Sidecar() = default;
  ~Sidecar() override;
  Sidecar(const Sidecar&) = delete;
  Sidecar& operator=(const Sidecar&) = delete;

  int Dim() const override { return dim; }
  Result<Vectors> Embed(const Context& ctx, std::string_view kind, const std::vector<std::string>& texts) override;
  std::string Model() const override { return model; }
  bool Ready() const override;

  // The qvl-embed program, the name the vectors go by, their width and
  // extra environment entries for the child ("QVL_EMBED_MODEL=...").
  std::string bin{};
  std::string model{};
  int dim = 0;
  std::vector<std::string> env{};
  // How long one reply may take.
  base::Duration timeout = std::chrono::seconds(30);

  // The running child's pid, 0 when none runs.
  [[nodiscard]] int64_t Pid() const;

 private:
  void stopLocked();

  mutable std::mutex mu_;
  std::shared_ptr<engineproc::Proc> proc_;
  std::string broken_;
};

// Where the qvl-embed program is: RECALL_EMBED_BIN, else beside the
// runner's executable in `exe_dir`, else qvl-embed/qvl-embed in each of
// `engines_dirs`, else on the search path; "" when none is found.
[[nodiscard]] std::string FindSidecar(const std::function<std::string(std::string_view)>& getenv,
                                      std::string_view exe_dir, const std::vector<std::string>& engines_dirs);

// What the runner's start-up hands to Assemble.
struct AssembleConfig {
  // Reads one environment variable ("" when unset).
  std::function<std::string(std::string_view)> getenv;
  RoomFunc room;                                      // the Ollama room check
  std::function<bool(std::string_view host)> may_leave;  // for an Ollama or OpenAI server elsewhere
  localcompute::Pool* pool = nullptr;                 // the shared gate when null
  // The qvl-embed program (FindSidecar); "" leaves the sidecar out.
  std::string sidecar_bin;
  // The installed embedding model's file for QVL_EMBED_MODEL; "" sets none.
  std::string sidecar_model;
};

// The search index's embedder from the environment: an Ollama embedder
// always (RECALL_OLLAMA_URL, else LOCAL_LLM_URL, else the local server;
// RECALL_OLLAMA_MODEL, width 768), then the sidecar when its program was
// found ("multilingual-e5-small-q8_0", width 384), then an OpenAI one when RECALL_EMBED_URL
// is set (RECALL_EMBED_TOKEN, RECALL_EMBED_MODEL, RECALL_EMBED_DIM: 1536
// unset, 768 when not a positive whole number). One alone is returned as
// it is, several in one First.
[[nodiscard]] std::shared_ptr<recall::Embedder> Assemble(const AssembleConfig& setup);

}  // namespace qvl::embed
