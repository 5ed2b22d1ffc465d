/*
 * Serves the HTTP routes that show and change the local model runtime. Start, stop and up pass
 * through controlRoute, which checks for a runtime and reads the optional body; without "confirm"
 * a change is described in a 409 and not made. A confirmed change runs on the Runtime, is
 * journaled once it succeeds, and is answered with a fresh status. Pull and model choice take
 * their model name through modelOf. A helper that returns false or nullopt has already written the
 * answer, so its caller must return without writing another.
 */
#include "runner/internal/models/localai/routes.hpp"

#include <functional>

#include "platform/base/json_map.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "platform/net/http.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/models/localai/runtime.hpp"

namespace qvl::localai {
namespace {

using base::Json;

// Answers 503 and returns false when the runner has no runtime.
bool Ready(net::ResponseWriter& w, const std::shared_ptr<Runtime>& runtime) {
  if (runtime) return true;
  (void)runnerkit::WriteErr(w, 503, "local_ai_unavailable", "this runner was started without local AI tools");
  return false;
}

struct ModelBody {
  std::string model;
};

Result<> FromJSON(const Json& v, ModelBody& b) {
  base::ObjectMapper m(v, "model body");
  m.Map("model", b.model);
  return m.Done();
}

// The body shared by start, stop and up; each route reads just the fields it needs. The initial
// values mean "not given": an empty how lets the server choose, port 0 sets no port, and gpu is
// optional so that an absent value differs from false.
struct ControlBody {
  bool confirm = false;
  std::string how;
  std::string image;
  int64_t port = 0;
  std::optional<bool> gpu;
  std::string by;
};

// Reads a body that may be missing: empty or blank is the zero record; bad
// JSON answers 400 and returns false.
bool optionalBody(net::ResponseWriter& w, net::Request& r, ControlBody& b) {
  const auto j = OptionalObjectBody(w, r);
  if (!j) return false;
  auto pick = [&](std::string_view key) { return j->find(key); };
  // These lines take a value only when its type fits and leave the default otherwise; the loop
  // below then refuses the misfits.
  if (const Json* v = pick("confirm"); v && v->is_bool()) b.confirm = v->as_bool();
  if (const Json* v = pick("how"); v && v->is_string()) b.how = v->as_string();
  if (const Json* v = pick("image"); v && v->is_string()) b.image = v->as_string();
  if (const Json* v = pick("port"); v && v->is_number()) b.port = v->as_int();
  if (const Json* v = pick("gpu"); v && v->is_bool()) b.gpu = v->as_bool();
  if (const Json* v = pick("by"); v && v->is_string()) b.by = v->as_string();
  // Absent and null both count as not given: {"port":null} leaves port at 0, while {"port":"8080"}
  // is answered with 400. Keys outside this list are ignored.
  for (std::string_view key : {"confirm", "how", "image", "port", "gpu", "by"}) {
    const Json* v = pick(key);
    if (!v || v->is_null()) continue;
    // confirm and gpu must be booleans, port a number and the other three strings. A new field
    // needs its line above, its key in the list and its type here.
    const bool fits = key == "confirm" || key == "gpu" ? v->is_bool() : key == "port" ? v->is_number() : v->is_string();
    if (!fits) {
      (void)runnerkit::WriteErr(w, 400, "bad_request", "body must be JSON");
      return false;
    }
  }
  return true;
}

// What a start, stop or up does once its control body is read.
using ControlAnswer = std::function<void(net::ResponseWriter&, net::Request&, const ControlBody&)>;

// The POST route of a start, stop or up: `answer` runs with the control
// body, unless the 503 (no runtime) or the 400 has been answered.
runnerkit::Methods controlRoute(std::shared_ptr<Runtime> runtime, ControlAnswer answer) {
  return {{"POST", [runtime, answer = std::move(answer)](net::ResponseWriter& w, net::Request& r) {
             ControlBody body;
             // The order matters: without a runtime the 503 goes out before the body is read, and
             // answer may use the runtime without a null check because it runs only after Ready.
             if (Ready(w, runtime) && optionalBody(w, r, body)) answer(w, r, body);
           }}};
}

// The model a pull or a choice names; or the 503 or 400 already answered.
std::optional<std::string> modelOf(net::ResponseWriter& w, net::Request& r, const std::shared_ptr<Runtime>& runtime) {
  ModelBody body;
  // Ready comes first here too, so a caller that gets a name also knows that runtime is set.
  if (!Ready(w, runtime) || !runnerkit::DecodeInto(w, r, body, "body must be JSON with model")) return std::nullopt;
  return std::move(body.model);
}

// Answers 409 for a change that waits for the person's yes: what it would
// do (`detail`, keys in order) and how to confirm it.
void needsConfirmation(net::ResponseWriter& w, std::string_view action, const Json& detail, std::string message) {
  // The keys go in as error, action, the details and then message, so the instruction for
  // confirming comes last.
  Json out{{"error", "needs_confirmation"}, {"action", action}};
  for (const auto& [key, value] : detail.items()) out[key] = value;
  out["message"] = std::move(message);
  (void)runnerkit::WriteJSONValue(w, 409, out);
}

// Journals a runtime change; a journal that refuses it does not undo it.
void record(const std::shared_ptr<const journal::Appender>& j, std::string_view action, std::string title,
            std::string body) {
  // The journal is optional: without one the change stands and nothing is recorded.
  if (!j) return;
  const base::Time now = base::Time::Now();
  journal::Event ev;
  // The time in nanoseconds, written in base 36, keeps the IDs of repeated actions apart.
  ev.ID = "local-ai-runtime-" + std::string(action) + "-" + base::FormatUint(static_cast<uint64_t>(now.UnixNano()), 36);
  ev.At = base::FormatRFC3339(now.UTC());
  ev.Source = "local-ai";
  ev.Kind = "runtime";
  ev.Title = std::move(title);
  ev.Body = std::move(body);
  (void)j->Append(ev);
}

// Asks the runtime again instead of reusing an earlier reading, so the answer shows the state
// after the change. The caller picks the code: 202 for a start or up, 200 for a stop.
void status(net::ResponseWriter& w, net::Request& r, const std::shared_ptr<Runtime>& runtime, int code) {
  (void)runnerkit::WriteJSONValue(w, code, ToJSON(runtime->Status(r.Context())));
}

// Accepts a name such as "ollama/ollama:latest" and refuses "--name" or "a b": a leading "-" reads
// as an option on a command line, and blanks or a NUL would split or cut the word. An empty name
// passes, so callers test for that first.
bool plainImage(std::string_view image) {
  return !image.starts_with("-") && image.find_first_of(" \t\n\r") == std::string_view::npos &&
         image.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<Json> OptionalObjectBody(net::ResponseWriter& w, net::Request& r) {
  // The most of such a body that is read.
  constexpr size_t kOptionalBody = size_t{64} << 10;
  // Asks for one byte over the limit so that a body that is too long can be told from one that
  // just fits: 65536 bytes pass, 65537 do not.
  auto raw = r.ReadBody(kOptionalBody + 1);
  if (raw && raw->size() <= kOptionalBody) {
    // No body and a blank one are as good as {}, which lets a client post without any content.
    if (base::TrimSpace(*raw).empty()) return Json::object();
    // Valid JSON that is not an object, such as [] or 5, falls through to the same 400 as broken
    // JSON.
    if (auto j = base::Unmarshal(*raw); j && j->is_object()) return std::move(*j);
  }
  (void)runnerkit::WriteErr(w, 400, "bad_request", "body must be JSON");
  return std::nullopt;
}

runnerkit::Methods StartRoute(std::shared_ptr<Runtime> runtime, std::shared_ptr<const journal::Appender> journal) {
  return controlRoute(runtime, [runtime, journal](net::ResponseWriter& w, net::Request& r, const ControlBody& body) {
    // Trimmed and lowered before the comparison, so " Host " is taken as "host".
    std::string how = base::ToLower(base::TrimSpace(body.how));
    // With no how given, a server that is installed but not running is started on the host; every
    // other situation means the container. The status is read only in this case.
    if (how.empty()) how = runtime->Status(r.Context()).situation == "installed_not_running" ? "host" : "container";
    if (how != "host" && how != "container") {
      (void)runnerkit::WriteErr(w, 400, "bad_request", "how must be \"host\" or \"container\"");
      return;
    }
    // The host branch ends in a return on every path, so image, port and gpu play no part in a
    // host start.
    if (how == "host") {
      if (!body.confirm) {
        return needsConfirmation(
            w, "start",
            Json{{"how", "host"},
                 {"effect",
                  "runs `ollama serve` from the copy already on this machine. Nothing is downloaded and "
                  "nothing is installed."}},
            "repeat with {\"confirm\":true,\"how\":\"host\"} to start the model server on this machine");
      }
      // The two known errors get their own status and code; any other becomes 500 "start_failed".
      // Nothing is journaled for a failed start.
      if (auto st = runtime->StartHost(r.Context()); !st) {
        const Error& e = st.error();
        runnerkit::RefuseError(w, e,
                               {{ErrNoHostBinary, 503, "no_host_binary"},
                                {ErrHostNoAnswer, 502, "host_did_not_answer"}},
                               500, "start_failed");
        return;
      }
      record(journal, "start", "Started the local model server on this machine", "host ollama");
      // 202 instead of 200: the start has been accepted, and the status in the body tells how far
      // it is.
      status(w, r, runtime, 202);
      return;
    }
    // Image and port are checked before the confirmation, so nobody is asked to confirm a request
    // that would then be refused.
    if (!body.image.empty() && !plainImage(body.image)) {
      (void)runnerkit::WriteErr(w, 400, "bad_request", "image must be a plain image reference");
      return;
    }
    // 0 stands for no port given and passes. The range also keeps the later cast to int from
    // changing the value, since port arrives as 64 bits.
    if (body.port != 0 && (body.port < 1024 || body.port > 65535)) {
      (void)runnerkit::WriteErr(w, 400, "bad_request", "port must be between 1024 and 65535");
      return;
    }
    if (!body.confirm) {
      // The person should see which image would be downloaded, so the settings' image is named
      // when the body has none.
      const std::string image = body.image.empty() ? runtime->Settings().image : body.image;
      return needsConfirmation(w, "start",
                               Json{{"effect", "downloads " + image +
                                                   " if it is missing (a few GB), then runs it as a container "
                                                   "on 127.0.0.1 only. Models are kept in a docker volume."}},
                               "repeat with {\"confirm\":true} to start the local model container");
    }
    // gpu goes on as an optional, so the runtime can tell "not said" from an explicit false.
    if (auto st = runtime->Start(body.image, static_cast<int>(body.port), body.gpu); !st) {
      const Error& e = st.error();
      runnerkit::RefuseError(w, e,
                             {{ErrDockerUnreachable, 503, "docker_unavailable"},
                              {ErrAlreadyStarting, 409, "already_starting"}},
                             500, "start_failed");
      return;
    }
    // The image is read from the settings after the start, not from the body, which may have left
    // it empty.
    record(journal, "start", "Started the local model container", "image " + runtime->Settings().image);
    status(w, r, runtime, 202);
  });
}

runnerkit::Methods StopRoute(std::shared_ptr<Runtime> runtime, std::shared_ptr<const journal::Appender> journal) {
  return controlRoute(runtime, [runtime, journal](net::ResponseWriter& w, net::Request& r, const ControlBody& body) {
    // Running tasks fail when the container stops, which is why a stop also waits for a yes.
    if (!body.confirm) {
      return needsConfirmation(
          w, "stop",
          Json{{"effect", "stops the local model container. Running tasks on it fail; downloaded models stay."}},
          "repeat with {\"confirm\":true} to stop the local model container");
    }
    // An unreachable Docker is told apart as 503; other failures are 500 "stop_failed". Both
    // return before the journal entry.
    if (auto st = runtime->Stop(r.Context()); !st) {
      const Error& e = st.error();
      runnerkit::RefuseError(w, e, {{ErrDockerUnreachable, 503, "docker_unavailable"}}, 500, "stop_failed");
      return;
    }
    record(journal, "stop", "Stopped the local model container", "");
    status(w, r, runtime, 200);
  });
}

runnerkit::Methods UpRoute(std::shared_ptr<Runtime> runtime, std::shared_ptr<const journal::Appender> journal) {
  return controlRoute(runtime, [runtime, journal](net::ResponseWriter& w, net::Request& r, const ControlBody& body) {
    // Read before anything changes, because it serves twice: it holds the plan to be confirmed,
    // and it is the answer when Up reports that the model is already on.
    const Status before = runtime->Status(r.Context());
    if (!body.confirm) {
      // No plan means there is nothing to confirm, so the plain status goes out with 200 instead
      // of a 409.
      if (!before.plan) {
        (void)runnerkit::WriteJSONValue(w, 200, ToJSON(before));
        return;
      }
      return needsConfirmation(w, "up", Json{{"plan", ToJSON(*before.plan)}},
                               "repeat with {\"confirm\":true} to turn on the local model on this machine");
    }
    std::string by = base::TrimSpace(body.by);
    // Up and the journal entry both get this name, so a request that does not say who asked is put
    // down to "person".
    if (by.empty()) by = "person";
    if (auto up = runtime->Up(r.Context(), by); !up) {
      const Error& e = up.error();
      // Being on already, or being turned on by an earlier request, is not a failure: the first
      // answers 200, the second 202 with a fresh status. Both share the return below, so a
      // repeated request adds no journal entry.
      if (Is(e, ErrAlreadyOn)) {
        (void)runnerkit::WriteJSONValue(w, 200, ToJSON(before));
      } else if (Is(e, ErrBeingTurnedOn)) {
        status(w, r, runtime, 202);
      } else {
        // Real failures keep their cause: 507 for missing space, 503 for a missing binary or
        // package, 500 for the rest.
        runnerkit::RefuseError(w, e,
                               {{ErrNoSpace, 507, "no_space"},
                                {ErrNoHostBinary, 503, "no_host_binary"},
                                {ErrNoPackage, 503, "no_package"}},
                               500, "up_failed");
      }
      return;
    }
    record(journal, "up", "Turning on the local model on this machine", "by " + by);
    status(w, r, runtime, 202);
  });
}

runnerkit::Methods PullRoute(std::shared_ptr<Runtime> runtime) {
  return {{"POST", [runtime](net::ResponseWriter& w, net::Request& r) {
             auto model = modelOf(w, r, runtime);
             if (!model) return;
             // Whatever the reason, a refusal is a 400 carrying the runtime's own message. Unlike
             // start, stop and up, a pull asks for no confirmation and writes no journal entry.
             if (auto st = runtime->PullModel(r.Context(), *model); !st) {
               (void)runnerkit::WriteErr(w, 400, "pull_refused", st.error().Message());
               return;
             }
             (void)runnerkit::WriteJSONValue(w, 202,
                                             Json{{"model", base::TrimSpace(*model)}, {"status", "downloading"}});
           }}};
}

runnerkit::Methods RuntimeRoute(std::shared_ptr<Runtime> runtime) {
  return {{"GET", [runtime](net::ResponseWriter& w, net::Request& r) {
             if (!Ready(w, runtime)) return;
             const Status s = runtime->Status(r.Context());
             // The status changes while a start or download runs, so no cache may keep it. The
             // header has to be set before the body is written.
             w.Header().Set("Cache-Control", "no-store");
             (void)runnerkit::WriteJSONValue(w, 200, ToJSON(s));
           }}};
}

runnerkit::Methods ModelRoute(std::shared_ptr<Runtime> runtime) {
  return {{"POST", [runtime](net::ResponseWriter& w, net::Request& r) {
             auto model = modelOf(w, r, runtime);
             if (!model) return;
             if (auto set = runtime->SetModel(*model); !set) {
               (void)runnerkit::WriteErr(w, 400, "bad_request", set.error().Message());
               return;
             }
             (void)runnerkit::WriteJSONValue(w, 200, Json{{"model", runtime->Settings().model}});
           }}};
}

}  // namespace qvl::localai
