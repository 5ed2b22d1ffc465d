#include "runner/internal/forge/forge/askpass.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <shared_mutex>

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/server.hpp"
#include "platform/proc/proc.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/git/gitrepo/lookups.hpp"

namespace qvl::forge {

namespace {

using namespace std::chrono_literals;

struct Globals {
  std::shared_mutex mu;
  CredentialResolver resolver;
  ExecutableFinder finder;
};
Globals& globals() {
  static Globals g;
  return g;
}

bool isNetworkCommand(const std::vector<std::string>& args) {
  static const std::set<std::string, std::less<>> kNet = {"push", "pull", "fetch", "clone", "ls-remote"};
  return !args.empty() && kNet.contains(args.front());
}

// The URL between the first and the last single quote of a git prompt.
struct PromptURL {
  std::string scheme;
  std::string host;
  bool has_password = false;
};
std::optional<PromptURL> promptURL(std::string_view prompt) {
  const size_t a = prompt.find('\'');
  const size_t b = prompt.rfind('\'');
  if (a == std::string_view::npos || b == a) return std::nullopt;
  std::string_view url = prompt.substr(a + 1, b - a - 1);
  const size_t scheme_end = url.find("://");
  if (url.empty() || scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  PromptURL u;
  u.scheme = base::ToLower(url.substr(0, scheme_end));
  std::string_view rest = url.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.has_password = authority.substr(0, at).find(':') != std::string_view::npos;
    authority.remove_prefix(at + 1);
  }
  if (authority.empty()) return std::nullopt;
  u.host = std::string(authority);
  return u;
}

bool usableExecutable(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return (st.st_mode & 0111) != 0;
}

Result<std::string> defaultRunnerExecutable() {
  auto self = base::EvalSymlinks("/proc/self/exe");
  std::string path = self ? *self : "";
  if (path.empty()) return Fail(Error("cannot find executable path"));
  if (usableExecutable(path)) return path;
  for (const char* name : {"qvl-runner", "qvl-runner.exe", "qx-runner", "qx-runner.exe"}) {
    const std::string c = base::Join(base::Dir(path), name);
    if (c != path && usableExecutable(c)) return c;
  }
  return Fail(Wrapf(Error(ErrRunnerBinaryGone),
                    "({} is gone \u2014 the app was updated under the running runner). Restart the runner "
                    "(\u2325Space \u2192 Restart runner) and try again: until then git cannot be told the token",
                    path));
}

}  // namespace

struct credentialSession::Impl {
  net::Mux mux;
  std::unique_ptr<net::Server> server;
  safego::Group serving;
  std::once_flag closed;
};

credentialSession::credentialSession(std::string host, std::string login, std::string token)
    : host_(std::move(host)), login_(std::move(login)), token_(std::move(token)), impl_(std::make_unique<Impl>()) {}

credentialSession::~credentialSession() { Close(); }

std::string credentialSession::login() const {
  std::lock_guard lock(mu_);
  return login_;
}

bool credentialSession::answersPrompt(std::string_view prompt) const {
  auto u = promptURL(prompt);
  return u && u->scheme == "https" && !u->has_password && base::EqualFold(u->host, host_);
}

std::vector<std::string> credentialSession::env(std::string_view executable) const {
  return {"GIT_ASKPASS=" + std::string(executable), "QUORVEL_ASKPASS=1", "QUORVEL_ASKPASS_ADDR=http://" + addr_,
          "QUORVEL_ASKPASS_NONCE=" + nonce_};
}

void credentialSession::Close() {
  std::call_once(impl_->closed, [&] {
    if (impl_->server) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 2s);
      if (!impl_->server->Shutdown(ctx)) impl_->server->Close();
      cancel();
      (void)impl_->serving.Wait();
    }
    std::lock_guard lock(mu_);
    // Overwritten before it is dropped, so the token does not linger in
    // freed memory.
    std::fill(token_.begin(), token_.end(), '\0');
    token_.clear();
  });
}

std::pair<std::string, std::string> credentialSession::credential(const Context& ctx) {
  if (lazy_) {
    std::call_once(lazy_once_, [&] {
      auto [fetch_ctx, cancel] = WithTimeout(WithoutCancel(ctx), 8s);
      auto got = lazy_(fetch_ctx);
      cancel();
      if (!got) return;
      std::lock_guard lock(mu_);
      login_ = std::move(got->first);
      token_ = std::move(got->second);
    });
  }
  std::lock_guard lock(mu_);
  return {login_, token_};
}

Result<std::shared_ptr<credentialSession>> startCredentialSession(std::string host, std::string login,
                                                                  std::string token) {
  if (login.empty() || token.empty()) {
    return Fail(Error("credential session needs a login and a token", ErrInvalid));
  }
  std::shared_ptr<credentialSession> s(new credentialSession(std::move(host), std::move(login), std::move(token)));
  return listenCredential(std::move(s));
}

Result<std::shared_ptr<credentialSession>> startLazySession(std::string host, credentialSession::LazyFetch fetch) {
  std::shared_ptr<credentialSession> s(new credentialSession(std::move(host), "", ""));
  s->lazy_ = std::move(fetch);
  return listenCredential(std::move(s));
}

Result<std::shared_ptr<credentialSession>> listenCredential(std::shared_ptr<credentialSession> s) {
  auto ln = net::Listen("127.0.0.1:0");
  if (!ln) return Fail(ln.error());
  s->nonce_ = base::RandomHex(32);
  s->addr_ = "127.0.0.1:" + std::to_string(ln->Port());
  credentialSession* raw = s.get();
  auto handler = [raw](net::ResponseWriter& w, net::Request& r) {
    if (!base::ConstantTimeEqual(r.Query("nonce"), raw->nonce_)) {
      net::Error(w, "forbidden", 403);
      return;
    }
    if (raw->answersPrompt(r.Query("prompt"))) {
      auto [login, token] = raw->credential(r.Context());
      if (!login.empty() && !token.empty()) {
        w.Header().Set("Content-Type", "text/plain; charset=utf-8");
        w.WriteHeader(200);
        if (r.Query("want") == "username") {
          (void)w.Write(login);
        } else {
          raw->served_ = true;
          (void)w.Write(token);
        }
        return;
      }
    }
    net::Error(w, "no credential", 404);
  };
  if (auto h = s->impl_->mux.Handle("/credential", handler); !h) return Fail(h.error());
  net::ServerOptions opts;
  opts.read_header_timeout = 5s;
  s->impl_->server = std::make_unique<net::Server>(s->impl_->mux.AsHandler(), opts);
  net::Server* srv = s->impl_->server.get();
  s->impl_->serving.Go(Context::Background(), "git/credential-session",
                       [srv, l = std::make_shared<net::Listener>(std::move(*ln))](const Context& ctx) -> Result<> {
                         (void)srv->Serve(ctx, std::move(*l));
                         return Ok();
                       });
  return s;
}

void setGitCredentialResolver(CredentialResolver resolver) {
  std::unique_lock lock(globals().mu);
  globals().resolver = std::move(resolver);
}

void setExecutableFinder(ExecutableFinder finder) {
  std::unique_lock lock(globals().mu);
  globals().finder = std::move(finder);
}

Result<std::string> runnerExecutable() {
  ExecutableFinder f;
  {
    std::shared_lock lock(globals().mu);
    f = globals().finder;
  }
  return f ? f() : defaultRunnerExecutable();
}

namespace {

constexpr std::string_view kCloneCredentialKey = "qvl.forge.cloneCredential";

struct cloneCredential {
  std::string host;
  std::string login;
  std::string token;
};

bool plainHTTPS(std::string_view url) { return base::HasPrefix(base::ToLower(base::TrimSpace(url)), "https://"); }

std::optional<cloneCredential> cloneCredentialFrom(const Context& ctx, std::string_view folder,
                                                   const std::vector<std::string>& args) {
  const auto* cred = ctx.Value<cloneCredential>(kCloneCredentialKey);
  if (cred == nullptr || args.empty() || args.front() != "clone") return std::nullopt;
  std::string address;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i].empty() || args[i][0] != '-') {
      address = args[i];
      break;
    }
  }
  if (!plainHTTPS(address)) return std::nullopt;
  const RemoteInfo info = remoteForCommand(ctx, folder, args);
  if (info.Protocol != "https" || !base::EqualFold(info.Host, cred->host) || !info.User.empty()) return std::nullopt;
  return *cred;
}

}  // namespace

Context withCloneCredential(const Context& ctx, std::string_view host, std::string_view login,
                            std::string_view token) {
  const std::string t = base::TrimSpace(token);
  if (t.empty() || host.empty()) return ctx;
  return WithValue(ctx, std::string(kCloneCredentialKey),
                   cloneCredential{.host = base::ToLower(host),
                                   .login = login.empty() ? std::string("x-access-token") : std::string(login),
                                   .token = t});
}

Result<gitrun::Credentials> credentialsForCommandOutcome(const Context& ctx, std::string_view folder,
                                                         const std::vector<std::string>& args) {
  gitrun::Credentials none;
  if (!isNetworkCommand(args)) return none;
  std::shared_ptr<credentialSession> s;
  if (auto clone = cloneCredentialFrom(ctx, folder, args)) {
    auto started = startCredentialSession(clone->host, clone->login, clone->token);
    if (!started) return Fail(started.error());
    s = *started;
  } else {
    CredentialResolver resolver;
    {
      std::shared_lock lock(globals().mu);
      resolver = globals().resolver;
    }
    if (resolver) s = resolver(ctx, folder, args);
  }
  if (!s) return none;
  auto exe = runnerExecutable();
  if (!exe) {
    s->Close();
    return Fail(exe.error());
  }
  gitrun::Credentials c;
  // An empty helper drops every helper configured so far: only the askpass
  // program is asked.
  c.leading_args = {"-c", "credential.helper="};
  // A lazy session knows no login yet: git asks for it, and that first
  // question fetches the credential.
  if (!s->lazy() && !s->host().empty()) {
    c.leading_args.insert(c.leading_args.end(),
                          {"-c", "credential.https://" + s->host() + ".username=" + s->login()});
  }
  c.env = s->env(*exe);
  if (s->outcome) c.outcome = s->outcome;
  c.close = [s] { s->Close(); };
  return c;
}

void installCredentialStep() { gitrun::setGitCredentialStep(credentialsForCommandOutcome); }

RemoteInfo remoteForCommand(const Context& ctx, std::string_view folder, const std::vector<std::string>& args) {
  if (!args.empty() && args.front() == "clone") {
    RemoteInfo info;
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i].empty() || args[i][0] != '-') {
        const ParsedRemote p = parseRemoteURL(args[i]);
        info.URL = gitrepo::redactRemoteURL(args[i]);
        info.Protocol = p.protocol;
        info.Host = p.host;
        info.Path = p.path;
        info.User = p.user;
        return info;
      }
    }
    info.Protocol = "none";
    return info;
  }
  return remoteInfoOf(ctx, folder);
}

int RunAskpass(std::string_view prompt, std::FILE* out) {
  const std::string lowered = base::ToLower(base::TrimSpace(prompt));
  const std::string want = base::HasPrefix(lowered, "username") ? "username" : "password";
  const std::string addr = proc::Getenv("QUORVEL_ASKPASS_ADDR");
  const std::string nonce = proc::Getenv("QUORVEL_ASKPASS_NONCE");
  if (addr.empty() || nonce.empty()) return 1;
  net::ClientRequest req;
  req.url = addr + "/credential?want=" + net::QueryEscape(want) + "&nonce=" + net::QueryEscape(nonce) +
            "&prompt=" + net::QueryEscape(prompt);
  req.timeout = 10s;
  req.max_body = 4096;
  auto resp = net::Client().Do(Context::Background(), req);
  if (!resp || resp->status != 200 || resp->body.empty()) return 1;
  const std::string line = resp->body + "\n";
  if (std::fwrite(line.data(), 1, line.size(), out) != line.size() || std::fflush(out) != 0) return 1;
  return 0;
}

}  // namespace qvl::forge
