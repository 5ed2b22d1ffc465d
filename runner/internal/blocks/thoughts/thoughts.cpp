/*
 * Each record is stored as one JSON file in the shelf folder, under a name derived from a hash of
 * its content, so a lookup rebuilds the name instead of searching. Writing runs through seal, then
 * the contract and state hashes, then an encoded save. Looking up seals the caller's evidence
 * again or rechecks the stored items, and Drift turns the differences into "fresh", "stale" or
 * "unknown". Sealing has to come before hashing, because the hashes depend on the sorted items and
 * their seals. The methods share only the folder names that Open works out, so all lasting state
 * is in the files.
 */
#include "runner/internal/blocks/thoughts/thoughts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "platform/base/beneath.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "platform/base/unmarshal_as.hpp"

namespace qvl::thoughts {

using base::Json;

namespace {

// Relative to the working-copy root, not to the shelf folder, so Promote needs a root even when
// the shelf itself could be opened without one.
constexpr std::string_view kCanonDir = ".quorvel/thoughts-canon";

// A card id names exactly one file of the shelf folder.
bool PlainName(std::string_view id) {
  // Confirm builds a path to write from the same id, so names that mean a folder are refused here,
  // before any file is touched.
  if (id.empty() || id == "." || id == "..") return false;
  // A relative path may have several components, while an id has to stay a single one; "a/b" is
  // therefore refused separately.
  if (id.find('/') != std::string_view::npos) return false;
  return static_cast<bool>(base::CheckRelPath(id));
}

// With an empty `rel` the bare name is returned: joining would give "/th_1.json", an absolute
// path, instead of "th_1.json".
std::string Under(std::string_view rel, std::string_view name) {
  return rel.empty() ? std::string(name) : fmt::format("{}/{}", rel, name);
}

// Hashes what was asked and which items it rests on, leaving their seals out. Editing a file
// therefore keeps the contract, and Recall still finds the card and can call it stale. `question`
// must already be normalised and `sealed` already sorted, or the same request would hash to a
// different value. Repeated items each add a line.
std::string ContractHash(std::string_view question, const std::vector<Evidence>& sealed) {
  std::string text = fmt::format("q:{}\n", question);
  for (const auto& e : sealed) {
    text += Identity(e);
    text += '\n';
  }
  return base::Sha256Hex(text);
}

// Covers the seals as well as the identities, so it changes when the content of an item does. It
// is one value for the whole list and cannot say which item moved; Drift compares item by item for
// that.
std::string ImplHash(const std::vector<Evidence>& sealed) {
  std::string text;
  for (const auto& e : sealed) text += fmt::format("{}={}\n", Identity(e), e.Hash);
  return base::Sha256Hex(text);
}

// The items of `fresh` that are not on the card as they are now: unknown
// to it, sealed differently, or never proven unchanged.
std::vector<Evidence> Drift(const std::vector<Evidence>& stored, const std::vector<Evidence>& fresh) {
  std::map<std::string, std::string, std::less<>> was;
  // If an identity is stored twice, emplace keeps the hash of the first one.
  for (const auto& e : stored) was.emplace(Identity(e), e.Hash);
  std::vector<Evidence> drifted;
  for (const auto& e : fresh) {
    auto it = was.find(Identity(e));
    // Two equal "unverified" seals prove nothing about a command's output, so they count as drift.
    // Two equal "missing" seals do match: a card written while a file was absent drifts once the
    // file can be hashed. Items that are stored but absent from `fresh` are not reported.
    if (it == was.end() || it->second != e.Hash || e.Hash == "unverified") drifted.push_back(e);
  }
  return drifted;
}

}  // namespace

// ---- JSON ----

// Each record's members, keys in the card file's order, for writing it
// and reading it back.

constexpr auto kEvidenceFields = base::JsonFields(
    base::Key("kind", &Evidence::Kind), base::OmitEmpty("path", &Evidence::Path), base::OmitEmpty("id", &Evidence::ID),
    base::OmitEmpty("cmd", &Evidence::Cmd), base::OmitEmpty("hash", &Evidence::Hash));
Json ToJSON(const Evidence& x) { return base::EncodeFields(x, kEvidenceFields); }
Result<> FromJSON(const Json& v, Evidence& x) { return base::DecodeFields(v, x, "Evidence", kEvidenceFields); }

constexpr auto kCostFields = base::JsonFields(base::OmitEmpty("in", &Cost::In), base::OmitEmpty("out", &Cost::Out),
                                              base::OmitEmpty("model", &Cost::Model));
Json ToJSON(const Cost& x) { return base::EncodeFields(x, kCostFields); }
Result<> FromJSON(const Json& v, Cost& x) { return base::DecodeFields(v, x, "Cost", kCostFields); }

constexpr auto kConfirmedFields = base::JsonFields(base::Key("by", &Confirmed::By), base::Key("at", &Confirmed::At));
Json ToJSON(const Confirmed& x) { return base::EncodeFields(x, kConfirmedFields); }
Result<> FromJSON(const Json& v, Confirmed& x) { return base::DecodeFields(v, x, "Confirmed", kConfirmedFields); }

// One table serves both directions, so a member added here is written and read alike. Card files
// already on a shelf use these keys; a renamed key would no longer match them. The `Key` entries
// stay in the file even when empty, unlike the `OmitEmpty` ones.
constexpr auto kCardFields =
    base::JsonFields(base::Key("id", &Card::ID), base::Key("question", &Card::Question),
                     base::Key("answer", &Card::Answer), base::Key("evidence", &Card::Evidence),
                     base::Key("contract_hash", &Card::ContractHash), base::Key("impl_hash", &Card::ImplHash),
                     base::OmitEmpty("by", &Card::By), base::Key("at", &Card::At), base::OmitEmpty("cost", &Card::Cost),
                     base::Key("size", &Card::Size), base::OmitEmpty("confirmed", &Card::Confirmed));
Json ToJSON(const Card& x) { return base::EncodeFields(x, kCardFields); }
Result<> FromJSON(const Json& v, Card& x) { return base::DecodeFields(v, x, "Card", kCardFields); }

constexpr auto kVerdictFields =
    base::JsonFields(base::Key("state", &Verdict::State), base::OmitEmpty("card", &Verdict::Card),
                     base::OmitEmpty("drifted", &Verdict::Drifted), base::OmitEmpty("unchecked", &Verdict::Unchecked));
Json ToJSON(const Verdict& x) { return base::EncodeFields(x, kVerdictFields); }

constexpr auto kStepFields =
    base::JsonFields(base::Key("title", &Step::Title), base::OmitEmpty("rung", &Step::Rung),
                     base::Key("evidence", &Step::Evidence), base::OmitEmpty("note", &Step::Note));
Json ToJSON(const Step& x) { return base::EncodeFields(x, kStepFields); }
Result<> FromJSON(const Json& v, Step& x) { return base::DecodeFields(v, x, "Step", kStepFields); }

constexpr auto kStepVerdictFields = base::JsonFields(
    base::Key("step", &StepVerdict::Step), base::Key("state", &StepVerdict::State),
    base::OmitEmpty("drifted", &StepVerdict::Drifted), base::OmitEmpty("unchecked", &StepVerdict::Unchecked));
Json ToJSON(const StepVerdict& x) { return base::EncodeFields(x, kStepVerdictFields); }

// A plan is a card with steps.
Json ToJSON(const Plan& p) {
  Json j = ToJSON(p.Card);
  // Set to an array before the loop, so a plan without steps is still written with "steps": [] and
  // not without the key.
  j["steps"] = Json::array();
  for (const auto& st : p.Steps) j["steps"].push_back(ToJSON(st));
  return j;
}

// The card's keys and `steps` lie side by side in one object, so a single mapper takes both. The
// card's own FromJSON cannot be reused here, since it would finish without taking the steps.
Result<> FromJSON(const Json& v, Plan& p) {
  base::ObjectMapper m(v, "Plan");
  return base::MapFields(m, p.Card, kCardFields).Map("steps", p.Steps).Done();
}

constexpr auto kPlanVerdictFields =
    base::JsonFields(base::Key("state", &PlanVerdict::State), base::OmitEmpty("plan", &PlanVerdict::Plan),
                     base::OmitEmpty("steps", &PlanVerdict::Steps));
Json ToJSON(const PlanVerdict& x) { return base::EncodeFields(x, kPlanVerdictFields); }

namespace {

// The record in `data`: refused past kMaxCardBytes, saying it of `what`,
// and when the text is not its JSON.
template <class T>
Result<T> decodeBounded(std::string_view data, std::string_view what) {
  // The limit itself is still accepted: 4194304 bytes are parsed, 4194305 are refused. Checking
  // before parsing keeps an oversized text from being built into a JSON tree.
  if (data.size() > kMaxCardBytes) {
    return Fail(Error(fmt::format("{} is larger than {} bytes", what, kMaxCardBytes), ErrTooLarge));
  }
  return base::UnmarshalAs<T>(data);
}

}  // namespace

Result<Plan> DecodePlan(std::string_view data) { return decodeBounded<Plan>(data, "plan"); }

std::string EncodePlan(const Plan& p) { return base::MarshalIndent(ToJSON(p)); }

Result<Card> DecodeCard(std::string_view data) { return decodeBounded<Card>(data, "card"); }

std::string EncodeCard(const Card& c) { return base::MarshalIndent(ToJSON(c)); }

// ---- text ----

std::string Normalize(std::string_view text) { return base::Join(base::Fields(text), " "); }

bool SameQuestion(std::string_view a, std::string_view b) { return Normalize(a) == Normalize(b); }

// Says which thing an item is, whatever its current content. The prefix keeps a file "a" apart
// from a decision "a", and normalising makes "make  test" and "make test" the same command.
// Contract hashes and the sort order are built on these strings, so changing their form would
// leave stored cards unfound by Recall.
std::string Identity(const Evidence& e) {
  if (e.Kind == "file") return "file:" + base::Clean(e.Path);
  if (e.Kind == "command") return "command:" + Normalize(e.Cmd);
  if (e.Kind == "decision") return "decision:" + e.ID;
  return e.Kind;
}

// ---- the shelf ----

Result<Shelf> Open(std::string_view dir, std::string_view root) {
  if (dir.empty()) return Failf("thoughts: пустой каталог полки");
  Shelf s;
  s.dir_ = std::string(dir);
  s.root_ = std::string(root);
  // The default for an unknown root or a folder outside it: the shelf folder is its own anchor and
  // `rel_` stays empty.
  s.anchor_ = s.dir_;
  if (!s.root_.empty()) {
    // A folder inside the working copy is made and opened from the root
    // one component at a time, so a link planted in the repository (say
    // `.quorvel` pointing at another folder) cannot carry the shelf out.
    auto rel = base::Rel(s.root_, s.dir_);
    // For root "/w" and dir "/w/.quorvel/thoughts" the anchor becomes "/w" and `rel_`
    // ".quorvel/thoughts". A dir "/srv/shelf" gives a path starting with "../" and keeps the
    // default. The slash in the prefix matters: a folder named "..cache" inside the root is not
    // mistaken for one outside.
    if (rel && *rel != ".." && !base::HasPrefix(*rel, "../")) {
      s.anchor_ = s.root_;
      s.rel_ = *rel == "." ? "" : *rel;
    }
  }
  if (s.rel_.empty() && s.anchor_ == s.dir_) {
    if (auto r = base::MkdirAll(s.dir_, 0700); !r) return Fail(Wrap(r.error(), "thoughts dir"));
  } else if (auto made = base::MkdirAllBeneath(s.anchor_, s.rel_, 0700); !made) {
    return Fail(Wrap(made.error(), "thoughts dir"));
  }
  // Making a folder leaves the mode of an existing one alone, and the umask can narrow a new one,
  // so the mode is set explicitly. It goes through a descriptor opened beneath the anchor, so the
  // path is not resolved a second time; the descriptor is opened for reading because fchmod
  // refuses an O_PATH one.
  auto fd = base::OpenBeneath(s.anchor_, s.rel_, O_RDONLY | O_DIRECTORY);
  if (!fd) return Fail(Wrap(fd.error(), "thoughts dir mode"));
  if (::fchmod(fd->get(), 0700) != 0) {
    return Fail(Wrap(ErrnoError("chmod", s.dir_, errno), "thoughts dir mode"));
  }
  return s;
}

// A file that cannot be opened, is not a regular file or fails while being read gives "missing",
// not an error. Sealing thus goes on without the file, and its disappearance shows up later as an
// ordinary change of seal.
std::string Shelf::hashFile(std::string_view path) const {
  auto fd = base::OpenBeneath(root_, base::Clean(path), O_RDONLY);
  if (!fd) return "missing";
  struct stat st{};
  // Checked on the open descriptor, so the file tested is the very one that is hashed, even if the
  // path is replaced meanwhile.
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return "missing";
  auto sum = base::Sha256ReadToEnd(fd->get(), path);
  if (!sum) return "missing";
  return "sha256:" + sum->sha256;
}

// Works on copies and fails as a whole on the first bad item, so callers get no partly sealed
// list. Hashes brought by the caller are overwritten for files and decisions; for a command the
// caller's hash is kept, as nothing here runs it.
Result<std::vector<Evidence>> Shelf::seal(const std::vector<Evidence>& items) const {
  std::vector<Evidence> sealed;
  sealed.reserve(items.size());
  for (Evidence e : items) {
    if (e.Kind == "file") {
      if (e.Path.empty()) return Failf("thoughts: улика-файл без пути");
      if (root_.empty()) return Failf("thoughts: файловую улику проверить нечем — полка не знает корня дерева");
      e.Hash = hashFile(e.Path);
    } else if (e.Kind == "command") {
      if (e.Cmd.empty()) return Failf("thoughts: улика-команда без команды");
      if (e.Hash.empty()) e.Hash = "unverified";
    } else if (e.Kind == "decision") {
      if (e.ID.empty()) return Failf("thoughts: улика-решение без id");
      e.Hash = "id:" + e.ID;
    } else {
      return Failf("thoughts: неизвестный вид улики {}", base::Quote(e.Kind));
    }
    sealed.push_back(std::move(e));
  }
  // Sorting makes the contract independent of the order in which evidence was named: b.cpp, a.cpp
  // and a.cpp, b.cpp hash alike. Duplicates are kept, in their given order.
  std::stable_sort(sealed.begin(), sealed.end(),
                   [](const Evidence& a, const Evidence& b) { return Identity(a) < Identity(b); });
  return sealed;
}

// Does not check `id`. It has to be built from a hash, as in Recall, or have passed PlainName, as
// in readKnown.
Result<Card> Shelf::read(std::string_view id) const {
  auto data = base::ReadFileBeneath(anchor_, Under(rel_, std::string(id) + ".json"), kMaxCardBytes);
  if (!data) return Fail(data.error());
  return DecodeCard(*data);
}

Result<Card> Shelf::readKnown(std::string_view id) const {
  static constexpr std::string_view kUnknown = "такого вывода на полке нет: ";
  if (!PlainName(id)) {
    return Failf("{}{} не имя карточки этой полки", kUnknown, base::Quote(id));
  }
  auto c = read(id);
  if (!c) return Fail(Wrap(c.error(), "такого вывода на полке нет"));
  return c;
}

Result<> Shelf::save(std::string_view id, std::string_view bytes) const {
  // The folder is only a handle for the write that follows, which names the file relative to it;
  // O_PATH is enough for that and needs no read permission on the folder.
  auto dir = base::OpenBeneath(anchor_, rel_, O_PATH | O_DIRECTORY);
  if (!dir) return Fail(dir.error());
  return base::WriteFileAt(dir->get(), std::string(id) + ".json", bytes, 0600);
}

// Changes the card in place, and may leave it partly changed on failure, so callers drop it then.
// The question is normalised and the evidence sealed before the two hashes are taken from them.
Result<> Shelf::prepare(Card& c) const {
  c.Question = Normalize(c.Question);
  if (c.Question.empty()) return Failf("thoughts: пустой вопрос");
  if (base::TrimSpace(c.Answer).empty()) return Failf("thoughts: пустой вывод");
  if (c.Evidence.empty()) return Fail(Error(ErrNoEvidence));
  auto sealed = seal(c.Evidence);
  if (!sealed) return Fail(sealed.error());
  c.Evidence = std::move(*sealed);
  c.ContractHash = ContractHash(c.Question, c.Evidence);
  c.ImplHash = ImplHash(c.Evidence);
  // A time set by the caller is kept, which also decides the card's place in List.
  if (c.At.IsZero()) c.At = base::Time::Now();
  // Counts bytes, not characters: a two-letter Cyrillic answer in UTF-8 has size 4.
  c.Size = static_cast<int64_t>(c.Answer.size());
  return Ok();
}

Result<Card> Shelf::Note(Card c) const {
  if (auto r = prepare(c); !r) return Fail(r.error());
  // The id goes in before encoding, so the file carries its own name. List skips records whose id
  // is empty.
  c.ID = "th_" + c.ContractHash.substr(0, 12);
  if (auto r = save(c.ID, EncodeCard(c)); !r) return Fail(r.error());
  return c;
}

// Sealing the caller's evidence gives both the name to look for and the present hashes to compare.
// If a.cpp changed since Note, the contract is the same, the card is found and a.cpp comes back as
// drifted. With b.cpp added to the list, the contract differs and the answer is "unknown". A
// command can be fresh here only if the caller brings the same output hash as the one stored.
Result<Verdict> Shelf::Recall(std::string_view question, const std::vector<Evidence>& evidence) const {
  const std::string q = Normalize(question);
  if (q.empty() || evidence.empty()) return Verdict{.State = "unknown"};
  auto sealed = seal(evidence);
  if (!sealed) return Fail(sealed.error());
  const std::string contract = ContractHash(q, *sealed);
  auto card = read("th_" + contract.substr(0, 12));
  // The file name holds just 12 characters of the contract, so the full hash is compared to rule
  // out another card that shares the prefix or a file put under that name.
  if (!card || card->ContractHash != contract) return Verdict{.State = "unknown"};
  auto drifted = Drift(card->Evidence, *sealed);
  if (!drifted.empty()) return Verdict{.State = "stale", .Card = std::move(*card), .Drifted = std::move(drifted)};
  return Verdict{.State = "fresh", .Card = std::move(*card)};
}

Result<std::vector<Card>> Shelf::List() const {
  auto dir = base::OpenBeneath(anchor_, rel_, O_RDONLY | O_DIRECTORY);
  if (!dir) return Fail(dir.error());
  auto entries = base::EntriesAt(dir->get());
  if (!entries) return Fail(entries.error());
  std::vector<Card> cards;
  for (const auto& e : *entries) {
    // Only entries reported as folders are dropped here; whatever else has a fitting name is left
    // for the read and the decoding to judge.
    if (e.type == DT_DIR) continue;
    if (!e.name.ends_with(".json")) continue;
    if (!e.name.starts_with("th_") && !e.name.starts_with("pl_")) continue;
    auto data = base::ReadFileBeneath(anchor_, Under(rel_, e.name), kMaxCardBytes);
    if (!data) continue;
    auto card = DecodeCard(*data);
    if (!card || card->ID.empty()) continue;
    cards.push_back(std::move(*card));
  }
  // The comparison is reversed to put the newest first; cards with equal times keep the order of
  // the folder entries.
  std::stable_sort(cards.begin(), cards.end(), [](const Card& a, const Card& b) { return b.At < a.At; });
  return cards;
}

// Returns the rechecked items first, then the unchecked ones, which keep their stored hashes.
// Decisions get their seal rebuilt from the id, so they drift only if the stored hash was
// something else.
std::pair<std::vector<Evidence>, std::vector<Evidence>> Shelf::recheck(const std::vector<Evidence>& items) const {
  std::vector<Evidence> rechecked;
  std::vector<Evidence> unchecked;
  for (Evidence e : items) {
    if (e.Kind == "file" && !root_.empty()) {
      e.Hash = hashFile(e.Path);
      rechecked.push_back(std::move(e));
    } else if (e.Kind == "decision") {
      e.Hash = "id:" + e.ID;
      rechecked.push_back(std::move(e));
    } else {
      unchecked.push_back(std::move(e));
    }
  }
  return {std::move(rechecked), std::move(unchecked)};
}

// Differs from Recall in that no caller brings evidence, so command output cannot be compared. A
// card with one file and one command is "unknown" while the file is unchanged and "stale" once it
// changes, with the command listed as unchecked in both cases.
Verdict Shelf::Review(const Card& c) const {
  auto [rechecked, unchecked] = recheck(c.Evidence);
  auto drifted = Drift(c.Evidence, rechecked);
  if (!drifted.empty()) {
    return Verdict{.State = "stale", .Card = c, .Drifted = std::move(drifted), .Unchecked = std::move(unchecked)};
  }
  if (!unchecked.empty()) return Verdict{.State = "unknown", .Card = c, .Drifted = {}, .Unchecked = std::move(unchecked)};
  return Verdict{.State = "fresh", .Card = c};
}

// Fails only when the folder cannot be listed; a card whose evidence is gone still gets a verdict.
Result<std::vector<Verdict>> Shelf::Sweep() const {
  auto cards = List();
  if (!cards) return Fail(cards.error());
  std::vector<Verdict> out;
  out.reserve(cards->size());
  for (const auto& c : *cards) out.push_back(Review(c));
  return out;
}

// ---- plans ----

Result<Plan> Shelf::NotePlan(Plan p) const {
  // Steps are checked and sealed one after another, and nothing is saved until all of them pass,
  // so a bad step leaves an earlier plan of the task in place.
  if (p.Steps.empty()) return Fail(Error(ErrNoSteps));
  const std::string task = Normalize(p.Card.Question);
  if (task.empty()) return Failf("thoughts: план без задачи");
  std::vector<Step> kept;
  std::vector<Evidence> all;
  std::map<std::string, bool, std::less<>> seen;
  for (size_t i = 0; i < p.Steps.size(); ++i) {
    Step st = std::move(p.Steps[i]);
    const size_t n = i + 1;
    st.Title = Normalize(st.Title);
    if (st.Title.empty()) return Failf("thoughts: шаг {} без названия", n);
    if (st.Evidence.empty()) {
      return Fail(Error(fmt::format("thoughts: шаг {} ({}) не назвал свой контекст: {}", n, base::Quote(st.Title),
                                    ErrNoEvidence.message),
                        ErrNoEvidence));
    }
    auto sealed = seal(st.Evidence);
    if (!sealed) return Fail(Wrap(sealed.error(), fmt::format("шаг {} ({})", n, base::Quote(st.Title))));
    st.Evidence = std::move(*sealed);
    for (const auto& e : st.Evidence) {
      // emplace reports whether the identity is new, so a file shared by two steps enters the
      // plan's evidence once. Each step still keeps its own full list.
      if (seen.emplace(Identity(e), true).second) all.push_back(e);
    }
    kept.push_back(std::move(st));
  }
  p.Card.Question = task;
  p.Steps = std::move(kept);
  // Has to happen before prepare, which refuses an empty answer, and after the titles are
  // normalised. Two steps, "Read index" with rung "small" and "Fix it" without one, give "1. Read
  // index [small]" and "2. Fix it" on separate lines.
  if (base::TrimSpace(p.Card.Answer).empty()) {
    std::string rendered;
    for (size_t i = 0; i < p.Steps.size(); ++i) {
      if (i > 0) rendered += '\n';
      rendered += fmt::format("{}. {}", i + 1, p.Steps[i].Title);
      if (!p.Steps[i].Rung.empty()) rendered += fmt::format(" [{}]", p.Steps[i].Rung);
    }
    p.Card.Answer = std::move(rendered);
  }
  p.Card.Evidence = std::move(all);
  if (auto r = prepare(p.Card); !r) return Fail(r.error());
  // Hashes the task alone, not the contract, so a new plan with other steps lands on the same
  // file. RecallPlan builds its id by the same formula; the two must change together.
  p.Card.ID = "pl_" + base::Sha256Hex(fmt::format("task:{}\n", task)).substr(0, 12);
  if (auto r = save(p.Card.ID, EncodePlan(p)); !r) return Fail(r.error());
  return p;
}

PlanVerdict Shelf::RecallPlan(std::string_view task) const {
  const std::string t = Normalize(task);
  if (t.empty()) return PlanVerdict{.State = "unknown"};
  const std::string id = "pl_" + base::Sha256Hex(fmt::format("task:{}\n", t)).substr(0, 12);
  auto data = base::ReadFileBeneath(anchor_, Under(rel_, id + ".json"), kMaxCardBytes);
  if (!data) return PlanVerdict{.State = "unknown"};
  auto plan = DecodePlan(*data);
  // Guards against another task whose hash shares the 12 characters, and against a file whose
  // content does not belong to its name.
  if (!plan || plan->Card.Question != t) return PlanVerdict{.State = "unknown"};
  std::vector<StepVerdict> steps;
  for (const auto& st : plan->Steps) {
    auto [rechecked, unchecked] = recheck(st.Evidence);
    auto drifted = Drift(st.Evidence, rechecked);
    // Drift outweighs unchecked evidence, the same precedence as in Review.
    std::string state = !drifted.empty() ? "stale" : !unchecked.empty() ? "unknown" : "fresh";
    steps.push_back(StepVerdict{
        .Step = st, .State = std::move(state), .Drifted = std::move(drifted), .Unchecked = std::move(unchecked)});
  }
  // Judged from the card's own evidence and not summed up from the step states. It has to run
  // before the plan is moved into the result.
  std::string state = Review(plan->Card).State;
  return PlanVerdict{.State = std::move(state), .Plan = std::move(*plan), .Steps = std::move(steps)};
}

// ---- confirmation and the canon ----

Result<Card> Shelf::Confirm(std::string_view id, std::string_view by) const {
  const std::string name = base::TrimSpace(by);
  if (name.empty()) return Failf("подтверждение без имени: неизвестно, кто согласился");
  auto card = readKnown(id);
  if (!card) return Fail(card.error());
  // Spaces and letter case do not make another person: author " Bot" and name "bot" are refused. A
  // card with an empty author can be confirmed under any name, since the name is not empty at this
  // point.
  if (base::EqualFold(base::TrimSpace(card->By), name)) return Fail(Error(ErrSelfConfirm));
  card->Confirmed = thoughts::Confirmed{.By = name, .At = base::Time::Now()};
  // Saved in the place it was read from, whatever id the file itself holds.
  // A plan keeps its steps: it is rewritten whole with the confirmation.
  std::string bytes = EncodeCard(*card);
  if (base::HasPrefix(id, "pl_")) {
    // Decoding as a card drops the steps, so the file is read again as a plan and only the
    // confirmation is carried over. The plan's bytes then replace the ones encoded from the card.
    auto data = base::ReadFileBeneath(anchor_, Under(rel_, std::string(id) + ".json"), kMaxCardBytes);
    auto plan = data ? DecodePlan(*data) : Result<Plan>(Fail(data.error()));
    if (!plan) return Fail(Wrap(plan.error(), "такого вывода на полке нет"));
    plan->Card.Confirmed = card->Confirmed;
    bytes = EncodePlan(*plan);
  }
  if (auto r = save(id, bytes); !r) return Fail(r.error());
  return card;
}

// Reads through readKnown, so the id is known to be a plain name before it becomes a file name in
// the canon. A plan is written in its card form, without the steps.
Result<std::string> Shelf::Promote(std::string_view id) const {
  if (root_.empty()) return Failf("канон живёт в рабочей копии, а полка не знает её корня");
  auto card = readKnown(id);
  if (!card) return Fail(card.error());
  if (!card->Confirmed) return Fail(Error(ErrNotConfirmed));
  // The wider modes, 0755 here and 0644 for the file, let other users read the canon, while the
  // shelf keeps to 0700 and 0600.
  auto dir = base::MkdirAllBeneath(root_, kCanonDir, 0755);
  if (!dir) return Fail(dir.error());
  const std::string name = std::string(id) + ".json";
  if (auto r = base::WriteFileAt(dir->get(), name, EncodeCard(*card), 0644); !r) return Fail(r.error());
  return base::Join(kCanonDir, name);
}

}  // namespace qvl::thoughts
