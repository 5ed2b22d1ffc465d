#include "runner/internal/forge/forge/hubauth.hpp"

#include <map>
#include <mutex>

#include "platform/base/crypto.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/forge/forge/access.hpp"
#include "runner/internal/forge/forge/accounts.hpp"
#include "runner/internal/forge/forge/detect.hpp"
#include "runner/internal/forge/forge/pulls.hpp"
#include "runner/internal/forge/forge/remote.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"

namespace qvl::forge {

namespace {

constexpr auto kAmbientLimit = std::chrono::seconds(30);
constexpr auto kLoginLife = std::chrono::minutes(10);
// A token is a line; anything much longer is not one.
constexpr size_t kTokenOutputLimit = 64 * 1024;

struct cachedLogin {
  std::string login;
  std::chrono::system_clock::time_point at;
};

struct loginMemory {
  std::mutex mu;
  std::map<std::string, cachedLogin> entries;
  LoginClock clock;
};

loginMemory& memory() {
  static auto* m = new loginMemory();
  return *m;
}

std::chrono::system_clock::time_point now() {
  LoginClock clock;
  {
    std::lock_guard lock(memory().mu);
    clock = memory().clock;
  }
  return clock ? clock() : std::chrono::system_clock::now();
}

}  // namespace

std::string ghAuthToken(const Context& ctx, std::string_view host) {
  if (host.empty()) return {};
  auto gh = proc::LookPath("gh");
  if (!gh) return {};
  proc::Command cmd;
  cmd.argv = {*gh, "auth", "token", "--hostname", std::string(host)};
  std::vector<std::string> env = proc::ChildEnv();
  env.emplace_back("GH_PROMPT_DISABLED=1");
  env.emplace_back("GH_NO_UPDATE_NOTIFIER=1");
  cmd.env = std::move(env);
  cmd.timeout = kAmbientLimit;
  cmd.max_output = kTokenOutputLimit;
  auto out = proc::Run(ctx, cmd);
  if (!out || out->exit_code != 0 || out->timed_out || out->canceled || out->truncated) return {};
  return base::TrimSpace(out->out);
}

std::string gitCredentialToken(const Context& ctx, std::string_view dir, std::string_view host) {
  if (host.empty()) return {};
  // The host comes from the remote's address: a line break in it would add
  // a line of its own to the credential git is asked about.
  if (host.find_first_of("\n\r") != std::string_view::npos || host.find('\0') != std::string_view::npos) return {};
  const std::string input = "protocol=https\nhost=" + std::string(host) + "\n\n";
  auto run = gitrun::gitExecInput(ctx, dir, kAmbientLimit, {}, {"credential", "fill"}, input);
  if (!run) return {};
  for (const std::string& line : base::Split(run.out, "\n")) {
    if (base::HasPrefix(line, "password=")) return base::TrimSpace(std::string_view(line).substr(9));
  }
  return {};
}

std::pair<std::string, std::string> ambientTokenOf(const Context& ctx, std::string_view dir, std::string_view host) {
  if (std::string t = ghAuthToken(ctx, host); !t.empty()) return {std::move(t), "gh"};
  if (std::string t = gitCredentialToken(ctx, dir, host); !t.empty()) return {std::move(t), "git"};
  return {};
}

std::string tokenDigest(std::string_view token) { return base::Sha256Hex(token).substr(0, 16); }

void setLoginClock(LoginClock clock) {
  std::lock_guard lock(memory().mu);
  memory().clock = std::move(clock);
}

Result<std::string> loginForToken(const Context& ctx, std::string_view api, std::string_view kind,
                                  std::string_view token) {
  const std::string key = std::string(kind) + "@" + std::string(api) + ":" + tokenDigest(token);
  const auto t = now();
  {
    std::lock_guard lock(memory().mu);
    auto it = memory().entries.find(key);
    if (it != memory().entries.end() && t - it->second.at < kLoginLife) return it->second.login;
  }
  auto who = identityOn(ctx, api, kind, token);
  if (!who) return Fail(who.error());
  const auto learnt = now();
  std::lock_guard lock(memory().mu);
  memory().entries[key] = cachedLogin{.login = who->login, .at = learnt};
  return who->login;
}

constexpr auto kGitHubAuthViewFields = base::JsonFields(
    base::Key("loggedIn", &GitHubAuthView::LoggedIn), base::OmitEmpty("login", &GitHubAuthView::Login),
    base::Key("source", &GitHubAuthView::Source), base::OmitEmpty("host", &GitHubAuthView::Host),
    base::OmitEmpty("repo", &GitHubAuthView::Repo), base::OmitEmpty("reason", &GitHubAuthView::Reason));
base::Json ToJSON(const GitHubAuthView& v) { return base::EncodeFields(v, kGitHubAuthViewFields); }

GitHubAuthView authViewOf(const Context& ctx, AccountStore* store, std::string_view dir) {
  GitHubAuthView view;
  const RemoteInfo info = remoteInfoOf(ctx, dir);
  view.Host = info.Host;
  if (info.Host.empty()) {
    view.Reason = "no_remote";
    return view;
  }
  auto f = forgeFor(ctx, info.Host);
  if (!f) {
    view.Reason = "no_forge";
    return view;
  }
  if (auto pair = ownerRepoOf(info.Path)) view.Repo = pair->first + "/" + pair->second;
  auto pc = prContextSourceOf(ctx, store, dir);
  if (!pc) {
    view.Reason = "no_token";
    return view;
  }
  const std::string api = pc->ctx.api.empty() ? f->api : pc->ctx.api;
  const std::string kind = pc->ctx.api.empty() ? f->kind : pc->ctx.kind;
  view.Source = pc->source;
  auto login = loginForToken(ctx, api, kind, pc->ctx.token);
  if (!login) {
    view.Reason = "bad_token";
    return view;
  }
  view.LoggedIn = true;
  view.Login = *login;
  return view;
}

}  // namespace qvl::forge
