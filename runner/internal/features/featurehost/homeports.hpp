// The ports the feature host makes itself, for features that need of the
// runner something no subsystem hands out ready: image generation (the
// accelerator and the journal), the tuning of models (the stored assistant
// chats and the secret masker), the Claude slices of the person's home and
// the experiments (project creation, approvals and script runs).
//
// `Mount` fills the first three into the options before it builds the
// table, whenever the wiring gave none; the experiments adapter is made
// over the server's experiments operations by whoever holds them:
//
//   featurehost::Options opts{.Lifetime = root_ctx};
//   opts.Ports.Set(featurehost::kExperimentsOpsPort, featurehost::newExperimentsPort(server_ops));
//   featurehost::Mount(mux, srv, opts);   // ImageGen, Tune and Slices are made here
//
// The stored chats and the slices store come through small interfaces
// (`ChatShelf`, `SlicesStore`); without one the port answers as the store
// would with nothing stored, or with an error that says it is missing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "platform/runnerkit/feature.hpp"
#include "runner/internal/features/featurehost/ports.hpp"
#include "runner/internal/features/featurehost/registry.hpp"

namespace qvl::featurehost {

// ---- image generation ----

// The accelerator as image generation sees it.
struct GPUInfo {
  std::string Kind{};  // "" when there is none
  std::string Name{};
  int64_t MemoryMiB = 0;
};

// The accelerator as the probe reports it.
struct AccelReading {
  std::string Kind{};  // "nvidia", "amd", "apple", "intel" or "none"
  std::string Name{};
  double MemoryGb = 0;
};

class ImageGenPort {
 public:
  virtual ~ImageGenPort() = default;
  // The runner's lifetime, when it was given.
  [[nodiscard]] virtual std::optional<Context> Lifetime() = 0;
  // The accelerator, probed on the first call and kept; kind "none" gives
  // an empty kind and 0 MiB.
  [[nodiscard]] virtual GPUInfo GPU() = 0;
  // Notes a piece of work in the journal; a failure is dropped.
  virtual void Journal(std::string_view title, std::string_view body) = 0;
};
inline constexpr PortKey<ImageGenPort> kImageGenPort{"ImageGen"};

// The port over `probe` (the machine's hardware when null) and the journal
// at `journal_path()` (the default journal when null).
[[nodiscard]] std::shared_ptr<ImageGenPort> newImagegenPort(
    std::optional<Context> lifetime, std::function<AccelReading()> probe = nullptr,
    std::function<Result<std::string>()> journal_path = nullptr);

// ---- tuning ----

struct TuneMessage {
  std::string Role{};
  std::string Text{};
  bool Service = false;
  std::string Model{};  // only a local model ("local/..."), else ""
};
struct TuneChat {
  std::string ID{};
  std::string Project{};
  std::vector<TuneMessage> Messages{};
};

// The stored assistant chats, as the tuning port reads them.
class ChatShelf {
 public:
  virtual ~ChatShelf() = default;
  // The folder of the stored chats.
  [[nodiscard]] virtual Result<std::string> DefaultDir() = 0;
  // The ids of the chats in `dir`, in listing order.
  [[nodiscard]] virtual Result<std::vector<std::string>> List(const std::string& dir) = 0;
  // One whole chat; messages carry their model as stored.
  [[nodiscard]] virtual Result<TuneChat> Get(const std::string& dir, const std::string& id) = 0;
};

class TunePort {
 public:
  virtual ~TunePort() = default;
  // The stored chats with their messages; refused on a work machine.
  [[nodiscard]] virtual Result<std::vector<TuneChat>> Chats() = 0;
  // `text` with its secrets masked, and whether anything was.
  [[nodiscard]] virtual std::pair<std::string, bool> Mask(std::string_view text) = 0;
};
inline constexpr PortKey<TunePort> kTunePort{"Tune"};

// The message of `Chats` on a work machine.
inline constexpr std::string_view kWorkMachineChats = "this is a work machine: personal QOR chats are not kept here";
// The message of `Chats` while this runner keeps no chat store.
inline constexpr std::string_view kNoChatShelf = "the stored chats are not kept by this runner";

// The shelf over the assistant's stored chats, in the order their list
// gives (newest first); a chat that cannot be read fails alone.
[[nodiscard]] std::shared_ptr<ChatShelf> newStoredChatShelf();

// The port over `shelf` (none: `Chats` fails with kNoChatShelf) and the
// machine's profile (`profile()`, the stored profile when null).
[[nodiscard]] std::shared_ptr<TunePort> newTunePort(std::shared_ptr<ChatShelf> shelf,
                                                    std::function<std::string()> profile = nullptr);

// ---- Claude slices ----

// The usage feature's refusal of shares; its message is "invalid shares: ...".
inline constexpr Sentinel ErrInvalidShares{"invalid shares"};

// The Claude slices of a home, as the slices port reads and writes them.
class SlicesStore {
 public:
  virtual ~SlicesStore() = default;
  // The configuration {reservePct, slices} of `home`.
  [[nodiscard]] virtual Result<base::Json> Load(const std::string& home) = 0;
  // The report {on, reservePct, profiles, measuredAt, rows} of `config` at `now`.
  [[nodiscard]] virtual Result<base::Json> Refresh(const std::string& home, const base::Json& config,
                                                   base::Time now) = 0;
  // Saves the slices and the reserve; a refusal of the shares is of kind
  // `ErrShares()` with a message "invalid shares: ...".
  [[nodiscard]] virtual Result<> Save(const std::string& home, const base::Json& slices, double reserve_pct) = 0;
  // The kind of the store's own refusal of shares.
  [[nodiscard]] virtual const Sentinel& ErrShares() = 0;
  // Refreshes at once and then every `period` while the slices file exists,
  // until `ctx` ends; prints its notes through `print`.
  virtual void Keep(const Context& ctx, const std::string& home, std::chrono::seconds period,
                    const std::function<void(std::string_view)>& print) = 0;
};

class SlicesPort {
 public:
  virtual ~SlicesPort() = default;
  // {report, shares} for now.
  [[nodiscard]] virtual Result<base::Json> Report() = 0;
  // Saves the shares of `body`, JSON {reservePct, slices}; a refusal is of
  // kind ErrInvalidShares.
  [[nodiscard]] virtual Result<> Save(std::string_view body) = 0;
};
inline constexpr PortKey<SlicesPort> kSlicesPort{"Slices"};

// The text of a body that is not shares.
inline constexpr std::string_view kSharesNotJSON = "the shares must be JSON with reservePct and slices";

// The port over `store` for the person's home (empty when it is unknown);
// with a lifetime, a store and a home it starts the background task
// "claude-slices" through `machine` (the store's keeper, once a minute).
[[nodiscard]] std::shared_ptr<SlicesPort> newSlicesPort(std::optional<Context> lifetime,
                                                        std::shared_ptr<SlicesStore> store,
                                                        runnerkit::Machine* machine);

// ---- experiments ----

struct Created {
  std::string ID{}, Path{}, Branch{}, Commit{};
};
struct Ask {
  std::string ID{}, Question{};
  int64_t ExpiresAt = 0;
};
struct Effect {
  std::string Action{}, Target{}, Project{}, Risk{}, Session{};
};
struct Verdict {
  std::string Outcome{}, Rule{}, Reason{};
  std::optional<featurehost::Ask> Ask{};
};
using Lines = std::function<void(const std::vector<std::string>&)>;

// The runs of an experiment's command, as the server's operations and the
// feature's view both give them: started in a folder, cancelled, followed
// line by line, and their refusals written as the server writes them.
class ExperimentRuns {
 public:
  virtual ~ExperimentRuns() = default;
  [[nodiscard]] virtual Result<base::Json> RunStart(const std::string& folder, std::string_view name,
                                                    std::string_view cmd, const std::map<std::string, std::string>& env,
                                                    bool unbounded) = 0;
  [[nodiscard]] virtual Result<> RunCancel(std::string_view id) = 0;
  virtual void WriteErr(net::ResponseWriter& w, const Error& err) = 0;
  virtual std::pair<std::string, bool> RunFollow(const Context& ctx, std::string_view id, const Lines& on_lines) = 0;
};

// The server's experiments operations, as the adapter calls them.
class ExperimentsOps : public ExperimentRuns {
 public:
  [[nodiscard]] virtual Result<std::vector<std::string>> Create(const Context& ctx, std::string_view parent,
                                                                std::string_view name,
                                                                const std::map<std::string, std::string>& files) = 0;
  // outcome, rule, reason, ask id, question, ask expiry.
  [[nodiscard]] virtual Result<std::pair<std::vector<std::string>, int64_t>> Gate(
      std::string_view action, std::string_view target, std::string_view project, std::string_view risk,
      std::string_view session) = 0;
};
inline constexpr PortKey<ExperimentsOps> kExperimentsOpsPort{"ExperimentsOps"};

// The experiments feature's view.
class ExperimentsPort : public ExperimentRuns {
 public:
  [[nodiscard]] virtual Result<Created> Create(const Context& ctx, std::string_view parent, std::string_view name,
                                               const std::map<std::string, std::string>& files) = 0;
  [[nodiscard]] virtual Result<Verdict> Gate(const Effect& e) = 0;
};

// The adapter over the server's operations.
[[nodiscard]] std::shared_ptr<ExperimentsPort> newExperimentsPort(std::shared_ptr<ExperimentsOps> ops);

// Fills the image-generation, tuning and slices ports into `opts` where the
// wiring gave none; `machine` starts the slices keeper.
void FillHomePorts(Options& opts, runnerkit::Machine& machine);

// The stand-ins `FillHomePorts` uses for the stored chats and the slices
// store; null until those stores are built into the runner.
inline constexpr PortKey<ChatShelf> kChatShelfPort{"ChatShelf"};
inline constexpr PortKey<SlicesStore> kSlicesStorePort{"SlicesStore"};

}  // namespace qvl::featurehost
