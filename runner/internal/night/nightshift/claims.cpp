#include "runner/internal/night/nightshift/claims.hpp"

#include <fmt/format.h>

#include <optional>

#include "platform/base/json.hpp"
#include "platform/base/lines.hpp"
#include "platform/base/text.hpp"

namespace qvl::nightshift {
namespace {

using base::Json;

constexpr std::string_view kFence = "```";


// A string member of a decoded block: absent or null reads as empty, any
// other type makes the block malformed.
bool StringField(const Json& obj, std::string_view name, std::string& out) {
  const Json* v = base::Field(obj, name);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  // Shown in prompts and the brief and stored as JSON: invalid bytes become
  // U+FFFD here, once.
  out = base::ToValidUTF8(v->as_string());
  return true;
}

std::optional<ClaimDraft> DecodeClaim(const std::string& body) {
  auto j = base::Unmarshal(body);
  if (!j || !(j->is_object() || j->is_null())) return std::nullopt;
  std::string text;
  if (!StringField(*j, "text", text)) return std::nullopt;
  ClaimDraft d;
  d.Text = base::TrimSpace(text);
  if (const Json* ev = base::Field(*j, "evidence"); ev != nullptr && !ev->is_null()) {
    if (!ev->is_array()) return std::nullopt;
    for (const Json& item : ev->as_array()) {
      if (!item.is_object() && !item.is_null()) return std::nullopt;
      std::string kind, ref, excerpt;
      if (!StringField(item, "kind", kind) || !StringField(item, "ref", ref) ||
          !StringField(item, "excerpt", excerpt)) {
        return std::nullopt;
      }
      kind = base::ToLower(base::TrimSpace(kind));
      ref = base::TrimSpace(ref);
      if ((kind != "file" && kind != "command" && kind != "url" && kind != "memory") || ref.empty()) continue;
      d.Evidence.push_back({.Kind = kind, .Ref = ref, .Excerpt = base::TrimSpace(excerpt), .At = 0});
    }
  }
  if (d.Text.empty()) return std::nullopt;
  return d;
}

std::optional<ReviewDraft> DecodeReview(const std::string& body) {
  auto j = base::Unmarshal(body);
  if (!j || !(j->is_object() || j->is_null())) return std::nullopt;
  std::string claim, verdict, note;
  if (!StringField(*j, "claim", claim) || !StringField(*j, "verdict", verdict) || !StringField(*j, "note", note)) {
    return std::nullopt;
  }
  ReviewDraft r{.Claim = base::TrimSpace(claim), .Verdict = base::ToLower(base::TrimSpace(verdict)),
                .Note = base::TrimSpace(note)};
  if (r.Claim.empty()) return std::nullopt;
  if (r.Verdict != "agree" && r.Verdict != "disagree" && r.Verdict != "cannot-check") return std::nullopt;
  return r;
}

Position PositionOf(const Review& r) {
  std::string note = r.Verdict;
  if (std::string n = base::TrimSpace(r.Note); !n.empty()) note += ": " + n;
  return {.By = r.By, .Brain = r.Brain, .Note = note};
}

std::string ClaimLine(const Claim& c) {
  std::string ev;
  for (const auto& e : c.Evidence) {
    if (!ev.empty()) ev += ", ";
    ev += e.Kind + " " + e.Ref;
  }
  if (ev.empty()) ev = "none";
  return fmt::format("- {} (by {}/{}; evidence: {})\n", c.Text, c.By, c.Brain, ev);
}

}  // namespace

std::pair<std::vector<ClaimDraft>, std::vector<ReviewDraft>> ParseBlocks(std::string_view reply) {
  std::pair<std::vector<ClaimDraft>, std::vector<ReviewDraft>> out;
  const auto lines = base::SplitLines(reply);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string t = base::TrimSpace(lines[i]);
    if (t.size() < 3 || !t.starts_with(kFence)) continue;
    const std::string word = base::ToLower(base::TrimSpace(std::string_view(t).substr(3)));
    if (word != "claim" && word != "review") continue;
    size_t end = i + 1;
    while (end < lines.size() && base::TrimSpace(lines[end]) != kFence) ++end;
    if (end == lines.size()) break;  // never closed: dropped, and nothing after it counts
    std::string body;
    for (size_t k = i + 1; k < end; ++k) {
      if (k > i + 1) body += '\n';
      body += lines[k];
    }
    if (word == "claim") {
      if (auto d = DecodeClaim(body)) out.first.push_back(std::move(*d));
    } else if (auto r = DecodeReview(body)) {
      out.second.push_back(std::move(*r));
    }
    i = end;
  }
  return out;
}

bool SameBrain(std::string_view a, std::string_view b) { return base::EqualFold(base::TrimSpace(a), base::TrimSpace(b)); }

Claim ResolveClaim(const std::vector<Review>& reviews, const Claim& claim) {
  Claim c = claim;
  c.Evidence = std::vector<nightshift::Evidence>(claim.Evidence.begin(), claim.Evidence.end());
  c.Positions.clear();
  c.Positions.push_back({.By = claim.By, .Brain = claim.Brain, .Note = claim.Text});
  bool disagreed = false, agreed = false, cannot = false;
  for (const auto& r : reviews) {
    c.Positions.push_back(PositionOf(r));
    if (r.Verdict == "disagree") disagreed = true;
    const bool independent = r.By != claim.By && !SameBrain(r.Brain, claim.Brain);
    if (!independent) continue;
    if (r.Verdict == "agree") agreed = true;
    if (r.Verdict == "cannot-check") cannot = true;
  }
  if (c.Evidence.empty()) {
    c.Status = "unsupported";
  } else if (disagreed) {
    c.Status = "contested";
  } else if (agreed) {
    c.Status = "confirmed";
  } else if (cannot) {
    c.Status = "unsupported";
  } else {
    c.Status = "proposed";
  }
  return c;
}

ClaimTable::ClaimTable(State* state, Context ctx, LogFunc logf, NowFunc now, std::string date, std::string seed_id,
                       std::map<std::string, std::string> brains)
    : state_(state),
      ctx_(std::move(ctx)),
      logf_(std::move(logf)),
      now_(std::move(now)),
      date_(std::move(date)),
      seed_id_(std::move(seed_id)),
      brains_(std::move(brains)) {}

void ClaimTable::Put(const Claim& claim) {
  if (state_ == nullptr) return;
  if (auto r = state_->PutClaim(ctx_, date_, claim); !r && logf_) {
    logf_(fmt::format("night shift: put claim {}: {}", claim.ID, r.error().Message()));
  }
}

void ClaimTable::Absorb(const std::string& seat, std::string_view reply) {
  const auto brain = brains_.find(seat);
  if (brain == brains_.end()) return;
  auto [drafts, reviews] = ParseBlocks(reply);
  const int64_t at = now_ ? now_().UnixMilli() : base::Time::Now().UnixMilli();
  for (auto& d : drafts) {
    Claim c;
    c.ID = fmt::format("{}-c{}", seed_id_, claims_.size() + 1);
    c.SeedID = seed_id_;
    c.Text = std::move(d.Text);
    c.By = seat;
    c.Brain = brain->second;
    c.Evidence = std::move(d.Evidence);
    for (auto& e : c.Evidence) e.At = at;
    claims_.push_back(ResolveClaim({}, c));
    Put(claims_.back());
  }
  for (auto& r : reviews) {
    for (auto& c : claims_) {
      if (c.ID != r.Claim) continue;
      auto& list = reviews_[c.ID];
      list.push_back({.By = seat, .Brain = brain->second, .Verdict = r.Verdict, .Note = r.Note});
      c = ResolveClaim(list, c);
      Put(c);
      break;
    }
  }
}

std::string ClaimTable::Render() const {
  if (claims_.empty()) return "Claims on the table: none yet.\n";
  std::string out = "Claims on the table:\n";
  for (const auto& c : claims_) {
    out += fmt::format("- {} [{}] by {}/{}: {}\n", c.ID, c.Status, c.By, c.Brain, c.Text);
    for (const auto& e : c.Evidence) {
      out += fmt::format("    evidence: {} {}", e.Kind, e.Ref);
      if (!e.Excerpt.empty()) out += fmt::format(" ({})", e.Excerpt);
      out += "\n";
    }
    for (size_t i = 1; i < c.Positions.size(); ++i) {
      const auto& p = c.Positions[i];
      out += fmt::format("    {}/{}: {}\n", p.By, p.Brain, p.Note);
    }
  }
  return out;
}

std::string BuildBrief(std::string_view date, const std::vector<SeedResult>& results, std::string_view note) {
  const std::string trimmed_note = base::TrimSpace(note);
  std::string out = fmt::format("# Night shift {}\n\n", date);
  if (!trimmed_note.empty()) out += trimmed_note + "\n\n";
  int confirmed = 0, contested = 0, pushed = 0;
  bool any_claim = false;
  for (const auto& r : results) {
    if (r.Pushed) ++pushed;
    for (const auto& c : r.Claims) {
      any_claim = true;
      if (c.Status == "confirmed") ++confirmed;
      if (c.Status == "contested") ++contested;
    }
  }
  out += fmt::format("Overnight: {} confirmed, {} contested, {} branch{} for review.\n\n", confirmed, contested, pushed,
                     pushed == 1 ? "" : "s");
  constexpr std::pair<std::string_view, std::string_view> kSections[] = {
      {"Confirmed", "confirmed"}, {"Contested", "contested"}, {"Unsupported", "unsupported"}, {"Proposed", "proposed"}};
  for (const auto& [title, status] : kSections) {
    out += fmt::format("## {}\n\n", title);
    bool any = false;
    for (const auto& r : results) {
      for (const auto& c : r.Claims) {
        if (c.Status != status) continue;
        any = true;
        out += ClaimLine(c);
        if (status != "contested") continue;
        for (const auto& p : c.Positions) {
          if (p.By != c.By) out += fmt::format("  - {}/{}: {}\n", p.By, p.Brain, p.Note);
        }
      }
    }
    out += any ? "\n" : "- none\n\n";
  }
  out += "## Branches\n\n";
  if (results.empty()) out += "- none\n";
  for (const auto& r : results) {
    out += fmt::format("- {} ({})", r.Branch, r.Seed.Goal);
    if (r.Pushed) {
      out += ": pushed, green";
    } else if (!r.Report.Reds.empty()) {
      out += ": red, " + base::Join(r.Report.Reds, "; ");
    } else {
      out += ": not pushed";
    }
    if (std::string stop = base::TrimSpace(r.Stop); !stop.empty()) out += "; " + stop;
    out += "\n";
  }
  out += "\n";
  if (!any_claim) {
    out += "## Why nothing\n\n";
    if (!trimmed_note.empty()) out += fmt::format("- {}\n", trimmed_note);
    for (const auto& r : results) {
      if (std::string stop = base::TrimSpace(r.Stop); !stop.empty()) out += fmt::format("- {}: {}\n", r.Branch, stop);
    }
    if (trimmed_note.empty()) {
      out += results.empty() ? "- no seeds were worked on\n" : "- the shift worked but stated no claims\n";
    }
    out += "\n";
  }
  return out;
}

}  // namespace qvl::nightshift
