// Intent cards: one short card per claim saying what its session is after.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "platform/base/beneath.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/office/agenthub/agenthub.hpp"
#include "runner/internal/office/agenthub/hubfiles.hpp"
#include "runner/internal/office/agenthub/oneline.hpp"

namespace qvl::agenthub {

namespace {

// ^[A-Z]{2,8}-[0-9]{1,7}$
bool boardKey(std::string_view s) {
  const size_t dash = s.find('-');
  if (dash == std::string_view::npos || dash < 2 || dash > 8) return false;
  const std::string_view letters = s.substr(0, dash), digits = s.substr(dash + 1);
  if (digits.empty() || digits.size() > 7) return false;
  return std::all_of(letters.begin(), letters.end(), [](char c) { return c >= 'A' && c <= 'Z'; }) &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A card being written by `SaveIntent` or by another writer of the format.
bool tempName(std::string_view name) { return base::HasSuffix(name, ".tmp") || base::IsOwnTempName(name); }

}  // namespace

bool Intent::Stale(base::Time now) const {
  auto t = base::ParseRFC3339(UpdatedAt);
  if (!t) return true;
  return now.Sub(*t) > kStaleAfter;
}

Intent Intent::WithoutTask() const {
  Intent c = *this;
  c.Task.clear();
  return c;
}

constexpr auto kIntentFields = base::JsonFields(
    base::Key("v", &Intent::V, "int"), base::Key("id", &Intent::ID), base::OmitEmpty("task", &Intent::Task),
    base::OmitEmpty("goal", &Intent::Goal), base::OmitEmpty("now", &Intent::Now), base::OmitEmpty("next", &Intent::Next),
    base::OmitEmpty("waiting", &Intent::Waiting), base::OmitEmpty("confidence", &Intent::Confidence),
    base::OmitEmpty("machine", &Intent::Machine), base::Key("updatedAt", &Intent::UpdatedAt));
base::Json ToJSON(const Intent& card) { return base::EncodeFields(card, kIntentFields); }

std::optional<Intent> DecodeIntent(std::string_view text) {
  auto v = base::Unmarshal(text);
  if (!v) return std::nullopt;
  Intent card;
  if (!base::DecodeFields(*v, card, "Intent", kIntentFields)) return std::nullopt;
  return card;
}

std::string IntentLine(std::string_view text) {
  std::string line = base::Join(base::Fields(internal::OneLine(text)), " ");
  if (base::RuneCount(line) > kMaxIntentLine) {
    line = base::TrimSpace(base::TruncateRunes(line, kMaxIntentLine - 1)) + "…";
  }
  return line;
}

Result<Intent> SaveIntent(const std::string& hub, base::Time now, Intent card) {
  if (auto ok = CheckName(card.ID); !ok) return Fail(ok.error());
  card.Task = base::TrimSpace(card.Task);
  if (!card.Task.empty() && !boardKey(card.Task)) return Fail(Error("task must be a board key like QVL-123, or empty"));
  card.Confidence = base::ToLower(base::TrimSpace(card.Confidence));
  if (!card.Confidence.empty() && card.Confidence != "low" && card.Confidence != "medium" && card.Confidence != "high") {
    return Fail(Error("confidence is low, medium or high"));
  }
  // What an agent writes on its card is free text that other sessions read
  // and the agents group is sent: a credential in it is hidden while it is
  // whole, before the line's cut could leave a piece too short to be known.
  for (std::string* line : {&card.Goal, &card.Now, &card.Next, &card.Waiting}) *line = secretmask::Mask(*line).text;
  for (std::string* line : {&card.Goal, &card.Now, &card.Next, &card.Waiting, &card.Machine}) *line = IntentLine(*line);
  if (card.Goal.empty() && card.Now.empty()) return Fail(Error("say at least the goal or what you are doing now"));
  card.V = 1;
  card.UpdatedAt = Stamp(now);
  if (auto w = hubfiles::Replace(hub, "intents", card.ID + ".json", base::Marshal(ToJSON(card)) + "\n"); !w) {
    return Fail(w.error());
  }
  return card;
}

Result<std::map<std::string, Intent>> LoadIntents(const std::string& hub) {
  std::map<std::string, Intent> out;
  auto names = hubfiles::List(hub, "intents", ".json");
  if (!names) return Fail(names.error());
  for (const std::string& name : *names) {
    auto text = hubfiles::Read(hub, "intents/" + name, kMaxCardFile);
    if (!text) continue;
    auto card = DecodeIntent(*text);
    if (!card || card->ID.empty() || name != card->ID + ".json") continue;
    out[card->ID] = std::move(*card);
  }
  return out;
}

std::optional<Intent> IntentOf(const std::string& hub, std::string_view id) {
  auto cards = LoadIntents(hub);
  if (!cards) return std::nullopt;
  auto it = cards->find(std::string(id));
  if (it == cards->end()) return std::nullopt;
  return it->second;
}

Result<> DropIntent(const std::string& hub, std::string_view id) {
  if (auto ok = CheckName(id); !ok) return ok;
  if (auto r = hubfiles::Remove(hub, "intents", std::string(id) + ".json"); !r && !Is(r.error(), ErrNotExist)) return r;
  return Ok();
}

std::vector<std::string> SweepIntents(const std::string& hub, base::Time now) {
  std::vector<std::string> dropped;
  auto claims = Load(hub);
  if (!claims) return dropped;
  std::set<std::string, std::less<>> live;
  for (const Claim& c : *claims) {
    if (!c.Expired(now)) live.insert(c.ID);
  }
  // A temporary is a dead writer's when the file system's own clock says
  // so: a caller's clock may be fixed or off, and a write in progress in
  // another session must survive.
  if (auto dir = base::OpenBeneath(hub, "intents", O_RDONLY | O_DIRECTORY)) {
    const int64_t cutoff = base::Time::Now().Add(-kTempMaxAge).UnixNano();
    if (auto entries = base::EntriesAt(dir->get())) {
      for (const auto& e : *entries) {
        if (!tempName(e.name)) continue;
        struct stat st{};
        if (::fstatat(dir->get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
        const int64_t mtime = base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).UnixNano();
        if (mtime < cutoff) (void)base::RemoveAt(dir->get(), e.name);
      }
    }
  }
  auto cards = LoadIntents(hub);
  if (!cards) return dropped;
  for (const auto& [id, card] : *cards) {
    if (live.contains(id)) continue;
    if (DropIntent(hub, id)) dropped.push_back(id);
  }
  std::sort(dropped.begin(), dropped.end());
  return dropped;
}

}  // namespace qvl::agenthub
