// The thought shelf over HTTP: the shelf of a workspace with the freshness
// of every card, a new conclusion noted, a conclusion confirmed by a person
// other than its author, and a confirmed one promoted into the canon. A
// lookup of a question that a fresh conclusion answers books the tokens the
// reuse saved in the savers ledger.
#include <optional>
#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/unmarshal_as.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/blocks/thoughts/thoughts.hpp"
#include "runner/internal/foundation/savers/savers.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/server/server/flows.hpp"
#include "runner/internal/server/server/server.hpp"

namespace qvl::server {

namespace {

using base::Json;

// What a note may carry: the conclusion's body is read up to this much.
constexpr size_t kThoughtNoteLimit = size_t(256) << 10;
// A confirmation or a promotion names only a workspace, a card and a name.
constexpr size_t kThoughtSmallLimit = 8192;

// POST /thoughts.
struct ThoughtNoteBody {
  std::string repo{};
  std::string question{};
  std::string answer{};
  std::vector<thoughts::Evidence> evidence{};
  std::string by{};
  thoughts::Cost cost{};
};

constexpr auto kThoughtNoteBodyFields =
    base::JsonFields(base::Key("repo", &ThoughtNoteBody::repo), base::Key("question", &ThoughtNoteBody::question),
                     base::Key("answer", &ThoughtNoteBody::answer), base::Key("evidence", &ThoughtNoteBody::evidence),
                     base::Key("by", &ThoughtNoteBody::by), base::Key("cost", &ThoughtNoteBody::cost));
Result<> FromJSON(const Json& v, ThoughtNoteBody& b) {
  return base::DecodeFields(v, b, "noteBody", kThoughtNoteBodyFields);
}

// POST /thoughts/confirm and /thoughts/promote.
struct ThoughtCardBody {
  std::string repo{};
  std::string id{};
  std::string by{};
};

constexpr auto kThoughtCardBodyFields =
    base::JsonFields(base::Key("repo", &ThoughtCardBody::repo), base::Key("id", &ThoughtCardBody::id),
                     base::Key("by", &ThoughtCardBody::by));
Result<> FromJSON(const Json& v, ThoughtCardBody& b) {
  return base::DecodeFields(v, b, "cardBody", kThoughtCardBodyFields);
}

// The small body of a confirmation or promotion, or nothing when it is
// longer than its limit or does not decode.
std::optional<ThoughtCardBody> readThoughtCardBody(net::Request& r) {
  auto text = r.ReadBody(kThoughtSmallLimit);
  if (!text) return std::nullopt;
  auto b = base::UnmarshalAs<ThoughtCardBody>(*text);
  if (!b) return std::nullopt;
  return std::move(*b);
}

// The project a saving is booked under: the working copy's last element.
std::string projectKey(std::string_view root) { return base::Base(root); }

std::string_view thoughtKind(std::string_view id) { return id.starts_with("pl_") ? "plan" : "conclusion"; }

// Books the replay of the newest fresh conclusion among `kept` in the
// savers ledger. Best effort: nothing that goes wrong here reaches the
// reply.
void measureThoughtReplay(const std::vector<const thoughts::Verdict*>& kept, std::string_view root) {
  const thoughts::Card* best = nullptr;
  for (const auto* v : kept) {
    if (v->State != "fresh" || thoughtKind(v->Card->ID) != "conclusion") continue;
    if (best == nullptr || best->At < v->Card->At) best = &*v->Card;
  }
  if (best == nullptr) return;
  auto event = savers::ReplayEvent(projectKey(root), best->ID, best->Size, best->Cost.In, best->Cost.Out);
  if (!event) return;
  auto path = savers::DefaultPath();
  if (!path) return;
  savers::FileLedger ledger(*path);
  (void)ledger.Append(std::move(*event));
}

// The shelf of workspace `repo` (the workspaces root when empty) and its
// working copy, or nothing once the refusal is answered.
std::optional<std::pair<thoughts::Shelf, std::string>> thoughtShelf(net::ResponseWriter& w, const Manager& m,
                                                                     std::string_view repo) {
  auto home = flowHome(w, m, repo);
  if (!home) return std::nullopt;
  auto shelf = thoughts::Open(base::Join(home->root, ".quorvel", "thoughts"), home->root);
  if (!shelf) {
    writeErr(w, 500, "thoughts_unavailable", shelf.error().Message());
    return std::nullopt;
  }
  return std::make_pair(std::move(*shelf), home->root);
}

}  // namespace

Result<> Server::registerThoughts(net::Mux& mux) {
  return memberRoutes(mux, "registerThoughts",
                      {{"/thoughts", {{"GET", &Server::handleThoughtsList}, {"POST", &Server::handleThoughtNote}}},
                       {"/thoughts/confirm", {{"POST", &Server::handleThoughtConfirm}}},
                       {"/thoughts/promote", {{"POST", &Server::handleThoughtPromote}}}});
}

void Server::handleThoughtsList(net::ResponseWriter& w, net::Request& r) {
  const std::string question = r.Query("question");
  auto opened = thoughtShelf(w, m_, r.Query("repo"));
  if (!opened) return;
  auto& [shelf, root] = *opened;
  auto verdicts = shelf.Sweep();
  if (!verdicts) return writeErr(w, 500, "thoughts_unreadable", verdicts.error().Message());
  std::vector<const thoughts::Verdict*> kept;
  const bool relayed = runnerkit::Relayed(r);
  Json list = Json::array();
  int64_t fresh = 0, stale = 0, unknown = 0;
  for (const auto& v : *verdicts) {
    if (!v.Card) continue;
    if (!question.empty() && !thoughts::SameQuestion(v.Card->Question, question)) continue;
    kept.push_back(&v);
    Json entry = Json::object();
    entry["state"] = v.State;
    entry["kind"] = thoughtKind(v.Card->ID);
    if (relayed) {
      // The answer leaves the machine: the texts agents wrote pass the mask.
      thoughts::Card shown = *v.Card;
      shown.Question = secretmask::Mask(shown.Question).text;
      shown.Answer = secretmask::Mask(shown.Answer).text;
      entry["card"] = thoughts::ToJSON(shown);
    } else {
      entry["card"] = thoughts::ToJSON(*v.Card);
    }
    entry["drifted"] = runnerkit::Encode(v.Drifted);
    entry["unchecked"] = runnerkit::Encode(v.Unchecked);
    list.push_back(std::move(entry));
    if (v.State == "fresh") {
      ++fresh;
    } else if (v.State == "stale") {
      ++stale;
    } else {
      ++unknown;
    }
  }
  if (!question.empty()) measureThoughtReplay(kept, root);
  Json reply = Json::object();
  reply["thoughts"] = std::move(list);
  reply["fresh"] = fresh;
  reply["stale"] = stale;
  reply["unknown"] = unknown;
  (void)runnerkit::WriteJSONValue(w, 200, reply);
}

void Server::handleThoughtNote(net::ResponseWriter& w, net::Request& r) {
  auto text = runnerkit::ReadBodyPrefix(r, kThoughtNoteLimit);
  if (!text) return writeErr(w, 400, "unreadable_body", text.error().Message());
  auto parsed = base::UnmarshalAs<ThoughtNoteBody>(*text);
  if (!parsed) return writeErr(w, 400, "bad_request", parsed.error().Message());
  ThoughtNoteBody& body = *parsed;
  if (body.repo.empty()) body.repo = r.Query("repo");
  auto opened = thoughtShelf(w, m_, body.repo);
  if (!opened) return;
  auto stored = opened->first.Note({.Question = std::move(body.question),
                                    .Answer = std::move(body.answer),
                                    .Evidence = std::move(body.evidence),
                                    .By = std::move(body.by),
                                    .Cost = std::move(body.cost)});
  if (!stored) {
    if (Is(stored.error(), thoughts::ErrNoEvidence)) {
      return writeErr(w, 400, "no_evidence", thoughts::ErrNoEvidence.message);
    }
    return writeErr(w, 400, "thoughts_refused", stored.error().Message());
  }
  (void)runnerkit::WriteJSONValue(w, 200, thoughts::ToJSON(*stored));
}

void Server::handleThoughtConfirm(net::ResponseWriter& w, net::Request& r) {
  auto body = readThoughtCardBody(r);
  if (!body) return writeErr(w, 400, "bad_request", "ожидается {repo, id, by}");
  auto opened = thoughtShelf(w, m_, body->repo);
  if (!opened) return;
  auto card = opened->first.Confirm(body->id, body->by);
  if (!card) {
    return runnerkit::RefuseError(w, card.error(), {{thoughts::ErrSelfConfirm, 409, "self_confirm"}}, 400,
                                  "confirm_failed");
  }
  (void)runnerkit::WriteJSONValue(w, 200, Json::object({{"card", thoughts::ToJSON(*card)}}));
}

void Server::handleThoughtPromote(net::ResponseWriter& w, net::Request& r) {
  auto body = readThoughtCardBody(r);
  if (!body) return writeErr(w, 400, "bad_request", "ожидается {repo, id}");
  auto opened = thoughtShelf(w, m_, body->repo);
  if (!opened) return;
  auto path = opened->first.Promote(body->id);
  if (!path) {
    return runnerkit::RefuseError(w, path.error(), {{thoughts::ErrNotConfirmed, 409, "not_confirmed"}}, 400,
                                  "promote_failed");
  }
  (void)runnerkit::WriteJSONValue(w, 200, Json::object({{"path", *path}}));
}

}  // namespace qvl::server
