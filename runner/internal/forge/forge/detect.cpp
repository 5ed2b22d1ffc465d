#include "runner/internal/forge/forge/detect.hpp"

#include <map>
#include <mutex>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "platform/net/client.hpp"
#include "platform/net/http.hpp"
#include "runner/internal/forge/forge/client.hpp"

namespace qvl::forge {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kMemoFor = 24h;
constexpr size_t kProbeBody = 64 * 1024;

struct Memo {
  bool forgejo = false;
  std::string api;
  base::Time at;
};
struct Memos {
  std::mutex mu;
  std::map<std::string, Memo, std::less<>> byHost;
  std::function<bool(const Context&, std::string_view)> probe;
};
Memos& memos() {
  static Memos m;
  return m;
}

Error unknown(std::string_view host) {
  return Error(fmt::format("{} (this repository lives on {})", ErrForgeUnknown.message, host), ErrForgeUnknown);
}

}  // namespace

Result<std::string> githubAPIFor(std::string_view host) {
  const std::string public_host = githubHost();
  if (host == public_host || host == "www." + public_host) return githubAPI();
  if (host.find("github") != std::string_view::npos) return "https://" + std::string(host) + "/api/v3";
  return Fail(unknown(host));
}

void setForgejoProbe(std::function<bool(const Context&, std::string_view api)> probe) {
  std::lock_guard lock(memos().mu);
  memos().probe = std::move(probe);
}

Result<Forge> forgeFor(const Context& ctx, std::string_view host) {
  if (auto gh = githubAPIFor(host)) return Forge{.api = *gh, .kind = "github"};
  std::function<bool(const Context&, std::string_view)> probe;
  {
    std::lock_guard lock(memos().mu);
    probe = memos().probe;
    if (auto it = memos().byHost.find(host);
        it != memos().byHost.end() && base::Time::Now().Sub(it->second.at) < kMemoFor) {
      if (it->second.forgejo) return Forge{.api = it->second.api, .kind = "forgejo"};
      return Fail(unknown(host));
    }
  }
  const std::string api = "https://" + std::string(host) + "/api/v1";
  const bool yes = probe ? probe(ctx, api) : probeForgejo(ctx, api);
  {
    std::lock_guard lock(memos().mu);
    memos().byHost.insert_or_assign(std::string(host), Memo{.forgejo = yes, .api = api, .at = base::Time::Now()});
  }
  if (yes) return Forge{.api = api, .kind = "forgejo"};
  return Fail(unknown(host));
}

bool probeForgejo(const Context& parent, std::string_view api) {
  auto [ctx, cancel] = WithTimeout(parent, 6s);
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } release{cancel};
  net::ClientRequest req;
  req.url = std::string(api) + "/version";
  req.header.Set("Accept", "application/json");
  req.timeout = 15s;
  req.max_body = kProbeBody;
  auto resp = forgeHTTP(ctx, req);
  if (!resp) return false;
  auto body = base::Unmarshal(resp->body);
  if (body && body->is_object()) {
    if (resp->status == 200) {
      const base::Json* v = base::Field(*body, "version");
      if (v != nullptr && v->is_string() && !base::TrimSpace(v->as_string()).empty()) return true;
    }
    if (resp->status == 401 || resp->status == 403) {
      const base::Json* m = base::Field(*body, "message");
      if (m != nullptr && m->is_string() && base::Contains(base::ToLower(m->as_string()), "signed in user")) {
        return true;
      }
    }
  }
  return giteaCookieAt(ctx, api);
}

bool giteaCookieAt(const Context& ctx, std::string_view api) {
  std::string root(api);
  if (base::HasSuffix(root, "/api/v1")) root.resize(root.size() - 7);
  net::ClientRequest req;
  req.url = root + "/";
  req.timeout = 15s;
  // Only the reply's cookies matter: the page is read to at most 64 KiB.
  std::vector<std::string> cookies;
  bool answered = false;
  size_t read = 0;
  req.on_response = [&](int, const net::Header& h) {
    answered = true;
    cookies = h.Values("Set-Cookie");
    return true;
  };
  req.on_body = [&](std::string_view chunk) {
    read += chunk.size();
    return read <= kProbeBody;
  };
  (void)forgeHTTP(ctx, req);
  if (!answered) return false;
  for (const auto& c : cookies) {
    const std::string name = base::TrimSpace(std::string_view(c).substr(0, c.find('=')));
    if (name == "i_like_gitea") return true;
  }
  return false;
}

std::pair<std::string, bool> readDraft(std::string_view kind, std::string_view title, bool draft) {
  if (kind == "forgejo") {
    if (base::HasPrefix(title, "WIP: ")) return {base::TrimSpace(title.substr(5)), true};
    if (base::HasPrefix(title, "WIP:")) return {base::TrimSpace(title.substr(4)), true};
  }
  return {std::string(title), draft};
}

}  // namespace qvl::forge
