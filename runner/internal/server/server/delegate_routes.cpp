// Delegated answering's routes, and the conductor's two senses: a reader
// of a followed session's conversation (a tail of its last items kept per
// terminal, read on from where it stopped when the file changed) and a
// typist into the session's terminal. Both act only on a live terminal of
// the dispatch's own workspace.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/server/server/server.hpp"
#include "runner/internal/core/stopswitch/halt.hpp"
#include "runner/internal/delegate/conductor.hpp"
#include "runner/internal/foundation/journal/sessions.hpp"
#include "runner/internal/foundation/journal/transcript.hpp"

namespace qvl::server {
namespace {

using base::Json;

// The conductor reads this many of a conversation's last items.
constexpr size_t kTailItems = 8;
// Pages of new items read at one call, so that a conversation that grew a
// lot since the last read is read to its end (where the agent's waiting
// turn is) and not only its first page.
constexpr int kMaxPages = 64;

struct Stamp {
  int64_t Size = -1;
  int64_t MtimeNano = 0;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

struct Tail {
  std::string path;
  Stamp stamp;
  int64_t next = 0;
  std::vector<delegate::Item> items;
};

struct Tails {
  std::mutex mu;
  std::map<std::string, Tail, std::less<>> by_sid;
};

Stamp stampOf(const std::string& path) {
  auto st = base::Stat(path);
  if (!st) return {};
  return {st->size, st->mtime_unix_nano};
}

// Types into a followed session's terminal; while the person has stopped
// the agents it types nothing: the conductor keeps the turn for its next
// tick, so an answer lands only once the work is given back.
class Typist : public delegate::Typist {
 public:
  Typist(DelegateTerminals terms, std::function<bool()> stopped)
      : terms_(std::move(terms)), stopped_(std::move(stopped)) {}
  Result<> Type(std::string_view sid, std::string_view scope, std::string_view text) override {
    if (stopped_ && stopped_()) return Fail(Error("the agents are stopped: nothing is typed into their terminals"));
    if (!terms_.Type) return Fail(Error("no such terminal", ErrNotExist));
    return terms_.Type(sid, scope, text);
  }
  base::Time TypedAt(std::string_view sid, std::string_view scope) override {
    return terms_.TypedAt ? terms_.TypedAt(sid, scope) : base::Time{};
  }

 private:
  DelegateTerminals terms_;
  std::function<bool()> stopped_;
};

constexpr std::string_view kOff = "agent dispatch is off on this runner";

}  // namespace

ServerOption WithDelegate(std::shared_ptr<delegate::Conductor> conductor) {
  return [conductor = std::move(conductor)](Server& s) { s.delegate_ = conductor; };
}

Result<> Server::registerDelegate(net::Mux& mux) {
  auto c = delegate_;
  if (c && delegateTerms_.Live) {
    auto tails = std::make_shared<Tails>();
    DelegateTerminals terms = delegateTerms_;
    c->Bind(
        [tails, terms](const delegate::Dispatch& d) -> Result<std::pair<std::vector<delegate::Item>, bool>> {
          using Read = std::pair<std::vector<delegate::Item>, bool>;
          if (!terms.Live(d.SID, d.Scope)) return Fail(Error("no such terminal in this workspace", ErrNotExist));
          std::string thread = base::TrimSpace(d.Thread);
          if (thread.empty() && terms.ThreadNow) thread = terms.ThreadNow(d.SID, d.Scope).first;
          if (thread.empty()) return Read{};
          auto roots = journal::DefaultSessionRoots();
          if (!roots) return Read{};
          auto found = journal::FindSession(*roots, thread);
          if (!found) return Read{};
          std::lock_guard lock(tails->mu);
          Tail& tail = tails->by_sid[d.SID];
          if (tail.path != found->Path) tail = Tail{found->Path, {}, 0, {}};
          if (Stamp now = stampOf(found->Path); now != tail.stamp) {
            Tail next = tail;
            for (int page = 0; page < kMaxPages; ++page) {
              auto t = journal::ReadTranscript(found->Path, found->Agent, next.next, journal::kMaxPageItems);
              if (t.ReadError) return Read{};  // the tail stays as it was
              for (const auto& it : t.Items) next.items.push_back({it.Seq, it.Kind, it.Text, it.Tool});
              if (next.items.size() > kTailItems) next.items.erase(next.items.begin(), next.items.end() - kTailItems);
              // A page ends at its item count or, with long items, at its
              // text budget well before it: only a read that brings nothing
              // new says the end is reached.
              const bool more = t.Next > next.next;
              next.next = std::max(next.next, t.Next);
              if (!more) break;
            }
            next.stamp = now;
            tail = std::move(next);
          }
          const bool busy = terms.Busy && terms.Busy(thread, found->Agent, found->Path);
          return Read{tail.items, busy};
        },
        std::make_shared<Typist>(delegateTerms_, [h = haltState_] { return h->haltView().first; }));
  }
  auto off = [c](net::ResponseWriter& w) {
    if (c) return false;
    writeErr(w, 503, "delegate_off", kOff);
    return true;
  };
  auto list = [c, off](net::ResponseWriter& w, net::Request&) {
    if (off(w)) return;
    delegate::State s = c->Snapshot();
    if (s.Entries.size() > 50) s.Entries.erase(s.Entries.begin(), s.Entries.end() - 50);
    (void)runnerkit::WriteJSONValue(w, 200, delegate::ToJSON(s));
  };
  auto answering = [c, off](net::ResponseWriter& w, net::Request& r) {
    if (off(w)) return;
    auto body = runnerkit::DecodeJSONValue(r);
    if (runnerkit::WriteTooLarge(w, body)) return;
    if (!body || !body->is_object()) {
      writeErr(w, 400, "bad_json", body ? "json: cannot unmarshal into an object" : body.error().Message());
      return;
    }
    bool on = false;
    if (const Json* v = base::Field(*body, "on"); v && !v->is_null()) {
      if (!v->is_bool()) {
        writeErr(w, 400, "bad_json", "json: cannot unmarshal into field on of type bool");
        return;
      }
      on = v->as_bool();
    }
    c->SetAnswering(on);
    (void)runnerkit::WriteJSONValue(w, 200, Json{{"answering", on}});
  };
  auto stop = [c, off](net::ResponseWriter& w, net::Request& r) {
    if (off(w)) return;
    if (!c->Stop(r.PathValue("sid"))) {
      writeErr(w, 404, "not_found", "no live dispatch for this session");
      return;
    }
    (void)runnerkit::WriteJSONValue(w, 200, Json{{"stopped", true}});
  };
  auto send = [c, off](net::ResponseWriter& w, net::Request& r) {
    if (off(w)) return;
    if (auto sent = c->Send(r.PathValue("sid")); !sent) {
      const std::string msg = sent.error().Message();
      if (msg == delegate::kNothingPrepared) {
        writeErr(w, 409, "nothing_prepared", msg);
      } else {
        writeErr(w, 502, "not_sent", msg);
      }
      return;
    }
    (void)runnerkit::WriteJSONValue(w, 200, Json{{"sent", true}});
  };
  auto live = delegateTerms_.Live;
  auto track = [c, off, live](net::ResponseWriter& w, net::Request& r) {
    if (off(w)) return;
    const std::string scope = r.PathValue("id");
    auto body = runnerkit::DecodeJSONValue(r);
    if (runnerkit::WriteTooLarge(w, body)) return;
    delegate::Dispatch d;
    if (runnerkit::WriteFailed(w, body, 400, "bad_json")) return;
    if (runnerkit::WriteFailed(w, delegate::FromJSON(*body, d), 400, "bad_json")) return;
    const Json* on = base::Field(*body, "answering");
    if (on && !on->is_null() && !on->is_bool()) {
      writeErr(w, 400, "bad_json", "json: cannot unmarshal into field answering of type bool");
      return;
    }
    if (!live || !live(d.SID, scope)) {
      writeErr(w, 404, "not_found", "no such session in this workspace");
      return;
    }
    if (on && on->is_bool()) c->SetAnswering(on->as_bool());
    d.Scope = scope;
    auto stored = c->Track(d);
    if (runnerkit::WriteFailed(w, stored, 400, "bad_dispatch")) return;
    (void)runnerkit::WriteJSONValue(w, 201, delegate::ToJSON(*stored));
  };
  return guardedRoutes(mux, {{"/delegate", {{"GET", list}}},
                             {"/delegate/answering", {{"POST", answering}}},
                             {"/delegate/{sid}/stop", {{"POST", stop}}},
                             {"/delegate/{sid}/send", {{"POST", send}}},
                             {"/workspaces/{id}/delegate", {{"POST", track}}}});
}

}  // namespace qvl::server
