/*
 * Finds the two halves of a credential, along with the control-plane address and the model name.
 * ResolveWith looks for a key in the environment and then among granted providers, and separately
 * for a bearer in the environment and then in two token files; either half alone is enough for
 * success. The provider registry and the warning hook are the state kept between calls: Grant
 * changes the registry under the exclusive lock, and ResolveWith reads it under the shared one.
 * Reading a token file can also change its permissions and send a warning through the hook.
 */
#include "platform/qvlauth/qvlauth.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "platform/base/files.hpp"
#include "platform/base/log.hpp"
#include "platform/base/hook.hpp"
#include "platform/base/text.hpp"

namespace qvl::qvlauth {
namespace {

// Token files relative to the home folder, fixed at start.
const std::string kM2MTokenRel = ".quorvel/m2m.token";
const std::string kSessionTokenRel = ".quorvel/session.token";
constexpr std::string_view kM2MEnv = "QUORVEL_M2M_TOKEN";

std::shared_mutex g_registry_mu;
std::map<std::string, Provider, std::less<>> g_registry;

constinit base::Hook<WarnFunc> g_warn;  // empty: the default text logger

// An unset, empty or all-blank variable comes back as "", so callers need a single emptiness test.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? base::TrimSpace(v) : std::string();
}

void defaultWarn(std::string_view message, const std::vector<std::pair<std::string, std::string>>& attrs) {
  base::Attrs a;
  for (const auto& [k, v] : attrs) a.push_back(base::Attr{k, v});
  base::NewTextLogger(2).Warn(message, a);
}

void warn(std::string_view message, const std::vector<std::pair<std::string, std::string>>& attrs) {
  if (WarnFunc fn = g_warn.Get()) {
    fn(message, attrs);
  } else {
    defaultWarn(message, attrs);
  }
}

// Narrows a token file that other accounts may read to 0600.
void tighten(const std::string& path, const std::string& shown) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  mode_t perm = st.st_mode & 0777;
  // Only the group and other bits count: 0640 & 077 leaves 040 and goes on to the chmod, while
  // 0600 leaves 0 and the file stays as it is.
  if ((perm & 077) == 0) return;
  if (::chmod(path.c_str(), 0600) == 0) {
    warn("token file was readable by other accounts; narrowed it",
         {{"file", shown}, {"was", fmt::format("{:04o}", perm)}, {"now", "0600"}});
  } else {
    Error e = ErrnoError("chmod", path, errno);
    warn("token file is readable by other accounts and could not be narrowed",
         {{"file", shown}, {"mode", fmt::format("{:04o}", perm)}, {"error", e.Message()}});
  }
}

// The token in the file at `rel` under the home folder, "" when there is
// none or it cannot be read.
std::string readToken(const std::string& rel) {
  auto home = base::UserHomeDir();
  if (!home || home->empty()) return "";
  std::string path = base::Join(*home, rel);
  auto data = base::ReadFile(path);
  if (!data) return "";
  // Runs before the content is judged, so a file holding only white space is narrowed too. The
  // warning names the file by its "~/" form rather than its full path.
  tighten(path, "~/" + rel);
  return base::TrimSpace(*data);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> Credential::Headers() const {
  std::vector<std::pair<std::string, std::string>> h;
  if (!Key.empty()) h.emplace_back(KeyHeader.empty() ? std::string(kDefaultKeyHeader) : KeyHeader, Key);
  if (!Bearer.empty()) h.emplace_back("Authorization", "Bearer " + Bearer);
  return h;
}

std::string Credential::Warn() const {
  if (!Bearer.empty() || Key.empty()) return "";
  return "the key in " + KeySource +
         " says who pays, not who is asking: "
         "the facade also needs this machine signed in (`qvl login`) or a service token "
         "in QUORVEL_M2M_TOKEN or ~/.quorvel/m2m.token";
}

Result<Credential> ResolveWith(const std::vector<std::string>& names, std::string_view key_header,
                               const Error& missing) {
  Credential c;
  // All names are tried in the environment before a provider is asked, so a variable for the last
  // name beats a grant for the first.
  for (const auto& n : names) {
    std::string v = env(n.c_str());
    if (!v.empty()) {
      c.Key = std::move(v);
      c.KeySource = n;
      c.KeyHeader = std::string(key_header);
      break;
    }
  }
  if (c.Key.empty()) {
    for (const auto& n : names) {
      Provider p;
      {
        // The provider is copied out and the lock dropped before the call; a provider that calls
        // Grant itself would otherwise deadlock on this mutex, and a slow one would hold up
        // writers.
        std::shared_lock lock(g_registry_mu);
        auto it = g_registry.find(n);
        if (it != g_registry.end()) p = it->second;
      }
      if (!p) continue;
      std::string v = base::TrimSpace(p());
      if (!v.empty()) {
        c.Key = std::move(v);
        c.KeySource = n + " (approved in Quorvel)";
        c.KeyHeader = std::string(key_header);
        break;
      }
    }
  }
  // A later source is consulted only when the earlier ones gave nothing, so with the variable set
  // neither token file is read or narrowed.
  if (std::string b = env(kM2MEnv.data()); !b.empty()) {
    c.Bearer = std::move(b);
    c.BearerSource = std::string(kM2MEnv);
  } else if (std::string m = readToken(kM2MTokenRel); !m.empty()) {
    c.Bearer = std::move(m);
    c.BearerSource = "~/" + kM2MTokenRel;
  } else if (std::string s = readToken(kSessionTokenRel); !s.empty()) {
    c.Bearer = std::move(s);
    c.BearerSource = "~/" + kSessionTokenRel;
  }
  if (c.Key.empty() && c.Bearer.empty()) return Fail(missing);
  return c;
}

std::string ControlURL() {
  std::string v = env("QUORVEL_CONTROL_URL");
  while (!v.empty() && v.back() == '/') v.pop_back();
  // A value made only of slashes, such as "/", is empty by now and gives the default.
  return v.empty() ? std::string(kDefaultControlURL) : v;
}

std::string ModelName() {
  std::string v = env("QUORVEL_LLM_MODEL");
  return v.empty() ? std::string(kDefaultModel) : v;
}

void Grant(const std::string& name, Provider provider) {
  std::unique_lock lock(g_registry_mu);
  if (provider) {
    g_registry[name] = std::move(provider);
  } else {
    g_registry.erase(name);
  }
}

WarnFunc SetWarnFunc(WarnFunc fn) { return g_warn.Set(std::move(fn), WarnFunc(defaultWarn)); }

}  // namespace qvl::qvlauth
