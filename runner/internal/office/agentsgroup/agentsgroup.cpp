#include "runner/internal/office/agentsgroup/agentsgroup.hpp"

#include <unistd.h>

#include <deque>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/hostname.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/net/http.hpp"
#include "platform/proc/proc.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/foundation/egress/egress.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "platform/qvlauth/qvlauth.hpp"
#include "runner/internal/foundation/zones/zones.hpp"

namespace qvl::agentsgroup {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxInbox = 1 << 20;

}  // namespace

base::Json ToJSON(const Event& e) {
  base::Json o = base::Json::object();
  o["type"] = e.Type;
  o["session"] = e.Session;
  if (!e.Machine.empty()) o["machine"] = e.Machine;
  if (!e.Repo.empty()) o["repo"] = e.Repo;
  if (!e.Text.empty()) o["text"] = e.Text;
  if (!e.Paths.empty()) o["paths"] = base::Json(e.Paths);
  if (!e.State.empty()) o["state"] = e.State;
  if (!e.Sha.empty()) o["sha"] = e.Sha;
  if (!e.To.empty()) o["to"] = e.To;
  if (e.Card) o["card"] = agenthub::ToJSON(*e.Card);
  return o;
}

Event Seal(Event e, std::string_view zone, std::string_view mode) {
  auto allowed = [&](std::string_view kind) { return egress::Judge(std::string(kind), zone, mode) == "allow"; };
  const bool notes = allowed("notes"), paths = allowed("paths"), repos = allowed("repo_names");
  if (!notes && !e.Text.empty()) e.Text = std::string(kKeptText);
  if (!paths) e.Paths.clear();
  if (!repos) {
    e.Repo = "Project";
    e.Sha.clear();
  }
  if (e.Card) {
    if (!notes) {
      e.Card.reset();
      if (e.Type == "intent") e.Type = "status";
    } else if (!repos) {
      e.Card = e.Card->WithoutTask();
    }
  }
  // What an agent says and writes on its card is free text: a credential in
  // it never leaves the machine.
  e.Text = secretmask::Mask(e.Text).text;
  if (e.Card) {
    for (std::string* field : {&e.Card->Goal, &e.Card->Now, &e.Card->Next, &e.Card->Waiting}) {
      *field = secretmask::Mask(*field).text;
    }
  }
  return e;
}

// Events go out one after another in the order they were published: the
// group shows them in the order they arrive (a waiting intent card before
// the release that flushed it). One task drains the queue while it is not
// empty; a publish past the queue's bound is dropped, like a failed one.
struct Client::inflight {
  static constexpr size_t kMaxQueued = 1024;
  std::mutex mu;
  std::deque<Event> queue;
  bool sending = false;
  safego::Group tasks;
};

namespace {

void send(const Context& ctx, const std::string& base, const std::string& token, const Event& sealed) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = base + "/api/net/agents/events";
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Authorization", "Bearer " + token);
  req.body = base::Marshal(ToJSON(sealed));
  req.timeout = 4s;
  req.max_body = 64 << 10;
  // A publish that fails is dropped: the office works without the group.
  (void)net::Client().Do(ctx, req);
}

}  // namespace

Client::Client(std::string base, std::string token, std::string machine, std::string repo, std::string zone,
               std::string mode)
    : base_(base::TrimRightByte(base::TrimSpace(base), '/')),
      token_(base::TrimSpace(token)),
      machine_(base::TrimSpace(machine).empty() ? base::HostName() : base::TrimSpace(machine)),
      repo_(std::move(repo)),
      zone_(std::move(zone)),
      mode_(std::move(mode)),
      inflight_(std::make_shared<inflight>()) {}

Client::~Client() { Wait(); }

void Client::Publish(Event e) {
  if (e.Machine.empty()) e.Machine = machine_;
  if (e.Repo.empty()) e.Repo = repo_;
  {
    std::lock_guard lock(inflight_->mu);
    if (inflight_->queue.size() >= inflight::kMaxQueued) return;
    inflight_->queue.push_back(Seal(e, zone_, mode_));
    if (inflight_->sending) return;
    inflight_->sending = true;
  }
  // The task holds the state by pointer: the client waits for its tasks
  // before the state goes.
  inflight* state = inflight_.get();
  inflight_->tasks.Go(Context::Background(), "agentsgroup/publish",
                      [base = base_, token = token_, state](const Context& ctx) -> Result<> {
                        for (;;) {
                          Event next;
                          {
                            std::lock_guard lock(state->mu);
                            if (state->queue.empty()) {
                              state->sending = false;
                              return {};
                            }
                            next = std::move(state->queue.front());
                            state->queue.pop_front();
                          }
                          send(ctx, base, token, next);
                        }
                      });
}

void Client::Wait() { (void)inflight_->tasks.Wait(); }

Result<std::vector<Reply>> Client::Replies(std::string_view session, std::string_view cursor) const {
  net::ClientRequest req;
  req.url = base_ + "/api/net/agents/inbox?after=" + net::QueryEscape(cursor) + "&session=" + net::QueryEscape(session);
  req.header.Set("Authorization", "Bearer " + token_);
  req.timeout = 2s;
  req.max_body = kMaxInbox;
  auto resp = net::Client().Do(Context::Background(), req);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Failf("agents group answered {}", resp->status);
  return ParseInbox(resp->body);
}

Result<std::vector<Reply>> ParseInbox(std::string_view body) {
  if (body.size() > kMaxInbox) return Fail(Error("agents group answered an inbox that is too large"));
  auto doc = base::Unmarshal(body);
  if (!doc || !doc->is_object() || !(*doc)["replies"].is_array()) {
    return Fail(Error("agents group answered an inbox that is not a list of replies"));
  }
  std::vector<Reply> out;
  for (const base::Json& r : (*doc)["replies"].as_array()) {
    if (!r.is_object()) continue;
    // The replies reach agents' rooms as text: bytes that are no text become U+FFFD.
    auto text = [&](std::string_view k) {
      return r[k].is_string() ? base::ToValidUTF8(r[k].as_string()) : std::string();
    };
    out.push_back(Reply{text("id"), text("text"), text("to"), text("type"), text("session")});
  }
  return out;
}

std::shared_ptr<Client> New(std::string base, std::string token, std::string machine, std::string repo,
                            std::string zone, std::string mode) {
  if (base::TrimSpace(base).empty() || base::TrimSpace(token).empty()) return nullptr;
  return std::make_shared<Client>(std::move(base), std::move(token), std::move(machine), std::move(repo),
                                  std::move(zone), std::move(mode));
}

std::shared_ptr<Client> FromMachine(const std::string& root) {
  const std::string off = base::ToLower(base::TrimSpace(proc::Getenv("QUORVEL_AGENTS_GROUP")));
  if (off == "0" || off == "no" || off == "off" || off == "false") return nullptr;
  auto cred = qvlauth::ResolveWith({"QUORVEL_LLM_KEY", "ANTHROPIC_API_KEY"}, "", Error("no credential"));
  if (!cred || cred->Bearer.empty()) return nullptr;
  return New(qvlauth::ControlURL(), cred->Bearer, "", base::Base(root), zones::For(root), zones::Mode());
}

}  // namespace qvl::agentsgroup
