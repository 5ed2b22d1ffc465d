#include "runner/internal/forge/forge/client.hpp"

#include "platform/base/text.hpp"
#include "platform/net/keep_answer.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/forge/forge/detect.hpp"

namespace qvl::forge {

namespace {

using namespace std::chrono_literals;

std::string setting(const char* name, std::string_view fallback) {
  std::string v = base::TrimSpace(proc::Getenv(name));
  return v.empty() ? std::string(fallback) : v;
}

}  // namespace

std::string githubHost() { return base::ToLower(setting("QUORVEL_GITHUB_HOST", kGitHubHost)); }
std::string githubAPI() { return base::TrimRightByte(setting("QUORVEL_GITHUB_API_URL", kGitHubAPI), '/'); }
std::string githubWeb() { return base::TrimRightByte(setting("QUORVEL_GITHUB_WEB_URL", "https://github.com"), '/'); }
std::string forgeCAFile() { return base::TrimSpace(proc::Getenv("QUORVEL_FORGE_CA_FILE")); }

URLHost urlHost(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return {};
  for (const char c : url.substr(0, sep)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.';
    if (!ok) return {};
  }
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#\\"));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    rest = close == std::string_view::npos ? std::string_view() : rest.substr(0, close + 1);
  } else {
    rest = rest.substr(0, rest.find(':'));
  }
  // ASCII case only: a host is compared with ASCII names, and bytes past
  // ASCII are kept as they came.
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = base::LowerASCII(c);
    return out;
  };
  return URLHost{.scheme = lower(url.substr(0, sep)), .host = lower(rest)};
}

Result<net::ClientResponse> forgeHTTP(const Context& ctx, net::ClientRequest req) {
  req.timeout = 15s;
  req.extra_ca_file = forgeCAFile();
  // The reply is read to the limit and cut there: a forge that sends more
  // is answered from what fits.
  const size_t limit = req.max_body == net::ClientRequest{}.max_body ? kForgeReplyLimit : req.max_body;
  req.max_body = net::ClientRequest{}.max_body;
  if (req.on_body) return net::Client().Do(ctx, req);
  return net::DoKeeping(ctx, net::Client(), std::move(req), limit);
}

}  // namespace qvl::forge
