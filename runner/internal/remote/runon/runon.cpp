#include "runner/internal/remote/runon/runon.hpp"

#include <fmt/format.h>

#include <ostream>
#include <set>

#include "platform/base/context.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/net/http.hpp"
#include "platform/term/term.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/remote/remote/remote.hpp"

namespace qvl::runon {
namespace {

constexpr auto kHubTimeout = std::chrono::seconds(60);
constexpr size_t kHubAnswerLimit = size_t{4} << 20;
constexpr size_t kNoteLimit = 120;

const std::set<std::string, std::less<>>& kinds() {
  static const std::set<std::string, std::less<>> k = {"shell", "agent", "build"};
  return k;
}

constexpr std::string_view kUsage = R"(qvl run --on <machine> -- <command>

Give one piece of work to another machine of yours. It goes through your hub,
so a machine that is asleep or away keeps it queued and runs it when it is
back; a machine that is on gets it at once.

  --on <machine>   which machine, by name or id (part of the name is enough)
  --in <project>   the folder on THAT machine; needed when it has several open
  --kind <kind>    shell (default), build, or agent
  --agent <name>   run an agent there and hand it the text as its first message
  --note <text>    what to call this work in the queue

  qvl run --on kestrel -- pnpm build
  qvl run --on kestrel --kind build --in flow -- pnpm -r test
  qvl run --on kestrel --agent claude \
      -- "check the branch and tell me what broke"

The answer is the id of the work, not its output: it runs for minutes and the
relay is one frame per request. `qvl machine queue <machine>` says where it got
to.
)";

constexpr std::string_view kQueueUsage = R"(qvl machine queue <machine>

What this machine has not finished yet: work waiting for it, work running on it
and work it lost by going quiet in the middle.

  --retry <work>   queue that work again
  --to <machine>   ...on another machine of yours

  qvl machine queue kestrel
  qvl machine queue kestrel --retry k3f9 --to macbook
)";

// The hub's side of the control plane as these commands use it.
struct Hub {
  std::string base;
  std::string token;
  net::Client http{};

  // Sends `req` as the token's holder and reads the answer into `into`
  // (when given); a refusal reads as the hub's message.
  Result<> Do(const Context& ctx, net::ClientRequest req, base::Json* into) const {
    req.header.Set("Authorization", "Bearer " + token);
    req.timeout = kHubTimeout;
    req.max_body = kHubAnswerLimit;
    auto resp = http.Do(ctx, req);
    if (!resp) return Fail(resp.error());
    if (resp->status < 400) {
      if (into == nullptr) return {};
      auto doc = base::Unmarshal(resp->body);
      if (!doc) return Fail(doc.error());
      *into = std::move(*doc);
      return {};
    }
    std::string message, code;
    if (auto doc = base::Unmarshal(resp->body); doc && doc->is_object()) {
      if (const base::Json* m = doc->find("message"); m != nullptr && m->is_string()) message = m->as_string();
      if (const base::Json* e = doc->find("error"); e != nullptr && e->is_string()) code = e->as_string();
    }
    // The refusal is shown to the person, and the hub may repeat the work
    // it was handed, whose command carries what the person typed: its
    // secrets are hidden.
    if (!message.empty()) return Fail(Error(secretmask::Mask(message).text));
    if (!code.empty()) return Fail(Error(secretmask::Mask(code).text));
    return Fail(Error(fmt::format("the hub answered {}", resp->status)));
  }

  Result<base::Json> Get(const Context& ctx, std::string_view path) const {
    net::ClientRequest req;
    req.url = base + std::string(path);
    base::Json doc;
    if (auto r = Do(ctx, std::move(req), &doc); !r) return Fail(r.error());
    return doc;
  }

  Result<base::Json> Post(const Context& ctx, std::string_view path, std::string body) const {
    net::ClientRequest req;
    req.method = "POST";
    req.url = base + std::string(path);
    req.header.Set("Content-Type", "application/json");
    req.body = std::move(body);
    base::Json doc;
    if (auto r = Do(ctx, std::move(req), &doc); !r) return Fail(r.error());
    return doc;
  }

  Result<std::vector<Task>> Tasks(const Context& ctx, std::string_view machine) const {
    auto doc = Get(ctx, "/api/nodes/" + net::PathEscape(machine) + "/tasks");
    if (!doc) return Fail(doc.error());
    return TasksFromJSON(*doc);
  }
};

// What the hub answers to a dispatch or a retry.
struct Given {
  Task task{};
  bool delivered = false;
  std::string wake{};
};

constexpr auto kGivenFields = base::JsonFields(
    base::Key("task", &Given::task), base::Key("delivered", &Given::delivered), base::Key("wake", &Given::wake));
Result<> FromJSON(const base::Json& v, Given& g) { return base::DecodeFields(v, g, "answer", kGivenFields); }

Result<Given> given(const Result<base::Json>& doc) {
  if (!doc) return Fail(doc.error());
  Given g;
  if (auto r = FromJSON(*doc, g); !r) return Fail(r.error());
  return g;
}

Result<Hub> world() {
  auto token = remote::Token();
  if (!token) return Fail(token.error());
  return Hub{.base = remote::ControlBase(), .token = std::move(*token)};
}

Result<std::string> onlyFolder(const Context& ctx, const Hub& hub, std::string_view machine) {
  auto doc = hub.Get(ctx, "/api/nodes/" + net::PathEscape(machine) + "/proxy/workspaces");
  std::vector<remote::Folder> folders;
  Result<> read = doc ? base::FromJSON(*doc, folders) : Result<>(Fail(doc.error()));
  if (!read) {
    return Fail(Error(
        fmt::format("that machine did not list its folders ({}) — name one with --in", read.error().Message())));
  }
  if (folders.empty()) return Fail(Error("that machine has no project open — open one there, or name it with --in"));
  if (folders.size() == 1) return folders[0].ID;
  std::vector<std::string> ids;
  for (const auto& f : folders) ids.push_back(f.ID);
  return Fail(Error(fmt::format("that machine has several projects open — say which with --in: {}", base::Join(ids, ", "))));
}

int give(const Context& ctx, const Hub& hub, std::ostream& out, std::ostream& err, const Request& r) {
  auto machines = remote::Machines(ctx, hub.base, hub.token);
  Result<remote::Device> machine = remote::PickFrom(machines, r.machine);
  if (!machine) return remote::SayError(err, "run", machine.error());
  std::string folder = r.folder;
  if (folder.empty()) {
    auto only = onlyFolder(ctx, hub, machine->ID);
    if (!only) return remote::SayError(err, "run", only.error());
    folder = *only;
  }
  // The note is shown in every queue view: a secret typed into the command
  // must not be repeated there.
  const std::string note = secretmask::Mask(r.note.empty() ? NoteOf(r) : r.note).text;
  const base::Json envelope(base::Json::Object{
      {"body", base::Json(DispatchBody(r))},
      {"kind", base::Json(r.kind)},
      {"method", base::Json("POST")},
      {"note", base::Json(note)},
      {"path", base::Json("/workspaces/" + net::PathEscape(folder) + "/dispatch")},
  });
  auto answer = given(hub.Post(ctx, "/api/nodes/" + net::PathEscape(machine->ID) + "/tasks", base::Marshal(envelope)));
  if (!answer) return remote::SayError(err, "run", answer.error());
  // The names and ids are the hub's: shown, never acted on.
  const std::string name = term::Visible(machine->Name);
  const std::string work = term::Visible(answer->task.id);
  if (answer->delivered) {
    out << fmt::format("{} is running it now ({}, work {})\n", name, term::Visible(folder), work);
  } else if (answer->wake == "magic_packet_sent") {
    out << fmt::format("{} is being woken up; it runs this when it is back (work {})\n", name, work);
  } else {
    out << fmt::format("{} is away; it runs this when it is back (work {})\n", name, work);
  }
  out << fmt::format("`qvl machine queue {}` says where it got to.\n", name);
  return 0;
}

int retry(const Context& ctx, const Hub& hub, const std::vector<remote::Device>& machines, std::string_view work,
          std::string_view to, std::ostream& out, const remote::Device& queue, std::ostream& err) {
  remote::Device target = queue;
  if (!to.empty()) {
    auto picked = remote::Pick(machines, to);
    if (!picked) return remote::SayError(err, "machine queue", picked.error());
    target = *picked;
  }
  const std::string body = base::Marshal(base::Json(base::Json::Object{{"deviceId", base::Json(target.ID)}}));
  auto answer = given(hub.Post(
      ctx, "/api/nodes/" + net::PathEscape(queue.ID) + "/tasks/" + net::PathEscape(work) + "/retry", body));
  if (!answer) return remote::SayError(err, "machine queue", answer.error());
  const std::string name = term::Visible(target.Name);
  const std::string moved = term::Visible(answer->task.id);
  if (answer->delivered) {
    out << fmt::format("{} is running it now (work {})\n", name, moved);
  } else {
    out << fmt::format("{} is away; it runs this when it is back (work {})\n", name, moved);
  }
  return 0;
}

int runQueue(const Hub& hub, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::string machine, to, work;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      out << kQueueUsage;
      return 0;
    }
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--to") {
      if (i + 1 >= args.size()) {
        err << "machine queue: --to needs a machine\n";
        return 2;
      }
      to = args[++i];
    } else if (a == "--retry") {
      if (i + 1 >= args.size()) {
        err << "machine queue: --retry needs the id of a piece of work\n";
        return 2;
      }
      work = args[++i];
    } else if (base::HasPrefix(a, "-")) {
      err << fmt::format("machine queue: unknown flag {}\n", a);
      return 2;
    } else if (machine.empty()) {
      machine = a;
    } else {
      err << "machine queue: one machine at a time\n";
      return 2;
    }
  }
  if (machine.empty()) {
    err << "machine queue: name the machine\n\n" << kQueueUsage;
    return 2;
  }
  const Context ctx = SignalContext();
  auto machines = remote::Machines(ctx, hub.base, hub.token);
  Result<remote::Device> picked = remote::PickFrom(machines, machine);
  if (!picked) return remote::SayError(err, "machine queue", picked.error());
  if (!work.empty()) return retry(ctx, hub, *machines, work, to, out, *picked, err);
  auto tasks = hub.Tasks(ctx, picked->ID);
  if (!tasks) return remote::SayError(err, "machine queue", tasks.error());
  PrintQueue(out, *tasks, picked->Name);
  return 0;
}

}  // namespace

Result<> FromJSON(const base::Json& v, Task& t) {
  base::ObjectMapper m(v, "Task");
  m.Map("id", t.id).Map("kind", t.kind).Map("note", t.note).Map("path", t.path).Map("status", t.status);
  m.Map("createdBy", t.createdBy).Map("createdAt", t.createdAt).Map("result", t.result).Map("error", t.error);
  return m.Done();
}

Result<std::vector<Task>> TasksFromJSON(const base::Json& answer) {
  std::vector<Task> tasks;
  base::ObjectMapper m(answer, "");
  m.Map("tasks", tasks);
  if (auto r = m.Done(); !r) return Fail(r.error());
  return tasks;
}

Result<Request> Parse(const std::vector<std::string>& args) {
  Request r;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      r.command = base::TrimSpace(base::Join(rest, " "));
      break;
    }
    if (a == "-h" || a == "--help") {
      r.help = true;
      return r;
    }
    std::string* value = nullptr;
    if (a == "--on") value = &r.machine;
    if (a == "--in") value = &r.folder;
    if (a == "--kind") value = &r.kind;
    if (a == "--note") value = &r.note;
    if (a == "--agent") value = &r.agent;
    if (value == nullptr) {
      return Fail(Error(fmt::format("unknown argument {}; the command goes after `--`", base::Quote(a))));
    }
    if (i + 1 >= args.size()) return Fail(Error(fmt::format("{} needs a value", a)));
    *value = args[++i];
    if (a == "--agent") r.kind = "agent";
  }
  if (r.machine.empty()) return Fail(Error("name the machine with --on"));
  if (!kinds().contains(r.kind)) {
    return Fail(Error(fmt::format("--kind must be shell, agent or build (got {})", base::Quote(r.kind))));
  }
  if (r.command.empty()) return Fail(Error("say what to run after `--`"));
  return r;
}

std::string DispatchBody(const Request& r) {
  base::Json::Object body;
  if (r.kind == "agent") body.emplace_back("agent", base::Json(r.agent));
  body.emplace_back("command", base::Json(r.command));
  body.emplace_back("kind", base::Json(r.kind));
  return base::Marshal(base::Json(std::move(body)));
}

std::string NoteOf(const Request& r) {
  // Masked whole before the cut: a token in the command that runs past it
  // would leave a head too short for the mask to know it.
  std::string note = secretmask::Mask(fmt::format("{}: {}", r.kind == "agent" ? r.agent : r.kind, r.command)).text;
  if (note.size() > kNoteLimit) note = std::string(base::TruncateBytes(note, kNoteLimit - 1)) + "…";
  return note;
}

void PrintQueue(std::ostream& out, const std::vector<Task>& tasks, std::string_view machine) {
  std::vector<const Task*> kept;
  for (const Task& t : tasks) {
    if (t.status != "done" && t.status != "cancelled") kept.push_back(&t);
  }
  if (kept.empty()) {
    out << term::Visible(fmt::format("Nothing is waiting for {}.\n", machine));
    return;
  }
  std::string rows = "WORK\tKIND\tSTATE\tWHAT\n";
  for (const Task* t : kept) {
    rows += fmt::format("{}\t{}\t{}\t{}\n", t->id, t->kind.empty() ? "shell" : t->kind, t->status,
                        t->note.empty() ? t->path : t->note);
  }
  out << remote::Columns(rows);
  for (const Task* t : kept) {
    if (t->status != "lost") continue;
    // Why the work was lost is the failure text of a run: its secrets are
    // hidden and its control bytes shown.
    out << term::Visible(fmt::format("\n{} was lost: {}\n", t->id, secretmask::Mask(t->error).text));
    out << term::Visible(
        fmt::format("`qvl machine queue {} --retry {} --to <another machine>` moves it.\n", machine, t->id));
  }
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto r = Parse(args);
  if (auto done = remote::Settled("run", r, kUsage, out, err)) return *done;
  auto hub = world();
  if (!hub) return remote::SayError(err, "run", hub.error());
  return give(SignalContext(), *hub, out, err, *r);
}

int RunQueue(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
    out << kQueueUsage;
    return 0;
  }
  auto hub = world();
  if (!hub) return remote::SayError(err, "machine queue", hub.error());
  return runQueue(*hub, args, out, err);
}

}  // namespace qvl::runon
