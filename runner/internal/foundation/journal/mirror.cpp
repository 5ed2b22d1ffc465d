#include "runner/internal/foundation/journal/mirror.hpp"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/base/json.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "platform/net/client.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"

namespace qvl::journal {

namespace {

using base::Json;

constexpr std::string_view kContextName = "Quorvel";
constexpr std::string_view kGroupName = "Машина";
constexpr size_t kMaxAnswer = size_t{16} << 20;

void DefaultLogger(std::string_view msg) {
  std::string line = "journal-mirror: ";
  line += base::FormatLocal(base::Time::Now(), "2006/01/02 15:04:05");
  line += ' ';
  line += msg;
  base::WriteLogLine(line);
}

std::string MachineName(std::string_view given) {
  std::string name = base::TrimSpace(given);
  if (!name.empty()) return name;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return host;
  return "this machine";
}

// A string field of an answer object; absent or null reads as "".
Result<std::string> StringOf(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return Fail(Errorf("json: cannot unmarshal {} into an object", obj.type_name()));
  const Json* v = base::Field(obj, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return Fail(Errorf("json: cannot unmarshal {} into field {} of type string", v->type_name(), key));
  return v->as_string();
}

// A list field of an answer object; absent or null reads as empty.
Result<std::vector<Json>> ListOf(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return Fail(Errorf("json: cannot unmarshal {} into an object", obj.type_name()));
  const Json* v = base::Field(obj, key);
  std::vector<Json> out;
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array()) return Fail(Errorf("json: cannot unmarshal {} into field {} of type list", v->type_name(), key));
  for (const auto& e : v->as_array()) out.push_back(e);
  return out;
}

// The `id` of the record under `key` of an answer ({"topic": {"id": ...}}).
Result<std::string> IDOf(const Json& answer, std::string_view key) {
  if (!answer.is_object()) return Fail(Errorf("json: cannot unmarshal {} into an object", answer.type_name()));
  const Json* rec = base::Field(answer, key);
  if (rec == nullptr || rec->is_null()) return std::string();
  return StringOf(*rec, "id");
}

}  // namespace

struct Mirror::State {
  std::string base;
  std::string token;
  std::string name;
  std::string author_id;
  LineLogger logger;
  std::shared_ptr<const net::Client> client;
  base::Duration timeout;

  std::mutex queue_mu;
  std::condition_variable queue_cv;
  std::deque<Event> queue;
  bool closed = false;

  std::mutex mu;  // guards session_id
  std::string session_id;

  void Log(std::string_view msg) const { logger(msg); }

  // One request to the control plane; `answer` receives the decoded body.
  Result<> Do(std::string_view method, std::string_view path, const Json* body, Json* answer) const {
    net::ClientRequest req;
    req.method = std::string(method);
    req.url = base + std::string(path);
    req.header.Set("Authorization", "Bearer " + token);
    if (body != nullptr) {
      req.header.Set("Content-Type", "application/json");
      req.body = base::Marshal(*body);
    }
    req.timeout = timeout;
    req.max_body = kMaxAnswer;
    auto resp = client->Do(Context::Background(), req);
    if (!resp) return Fail(resp.error());
    if (resp->status >= 400) return Fail(Errorf("{} {}: {}", method, path, resp->status_text));
    if (answer != nullptr) {
      auto decoded = base::DecodeFirst(resp->body, kMaxAnswer);
      if (!decoded) return Fail(decoded.error());
      *answer = std::move(*decoded);
    }
    return Ok();
  }

  Result<std::string> CreateTopic(const std::string& group_id) const {
    Json body = Json::object();
    body["groupId"] = group_id;
    body["title"] = name;
    Json answer;
    if (auto ok = Do("POST", "/api/ctx/topics", &body, &answer); !ok) return Fail(ok.error());
    return IDOf(answer, "topic");
  }

  // The topic of this machine, made (with its context and group) when the
  // tree lacks it.
  Result<std::string> EnsureTopic() const {
    Json tree;
    if (auto ok = Do("GET", "/api/ctx/tree", nullptr, &tree); !ok) return Fail(ok.error());
    auto contexts = ListOf(tree, "contexts");
    if (!contexts) return Fail(contexts.error());
    std::optional<std::string> remembered;
    for (const auto& c : *contexts) {
      auto cname = StringOf(c, "name");
      if (!cname) return Fail(cname.error());
      if (*cname != kContextName) continue;
      auto groups = ListOf(c, "groups");
      if (!groups) return Fail(groups.error());
      for (const auto& g : *groups) {
        auto gname = StringOf(g, "name");
        if (!gname) return Fail(gname.error());
        if (*gname != kGroupName) continue;
        auto gid = StringOf(g, "id");
        if (!gid) return Fail(gid.error());
        auto topics = ListOf(g, "topics");
        if (!topics) return Fail(topics.error());
        for (const auto& t : *topics) {
          auto title = StringOf(t, "title");
          if (!title) return Fail(title.error());
          if (*title == name) return StringOf(t, "id");
        }
        return CreateTopic(*gid);
      }
      auto cid = StringOf(c, "id");
      if (!cid) return Fail(cid.error());
      remembered = *cid;
    }
    std::string context_id = remembered.value_or("");
    if (context_id.empty()) {
      Json body = Json::object();
      body["name"] = kContextName;
      Json answer;
      if (auto ok = Do("POST", "/api/ctx/contexts", &body, &answer); !ok) return Fail(ok.error());
      auto id = IDOf(answer, "context");
      if (!id) return Fail(id.error());
      context_id = *id;
    }
    Json body = Json::object();
    body["contextId"] = context_id;
    body["name"] = kGroupName;
    Json answer;
    if (auto ok = Do("POST", "/api/ctx/groups", &body, &answer); !ok) return Fail(ok.error());
    auto group_id = IDOf(answer, "group");
    if (!group_id) return Fail(group_id.error());
    return CreateTopic(*group_id);
  }

  // The session of this run: known, or a new one on this machine's topic.
  Result<std::string> Session() {
    {
      std::lock_guard lock(mu);
      if (!session_id.empty()) return session_id;
    }
    auto topic = EnsureTopic();
    if (!topic) return Fail(topic.error());
    Json body = Json::object();
    body["provider"] = "local";
    body["origin"] = "desktop";
    body["title"] = name;
    Json answer;
    if (auto ok = Do("POST", "/api/ctx/topics/" + *topic + "/sessions", &body, &answer); !ok) {
      return Fail(ok.error());
    }
    auto id = IDOf(answer, "session");
    if (!id) return Fail(id.error());
    std::lock_guard lock(mu);
    session_id = *id;
    return *id;
  }

  Result<> Note(const std::string& session, const Event& ev) const {
    Json body = Json::object();
    body["role"] = "assistant";
    // The note leaves the machine: credentials a title carries stay here.
    body["text"] = secretmask::Mask(NoteLine(ev)).text;
    body["provider"] = "local";
    body["authorId"] = author_id;
    return Do("POST", "/api/ctx/sessions/" + session + "/note", &body, nullptr);
  }

  // The sender: takes the events in order until the queue is closed and
  // empty; one request at a time, no retries.
  void Pump() {
    for (;;) {
      Event ev;
      {
        std::unique_lock lock(queue_mu);
        queue_cv.wait(lock, [&] { return closed || !queue.empty(); });
        if (queue.empty()) return;
        ev = std::move(queue.front());
        queue.pop_front();
      }
      auto session = Session();
      if (!session) {
        Log(fmt::format("no session: {}", session.error().Message()));
        continue;
      }
      if (auto ok = Note(*session, ev); !ok) {
        Log(fmt::format("note failed: {}", ok.error().Message()));
        std::lock_guard lock(mu);
        session_id.clear();
      }
    }
  }
};

std::shared_ptr<Mirror> NewMirror(std::string_view base_url, std::string_view token, std::string_view name,
                                  MirrorOptions opts) {
  if (base::TrimSpace(token).empty() || base::TrimSpace(base_url).empty()) return nullptr;
  auto state = std::make_shared<Mirror::State>();
  state->logger = opts.logger ? std::move(opts.logger) : LineLogger(DefaultLogger);
  state->client = opts.client ? std::move(opts.client) : std::make_shared<const net::Client>();
  state->timeout = opts.timeout;
  state->name = MachineName(name);
  std::string_view b = base_url;
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  state->base = std::string(b);
  state->token = std::string(token);
  state->author_id = "runner/" + state->name;

  std::shared_ptr<Mirror> mirror(new Mirror(state));
  if (opts.start) {
    // The task holds the state, so it may outlive the Mirror itself.
    opts.start(std::string(kSenderName), [state](const Context&) { state->Pump(); });
  } else {
    mirror->thread_ = std::jthread([state] { state->Pump(); });
  }
  return mirror;
}

Mirror::~Mirror() {
  Close();
  if (thread_.joinable()) thread_.join();
}

void Mirror::Send(const Event& ev) {
  {
    std::lock_guard lock(state_->queue_mu);
    if (state_->closed) return;
    if (state_->queue.size() < kMirrorQueue) {
      state_->queue.push_back(ev);
      state_->queue_cv.notify_one();
      return;
    }
  }
  state_->Log(fmt::format("queue full, dropping {}/{}", ev.Source, ev.Kind));
}

void Mirror::Close() {
  std::lock_guard lock(state_->queue_mu);
  if (state_->closed) return;
  state_->closed = true;
  state_->queue_cv.notify_all();
}

const std::string& Mirror::AuthorID() const { return state_->author_id; }

std::string NoteLine(const Event& ev) {
  std::string label;
  if (ev.Kind == "note") {
    label = "заметка";
  } else if (ev.Kind == "session") {
    label = "сессия";
  } else if (ev.Kind == "fix") {
    label = "починка";
  } else {
    label = ev.Kind;
  }
  std::vector<std::string> parts{label};
  if (!ev.Source.empty() && ev.Source != ev.Kind) parts.push_back(ev.Source);
  if (!ev.Project.empty()) parts.push_back(ev.Project);
  std::string head = base::Join(parts, " · ");
  // Masked whole before the cut: a token that runs past it would leave a
  // head too short for the mask to know it.
  std::string title = secretmask::Mask(base::TrimSpace(ev.Title)).text;
  if (title.empty()) return head;
  if (base::RuneCount(title) > kNoteTitleMax) {
    title = std::string(base::TruncateRunes(title, kNoteTitleMax - 1)) + "…";
  }
  return head + ": " + title;
}

Mirrored::Mirrored(Store store, std::shared_ptr<Mirror> mirror) : store_(std::move(store)), mirror_(std::move(mirror)) {}

Result<> Mirrored::Append(const Event& ev) const {
  if (auto ok = store_.Append(ev); !ok) return ok;
  if (mirror_) mirror_->Send(ev);
  return Ok();
}

}  // namespace qvl::journal
