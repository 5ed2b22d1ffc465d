#include "runner/internal/forge/forgehttp/remote_routes.hpp"

#include "platform/base/json.hpp"
#include "platform/base/portable_name.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/forge/forge/accounts.hpp"
#include "runner/internal/git/gitops/sync.hpp"
#include "runner/internal/git/gitrepo/lookups.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"

namespace qvl::forgehttp {

namespace {

using base::Json;
using namespace std::chrono_literals;

constexpr base::Duration kRemoteCommand = 30s;
constexpr base::Duration kCheckCommand = 60s;

using runnerkit::Refuse;

// The body of a remote change: three texts, each absent or a string.
struct RemoteChange {
  std::string protocol;
  std::string user;
  std::string url;
};

// The change, or nothing when the body is not one; `answered` when the body
// went past the decoder's limit and that has been answered 413.
std::optional<RemoteChange> decodeChange(net::ResponseWriter& w, net::Request& r, bool& answered) {
  auto body = runnerkit::DecodeJSONValue(r);
  answered = runnerkit::WriteTooLarge(w, body);
  if (!body || !body->is_object()) return std::nullopt;
  RemoteChange c;
  for (auto [key, dest] : {std::pair{"protocol", &c.protocol}, {"user", &c.user}, {"url", &c.url}}) {
    const Json* v = base::Field(*body, key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return std::nullopt;
    *dest = v->as_string();
  }
  return c;
}

bool hasAny(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

// The address without one trailing ".git", for comparing two spellings of
// one remote.
std::string_view withoutGit(std::string_view s) { return base::TrimSuffix(s, ".git"); }

}  // namespace

bool plainLogin(std::string_view user) {
  if (user.empty() || user.size() > kMaxLoginLength || user.front() == '-') return false;
  return base::AllPortableNameBytes(user);
}

RemoteCheck checkRemote(const Context& ctx, std::string_view dir, std::string_view remote) {
  gitrun::Text t = gitrun::gitCombined(ctx, dir, kCheckCommand, {"ls-remote", "--heads", std::string(remote)});
  if (t) return RemoteCheck{.code = "", .output = gitrun::shownText(t.text)};
  // Classified as git wrote it, shown masked.
  const std::string said = t.text.empty() ? t.error->Message() : t.text;
  return RemoteCheck{.code = gitops::remoteFailure(said), .output = gitrun::shownText(said)};
}

RemoteHandlers::RemoteHandlers(WorkspaceDirFn ws_dir, std::shared_ptr<forge::AccountStore> accounts)
    : ws_dir_(std::move(ws_dir)), accounts_(std::move(accounts)) {}

forge::RemoteInfo RemoteHandlers::withAccount(const Context& ctx, forge::RemoteInfo info) const {
  if (!accounts_) return info;
  if (auto choice = accounts_->accountFor(ctx, nullptr, info)) {
    info.Account = std::make_shared<const forge::GitHubAccount>(std::move(choice->account));
    info.AccountSource = std::move(choice->source);
  }
  return info;
}

void RemoteHandlers::handleGitRemote(net::ResponseWriter& w, net::Request& r) const {
  auto dir = ws_dir_(w, r);
  if (!dir) return;
  const forge::RemoteInfo info = withAccount(r.Context(), forge::remoteInfoOf(r.Context(), *dir));
  (void)runnerkit::WriteJSONValue(w, 200, forge::ToJSON(info));
}

void RemoteHandlers::handleGitRemoteProtocol(net::ResponseWriter& w, net::Request& r) const {
  auto dir = ws_dir_(w, r);
  if (!dir) return;
  bool answered = false;
  auto change = decodeChange(w, r, answered);
  if (answered) return;
  if (!change) {
    Refuse(w, 400, "bad_request", "invalid JSON body");
    return;
  }
  if (const std::string url = base::TrimSpace(change->url); !url.empty()) {
    addOrigin(w, r, *dir, url);
    return;
  }
  if (change->protocol != "https" && change->protocol != "ssh") {
    Refuse(w, 400, "bad_request", "protocol must be https or ssh");
    return;
  }
  const std::string& user = change->user;
  if (hasAny(user, std::string_view("\n\r\0", 3))) {
    Refuse(w, 400, "bad_request", "must be a single line");
    return;
  }
  // The login goes into the address itself: anything but a plain login
  // ("ann@evil.example", "x:pw", "a/b") would change which host, port or
  // path git talks to, or put a password into the configuration.
  if (!user.empty() && !plainLogin(user)) {
    Refuse(w, 400, "bad_request",
         "user must be a plain login: letters, digits, '-', '_' and '.', not starting with '-', at most " +
             std::to_string(kMaxLoginLength) + " characters");
    return;
  }
  const forge::RemoteInfo info = forge::remoteInfoOf(r.Context(), *dir);
  if (info.Name.empty()) {
    Refuse(w, 409, "no_remote", "This repo has no remote to switch.");
    return;
  }
  if (info.Host.empty() || info.Path.empty()) {
    Refuse(w, 409, "unsupported_remote", "Cannot rewrite " + info.URL + " \u2014 set the URL by hand.");
    return;
  }
  std::string address;
  if (change->protocol == "ssh") {
    const std::string login = user.empty() ? std::string("git") : user;
    // The short login@host:path form ends the host at its first ':', so a
    // host that carries a port (kept from an https address) would turn the
    // port into the start of the path; only the ssh:// form can say it.
    if (info.Host.find(':') != std::string::npos) {
      address = "ssh://" + login + "@" + info.Host + "/" + info.Path + ".git";
    } else {
      address = login + "@" + info.Host + ":" + info.Path + ".git";
    }
  } else if (user.empty() || user == "git") {
    address = "https://" + info.Host + "/" + info.Path + ".git";
  } else {
    address = "https://" + user + "@" + info.Host + "/" + info.Path + ".git";
  }
  gitrun::Text set = gitrun::gitOut(r.Context(), *dir, kRemoteCommand, {"remote", "set-url", info.Name, address});
  if (!set) {
    Refuse(w, 500, "git_failed", set.error->Message());
    return;
  }
  (void)runnerkit::WriteJSONValue(w, 200, forge::ToJSON(forge::remoteInfoOf(r.Context(), *dir)));
}

void RemoteHandlers::addOrigin(net::ResponseWriter& w, net::Request& r, const std::string& dir,
                               const std::string& address) const {
  const forge::ParsedRemote p = forge::parseRemoteURL(address);
  // The login of an ssh address is written into the configuration as it
  // stands, so it passes the same rule as a switched one; a host that
  // begins with "-" would reach ssh as an option.
  const bool accepted = forge::ownerRepoOf(p.path).has_value() && !p.host.empty() && p.host.front() != '-' &&
                        (p.protocol == "https" ? p.user.empty()
                                               : p.protocol == "ssh" && (p.user.empty() || plainLogin(p.user))) &&
                        !hasAny(address, std::string_view(" \n\r\0", 4));
  if (!accepted) {
    Refuse(w, 400, "bad_url", "Send an https or ssh address of owner/name, without a login.");
    return;
  }
  const forge::RemoteInfo current = forge::remoteInfoOf(r.Context(), dir);
  if (!current.Name.empty()) {
    if (withoutGit(current.URL) == withoutGit(address)) {
      (void)runnerkit::WriteJSONValue(w, 200, forge::ToJSON(current));
    } else {
      Refuse(w, 409, "has_remote", "This repo already has a remote.");
    }
    return;
  }
  gitrun::Text add = gitrun::gitOut(r.Context(), dir, kRemoteCommand, {"remote", "add", "--", "origin", address});
  if (!add) {
    Refuse(w, 500, "git_failed", "The remote could not be added.");
    return;
  }
  (void)runnerkit::WriteJSONValue(w, 200, forge::ToJSON(forge::remoteInfoOf(r.Context(), dir)));
}

void RemoteHandlers::handleGitRemoteCheck(net::ResponseWriter& w, net::Request& r) const {
  auto dir = ws_dir_(w, r);
  if (!dir) return;
  Json j = Json::object();
  const std::string remote = gitrepo::defaultRemote(r.Context(), *dir);
  if (remote.empty()) {
    j["ok"] = false;
    j["code"] = "no_remote";
    j["output"] = "This repo has no remote.";
  } else {
    RemoteCheck c = checkRemote(r.Context(), *dir, remote);
    j["ok"] = c.code.empty();
    j["code"] = std::move(c.code);
    j["output"] = std::move(c.output);
  }
  (void)runnerkit::WriteJSONValue(w, 200, j);
}

void RemoteHandlers::handleGitSSHKey(net::ResponseWriter& w, net::Request& r) const {
  // The key belongs to the person, not to the repository: the folder is
  // only resolved, so that an unknown workspace is still refused.
  auto dir = ws_dir_(w, r);
  if (!dir) return;
  auto made = forge::generateSSHKey(r.Context());
  if (runnerkit::WriteFailed(w, made, 500, "ssh_failed")) return;
  Json j = Json::object();
  j["key"] = forge::ToJSON(made->key);
  j["created"] = made->created;
  (void)runnerkit::WriteJSONValue(w, 200, j);
}

}  // namespace qvl::forgehttp
