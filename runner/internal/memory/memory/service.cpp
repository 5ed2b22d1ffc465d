// The memory service: storing, retracting, ranking and folding entries, and
// the block that puts them into a prompt.
#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/memory/memory/memory.hpp"

namespace qvl::memory {

namespace {

// Turns requests to remember, change, forget, recall and condense into reads of the whole store
// and single appended lines. The service keeps no entries between calls: its methods list the
// store afresh when they need the current state, find entries by content-derived id and append a
// new state or a tombstone. Recall ranks through Select, which orders by Weight, and Prompt
// renders entries as text. Consolidate sends old episodes through the Summarizer and appends a
// summary whose Covers then hides them from Select and from later consolidations.
constexpr int64_t kDay = 86400;
constexpr int kDefaultLimit = 12;
constexpr int kDefaultSummaryTokens = 300;
// Consolidation folds episodes at least this old, and only this many or more.
constexpr int64_t kFoldAge = kDay;
constexpr size_t kFoldMin = 4;
// Set by Consolidate itself, which appends directly and so passes by the default that Remember
// fills in.
constexpr double kSummarySalience = 0.85;

Error emptyText() { return Error("memory: empty text"); }

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Only current entries are looked at, so once a summary is forgotten its episodes count as
// uncovered again.
std::unordered_set<std::string> coveredIDs(const std::vector<Entry>& entries) {
  std::unordered_set<std::string> out;
  for (const auto& e : entries) {
    if (e.Kind != kSummary) continue;
    for (const auto& id : e.Covers) out.insert(id);
  }
  return out;
}

// The marks Put compares.
bool sameMarks(const Entry& a, const Entry& b) {
  // Text, Salience, Source, Refs, Tags and At are left out: a Put that differs only in these is
  // answered with the stored entry and writes no line. Scope is equal anyway for entries found
  // under one id.
  return a.Origin == b.Origin && a.Scope == b.Scope && a.Topic == b.Topic && a.Pinned == b.Pinned &&
         a.ExpiresAt == b.ExpiresAt && a.Why == b.Why && a.Where == b.Where && a.Who == b.Who &&
         a.Shadows == b.Shadows && a.Muted == b.Muted;
}

// Heaviest first, with equal weights in their incoming order. Each weight is computed once and
// sorted with its index, so whole entries move only at the end.
std::vector<Entry> byWeight(std::vector<Entry> v, int64_t now) {
  std::vector<std::pair<double, size_t>> w;
  w.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) w.emplace_back(Weight(now, v[i]), i);
  std::stable_sort(w.begin(), w.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Entry> out;
  out.reserve(v.size());
  for (const auto& [_, i] : w) out.push_back(std::move(v[i]));
  return out;
}

}  // namespace

int64_t Service::now() const { return cfg_.Now ? cfg_.Now() : base::Time::Now().Unix(); }

// Trims the scope and fills kind, time and salience before storing. The text is normalised only
// inside the id and is stored as given.
Result<Entry> Service::Remember(Entry e) {
  if (blank(e.Text)) return Fail(emptyText());
  if (e.Kind.empty()) e.Kind = std::string(kFact);
  // Must come before the episode id is built, because that id includes the time.
  if (e.At == 0) e.At = now();
  e.Scope = base::TrimSpace(e.Scope);
  e.ID = IDIn(e.Kind, e.Scope, e.Text);
  if (e.Salience == 0) e.Salience = DefaultSalience(e.Kind);
  // The time goes into the hashed text: "x" at 10 and at 11 gives "10|x" and "11|x", hence two
  // ids. No lookup is needed, so the append follows at once.
  if (e.Kind == kEpisode) {
    // Every episode is its own entry, even when its text repeats.
    e.ID = IDIn(kEpisode, e.Scope, fmt::format("{}|{}", e.At, e.Text));
    return cfg_.Store->Append(e);
  }
  // A failed listing does not stop the store: the append still goes ahead, and a second line under
  // a known id folds into the one entry.
  if (auto all = cfg_.Store->List(0)) {
    for (const auto& have : *all) {
      // Answers the stored state; the source, refs and marks passed in are dropped. Put is the way
      // to change marks.
      if (have.ID == e.ID) return have;
    }
  }
  return cfg_.Store->Append(e);
}

// Reads the stored state, merges it into the new one and appends a full line, since a later line
// replaces the whole entry and not single fields.
Result<Entry> Service::Put(Entry e) {
  if (blank(e.Text)) return Fail(emptyText());
  e.Kind = std::string(kFact);
  e.Retracted = false;
  e.Aliases.clear();
  e.Scope = base::TrimSpace(e.Scope);
  e.ID = IDIn(kFact, e.Scope, e.Text);
  if (e.Salience == 0) e.Salience = DefaultSalience(kFact);
  auto all = cfg_.Store->List(0);
  // Unlike in Remember, a failed listing ends the call: without the stored state the new line
  // would wipe the time, refs and tags it could not see.
  if (!all) return Fail(all.error());
  // Points into *all, which must stay alive and unchanged until the merge is done.
  const Entry* have = nullptr;
  for (const auto& x : *all) {
    if (x.ID == e.ID) {
      have = &x;
      break;
    }
  }
  if (have) {
    // An empty Why, Where or Who means "leave as it is" and is filled before the comparison, so
    // leaving them out does not count as a change. The other marks are taken literally: Pinned
    // false unpins.
    if (e.Why.empty()) e.Why = have->Why;
    if (e.Where.empty()) e.Where = have->Where;
    if (e.Who.empty()) e.Who = have->Who;
    if (sameMarks(*have, e)) return *have;
    // Keeps the first time, because Weight decays from it; changing a mark must not make an old
    // fact look new.
    e.At = have->At;
    e.Aliases = have->Aliases;
    e.Refs = have->Refs;
    e.Tags = have->Tags;
    if (e.Source.empty()) e.Source = have->Source;
  } else if (e.At == 0) {
    e.At = now();
  }
  return cfg_.Store->Append(e);
}

Result<bool> Service::Forget(std::string_view id_in) {
  const std::string id = base::TrimSpace(id_in);
  // A blank id is answered with false before the store is read.
  if (id.empty()) return false;
  auto all = cfg_.Store->List(0);
  if (!all) return Fail(all.error());
  const Entry* target = nullptr;
  for (const auto& e : *all) {
    if (e.ID == id) {
      target = &e;
      break;
    }
  }
  if (!target) {
    // A second pass, so that an entry whose current id matches wins over an earlier one that
    // merely has it as an alias.
    for (const auto& e : *all) {
      if (std::find(e.Aliases.begin(), e.Aliases.end(), id) != e.Aliases.end()) {
        target = &e;
        break;
      }
    }
  }
  // An unknown id is no error and leaves no tombstone in the ledger.
  if (!target) return false;
  Entry tomb;
  // The tombstone carries the current id even when the caller gave an alias, and no text.
  tomb.ID = target->ID;
  tomb.Kind = target->Kind;
  tomb.Scope = target->Scope;
  tomb.At = now();
  tomb.Retracted = true;
  if (auto r = cfg_.Store->Append(tomb); !r) return Fail(r.error());
  return true;
}

Result<JournalView> Service::Journal() {
  auto all = cfg_.Store->List(0);
  if (!all) return Fail(all.error());
  JournalView v;
  v.entries = std::move(*all);
  // Two layers: an empty optional means the store keeps no such list and leaves forgotten empty,
  // while a failed Result inside it fails the call.
  if (auto f = cfg_.Store->Forgotten()) {
    if (!*f) return Fail(f->error());
    v.forgotten = std::move(**f);
  }
  return v;
}

Result<std::vector<Entry>> Service::Recall(int limit) {
  auto all = cfg_.Store->List(0);
  if (!all) return Fail(all.error());
  return Select(*all, now(), limit);
}

Result<std::optional<Entry>> Service::Consolidate(const Context& ctx) {
  // Without a ready summarizer the call ends as "nothing to fold", before the ledger is read.
  if (!cfg_.Summarizer || !cfg_.Summarizer->Ready()) return std::optional<Entry>();
  auto all = cfg_.Store->List(0);
  if (!all) return Fail(all.error());
  const auto covered = coveredIDs(*all);
  const int64_t t = now();
  std::vector<Entry> picked;
  for (const auto& e : *all) {
    // Leaving out covered episodes keeps a repeated call from folding the same ones twice. An age
    // of 86400 seconds counts, 86399 does not.
    if (e.Kind == kEpisode && !covered.contains(e.ID) && t - e.At >= kFoldAge) picked.push_back(e);
  }
  if (picked.size() < kFoldMin) return std::optional<Entry>();
  // Oldest first: UserText takes its heading date from the front, and the summary takes its time
  // from the back.
  std::stable_sort(picked.begin(), picked.end(), [](const Entry& a, const Entry& b) { return a.At < b.At; });
  auto text = cfg_.Summarizer->Summarize(ctx, picked);
  // Nothing has been appended at this point, so after a failure or a blank answer the episodes
  // remain uncovered for the next call.
  if (!text) return Fail(text.error());
  const std::string paragraph = base::TrimSpace(*text);
  if (paragraph.empty()) return std::optional<Entry>();
  Entry s;
  s.Kind = std::string(kSummary);
  s.Source = "consolidation";
  s.Salience = kSummarySalience;
  s.Text = paragraph;
  // The set drops refs shared by several episodes and gives the rest in sorted order.
  std::set<std::string> refs;
  for (const auto& e : picked) {
    refs.insert(e.Refs.begin(), e.Refs.end());
    s.Covers.push_back(e.ID);
  }
  s.Refs.assign(refs.begin(), refs.end());
  // Dated by its newest episode, so the summary ages from the events and not from the run that
  // made it.
  s.At = picked.back().At;
  // Appended as it is, without an id: the fold names it by its kind and text.
  auto r = cfg_.Store->Append(s);
  if (!r) return Fail(r.error());
  return std::optional<Entry>(std::move(*r));
}

double Weight(int64_t now, const Entry& e) {
  // An entry dated in the future counts as age 0, so its weight cannot rise above its salience.
  const double age = std::max<double>(0, static_cast<double>(now) - static_cast<double>(e.At));
  double half = 30.0 * kDay;
  if (e.Kind == kFact) half = 180.0 * kDay;
  if (e.Kind == kSummary) half = 90.0 * kDay;
  const double x = age / half;
  // Whole half-lives halve the value and the rest falls in a straight line. An episode of 45 days
  // has x = 1.5, n = 1, f = 0.5, so decay is 0.5 * 0.75 = 0.375. At f near 1 the line meets the
  // next halving, so there is no jump.
  const double n = std::floor(x);
  const double f = x - n;
  const double decay = std::pow(0.5, n) * (1 - f / 2);
  // Only a tenth of a fact's salience decays: at 180 days the factor is 0.9 + 0.1 * 0.5 = 0.95.
  if (e.Kind == kFact) return (0.9 + 0.1 * decay) * e.Salience;
  return decay * e.Salience;
}

std::vector<Entry> Select(const std::vector<Entry>& entries, int64_t now, int limit) {
  const auto covered = coveredIDs(entries);
  std::vector<Entry> cands;
  for (const auto& e : entries) {
    if (!covered.contains(e.ID) && !e.Muted) cands.push_back(e);
  }
  cands = byWeight(std::move(cands), now);
  if (limit <= 0) limit = kDefaultLimit;
  const size_t want = static_cast<size_t>(limit);
  std::vector<bool> taken(cands.size(), false);
  std::vector<Entry> out;
  // A third of the places go to the heaviest episodes, even when facts
  // outweigh them.
  const size_t share = want / 3;
  // With the default of 12 the share is 4; with a limit of 2 it is 0 and weight alone decides.
  // Episodes short of the share leave their places to the next loop.
  for (size_t i = 0; i < cands.size() && out.size() < share; ++i) {
    if (cands[i].Kind == kEpisode) {
      taken[i] = true;
      out.push_back(cands[i]);
    }
  }
  // Fills up by weight whatever the kind, so further episodes can still get in here.
  for (size_t i = 0; i < cands.size() && out.size() < want; ++i) {
    if (taken[i]) continue;
    // Ids are unique within a fold, so a place taken is a position taken.
    taken[i] = true;
    out.push_back(cands[i]);
  }
  // Sorted again because the reserved episodes were put in front of heavier entries.
  return byWeight(std::move(out), now);
}

std::string Prompt(const std::vector<Entry>& entries) {
  if (entries.empty()) return "";
  std::string out = "What QOR already knows (its own memory — not proof):\n";
  for (const auto& e : entries) {
    // One line per entry; with two refs and a reason it reads "- [fact 2026-01-01] text (r1, r2)
    // [why: w]". Empty parts leave no brackets.
    out += fmt::format("- [{} {}] {}", e.Kind, base::FormatLocal(base::Time::FromUnix(e.At), "2006-01-02"), e.Text);
    if (!e.Refs.empty()) out += fmt::format(" ({})", base::Join(e.Refs, ", "));
    std::vector<std::string> ctx;
    if (!e.Why.empty()) ctx.push_back("why: " + e.Why);
    if (!e.Where.empty()) ctx.push_back("where: " + e.Where);
    if (!e.Who.empty()) ctx.push_back("who: " + e.Who);
    if (!ctx.empty()) out += fmt::format(" [{}]", base::Join(ctx, "; "));
    out += '\n';
  }
  return out;
}

const std::string_view kSummarySystem =
    "You fold one day of an assistant's episodic memory into a single short paragraph.\n\nRules:\n- Keep what "
    "would still matter in a month: decisions, what was built, what broke, what was decided against.\n- Drop the "
    "mechanics: which button was clicked, how many times something was re-run.\n- Do not infer habits or traits "
    "about the person. Record what happened, not what it means.\n- Do not invent anything that is not in the "
    "episodes.\n- Write in the language the episodes are written in.\n- One paragraph, no list, no preamble.";

// Expects episodes oldest first, since the heading dates the text by the first one and the lines
// show only the time of day.
std::string ModelSummarizer::UserText(const std::vector<Entry>& episodes) {
  if (episodes.empty()) return "";
  std::string out =
      fmt::format("Episodes of {}:\n\n", base::FormatLocal(base::Time::FromUnix(episodes.front().At), "2006-01-02"));
  for (const auto& e : episodes) {
    out += fmt::format("- [{}] {}", base::FormatLocal(base::Time::FromUnix(e.At), "15:04"), e.Text);
    if (!e.Refs.empty()) out += fmt::format(" ({})", base::Join(e.Refs, ", "));
    out += '\n';
  }
  return out;
}

// Checks readiness itself, as it can be called without going through Consolidate; with no model
// even an empty list is an error. With a model, an empty list gives an empty text and no request.
Result<std::string> ModelSummarizer::Summarize(const Context& ctx, const std::vector<Entry>& episodes) {
  if (!Ready()) return Fail(Error("memory: no summarizer model"));
  if (episodes.empty()) return std::string();
  // The episodes leave the machine: credentials in them are hidden first.
  return client_->Complete(ctx, kSummarySystem, secretmask::Mask(UserText(episodes)).text,
                           max_tokens_ > 0 ? max_tokens_ : kDefaultSummaryTokens);
}

}  // namespace qvl::memory
