// The thought shelf: conclusions about one working copy, each with the
// evidence it rests on, kept so that the same question is not derived twice.
//
// A conclusion is a `Card`: the question, the answer and the evidence
// (files, decisions, commands) sealed with hashes when it was written. The
// shelf is a folder of JSON files, `.quorvel/thoughts` of the working copy.
// Asking again with the same question and the same evidence says whether
// the conclusion still holds ("fresh"), holds no longer because some
// evidence moved ("stale", naming which) or was never worked out here
// ("unknown"). Nothing similar is ever answered: a card is found by the
// exact normalised question and set of evidence identities, or not at all.
//
//   auto shelf = thoughts::Open(base::Join(root, ".quorvel", "thoughts"), root);
//   if (!shelf) return Fail(shelf.error());
//   thoughts::Card c{.Question = "why is x slow?", .Answer = "the index is cold",
//                    .Evidence = {{.Kind = "file", .Path = "src/index.cpp"}}};
//   auto stored = shelf->Note(c);
//   if (!stored && qvl::Is(stored.error(), thoughts::ErrNoEvidence)) ...
//   auto v = shelf->Recall("why is x slow?", {{.Kind = "file", .Path = "src/index.cpp"}});
//   // v->State is "fresh" until src/index.cpp changes.
//
// A person other than the author confirms a card (`Confirm`), and a
// confirmed card is promoted into the working copy's canon, the folder
// `.quorvel/thoughts-canon` that travels with the repository (`Promote`).
//
// Every file the shelf reads is outside input (an agent or another program
// may have written it): card files are read within `kMaxCardBytes`, beneath
// the shelf folder, and file evidence is hashed beneath the working-copy
// root without following a link out of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"

namespace qvl::thoughts {

// A conclusion without evidence is refused: it is an opinion.
inline constexpr Sentinel ErrNoEvidence{
    "вывод без улик не сохраняется: назвать, из чего он сделан, обязательно"};
// The author of a card cannot confirm it.
inline constexpr Sentinel ErrSelfConfirm{"подтверждает человек: тот, кто написал вывод, не подтверждает его сам"};
// Only a confirmed card goes into the canon.
inline constexpr Sentinel ErrNotConfirmed{"в канон едет подтверждённый вывод: сперва его читает человек"};

// A plan that names no steps is refused.
inline constexpr Sentinel ErrNoSteps{"план без шагов не сохраняется: план это то, что называет шаги и их контекст"};

// The largest card file the shelf reads; a larger one counts as unreadable.
inline constexpr size_t kMaxCardBytes = size_t(4) << 20;

// One thing a conclusion rests on.
struct Evidence {
  std::string Kind{};  // "file", "decision" or "command"
  std::string Path{};  // a file's path relative to the working-copy root
  std::string ID{};    // a decision's id
  std::string Cmd{};   // a command's text
  // The seal: "sha256:<hex>" or "missing" for a file, the output hash the
  // caller brought or "unverified" for a command, "id:<id>" for a decision.
  std::string Hash{};
};

// What the turn that produced a conclusion spent.
struct Cost {
  int64_t In = 0;
  int64_t Out = 0;
  std::string Model{};
};

// A person's confirmation of a card.
struct Confirmed {
  std::string By{};
  base::Time At{};
};

// One conclusion (or a plan read as one).
struct Card {
  std::string ID{};        // "th_" and 12 hex digits of the contract hash; plans "pl_"
  std::string Question{};  // normalised
  std::string Answer{};    // as given
  std::vector<thoughts::Evidence> Evidence{};  // sealed, sorted by identity
  std::string ContractHash{};  // what the conclusion is about
  std::string ImplHash{};      // the state of its evidence when written
  std::string By{};            // the author; may be empty
  base::Time At{};             // when it was written
  thoughts::Cost Cost{};
  int64_t Size = 0;  // bytes of the answer
  std::optional<thoughts::Confirmed> Confirmed{};
};

// The shelf's judgement of one card.
struct Verdict {
  std::string State{};  // "fresh", "stale" or "unknown"
  std::optional<thoughts::Card> Card{};
  std::vector<thoughts::Evidence> Drifted{};    // evidence that moved, with its fresh hash
  std::vector<thoughts::Evidence> Unchecked{};  // evidence that could not be rechecked
};

// One step of a plan: what to do and exactly the evidence its window gets.
struct Step {
  std::string Title{};  // normalised
  std::string Rung{};   // the model ladder step the work deserves, as given
  std::vector<thoughts::Evidence> Evidence{};  // sealed, sorted by identity
  std::string Note{};   // why the step, as given
};

// A plan: a card for a task (its `Question`), whose evidence is the union
// of its steps' evidence, with the steps after it. Its id is "pl_" and 12
// characters of the task key, so it is found by the task alone.
struct Plan {
  thoughts::Card Card{};
  std::vector<thoughts::Step> Steps{};
};

// The judgement of one step of a plan.
struct StepVerdict {
  thoughts::Step Step{};
  std::string State{};
  std::vector<thoughts::Evidence> Drifted{};
  std::vector<thoughts::Evidence> Unchecked{};
};

// The judgement of a plan and of each of its steps.
struct PlanVerdict {
  std::string State{};
  std::optional<thoughts::Plan> Plan{};
  std::vector<StepVerdict> Steps{};
};

// JSON forms, keys in the card file's order; optional keys are left out
// as the card format leaves them out.
[[nodiscard]] base::Json ToJSON(const Evidence& e);
[[nodiscard]] base::Json ToJSON(const Cost& c);
[[nodiscard]] base::Json ToJSON(const Card& c);
[[nodiscard]] base::Json ToJSON(const Verdict& v);
// A plan's form: the card's keys inline, then `steps`.
[[nodiscard]] base::Json ToJSON(const Step& s);
[[nodiscard]] base::Json ToJSON(const Plan& p);
[[nodiscard]] base::Json ToJSON(const StepVerdict& v);
[[nodiscard]] base::Json ToJSON(const PlanVerdict& v);
[[nodiscard]] Result<> FromJSON(const base::Json& v, Evidence& e);
[[nodiscard]] Result<> FromJSON(const base::Json& v, Cost& c);
[[nodiscard]] Result<> FromJSON(const base::Json& v, Confirmed& c);
[[nodiscard]] Result<> FromJSON(const base::Json& v, Card& c);
[[nodiscard]] Result<> FromJSON(const base::Json& v, Step& s);
[[nodiscard]] Result<> FromJSON(const base::Json& v, Plan& p);

// Reads the bytes of one card file. Fails on anything that is not a JSON
// object of the card format, on input past `kMaxCardBytes`, and on a time
// that does not parse; members it does not know (a plan's steps) are
// skipped.
[[nodiscard]] Result<Card> DecodeCard(std::string_view data);
// The card file's bytes: JSON indented by two spaces, no final line feed.
[[nodiscard]] std::string EncodeCard(const Card& c);
// The same for a plan file, read whole with its steps.
[[nodiscard]] Result<Plan> DecodePlan(std::string_view data);
[[nodiscard]] std::string EncodePlan(const Plan& p);

// Runs of white space become one space; the ends are trimmed.
[[nodiscard]] std::string Normalize(std::string_view text);
// Whether two questions are the same question: equal once normalised;
// letter case counts.
[[nodiscard]] bool SameQuestion(std::string_view a, std::string_view b);
// The identity of an evidence item: "file:" and the cleaned path,
// "command:" and the normalised command, "decision:" and the id, or the
// kind itself for any other kind.
[[nodiscard]] std::string Identity(const Evidence& e);

// The shelf of one working copy. It holds only its two folder names; every
// call reads and writes files, so a `Shelf` may be copied and opened anew
// per request.
class Shelf {
 public:
  // The shelf folder and the working-copy root ("" when unknown).
  [[nodiscard]] const std::string& Dir() const { return dir_; }
  [[nodiscard]] const std::string& Root() const { return root_; }

  // Stores a conclusion: the question normalised, the evidence sealed and
  // sorted, both hashes computed, `At` stamped when zero, `Size` set, the
  // id "th_" and 12 characters of the contract hash. A card with that id
  // is replaced whole (its confirmation goes). Fails with "thoughts: пустой
  // вопрос", "thoughts: пустой вывод", ErrNoEvidence or a sealing error;
  // nothing is written then.
  [[nodiscard]] Result<Card> Note(Card c) const;
  // Whether `question` with `evidence` was worked out here and still holds.
  // Reads exactly one card, found by name. An empty question or evidence
  // list, or a card that cannot be read or whose contract differs, is
  // "unknown"; a sealing failure is the error.
  [[nodiscard]] Result<Verdict> Recall(std::string_view question, const std::vector<Evidence>& evidence) const;
  // Every readable card and plan (read as a card), newest first. Unreadable
  // records and other names are skipped; a folder that cannot be read fails.
  [[nodiscard]] Result<std::vector<Card>> List() const;
  // Rechecks a card's evidence against the tree: "stale" when something
  // drifted, else "unknown" when something could not be rechecked (commands
  // are never re-run), else "fresh".
  [[nodiscard]] Verdict Review(const Card& c) const;
  // `Review` of every card of `List`, in its order.
  [[nodiscard]] Result<std::vector<Verdict>> Sweep() const;

  // Stores a plan: the task normalised, every step's title normalised and
  // its evidence sealed, the plan's evidence the union of the steps' (first
  // occurrence of an identity wins), the answer the rendered steps when
  // none was given, and the card part prepared as `Note` prepares one. A
  // plan of the same task is replaced whole. Fails with ErrNoSteps,
  // "thoughts: план без задачи", "thoughts: шаг N без названия", a step
  // without evidence (of kind ErrNoEvidence) or a sealing error.
  [[nodiscard]] Result<Plan> NotePlan(Plan p) const;
  // Whether `task` was planned here, and which steps stand on evidence that
  // moved. Never fails: anything unreadable is "unknown".
  [[nodiscard]] PlanVerdict RecallPlan(std::string_view task) const;

  // A person confirms card `id`: `by` trimmed must not be empty and must
  // not be the author (compared under Unicode case folding, ErrSelfConfirm);
  // the card gets `Confirmed` {by, now} in place of any earlier one and is
  // saved. An id that is not one plain file name is not on the shelf.
  [[nodiscard]] Result<Card> Confirm(std::string_view id, std::string_view by) const;
  // Copies confirmed card `id` into the canon of the working copy and gives
  // its path relative to the root, ".quorvel/thoughts-canon/<id>.json".
  // Fails without a root, for an unknown card, and with ErrNotConfirmed.
  [[nodiscard]] Result<std::string> Promote(std::string_view id) const;

 private:
  friend Result<Shelf> Open(std::string_view dir, std::string_view root);

  // The card `id` as stored; "такого вывода на полке нет: <cause>" when it
  // cannot be read or is not one plain file name.
  [[nodiscard]] Result<Card> readKnown(std::string_view id) const;
  // The card file `<id>.json`, read beneath the shelf folder.
  [[nodiscard]] Result<Card> read(std::string_view id) const;
  // Writes `bytes` as `<id>.json` through a temporary file and a rename.
  [[nodiscard]] Result<> save(std::string_view id, std::string_view bytes) const;
  // Normalises, checks, seals and stamps a card (everything but its id).
  [[nodiscard]] Result<> prepare(Card& c) const;
  // The evidence of `items` as the tree holds it now, and what cannot be
  // rechecked (commands, files without a root, unknown kinds).
  [[nodiscard]] std::pair<std::vector<Evidence>, std::vector<Evidence>> recheck(
      const std::vector<Evidence>& items) const;
  // Seals the evidence against the tree and sorts it by identity.
  [[nodiscard]] Result<std::vector<Evidence>> seal(const std::vector<Evidence>& items) const;
  // The file seal of `path` beneath the root: "sha256:<hex>" or "missing".
  [[nodiscard]] std::string hashFile(std::string_view path) const;

  std::string dir_;
  std::string root_;
  // Where the shelf's files are opened from: the root with the shelf folder
  // relative to it when the folder lies inside the working copy, so that a
  // link in the way cannot lead out of it; else the folder itself.
  std::string anchor_;
  std::string rel_;
};

// Opens the shelf folder `dir` (made with its parents and given mode 0700)
// for the working copy `root`. Fails with "thoughts: пустой каталог полки"
// for an empty `dir`, else "thoughts dir: <cause>" or "thoughts dir mode:
// <cause>".
[[nodiscard]] Result<Shelf> Open(std::string_view dir, std::string_view root);

}  // namespace qvl::thoughts
