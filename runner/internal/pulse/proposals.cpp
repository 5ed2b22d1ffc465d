// The one model call of a look and the reading of its reply.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "platform/base/crypto.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/pulse/pulse.hpp"

namespace qvl::pulse {

namespace {

// Turns a Material into a masked chat request and the reply into proposals. Propose makes the
// single call and hands the text to ParseProposals, which finds the JSON, checks the shape of
// every item and only then filters and shortens them. The results carry no ID, time or model yet;
// At has to be set before proposalID is called, since the time is part of the hash. ToJSON and
// ProposalFromJSON convert to and from the stored form.
std::string timeText(base::Time t) { return base::FormatRFC3339(t.UTC()); }

// A missing, non-string or unparsable time becomes the default Time, so a damaged record can still
// be loaded.
base::Time timeFrom(const base::Json* j) {
  if (j == nullptr || !j->is_string()) return {};
  auto t = base::ParseRFC3339(j->as_string());
  return t ? *t : base::Time{};
}

bool has(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

struct Dash {
  std::string_view from;
  std::string_view to;
};
// Tried in this order at each position.
constexpr std::array<Dash, 5> kDashes{{{" \u2014 ", ", "}, {"\u2014", ", "}, {" \u2013 ", ", "}, {"\u2013", ", "},
                                       {" -- ", ", "}}};

}  // namespace

const std::vector<std::string>& ProposalKinds() {
  static const std::vector<std::string> kinds{"commit", "push", "note", "todo", "rest"};
  return kinds;
}

bool knownKind(std::string_view kind) { return has(ProposalKinds(), kind); }

// Empty optional texts are left out, and ProposalFromJSON gives an empty string for a missing key,
// so they survive the round trip.
base::Json ToJSON(const Proposal& p) {
  base::Json j = base::Json::object();
  auto& o = j.as_object();
  o.emplace_back("id", p.ID);
  o.emplace_back("at", timeText(p.At));
  o.emplace_back("kind", p.Kind);
  o.emplace_back("text", p.Text);
  if (!p.Why.empty()) o.emplace_back("why", p.Why);
  if (!p.Ref.empty()) o.emplace_back("ref", p.Ref);
  if (!p.Model.empty()) o.emplace_back("model", p.Model);
  if (!p.Verdict.empty()) o.emplace_back("verdict", p.Verdict);
  if (p.VerdictAt) o.emplace_back("verdictAt", timeText(*p.VerdictAt));
  return j;
}

Proposal ProposalFromJSON(const base::Json& j) {
  Proposal p;
  p.ID = j.value("id", "");
  p.At = timeFrom(j.find("at"));
  p.Kind = j.value("kind", "");
  p.Text = j.value("text", "");
  p.Why = j.value("why", "");
  p.Ref = j.value("ref", "");
  p.Model = j.value("model", "");
  p.Verdict = j.value("verdict", "");
  if (const base::Json* v = j.find("verdictAt"); v != nullptr && v->is_string()) p.VerdictAt = timeFrom(v);
  return p;
}

// ParseProposals applies the limit of 3, the kinds and the 140 bytes itself, since a model may
// ignore its instructions. A change to these rules or to the JSON keys has to be made in both
// places.
const std::string& SystemPrompt() {
  static const std::string prompt =
      "You are QOR's pulse on this person's machine. You only observe and suggest; you cannot run anything.\n"
      "You get facts about git repositories and today's work log. Suggest at most 3 things worth doing now, or "
      "none.\n"
      "Answer with JSON only, no prose: "
      R"({"proposals":[{"kind":"commit|push|note|todo|rest","text":"...","why":"...","ref":"<repository name or empty>"}]})"
      "\n"
      "Rules: kind is one of commit (uncommitted changes), push (commits not pushed), note (worth writing down), "
      "todo (a promise noticed), rest (long stretch of work).\n"
      "text is one short sentence to the person, at most 140 characters, in English, no exclamation marks. why "
      "names the fact it rests on.\n"
      R"(If nothing is worth a word, answer {"proposals":[]}.)";
  return prompt;
}

localai::ChatRequest ProposeRequest(std::string_view model, const Material& m) {
  localai::ChatRequest req;
  req.Model = std::string(model);
  // Commit subjects and work-log lines may carry a credential, and the
  // pick may be a model on another machine: the material goes masked.
  req.Messages = {{.Role = "system", .Content = SystemPrompt()},
                  {.Role = "user", .Content = secretmask::Mask(RenderMaterial(m)).text}};
  req.Stream = false;
  req.Options = {{"temperature", base::Json(0.2)}, {"num_predict", base::Json(900)}};
  req.Format = "json";
  req.KeepAlive = "1m";
  return req;
}

// The request does not mention muted or allowed kinds. They take effect when the reply is read, so
// a well-formed reply holding only unwanted kinds gives an empty list and not an error.
Result<std::vector<Proposal>> Propose(const Context& ctx, localai::Chat& chat, std::string_view model,
                                      const std::vector<std::string>& muted, const std::vector<std::string>& allowed,
                                      const Material& m) {
  auto reply = chat.Ask(ctx, ProposeRequest(model, m));
  if (!reply) return Fail(reply.error());
  return ParseProposals(reply->Content, muted, allowed);
}

// No replacement is longer than what it replaces, so text already cut by oneLine stays within its
// limit.
std::string plain(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    bool replaced = false;
    for (const auto& d : kDashes) {
      // `a — b` matches at its first space and becomes `a, b`; `a—b` matches at the dash and gives
      // the same.
      if (s.substr(i).starts_with(d.from)) {
        out += d.to;
        i += d.from.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += s[i++];
  }
  return base::TrimSpace(out);
}

Result<std::vector<Proposal>> ParseProposals(std::string_view reply, const std::vector<std::string>& muted,
                                             const std::vector<std::string>& allowed) {
  // An object that runs past the cut loses its closing brace and is refused as bad JSON.
  if (reply.size() > kMaxReply) reply = reply.substr(0, kMaxReply);
  // Taking the first opening and the last closing brace drops prose or code fences around the
  // object.
  const size_t open = reply.find('{');
  const size_t close = reply.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || open >= close) {
    return Fail(Error(ErrNotAgreedJSON));
  }
  auto doc = base::Unmarshal(reply.substr(open, close - open + 1));
  if (!doc || !doc->is_object()) return Fail(Error(ErrNotAgreedJSON));
  std::vector<Proposal> out;
  const base::Json* list = base::Field(*doc, "proposals");
  // A missing or null list is a valid answer meaning nothing to suggest; any other non-array is an
  // error.
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) return Fail(Error(ErrNotAgreedJSON));
  // Read every object first: a field of the wrong type anywhere fails the
  // whole reply, as a strict decoder of the agreed shape would.
  struct Raw {
    std::string kind, text, why, ref;
  };
  std::vector<Raw> raws;
  for (const auto& item : list->as_array()) {
    if (item.is_null()) {
      // A null item gets an empty kind, which the filter below drops.
      raws.push_back({});
      continue;
    }
    if (!item.is_object()) return Fail(Error(ErrNotAgreedJSON));
    Raw r;
    for (auto [key, out_field] : {std::pair{"kind", &r.kind}, std::pair{"text", &r.text}, std::pair{"why", &r.why},
                                  std::pair{"ref", &r.ref}}) {
      const base::Json* v = base::Field(item, key);
      if (v == nullptr || v->is_null()) continue;
      if (!v->is_string()) return Fail(Error(ErrNotAgreedJSON));
      *out_field = v->as_string();
    }
    raws.push_back(std::move(r));
  }
  for (const auto& r : raws) {
    // Counts accepted proposals, not items read: if the first two of five are muted, the other
    // three can all still be kept.
    if (out.size() >= 3) break;
    const std::string kind = base::ToLower(base::TrimSpace(r.kind));
    // The lists are compared with the lowered kind, so their entries must be lower case to match.
    // An empty `allowed` admits every known kind that is not muted.
    if (!knownKind(kind) || has(muted, kind) || (!allowed.empty() && !has(allowed, kind))) continue;
    std::string text = plain(oneLine(r.text, 140));
    if (text.empty()) continue;
    while (!text.empty() && text.back() == '!') text.pop_back();
    Proposal p;
    p.Kind = kind;
    p.Text = std::move(text);
    p.Why = plain(oneLine(r.why, 160));
    // Ref does not go through plain, which could change dashes inside a repository name.
    p.Ref = oneLine(r.ref, 80);
    out.push_back(std::move(p));
  }
  return out;
}

// The same suggestion made at a different recorded time gets a different ID. Why and Model take no
// part.
std::string proposalID(const Proposal& p) {
  const std::string key = p.Kind + "|" + p.Ref + "|" + p.Text + "|" + timeText(p.At);
  return base::Sha1Hex(key).substr(0, 12);
}

}  // namespace qvl::pulse
