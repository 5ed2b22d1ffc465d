// The product registry: one feature card per Markdown file under
// .quorvel/product/, each naming a permanent id, the loss it removes, the
// code that implements it and how it is proven. A card never states its
// stage: the stage is computed from the card, the files its code patterns
// reach, the pair of content hashes a person last confirmed and what is
// known about deployment and proof runs (observations.json).
//
//   auto reg = qvl::product::Load("/abs/repo");
//   if (!reg) return fail(reg.error());        // one broken card stops the load
//   for (const auto& e : reg->Entries) show(e.Card.ID, e.Stage, qvl::product::Why(e.Stage));
//   qvl::product::Split(*reg).Print(out, "2026-12-27");
//
// Files are read beneath the repository root only: a card, a pattern or a
// link that leads out of it is refused, never followed.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace qvl::product {

// The largest card file and observations file read; more is refused.
inline constexpr size_t kMaxCardBytes = size_t{4} << 20;
inline constexpr size_t kMaxObservationsBytes = size_t{16} << 20;

// How a feature is proven: a test command, a command or a QA scenario.
struct Proof {
  std::string Kind{};
  std::string Run{};
  std::string Scenario{};
};

// What is still being tested; only DecideBy is interpreted.
struct Bet {
  std::string Hypothesis{};
  std::string Cap{};
  std::string DecideBy{};
  std::string IfNo{};
};

// The last confirmation by a person: the pair of hashes they saw.
struct Confirmation {
  std::string ContractHash{};
  std::string ImplHash{};
  std::string By{};
  std::string At{};
};

// One feature card as read from its file.
struct Card {
  std::string ID{};
  std::string Name{};
  std::string Domain{};
  std::string Why{};
  std::vector<std::string> Code{};
  std::vector<product::Proof> Proof{};
  std::string Promised{};
  std::optional<product::Bet> Bet{};
  std::optional<Confirmation> Confirm{};
  std::string Body{};
  // The card's path relative to the repository root.
  std::string Path{};
};

// The facts known about one feature's deployment and proof.
struct Observation {
  std::string ShippedSHA{};
  std::string ShippedAt{};
  std::string ProofRun{};
  bool ProofGreen = false;
  std::string ProofBuild{};
};

// Card id -> observation, ids compared exactly.
struct Observations {
  std::vector<std::pair<std::string, Observation>> byID{};
  [[nodiscard]] const Observation* Find(std::string_view id) const;
};

// One card with what was computed for it at load time.
struct Entry {
  product::Card Card{};
  std::string Stage{};
  std::string NowContract{};
  std::string NowImpl{};
  int64_t Files = 0;
  std::optional<Observation> Obs{};
  std::optional<Error> ResolveError{};
};

// All cards of a repository, sorted by id in byte order.
struct Registry {
  std::string Root{};
  std::vector<Entry> Entries{};

  // The first entry whose id equals `id` under Unicode case folding.
  [[nodiscard]] const Entry* ByID(std::string_view id) const;
  // Every feature with its stage, grouped under domain lines.
  void List(std::ostream& w) const;
  // The Markdown snapshot of the whole registry.
  void Report(std::ostream& w, std::string_view today) const;
};

// Splits and checks one card file; `path` becomes the card's Path and the
// prefix of every error.
[[nodiscard]] Result<Card> ParseCard(std::string_view path, std::string_view data);
// Whether a body holds acceptance criteria ("- [ ]" or "- [x]" items).
[[nodiscard]] bool HasAC(std::string_view body);
// The card folder and the observations file of a repository root.
[[nodiscard]] std::string Dir(std::string_view root);
[[nodiscard]] std::string ObservationsPath(std::string_view root);
// The observations of a repository; a missing file gives none.
[[nodiscard]] Result<Observations> LoadObservations(std::string_view root);
// Decodes an observations file's text (`path` names it in errors).
[[nodiscard]] Result<Observations> DecodeObservations(std::string_view path, std::string_view data);
// Reads, checks and computes every card of the repository at `root`.
[[nodiscard]] Result<Registry> Load(std::string_view root);

// The facts a stage is computed from.
struct StageFacts {
  bool Built = false;
  bool HasAC = false;
  const Confirmation* Confirm = nullptr;
  std::string_view NowContract{};
  std::string_view NowImpl{};
  const Observation* Obs = nullptr;
};
// The stage word: idea, spec, built, stale, shipped or verified.
[[nodiscard]] std::string Stage(const StageFacts& f);
// The gloss of a stage; any other word is its own gloss.
[[nodiscard]] std::string Why(std::string_view stage);

// Replaces the confirmation block of the card file at `path`.
[[nodiscard]] Result<> WriteConfirmation(const std::string& path, std::string_view contract_hash,
                                         std::string_view impl_hash, std::string_view by, std::string_view at);

// ---- Content hashes ----

// The hash of a card's normalised body: "sha256:" and 64 hex digits.
[[nodiscard]] std::string ContractHash(const Card& card);
// The hash of every file the patterns reach, paths included.
[[nodiscard]] Result<std::string> ImplHash(std::string_view root, const std::vector<std::string>& patterns);
// The files the patterns reach, relative to root, deduplicated and sorted.
[[nodiscard]] Result<std::vector<std::string>> Resolve(std::string_view root,
                                                       const std::vector<std::string>& patterns);
// The body as the contract hash sees it: trailing blanks cut, runs of
// blank lines shrunk to one, blank lines at the end dropped.
[[nodiscard]] std::string normalise(std::string_view body);

// ---- Queues ----

// The four queues of what to act on next, and the open bets.
struct Queues {
  std::vector<const Entry*> PromisedNotBuilt{};
  std::vector<const Entry*> BuiltNotShipped{};
  std::vector<const Entry*> ShippedNotProven{};
  std::vector<const Entry*> ProvenStale{};
  std::vector<const Entry*> Bets{};

  // Entries in the first four queues.
  [[nodiscard]] size_t Total() const;
  void Print(std::ostream& w, std::string_view today) const;
};
// Sorts the registry's entries into queues; the entries stay the
// registry's.
[[nodiscard]] Queues Split(const Registry& reg);

// Text helpers shared with the command.
[[nodiscard]] std::string trim(std::string_view text, size_t n);
[[nodiscard]] std::string shortHash(std::string_view hash);
[[nodiscard]] std::string promiseNote(std::string_view promised, std::string_view today);
[[nodiscard]] std::string evidence(const Entry& e);
[[nodiscard]] std::string confirmDate(const std::optional<Confirmation>& c);

// ---- The command ----

// `qvl product`: the words after "product"; 0, 1 or 2.
[[nodiscard]] int Run(const std::vector<std::string>& words, std::istream& in, std::ostream& out, std::ostream& err);

// What the command takes from its surroundings; Run fills it from the
// process (current folder, local date, USER, whether standard input is a
// terminal).
struct Surroundings {
  std::string Dir{};
  std::string Today{};
  std::string User{};
  bool Interactive = false;
};
[[nodiscard]] int RunIn(const Surroundings& s, const std::vector<std::string>& words, std::istream& in,
                        std::ostream& out, std::ostream& err);

// The repository root around `dir`: the first folder upwards holding .git.
[[nodiscard]] Result<std::string> repoRoot(std::string_view dir);

}  // namespace qvl::product
