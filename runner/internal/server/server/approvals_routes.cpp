// The approvals group: the human lanes' approval queues and the effects
// approvals book over HTTP, the merged list of every open question, and the
// journal lines of requests, verdicts and book lines.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/approve/ladder.hpp"
#include "core/approve/request.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/flows/effects/effects.hpp"
#include "runner/internal/flows/execlanes/queue.hpp"
#include "runner/internal/foundation/journal/mirror.hpp"
#include "runner/internal/server/server/server.hpp"

namespace qvl::server {

namespace {

using namespace std::chrono_literals;

// Every body here is a closed record: a key it does not declare is refused.
constexpr base::MapRules kStrict{.strict = true};

// Serves two kinds of open question over HTTP: requests in the human lanes' queues (approvals_)
// and asks in the effects book (effects_). A handler first checks that its store is there, then
// reads any body strictly, then calls the queue or book and turns the result into JSON or an error
// code. The general routes need at least one human lane and reach the book under the lane name
// "effects"; the effect routes need only the book. The two ask routes can hold a request open
// until a verdict or a time limit. Separately, the bind functions attach observers that copy what
// happens into the journal.
constexpr std::string_view kNoLanesMessage =
    "no human lanes configured on this runner — add a lane with driver \"human\"";
constexpr std::string_view kNoBookMessage = "the approvals book is not open on this runner";
constexpr std::string_view kBookFailed = "the approvals book could not be written";
// Both the ceiling for `wait` on a lane ask and the wait used when none is given.
constexpr int64_t kMaxAskWaitSeconds = 600;

// One body for both stores: a human lane reads `approved` and `changes`, the effects book reads
// `answer` and falls back to `approved`. `approved` is optional so that a missing verdict can be
// told from a false one.
struct AnswerBody {
  std::string lane;
  std::string id;
  std::optional<bool> approved;
  std::string changes;
  std::string answer;
};
Result<> FromJSON(const base::Json& v, AnswerBody& b) {
  base::ObjectMapper m(v, "approvalAnswer", kStrict);
  m.Map("lane", b.lane).Map("id", b.id).Map("approved", b.approved).Map("changes", b.changes);
  m.Map("answer", b.answer);
  return m.Done();
}

struct RenewBody {
  std::string lane;
  std::string id;
};
constexpr auto kRenewBodyFields =
    base::JsonFields(base::Key("lane", &RenewBody::lane), base::Key("id", &RenewBody::id));
Result<> FromJSON(const base::Json& v, RenewBody& b) {
  return base::DecodeFields(v, b, "approvalRenew", kRenewBodyFields, kStrict);
}

// `level` is optional because 0 is a real level and could not also mean "not given".
struct AskBody {
  std::string lane;
  std::string who;
  std::string subject;
  std::optional<int64_t> level;
};
constexpr auto kAskBodyFields =
    base::JsonFields(base::Key("lane", &AskBody::lane), base::Key("who", &AskBody::who),
                     base::Key("subject", &AskBody::subject), base::Key("level", &AskBody::level));
Result<> FromJSON(const base::Json& v, AskBody& b) {
  return base::DecodeFields(v, b, "approvalAsk", kAskBodyFields, kStrict);
}

// The effect request, read strictly at every depth (the request's own
// reader lets unknown keys pass).
struct WhoBody {
  // The wrapper gives the nested object a reader of its own in this namespace. Mapping straight
  // into the approve type would use that type's lenient reader, and a misspelt key would pass
  // unnoticed.
  approve::WhoAsks v;
};
Result<> FromJSON(const base::Json& j, WhoBody& b) {
  base::ObjectMapper m(j, "who", kStrict);
  m.Map("kind", b.v.kind).Map("id", b.v.id).Map("session", b.v.session);
  return m.Done();
}
struct WhatBody {
  approve::WhatIsDone v;
};
Result<> FromJSON(const base::Json& j, WhatBody& b) {
  base::ObjectMapper m(j, "what", kStrict);
  m.Map("action", b.v.action).Map("target", b.v.target);
  return m.Done();
}
struct WhereBody {
  approve::WhereItRuns v;
};
Result<> FromJSON(const base::Json& j, WhereBody& b) {
  base::ObjectMapper m(j, "where", kStrict);
  m.Map("machine", b.v.machine).Map("project", b.v.project);
  return m.Done();
}
// The nested bodies are wrappers for the same reason, so strictness reaches every level. `risk`
// stays free text here; no list of allowed words is checked while decoding.
struct RequestBody {
  WhoBody who;
  WhatBody what;
  WhereBody where;
  std::string risk;
};
constexpr auto kRequestBodyFields =
    base::JsonFields(base::Key("who", &RequestBody::who), base::Key("what", &RequestBody::what),
                     base::Key("where", &RequestBody::where), base::Key("risk", &RequestBody::risk));
Result<> FromJSON(const base::Json& j, RequestBody& b) {
  return base::DecodeFields(j, b, "request", kRequestBodyFields, kStrict);
}
// The clock is left out on purpose of the accepted keys: a body that sends `now` is refused, and
// handleEffect fills that field itself.
struct ContextBody {
  std::string mode;
  bool readingOff = false;
  bool offline = false;
};
constexpr auto kContextBodyFields =
    base::JsonFields(base::Key("mode", &ContextBody::mode), base::Key("readingOff", &ContextBody::readingOff),
                     base::Key("offline", &ContextBody::offline));
Result<> FromJSON(const base::Json& j, ContextBody& b) {
  return base::DecodeFields(j, b, "context", kContextBodyFields, kStrict);
}
struct EffectBody {
  RequestBody request;
  ContextBody context;
};
constexpr auto kEffectBodyFields =
    base::JsonFields(base::Key("request", &EffectBody::request), base::Key("context", &EffectBody::context));
Result<> FromJSON(const base::Json& j, EffectBody& b) {
  return base::DecodeFields(j, b, "effectAsk", kEffectBodyFields, kStrict);
}

struct EffectAnswerBody {
  std::string id;
  std::string answer;
};
constexpr auto kEffectAnswerBodyFields =
    base::JsonFields(base::Key("id", &EffectAnswerBody::id), base::Key("answer", &EffectAnswerBody::answer));
Result<> FromJSON(const base::Json& j, EffectAnswerBody& b) {
  return base::DecodeFields(j, b, "effectAnswer", kEffectAnswerBodyFields, kStrict);
}
struct EffectRenewBody {
  std::string id;
};
constexpr auto kEffectRenewBodyFields = base::JsonFields(base::Key("id", &EffectRenewBody::id));
Result<> FromJSON(const base::Json& j, EffectRenewBody& b) {
  return base::DecodeFields(j, b, "effectRenew", kEffectRenewBodyFields, kStrict);
}
struct ForgetBody {
  std::string scope;
};
constexpr auto kForgetBodyFields = base::JsonFields(base::Key("scope", &ForgetBody::scope));
Result<> FromJSON(const base::Json& j, ForgetBody& b) {
  return base::DecodeFields(j, b, "effectForget", kForgetBodyFields, kStrict);
}

// The body read into `out` by its own strict reader, for a handler that
// cannot go on without it: any failure is answered 400 `code` "body is not
// <what>: <why>". False when the answer has been written.
template <class T>
bool readStrict(net::ResponseWriter& w, net::Request& r, T& out, std::string_view code, std::string_view what) {
  // T's own FromJSON does the checking, so the message names the fault that reader found. On false
  // the caller must return at once, because the response is already written.
  auto d = runnerkit::DecodeJSON(r, out);
  if (d) return true;
  writeErr(w, 400, code, fmt::format("body is not {}: {}", what, d.error().Message()));
  return false;
}

// The write's result is dropped: once a 200 is under way there is no other answer to give.
void approvalReply(net::ResponseWriter& w, const base::Json& j) { (void)runnerkit::WriteJSONValue(w, 200, j); }

// The queue of the human lane `name`, or nothing once 404 "unknown_lane"
// has been answered.
execlanes::Queue* humanLane(net::ResponseWriter& w,
                            const std::map<std::string, std::shared_ptr<execlanes::Queue>>& lanes,
                            const std::string& name) {
  // The pointer is borrowed from the map's shared_ptr, so callers use it within the request and do
  // not keep it. Null means the 404 is written and the handler must stop.
  auto it = lanes.find(name);
  if (it != lanes.end()) return it->second.get();
  writeErr(w, 404, "unknown_lane", "no human lane named " + name);
  return nullptr;
}

std::string localRFC3339(approve::Millis ms) {
  return base::FormatRFC3339(base::Time::FromUnixMilli(ms).Local());
}

std::string localNano(base::Time t) { return base::FormatRFC3339Nano(t.Local()); }

// The level an effects question is shown at: by its risk.
int64_t riskLevel(std::string_view risk) {
  // Read is 0, write 2 and send 3; every other word, an empty or unknown one included, falls
  // through to 4, so a risk this function does not know is shown at the highest level. Level 1 is
  // not used for effects.
  if (risk == approve::kRead) return 0;
  if (risk == approve::kWrite) return 2;
  if (risk == approve::kSend) return 3;
  return 4;
}

// An open effects question as an approval row.
execlanes::Request effectRow(const effects::Ask& a) {
  // Gives the ask the shape of a lane request so that one list can hold both. For example, kind
  // "agent" with id "a1" becomes who "agent a1", and risk "write" becomes class "effect:write";
  // with an empty id the kind stands alone.
  execlanes::Request row;
  row.id = a.id;
  // The answer and renew handlers compare the lane with this same word, so a client can send the
  // row's lane and id straight back. Change it in all three places or in none.
  row.lane = "effects";
  row.who = a.request.who.kind;
  if (!a.request.who.id.empty()) row.who += " " + a.request.who.id;
  row.class_ = "effect:" + a.request.risk;
  row.subject = a.question;
  row.level = riskLevel(a.request.risk);
  row.at = localRFC3339(a.at);
  row.expiresAt = localRFC3339(a.expiresAt);
  row.state = a.words == "expired" ? "expired" : "pending";
  return row;
}

// A wait of `text` seconds: nothing when it is not a whole number of zero
// or more.
std::optional<int64_t> waitSeconds(std::string_view text) {
  // "0" and "45" pass; "-1" and "soon" give nothing, and the caller answers 400. There is no upper
  // limit here: each route applies its own.
  auto n = base::ParseInt(text, 10, 64);
  if (!n || *n < 0) return std::nullopt;
  return *n;
}

// Seconds as a duration, held to a century so that now plus the wait
// stays a time the clock can count.
base::Duration secondsOf(int64_t n) {
  // The cap is 3,153,600,000 seconds. Starting the product with int64_t matters, since that number
  // does not fit a 32-bit int.
  constexpr int64_t kMax = int64_t{100} * 365 * 24 * 3600;
  return std::chrono::seconds(std::min(n, kMax));
}

// Answers an effects question with a word, as both answer routes do.
void answerEffect(net::ResponseWriter& w, effects::Book& book, const std::string& id, std::string_view word) {
  // The outcome can carry an error and a verdict together, so the errors are sorted from the most
  // specific to the least: unknown ask 404, lapsed ask 409, a word the book rejects 400, and
  // whatever is left 500. Moving the last check up would turn the caller's mistakes into server
  // errors.
  effects::Outcome out = book.Answer(id, word);
  if (out.error && Is(*out.error, effects::ErrUnknownAsk)) {
    writeErr(w, 404, "unknown_approval", effects::ErrUnknownAsk.message);
    return;
  }
  if (out.error && Is(*out.error, effects::ErrLapsedAsk)) {
    writeErr(w, 409, "expired", effects::ErrLapsedAsk.message);
    return;
  }
  // Here the verdict's reason explains what was wrong with the word, so it goes back to the caller
  // as the message.
  if (out.error && out.verdict.rule == "unlawful") {
    writeErr(w, 400, "bad_answer", out.verdict.reason);
    return;
  }
  // The answer was not written down: no waiter was told, and after a
  // restart the question is open again, so it must not read as answered.
  if (out.error) {
    writeErr(w, 500, "book_failed", kBookFailed);
    return;
  }
  approvalReply(w, base::Json::object({{"answered", id}, {"verdict", approve::ToJSON(out.verdict)}}));
}

}  // namespace

// Attaches one observer to each queue. Each holds its own copy of the lane name and a share of the
// journal, since it runs long after this function and its loop variables are gone. Without a
// journal nothing is attached.
void bindApprovalJournal(const std::map<std::string, std::shared_ptr<execlanes::Queue>>& queues,
                         std::shared_ptr<journal::Mirrored> journal) {
  if (!journal) return;
  for (const auto& [lane, queue] : queues) {
    if (!queue) continue;
    queue->Observe([journal, lane](const execlanes::Request& req, const execlanes::Decision* d) {
      journal::Event ev;
      ev.ID = fmt::format("approval:{}:{}", lane, req.id);
      ev.At = localNano(base::Time::Now());
      ev.Source = "approval";
      ev.Kind = "approval";
      // A null decision marks the request being raised; otherwise the same callback reports the
      // verdict on it.
      if (d == nullptr) {
        ev.Title = fmt::format("approval {}: requested", req.id);
        ev.Body = fmt::format("{} requested approval for {} ({})", req.who, req.subject, req.class_);
      } else {
        ev.Title = fmt::format("approval {}: {}", req.id, d->approved ? "approved" : "rejected");
        ev.Body = "verdict delivered to the waiting run";
        // The reviewer's changes are added only when there are some, so a plain verdict does not
        // end in an empty ": ".
        if (!d->changes.empty()) ev.Body += ": " + d->changes;
      }
      // Only a request that names a block gets an anchor to a node.
      if (!req.block.empty()) ev.Anchors.push_back(journal::Anchor{.Kind = "node", .NodeID = req.block});
      (void)journal->Append(ev);
    });
  }
}

// Writes one journal event for each line the book reports, and does nothing unless both the book
// and the journal exist. The observer keeps the journal alive through its captured pointer.
void bindEffectsJournal(const std::shared_ptr<effects::Book>& book, std::shared_ptr<journal::Mirrored> journal) {
  if (!book || !journal) return;
  book->Observe([journal](const effects::Line& l) {
    journal::Event ev;
    // Kind and time are part of the id because one ask can produce several lines, such as its
    // opening and its answer.
    ev.ID = fmt::format("effect:{}:{}:{}", l.kind, l.askId, l.at);
    // The line's own time is used, not the moment of writing, so the event agrees with the book.
    ev.At = localNano(base::Time::FromUnixMilli(l.at));
    ev.Source = "approval";
    ev.Kind = "approval";
    const std::string question = approve::Question(l.request);
    // A line without an answer is titled by its kind; one with an answer by the word given, as in
    // "effect answered once: ...".
    ev.Title = l.answer.empty() ? fmt::format("effect {}: {}", l.kind, question)
                                : fmt::format("effect answered {}: {}", l.answer, question);
    ev.Body = fmt::format("{} ({}, {})", l.verdict.reason, l.verdict.outcome, l.request.risk);
    (void)journal->Append(ev);
  });
}

// Binds each path to one handler and one method: the two lists are GET, and everything that asks,
// answers, renews or forgets is POST.
Result<> Server::registerApprovals(net::Mux& mux) {
  return memberRoutes(mux, "registerFlows",
                      {{"/approvals", {{"GET", &Server::handleApprovals}}},
                       {"/approvals/answer", {{"POST", &Server::handleApprovalAnswer}}},
                       {"/approvals/renew", {{"POST", &Server::handleApprovalRenew}}},
                       {"/approvals/ask", {{"POST", &Server::handleApprovalAsk}}},
                       {"/approvals/effect", {{"POST", &Server::handleEffect}}},
                       {"/approvals/effects", {{"GET", &Server::handleEffectsList}}},
                       {"/approvals/effects/answer", {{"POST", &Server::handleEffectAnswer}}},
                       {"/approvals/effects/renew", {{"POST", &Server::handleEffectRenew}}},
                       {"/approvals/effects/forget", {{"POST", &Server::handleEffectForget}}}});
}

// Returns true when the handler may go on. On false the 503 is already written, and a second write
// would spoil the response.
bool Server::requireApprovals(net::ResponseWriter& w) const {
  if (!approvals_.empty()) return true;
  writeErr(w, 503, "approvals_unconfigured", kNoLanesMessage);
  return false;
}

// The same contract as requireApprovals, for the book. A handler must pass this check before it
// dereferences effects_.
bool Server::requireBook(net::ResponseWriter& w) const {
  if (effects_) return true;
  writeErr(w, 503, "effects_unconfigured", kNoBookMessage);
  return false;
}

void Server::handleApprovals(net::ResponseWriter& w, net::Request&) {
  if (!requireApprovals(w)) return;
  base::Json list = base::Json::array();
  // The map keeps the lane names sorted.
  for (const auto& [lane, queue] : approvals_) {
    for (const execlanes::Request& req : queue->Pending()) list.push_back(execlanes::ToJSON(req));
  }
  if (effects_) {
    // Lane requests come first, by lane name, then the book's questions. An ask that has its
    // verdict is no longer open and is skipped; one without a verdict is listed even if its words
    // say it expired.
    for (const effects::Ask& a : effects_->Asks()) {
      if (!a.verdict) list.push_back(execlanes::ToJSON(effectRow(a)));
    }
  }
  approvalReply(w, list);
}

void Server::handleApprovalAnswer(net::ResponseWriter& w, net::Request& r) {
  if (!requireApprovals(w)) return;
  AnswerBody body;
  if (!readStrict(w, r, body, "not_an_answer", "an approval answer")) return;
  // The name leads to the book only while a book is open; otherwise "effects" is looked up like
  // any other lane name.
  if (body.lane == "effects" && effects_) {
    std::string word = body.answer;
    // An explicit `answer` wins. A client that knows only yes and no still works: true becomes
    // "once", which asks for no standing grant, and false becomes "deny".
    if (word.empty() && body.approved) word = *body.approved ? "once" : "deny";
    if (word.empty()) {
      writeErr(w, 400, "no_verdict", "an answer must say once, session, always, deny or ask_owner");
      return;
    }
    answerEffect(w, *effects_, body.id, word);
    return;
  }
  // A lane knows only yes or no, so `answer` cannot replace `approved` here. This is checked
  // before the lane is looked up, so a missing verdict is reported even for an unknown lane.
  if (!body.approved) {
    writeErr(w, 400, "no_verdict",
             "an answer must state approved: true or false — an absent verdict is not a rejection");
    return;
  }
  execlanes::Queue* queue = humanLane(w, approvals_, body.lane);
  if (queue == nullptr) return;
  auto answered = queue->Answer(body.id, *body.approved, body.changes);
  // A true result means the failure has been answered, so the handler returns without writing a
  // success after it.
  if (runnerkit::WriteFailed(w, answered, 404, "unknown_approval")) return;
  approvalReply(w, base::Json::object({{"answered", body.id}}));
}

void Server::handleApprovalRenew(net::ResponseWriter& w, net::Request& r) {
  if (!requireApprovals(w)) return;
  RenewBody body;
  if (!readStrict(w, r, body, "not_a_renewal", "an approval renewal")) return;
  // Both branches leave their result here, so a failed renewal gets the same 404 from either
  // store.
  Result<> renewed = Ok();
  if (body.lane == "effects" && effects_) {
    renewed = effects_->Renew(body.id);
  } else {
    execlanes::Queue* queue = humanLane(w, approvals_, body.lane);
    if (queue == nullptr) return;
    renewed = queue->Renew(body.id);
  }
  if (runnerkit::WriteFailed(w, renewed, 404, "unknown_approval")) return;
  approvalReply(w, base::Json::object({{"renewed", body.id}}));
}

void Server::handleApprovalAsk(net::ResponseWriter& w, net::Request& r) {
  if (!requireApprovals(w)) return;
  AskBody body;
  if (!readStrict(w, r, body, "not_an_ask", "an ask")) return;
  // Trimmed before the test, so a subject of blanks counts as missing; the trimmed text is what
  // the person sees.
  const std::string subject = base::TrimSpace(body.subject);
  if (subject.empty()) {
    writeErr(w, 400, "no_subject", "an ask must say what it asks for: subject is required");
    return;
  }
  // An ask that names no level is treated as 3. Both ends of the range are allowed: 0 and 4 pass,
  // -1 and 5 are refused.
  const int64_t level = body.level.value_or(3);
  if (level < 0 || level > 4) {
    writeErr(w, 400, "bad_level", "level is the action class 0..4 (K0 look .. K4 never)");
    return;
  }
  std::string lane = body.lane;
  if (lane.empty()) {
    // The lane may be left out only when there is a single one to mean. requireApprovals has ruled
    // out an empty map, so the other branch has two or more names to offer.
    if (approvals_.size() == 1) {
      lane = approvals_.begin()->first;
    } else {
      std::vector<std::string> names;
      for (const auto& [name, q] : approvals_) names.push_back(name);
      writeErr(w, 400, "which_lane", "several human lanes here, name one: " + base::Join(names, ", "));
      return;
    }
  }
  execlanes::Queue* queue = humanLane(w, approvals_, lane);
  if (queue == nullptr) return;
  // No `wait`, or an empty one, gives 600 s; "30" gives 30 s and "5000" is cut to 600 s.
  int64_t wait = kMaxAskWaitSeconds;
  if (const std::string q = r.Query("wait"); !q.empty()) {
    auto n = waitSeconds(q);
    if (!n) {
      writeErr(w, 400, "bad_wait", "wait is a number of seconds");
      return;
    }
    wait = std::min(*n, kMaxAskWaitSeconds);
  }
  std::string who = base::TrimSpace(body.who);
  if (who.empty()) who = "an agent on this machine";
  const base::Duration limit = std::chrono::seconds(wait);
  // Derived from the request's own context, so the wait ends at the time limit or when the request
  // itself is cancelled, whichever comes first.
  auto [ctx, cancel] = WithTimeout(r.Context(), limit);
  // Blocks this handler until a person decides or the context ends. The lane goes in as resolved
  // above, not as sent, so a request that left it out still carries a name.
  auto decided = queue->Decide(
      ctx, execlanes::Request{.lane = lane, .who = who, .class_ = "ask", .subject = subject, .level = level});
  cancel();
  if (!decided) {
    // Only the time limit is reported as 408; any other end without a verdict is a 409 with its
    // cause.
    if (Is(decided.error(), ErrDeadlineExceeded)) {
      writeErr(w, 408, "no_verdict",
               fmt::format("nobody answered within {}; the request was withdrawn", base::FormatDuration(limit)));
    } else {
      writeErr(w, 409, "withdrawn", "the ask was withdrawn before a verdict: " + decided.error().Message());
    }
    return;
  }
  // A rejection is a 200 too, with approved false: the ask succeeded in getting an answer, so
  // callers must read the field and not the status.
  approvalReply(w, base::Json::object({{"approved", decided->approved}, {"changes", decided->changes}}));
}

void Server::handleEffect(net::ResponseWriter& w, net::Request& r) {
  if (!requireBook(w)) return;
  EffectBody body;
  if (!readStrict(w, r, body, "not_an_effect", "an effect request")) return;
  const approve::Request req{.who = body.request.who.v,
                             .what = body.request.what.v,
                             .where = body.request.where.v,
                             .risk = body.request.risk};
  // Raise either settles the request at once or opens a question. `now` is passed as 0 because the
  // caller has no say in the time.
  effects::Outcome raised = effects_->Raise(
      req, approve::Context{.mode = body.context.mode,
                            .readingOff = body.context.readingOff,
                            .offline = body.context.offline,
                            .now = 0});
  // An error ends the request only when there is no ask to show for it; with an ask the handler
  // goes on to report the question.
  if (raised.error && !raised.ask) {
    writeErr(w, 500, "book_failed", kBookFailed);
    return;
  }
  // No ask means the verdict was reached without putting a question to anyone, so there is nothing
  // to wait for and `wait` is not read.
  if (!raised.ask) {
    approvalReply(w, base::Json::object({{"verdict", approve::ToJSON(raised.verdict)}}));
    return;
  }
  // Taken before any wait, so the reply shows the question as it was raised; the outcome is in
  // `verdict`.
  const base::Json ask = effects::ToJSON(*raised.ask);
  const std::string q = r.Query("wait");
  // Presence is tested rather than emptiness. Without `wait` the caller gets the open ask at once
  // and can follow it by id; with it, the value must be a valid number.
  if (!r.HasQuery("wait")) {
    approvalReply(w, base::Json::object({{"verdict", approve::ToJSON(raised.verdict)}, {"ask", ask}}));
    return;
  }
  auto n = waitSeconds(q);
  if (!n) {
    writeErr(w, 400, "bad_wait", "wait is a number of seconds");
    return;
  }
  // This wait is not held to the 600 s of a lane ask, only to the limit in secondsOf.
  auto [ctx, cancel] = WithTimeout(r.Context(), secondsOf(*n));
  auto waited = effects_->Wait(ctx, raised.ask->id);
  cancel();
  // A wait that ends without a verdict is no error here: the reply falls back to the verdict given
  // at raising, still with status 200.
  const approve::Verdict& v = waited ? *waited : raised.verdict;
  approvalReply(w, base::Json::object({{"verdict", approve::ToJSON(v)}, {"ask", ask}}));
}

void Server::handleEffectsList(net::ResponseWriter& w, net::Request&) {
  if (!requireBook(w)) return;
  base::Json asks = base::Json::array();
  // Unlike the merged list, this one keeps answered asks as well, in the book's own form, and adds
  // the grants now held.
  for (const effects::Ask& a : effects_->Asks()) asks.push_back(effects::ToJSON(a));
  base::Json grants = base::Json::array();
  for (const approve::Grant& g : effects_->Grants()) grants.push_back(approve::ToJSON(g));
  approvalReply(w, base::Json::object({{"asks", std::move(asks)}, {"grants", std::move(grants)}}));
}

void Server::handleEffectAnswer(net::ResponseWriter& w, net::Request& r) {
  if (!requireBook(w)) return;
  EffectAnswerBody body;
  if (!readStrict(w, r, body, "not_an_answer", "an answer")) return;
  // The word goes to the book unchecked, even when empty; answerEffect turns a refusal into the
  // right status.
  answerEffect(w, *effects_, body.id, body.answer);
}

void Server::handleEffectRenew(net::ResponseWriter& w, net::Request& r) {
  if (!requireBook(w)) return;
  EffectRenewBody body;
  if (!readStrict(w, r, body, "not_a_renewal", "a renewal")) return;
  if (runnerkit::WriteFailed(w, effects_->Renew(body.id), 404, "unknown_approval")) return;
  approvalReply(w, base::Json::object({{"renewed", body.id}}));
}

void Server::handleEffectForget(net::ResponseWriter& w, net::Request& r) {
  if (!requireBook(w)) return;
  ForgetBody body;
  // An unreadable body and a blank scope get the same answer, so this does not go through
  // readStrict. The blank test keeps a request that names nothing from reaching Forget.
  if (auto d = runnerkit::DecodeJSON(r, body); !d || base::TrimSpace(body.scope).empty()) {
    writeErr(w, 400, "no_scope", "say which scope to forget");
    return;
  }
  auto [dropped, failed] = effects_->Forget(body.scope);
  // Checked before the reply, so a change the book could not write is not reported as forgotten.
  if (failed) {
    writeErr(w, 500, "book_failed", kBookFailed);
    return;
  }
  approvalReply(w, base::Json::object({{"forgot", dropped}}));
}

}  // namespace qvl::server
