/*
 * Lists a person's projects across their machines, clones or creates one on a chosen machine, and
 * copies one with its agent conversations from one machine to another. `Run` takes a token, builds
 * a `Client` and hands the remaining words to `list`, `put` or `move`. The client reaches each
 * machine through the control plane's proxy path and turns a non-2xx answer into a readable error.
 * A move finds the source with `locate`, then `transfer` exports a snapshot, announces it to the
 * target, relays it piece by piece through this process and asks the target to restore it.
 */
#include "runner/internal/remote/project/project.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <map>
#include <ostream>

#include "platform/base/context.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/net/http.hpp"
#include "platform/term/term.hpp"
#include "runner/internal/foundation/egress/egress.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/foundation/zones/zones.hpp"
#include "runner/internal/remote/remote/remote.hpp"

namespace qvl::project {
namespace {

using remote::Device;
using remote::Folder;

// Both limits apply to a single request, so a move of many pieces may last far longer than ten
// minutes in total.
constexpr auto kQuick = std::chrono::seconds(60);
constexpr auto kSlow = std::chrono::seconds(600);
constexpr size_t kJSONLimit = size_t{8} << 20;
// Well above one piece of 1 MiB, so a sender that answers with too much is still read up to this
// point and then refused by the length check in `transfer`.
constexpr size_t kPieceLimit = size_t{9} << 20;
// The size of one piece of a snapshot. A request names only an offset, so the sending runner
// decides the length and has to agree with this value. `Size` also uses it as its MiB, so changing
// it would change the sizes people read.
constexpr int64_t kPiece = int64_t{1} << 20;

constexpr std::string_view kUsage = R"(qvl project — your projects across your machines

  qvl project                         what you have, and on which machine
  qvl project put <machine> <git-url>
                                      clone it there (--as <name>, --ref
                                      <branch>)
  qvl project put <machine> --empty <name>
                                      start an empty project there instead
  qvl project move <project> --to <machine>
                                      move the project AND its agent
                                      conversations to another machine; --from
                                      <machine> when the same name exists in
                                      two places

A move copies: git history, uncommitted work, drafts and the Claude/Codex
conversations of that project. It does not move running processes — nothing can.
The source copy stays where it was, so coming back costs nothing.

Machines and projects are named by id or by part of the name, case ignored; two
matches are refused with the list rather than picked for you.
)";

// One agent conversation inside a snapshot. `agent` is the key that `transfer` looks up in the
// target's `Health::agents`.
struct Session {
  std::string agent{};
  std::string id{};
};

constexpr auto kSessionFields = base::JsonFields(base::Key("agent", &Session::agent), base::Key("id", &Session::id));
Result<> FromJSON(const base::Json& v, Session& s) { return base::DecodeFields(v, s, "session", kSessionFields); }

// What a snapshot holds, as the source describes it. Only the sessions steer anything here; the
// other fields are carried so that the target gets them back unchanged.
struct Manifest {
  int64_t version = 0;
  std::string project{};
  std::string branch{};
  std::string head{};
  std::vector<Session> sessions{};
  std::vector<std::string> skipped{};
};

Result<> FromJSON(const base::Json& v, Manifest& mf) {
  base::ObjectMapper m(v, "manifest");
  m.Map("version", mf.version).Map("project", mf.project).Map("branch", mf.branch).Map("head", mf.head);
  m.Map("sessions", mf.sessions).Map("skipped", mf.skipped);
  return m.Done();
}

// One exported project as the runners describe it.
struct Checkpoint {
  std::string id{};
  // Passed from the export to the receive untouched; nothing in this code computes or compares it.
  std::string sha256{};
  int64_t size = 0;
  std::string workspace{};
  // True in the answer to a receive when the target already holds this snapshot restored;
  // `transfer` then sends no pieces.
  bool restored = false;
  Manifest manifest{};
};

Result<> FromJSON(const base::Json& v, Checkpoint& c) {
  base::ObjectMapper m(v, "checkpoint");
  m.Map("id", c.id).Map("sha256", c.sha256).Map("size", c.size).Map("workspace", c.workspace);
  m.Map("restored", c.restored).Map("manifest", c.manifest);
  return m.Done();
}

// The record as the target's receive takes it: these fields, no others.
base::Json toJSON(const Checkpoint& c) {
  // Both arrays are built first and moved in at the end. A field added to `Manifest` has to be
  // added here too, or it is read from the source and silently lost on the way to the target.
  base::Json::Array sessions, skipped;
  for (const Session& s : c.manifest.sessions) {
    sessions.emplace_back(base::Json::Object{{"agent", base::Json(s.agent)}, {"id", base::Json(s.id)}});
  }
  for (const std::string& s : c.manifest.skipped) skipped.emplace_back(s);
  return base::Json(base::Json::Object{
      {"id", base::Json(c.id)},
      {"sha256", base::Json(c.sha256)},
      {"size", base::Json(c.size)},
      {"workspace", base::Json(c.workspace)},
      {"restored", base::Json(c.restored)},
      {"manifest", base::Json(base::Json::Object{{"version", base::Json(c.manifest.version)},
                                                 {"project", base::Json(c.manifest.project)},
                                                 {"branch", base::Json(c.manifest.branch)},
                                                 {"head", base::Json(c.manifest.head)},
                                                 {"sessions", base::Json(std::move(sessions))},
                                                 {"skipped", base::Json(std::move(skipped))}})},
  });
}

struct Agent {
  bool installed = false;
  bool authenticated = false;
};

constexpr auto kAgentFields =
    base::JsonFields(base::Key("installed", &Agent::installed), base::Key("authenticated", &Agent::authenticated));
Result<> FromJSON(const base::Json& v, Agent& a) { return base::DecodeFields(v, a, "agent", kAgentFields); }

// What a move needs to know about the target. Version 0 means the runner reported no checkpoint
// support, and `transfer` accepts only 1.
struct Health {
  int64_t version = 0;
  std::map<std::string, Agent> agents{};
};

// A project together with the machine it is on. The same folder id may occur on several machines,
// so the id alone does not identify a project.
struct Placed {
  Device machine{};
  Folder folder{};
};

// Shows a dash for a missing or blank branch, so that a table cell or a sentence is not left
// empty.
std::string dash(std::string_view branch) {
  return base::TrimSpace(branch).empty() ? "–" : std::string(branch);
}

// The reason a machine cannot take work, worded to follow its name, or empty when it can. Pending
// and revoked come before asleep: waking such a machine would not help, so those go to the general
// answer.
std::string unreachable(const Device& d) {
  if (!d.Online && d.State == "asleep" && d.Status != "pending" && d.Status != "revoked") {
    return "is asleep: wake it from Devices and try again";
  }
  return remote::Unreachable(d);
}

// The control plane as this command uses it: a quick client for lists and
// health, a slow one for whatever builds, moves or unpacks data.
class Client {
 public:
  Client(std::string base, std::string token) : base_(std::move(base)), token_(std::move(token)) {}

  // Builds the path that reaches a runner through the control plane. The id is escaped here, but
  // `path` is added as it stands, so callers escape the parts they put into it.
  static std::string proxy(const Device& d, std::string_view path) {
    return "/api/nodes/" + net::PathEscape(d.ID) + "/proxy" + std::string(path);
  }

  // Sends one request and returns its JSON. An empty `type` means no body: whatever is in `body`
  // is then not sent. Any status outside 200 to 299 becomes an error with the text of `Refusal`.
  Result<base::Json> Do(const Context& ctx, std::string method, std::string_view path, std::string body,
                        std::string_view type, bool slow) const {
    net::ClientRequest req = request(std::move(method), path, slow);
    if (!type.empty()) {
      req.header.Set("Content-Type", std::string(type));
      req.body = std::move(body);
    }
    std::string answer;
    // The sink writes into `answer`, a local, so `answer` has to live until the call returns. The
    // body is therefore read from there and not from `resp->body`.
    req.on_body = remote::CappedBody(answer, kJSONLimit);
    auto resp = http_.Do(ctx, req);
    if (!resp) return Fail(resp.error());
    if (resp->status < 200 || resp->status > 299) return Fail(Error(Refusal(resp->status, answer)));
    // A success without a body, such as a 204, becomes a null value instead of a parse error.
    // `SendChunk` only looks at success, so it accepts that.
    if (base::TrimSpace(answer).empty()) return base::Json();
    return base::Unmarshal(answer);
  }

  // Fetches bytes that are not JSON, with the slow timeout because a snapshot piece is data.
  // Refusals are worded the same way as in `Do`.
  Result<std::string> Raw(const Context& ctx, std::string_view path) const {
    net::ClientRequest req = request("GET", path, true);
    req.max_body = kPieceLimit;
    auto resp = http_.Do(ctx, req);
    if (!resp) return Fail(resp.error());
    if (resp->status < 200 || resp->status > 299) return Fail(Error(Refusal(resp->status, resp->body)));
    return std::move(resp->body);
  }

  // Turns an answer into a `T` through its `FromJSON` overload, passing on an earlier failure
  // unchanged, so callers can wrap a `Do` directly.
  template <class T>
  Result<T> Decode(const Result<base::Json>& doc) const {
    if (!doc) return Fail(doc.error());
    T out{};
    if (auto r = FromJSON(*doc, out); !r) return Fail(r.error());
    return out;
  }

  Result<std::vector<Device>> Devices(const Context& ctx) const {
    return remote::DevicesIn(Do(ctx, "GET", "/api/nodes", "", "", false));
  }

  Result<std::vector<Folder>> Folders(const Context& ctx, const Device& d) const {
    auto doc = Do(ctx, "GET", proxy(d, "/workspaces"), "", "", false);
    if (!doc) return Fail(doc.error());
    std::vector<Folder> out;
    if (auto r = base::FromJSON(*doc, out); !r) return Fail(r.error());
    return out;
  }

  // Asks the machine to have the folder described in `body`. The slow timeout matters because the
  // answer may come only after a clone has finished.
  Result<Folder> Ensure(const Context& ctx, const Device& d, const base::Json& body) const {
    Folder f;
    auto doc = Do(ctx, "POST", proxy(d, "/workspaces"), base::Marshal(body), "application/json", true);
    if (!doc) return Fail(doc.error());
    if (auto r = FromJSON(*doc, f); !r) return Fail(r.error());
    return f;
  }

  // Reads only what a move needs and tolerates the rest: a missing or malformed `checkpoint`
  // leaves version 0, and missing `agents` leaves the map empty. Both lead to a refusal later in
  // `transfer` rather than an error here.
  Result<Health> HealthOf(const Context& ctx, const Device& d) const {
    auto doc = Do(ctx, "GET", proxy(d, "/healthz?fresh=1"), "", "", false);
    if (!doc) return Fail(doc.error());
    Health h;
    if (const base::Json* cp = doc->find("checkpoint"); cp != nullptr && cp->is_object()) {
      const base::Json& v = (*cp)["version"];
      if (v.is_integer()) h.version = v.as_int();
    }
    if (const base::Json* agents = doc->find("agents"); agents != nullptr && agents->is_object()) {
      for (const auto& [name, v] : agents->items()) {
        Agent a;
        // An entry that does not decode is left out of the map, which `transfer` treats like an
        // agent that is not installed.
        if (FromJSON(v, a)) h.agents[name] = a;
      }
    }
    return h;
  }

  Result<Checkpoint> Export(const Context& ctx, const Device& d, std::string_view ws) const {
    return Decode<Checkpoint>(
        Do(ctx, "POST", proxy(d, "/workspaces/" + net::PathEscape(ws) + "/checkpoint/export"), "", "", true));
  }

  // Announces a snapshot to the target under the name `ws`, before any of its bytes are sent. The
  // answer says whether the pieces are needed at all.
  Result<Checkpoint> Receive(const Context& ctx, const Device& d, std::string_view ws, const Checkpoint& c) const {
    return Decode<Checkpoint>(Do(ctx, "POST", proxy(d, "/workspaces/" + net::PathEscape(ws) + "/checkpoint/receive"),
                                 base::Marshal(toJSON(c)), "application/json", true));
  }

  // One address serves both directions: a GET reads the piece at `offset` from the source, and a
  // PUT stores it on the target. The workspace may differ between the two, while the snapshot id
  // stays the same.
  static std::string piecePath(const Device& d, std::string_view ws, std::string_view id, int64_t offset) {
    return proxy(d, fmt::format("/workspaces/{}/checkpoint/{}?offset={}", net::PathEscape(ws), net::PathEscape(id),
                                offset));
  }

  Result<std::string> Chunk(const Context& ctx, const Device& d, std::string_view ws, std::string_view id,
                            int64_t offset) const {
    return Raw(ctx, piecePath(d, ws, id, offset));
  }

  Result<> SendChunk(const Context& ctx, const Device& d, std::string_view ws, std::string_view id, int64_t offset,
                     std::string bytes) const {
    auto r = Do(ctx, "PUT", piecePath(d, ws, id, offset), std::move(bytes), "application/octet-stream", true);
    if (!r) return Fail(r.error());
    return {};
  }

  Result<Checkpoint> Restore(const Context& ctx, const Device& d, std::string_view ws, std::string_view id) const {
    return Decode<Checkpoint>(Do(
        ctx, "POST", proxy(d, "/workspaces/" + net::PathEscape(ws) + "/checkpoint/" + net::PathEscape(id) + "/restore"),
        "", "", true));
  }

  // The projects of every machine that can take work, sorted by project
  // and machine name, and the names of those that did not say.
  std::pair<std::vector<Placed>, std::vector<std::string>> Everywhere(const Context& ctx,
                                                                      const std::vector<Device>& machines) const {
    std::vector<Placed> placed;
    std::vector<std::string> silent;
    for (const Device& d : machines) {
      // Machines that cannot take work are skipped without being reported. `silent` holds only
      // those that should have answered and did not.
      if (!unreachable(d).empty()) continue;
      auto folders = Folders(ctx, d);
      if (!folders) {
        // One failing machine does not spoil the list: its name is kept for `named`, and the loop
        // goes on with the next.
        silent.push_back(d.Name);
        continue;
      }
      for (Folder& f : *folders) placed.push_back(Placed{.machine = d, .folder = std::move(f)});
    }
    std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
      if (a.folder.ID != b.folder.ID) return a.folder.ID < b.folder.ID;
      return a.machine.Name < b.machine.Name;
    });
    return {std::move(placed), std::move(silent)};
  }

 private:
  // Every request gets the bearer token and its time limit here, so a new call should be built
  // through this method too.
  net::ClientRequest request(std::string method, std::string_view path, bool slow) const {
    net::ClientRequest req;
    req.method = std::move(method);
    req.url = base_ + std::string(path);
    req.header.Set("Authorization", "Bearer " + token_);
    req.timeout = slow ? kSlow : kQuick;
    return req;
  }

  std::string base_;
  std::string token_;
  net::Client http_{};
};

// Says which machines are missing from the list, so that an incomplete answer is not taken for a
// complete one. Prints nothing when all of them answered.
void named(std::ostream& out, const std::vector<std::string>& silent) {
  if (silent.empty()) return;
  out << term::Visible(
      fmt::format("\nNot counted, these machines said nothing about their projects: {}\n", base::Join(silent, ", ")));
}

int list(const Context& ctx, const Client& cp, std::ostream& out, std::ostream& err) {
  auto machines = cp.Devices(ctx);
  if (!machines) return remote::SayError(err, "project", machines.error());
  // An empty list is a normal result with code 0; only a failure to get the machines themselves is
  // an error.
  auto [placed, silent] = cp.Everywhere(ctx, *machines);
  if (placed.empty()) {
    out << "No project is open on any of your machines.\n`qvl project put <machine> <git-url>` puts one there.\n";
    named(out, silent);
    return 0;
  }
  // Cells are separated by tabs and rows by newlines, and `Columns` aligns them, so the header and
  // each row need the same four cells.
  std::string rows = "PROJECT\tMACHINE\tBRANCH\tSTATE\n";
  for (const Placed& p : placed) {
    rows += fmt::format("{}\t{}\t{}\t{}\n", p.folder.ID, p.machine.Name, dash(p.folder.Branch),
                        p.folder.Dirty ? "uncommitted" : "clean");
  }
  out << remote::Columns(rows);
  named(out, silent);
  out << "\n`qvl project move <project> --to <machine>` moves one, with its conversations.\n";
  return 0;
}

// Recognises the phrases git prints when it has no usable credentials, so that `put` can add
// advice on how to give the machine access. Other clone failures show only their own message.
bool gitAccessMissing(std::string_view text) {
  return base::Contains(text, "could not read Username") || base::Contains(text, "Authentication failed") ||
         base::Contains(text, "terminal prompts disabled");
}

// Parses its words, checks the machine, then asks it to clone or create the project. Mistakes in
// the words return 2 before any request is made; refusals by a machine or the control plane return
// 1.
int put(const Context& ctx, const Client& cp, const std::vector<std::string>& args, std::ostream& out,
        std::ostream& err) {
  std::string as, ref;
  bool has_ref = false, empty = false;
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A value flag matches only when a word follows it. As the last word, `--as` falls through to
    // the unknown flag refusal below.
    if ((a == "--as" || a == "--ref") && i + 1 < args.size()) {
      (a == "--as" ? as : ref) = args[++i];
      // Remembers that `--ref` was given at all, so the request can leave the field out when it
      // was not.
      has_ref = has_ref || a == "--ref";
    } else if (a == "--empty") {
      // A plain switch that takes no value: in `--empty scratch` the name lands in `words` as the
      // second word, just where an address would be.
      empty = true;
    } else if (base::HasPrefix(a, "-")) {
      err << fmt::format("project put: unknown flag {}\n", base::Quote(a));
      return 2;
    } else if (words.size() < 2) {
      words.push_back(a);
    } else {
      err << fmt::format("project put: unexpected argument {}\n", base::Quote(a));
      return 2;
    }
  }
  if (words.size() < 2) {
    err << "project put: name the machine and what to put there\n"
           "  qvl project put kestrel https://github.com/you/app.git\n"
           "  qvl project put kestrel --empty scratch\n";
    return 2;
  }
  auto machines = cp.Devices(ctx);
  Result<Device> machine = remote::PickFrom(machines, words[0]);
  if (!machine) return remote::SayError(err, "project", machine.error());
  // Checked before the request so that a sleeping machine gives a clear reason at once instead of
  // a failed or slow call.
  if (const std::string why = unreachable(*machine); !why.empty()) {
    err << term::Visible(fmt::format("project: {} {}\n", machine->Name, why));
    return 1;
  }
  const std::string name = !as.empty() ? as : NameOf(words[1]);
  base::Json::Object body{{"id", base::Json(name)}};
  if (empty) {
    body.emplace_back("create", base::Json(true));
  } else {
    body.emplace_back("gitUrl", base::Json(words[1]));
    if (has_ref) body.emplace_back("ref", base::Json(ref));
  }
  out << term::Visible(
      fmt::format("Putting {} on {}… a clone of a large repository takes minutes.\n", name, machine->Name));
  // The next call may block for minutes, so the notice has to be on the screen before it starts.
  out.flush();
  auto folder = cp.Ensure(ctx, *machine, base::Json(std::move(body)));
  if (!folder) {
    // git's own words may repeat an address with a credential in it.
    err << term::Visible(fmt::format("project: {} could not take it: {}\n", machine->Name,
                                     secretmask::Mask(folder.error().Message()).text));
    if (gitAccessMissing(folder.error().Message())) {
      err << term::Visible(
          fmt::format("\nThat machine has no git access of its own yet. Give it one, then run this again:\n"
                      "  · in the IDE, with {} as the compute: Git access → add your account;\n"
                      "  · or put an SSH key on the machine and use the ssh:// address instead.\n"
                      "The credential stays on that machine; it never travels through us.\n",
                      machine->Name));
    }
    return 1;
  }
  // Uses the id and branch from the machine's answer, not the name that was asked for, so the hint
  // below names the folder that exists there.
  out << term::Visible(fmt::format("{} is on {} now (branch {}).\n", folder->ID, machine->Name, dash(folder->Branch)));
  out << term::Visible(
      fmt::format("`qvl on {} --in {}` opens a shell in it.\n", base::Quote(machine->Name), folder->ID));
  return 0;
}

// Finds a folder on one machine by name, ignoring case. No match and several matches are both
// errors, and the second lists the candidates.
Result<Folder> pickFolder(const std::vector<Folder>& folders, std::string_view query, std::string_view machine) {
  const std::string want = base::ToLower(query);
  // A whole match wins before parts are tried. Without this pass, `app` could not be chosen on a
  // machine that also has `app-old`, because both contain it.
  for (const Folder& f : folders) {
    if (base::ToLower(f.ID) == want) return f;
  }
  std::vector<const Folder*> hits;
  // Pointers into `folders` are enough here, since the vector outlives them and is not changed.
  for (const Folder& f : folders) {
    if (base::Contains(base::ToLower(f.ID), want)) hits.push_back(&f);
  }
  if (hits.size() == 1) return *hits[0];
  if (hits.empty()) return Fail(Error(fmt::format("{} has no project called {}", machine, base::Quote(query))));
  std::vector<std::string> ids;
  for (const Folder* f : hits) ids.push_back(f->ID);
  return Fail(
      Error(fmt::format("{} matches {} on {} — say which one", base::Quote(query), base::Join(ids, ", "), machine)));
}

// Finds the project to move. With `from`, only that machine is asked and its failure is an error;
// without it, every machine that can take work is searched.
Result<Placed> locate(const Context& ctx, const Client& cp, const std::vector<Device>& machines,
                      std::string_view query, std::string_view from) {
  if (!from.empty()) {
    auto machine = remote::Pick(machines, from);
    if (!machine) return Fail(machine.error());
    auto folders = cp.Folders(ctx, *machine);
    if (!folders) return Fail(Wrap(folders.error(), fmt::format("{} did not list its projects", machine->Name)));
    auto folder = pickFolder(*folders, query, machine->Name);
    if (!folder) return Fail(folder.error());
    return Placed{.machine = *machine, .folder = std::move(*folder)};
  }
  // Only the projects are kept from the pair, so a machine that did not answer simply does not
  // take part in the search.
  auto placed = cp.Everywhere(ctx, machines).first;
  for (const Placed& p : placed) {
    // This comparison respects case, unlike the one in `pickFolder`. Typing `App` for `app` is
    // left to the search by part below.
    if (p.folder.ID == query) return p;
  }
  const std::string want = base::ToLower(query);
  std::vector<const Placed*> hits;
  for (const Placed& p : placed) {
    if (base::Contains(base::ToLower(p.folder.ID), want)) hits.push_back(&p);
  }
  if (hits.size() == 1) return *hits[0];
  if (hits.empty()) {
    return Fail(Error(
        fmt::format("no project called {} on any machine of yours; `qvl project` lists them", base::Quote(query))));
  }
  std::vector<std::string> where;
  // Each candidate is shown with its machine, because the ids alone may be equal and the answer is
  // to add `--from`.
  for (const Placed* p : hits) where.push_back(p->folder.ID + " on " + p->machine.Name);
  return Fail(Error(
      fmt::format("{} matches {} — say which with --from <machine>", base::Quote(query), base::Join(where, ", "))));
}

// Copies one project between two machines and returns the target's record of it. Nothing here
// removes the source. The checks come in order of cost: the target's health first, then the
// export, then the announcement, and only then the data.
Result<Checkpoint> transfer(const Context& ctx, const Client& cp, std::string_view name, std::ostream& out,
                            const Device& from, const Device& to) {
  auto health = cp.HealthOf(ctx, to);
  if (!health) return Fail(Wrap(health.error(), fmt::format("{} did not answer", to.Name)));
  // Tested before the export, which can take minutes and would be wasted on a target that cannot
  // receive it.
  if (health->version != 1) {
    return Fail(Error(fmt::format("{} runs a runner that cannot take a transfer yet: update it first", to.Name)));
  }
  out << "Preparing the snapshot… ";
  out.flush();
  auto exported = cp.Export(ctx, from, name);
  if (!exported) return Fail(Wrap(exported.error(), fmt::format("{} could not prepare the snapshot", from.Name)));
  out << fmt::format("{}, {} conversation(s).\n", Size(exported->size), exported->manifest.sessions.size());
  // The conversations are known only after the export, so this check cannot come earlier. It still
  // runs before the receive, so a target without a signed-in agent has been sent nothing. A
  // project without conversations passes with no agent at all.
  for (const Session& s : exported->manifest.sessions) {
    auto it = health->agents.find(s.agent);
    if (it == health->agents.end() || !it->second.installed || !it->second.authenticated) {
      return Fail(Error(fmt::format(
          "sign in to {} on {} first: the conversations of this project would arrive there with nobody to continue "
          "them",
          s.agent, to.Name)));
    }
  }
  // The name on the target, which may change below. Reads from the source keep using `name`, and
  // everything sent to the target uses `landing`.
  std::string landing(name);
  auto received = cp.Receive(ctx, to, landing, *exported);
  if (!received) {
    // The snapshot id makes the second name distinct: for an id of `c1` the project lands as
    // `handoff-c1`. There is one retry, and if it fails too, its error is the one reported.
    const std::string other = "handoff-" + exported->id;
    out << term::Visible(fmt::format("{} already has a {}, so this one lands as {}.\n", to.Name, name, other));
    landing = other;
    received = cp.Receive(ctx, to, landing, *exported);
    if (!received) return Fail(Wrap(received.error(), fmt::format("{} would not take the snapshot", to.Name)));
  }
  // The target already has this snapshot, so reading and sending it again would change nothing.
  if (received->restored) {
    out << "It was already there, whole and verified.\n";
    return *received;
  }
  const int64_t size = exported->size;
  // A snapshot of 2.5 MiB takes three rounds, at offsets 0, 1048576 and 2097152, and the progress
  // reads 40%, 80% and 100%. With a size of 0 the loop is skipped and the restore follows
  // directly, so the division below never sees zero.
  for (int64_t offset = 0; offset < size; offset += kPiece) {
    // The last piece is whatever remains: 524288 bytes in the example above.
    const int64_t want = std::min(kPiece, size - offset);
    auto piece = cp.Chunk(ctx, from, name, exported->id, offset);
    if (!piece) return Fail(Wrap(piece.error(), fmt::format("reading the snapshot at {}", offset)));
    // A short or long piece would shift or leave a hole in the data after it, because the offsets
    // advance by a fixed step. It is refused before it is sent.
    if (static_cast<int64_t>(piece->size()) != want) {
      return Fail(Error(fmt::format("incomplete chunk at {} ({} of {} bytes): run the move again", offset,
                                    piece->size(), want)));
    }
    if (auto r = cp.SendChunk(ctx, to, landing, exported->id, offset, std::move(*piece)); !r) {
      return Fail(Wrap(r.error(), fmt::format("sending the snapshot at {}", offset)));
    }
    const double pct = static_cast<double>(offset + want) / static_cast<double>(size) * 100.0;
    // The carriage return redraws the same line, which is why a newline is printed after the loop.
    out << fmt::format("\r  {}%", static_cast<int64_t>(pct));
    out.flush();
  }
  out << "\n";
  // Restoring is a separate request once all pieces are sent. If it fails, the error says that the
  // data did arrive, which tells it apart from a broken transfer.
  auto restored = cp.Restore(ctx, to, landing, exported->id);
  if (!restored) {
    return Fail(Wrap(restored.error(), fmt::format("{} received it but could not restore it", to.Name)));
  }
  return *restored;
}

// Parses its words, applies the zone rule, resolves target and source, then runs `transfer`. The
// flags may stand before or after the project's name.
int move(const Context& ctx, const Client& cp, const std::vector<std::string>& args, std::ostream& out,
         std::ostream& err) {
  std::string to, from, name;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if ((a == "--to" || a == "--from") && i + 1 < args.size()) {
      (a == "--to" ? to : from) = args[++i];
    } else if (base::HasPrefix(a, "-")) {
      err << fmt::format("project move: unknown flag {}\n", base::Quote(a));
      return 2;
    } else if (name.empty()) {
      name = a;
    } else {
      err << fmt::format("project move: unexpected argument {}\n", base::Quote(a));
      return 2;
    }
  }
  if (name.empty() || to.empty()) {
    err << "project move: name the project and where it goes\n  qvl project move monorepo --to kestrel\n";
    return 2;
  }
  // The zone judged is that of the folder the command is run in. If its path cannot be resolved,
  // `/` is used. This comes before any request, so a refusal here contacts no machine.
  const std::string zone = zones::For(base::Abs(".").value_or("/"));
  if (egress::Judge(egress::kCode, zone, zones::Mode()) != egress::kAllow) {
    err << fmt::format(
        "project: this folder is in the {} zone, and a project is content: it does not leave a work machine (`qvl "
        "machine zone` shows the zones)\n",
        zone);
    return 1;
  }
  auto machines = cp.Devices(ctx);
  // The list itself is not checked separately: `*machines` further down relies on this pick
  // failing when the list could not be fetched.
  Result<Device> target = remote::PickFrom(machines, to);
  if (!target) return remote::SayError(err, "project", target.error());
  if (const std::string why = unreachable(*target); !why.empty()) {
    err << term::Visible(fmt::format("project: {} {}\n", target->Name, why));
    return 1;
  }
  auto source = locate(ctx, cp, *machines, name, from);
  if (!source) return remote::SayError(err, "project", source.error());
  // Compares ids, since two machines may share a name. Exporting and receiving on the same machine
  // would only make a second copy beside the first.
  if (source->machine.ID == target->ID) {
    err << term::Visible(fmt::format("project: {} is already on {}\n", source->folder.ID, target->Name));
    return 1;
  }
  out << term::Visible(
      fmt::format("Moving {} from {} to {}.\n", source->folder.ID, source->machine.Name, target->Name));
  // Passes the id that `locate` found, not the word that was typed, which may be only part of it.
  auto done = transfer(ctx, cp, source->folder.ID, out, source->machine, *target);
  if (!done) {
    out.flush();
    return remote::SayError(err, "project", done.error());
  }
  // `workspace` comes from the target's answer, so the message and the command below show the name
  // it landed under, even when that is the `handoff-` one.
  out << term::Visible(fmt::format("\nDone. {} is on {} as {}, with {} conversation(s).\n", source->folder.ID,
                                   target->Name, done->workspace, done->manifest.sessions.size()));
  out << term::Visible(
      fmt::format("The copy on {} stays where it was, so coming back costs nothing.\n", source->machine.Name));
  out << term::Visible(
      fmt::format("`qvl on {} --in {}` opens a shell there.\n", base::Quote(target->Name), done->workspace));
  return 0;
}

}  // namespace

std::string NameOf(std::string_view address) {
  std::string_view s = base::TrimSpaceView(address);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  // Has to follow the removal of slashes, or the suffix in `app.git/` would not be seen.
  if (s.size() > 3 && base::HasSuffix(s, ".git")) s.remove_suffix(4);
  // The colon counts as a separator for the short ssh form, where `host:app.git` has no slash and
  // gives `app`. When nothing follows the separator, as in `x/.git`, the fallback name applies.
  if (const size_t cut = s.find_last_of("/:"); cut != std::string_view::npos) s = s.substr(cut + 1);
  return s.empty() ? "project" : std::string(s);
}

// Sizes in KiB are cut down to whole numbers while MiB keep one decimal: 1536 gives `1 KiB`,
// 1048575 gives `1023 KiB` and 1572864 gives `1.5 MiB`.
std::string Size(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} bytes", bytes);
  if (bytes < kPiece) return fmt::format("{} KiB", bytes / 1024);
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / static_cast<double>(kPiece));
}

// Turns a failed answer into one line for the person. A JSON object with a non-blank `message`
// gives that message alone, without the status; anything else gives the status and the start of
// the body. The body may be any bytes, so a failed parse just leads to the second form.
std::string Refusal(int status, std::string_view body) {
  // The answer is shown to the person, and a proxy or the far machine may
  // echo a header or a command line back: its secrets are hidden.
  if (auto doc = base::Unmarshal(body); doc && doc->is_object()) {
    if (const base::Json* m = doc->find("message"); m != nullptr && m->is_string()) {
      if (!base::TrimSpace(m->as_string()).empty()) return secretmask::Mask(m->as_string()).text;
    }
  }
  // Masked whole before the cut: a token that runs past it would leave a
  // head too short for the mask to know it.
  const std::string masked = secretmask::Mask(base::TrimSpace(body)).text;
  // The limit of 300 bytes keeps a whole error page from a proxy off the screen. It applies only
  // to this form; a `message` is shown in full.
  const std::string text(base::TruncateBytes(masked, 300));
  if (text.empty()) return fmt::format("HTTP {} with no explanation", status);
  return fmt::format("HTTP {}: {}", status, text);
}

// Handles help before anything else, so the usage text can be read without a token. Every other
// word needs one, even a word that turns out to be unknown.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help" || args[0] == "help")) {
    out << kUsage;
    return 0;
  }
  auto token = remote::Token("qvl on");
  if (!token) return remote::SayError(err, "project", token.error());
  const Context ctx = SignalContext();
  const Client cp(remote::ControlBase(), std::move(*token));
  // Drops the verb, so `put` and `move` see only their own words. The empty case is kept apart
  // because `begin() + 1` would step past the end.
  const std::vector<std::string> rest = args.empty() ? args : std::vector<std::string>(args.begin() + 1, args.end());
  // No words at all means the same as `list`.
  if (args.empty() || args[0] == "list") return list(ctx, cp, out, err);
  if (args[0] == "put") return put(ctx, cp, rest, out, err);
  if (args[0] == "move") return move(ctx, cp, rest, out, err);
  err << fmt::format("project: {} is not something this verb does\n\n", base::Quote(args[0])) << kUsage;
  return 2;
}

}  // namespace qvl::project
