#include "runner/internal/forge/forge/remote.hpp"

#include "platform/base/text.hpp"
#include "runner/internal/git/gitrepo/lookups.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"

namespace qvl::forge {

std::string trimGitSuffix(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (base::HasSuffix(p, ".git")) p.remove_suffix(4);
  return std::string(p);
}

namespace {

// The login of a user part, without a password after ":".
std::string loginOf(std::string_view user) { return std::string(user.substr(0, user.find(':'))); }

}  // namespace

ParsedRemote parseRemoteURL(std::string_view raw) {
  const std::string s = base::TrimSpace(raw);
  ParsedRemote r;
  if (s.empty()) {
    r.protocol = "none";
    return r;
  }
  auto hostAndPath = [&](std::string_view rest, bool drop_port) {
    if (const size_t at = rest.find('@'); at != std::string_view::npos && at < rest.find('/')) {
      r.user = loginOf(rest.substr(0, at));
      rest.remove_prefix(at + 1);
    }
    const size_t slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    if (drop_port) host = host.substr(0, host.find(':'));
    r.host = std::string(host);
    r.path = slash == std::string_view::npos ? "" : trimGitSuffix(rest.substr(slash + 1));
  };
  if (base::HasPrefix(s, "https://") || base::HasPrefix(s, "http://")) {
    r.protocol = "https";
    hostAndPath(std::string_view(s).substr(s.find("//") + 2), false);
    return r;
  }
  if (base::HasPrefix(s, "ssh://")) {
    r.protocol = "ssh";
    hostAndPath(std::string_view(s).substr(6), true);
    return r;
  }
  if (base::HasPrefix(s, "file://") || base::HasPrefix(s, "/") || base::HasPrefix(s, ".")) {
    r.protocol = "file";
    r.path = std::string(base::TrimPrefix(s, "file://"));
    return r;
  }
  if (const size_t at = s.find('@'); at != std::string::npos && s.find(':', at) != std::string::npos) {
    const size_t colon = s.find(':', at);
    r.protocol = "ssh";
    r.user = loginOf(std::string_view(s).substr(0, at));
    r.host = s.substr(at + 1, colon - at - 1);
    r.path = trimGitSuffix(std::string_view(s).substr(colon + 1));
    return r;
  }
  r.protocol = "other";
  r.path = s;
  return r;
}

std::string redactRemoteURL(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const size_t start = scheme + 3;
  const size_t slash = url.find('/', start);
  const size_t at = url.find('@', start);
  if (at == std::string_view::npos || (slash != std::string_view::npos && at > slash)) return std::string(url);
  const size_t colon = url.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return std::string(url.substr(0, colon)) + std::string(url.substr(at));
}

base::Json ToJSON(const RemoteInfo& r) {
  base::Json j = base::Json::object();
  j["name"] = r.Name;
  j["url"] = r.URL;
  j["protocol"] = r.Protocol;
  j["host"] = r.Host;
  j["path"] = r.Path;
  if (!r.User.empty()) j["user"] = r.User;
  j["branch"] = r.Branch;
  j["upstream"] = r.Upstream;
  return j;
}

RemoteInfo remoteInfoOf(const Context& ctx, std::string_view dir) {
  RemoteInfo info;
  info.Name = gitrepo::defaultRemote(ctx, dir);
  if (!info.Name.empty()) {
    gitrun::Text url = gitrun::gitOut(ctx, dir, gitrun::kDefaultTimeout, {"remote", "get-url", info.Name});
    if (url) {
      const ParsedRemote p = parseRemoteURL(url.text);
      info.URL = redactRemoteURL(url.text);
      info.Protocol = p.protocol;
      info.Host = p.host;
      info.Path = p.path;
      info.User = p.user;
    }
  }
  if (auto b = gitrepo::headBranch(ctx, dir)) info.Branch = *b;
  info.Upstream = gitrepo::upstreamOf(ctx, dir);
  return info;
}

}  // namespace qvl::forge
