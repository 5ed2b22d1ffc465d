#include "runner/internal/service/relay/node_state.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/base/files.hpp"
#include "platform/base/hostname.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/service/relay/identity.hpp"
#include "runner/internal/service/relay/relay.hpp"

#ifdef __APPLE__
#include "platform/proc/proc.hpp"
#endif

namespace qvl::relay {

namespace {

// A drop larger than this holds no code; it is not read whole.
constexpr size_t kMaxDropFile = 64 * 1024;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

Result<> saveCredentials(const std::string& path, const Credentials& c) {
  if (auto r = base::MkdirAll(base::Dir(path), 0700); !r) return r;
  if (auto r = base::WriteFileAtomic(path, base::MarshalIndent(ToJSON(c)) + "\n", 0600, ".node-.tmp-*.json"); !r) {
    return r;
  }
  clearRefusal(path);
  return Ok();
}

bool pairDropWaiting(const std::string& path) {
  if (path.empty()) return false;
  auto info = base::Lstat(path + ".pair");
  return info && info->is_regular && info->size > 0;
}

std::string takePairDrop(const std::string& path) {
  if (!pairDropWaiting(path)) return "";
  // A private name of this process and this take: whatever is written to
  // the drop's own name from now on is the next drop, not lost.
  static std::atomic<uint64_t> takes{0};
  const std::string drop = path + ".pair";
  const std::string mine = fmt::format("{}.taken-{}-{}", drop, ::getpid(), takes.fetch_add(1));
  if (!base::Rename(drop, mine)) return "";
  auto data = base::ReadFileLimit(mine, kMaxDropFile);
  (void)base::Remove(mine);
  if (!data) return "";
  std::string code = base::TrimSpace(*data);
  if (code.empty() || code.size() > kMaxDropCode) return "";
  if (std::any_of(code.begin(), code.end(), isBlank)) return "";
  return code;
}

bool waitForPairDrop(const Context& ctx, base::Duration limit, const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pairDropWaiting(path)) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return true;
    const auto left = std::chrono::duration_cast<base::Duration>(deadline - now);
    if (ctx.WaitFor(std::min<base::Duration>(left, std::chrono::seconds(1)))) return false;
  }
}

void markRejected(const std::string& path, const std::string& reason, base::Time at) {
  if (path.empty()) return;
  base::Json doc = base::Json::object();
  doc.as_object().emplace_back("at", base::Json(base::FormatRFC3339(at.UTC())));
  doc.as_object().emplace_back("reason", base::Json(reason));
  (void)base::WriteFileAtomic(path + ".rejected", base::Marshal(doc), 0600, ".node-rejected.tmp-*");
}

void clearRejected(const std::string& path) {
  if (!path.empty()) (void)base::Remove(path + ".rejected");
}

std::string ComputerName() {
  static std::once_flag once;
  static std::string name;
  std::call_once(once, [] {
#ifdef __APPLE__
    proc::Command cmd{.argv = {"/usr/sbin/scutil", "--get", "ComputerName"}};
    cmd.timeout = std::chrono::seconds(2);
    cmd.max_output = 4096;
    if (auto out = proc::Run(Context::Background(), cmd); out && out->exit_code == 0) {
      name = base::TrimSpace(out->out);
    }
#endif
    if (name.empty()) name = base::TrimSpace(base::HostName());
  });
  return name;
}

}  // namespace qvl::relay
