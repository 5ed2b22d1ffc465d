// The assistant's pulse: a periodic look at the person's repositories and
// work log that, when something changed, asks a local chat model for at
// most three suggestions and keeps them as open proposals until the person
// answers them. The model only observes and suggests: nothing a proposal
// says is ever run.
//
//   pulse::Config cfg{.StatePath = home + "/pulse.json", .Roots = {workspaces}};
//   cfg.Pick = [](const Context&) { return pulse::ModelPick{.Base = url, .Model = "m"}; };
//   auto svc = std::make_shared<pulse::Service>(std::move(cfg));
//   pulse::TickResult r = svc->Look(ctx);     // r.Outcome == "proposed"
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
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/memory/worklog/worklog.hpp"
#include "runner/internal/models/localai/chat.hpp"
#include "runner/internal/night/nightshift/clock.hpp"

namespace qvl::localai {
class Runtime;
}  // namespace qvl::localai

namespace qvl::pulse {

// ---- material: what a look sees ----

struct RepoFact {
  std::string Name{};
  std::string Path{};
  std::string Branch{};
  int64_t Dirty = 0;
  int64_t Ahead = 0;
  bool NoUpstream = false;
  std::string LastCommit{};
  base::Duration LastAge{};
  int64_t LastAgeMin = 0;
};

struct Material {
  base::Time Now{};
  base::Time Since{};
  std::vector<RepoFact> Repos{};
  std::vector<worklog::Entry> Worklog{};

  // No repository with unsaved or unpushed work and no work-log entry.
  [[nodiscard]] bool Empty() const;
  // Only the repositories and entries that mention `repo` (any case).
  [[nodiscard]] Material Focus(std::string_view repo) const;
  [[nodiscard]] std::vector<std::string> RepoNames() const;
  // 16 hex digits that change when the facts worth a model call change.
  [[nodiscard]] std::string Fingerprint() const;
};

// The most repositories one look inspects, and its limits.
inline constexpr size_t kMaxRepos = 40;
inline constexpr base::Duration kGitCallLimit = std::chrono::seconds(5);
inline constexpr base::Duration kGatherLimit = std::chrono::seconds(60);

[[nodiscard]] Material GatherMaterial(const Context& ctx, const std::vector<std::string>& roots,
                                      const worklog::Sources& sources, base::Time since, base::Time now);
// The text the model reads.
[[nodiscard]] std::string RenderMaterial(const Material& m);
[[nodiscard]] std::string humanAge(base::Duration d);
// White space collapsed; longer than `max` bytes: cut to max-1 bytes (backed
// off to a character boundary) and "…".
[[nodiscard]] std::string oneLine(std::string_view s, size_t max);

// Internal steps, open to tests.
[[nodiscard]] std::vector<std::string> repoDirs(const std::vector<std::string>& roots);
[[nodiscard]] bool isRepo(const std::string& dir);
[[nodiscard]] std::optional<RepoFact> inspectRepo(const Context& ctx, const std::string& dir, base::Time now);

// ---- proposals ----

struct Proposal {
  std::string ID{};
  base::Time At{};
  std::string Kind{};
  std::string Text{};
  std::string Why{};
  std::string Ref{};
  std::string Model{};
  std::string Verdict{};
  std::optional<base::Time> VerdictAt{};
};

[[nodiscard]] base::Json ToJSON(const Proposal& p);
[[nodiscard]] Proposal ProposalFromJSON(const base::Json& j);

// commit, push, note, todo, rest.
[[nodiscard]] const std::vector<std::string>& ProposalKinds();
[[nodiscard]] bool knownKind(std::string_view kind);

inline constexpr Sentinel ErrNotAgreedJSON{"pulse: model reply is not the agreed JSON"};
inline constexpr Sentinel ErrBadVerdict{"pulse: verdict must be done, later or mute"};
inline constexpr Sentinel ErrNoProposal{"pulse: no such proposal"};
inline constexpr Sentinel ErrClonesNotWired{"pulse: clones are not wired on this runner"};

// The fixed system prompt of the model call.
[[nodiscard]] const std::string& SystemPrompt();
// The one chat request of a look.
[[nodiscard]] localai::ChatRequest ProposeRequest(std::string_view model, const Material& m);
[[nodiscard]] Result<std::vector<Proposal>> Propose(const Context& ctx, localai::Chat& chat, std::string_view model,
                                                    const std::vector<std::string>& muted,
                                                    const std::vector<std::string>& allowed, const Material& m);
// The model's reply read into at most three proposals. The reply is outside
// input: at most kMaxReply bytes are looked at.
inline constexpr size_t kMaxReply = size_t{1} << 20;
[[nodiscard]] Result<std::vector<Proposal>> ParseProposals(std::string_view reply,
                                                           const std::vector<std::string>& muted,
                                                           const std::vector<std::string>& allowed);
[[nodiscard]] std::string plain(std::string_view s);
[[nodiscard]] std::string proposalID(const Proposal& p);

// ---- the service ----

struct ModelPick {
  std::string Base{};
  std::string Model{};
  std::string Reason{};
  std::string Token{};
  std::string Where{};
  [[nodiscard]] bool usable() const { return !Base.empty() && !Model.empty(); }
};

// A pick over the local model runtime (none: local AI is off), asking the
// model QUORVEL_PULSE_MODEL names when set; without a usable model the
// pick carries the runtime's reason.
[[nodiscard]] std::function<ModelPick(const Context&)> LocalModelPick(std::shared_ptr<localai::Runtime> runtime);

struct Config {
  base::Duration Interval{};
  int64_t DailyCeiling = 0;
  nightshift::NightWindow Quiet{};
  std::string TZ{};
  std::string StatePath{};
  std::vector<std::string> Roots{};
  worklog::Sources Worklog{};
  base::Duration CallTimeout{};
  std::function<base::Time()> Now{};
  std::function<std::shared_ptr<localai::Chat>(const ModelPick&)> Chat{};
  std::function<ModelPick(const Context&)> Pick{};
  std::function<std::pair<bool, std::string>(const Context&, const ModelPick&)> Room{};
  std::function<std::pair<ModelPick, std::string>(const Context&, const ModelPick&)> Elsewhere{};
  std::function<Material(const Context&, base::Time)> Gather{};
  std::function<void(std::string_view)> Logf{};
  std::string FocusRepo{};
  std::vector<std::string> Kinds{};
  std::function<bool(std::string_view)> CloneExists{};
  std::function<Result<std::string>(std::string_view)> OnCloneAccepted{};
};

struct TickResult {
  std::string Outcome{};
  std::string Reason{};
  int Calls = 0;
  int Proposals = 0;
};
[[nodiscard]] base::Json ToJSON(const TickResult& r);

struct Status {
  bool On = false;
  std::string State{};
  std::string Reason{};
  std::string Model{};
  base::Duration Interval{};
  int64_t IntervalS = 0;
  std::optional<base::Time> LastTick{};
  std::optional<base::Time> LastCall{};
  int64_t CallsToday = 0;
  int64_t Ceiling = 0;
  std::string Quiet{};
  std::vector<Proposal> Open{};
  std::vector<Proposal> Recent{};
  std::vector<std::string> Muted{};
  std::vector<std::string> Repos{};
  std::string Focus{};
};
[[nodiscard]] base::Json ToJSON(const Status& s);

// The persisted record of a pulse.
struct State {
  std::optional<bool> Enabled{};
  std::string Day{};
  int64_t CallsToday = 0;
  base::Time LastTick{};
  base::Time LastCall{};
  std::string LastReason{};
  std::string Fingerprint{};
  std::string Model{};
  std::vector<Proposal> Proposals{};
  std::vector<std::string> Muted{};
  std::vector<std::string> Repos{};
};
[[nodiscard]] base::Json ToJSON(const State& s);
[[nodiscard]] State StateFromJSON(const base::Json& j);

inline constexpr size_t kMaxStored = 50;
inline constexpr size_t kMaxStateBytes = size_t{4} << 20;

class Service {
 public:
  explicit Service(Config cfg);
  // The background task: a first look 60 s after the call, then one every
  // interval, until the context ends.
  void Start(const Context& ctx);
  // An ordinary look, and one that passes the night window and the
  // unchanged-facts check.
  TickResult Tick(const Context& ctx) { return tick(ctx, false); }
  TickResult Look(const Context& ctx) { return tick(ctx, true); }
  void SetEnabled(bool on);
  [[nodiscard]] Result<Proposal> Verdict(std::string_view id, std::string_view verdict);
  void Unmute(std::string_view kind);
  [[nodiscard]] Status GetStatus();
  [[nodiscard]] const Config& config() const { return cfg_; }
  // The calendar day of `t` in the configured zone.
  [[nodiscard]] std::string dayOf(base::Time t) const;

 private:
  TickResult tick(const Context& ctx, bool force);
  void load();
  // Moves an unreadable state file out of the way (say why in the log);
  // when it cannot be moved, nothing is written over it.
  void setAside(std::string_view why);
  void persist();
  void log(std::string_view line) const;
  [[nodiscard]] bool enabled() const { return !st_.Enabled.has_value() || *st_.Enabled; }
  [[nodiscard]] bool hasOpen(std::string_view kind, std::string_view ref) const;
  [[nodiscard]] std::vector<Proposal> cloneProposals(base::Time start);

  Config cfg_;
  std::mutex mu_;
  State st_;
  bool keep_state_ = false;
  bool busy_ = false;
};

}  // namespace qvl::pulse
