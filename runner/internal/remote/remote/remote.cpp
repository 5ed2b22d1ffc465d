#include "runner/internal/remote/remote/remote.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <ostream>

#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/net/websocket.hpp"
#include "platform/qvlauth/qvlauth.hpp"
#include "platform/term/term.hpp"
#include "runner/internal/foundation/egress/egress.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/foundation/zones/zones.hpp"
#include "runner/internal/models/message/message.hpp"

namespace qvl::remote {
namespace {

const net::Client& sharedClient() {
  static const net::Client c;
  return c;
}

// Sends `req` keeping at most `limit` bytes of the answer: the answer when
// its status is 2xx, else the error `refused` makes of the status and the
// trimmed answer. A refusal is shown to the person, and a proxy or the far
// machine may echo a header or command line back, so its text goes out with
// its secrets hidden.
Result<std::string> sendKept(const net::Client& http, const Context& ctx, net::ClientRequest req, size_t limit,
                             fmt::format_string<int, std::string> refused) {
  std::string body;
  bool cut = false;
  req.on_body = CappedBody(body, limit, &cut);
  auto resp = http.Do(ctx, req);
  if (!resp) return Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    return Fail(Error(fmt::format(refused, int{resp->status}, ShownKept(body, cut))));
  }
  return body;
}

}  // namespace

constexpr auto kFolderFields = base::JsonFields(base::Key("id", &Folder::ID), base::Key("branch", &Folder::Branch),
                                                base::Key("dirty", &Folder::Dirty), base::Key("path", &Folder::Path));
Result<> FromJSON(const base::Json& v, Folder& f) { return base::DecodeFields(v, f, "folder", kFolderFields); }

std::string ControlBase() { return qvlauth::ControlURL(); }

std::function<bool(std::string_view)> CappedBody(std::string& into, size_t limit, bool* cut) {
  return [&into, limit, cut](std::string_view chunk) {
    const size_t room = limit - std::min(limit, into.size());
    into.append(chunk.substr(0, room));
    if (chunk.size() <= room) return true;
    if (cut != nullptr) *cut = true;
    return false;
  };
}

std::string ShownKept(std::string_view kept, bool cut) {
  if (!cut) return secretmask::Mask(base::TrimSpace(kept)).text;
  const size_t space = kept.find_last_of(" \t\r\n");
  const std::string_view whole = space == std::string_view::npos ? std::string_view() : kept.substr(0, space);
  std::string shown = secretmask::Mask(base::TrimSpace(whole)).text;
  return shown.empty() ? "…" : shown + " …";
}

Result<std::vector<Device>> DevicesIn(const Result<base::Json>& doc) {
  if (!doc) return Fail(doc.error());
  std::vector<Device> out;
  base::ObjectMapper m(*doc, "");
  m.Map("devices", out);
  if (auto r = m.Done(); !r) return Fail(r.error());
  return out;
}

Result<std::string> Token(std::string_view sibling) {
  auto cred = qvlauth::ResolveWith({"QUORVEL_LLM_KEY", "ANTHROPIC_API_KEY"}, "", Error(message::ErrNoCredentials));
  if (!cred && !Is(cred.error(), message::ErrNoCredentials)) return Fail(cred.error());
  if (cred && !cred->Bearer.empty()) return cred->Bearer;
  return Fail(Error(fmt::format(
      "no service token: put it in QUORVEL_M2M_TOKEN or in ~/.quorvel/m2m.token (the same token `{}` uses)", sibling)));
}

Client::Client(std::string_view base, std::string token, const net::Client* http)
    : base_(base), token_(std::move(token)), http_(http != nullptr ? http : &sharedClient()) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

net::ClientRequest Client::request(std::string method, std::string_view path) const {
  net::ClientRequest req;
  req.method = std::move(method);
  req.url = base_ + std::string(path);
  req.header.Set("Authorization", "Bearer " + token_);
  req.timeout = kTimeout;
  return req;
}

Result<base::Json> Client::Get(const Context& ctx, std::string_view path) const {
  auto body = sendKept(*http_, ctx, request("GET", path), kAnswerLimit, "the control plane answered HTTP {}: {}");
  if (!body) return Fail(body.error());
  return base::Unmarshal(*body);
}

Result<std::vector<Device>> Client::Devices(const Context& ctx) const { return DevicesIn(Get(ctx, "/api/nodes")); }

std::string Client::Preferred(const Context& ctx) const {
  auto doc = Get(ctx, "/api/nodes/settings");
  if (!doc || !doc->is_object()) return "";
  const base::Json& id = (*doc)["preferredNodeId"];
  return id.is_string() ? id.as_string() : "";
}

Result<> Client::SetPreferred(const Context& ctx, std::string_view id) const {
  net::ClientRequest req = request("PUT", "/api/nodes/settings");
  req.header.Set("Content-Type", "application/json");
  req.body = base::Marshal(base::Json(base::Json::Object{{"preferredNodeId", base::Json(std::string(id))}}));
  auto body = sendKept(*http_, ctx, std::move(req), kSmallAnswer,
                       "the control plane would not remember that choice (HTTP {}): {}");
  if (!body) return Fail(body.error());
  return {};
}

Result<std::vector<Folder>> Client::Folders(const Context& ctx, std::string_view id) const {
  auto wrap = [](const Error& e) { return Wrap(e, "cannot ask that machine for its folders"); };
  auto doc = Get(ctx, "/api/nodes/" + net::PathEscape(id) + "/proxy/workspaces");
  if (!doc) return Fail(wrap(doc.error()));
  std::vector<Folder> out;
  if (auto r = base::FromJSON(*doc, out); !r) return Fail(wrap(r.error()));
  return out;
}

Result<std::string> Client::Exec(const Context& ctx, std::string_view id, std::string_view folder,
                                 std::string_view command) const {
  net::ClientRequest req =
      request("POST", "/api/nodes/" + net::PathEscape(id) + "/proxy/workspaces/" + net::PathEscape(folder) + "/exec");
  req.header.Set("Content-Type", "application/json");
  req.body = base::Marshal(base::Json(base::Json::Object{{"cmd", base::Json(std::string(command))}}));
  return sendKept(*http_, ctx, std::move(req), kExecLimit, "that machine refused the command (HTTP {}): {}");
}

std::string Client::TermURL(std::string_view id, std::string_view folder, std::string_view program) const {
  std::string scheme = "wss";
  std::string_view host = base_;
  if (base::HasPrefix(host, "https://")) {
    host.remove_prefix(8);
  } else if (base::HasPrefix(host, "http://")) {
    scheme = "ws";
    host.remove_prefix(7);
  }
  if (folder.empty()) return fmt::format("{}://{}/api/nodes/{}/proxy/ws", scheme, host, net::PathEscape(id));
  return fmt::format("{}://{}/api/nodes/{}/proxy/workspaces/{}/term?cmd={}", scheme, host, net::PathEscape(id),
                     net::PathEscape(folder), net::QueryEscape(program));
}

Result<std::vector<Device>> Machines(const Context& ctx, std::string_view base, std::string token) {
  return Client(base, std::move(token)).Devices(ctx);
}

Result<Device> Pick(const std::vector<Device>& machines, std::string_view name) {
  for (const Device& d : machines) {
    if (d.ID == name) return d;
  }
  const std::string want = base::ToLower(base::TrimSpace(name));
  std::vector<const Device*> hits;
  for (const Device& d : machines) {
    if (base::Contains(base::ToLower(d.Name), want)) hits.push_back(&d);
  }
  if (hits.size() == 1) return *hits[0];
  std::vector<std::string> names;
  if (!hits.empty()) {
    for (const Device* d : hits) names.push_back(d->Name);
    return Fail(Error(fmt::format("{} matches {} — say which one", base::Quote(name), base::Join(names, ", "))));
  }
  if (machines.empty()) {
    return Fail(Error(fmt::format("no machine called {}, and you have none paired yet", base::Quote(name))));
  }
  for (const Device& d : machines) names.push_back(d.Name);
  return Fail(Error(fmt::format("no machine called {}; yours are: {}", base::Quote(name), base::Join(names, ", "))));
}

Result<Device> PickFrom(const Result<std::vector<Device>>& machines, std::string_view name) {
  if (!machines) return Fail(machines.error());
  return Pick(*machines, name);
}

Result<std::string> PickFolder(const std::vector<Folder>& folders, std::string_view name) {
  for (const Folder& f : folders) {
    if (f.ID == name) return f.ID;
  }
  const std::string want = base::ToLower(name);
  std::vector<std::string> hits;
  for (const Folder& f : folders) {
    if (base::Contains(base::ToLower(f.ID), want)) hits.push_back(f.ID);
  }
  if (hits.size() == 1) return hits[0];
  if (!hits.empty()) {
    return Fail(Error(fmt::format("{} matches {} there — say which one", base::Quote(name), base::Join(hits, ", "))));
  }
  if (folders.empty()) {
    return Fail(
        Error(fmt::format("that machine has no folder called {}, and none open at all", base::Quote(name))));
  }
  std::vector<std::string> ids;
  for (const Folder& f : folders) ids.push_back(f.ID);
  return Fail(Error(fmt::format("no folder called {} there; open ones are: {}", base::Quote(name), base::Join(ids, ", "))));
}

Chosen ChooseFolder(const Context& ctx, const Client& cp, std::string_view name, std::ostream& out,
                    std::ostream& err, const Device& machine) {
  auto folders = cp.Folders(ctx, machine.ID);
  if (!folders) return Chosen{.code = 1, .error = folders.error()};
  if (!name.empty()) {
    auto id = PickFolder(*folders, name);
    if (!id) return Chosen{.code = 1, .error = id.error()};
    return Chosen{.folder = *id};
  }
  if (folders->size() == 1) return Chosen{.folder = (*folders)[0].ID};
  // The machine's name is the control plane's: shown, never acted on.
  if (folders->empty()) {
    out << fmt::format(
        "{} has no folder open; taking its own terminal instead (the program there is the machine's own setting, not "
        "our choice)\n",
        term::Visible(machine.Name));
    return Chosen{};
  }
  err << fmt::format("on: {} has {} folders open, name one with --in:\n", term::Visible(machine.Name),
                     folders->size());
  std::string rows = "FOLDER\tBRANCH\tSTATE\n";
  for (const Folder& f : *folders) {
    rows += fmt::format("{}\t{}\t{}\n", f.ID, base::TrimSpace(f.Branch).empty() ? "–" : f.Branch,
                        f.Dirty ? "uncommitted changes" : "clean");
  }
  err << Columns(rows);
  return Chosen{.code = 2, .error = Error("pick a folder with --in <folder>")};
}

std::string Unreachable(const Device& d) {
  if (d.Status == "pending") return "is waiting for approval: approve it in Settings → Devices first";
  if (d.Status == "revoked") return "is revoked: it takes no work until you pair it again";
  if (!d.Online && d.State == "asleep") return "is asleep: wake it from Devices (or `qvl` on your phone) and try again";
  if (!d.Online) return "is not answering right now";
  return "";
}

std::string Reachable(const Device& d) {
  if (Unreachable(d).empty()) return "yes";
  if (d.State == "asleep") return "asleep";
  if (d.Status == "approved" || d.Status.empty()) return "no";
  return d.Status;
}

int SayError(std::ostream& err, std::string_view command, const Error& e) {
  // The message may carry what the control plane or another machine sent
  // back: its control bytes are shown, never acted on by the terminal.
  err << fmt::format("{}: {}\n", command, term::Visible(e.Message()));
  return 1;
}

int SayUsage(std::ostream& err, std::string_view command, const Error& e, std::string_view usage) {
  err << fmt::format("{}: {}\n\n", command, e.Message()) << usage;
  return 2;
}

int SayHelp(std::ostream& out, std::string_view usage) {
  out << usage;
  return 0;
}

bool PerimeterAllows(bool machine_named, bool remember, std::ostream& err) {
  if (!machine_named || remember) return true;
  const std::string zone = zones::For(base::Abs(".").value_or("/"));
  if (egress::Judge(egress::kCode, zone, zones::Mode()) == egress::kAllow) return true;
  err << fmt::format(
      "on: this folder is in the {} zone, and what you type in a session is content: it does not leave a work "
      "machine (`qvl machine zone` shows the zones, docs/WORK_MACHINE.md says why)\n",
      zone);
  return false;
}

std::string Refusal(const net::DialRefusal* refusal, const Error& e) {
  if (refusal == nullptr || refusal->status == 0) return e.Message();
  // The socket layer keeps at most kRefusalBodyLimit bytes: a body that
  // fills them may have been cut.
  const std::string_view kept = std::string_view(refusal->body).substr(0, net::kRefusalBodyLimit);
  if (base::TrimSpace(kept).empty()) return e.Message();
  return fmt::format("{} (HTTP {})", ShownKept(kept, kept.size() >= net::kRefusalBodyLimit), refusal->status);
}

std::string Columns(std::string_view rows, size_t padding) {
  // The cells are what the control plane and the other machines sent: they
  // are made visible first (tabs and line ends stay), so the widths are
  // those of what the terminal shows.
  std::vector<std::vector<std::string>> lines;
  for (const std::string& line : base::Split(term::Visible(rows), "\n")) lines.push_back(base::Split(line, "\t"));
  if (!lines.empty() && lines.back().size() == 1 && lines.back()[0].empty()) lines.pop_back();
  return base::Columns(lines, padding);
}

}  // namespace qvl::remote
