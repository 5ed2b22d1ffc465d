// The journal group's built routes: the events of the runner's journal, read
// and appended, and their statistics; the decide ledger, a workspace's
// decision files and the promotion of a journal decision into them; the
// agent conversations of this machine and what was said in one. An append
// goes through the runner's mirrored journal, so a copy reaches the control
// plane when the runner mirrors. Beside them: the work log and the work
// view, and the passes of media, screen recordings and work hand-ins to the
// control plane.
#include <limits>
#include <map>
#include <string>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/server/server/server.hpp"
#include "runner/internal/server/server/journal_port.hpp"
#include "runner/internal/foundation/decide/contract.hpp"
#include "runner/internal/foundation/egress/egress.hpp"
#include "runner/internal/foundation/zones/zones.hpp"
#include "runner/internal/memory/cloudpass/cloudpass.hpp"
#include "runner/internal/foundation/decisions/promote.hpp"
#include "runner/internal/foundation/decisions/records.hpp"
#include "runner/internal/foundation/profile/profile.hpp"
#include "runner/internal/foundation/journal/mirror.hpp"
#include "runner/internal/foundation/journal/sessions.hpp"
#include "runner/internal/workspaces/projectid/projectid.hpp"

namespace qvl::server {
namespace {

using base::Json;

constexpr std::string_view kNoJournal = "journal store is not configured";
constexpr size_t kMaxEventBody = size_t{1} << 20;
// A ledger line is small; a body past this is cut and then fails to parse.
constexpr size_t kMaxLedgerBody = size_t{64} << 10;

// The read filter of a request's query; a `limit` that is missing or not a
// number is 0, which the journal reads as its default.
journal::Query JournalQuery(const net::Request& r) {
  journal::Query q;
  q.Project = r.Query("project");
  q.Source = r.Query("source");
  q.Kind = r.Query("kind");
  q.Status = r.Query("status");
  q.Surface = r.Query("surface");
  auto limit = base::ParseInt(r.Query("limit"), 10, 64);
  q.Limit = limit && *limit >= 0 && *limit <= (int64_t{1} << 30) ? static_cast<int>(*limit) : 0;
  return q;
}

Json EventsJSON(const std::vector<journal::Event>& events) {
  Json list = Json::array();
  for (const journal::Event& ev : events) list.push_back(journal::ToJSON(ev));
  return list;
}

// A query integer; missing, unreadable or out of range is 0.
int QueryInt(const net::Request& r, std::string_view key) {
  auto n = base::ParseInt(r.Query(key), 10, 64);
  return n && *n >= 0 && *n <= (int64_t{1} << 30) ? static_cast<int>(*n) : 0;
}

// True when `rest` holds another JSON value: anything but white space and
// the closing brackets a decoder would stop at.
bool MoreFollows(std::string_view rest) {
  for (char c : rest) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != ']' && c != '}') return true;
  }
  return false;
}

// The work log's filter of a request: `limit` (0, the default, when absent
// or not a number), `q` and `project` trimmed, `kind` split at commas, and
// the lower time bound from `since` (RFC 3339) or, over it, `minutes`.
worklog::Query WorklogQuery(const net::Request& r, base::Time now) {
  worklog::Query q;
  q.Limit = QueryInt(r, "limit");
  q.Text = base::TrimSpace(r.Query("q"));
  q.Project = base::TrimSpace(r.Query("project"));
  for (const std::string& piece : base::Split(base::TrimSpace(r.Query("kind")), ",")) {
    std::string kind = base::TrimSpace(piece);
    if (!kind.empty()) q.Kinds.push_back(std::move(kind));
  }
  if (auto since = base::ParseRFC3339(r.Query("since"))) q.Since = since->UTC();
  auto minutes = base::ParseInt(r.Query("minutes"), 10, 64);
  if (minutes && *minutes > 0 && *minutes <= (int64_t{1} << 30)) {
    // A window longer than a duration holds (about 292 years) reaches back
    // as far as one does: more minutes would wrap into the future.
    constexpr int64_t kLongest = std::chrono::duration_cast<std::chrono::minutes>(base::Duration::max()).count();
    q.Since = now.Add(-std::chrono::minutes(std::min(*minutes, kLongest))).UTC();
  }
  return q;
}

// Whether conversation titles of `folder` must be hidden from `r`: only a
// relayed request can be refused them, and one whose journal is not
// shared always is; a shared one sees what the folder's zone lets leave.
bool HideTitles(const net::Request& r, const std::string& folder) {
  if (!runnerkit::Relayed(r)) return false;
  if (r.Header().Get("X-Quorvel-Journal") != "shared") return true;
  return egress::Judge(egress::kSessionTitles, zones::For(folder), zones::Mode()) != egress::kAllow;
}

}  // namespace

Result<StreamPage> JournalPort::After(int64_t offset, const std::map<std::string, std::string>& filters) const {
  if (!journal_) return Fail(Error(ErrJournalOff));
  auto filter = [&](const char* key) {
    auto it = filters.find(key);
    return it == filters.end() ? std::string() : it->second;
  };
  journal::Query q;
  q.Project = filter("project");
  q.Source = filter("source");
  q.Kind = filter("kind");
  q.Surface = filter("surface");
  auto page = journal_->After(offset, q);
  if (!page) return Fail(page.error());
  StreamPage out;
  out.Next = page->End;
  for (const auto& placed : page->Events) {
    out.Ends.push_back(placed.End);
    out.Lines.push_back(base::Marshal(journal::ToJSON(placed.Event)));
  }
  return out;
}

std::optional<journal::Signal> JournalPort::Changed() const {
  if (!journal_) return std::nullopt;
  return journal_->Changed();
}

void JournalPort::WriteErr(net::ResponseWriter& w, const Error& err) {
  runnerkit::RefuseError(w, err,
                         {{ErrJournalOff, 503, "journal_disabled"}, {ErrJournalNoStream, 501, "journal_no_stream"}}, 500,
                         "journal_read");
}

JournalPort JournalStream(const Server& srv) { return JournalPort(srv.journal()); }

Result<> Server::registerJournal(net::Mux& mux) {
  // Answers 503 on a runner without a journal; whether it has one.
  auto journal_on = [this](net::ResponseWriter& w) {
    if (journal_) return true;
    writeErr(w, 503, "journal_disabled", kNoJournal);
    return false;
  };
  auto list = [this, journal_on](net::ResponseWriter& w, net::Request& r) {
    if (!journal_on(w)) return;
    const journal::Query q = JournalQuery(r);
    auto events = r.Query("history") == "1" ? journal_->List(q) : journal_->Fold(q);
    if (runnerkit::WriteFailed(w, events, 500, "journal_read")) return;
    Json out = Json::object();
    out["events"] = EventsJSON(*events);
    (void)runnerkit::WriteJSONValue(w, 200, out);
  };
  auto append = [this, journal_on](net::ResponseWriter& w, net::Request& r) {
    if (!journal_on(w)) return;
    auto data = runnerkit::ReadBodyPrefix(r, kMaxEventBody);
    if (runnerkit::WriteFailed(w, data, 400, "bad_request")) return;
    size_t end = 0;
    auto value = base::DecodeFirst(*data, kMaxEventBody, &end);
    if (runnerkit::WriteFailed(w, value, 400, "bad_request")) return;
    auto ev = journal::FromJSONStrict(*value);
    if (runnerkit::WriteFailed(w, ev, 400, "bad_request")) return;
    if (MoreFollows(std::string_view(*data).substr(end))) {
      writeErr(w, 400, "bad_request", "one event per request; batch is not supported");
      return;
    }
    if (auto ok = journal_->Append(*ev); !ok) {
      return runnerkit::RefuseError(w, ok.error(), {{journal::ErrInvalid, 400, "bad_request"}}, 500,
                                    "journal_write");
    }
    (void)runnerkit::WriteJSONValue(w, 201, journal::ToJSON(*ev));
  };
  auto stats = [this, journal_on](net::ResponseWriter& w, net::Request& r) {
    if (!journal_on(w)) return;
    auto events = journal_->Fold(JournalQuery(r));
    if (runnerkit::WriteFailed(w, events, 500, "journal_read")) return;
    std::map<std::string, int64_t> by_status, by_path;
    for (const journal::Event& ev : *events) {
      if (!ev.Status.empty()) ++by_status[ev.Status];
      for (const journal::Anchor& a : ev.Anchors) {
        if (a.Kind == "file" && !a.Path.empty()) ++by_path[a.Path];
      }
    }
    // Built from the maps whole: their keys are distinct already, and
    // setting them one by one would look each up among those before it,
    // which for a journal naming 20,000 files took more than half a minute.
    Json out = Json::object();
    out["byStatus"] = Json(by_status);
    out["byPath"] = Json(by_path);
    (void)runnerkit::WriteJSONValue(w, 200, out);
  };
  // One ledger line sent by a client. The ledger keeps only the hash and
  // the length of a decided state: a body that carries the state is
  // refused whole, before anything else of it is read.
  auto ledger = [this](net::ResponseWriter& w, net::Request& r) {
    if (decideLedgerPath_.empty()) {
      writeErr(w, 503, "ledger_disabled", "the decision ledger is not configured");
      return;
    }
    auto data = runnerkit::ReadBodyPrefix(r, kMaxLedgerBody);
    if (!data) {
      writeErr(w, 400, "bad_request", "the body could not be read");
      return;
    }
    auto value = base::Unmarshal(*data);
    if (!value || !value->is_object()) {
      writeErr(w, 400, "bad_request", "the body must be a JSON object");
      return;
    }
    if (value->find("state") != nullptr) {
      writeErr(w, 400, "state_not_accepted",
               "the ledger stores the sha256 of the state and its length, never the state itself");
      return;
    }
    auto line = decide::LineFromJSONStrict(*value);
    if (!line) {
      return runnerkit::RefuseError(w, line.error(), {{decide::ErrLineFieldType, 400, "bad_field"}}, 400,
                                    "bad_request");
    }
    if (base::TrimSpace(line->Contract).empty() || base::TrimSpace(line->FinalAction).empty()) {
      writeErr(w, 400, "bad_request", "contract and finalAction are required");
      return;
    }
    if (line->At.empty()) line->At = base::FormatRFC3339Nano(base::Time::Now().UTC());
    if (line->Mode.empty()) line->Mode = std::string(decide::kShadow);
    if (runnerkit::WriteFailed(w, decide::Append(decideLedgerPath_, *line), 500, "ledger_write")) return;
    (void)runnerkit::WriteJSONValue(w, 201, Json{{"ok", true}});
  };
  auto decisions_list = [this](net::ResponseWriter& w, net::Request& r) {
    auto ws = wsDir(w, r);
    if (!ws) return;
    auto entries = decisions::List(std::get<0>(*ws));
    if (runnerkit::WriteFailed(w, entries, 500, "decisions_read")) return;
    (void)runnerkit::WriteList(w, "decisions", *entries);
  };
  auto promote = [this](net::ResponseWriter& w, net::Request& r) {
    auto ws = wsDir(w, r);
    if (!ws) return;
    if (journalPath_.empty()) {
      writeErr(w, 503, "journal_disabled", "this runner has no journal to promote from");
      return;
    }
    // A request that came through the relay never runs the repository's
    // own number reserve.
    const auto origin = runnerkit::Relayed(r) ? decisions::Origin::kRelayed : decisions::Origin::kLocal;
    auto path = decisions::FromJournal(r.Context(), std::get<0>(*ws), journalPath_, r.PathValue("did"), "", origin);
    if (!path) {
      return runnerkit::RefuseError(w, path.error(), {{profile::ErrWorkMachine, 403, "machine_is_work"}}, 400,
                                    "promote_failed");
    }
    (void)runnerkit::WriteJSONValue(w, 200, Json{{"path", *path}});
  };
  auto sessions = [](net::ResponseWriter& w, net::Request& r) {
    auto roots = journal::DefaultSessionRoots();
    if (runnerkit::WriteFailed(w, roots, 500, "journal_read")) return;
    Json list = Json::array();
    for (const auto& s : journal::ListSessions(*roots, r.Query("project"), QueryInt(r, "limit"))) {
      list.push_back(journal::SessionJSON(s));
    }
    (void)runnerkit::WriteJSONValue(w, 200, Json{{"sessions", list}});
  };
  // Only a file that the conversation listing knows is read: the path comes
  // from outside and must not open anything else on the machine.
  auto said = [](net::ResponseWriter& w, net::Request& r) {
    const std::string path = r.Query("path");
    if (path.empty()) {
      writeErr(w, 400, "bad_request", "path is required");
      return;
    }
    auto roots = journal::DefaultSessionRoots();
    if (runnerkit::WriteFailed(w, roots, 500, "journal_read")) return;
    bool known = false;
    // Every conversation is looked through: the listing reads them all
    // anyway, and one past a cut would be refused as unknown.
    for (const auto& s : journal::ListSessions(*roots, "", std::numeric_limits<int>::max())) {
      if (s.Path == path) {
        known = true;
        break;
      }
    }
    if (!known) {
      writeErr(w, 404, "not_found", "no such agent session on this machine");
      return;
    }
    auto items = journal::SessionSaid(path, QueryInt(r, "limit"));
    if (runnerkit::WriteFailed(w, items, 500, "journal_read")) return;
    Json list = Json::array();
    for (const auto& s : *items) list.push_back(journal::SaidJSON(s));
    (void)runnerkit::WriteJSONValue(w, 200, Json{{"said", list}});
  };
  auto work_log = [this](net::ResponseWriter& w, net::Request& r) {
    if (!worklog_) {
      writeErr(w, 503, "worklog_disabled", "worklog sources are not configured");
      return;
    }
    (void)runnerkit::WriteList(w, "entries", worklog::Read(*worklog_, WorklogQuery(r, base::Time::Now())));
  };
  // Read-only and computed afresh: the terminals are one snapshot, so every
  // workspace of a reply sees the same ones.
  auto work = [this](net::ResponseWriter& w, net::Request& r) {
    auto listed = m_.List(r.Context());
    if (runnerkit::WriteFailed(w, listed, 500, "list_failed")) return;
    workview::Inputs in;
    for (const auto& ws : *listed) {
      in.Spaces.push_back({.ID = ws.ID, .Branch = ws.Branch, .Dirty = ws.Dirty, .Path = ws.Path});
    }
    if (auto roots = journal::DefaultSessionRoots()) {
      in.Conversations = journal::ListSessions(*roots, "", 1 << 30);
    }
    if (workTerminals_) in.Terminals = workTerminals_();
    in.Now = base::Time::Now();
    auto view = workview::Build(r.Context(), in, [&r](const std::string& folder) { return HideTitles(r, folder); });
    Json out = Json::object();
    out["workspaces"] = workview::ToJSON(view);
    out["updatedAt"] = base::FormatRFC3339Nano(in.Now.UTC());
    (void)runnerkit::WriteJSONValue(w, 200, out);
  };
  auto recording = [root = m_.Root](net::ResponseWriter& w, net::Request& r) {
    cloudpass::handleRecordingUpload(w, r, root);
  };
  auto submit = [](net::ResponseWriter& w, net::Request& r) { cloudpass::handleWorkSubmit(w, r); };
  auto media = [](net::ResponseWriter& w, net::Request& r) { cloudpass::handleMediaPut(w, r); };
  // The identity of the folder that holds the workspaces, not of any one.
  auto project_id = [root = m_.Root](net::ResponseWriter& w, net::Request& r) {
    const projectid::Identity id = projectid::Of(r.Context(), root);
    (void)runnerkit::WriteJSONValue(w, 200, base::Json{{"id", id.id}, {"kind", id.kind}});
  };
  return guardedRoutes(mux, {{"/workspaces/{id}/decisions", {{"GET", decisions_list}}},
                             {"/workspaces/{id}/decisions/{did}/promote", {{"POST", promote}}},
                             {"/journal/events", {{"GET", list}, {"POST", append}}},
                             {"/worklog", {{"GET", work_log}}},
                             {"/decide/ledger", {{"POST", ledger}}},
                             {"/journal/stats", {{"GET", stats}}},
                             {"/project/id", {{"GET", project_id}}},
                             {"/recordings/upload", {{"POST", recording}}},
                             {"/work", {{"GET", work}}},
                             {"/work/submit", {{"POST", submit}}},
                             {"/media/put", {{"POST", media}}},
                             {"/journal/sessions", {{"GET", sessions}}},
                             {"/journal/sessions/said", {{"GET", said}}}});
}

}  // namespace qvl::server
