// The room routes: merging a proposal the room accepted into the
// workspace, the journal note of a room's wake-up and the participants'
// worktrees; beside them the two guest routes.
#include <fmt/format.h>

#include <functional>
#include <map>
#include <string>

#include "platform/base/json.hpp"
#include "platform/base/on_exit.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/capacity/roomclient/roomclient.hpp"
#include "runner/internal/server/server/server.hpp"
#include "runner/internal/git/gitrepo/lookups.hpp"
#include "runner/internal/git/gitrepo/repo.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"
#include "runner/internal/foundation/journal/mirror.hpp"
#include "runner/internal/workspaces/workspace/rooms.hpp"

namespace qvl::server {

namespace {

using base::Json;
using namespace std::chrono_literals;

constexpr size_t kMaxRoomBody = size_t{1} << 20;
constexpr size_t kMaxWakeBody = size_t{64} << 10;
constexpr std::string_view kBodyMessage = "body must be JSON";

// The body as one JSON object of at most `limit` bytes; a longer body, an
// empty one or one that is not an object does not parse.
std::optional<Json> bodyObject(net::Request& r, size_t limit) {
  // One byte past the limit tells a body at the limit from a longer one.
  auto data = runnerkit::ReadBodyPrefix(r, limit + 1);
  if (!data || data->size() > limit) return std::nullopt;
  auto doc = base::Unmarshal(*data);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

// Reads the body's members with `read`. Answers 400 "body must be JSON" and
// returns false when the body is not one JSON object of at most `limit`
// bytes, or when a member that `read` takes has the wrong type.
template <class Read>
bool readFields(net::ResponseWriter& w, net::Request& r, size_t limit, Read&& read) {
  if (auto body = bodyObject(r, limit)) {
    runnerkit::Fields f{*body};
    read(f);
    if (f.ok) return true;
  }
  writeErr(w, 400, "bad_request", kBodyMessage);
  return false;
}

}  // namespace

ServerOption WithRoom(std::shared_ptr<const roomclient::Client> room) {
  return [room = std::move(room)](Server& s) { s.room_ = room; };
}

ServerOption WithRoomAuthor(std::string author) {
  return [author = std::move(author)](Server& s) { s.roomAuthor_ = author; };
}

Result<> Server::roomSay(const Context& ctx, std::string_view topic, std::string_view kind, std::string_view text,
                         const std::map<std::string, std::string>& ref) const {
  if (!room_) return Ok();
  return room_->Say(ctx, topic, roomAuthor_.empty() ? std::string_view("runner") : std::string_view(roomAuthor_),
                    kind, text, ref);
}

Result<> Server::registerRooms(net::Mux& mux) {
  auto merge = [this](net::ResponseWriter& w, net::Request& r) {
    if (!room_) {
      writeErr(w, 503, "room_unconfigured",
               "this runner is not connected to any room — set the control URL and the owner's service token");
      return;
    }
    const std::string topic = r.PathValue("topic");
    if (topic.empty()) {
      writeErr(w, 400, "bad_request", "topic is required");
      return;
    }
    std::string ws_id;
    std::string proposal_id;
    if (!readFields(w, r, kMaxRoomBody, [&](runnerkit::Fields& f) {
          ws_id = f.str("workspace");
          proposal_id = f.str("proposal");
        })) {
      return;
    }
    if (base::TrimSpace(proposal_id).empty()) {
      writeErr(w, 400, "bad_request", "proposal is required");
      return;
    }
    auto proposals = room_->Proposals(r.Context(), topic);
    if (runnerkit::WriteFailed(w, proposals, 502, "room_unreachable")) return;
    const roomclient::Proposal* found = nullptr;
    for (const auto& p : *proposals) {
      if (p.ID == proposal_id) {
        found = &p;
        break;
      }
    }
    if (found == nullptr) {
      writeErr(w, 404, "not_found", "the room knows no proposal under this id");
      return;
    }
    if (found->Status != "accepted") {
      writeErr(w, 409, "not_accepted", "this proposal is " + found->Status + " — only an accepted one gets merged");
      return;
    }
    if (!found->Green) {
      writeErr(w, 409, "not_green", "a red proposal is not a candidate yet");
      return;
    }
    auto folder = m_.dir(ws_id);
    if (runnerkit::WriteFailed(w, folder, 400, "bad_request")) return;
    const std::string branch = found->Branch;
    if (runnerkit::WriteFailed(w, workspace::validRef(branch), 400, "bad_request")) return;
    const std::map<std::string, std::string> ref{{"branch", branch}};
    // The merge and its abort are one write of the workspace: no other git
    // write runs between them, and the abort only ever undoes this merge.
    // (Let go before the room is told: the workspace is not held over the
    // network.)
    const std::function<void()> release = gitrepo::beginGitWrite(*folder, "merge", "Merging " + branch);
    base::OnExit guard{release};
    if (const std::string state = gitrepo::mergeStateOf(r.Context(), *folder); state != "clean") {
      // A merge or rebase of the person's is under way here: git would
      // refuse, and aborting after it would throw that work away.
      release();
      (void)roomSay(r.Context(), topic, "fact", "merge of " + branch + " failed — the tree was left untouched", ref);
      writeErr(w, 409, "merge_failed",
               fmt::format("a {} is under way in this workspace: finish or abort it, then merge {}", state, branch));
      return;
    }
    // The message goes on standard input: a room's summary can be longer
    // than one argument may be. (This git's merge reads no "-" for it.)
    gitrun::Exec run = gitrun::gitExecInput(r.Context(), *folder, 30s, {},
                                            {"merge", "--no-ff", "-F", "/dev/stdin", branch},
                                            "merge " + branch + ": " + found->Summary);
    gitrun::Text merged{.text = base::TrimSpace(run.out + run.err), .error = std::move(run.error)};
    if (!merged) {
      // A conflict leaves the tree half merged: it goes back to what it
      // was before the room is told, and whatever the abort says joins
      // the answer.
      std::string output = merged.text;
      if (gitrun::Text aborted = gitrun::gitCombined(r.Context(), *folder, 30s, {"merge", "--abort"}); !aborted) {
        output += "\n" + aborted.error->Message();
      }
      release();
      (void)roomSay(r.Context(), topic, "fact", "merge of " + branch + " failed — the tree was left untouched", ref);
      writeErr(w, 409, "merge_failed", base::TrimSpace(output + "\n" + merged.error->Message()));
      return;
    }
    release();
    (void)roomSay(r.Context(), topic, "fact", "merged " + branch, ref);
    Json out = Json::object();
    out["branch"] = branch;
    out["output"] = merged.text;
    out["merged"] = true;
    (void)runnerkit::WriteJSONValue(w, 200, out);
  };

  auto wake = [this](net::ResponseWriter& w, net::Request& r) {
    std::string topic;
    int64_t since = 0;
    if (!readFields(w, r, kMaxWakeBody, [&](runnerkit::Fields& f) {
          topic = f.str("topic");
          since = f.integer("since");
          // The participant is not used here, but one that is not text makes
          // the body unreadable all the same.
          (void)f.str("participant");
        })) {
      return;
    }
    if (topic.empty()) topic = r.PathValue("topic");
    if (journal_) {
      journal::Event ev;
      ev.ID = "room-wake-" + topic + "-" + base::FormatInt(since, 36);
      ev.At = base::FormatLocal(base::Time::Now(), "2006-01-02T15:04:05Z07:00");
      ev.Source = "room";
      ev.Kind = "note";
      ev.Title = fmt::format("room {}: something new from #{}", topic, since);
      (void)journal_->Append(ev);
    }
    Json out = Json::object();
    out["ok"] = true;
    out["since"] = since;
    (void)runnerkit::WriteJSONValue(w, 200, out);
  };

  auto worktree = [this](net::ResponseWriter& w, net::Request& r) {
    std::string ws_id;
    std::string participant;
    bool force = false;
    if (!readFields(w, r, kMaxRoomBody, [&](runnerkit::Fields& f) {
          ws_id = f.str("workspace");
          participant = f.str("participant");
          force = f.boolean("force");
        })) {
      return;
    }
    if (base::TrimSpace(participant).empty()) {
      writeErr(w, 400, "bad_request", "participant is required");
      return;
    }
    const std::string topic = r.PathValue("topic");
    if (r.Method() == "DELETE") {
      auto released = m_.ReleaseRoomWorktree(r.Context(), ws_id, topic, participant, force);
      if (runnerkit::WriteFailed(w, released, 409, "worktree_dirty")) return;
      (void)runnerkit::WriteJSONValue(w, 200, Json{{"released", true}});
      return;
    }
    auto got = m_.EnsureRoomWorktree(r.Context(), ws_id, topic, participant);
    if (runnerkit::WriteFailed(w, got, 400, "bad_request")) return;
    (void)runnerkit::WriteJSONValue(w, 200, workspace::ToJSON(*got));
  };

  auto ask = [this](net::ResponseWriter& w, net::Request& r) { handleGuestAsk(w, r); };
  auto cancel = [this](net::ResponseWriter& w, net::Request& r) { handleGuestCancel(w, r); };
  return guardedRoutes(mux, {{"/rooms/{topic}/merge", {{"POST", merge}}},
                             {"/rooms/{topic}/wake", {{"POST", wake}}},
                             {"/rooms/{topic}/worktree", {{"POST", worktree}, {"DELETE", worktree}}},
                             {"/guest/ask", {{"POST", ask}}},
                             {"/guest/cancel", {{"POST", cancel}}}});
}

}  // namespace qvl::server
