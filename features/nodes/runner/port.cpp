// The runner's Docker port: the confirmation rule of changes, their journal
// record, and engine failures turned into 503 (no engine reached) or 502
// (the engine refused or answered badly).
#include <string>
#include <utility>

#include "features/nodes/runner/nodes.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/foundation/journal/event.hpp"
#include "runner/internal/foundation/journal/store.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/service/docker/client.hpp"

namespace qvl::features::nodes {

namespace {

using base::Json;

// The most of a confirmation body that is read.
constexpr size_t kConfirmLimit = 4096;

Refusal refusal(int status, std::string_view code, std::string_view message) {
  return Refusal{.status = status, .code = std::string(code), .message = std::string(message), .body = {}};
}

const Refusal kUnavailable = refusal(503, kOffCode, kOffMessage);

// An engine failure: 503 when no engine was reached, else 502.
Refusal engineFail(const Error& err) {
  if (Is(err, docker::ErrEngineUnavailable)) return refusal(503, "docker_unavailable", err.Message());
  return refusal(502, "docker_error", err.Message());
}

std::string_view actionEffect(std::string_view action) {
  if (action == "start") return "starts the container";
  if (action == "stop") return "stops the container \u2014 anything it holds outside a volume is gone";
  if (action == "restart") return "stops and starts the container \u2014 connections to it drop";
  return "";
}

std::string_view removalEffect(std::string_view kind) {
  return kind == "image" ? "deletes the image \u2014 the next build downloads or rebuilds it"
                         : "deletes the volume AND its data \u2014 this cannot be undone";
}

// Whether the body confirms the change: empty or white space does not; any
// other body must be an object whose `confirm`, when present, is a boolean.
std::expected<bool, Refusal> confirmed(net::BodyReader& body) {
  std::string text;
  char buf[1024];
  while (text.size() < kConfirmLimit) {
    auto n = body.Read(buf, std::min(sizeof buf, kConfirmLimit - text.size()));
    if (!n || *n == 0) break;
    text.append(buf, *n);
  }
  if (base::TrimSpace(text).empty()) return false;
  const Refusal bad = refusal(400, "bad_request", "body must be JSON");
  auto j = base::Unmarshal(text);
  if (!j || !j->is_object()) return std::unexpected(bad);
  const Json* c = j->find("confirm");
  if (!c) return false;
  if (!c->is_bool()) return std::unexpected(bad);
  return c->as_bool();
}

class ServerPort : public DockerPort {
 public:
  explicit ServerPort(Services s) : s_(std::move(s)) {}

  Answer Act(const Context& ctx, std::string_view id, std::string_view action, net::BodyReader& body) override {
    if (!s_.engine) return std::unexpected(kUnavailable);
    const std::string_view effect = actionEffect(action);
    if (effect.empty()) {
      return std::unexpected(refusal(400, "unknown_action", "action must be one of start, stop, restart"));
    }
    auto ok = confirmed(body);
    if (!ok) return std::unexpected(ok.error());
    if (!*ok) {
      Json b = Json::object({{"error", "needs_confirmation"},
                             {"action", action},
                             {"container", id},
                             {"effect", effect},
                             {"message", fmt(R"(repeat with {"confirm":true} to )", action, id)}});
      return std::unexpected(Refusal{.status = 409, .code = "needs_confirmation", .message = "", .body = std::move(b)});
    }
    if (auto r = s_.engine->Act(ctx, id, action); !r) return std::unexpected(engineFail(r.error()));
    const bool journaled = record(std::string("docker-") + std::string(action) + "-" + std::string(id) + "-",
                                  fmt("", action, id), effect);
    return Json::object({{"ok", true}, {"action", action}, {"container", id}, {"journaled", journaled}});
  }

  Answer Containers(const Context& ctx) override {
    if (!s_.engine) return std::unexpected(kUnavailable);
    auto got = s_.engine->Containers(ctx);
    if (!got) return std::unexpected(engineFail(got.error()));
    return Json::object({{"containers", runnerkit::Encode(*got)}});
  }

  Answer Images(const Context& ctx) override {
    if (!s_.engine) return std::unexpected(kUnavailable);
    auto got = s_.engine->Images(ctx);
    if (!got) return std::unexpected(engineFail(got.error()));
    return Json::object({{"images", runnerkit::Encode(*got)}});
  }

  Answer Logs(const Context& ctx, std::string_view id, int64_t tail) override {
    if (!s_.engine) return std::unexpected(kUnavailable);
    auto got = s_.engine->Logs(ctx, id, tail);
    if (!got) return std::unexpected(engineFail(got.error()));
    // The panel is read from the person's other devices too: what a
    // container printed of a credential stays on this machine.
    return Json::object({{"logs", secretmask::Mask(*got).text}});
  }

  Answer Remove(const Context& ctx, std::string_view kind, std::string_view id, net::BodyReader& body) override {
    if (!s_.engine) return std::unexpected(kUnavailable);
    const std::string k = kind == "image" ? "image" : "volume";
    const std::string_view effect = removalEffect(k);
    auto ok = confirmed(body);
    if (!ok) return std::unexpected(ok.error());
    if (!*ok) {
      Json b = Json::object({{"error", "needs_confirmation"},
                             {"action", "rm"},
                             {"kind", k},
                             {"container", id},
                             {"effect", effect},
                             {"message", fmt(R"(repeat with {"confirm":true} to remove )", k, id)}});
      return std::unexpected(Refusal{.status = 409, .code = "needs_confirmation", .message = "", .body = std::move(b)});
    }
    auto r = k == "image" ? s_.engine->RemoveImage(ctx, id) : s_.engine->RemoveVolume(ctx, id);
    if (!r) return std::unexpected(engineFail(r.error()));
    const bool journaled = record("docker-rm-" + k + "-" + std::string(id) + "-", fmt("rm ", k, id), effect);
    return Json::object({{"ok", true}, {"action", "rm"}, {"kind", k}, {"container", id}, {"journaled", journaled}});
  }

  Json Status(const Context& ctx) override {
    const bool cli = s_.cli ? s_.cli() : false;
    if (!s_.engine) {
      return Json::object(
          {{"available", false}, {"cli", cli}, {"reason", "this runner was started without the containers panel"}});
    }
    const std::string socket = s_.socket ? s_.socket() : s_.engine->Socket();
    auto list = s_.engine->Containers(ctx);
    if (!list) {
      return Json::object(
          {{"available", false}, {"cli", cli}, {"socket", socket}, {"reason", list.error().Message()}});
    }
    return Json::object({{"available", true}, {"cli", cli}, {"socket", socket}});
  }

  Answer Usage(const Context& ctx) override {
    if (!s_.engine) return std::unexpected(kUnavailable);
    auto got = s_.engine->Usage(ctx);
    if (!got) return std::unexpected(engineFail(got.error()));
    return docker::ToJSON(*got);
  }

  Answer Volumes(const Context& ctx) override {
    if (!s_.engine) return std::unexpected(kUnavailable);
    auto got = s_.engine->Volumes(ctx);
    if (!got) return std::unexpected(engineFail(got.error()));
    return Json::object({{"volumes", runnerkit::Encode(*got)}});
  }

  void WriteErr(net::ResponseWriter& w, const Refusal& r) override { runnerkit::WriteRefusal(w, r); }

 private:
  static std::string fmt(std::string_view prefix, std::string_view word, std::string_view id) {
    return std::string(prefix) + std::string(word) + " " + std::string(id);
  }

  // Appends the journal record of a change made; whether the journal took
  // it (true when there is none).
  bool record(const std::string& id_prefix, const std::string& title, std::string_view effect) const {
    if (!s_.journal) return true;
    const base::Time now = base::Time::Now();
    journal::Event ev;
    ev.ID = id_prefix + base::FormatUint(static_cast<uint64_t>(now.UnixNano()), 36);
    ev.At = base::FormatRFC3339(now.UTC());
    ev.Source = "docker";
    ev.Kind = "action";
    ev.Title = title;
    ev.Body = std::string(effect);
    return s_.journal->Append(ev).has_value();
  }

  Services s_;
};

}  // namespace

std::shared_ptr<DockerPort> NewServerPort(Services s) { return std::make_shared<ServerPort>(std::move(s)); }

}  // namespace qvl::features::nodes
